// An in-memory register file for engine tests: it records every request as text
// ("R 0x124", "R 0x124 x6", "W 0x100=0x0 0x104=0x0 ...") and can script the
// control register's reads.
#pragma once

#include <fmt/format.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/reg.hpp"
#include "kestrix/regmap.hpp"

namespace kestrix::test {

class FakeRegisters final : public RegisterAccess {
public:
    std::map<std::uint16_t, std::uint32_t> values;
    std::deque<std::uint32_t> control_reads;  // successive reads of 0x124; then values[0x124]
    std::vector<std::string> log;
    std::optional<std::uint16_t> fail_read;   // a read touching it times out
    std::optional<std::uint16_t> fail_write;  // a write touching it times out
    std::vector<std::vector<RegEntry>> write_requests;

    Result<std::vector<std::uint32_t>> read_many(std::uint16_t start, std::size_t count) override {
        log.push_back(count == 1 ? fmt::format("R {:#x}", start) : fmt::format("R {:#x} x{}", start, count));
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < count; ++i) {
            const auto address = static_cast<std::uint16_t>(start + 4 * i);
            if (address == fail_read) return fail(Error::timeout("no reply"));
            if (address == REG_ACQ_CONTROL && !control_reads.empty()) {
                out.push_back(control_reads.front());
                control_reads.pop_front();
            } else {
                out.push_back(values[address]);
            }
        }
        return out;
    }

    Result<std::vector<std::uint32_t>> write_many(std::span<const RegEntry> entries) override {
        std::string line = "W";
        for (const auto& e : entries) line += fmt::format(" {:#x}={:#x}", e.address, e.value);
        log.push_back(line);
        write_requests.emplace_back(entries.begin(), entries.end());
        std::vector<std::uint32_t> out;
        for (const auto& e : entries) {
            if (e.address == fail_write) return fail(Error::timeout("no reply"));
            if (e.address != REG_ACQ_CONTROL) values[e.address] = e.value;
            out.push_back(e.value);
        }
        return out;
    }
};

}  // namespace kestrix::test
