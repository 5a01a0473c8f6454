/* The layouts of the output structures, pinned: other languages declare them field by
 * field, so a change here must be a deliberate one. Built as C with the library. */
#include <stddef.h>

#include "kestrix.h"

/* A false condition gives the typedef an array size of -1, which stops the build at the pin that
   failed. A true one declares a type and takes no storage. */
#define PIN(name, cond) typedef char kestrix_layout_##name[(cond) ? 1 : -1]
#define SIZE(type, n) PIN(type##_size, sizeof(type) == (n))
/* The typedef name joins type and field, so an error message shows which field has moved. */
#define AT(type, field, n) PIN(type##_##field, offsetof(type, field) == (n))

/* The first field needs no pin, as C places it at offset 0. */
SIZE(kestrix_info, 30);
AT(kestrix_info, minor, 1);
AT(kestrix_info, patch, 2);
AT(kestrix_info, inputs, 4);
AT(kestrix_info, slots, 5);
/* The date takes the 12 bytes up to offset 18, so changing its length moves build_time and breaks
   the next pin. */
AT(kestrix_info, build_date, 6);
AT(kestrix_info, build_time, 18);

SIZE(kestrix_board_status, 20);
AT(kestrix_board_status, status_bit19, 1);
AT(kestrix_board_status, selftest_ran, 2);
AT(kestrix_board_status, selftest_passed, 3);
/* The two arrays take three bytes each, 4 to 6 and 7 to 9, and the laser flags follow without
   padding. */
AT(kestrix_board_status, adc_aligned, 4);
AT(kestrix_board_status, fifo_error, 7);
AT(kestrix_board_status, laser_sfp0, 10);
AT(kestrix_board_status, laser_sfp1, 11);
AT(kestrix_board_status, selftest_failures, 12);
AT(kestrix_board_status, raw, 16);

/* Ten fields at a spacing of four bytes give 40. */
SIZE(kestrix_net_status, 40);
AT(kestrix_net_status, next_seq, 4);
AT(kestrix_net_status, acked_seq, 8);
AT(kestrix_net_status, packets_sent, 12);
AT(kestrix_net_status, retransmitted, 16);
AT(kestrix_net_status, nacks_received, 20);
AT(kestrix_net_status, acks_received, 24);
AT(kestrix_net_status, ddr_write_errors, 28);
AT(kestrix_net_status, arp_failures, 32);
AT(kestrix_net_status, ddr_read_errors, 36);

SIZE(kestrix_acq_status, 32);
AT(kestrix_acq_status, done, 1);
/* The two flags take bytes 0 and 1, and two bytes of padding bring points to offset 4. */
AT(kestrix_acq_status, points, 4);
AT(kestrix_acq_status, group_points, 8);
AT(kestrix_acq_status, lost, 16);
AT(kestrix_acq_status, late, 20);
AT(kestrix_acq_status, dropped, 24);
/* The flag at 28 is followed by padding up to the size of 32. */
AT(kestrix_acq_status, start_rejected, 28);

SIZE(kestrix_stats, 32);
AT(kestrix_stats, rms, 8);
AT(kestrix_stats, min, 16);
AT(kestrix_stats, max, 24);

AT(kestrix_packet, first_point, 4);
AT(kestrix_packet, time0, 8);
AT(kestrix_packet, points, 16);
AT(kestrix_packet, channel_mask, 20);
AT(kestrix_packet, channels, 24);
AT(kestrix_packet, group, 28);
AT(kestrix_packet, last, 29);
AT(kestrix_packet, retransmitted, 30);
AT(kestrix_packet, timestamps, 31);
AT(kestrix_packet, aux_byte, 32);
/* The four array pointers follow, aligned for a pointer. */
AT(kestrix_packet, samples, (33 + sizeof(void *) - 1) / sizeof(void *) * sizeof(void *));
/* With 8-byte pointers samples sits at (33 + 7) / 8 * 8 = 40, which puts times at 48, sources at
   56, invalid at 64 and the size at 72. With 4-byte pointers samples moves to 36. */
