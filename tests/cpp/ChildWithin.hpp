#pragma once
// Runs a test body in a forked child under a time limit, so that a body that hangs (or a
// fork that never returns in it) fails its test instead of holding up the suite.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zv_test {

// Waits for `pid` at most `seconds`; kills it (SIGKILL) when it has not ended by then.
// Returns its wait status, or -1 when it was killed here.
inline int wait_within(pid_t pid, unsigned seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Runs `body` (returning an exit code, 0 for success) in a forked child that an alarm
// ends after `seconds`; the parent waits a little longer, then kills it. An exception that
// leaves the body exits 98. Returns the child's wait status (-1: killed by the parent).
template <class F>
int run_in_child(unsigned seconds, F body)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        alarm(seconds);
        int code = 98;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    return wait_within(pid, seconds + 5);
}

// A wait status in words, for failure messages.
inline std::string status_text(int status)
{
    if (status == -1)
        return "killed after its time limit";
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? std::string("ended by its alarm (hung)")
                                            : "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

inline bool exited_zero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Threads of this process (/proc/self/task); 0 when unreadable.
inline int task_count()
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    int n = 0;
    while (const dirent* e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

} // namespace zv_test
