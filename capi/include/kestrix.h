/*
 * kestrix.h: the C interface of the Kestrix host library (kestrix_ffi).
 *
 * Result codes
 *   Every function that can fail returns an int: 0 on success, a negative code
 *   on failure, after which kestrix_last_error() gives the text of the failure.
 *     -1 I/O error        -2 time-out          -3 protocol error
 *     -4 AT command refused (ERROR)            -5 AT answer not understood
 *     -6 invalid argument -7 device fault      -8 internal error in the library
 *     -9 busy (an acquisition is running)
 *   A few functions also return 1 as a second kind of success (kestrix_recv,
 *   kestrix_stream_finished, kestrix_trigger_wait, kestrix_capture_t0, kestrix_at_read).
 *   The last-error text is kept per thread and replaced only by a failing call.
 *
 * Handles
 *   kestrix_device, kestrix_config, kestrix_trigger, kestrix_capture and kestrix_at
 *   are opaque. Each comes from one constructor and goes back to one release
 *   function, which accepts NULL. A handle is used by one thread at a time; a
 *   capture may be read from several threads at once.
 *
 * Failed calls leave every handle usable and write nothing to the caller's outputs
 * unless a function's comment says otherwise. Text arguments are NUL-terminated
 * UTF-8; text goes into caller buffers (buf, len) as at most len - 1 bytes and a NUL,
 * nothing when buf is NULL or len is 0. Targets (kestrix_at_set_range) are 0..11 for
 * one input, KESTRIX_SLOT(0..2) for a slot, KESTRIX_ALL for all twelve inputs.
 */
#ifndef KESTRIX_H
#define KESTRIX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KESTRIX_FFI_BUILD)
#    define KESTRIX_API __declspec(dllexport)
#  else
#    define KESTRIX_API __declspec(dllimport)
#  endif
#else
#  define KESTRIX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRIX_OK 0
#define KESTRIX_ERR_IO (-1)
#define KESTRIX_ERR_TIMEOUT (-2)
#define KESTRIX_ERR_PROTOCOL (-3)
#define KESTRIX_ERR_AT (-4)
#define KESTRIX_ERR_PARSE (-5)
#define KESTRIX_ERR_INVALID_ARGUMENT (-6)
#define KESTRIX_ERR_DEVICE (-7)
#define KESTRIX_ERR_INTERNAL (-8)
#define KESTRIX_ERR_BUSY (-9)

#define KESTRIX_EDGE_RISING 1
#define KESTRIX_EDGE_FALLING 2
#define KESTRIX_EDGE_BOTH 3
#define KESTRIX_SLOT(n) (256 + (n))
#define KESTRIX_ALL 512

typedef struct kestrix_device kestrix_device;
typedef struct kestrix_config kestrix_config;
typedef struct kestrix_trigger kestrix_trigger;
typedef struct kestrix_capture kestrix_capture;
typedef struct kestrix_at kestrix_at;

/* ---- Output structures ------------------------------------------------------ */

/* The card's firmware and geometry (kestrix_get_info). */
typedef struct kestrix_info {
    uint8_t major;
    uint8_t minor;
    uint16_t patch;
    uint8_t inputs;
    uint8_t slots;
    char build_date[12]; /* "2025-11-20" */
    char build_time[12]; /* "14:30:15" */
} kestrix_info;

/* Board status, lasers and self-test (kestrix_board_status_get); flags are 0 or 1. */
typedef struct kestrix_board_status {
    uint8_t power_ok;
    uint8_t status_bit19;
    uint8_t selftest_ran;
    uint8_t selftest_passed;
    uint8_t adc_aligned[3]; /* per slot */
    uint8_t fifo_error[3];  /* per slot */
    uint8_t laser_sfp0;
    uint8_t laser_sfp1;
    uint16_t selftest_failures;
    uint32_t raw; /* the whole board status register */
} kestrix_board_status;

/* The optical link and the data plane's counters (kestrix_net_status_get). */
typedef struct kestrix_net_status {
    uint8_t link_up;
    uint32_t next_seq;
    uint32_t acked_seq;
    uint32_t packets_sent;
    uint32_t retransmitted;
    uint32_t nacks_received;
    uint32_t acks_received;
    uint32_t ddr_write_errors;
    uint32_t arp_failures;
    uint32_t ddr_read_errors;
} kestrix_net_status;

