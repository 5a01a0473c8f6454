// Names of parameterised test cases that read well and stay the same from build to
// build (the listing otherwise shows each case as the bytes of its struct).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrix::test {

// ASCII letters and digits kept, each run of other bytes as one '_', since a test name
// may hold nothing else.
inline std::string case_name(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word)
            out += c;
        else if (out.empty() || out.back() != '_')
            out += '_';
    }
    return out;
}

// For cases that carry a unique `name`.
struct ByName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return case_name(info.param.name);
    }
};

// For cases told apart by a text that may repeat once reduced to a name: the case's
// position first, then the text.
template <auto Member = nullptr>
struct ByText {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        std::string_view text;
        if constexpr (Member == nullptr)
            text = info.param;
        else
            text = info.param.*Member;
        return std::to_string(info.index) + "_" + case_name(text);
    }
};

}  // namespace kestrix::test
