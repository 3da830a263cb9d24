#pragma once
// Helpers for tests that need several processes: a body run in a forked child, one-byte
// signals over pipes, and a process that holds the claim record's guard while stopped.
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gpu_test {

// Runs `body` in a forked child that then exits with status 0 (the body may _exit with its
// own code; an exception that leaves it exits 98, never running the test program on in the
// child); returns the raw wait status.
template <class F>
int in_child(F body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            _exit(98);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// A one-way channel for "go" signals between two processes. After the fork the sending
// process calls sender() and the waiting one receiver(), so that a wait ends (false) when
// the other process is gone.
struct Signal {
    int fd[2] = {-1, -1};
    Signal()
    {
        if (pipe(fd) != 0)
            fd[0] = fd[1] = -1;
    }
    ~Signal()
    {
        close(fd[0]);
        close(fd[1]);
    }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    void sender()
    {
        close(fd[0]);
        fd[0] = -1;
    }
    void receiver()
    {
        close(fd[1]);
        fd[1] = -1;
    }
    void send() const
    {
        const char c = 1;
        (void)!write(fd[1], &c, 1);
    }
    bool wait() const
    {
        char c = 0;
        return read(fd[0], &c, 1) == 1;
    }
};

// A process that takes an exclusive flock on the shared-memory object `object` (as any
// process of the user may on the claim record and its guard) and is then stopped. Returns its pid once it is stopped, -1 when it could not take the flock.
inline pid_t stopped_lock_holder(const std::string& object)
{
    Signal ready;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // stopped, it would outlive a test that crashes
        // Job control may hang up and continue a stopped process (an orphaned process
        // group): the holder keeps its flock until end_process kills it, whatever it is sent.
        std::signal(SIGHUP, SIG_IGN);
        ready.sender();
        const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd >= 0 && flock(fd, LOCK_EX) == 0)
            ready.send();
        else
            _exit(1);
        std::raise(SIGSTOP);
        for (;;)
            pause();
    }
    ready.receiver();
    const bool held = ready.wait();
    int status = 0;
    waitpid(pid, &status, WUNTRACED);
    if (!held || !WIFSTOPPED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return pid;
}

// As in_child, with an alarm of `seconds`: a body that hangs ends by SIGALRM.
template <class F>
int in_child_within(unsigned seconds, F body)
{
    return in_child([&] {
        alarm(seconds);
        body();
    });
}

// A wait status in words, for failure messages.
inline std::string wait_status_text(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

inline void end_process(pid_t pid)
{
    int status = 0;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

} // namespace gpu_test