/* The acquisition engine's state and counters (kestrix_acq_status_get). */
typedef struct kestrix_acq_status {
    uint8_t running;
    uint8_t done;
    uint32_t points;
    uint32_t group_points[2];
    uint32_t lost;
    uint32_t late;
    uint32_t dropped;
    uint8_t start_rejected;
} kestrix_acq_status;

/* Statistics of one input over one window, in ADC codes. */
typedef struct kestrix_stats {
    double mean;
    double rms;
    double min;
    double max;
} kestrix_stats;

/* One point packet with its points unpacked (kestrix_recv). The arrays live in the
 * device handle until the next kestrix_recv or kestrix_close on it (kestrix_finish
 * leaves them as they are). */
typedef struct kestrix_packet {
    uint32_t seq;
    uint32_t first_point;
    uint64_t time0; /* 1/64 sample-clock periods */
    uint32_t points;
    uint32_t channel_mask;
    uint32_t channels; /* values per point */
    uint8_t group;
    uint8_t last;
    uint8_t retransmitted;
    uint8_t timestamps;
    uint8_t aux_byte;
    const int16_t *samples;  /* points x channels codes, point after point; NULL without points */
    const uint64_t *times;   /* per point; NULL without time stamps or points */
    const uint8_t *sources;  /* per point, the 3 source bits as sent (0..7); NULL as times */
    const uint8_t *invalid;  /* per point, 1 = marked invalid; NULL as times */
} kestrix_packet;

/* What a run delivered (kestrix_finish, kestrix_capture_summary). */
typedef struct kestrix_run_summary {
    kestrix_acq_status status; /* the engine status at the end of the run */
    uint64_t packets;
    uint64_t bytes;
    uint64_t duplicates;
    uint64_t nack_datagrams;
    uint64_t nacked_sequences;
    uint64_t acks;
    uint64_t tail_reports;
    uint64_t retransmitted;
} kestrix_run_summary;

/* The card's view of a triggered run (kestrix_trigger_get_state). */
typedef struct kestrix_trigger_state {
    uint32_t state; /* 0 idle, 1 running, 2 done */
    uint8_t running;
    uint8_t idle;
    uint8_t complete;
    uint8_t start_rejected;
    uint32_t points;        /* produced for group 0 so far */
    uint32_t target_points; /* programmed point count */
    uint32_t channels;      /* programmed channel mask of group 0 */
    uint32_t counts[4];     /* event counters of detectors 0..3 */
    uint32_t lost;
    uint32_t late;
    uint32_t dropped;
} kestrix_trigger_state;

/* The card's versions over the AT port (kestrix_at_get_version). */
typedef struct kestrix_at_version {
    uint32_t channels;
    uint32_t slots;
    char pl_firmware[16];
    char pl_build[24];
    char mgmt_version[16];
    char mgmt_built[32];
} kestrix_at_version;

/* The card's status over the AT port (kestrix_at_get_status); flags are 0 or 1. */
typedef struct kestrix_at_status {
    double uptime_s;
    double die_temperature; /* degrees Celsius */
    double sys100_mhz;      /* measured sample clock */
    uint32_t selftest_code;
    uint32_t fifo_errors;
    int32_t taps[3];
    uint8_t io_ok;
    uint8_t core_pg;
    uint8_t positive_pg;
    uint8_t vin_fault_n;
    uint8_t service_irq_n;
    uint8_t aligned[3];
    uint8_t laser_sfp0;
    uint8_t laser_sfp1;
    uint8_t adc_power;
    uint8_t receivers_active;
    uint8_t running;
    char host[16]; /* dotted decimal */
} kestrix_at_status;

/* One CONV source of the card's management program. */
typedef struct kestrix_conv_source {
    int32_t channel;     /* channel index 0..11 */
    int32_t group;       /* 0 or 1; read: -1 = none reported; add: outside 0..255 = none */
    int32_t threshold;   /* ADC codes */
    uint32_t hysteresis; /* ADC codes */
    uint8_t rising;
    uint8_t falling;
} kestrix_conv_source;

/* ---- Library ------------------------------------------------------------------ */

/* The library's version text, static; never freed by the caller. */
KESTRIX_API const char *kestrix_version(void);

/* The calling thread's last failure text (UTF-8, never NULL; "" before any
 * failure). Valid until the next failing call on this thread. */
KESTRIX_API const char *kestrix_last_error(void);

/* ---- Device, registers, monitor -------------------------------------------- */

/* Opens the card at ip (dotted quad; control port 5001, data port 5000, 200 ms register
 * time-out, 8 attempts), checks its identity and programs its data destination to
 * host_port (0: system-chosen). -2 when the card does not answer. */
