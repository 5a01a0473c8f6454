// Commands over the optical link: reg, link/dev, monitor, raw.
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "commands.hpp"
#include "device_access.hpp"
#include "kestrix/at_commands.hpp"
#include "kestrix/engine.hpp"
#include "kestrix/clock.hpp"
#include "kestrix/ipv4.hpp"
#include "serial_access.hpp"

namespace kestrix::cli {

namespace {

// Writes, then reads back, the register: the value a write returns is not shown.
Outcome<void> access_register(RegisterAccess& regs, std::uint16_t address, std::optional<std::uint32_t> value) {
    // No value makes this a plain read. A failed write returns before the read, so a line is
    // printed just when the access went through, and after a write it shows what the register
    // holds now, which may differ from what was sent.
    if (value) KESTRIX_TRY(regs.write(address, *value));
    KESTRIX_TRY_ASSIGN(const std::uint32_t now, regs.read(address));
    fmt::print("0x{:03X} = 0x{:08X} ({})\n", address, now, now);
    return {};
}

const char* yes_no(bool on, const char* yes, const char* no) { return on ? yes : no; }

// Takes the array by reference with its size, so passing an array of another length does not
// compile.
int count(const bool (&flags)[3]) { return flags[0] + flags[1] + flags[2]; }

// There is no default branch, which lets a compiler warn when a new Window value is missing here.
// The empty string covers a value outside the enumeration.
const char* window_label(Window w) {
    switch (w) {
    case Window::Ms1: return "1 ms";
    case Window::Ms100: return "100 ms";
    case Window::S1: return "1 s";
    }
    return "";
}

// Each row is printed as soon as its input has been read, so an error at input 5 leaves the rows
// of inputs 0 to 4 above it. The volts column appears when the caller gives a range, and that one
// range is applied to every input.
Outcome<void> print_monitor_table(Device& dev, Window window, std::optional<Range> range) {
    fmt::print("input       mean      rms      min      max{}   (ADC 码，{} 窗口)\n", range ? "    mean[V]" : "",
               window_label(window));
    for (std::uint8_t c = 0; c < kChannels; ++c) {
        KESTRIX_TRY_ASSIGN(const Stats s, read_window(dev, window, c));
        fmt::print("{}    {:9.2f} {:8.2f} {:8.2f} {:8.2f}", input_name(c), s.mean, s.rms, s.min, s.max);
        if (range) fmt::print("  {:9.4f}", s.mean / codes_per_volt(*range));
        fmt::print("\n");
    }
    // Output to a pipe or file is normally held back in a full buffer; flushing here lets a reader
    // of --watch see each table when it is complete.
    std::fflush(stdout);
    return {};
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole table is first built in memory and then written in one call, which leaves few places
// where a write error has to be handled.
Outcome<void> write_raw_csv(const std::string& path, const RawCapture& capture) {
    char stdio_buffer[8192];  // outlives the file, which stdio flushes through it
    // Binary mode keeps each '\n' a single byte on every platform. Until release below, an early
    // return closes the file through this pointer.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return fail_msg(fmt::format("{}: {}", path, Error::from_os(errno).io_error()->display()));
    std::setvbuf(file.get(), stdio_buffer, _IOFBF, sizeof stdio_buffer);
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "index");
    for (std::uint8_t c = 0; c < kChannels; ++c) fmt::format_to(std::back_inserter(text), ",{}", input_name(c));
    text.push_back('\n');
    // One row per sample and one column per input, so the inner loop crosses the channels at the
    // same index i; the row starts with that index.
    for (int i = 0; i < kRawPoints; ++i) {
        fmt::format_to(std::back_inserter(text), "{}", i);
        for (const auto& channel : capture.samples) fmt::format_to(std::back_inserter(text), ",{}", channel[i]);
        text.push_back('\n');
    }
    // Buffered data may reach the disk only at the flush, so a full disk is looked for here too,
    // while errno still describes it.
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0)
        return std::unexpected(Failure(Error::from_os(errno)));
    // release gives up ownership before closing, otherwise FileCloser would close the same file a
    // second time. The close is checked because it too can report a failed write.
    if (std::fclose(file.release()) != 0) return std::unexpected(Failure(Error::from_os(errno)));
    return {};
}

}  // namespace

