// The POSIX half of the test helpers: child processes, users, sockets.
#include "support/test_support.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane::testing {

bool can_act_as_other_user() { return ::geteuid() == 0; }

// The result is an exit status, so body's value comes back modulo 256. The codes 96 to 99 are also
// used for failures here: 96 body threw, 97 the user could not be changed, 98 fork failed, 99
// ended by a signal.
int run_as_other_user(const std::function<int()>& body) {
    // Output still buffered at the fork would be copied into the child and written twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return 98;
    if (pid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_USER_ID) != 0 ||
                                 ::setuid(OTHER_USER_ID) != 0))
            ::_exit(97);
        int code = 96;
        try {
            code = body();
        } catch (...) {
        }
        // _exit runs no exit handlers and flushes no streams, which keeps the parent's cleanup
        // from running in the child, so what body printed is flushed by hand.
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("orvane-test-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(rd() % 100000000));
        std::error_code ec;
        // Returns false when the name is already taken, so the folder is always one this object
        // made; another random name is tried then.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

CommandResult run_command(const std::vector<std::string>& argv, int timeout_seconds,
                          const std::vector<std::string>& extra_env) {
    CommandResult result;
    int pipefd[2];
    // Close-on-exec keeps the pipe's own descriptors out of the new program. The copies dup2 makes
    // on 1 and 2 do not carry the flag and stay open.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        // putenv keeps the pointer instead of copying; the strings live in the child's copy of
        // extra_env until exec replaces the process.
        for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // stderr is already the pipe, so this message ends up in the caller's output, with exit
        // code 127 as a shell gives.
        std::fprintf(stderr, "exec %s failed: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::atomic<bool> done{false};
    // The time-out needs its own thread because the read loop below blocks for as long as the
    // child stays silent.
    std::thread killer([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!done) ::kill(pid, SIGKILL);
    });
    char buffer[4096];
    // Reads to the end of the pipe before waiting for the child: a child with more output than the
    // pipe holds would block on writing and never exit.
    for (;;) {
        ssize_t n = ::read(pipefd[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    done = true;
    killer.join();
    // A death by signal is reported the way shells do: the time-out's SIGKILL (9) gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port was left at 0, so bind lets the kernel choose one, and getsockname writes the
    // choice back into addr.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // Saved now because close may overwrite errno before the message is built.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error(std::string("no free loopback port: ") + std::strerror(error));
    return ntohs(addr.sin_port);
}

SilentListener::SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Listening without ever calling accept is what makes the port hang: the kernel completes
    // connections into the backlog, and no one reads from them.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(std::string("silent listener: ") + std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
}

bool running_under_wine() { return false; }

}  // namespace orvane::testing
