// A scripted card on the far end of a pseudo-terminal, for tests of the serial
// side: a host opens port_name() like a serial port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrix::test {

// The card's end of a pseudo-terminal: answers command lines from a script; a
// script entry is a list of writes with a short pause between them.
class PtyCard {
public:
    explicit PtyCard(std::map<std::string, std::vector<std::string>> script) : script_(std::move(script)) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) < 0 || ::unlockpt(master_) < 0) return;
        slave_name_ = ::ptsname(master_);
        thread_ = std::thread([this] { serve(); });
    }
    ~PtyCard() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) ::close(master_);
    }
    const std::string& port_name() const { return slave_name_; }
    // Whether a program has claimed the port for itself (TIOCEXCL): root still opens
    // it and asks, anyone else is refused.
    bool port_claimed() const {
        const int fd = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return errno == EBUSY;
        int claimed = 0;
        const bool asked = ::ioctl(fd, TIOCGEXCL, &claimed) == 0;
        ::close(fd);
        return asked && claimed != 0;
    }
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }

private:
    void serve() {
        std::string line;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            char buf[256];
            const auto n = ::poll(&p, 1, 20) > 0 ? ::read(master_, buf, sizeof buf) : 0;
            if (n <= 0) {
                // Nothing, or the port side is closed (hang-up): do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            for (char c : std::string_view(buf, static_cast<std::size_t>(n))) {
                if (c != '\r') {
                    line += c;
                    continue;
                }
                {
                    std::lock_guard lock(mutex_);
                    commands_.push_back(line);
                }
                if (auto it = script_.find(line); it != script_.end()) {
                    for (const auto& part : it->second) {
                        if (::write(master_, part.data(), part.size()) < 0) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(15));
                    }
                }
                line.clear();
            }
        }
    }

    std::map<std::string, std::vector<std::string>> script_;
    int master_ = -1;
    std::string slave_name_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

}  // namespace kestrix::test
