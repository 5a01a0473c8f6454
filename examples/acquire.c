/* Acquires points from a card through the C library, prints each channel's mean and
 * writes the points to a CSV file.
 *
 *   kestrix_example_acquire IP CTRL_PORT DATA_PORT POINTS OUT.csv
 *
 * Against the simulated card:
 *   kestrix-sim --ctrl-port 0 --data-port 0 -- sh -c \
 *     'kestrix_example_acquire $KESTRIX_IP $KESTRIX_CTRL_PORT $KESTRIX_DATA_PORT 100000 data.csv'
 */
#include <stdio.h>
#include <stdlib.h>

#include "kestrix.h"

static const char *const names[12] = {"S0A", "S0B", "S0C", "S0D", "S1A", "S1B",
                                      "S1C", "S1D", "S2A", "S2B", "S2C", "S2D"};

static int failed(const char *what) {
    fprintf(stderr, "%s: %s\n", what, kestrix_last_error());
    return 1;
}

int main(int argc, char **argv) {
    kestrix_device *dev = NULL;
    kestrix_config *cfg = NULL;
    kestrix_capture *capture = NULL;
    kestrix_info info;
    kestrix_run_summary summary;
    unsigned long points;
    int status = 1;
    int ch;

    if (argc != 6) {
        fprintf(stderr, "usage: %s IP CTRL_PORT DATA_PORT POINTS OUT.csv\n", argv[0]);
        return 2;
    }
    points = strtoul(argv[4], NULL, 10);

    /* Host port 0: the system chooses the port the card streams to. */
    if (kestrix_open_ex(argv[1], (uint16_t)atoi(argv[2]), (uint16_t)atoi(argv[3]), 0, 1, 0, &dev) != 0)
        return failed("open");
    if (kestrix_get_info(dev, &info) != 0) {
        failed("info");
        goto done;
    }
    printf("card %s: firmware %u.%u.%u (%s %s), %u inputs\n", argv[1], info.major, info.minor, info.patch,
           info.build_date, info.build_time, info.inputs);

    /* All twelve inputs at 1 M points per second, time-stamped, without filtering. */
    cfg = kestrix_config_new();
    if (kestrix_config_group(cfg, 0, 0x10, 0xFFF, 1) != 0 || kestrix_config_generator_rate(cfg, 1e6) != 0 ||
        kestrix_config_kernel_identity(cfg) != 0 || kestrix_config_points(cfg, (uint32_t)points) != 0) {
        failed("configuration");
        goto done;
    }
    if (kestrix_acquire(dev, cfg, &capture) != 0) {
        failed("acquire");
        goto done;
    }
    kestrix_capture_summary(capture, &summary);
    printf("%llu points per channel in %llu packets (%llu asked for again)\n",
           (unsigned long long)kestrix_capture_points(capture, 0), (unsigned long long)summary.packets,
           (unsigned long long)summary.nacked_sequences);

    for (ch = 0; ch < 12; ++ch) {
        size_t n = 0, i;
        const int16_t *codes = kestrix_capture_channel(capture, 0, ch, &n);
        double sum = 0;
        for (i = 0; i < n; ++i) sum += codes[i];
        if (n > 0) printf("%s mean %.3f codes (%.6f V at ±10 V)\n", names[ch], sum / (double)n,
                          kestrix_code_to_volts(10, sum / (double)n));
    }
    if (kestrix_capture_write_csv(capture, argv[5]) != 0) {
        failed("csv");
        goto done;
    }
    printf("written to %s\n", argv[5]);
    status = 0;

done:
    kestrix_capture_free(capture);
    kestrix_config_free(cfg);
    kestrix_close(dev);
    return status;
}
