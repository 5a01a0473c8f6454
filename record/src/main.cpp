// kestrix-record: records a run of the card to an HDF5 file, for as long as it is asked to.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "checks.hpp"
#include "kestrix/at.hpp"
#include "kestrix/at_commands.hpp"
#include "kestrix/device.hpp"
#include "kestrix/engine.hpp"
#include "kestrix/ipv4.hpp"
#include "kestrix/program.hpp"
#include "kestrix/run.hpp"
#include "metadata.hpp"
#include "options.hpp"
#include "recorder.hpp"

namespace {

using namespace kestrix;
using namespace kestrix::record;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_interrupts = 0;

void on_interrupt(int) { g_interrupts = g_interrupts + 1; }

// A failure of the program: the message and the exit status.
struct Exit {
    std::string message;
    int status = 1;
};

std::expected<Device, Exit> connect(const Options& o) {
    LinkConfig config;
    config.ip = o.card_ip;
    config.ctrl_port = o.ctrl_port;
    config.data_port = o.data_port;
    if (o.host_port) config.host_port = *o.host_port;
    auto device = Device::open(config);
    if (!device && !o.host_port &&
        (device.error().is_io(std::errc::address_in_use) || device.error().is_io(std::errc::permission_denied))) {
        fmt::print(stderr, "本机 UDP 端口 {} 不可用（{}），改用系统分配的端口\n", config.host_port,
                   device.error().io_error()->display());
        config.host_port = 0;
        device = Device::open(config);
    }
    if (device) return std::move(*device);
    if (device.error().kind() == ErrorKind::Timeout)
        return std::unexpected(Exit{fmt::format(
            "设备 {} 没有应答。请检查：激光已打开（kestrix sfp on）；光纤接在 SFP0；主机网卡与设备同网段（如 "
            "192.168.1.100/24）；设备 IP 没有改过（kestrix net）",
            platform::format_ipv4(o.card_ip))});
    return std::unexpected(Exit{fmt::format("连接设备 {} 失败：{}", platform::format_ipv4(o.card_ip), device.error().display())});
}

// The ranges over the serial port, or nothing (said on the error stream) when they
// cannot be read there.
std::optional<Ranges> read_ranges(const Options& o) {
    if (!o.serial_port) return std::nullopt;
    auto port = AtPort::open(*o.serial_port);
    auto ranges = port ? at::get_ranges(*port) : Result<Ranges>(std::unexpected(port.error()));
    if (ranges) return *ranges;
    fmt::print(stderr, "注意：没能经串口 {} 读到量程（{}），文件里量程记为 unknown\n", *o.serial_port,
               ranges.error().display());
    return std::nullopt;
}

// The configuration of the run as `kestrix acquire` or `kestrix trigger` would make it.
Result<AcqConfig> run_config(const Options& o, double fs) {
    const std::uint16_t beats = o.jumbo ? 1000 : 180;
    if (o.conv) {
        TriggerConfig t;
        // Without -n the target is the most the engine counts; STOP ends the run sooner.
        KESTRIX_TRY(t.target(o.channels ? o.channels : std::uint16_t{1}, o.points.value_or(UINT32_MAX)));
        KESTRIX_TRY(t.conv(o.conv->input, o.conv->edge, o.conv->threshold));
        t.timestamps(o.timestamps);
        if (o.conv->raw)
            t.raw();
        else if (o.band)
            KESTRIX_TRY(t.bandwidth(*o.band));
        t.packet_beats(beats);
        return t.to_acq_config();
    }
    AcqConfig config;
    const double spp = fs / o.rate;
    if (o.band) {
        KESTRIX_TRY(config.set_bandwidth(*o.band));
        config.set_generator_samples(spp);
    } else {
        config.kernel = Kernel::identity();
        config.set_generator_samples(std::max(std::round(spp), 1.0));
    }
    config.set_group(0, SOURCE_GENERATOR, o.channels ? o.channels : kAllChannels, o.timestamps);
    config.packet_beats = beats;
    config.points = o.points.value_or(0);
    KESTRIX_TRY(config.validate());
    return config;
}

// Bytes one point of the run takes in the file, all groups together.
std::uint64_t point_bytes(const AcqConfig& config) {
    std::uint64_t bytes = 0;
    for (const GroupConfig& g : config.groups)
        if (g.sources != 0) bytes += static_cast<std::uint64_t>(std::popcount(g.channels)) * 2 + (g.timestamps ? 10 : 0);
    return bytes;
}

// Fails when the disk cannot hold the requested length; says how long it lasts otherwise.
std::optional<Exit> check_room(const Options& o, const AcqConfig& config, double fs, bool tty) {
    const auto free = free_bytes(o.out);
    if (!free) return std::nullopt;
    const double per_second = config.generator_period && !o.conv
                                  ? fs / (static_cast<double>(*config.generator_period) / 16384.0) * point_bytes(config)
                                  : 0.0;
    std::optional<double> need;
    if (o.points) need = static_cast<double>(*o.points) * point_bytes(config);
    if (o.seconds && per_second > 0) need = std::min(need.value_or(1e300), *o.seconds * per_second);
    // Room for the file's own tables besides the points.
    constexpr double kMargin = 16e6;
    if (need && *need + kMargin > static_cast<double>(*free)) {
        const std::string text = fmt::format("磁盘空间不足：这次记录约需 {}，{} 所在的磁盘只剩 {}", format_bytes(*need + kMargin),
                                             o.out, format_bytes(static_cast<double>(*free)));
        if (o.compression == Compression::None) return Exit{text + "（可以 -z lz4 压缩，或缩短记录）"};
        fmt::print(stderr, "注意：{}；压缩后也许够用\n", text);
    } else if (!need && per_second > 0 && tty) {
        fmt::print(stderr, "磁盘剩余 {}，按 {}/s 不压缩约可记录 {:.1f} 小时\n", format_bytes(static_cast<double>(*free)),
                   format_bytes(per_second), static_cast<double>(*free) / per_second / 3600.0);
    }
    return std::nullopt;
}

void check_socket_buffer() {
    const std::uint64_t wanted = LinkConfig{}.recv_buffer;
    const auto granted = granted_receive_buffer(wanted);
    if (granted && *granted < wanted)
        fmt::print(stderr,
                   "注意：系统只给了 {} 的 UDP 接收缓冲区（要求 {}），高速率时会多出重传。以 root 运行 "
                   "sysctl -w net.core.rmem_max={} 可以放大（写进 /etc/sysctl.d/ 下的文件则重启后仍有效）\n",
                   format_bytes(static_cast<double>(*granted)), format_bytes(static_cast<double>(wanted)), wanted);
}

std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

struct Progress {
    bool tty = false;
    Clock::time_point start = Clock::now();
    Clock::time_point last{};
    std::uint64_t queue_full_said = 0;