KESTRIX_API int kestrix_open(const char *ip, uint16_t host_port, kestrix_device **dev);
/* kestrix_open with every setting: timeout_ms per register attempt (0: 200 ms);
 * program_destination 0 leaves the card's destination registers alone. */
KESTRIX_API int kestrix_open_ex(const char *ip, uint16_t ctrl_port, uint16_t data_port, uint16_t host_port,
                                int program_destination, uint32_t timeout_ms, kestrix_device **dev);
/* Releases the handle, its stream and buffers; does not stop the card's engine. NULL: nothing. */
KESTRIX_API void kestrix_close(kestrix_device *dev);
/* Firmware version, geometry and build date and time. */
KESTRIX_API int kestrix_get_info(kestrix_device *dev, kestrix_info *out);
/* Board status; out is checked after the read. */
KESTRIX_API int kestrix_board_status_get(kestrix_device *dev, kestrix_board_status *out);
/* Link state and data-plane counters; out is checked after the read. */
KESTRIX_API int kestrix_net_status_get(kestrix_device *dev, kestrix_net_status *out);
/* Engine status; out is checked after the read. */
KESTRIX_API int kestrix_acq_status_get(kestrix_device *dev, kestrix_acq_status *out);
/* The measured sample clock in hertz; hz is checked after the read. */
KESTRIX_API int kestrix_sample_rate_hz(kestrix_device *dev, double *hz);
/* One register; value is checked after the read. -2 when the card does not answer. */
KESTRIX_API int kestrix_reg_read(kestrix_device *dev, uint16_t addr, uint32_t *value);
/* count registers at addr, addr + 4, ... into values; count 0 sends nothing. */
KESTRIX_API int kestrix_reg_read_many(kestrix_device *dev, uint16_t addr, uint32_t *values, size_t count);
/* Writes one register; the card's answer goes to readback when it is not NULL. */
KESTRIX_API int kestrix_reg_write(kestrix_device *dev, uint16_t addr, uint32_t value, uint32_t *readback);
/* Statistics of channel 0..11 over window 0 (1 ms), 1 (100 ms) or 2 (1 s); out checked after the read. */
KESTRIX_API int kestrix_read_window(kestrix_device *dev, int window, int channel, kestrix_stats *out);
/* A raw capture of every 2^dec-th sample (dec 0..15): 12 x 1024 codes, channel after channel. */
KESTRIX_API int kestrix_raw_capture(kestrix_device *dev, uint8_t dec, int16_t *samples);
/* code in volts for range 10, 5 or 2; NaN for any other range. */
KESTRIX_API double kestrix_code_to_volts(int range_volts, double code);

/* ---- Acquisition configuration ---------------------------------------------- */

/* A configuration with the defaults; never NULL. */
KESTRIX_API kestrix_config *kestrix_config_new(void);
/* NULL: nothing. */
KESTRIX_API void kestrix_config_free(kestrix_config *cfg);
/* The configuration's rules; the first one broken as -6. */
KESTRIX_API int kestrix_config_validate(const kestrix_config *cfg);
/* Every setter below leaves the configuration unchanged when it fails. */
/* Group 0 or 1: source mask (bits 0..3 detectors, bit 4 generator; 0 = unused), channel mask, time stamps. */
KESTRIX_API int kestrix_config_group(kestrix_config *cfg, uint32_t group, uint32_t sources, uint32_t channels,
                                     int timestamps);
/* Detector 0..3 on channel 0..11, edges 1..3, threshold and hysteresis in codes, parameter word. */
KESTRIX_API int kestrix_config_detector(kestrix_config *cfg, uint32_t detector, int channel, uint32_t edges,
                                        int32_t threshold, uint32_t hysteresis, uint32_t param);