AT(kestrix_packet, times, offsetof(kestrix_packet, samples) + sizeof(void *));
AT(kestrix_packet, sources, offsetof(kestrix_packet, samples) + 2 * sizeof(void *));
AT(kestrix_packet, invalid, offsetof(kestrix_packet, samples) + 3 * sizeof(void *));
SIZE(kestrix_packet, offsetof(kestrix_packet, samples) + 4 * sizeof(void *));

/* The embedded kestrix_acq_status fills the first 32 bytes, and eight counters of 8 bytes follow:
   32 + 8 * 8 = 96. Growing the status would therefore move each counter. */
SIZE(kestrix_run_summary, 96);
AT(kestrix_run_summary, packets, 32);
AT(kestrix_run_summary, bytes, 40);
AT(kestrix_run_summary, duplicates, 48);
AT(kestrix_run_summary, nack_datagrams, 56);
AT(kestrix_run_summary, nacked_sequences, 64);
AT(kestrix_run_summary, acks, 72);
AT(kestrix_run_summary, tail_reports, 80);
AT(kestrix_run_summary, retransmitted, 88);

SIZE(kestrix_trigger_state, 48);
AT(kestrix_trigger_state, running, 4);
AT(kestrix_trigger_state, idle, 5);
AT(kestrix_trigger_state, complete, 6);
AT(kestrix_trigger_state, start_rejected, 7);
AT(kestrix_trigger_state, points, 8);
AT(kestrix_trigger_state, target_points, 12);
AT(kestrix_trigger_state, channels, 16);
/* counts takes the 16 bytes up to lost at 36. */
AT(kestrix_trigger_state, counts, 20);
AT(kestrix_trigger_state, lost, 36);
AT(kestrix_trigger_state, late, 40);
AT(kestrix_trigger_state, dropped, 44);

/* The spans between the offsets fix the field lengths: 16 bytes for pl_firmware, 24 for pl_build,
   16 for mgmt_version and 32 for mgmt_built up to the end. */
SIZE(kestrix_at_version, 96);
AT(kestrix_at_version, slots, 4);
AT(kestrix_at_version, pl_firmware, 8);
AT(kestrix_at_version, pl_build, 24);
AT(kestrix_at_version, mgmt_version, 48);
AT(kestrix_at_version, mgmt_built, 64);

SIZE(kestrix_at_status, 80);
AT(kestrix_at_status, die_temperature, 8);
AT(kestrix_at_status, sys100_mhz, 16);
AT(kestrix_at_status, selftest_code, 24);
AT(kestrix_at_status, fifo_errors, 28);
AT(kestrix_at_status, taps, 32);
AT(kestrix_at_status, io_ok, 44);
AT(kestrix_at_status, core_pg, 45);
AT(kestrix_at_status, positive_pg, 46);
AT(kestrix_at_status, vin_fault_n, 47);
AT(kestrix_at_status, service_irq_n, 48);
/* aligned takes the three bytes 49 to 51, so the flags after it start at 52. */
AT(kestrix_at_status, aligned, 49);
AT(kestrix_at_status, laser_sfp0, 52);
AT(kestrix_at_status, laser_sfp1, 53);
AT(kestrix_at_status, adc_power, 54);
AT(kestrix_at_status, receivers_active, 55);
AT(kestrix_at_status, running, 56);
AT(kestrix_at_status, host, 57);

/* The two flags end at byte 17, and two bytes of padding complete the 20. */
SIZE(kestrix_conv_source, 20);
AT(kestrix_conv_source, group, 4);
AT(kestrix_conv_source, threshold, 8);
AT(kestrix_conv_source, hysteresis, 12);
AT(kestrix_conv_source, rising, 16);
AT(kestrix_conv_source, falling, 17);
