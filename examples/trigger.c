/* A triggered acquisition on the card's CONV input S0A, then the card's version and
 * status over its serial (AT) port.
 *
 *   kestrix_example_trigger IP CTRL_PORT DATA_PORT SERIAL_PORT POINTS
 *
 * Against the simulated card (its S0A carries a 5 kHz square wave):
 *   kestrix-sim --ctrl-port 0 --data-port 0 -- sh -c \
 *     'kestrix_example_trigger $KESTRIX_IP $KESTRIX_CTRL_PORT $KESTRIX_DATA_PORT $KESTRIX_PORT 1000'
 */
#include <stdio.h>
#include <stdlib.h>

#include "kestrix.h"

static int failed(const char *what) {
    fprintf(stderr, "%s: %s\n", what, kestrix_last_error());
    return 1;
}

/* Records POINTS values of S0A and S1A, one on each rising edge of S0A through 1400 codes. */
static int triggered_run(kestrix_device *dev, uint32_t points) {
    kestrix_trigger *trigger = kestrix_trigger_new();
    kestrix_capture *capture = NULL;
    kestrix_trigger_state state;
    const uint64_t *times;
    const int16_t *s0a;
    size_t n = 0;
    int status = 1;

    if (kestrix_trigger_target(trigger, 0x011, points) != 0 ||
        kestrix_trigger_conv(trigger, 0, KESTRIX_EDGE_RISING, 1400) != 0 || kestrix_trigger_raw(trigger) != 0) {
        failed("trigger settings");
        goto done;
    }
    /* Arm, then collect in slices of 200 ms until the run is complete. */
    if (kestrix_trigger_start(dev, trigger) != 0) {
        failed("trigger start");
        goto done;
    }
    for (;;) {
        int r = kestrix_trigger_wait(dev, 200, &capture);
        if (r < 0) {
            failed("trigger wait");
            goto done;
        }
        if (r == 1) break;
    }
    if (kestrix_trigger_get_state(dev, &state) != 0) {
        failed("trigger state");
        goto done;
    }
    times = kestrix_capture_times(capture, 0, &n);
    s0a = kestrix_capture_channel(capture, 0, 0, NULL);
    printf("triggered run: %zu points, %u edges seen by detector 0\n", n, (unsigned)state.counts[0]);
    if (n > 1)
        printf("edge period %.3f us, first S0A value %d codes\n",
               (double)(times[n - 1] - times[0]) / (double)(n - 1) / 64.0 / 100.0, s0a[0]);
    status = 0;
done:
    kestrix_capture_free(capture);
    kestrix_trigger_free(trigger);
    return status;
}

static int serial_status(const char *port) {
    kestrix_at *at = NULL;
    kestrix_at_version version;
    kestrix_at_status status;
    if (kestrix_at_open(port, &at) != 0) return failed("serial port");
    if (kestrix_at_get_version(at, &version) != 0 || kestrix_at_get_status(at, &status) != 0) {
        kestrix_at_close(at);
        return failed("AT");
    }
    printf("card firmware %s (%s), management %s (%s), %u inputs in %u slots\n", version.pl_firmware,
           version.pl_build, version.mgmt_version, version.mgmt_built, (unsigned)version.channels,
           (unsigned)version.slots);
    printf("up %.1f s, %.1f degrees C, sample clock %.3f MHz, streaming to %s\n", status.uptime_s,
           status.die_temperature, status.sys100_mhz, status.host);
    kestrix_at_close(at);
    return 0;
}

int main(int argc, char **argv) {
    kestrix_device *dev = NULL;
    int status;
    if (argc != 6) {
        fprintf(stderr, "usage: %s IP CTRL_PORT DATA_PORT SERIAL_PORT POINTS\n", argv[0]);
        return 2;
    }
    if (kestrix_open_ex(argv[1], (uint16_t)atoi(argv[2]), (uint16_t)atoi(argv[3]), 0, 1, 0, &dev) != 0)
        return failed("open");
    status = triggered_run(dev, (uint32_t)strtoul(argv[5], NULL, 10));
    kestrix_close(dev);
    return status != 0 ? status : serial_status(argv[4]);
}