/* The generator period in samples (> 0). */
KESTRIX_API int kestrix_config_generator_period(kestrix_config *cfg, double samples);
/* The generator period from a point rate in points per second (> 0). */
KESTRIX_API int kestrix_config_generator_rate(kestrix_config *cfg, double rate);
/* Kernel and decimation for a signal bandwidth, 0 < hz <= 20 MHz. */
KESTRIX_API int kestrix_config_bandwidth(kestrix_config *cfg, double hz);
/* Decimation exponent 0..4. */
KESTRIX_API int kestrix_config_decimation(kestrix_config *cfg, uint8_t r);
/* Merge delay in samples (validate requires >= 16). */
KESTRIX_API int kestrix_config_merge_delay(kestrix_config *cfg, uint32_t delay);
/* Payload beats per packet (validate requires 8..1020). */
KESTRIX_API int kestrix_config_packet_beats(kestrix_config *cfg, uint32_t beats);
/* Points per channel; 0 = until stopped. */
KESTRIX_API int kestrix_config_points(kestrix_config *cfg, uint32_t points);
KESTRIX_API int kestrix_config_time_calibration(kestrix_config *cfg, int16_t value);
/* Packet flush interval in microseconds. */
KESTRIX_API int kestrix_config_flush_us(kestrix_config *cfg, uint32_t us);
KESTRIX_API int kestrix_config_kernel_identity(kestrix_config *cfg);
KESTRIX_API int kestrix_config_kernel_cubic(kestrix_config *cfg);
KESTRIX_API int kestrix_config_kernel_average(kestrix_config *cfg, uint32_t taps, double width);
KESTRIX_API int kestrix_config_kernel_sinc(kestrix_config *cfg, uint32_t taps, double fc, double beta);
/* The configuration's own decimation is not changed. */
KESTRIX_API int kestrix_config_kernel_least_squares(kestrix_config *cfg, uint32_t taps, double fp, double fs,
                                                    uint8_t r);
/* 64 rows of taps signed Q1.16 values from coef, row 0 first. */
KESTRIX_API int kestrix_config_kernel_rows(kestrix_config *cfg, const int32_t *coef, uint32_t taps);
/* The kernel for a bandwidth: decimation, tap count, 64 x taps coefficients (room for
 * 64 x 32 when taps is not asked first) and noise gain; every output may be NULL. */
KESTRIX_API int kestrix_kernel_for_bandwidth(double hz, uint8_t *r, uint32_t *taps, int32_t *coef,
                                             double *noise_gain);

/* ---- Runs ------------------------------------------------------------------------ */

/* Validates cfg and writes it to the idle engine; nothing is started. */
KESTRIX_API int kestrix_configure(kestrix_device *dev, const kestrix_config *cfg);
/* Starts a run of the configuration last written and keeps its stream in the handle;
 * -9 while the engine runs (the handle keeps its stream). */
KESTRIX_API int kestrix_start(kestrix_device *dev);
/* Writes STOP; the rest of the run and its end packets still come through kestrix_recv. */
KESTRIX_API int kestrix_stop(kestrix_device *dev);
/* The next packet in sequence order within timeout_ms (0: one short attempt): 1 and
 * *packet filled, 0 when none came in time; errors leave the stream in the handle. */
KESTRIX_API int kestrix_recv(kestrix_device *dev, uint32_t timeout_ms, kestrix_packet *packet);
/* 1 when the end packets of both groups were delivered, else 0; receives nothing. */
KESTRIX_API int kestrix_stream_finished(kestrix_device *dev);
/* Closes the run: acknowledges, waits 20 ms, reads the engine status. The handle has
 * no stream afterwards, also on failure. summary may be NULL. */
KESTRIX_API int kestrix_finish(kestrix_device *dev, kestrix_run_summary *summary);
/* A whole run of the configured point count into a new capture; -2 after 10 s without data. */
KESTRIX_API int kestrix_acquire(kestrix_device *dev, const kestrix_config *cfg, kestrix_capture **capture);
/* A whole run of duration_ms (STOP then), into a new capture; -2 when the end packets
 * have not come 10 s after STOP. */
KESTRIX_API int kestrix_acquire_for(kestrix_device *dev, const kestrix_config *cfg, uint32_t duration_ms,
                                    kestrix_capture **capture);

/* ---- Triggered runs -------------------------------------------------------------- */

/* Settings with the defaults (no target, no CONV channel, 20 MHz bandwidth, 1000
 * beats, time stamps on); never NULL. */
KESTRIX_API kestrix_trigger *kestrix_trigger_new(void);
/* NULL: nothing. */
KESTRIX_API void kestrix_trigger_free(kestrix_trigger *trigger);
/* Builds and checks the run's engine configuration; its first failure as -6. */
KESTRIX_API int kestrix_trigger_validate(const kestrix_trigger *trigger);
/* Every setter below leaves the settings unchanged when it fails. */
/* Channel mask (12 bits, not 0) and points per channel (>= 1). */
KESTRIX_API int kestrix_trigger_target(kestrix_trigger *trigger, uint32_t channels, uint32_t points);
/* The CONV list becomes this one input (hysteresis 200, parameter 0). */
KESTRIX_API int kestrix_trigger_conv(kestrix_trigger *trigger, int channel, int edges, int32_t threshold);
/* Replaces the entry of the same input, else appends (at most 4). */
KESTRIX_API int kestrix_trigger_add_conv(kestrix_trigger *trigger, int channel, int edges, int32_t threshold,
                                         uint32_t hysteresis, uint32_t param);
