// The few pieces of JSON the view writes: its messages are built by hand with fmt,
// so text that comes from elsewhere (error texts, answer lines) is escaped here.
#pragma once

#include <string>
#include <string_view>

namespace kestrix::view {

// Appends the text as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

}  // namespace kestrix::view
