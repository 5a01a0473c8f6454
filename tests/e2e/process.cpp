/*
 * Starts programs with fork and exec in two ways. run_process feeds standard input through a pipe,
 * collects both outputs through two more and returns once the program has ended; run_kestrix
 * builds on it. Child returns at once and lets the program write to files, which wait() reads
 * after the program has been reaped. Both ways report the status alike, and both give 127 when the
 * program cannot be executed.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrix::test {

namespace {

// In a forked child: the environment changes, then the program in place of the child.
[[noreturn]] void exec_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) {
        if (v.empty()) unsetenv(k.c_str());
        else setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    // _exit skips the exit handlers and the buffered output that the child inherited from the test
    // process; they would otherwise run or be written twice.
    _exit(127);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& input) {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    // O_CLOEXEC closes the original descriptors at exec, while the dup2 copies on 0, 1 and 2 stay
    // open. Otherwise the program would hold the write end of its own stdin pipe and never see its
    // end.
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        exec_with(argv, env);
    }
    // As long as the parent keeps the write ends open, the reads below never report end of file
    // and the loop would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    // A program that exits without reading its input now makes write fail, which ends the loop
    // below, instead of killing the test process. The setting is process-wide and outlasts this
    // call.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        std::size_t off = 0;
        while (off < input.size()) {
            auto n = write(in_pipe[1], input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    }
    close(in_pipe[1]);

    ProcessResult r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the finished pipe is ignored
                // while the other is still read.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by SIGKILL (9) gives 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& out_path, const std::string& err_path)
    : out_path_(out_path), err_path_(err_path) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        exec_with(argv, env);
    }
}

Child::~Child() {
    // After wait() pid_ is -1, and kill(-1, ...) would signal every process the user may signal;
    // signal() has the same guard.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void Child::signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
}

ProcessResult Child::wait() {
    ProcessResult r;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The files are read only after the program has been reaped, so what it wrote itself is
    // complete.
    r.out = slurp(out_path_);
    r.err = slurp(err_path_);
    return r;
}

ProcessResult run_kestrix(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const std::string& input) {
    std::vector<std::string> argv{KESTRIX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // Never the card's default address or one from the caller's environment: a test
    // that does not choose the card's address gets loopback.
    auto with_ip = env;
    with_ip.try_emplace("KESTRIX_IP", "127.0.0.1");
    return run_process(argv, with_ip, input);
}

}  // namespace kestrix::test
