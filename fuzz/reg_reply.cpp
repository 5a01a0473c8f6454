// Register replies: a datagram is accepted exactly when the acceptance rule says so
// (written out here on its own), and then gives the values at their offsets.
#include "fuzz_input.hpp"
#include "kestrix/reg.hpp"

using namespace kestrix;
using kestrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrix::fuzz::FuzzInput in(data, size);
    // What the request asked for, then the reply as received.
    const auto seq = in.take<std::uint32_t>();
    const std::size_t count = in.take<std::uint8_t>() % (kMaxRegEntries + 2);
    const auto d = in.rest();

    const auto values = accept_reg_reply(d, seq, count);

    const bool framed = d.size() % 8 == 0 && d.size() >= 16 && d.size() <= 2048 && d[0] == 'Q' && d[1] == 'B' &&
                        d[2] == '2' && d[3] == '4' && d[5] == 0x03;
    const bool acceptable = framed && d.size() >= 16 + 8 * std::size_t{load_u16(&d[12])} && load_u32(&d[8]) == seq &&
                            load_u16(&d[12]) == count;
    check(values.has_value() == acceptable, "accepted exactly by the rule");
    if (!values) return 0;
    check(values->size() == count, "one value per entry asked for");
    for (std::size_t k = 0; k < count; ++k) check((*values)[k] == load_u32(&d[20 + 8 * k]), "values at 20 + 8k");
    return 0;
}
