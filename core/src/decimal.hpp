// Numbers in messages: the shortest decimal text that reads back as the same double,
// always written out in full (25000000, 0.6, 0.0000001), never in exponent form.
#pragma once

#include <string>

namespace kestrix {

// "NaN", "inf" and "-inf" for the non-finite values; "-0" keeps the sign of zero.
std::string plain_decimal(double value);

}  // namespace kestrix
