// The native console layer: the client runs on a POSIX pseudo terminal, started
// with an argument vector. One thread: a poll loop types the input while it copies
// the output, so neither side can stall the other. The terminal ends when every
// process holding it has closed it; a descendant of the client may keep it open
// long after the client itself has ended, so once the client has exited the loop
// stops after a short quiet period.

#include "relay.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvix::afc {

namespace {

bool writeAllToStdout(const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

constexpr int kExitCheckMs = 50;
constexpr int kQuietAfterExitMs = 250;

struct ConsoleRun {
    pid_t pid = -1;
    bool clientEnded = false;
    int status = 0;
    bool writeFailed = false;
    int writeError = 0;

    void checkClient()
    {
        if (clientEnded)
            return;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            clientEnded = true;
    }
};

void relayConsole(int master, const std::string &input, ConsoleRun &run)
{
    std::size_t typed = 0;
    char buffer[8192];
    for (;;) {
        run.checkClient();
        const bool typing = typed < input.size() && !run.clientEnded;
        pollfd fd{master, short(POLLIN | (typing ? POLLOUT : 0)), 0};
        const int ready = ::poll(&fd, 1, run.clientEnded ? kQuietAfterExitMs : kExitCheckMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready == 0) {
            if (run.clientEnded)
                return;
            continue;
        }
        if ((fd.revents & POLLOUT) && typing) {
            const ssize_t n = ::write(master, input.data() + typed, input.size() - typed);
            if (n > 0)
                typed += std::size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                typed = input.size();
        }
        if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                // After a lost write the output is still drained, so the client never blocks.
                if (!run.writeFailed && !writeAllToStdout(buffer, std::size_t(n))) {
                    run.writeFailed = true;
                    run.writeError = errno;
                }
                continue;
            }
            // EIO: every process on the terminal's side has closed it.
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return;
        }
    }
}

} // namespace

int runClientInConsole(const ClientLaunch &launch, const std::string &input)
{
    // A closed standard output is a failed write to report, not the end of the relay.
    std::signal(SIGPIPE, SIG_IGN);
    int execError[2];
    if (::pipe2(execError, O_CLOEXEC) != 0)
        return 1;
    winsize size{};
    size.ws_col = 160;
    size.ws_row = 900;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        const int error = errno;
        ::close(execError[0]);
        ::close(execError[1]);
        std::fprintf(stderr, "forkpty failed: %d\n", error);
        return 1;
    }
    if (pid == 0) {
        ::close(execError[0]);
        std::signal(SIGPIPE, SIG_DFL);
        const char *argv[] = {launch.program.c_str(), "--udid", launch.udid.c_str(), "--documents",
                              launch.appId.c_str(), nullptr};
        ::execv(argv[0], const_cast<char *const *>(argv));
        const int error = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(execError[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(execError[1]);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(execError[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(execError[0]);
    if (got == sizeof error) {
        ::close(master);
        ::waitpid(pid, nullptr, 0);
        std::fprintf(stderr, "execv failed: %d\n", error);
        return 1;
    }

    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ConsoleRun run;
    run.pid = pid;
    relayConsole(master, input, run);
    ::close(master);

    while (!run.clientEnded) {
        if (::waitpid(pid, &run.status, 0) == pid)
            run.clientEnded = true;
        else if (errno != EINTR)
            return 1;
    }
    if (run.writeFailed) {
        std::fprintf(stderr, "cannot write the client's output: %d\n", run.writeError);
        return 1;
    }
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : 1;
}

} // namespace quorvix::afc
