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

// A program running beside the test, its output going to files, for tests that signal
// it or change its surroundings while it runs. The destructor kills and reaps it.
class Child {
public:
    // Starts argv[0] with the environment changes as for run_process; its standard
    // output and error go to out_path and err_path.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& out_path, const std::string& err_path);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
    void signal(int sig) const;
    // Waits for the program to end; its output and exit status.
    ProcessResult wait();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    std::string out_path_, err_path_;
};

// Runs the built kestrix program; KESTRIX_IP is 127.0.0.1 unless env sets it.
ProcessResult run_kestrix(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                          const std::string& input = {});

}  // namespace kestrix::test