/* Removes the entry of that input, if any. */
KESTRIX_API int kestrix_trigger_remove_conv(kestrix_trigger *trigger, int channel);
KESTRIX_API int kestrix_trigger_clear_conv(kestrix_trigger *trigger);
/* Number of CONV entries; 0 for NULL. */
KESTRIX_API size_t kestrix_trigger_conv_count(const kestrix_trigger *trigger);
/* Filtering for a signal bandwidth, 0 < hz <= 20 MHz. */
KESTRIX_API int kestrix_trigger_bandwidth(kestrix_trigger *trigger, double hz);
/* No filtering: every point is the sample itself. */
KESTRIX_API int kestrix_trigger_raw(kestrix_trigger *trigger);
/* Payload beats per packet, 8..1020. */
KESTRIX_API int kestrix_trigger_packet_beats(kestrix_trigger *trigger, uint32_t beats);
KESTRIX_API int kestrix_trigger_time_calibration(kestrix_trigger *trigger, int16_t value);
KESTRIX_API int kestrix_trigger_timestamps(kestrix_trigger *trigger, int on);
/* Programs and starts the triggered run and returns at once; the handle then holds
 * its stream and the capture under assembly. -9 while a run is active or the
 * previous triggered run's data is not all received. */
KESTRIX_API int kestrix_trigger_start(kestrix_device *dev, const kestrix_trigger *trigger);
/* Collects for at most timeout_ms: 1 and a new capture when complete, 0 when not yet
 * (call again to go on). Errors leave the run in the handle. */
KESTRIX_API int kestrix_trigger_wait(kestrix_device *dev, uint32_t timeout_ms, kestrix_capture **capture);
/* Start and collect until complete; -2 after idle_timeout_ms (0: 10 s) without a new
 * point, leaving the run active for kestrix_trigger_wait. */
KESTRIX_API int kestrix_trigger_run(kestrix_device *dev, const kestrix_trigger *trigger, uint32_t idle_timeout_ms,
                                    kestrix_capture **capture);
/* The engine's view of the run and the detector counters; out is checked after the reads. */
KESTRIX_API int kestrix_trigger_get_state(kestrix_device *dev, kestrix_trigger_state *out);

/* ---- Captures (never change; the arrays live until kestrix_capture_free) -------- */
/* A capture outlives its device: it may be read and freed after kestrix_close. */

/* The channel mask of group 0 or 1; 0 for bad arguments. */
KESTRIX_API uint16_t kestrix_capture_channels(const kestrix_capture *capture, uint32_t group);
/* The group's point count; 0 for bad arguments. */
KESTRIX_API uint64_t kestrix_capture_points(const kestrix_capture *capture, uint32_t group);
/* The codes of one channel, one per point; NULL (and *len 0) when empty or absent. */
KESTRIX_API const int16_t *kestrix_capture_channel(const kestrix_capture *capture, uint32_t group, int channel,
                                                   size_t *len);
/* Point times in 1/64 sample-clock periods; NULL without time stamps. */
KESTRIX_API const uint64_t *kestrix_capture_times(const kestrix_capture *capture, uint32_t group, size_t *len);
/* Point sources, the 3 bits as sent (0..7: 0..3 detector, 4 generator); NULL without time stamps. */
KESTRIX_API const uint8_t *kestrix_capture_sources(const kestrix_capture *capture, uint32_t group, size_t *len);
/* Indices of the points marked invalid; NULL when there are none. */
KESTRIX_API const uint32_t *kestrix_capture_bad_points(const kestrix_capture *capture, uint32_t group, size_t *len);
/* 1 and *t0 = the group's time base when it received points, else 0. */
KESTRIX_API int kestrix_capture_t0(const kestrix_capture *capture, uint32_t group, uint64_t *t0);
/* The run summary of the capture's run. */
KESTRIX_API int kestrix_capture_summary(const kestrix_capture *capture, kestrix_run_summary *out);
/* Creates or replaces the CSV file at path; -1 on a file error (the file stays as far as it got). */
KESTRIX_API int kestrix_capture_write_csv(const kestrix_capture *capture, const char *path);
/* Frees the capture and every array taken from it. NULL: nothing. */
KESTRIX_API void kestrix_capture_free(kestrix_capture *capture);

