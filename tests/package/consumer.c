/* Built against an installed kestrix_ffi and run against the simulated card (settings
 * from the environment): information and registers, a streamed run through
 * kestrix_recv, a whole run with every point, the capture's columns and its CSV. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kestrix.h>

/* Sets the length of both runs and is the count each is checked against. */
#define POINTS 20000u

/* Returns 1 so that main can report and leave in one statement, return fail("open"). */
static int fail(const char *what) {
    fprintf(stderr, "consumer: %s: %s\n", what, kestrix_last_error());
    return 1;
}

/* An unset variable gives 0, and so does text that atoi cannot read as a number. */
static uint16_t port_of(const char *name) {
    const char *v = getenv(name);
    return (uint16_t)(v ? atoi(v) : 0);
}

int main(int argc, char **argv) {
    kestrix_device *dev = NULL;
    kestrix_config *cfg;
    kestrix_capture *capture = NULL;
    kestrix_info info;
    kestrix_packet packet;
    kestrix_run_summary summary;
    uint32_t id = 0;
    uint64_t streamed = 0;
    const uint64_t *times;
    size_t n = 0, i;
    const char *ip = getenv("KESTRIX_IP");

    /* Wrong usage ends with 2 and every later failure with 1, so a caller can tell them apart. */
    if (argc != 2 || ip == NULL) {
        fprintf(stderr, "usage: KESTRIX_IP=... KESTRIX_CTRL_PORT=... KESTRIX_DATA_PORT=... consumer OUT.csv\n");
        return 2;
    }
    if (strcmp(kestrix_version(), "0.2.0") != 0) return fail("version");
    if (kestrix_open_ex(ip, port_of("KESTRIX_CTRL_PORT"), port_of("KESTRIX_DATA_PORT"), 0, 1, 0, &dev) != 0)
        return fail("open");
    if (kestrix_get_info(dev, &info) != 0 || kestrix_reg_read(dev, 0, &id) != 0) return fail("info");
    printf("consumer: kestrix_ffi %s, card 0x%08X, firmware %u.%u.%u\n", kestrix_version(), (unsigned)id, info.major,
           info.minor, info.patch);

    cfg = kestrix_config_new();
    /* The || chain stops at the first setting that fails, so the error printed belongs to that
       one. The period of 100.0 samples fixes the spacing checked at the end: 100 * 64 = 6400 time
       units. */
    if (kestrix_config_group(cfg, 0, 0x10, 0xFFF, 1) != 0 || kestrix_config_generator_period(cfg, 100.0) != 0 ||
        kestrix_config_kernel_identity(cfg) != 0 || kestrix_config_points(cfg, POINTS) != 0)
        return fail("configuration");

    if (kestrix_configure(dev, cfg) != 0 || kestrix_start(dev) != 0) return fail("start");
    /* A negative result from kestrix_recv ends the program and 1 means a packet was filled in;
       with anything else the loop asks again until the stream is finished. Packets of other groups
       are received but not counted. */
    while (kestrix_stream_finished(dev) == 0) {
        int got = kestrix_recv(dev, 1000, &packet);
        if (got < 0) return fail("recv");
        if (got == 1 && packet.group == 0) streamed += packet.points;
    }
    /* The streamed run is finished before its count is judged and before the same device starts
       the second run. */
    if (kestrix_finish(dev, &summary) != 0) return fail("finish");
    if (streamed != POINTS) {
        fprintf(stderr, "consumer: streamed %llu points\n", (unsigned long long)streamed);
        return 1;
    }

    /* The second run uses the same configuration, so cfg must stay alive until here and both runs
       should give POINTS points. */
    if (kestrix_acquire(dev, cfg, &capture) != 0) return fail("acquire");
    times = kestrix_capture_times(capture, 0, &n);
    /* Channel 11 is the highest bit of the 0xFFF given to the group. Its length is not asked for,
       as n already holds the number of points. */
    if (n != POINTS || kestrix_capture_channel(capture, 0, 11, NULL) == NULL) {
        fprintf(stderr, "consumer: %zu points\n", n);
        return 1;
    }
    /* Every point is there: one per 100 samples, times in 1/64 sample. */
    for (i = 1; i < n; ++i)
        if (times[i] - times[i - 1] != 6400) {
            /* The times are unsigned, so a step backwards wraps to a huge difference and is
               reported here as well. */
            fprintf(stderr, "consumer: gap before point %zu\n", i);
            return 1;
        }
    kestrix_capture_summary(capture, &summary);
    if (kestrix_capture_write_csv(capture, argv[1]) != 0) return fail("csv");
    printf("consumer: %zu points streamed and acquired (%llu packets asked for again), CSV written\n", n,
           (unsigned long long)summary.nacked_sequences);
    /* times points to the capture's data and is not used after this call. */
    kestrix_capture_free(capture);
    kestrix_config_free(cfg);
    kestrix_close(dev);
    return 0;
}
