// The page's files, built into the program (view/embed.cmake writes their bytes).
#pragma once

#include <span>
#include <string_view>

namespace kestrix::view {

struct PageFile {
    std::string_view path;  // as requested, e.g. "/view.js"
    std::string_view body;
};

std::span<const PageFile> page_files();

}  // namespace kestrix::view
