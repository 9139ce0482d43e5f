/*
 * Runs an Xvfb server for as long as the object lives. The constructor sets pid_ and name_ only
 * after the server has reported its display number, so a failed start leaves the destructor
 * nothing to stop.
 */
#include "updater/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace updater_testing {

XvfbDisplay::XvfbDisplay() {
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) return;
    // Xvfb picks a free display itself and writes its number to the pipe,
    // so parallel tests never race for one.
    int report[2];
    if (::pipe(report) != 0) return;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The write end stays open across exec, and Xvfb is told its number as text.
        std::string fd = std::to_string(report[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr);
        ::_exit(127);
    }
    ::close(report[1]);
    std::string number;
    // The 10 s limit applies to each byte, not to the whole number.
    pollfd p{report[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        char c;
        // Reading ends at the newline, or at end of file if the server dies first. "99\n" gives
        // the name ":99".
        if (::read(report[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    ::close(report[0]);
    if (number.empty()) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return;
    }
    pid_ = child;
    name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace updater_testing
