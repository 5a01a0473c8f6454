// The card's USB serial port, simulated by a pseudo-terminal: the host opens the
// slave side by its path; the card's management program answers on the master side.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/error.hpp"
#include "mgmt_program.hpp"

namespace kestrix::sim {

// Misbehaviour of the management program, on request.
struct SerialFaults {
    bool silent = false;               // reads commands and never answers (no boot log either)
    std::vector<std::string> refused;  // command lines starting with one of these (any case) get ERROR
    bool split_writes = false;         // answers go out a few bytes per write, CR LF pairs split too
    bool stray_after_ok = false;       // one more line follows every final OK
    bool invalid_utf8 = false;         // every answer starts with a line of bytes that are not UTF-8
    // Command lines starting with late_prefix (any case) are answered late_by late: the card
    // is silent meanwhile, and then answers them and whatever came after, in order.
    std::string late_prefix{};
    std::chrono::milliseconds late_by{0};
};

struct SerialOptions {
    SerialFaults faults;
    bool boot_selftest = true;  // off: the card reports its self-test as never run
    // The card powers up when a program first opens the port, after this pause, so
    // that a host reading the boot log has configured the line by then.
    std::chrono::milliseconds boot_delay{200};
};

class SerialPty {
public:
    // Creates the pseudo-terminal (raw, no echo) and starts the card's serial thread.
    static Result<std::unique_ptr<SerialPty>> start(MgmtBackend& card, SerialOptions options);
    ~SerialPty();
    SerialPty(const SerialPty&) = delete;
    SerialPty& operator=(const SerialPty&) = delete;

    // The port name a host opens (the slave side, e.g. /dev/pts/3).
    const std::string& path() const { return path_; }

private:
    SerialPty(MgmtBackend& card, SerialOptions options, int master, int wake_read, int wake_write, std::string path);
    void run();
    // Waits up to d; false when the card is being stopped.
    bool pause(std::chrono::milliseconds d);
    void answer(std::string_view line);
    void send_lines(const std::vector<std::string>& lines);
    void write_all(std::string_view bytes);

    MgmtProgram program_;
    SerialOptions options_;
    int master_;
    int wake_read_;
    int wake_write_;
    std::string path_;
    std::string input_;
    bool input_overflow_ = false;
    std::thread thread_;
};

}  // namespace kestrix::sim
