// Runs a program as a child process and captures its output and exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestrix::test {

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal number
};

// Runs argv[0] with the given arguments; env entries are set (or, with an empty
// value, removed) on top of the current environment. `input` is fed to stdin.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const std::string& input = {});

// Runs the built kestrix program; KESTRIX_IP is 127.0.0.1 unless env sets it.
ProcessResult run_kestrix(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                          const std::string& input = {});

}  // namespace kestrix::test