/* ---- Serial (AT) port ------------------------------------------------------------ */

/* Opens the card's serial port (115200 8N1). -1 when it cannot be opened. */
KESTRIX_API int kestrix_at_open(const char *port, kestrix_at **at);
/* NULL: nothing. */
KESTRIX_API void kestrix_at_close(kestrix_at *at);
/* Every command below: -4 when the card answers ERROR, -2 when it is silent past the
 * time-out (8 s unless said), -5 for an answer that cannot be read. */
KESTRIX_API int kestrix_at_ping(kestrix_at *at);
/* Sends one command line (timeout_ms 0: the port's 8 s); once it is sent, buf gets the
 * answer lines joined with LF, the card's reason on -4, and is emptied on every other
 * failure; argument errors (-6) leave buf untouched. */
KESTRIX_API int kestrix_at_command(kestrix_at *at, const char *command, uint32_t timeout_ms, char *buf, size_t len);
/* The card's geometry and the versions of its firmware and management program. */
KESTRIX_API int kestrix_at_get_version(kestrix_at *at, kestrix_at_version *out);
/* Power, clock, ADC, laser and data-destination state in one answer. */
KESTRIX_API int kestrix_at_get_status(kestrix_at *at, kestrix_at_status *out);
/* The card's uptime; milliseconds is checked after the command. */
KESTRIX_API int kestrix_at_uptime_ms(kestrix_at *at, uint64_t *milliseconds);
/* The address the card streams to, dotted decimal. */
KESTRIX_API int kestrix_at_get_host_ip(kestrix_at *at, char *buf, size_t len);
/* Sets the address the card streams to (in use at once, not saved). */
KESTRIX_API int kestrix_at_set_host_ip(kestrix_at *at, const char *ip);
/* Laser of SFP0 / SFP1 on when the argument is non-zero, else off. */
KESTRIX_API int kestrix_at_set_lasers(kestrix_at *at, int sfp0, int sfp1);
/* ADC power on or off (60 s time-out). */
KESTRIX_API int kestrix_at_set_adc_power(kestrix_at *at, int on);
/* range_volts[i] = the range of channel i in volts (10, 5 or 2). */
KESTRIX_API int kestrix_at_get_ranges(kestrix_at *at, int32_t *range_volts);
/* Range 10, 5 or 2 V for a target. */
KESTRIX_API int kestrix_at_set_range(kestrix_at *at, int target, int range_volts);
/* 1 and *out filled, or 0 when the card has no data for the input. */
KESTRIX_API int kestrix_at_read(kestrix_at *at, int channel, int window, kestrix_stats *out);
/* out[i] for every input the card reports (zeros without data); valid[i] 1 or 0 when valid is not NULL. */
KESTRIX_API int kestrix_at_read_all(kestrix_at *at, int window, kestrix_stats *out, uint8_t *valid);
/* Runs the self-test (90 s time-out); every output may be NULL; the report lines into buf. */
KESTRIX_API int kestrix_at_run_selftest(kestrix_at *at, int *passed, uint32_t *failures, char *buf, size_t len);
/* The last self-test's result; every output may be NULL. */
KESTRIX_API int kestrix_at_selftest_result(kestrix_at *at, int *ran, int *passed, uint32_t *failures);
/* One register over AT+REG; value is checked after the command. */
KESTRIX_API int kestrix_at_reg_read(kestrix_at *at, uint16_t addr, uint32_t *value);
/* Writes one register over AT+REG; the value the card reports back into readback when not NULL. */
KESTRIX_API int kestrix_at_reg_write(kestrix_at *at, uint16_t addr, uint32_t value, uint32_t *readback);
/* *count = the sources the card reports; the first min(capacity, count) go to sources
 * when it is not NULL; count is checked after the command. */
KESTRIX_API int kestrix_at_conv_sources(kestrix_at *at, kestrix_conv_source *sources, size_t capacity,
                                        size_t *count);
/* The card's CONV sources become these inputs (at most 4; count 0 clears them). */
KESTRIX_API int kestrix_at_set_conv_sources(kestrix_at *at, const int *channels, size_t count);
/* Adds the CONV source *source; -6 when it has no edge or a group outside 0..255. */
KESTRIX_API int kestrix_at_add_conv_source(kestrix_at *at, const kestrix_conv_source *source);
/* Removes the CONV source on channel 0..11. */
KESTRIX_API int kestrix_at_remove_conv_source(kestrix_at *at, int channel);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIX_H */