    void show(const Options& o, const RecorderStats& s, const StreamStats& stream, bool final) {
        const auto now = Clock::now();
        if (!final && now - last < 500ms) return;
        last = now;
        const double t = std::chrono::duration<double>(now - start).count();
        if (s.queue_full > queue_full_said) {
            // Said whether or not a terminal watches: the recording's pace was held back.
            fmt::print(stderr, "{}注意：写盘跟不上，接收等待了空闲缓冲块（第 {} 次，共 {:.1f} s）；采集卡会重发，点不会丢\n",
                       tty ? "\r\x1b[K" : "", s.queue_full, s.queue_wait_seconds);
            queue_full_said = s.queue_full;
        }
        if (!tty) return;
        const std::uint64_t points = s.received[0] + s.received[1];
        std::string left;
        if (o.seconds) left = fmt::format("，剩余 {:.0f} s", std::max(0.0, *o.seconds - t));
        else if (o.points && points > 0)
            left = fmt::format("，剩余约 {:.0f} s", t / static_cast<double>(points) * static_cast<double>(*o.points - std::min<std::uint64_t>(points, *o.points)));
        fmt::print(stderr, "\r\x1b[K{} 点，{:.3f} M点/s，已写 {}，用时 {:.0f} s{}；重传 {}，NACK {}{}", points,
                   t > 0 ? static_cast<double>(points) / t / 1e6 : 0.0, format_bytes(static_cast<double>(s.bytes)), t,
                   left, stream.retransmitted, stream.nack_datagrams, final ? "\n" : "");
        std::fflush(stderr);
    }
};

enum class End { Complete, Seconds, Interrupted, Abandoned, Disk, Timeout, Failed };

const char* end_name(End e) {
    switch (e) {
    case End::Complete: return "complete";
    case End::Seconds: return "time";
    case End::Interrupted: return "interrupted";
    case End::Abandoned: return "interrupted twice";
    case End::Disk: return "write failed";
    case End::Timeout: return "no data";
    case End::Failed: return "error";
    }
    return "error";
}

// Makes the file (empty) before anything else, so that a path that cannot be written
// fails at once; removed again when the run does not start.
std::optional<Exit> claim_file(const Options& o) {
    const int fd = ::open(o.out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (o.overwrite ? O_TRUNC : O_EXCL), 0644);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (errno == EEXIST) return Exit{fmt::format("{} 已存在；要覆盖它请加 -f", o.out)};
    return Exit{fmt::format("不能写 {}：{}", o.out, Error::from_os(errno).io_error()->display())};
}

// The recording from the card's connection to the file's close; `started` tells whether
// the run started (the file is otherwise removed).
int record_to(const Options& o, bool tty, bool& run_started) {
    auto device = connect(o);
    if (!device) return fmt::print(stderr, "错误：{}\n", device.error().message), 1;
    const auto fs = device->sample_rate_hz();
    const auto info = device->info();
    if (!fs || !info) return fmt::print(stderr, "错误：{}\n", (!fs ? fs.error() : info.error()).display()), 1;
    const auto config = run_config(o, *fs);
    if (!config) return fmt::print(stderr, "错误：{}\n", config.error().display()), 2;
    if (auto room = check_room(o, *config, *fs, tty)) return fmt::print(stderr, "错误：{}\n", room->message), 1;
    check_socket_buffer();
    const auto ranges = read_ranges(o);

    const RunDescription description{.config = *config,
                                     .sample_clock_hz = *fs,
                                     .card = *info,
                                     .card_ip = platform::format_ipv4(o.card_ip),
                                     .ranges = ranges,
                                     .requested_rate = o.conv ? std::nullopt : std::optional<double>(o.rate),
                                     .band = o.band,
                                     .conv = o.conv,
                                     .points = o.points,
                                     .seconds = o.seconds,
                                     .compression = o.compression,
                                     .start_utc = utc_now()};
    const std::vector<GroupLayout> layouts = group_layouts(description);
    auto file = RecordingFile::create(o.out, true, file_attributes(description), layouts, o.compression);
    if (!file) return fmt::print(stderr, "错误：不能写 {}：{}\n", o.out, file.error().display()), 1;
    RecorderConfig recorder_config;
    recorder_config.time_step = time_step(*config);
    recorder_config.free_bytes = [path = o.out] { return free_bytes(path); };
    Recorder recorder(std::move(*file), layouts, recorder_config);

    auto started = Run::start(*device, *config, Run::Keep::Packets);
    if (!started) {
        (void)recorder.finish();
        const Error& e = started.error();
        if (e.kind() == ErrorKind::Busy)
            return fmt::print(stderr, "错误：设备正在采集：{}。等它结束，或先停止\n", e.message()), 1;
        return fmt::print(stderr, "错误：{}\n", e.display()), 1;
    }
    Run run = std::move(*started);
    run_started = true;
    Progress progress{.tty = tty};
    PacketDecoder decoder;
    const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
    std::optional<Clock::time_point> stopped;
    std::optional<End> end;
    std::optional<Error> failure;
    auto send_stop = [&] {
        if (stopped) return;
        stopped = Clock::now();
        if (auto s = stop(*device); !s) failure = s.error();
    };
    int interrupts_said = 0;
    while (!end) {
        if (g_interrupts != interrupts_said) {
            if (interrupts_said == 0)
                fmt::print(stderr, "{}收到 Ctrl-C：停止采集，写完文件（再按一次不再等采集卡的结束包）\n", tty ? "\r\x1b[K" : "");
            interrupts_said = g_interrupts;
            send_stop();
            if (interrupts_said > 1) {
                end = End::Abandoned;
                break;
            }
        }
        if (o.seconds && !stopped && Clock::now() - progress.start >= std::chrono::duration<double>(*o.seconds))
            send_stop();
        if (recorder.failure()) {
            end = End::Disk;
            send_stop();
            break;
        }
        auto packet = run.recv(20ms, decoder);
        if (!packet) {
            failure = packet.error();
            end = End::Failed;
            break;
        }
        if (*packet) {
            if (auto pushed = recorder.push(**packet); !pushed) {
                if (recorder.failure()) continue;  // the writer's, handled above
                failure = pushed.error();
                end = End::Failed;
                break;
            }
        }
        recorder.tick();
        progress.show(o, recorder.stats(), run.stats(), false);
        if (run.complete()) {
            end = !stopped ? End::Complete : g_interrupts > 0 ? End::Interrupted : End::Seconds;
        } else if (Clock::now() - std::max(run.progress().changed, stopped.value_or(Clock::time_point{})) > timeout) {
            end = End::Timeout;
        }
    }
    const StreamStats stream = run.stats();
    auto summary = run.close(*device);
    const Result<void> written = recorder.finish();
    const RecorderStats stats = recorder.stats();
    progress.show(o, stats, stream, true);
    const double elapsed = std::chrono::duration<double>(Clock::now() - progress.start).count();
    const std::uint64_t points = stats.in_file[0] + stats.in_file[1];
    const auto writer_failure = recorder.failure();
    // The recorder stopped in time to keep room for closing the file properly.
    const bool disk_nearly_full = writer_failure && writer_failure->is_io(std::errc::no_space_on_device) &&
                                  !writer_failure->io_error()->os_error;
    if (!written && !disk_nearly_full) {
        // The file could not be closed after a failed write: it is as a crash leaves it.
        return fmt::print(stderr, "错误：写 {} 失败（{}），采集已停止；文件保存了 {} 点，但没能正常关闭：先运行 h5clear -s -i {} 再打开它\n",
                          o.out, written.error().display(), points, o.out), 1;
    }
    const auto end_attributes = summary_attributes(end_name(*end), utc_now(), elapsed, stream,
                                                   summary ? std::optional<AcqStatus>(summary->status) : std::nullopt, stats);
    // A full disk may leave no room for these; the points are in the file either way.
    const Result<void> annotated = RecordingFile::add_attributes(o.out, end_attributes);
    if (disk_nearly_full) {
        return fmt::print(stderr, "错误：{} 所在的磁盘快满了，为留出写完文件的空间已停止采集；文件完好，保存了 {} 点\n", o.out,
                          points), 1;
    }
    if (*end == End::Timeout)
        return fmt::print(stderr, "错误：采集超时：{:.0f} s 内没有收到新的数据，采集卡可能已断开；文件 {} 完好，保存了收到的全部 {} 点\n",
                          o.timeout, o.out, points), 1;
    if (*end == End::Failed)
        return fmt::print(stderr, "错误：{}；文件 {} 完好，保存了收到的 {} 点\n", failure->display(), o.out, points), 1;
    if (!annotated) fmt::print(stderr, "注意：没能把运行摘要写进文件：{}\n", annotated.error().display());
    const AcqStatus status = summary ? summary->status : AcqStatus{};
    fmt::print("已写入 {}：{} 点，{}，用时 {:.3f} s；{} 个数据包，重传 {}，NACK {}；设备侧丢失 {}，迟到 {}，丢弃 {}\n", o.out,
               points, format_bytes(static_cast<double>(stats.bytes)), elapsed, stream.packets, stream.retransmitted,
               stream.nack_datagrams, status.lost, status.late, status.dropped);
    if (stats.gaps > 0) fmt::print("注意：时间戳中有 {} 处间断，见文件里的 gaps 表\n", stats.gaps);
    if (*end == End::Abandoned) fmt::print(stderr, "没有等到采集卡的结束包；文件完好\n");
    return 0;
}

int run_recording(const Options& o) {
    const bool tty = isatty(STDERR_FILENO) == 1;
    if (auto claimed = claim_file(o)) return fmt::print(stderr, "错误：{}\n", claimed->message), 1;
    bool started = false;
    const int status = record_to(o, tty, started);
    if (!started) std::filesystem::remove(o.out);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const auto line = read_command_line(argc, argv, parse_options, "kestrix-record", KESTRIX_RECORD_VERSION, help_text());
    if (!line.options) return line.exit_code;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A file larger than the process may write fails its write, which the recorder
    // handles as a full disk, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    return run_recording(*line.options);
}