Outcome<void> cmd_reg(const Args& args) {
    if (args.positional.size() < 2) return fail_msg("用法：kestrix reg <地址> [值]");
    KESTRIX_TRY_ASSIGN(const std::uint32_t address, parse_number(args.positional[1]));
    // Checked at full width before the casts below. Without it 0x10004 would be cut to 0x0004 and
    // a different register would be read or written.
    if (address > 0xFFFF) return fail_msg("寄存器地址超出 16 bit");
    std::optional<std::uint32_t> value;
    if (args.positional.size() >= 3) {
        // Fills the optional declared outside, which stays empty when no value was typed and so
        // selects a plain read.
        KESTRIX_TRY_ASSIGN(value, parse_number(args.positional[2]));
    }
    if (args.has_flag("serial")) {
        KESTRIX_TRY_ASSIGN(AtPort port, open_card_port(args));
        // AtRegisters and Device both serve as a RegisterAccess, so the serial and optical routes
        // share access_register. The adapter works on port, which is declared first and therefore
        // outlives it.
        AtRegisters regs(port);
        return access_register(regs, static_cast<std::uint16_t>(address), value);
    }
    KESTRIX_TRY_ASSIGN(Device dev, connect_device(args));
    return access_register(dev, static_cast<std::uint16_t>(address), value);
}

// Each group is fetched just before its lines are printed, and the first failed query ends the
// command with the earlier lines still shown.
Outcome<void> cmd_link(const Args& args) {
    KESTRIX_TRY_ASSIGN(Device dev, connect_device(args));
    KESTRIX_TRY_ASSIGN(const DeviceInfo info, dev.info());
    fmt::print("设备              Q7B240R @ {}，{} 路输入，{} 个槽位\n", platform::format_ipv4(dev.config().ip),
               info.inputs, info.slots);
    fmt::print("PL 固件           {}.{}.{}（{} {}）\n", info.major, info.minor, info.patch, info.build_date,
               info.build_time);
    KESTRIX_TRY_ASSIGN(const auto uptime, dev.uptime());
    // The count is in milliseconds: 12345 prints as 12.3 s.
    fmt::print("运行时间          {:.1f} s\n", static_cast<double>(uptime.count()) / 1000.0);
    KESTRIX_TRY_ASSIGN(const double hz, dev.sample_rate_hz());
    fmt::print("采样时钟          {:.4f} MHz\n", hz / 1e6);

    KESTRIX_TRY_ASSIGN(const BoardStatus board, dev.board_status());
    fmt::print("电源              {}\n", yes_no(board.power_ok, "正常", "异常"));
    // Both figures count slots, 0 to 3: the second is how many slots have the error flag set, not
    // how many errors occurred.
    fmt::print("ADC               已对齐 {}/3 个槽位，FIFO 错误 {} 个槽位\n", count(board.adc_aligned),
               count(board.fifo_error));
    // The run flag comes first, because the other two fields say nothing about a test that did not
    // run.
    if (!board.selftest_ran) fmt::print("自检              未运行\n");
    else if (board.selftest_passed) fmt::print("自检              通过\n");
    else fmt::print("自检              未通过，{} 项失败\n", board.selftest_failures);
    fmt::print("激光              SFP0 {}，SFP1 {}\n", yes_no(board.laser_sfp0, "开", "关"),
               yes_no(board.laser_sfp1, "开", "关"));

    KESTRIX_TRY_ASSIGN(const NetStatus net, dev.net_status());
    fmt::print("光口链路          {}\n", yes_no(net.link_up, "已建立", "未建立"));
    fmt::print("数据包            已发 {}，重传 {}，收到 ACK {} / NACK {}\n", net.packets_sent, net.retransmitted,
               net.acks_received, net.nacks_received);
    fmt::print("错误计数          ARP 失败 {}，DDR 写 {} / 读 {}\n", net.arp_failures, net.ddr_write_errors,
               net.ddr_read_errors);

    KESTRIX_TRY_ASSIGN(const AcqStatus acq, status(dev));
    fmt::print("采集              {}，已采 {} 点，丢失 {}，迟到 {}，丢弃 {}\n", yes_no(acq.running, "运行中", "空闲"),
               acq.points, acq.lost, acq.late, acq.dropped);
    KESTRIX_TRY_ASSIGN(const std::uint16_t port, dev.local_data_port());
    fmt::print("本机数据端口      UDP {}\n", port);
    return {};
}

Outcome<void> cmd_monitor(const Args& args) {
    // The connection comes before the options are read, so with no card in reach the connection
    // error is reported even if an option is wrong too.
    KESTRIX_TRY_ASSIGN(Device dev, connect_device(args));
    KESTRIX_TRY_ASSIGN(const Window window, window_option(args));
    KESTRIX_TRY_ASSIGN(const std::optional<Range> range, range_option(args));
    KESTRIX_TRY(print_monitor_table(dev, window, range));
    if (!args.has_flag("watch")) return {};
    // Has no exit of its own: it runs until a read fails, whose error is returned, or the user
    // stops the program. The period is one second plus the time the readings take.
    for (;;) {
        platform::sleep_for(std::chrono::seconds(1));
        fmt::print("\n");
        KESTRIX_TRY(print_monitor_table(dev, window, range));
    }
}

Outcome<void> cmd_raw(const Args& args) {
    KESTRIX_TRY_ASSIGN(Device dev, connect_device(args));
    KESTRIX_TRY_ASSIGN(const std::uint8_t r, args.opt_u8("dec", 0));
    KESTRIX_TRY_ASSIGN(const double hz, dev.sample_rate_hz());
    KESTRIX_TRY_ASSIGN(const RawCapture capture, raw_capture(dev, r));

    // ldexp(1.0, r) is 2 to the power r. With a 100 MHz clock and r = 3 the rate is 100 / 8 = 12.5
    // MSPS; the default of 0 leaves the full rate.
    fmt::print("原始波形：12 路 × 1024 点，采样率 {:.4f} MSPS\n", hz / std::ldexp(1.0, r) / 1e6);
    fmt::print("input       mean      rms    min    max   前 8 点\n");
    for (std::uint8_t c = 0; c < kChannels; ++c) {
        const auto& codes = capture.samples[c];
        double sum = 0;
        // Starting from the first code and not from 0 matters: a waveform lying wholly above zero
        // would otherwise report a minimum of 0.
        std::int16_t lo = codes[0], hi = codes[0];
        for (std::int16_t v : codes) {
            sum += v;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        const double mean = sum / kRawPoints;
        double spread = 0;
        // A second pass is needed because the mean must be known first. The result is the
        // deviation around the mean, so a constant offset does not count: codes 1 and 3 have mean
        // 2, a spread of 2 and an rms of 1.
        for (std::int16_t v : codes) spread += (v - mean) * (v - mean);
        const double rms = std::sqrt(spread / kRawPoints);
        fmt::print("{}    {:9.2f} {:8.2f} {:6} {:6}   [{}]\n", input_name(c), mean, rms, lo, hi,
                   fmt::join(codes.begin(), codes.begin() + 8, ", "));
    }
    // Comes after the table, so the statistics are already on screen if the file cannot be
    // written.
    if (const auto path = args.opt_str("out")) {
        KESTRIX_TRY(write_raw_csv(*path, capture));
        fmt::print("已写入 {}\n", *path);
    }
    return {};
}

}  // namespace kestrix::cli
