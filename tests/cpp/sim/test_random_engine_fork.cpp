// A child forked from a process whose engines have drawn draws its own numbers: the calling
// thread's engine, a thread's started in the child and a shared engine all differ from the
// parent's next draws and from a sibling's.
#include "Core/QuantumMachine/RandomEngine.hpp"
#include "TestUtil.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>
#include <thread>

using namespace Zorvath;

namespace {

using Draws = std::array<std::uint64_t, 3>;

Draws next_draws(SharedRandomEngine& shared)
{
    Draws d{};
    d[0] = thread_random_engine()();
    std::thread([&] { d[1] = thread_random_engine()(); }).join();
    d[2] = shared.draw([](std::mt19937_64& e) { return e(); });
    return d;
}

TEST(RandomEngineFork, ChildrenDrawTheirOwnNumbers)
{
    SharedRandomEngine shared;
    (void)next_draws(shared); // every engine seeded and used before the fork
    std::set<std::uint64_t> seen;
    for (int child = 0; child < 2; ++child) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(60);
            const Draws d = next_draws(shared);
            _exit(write(fds[1], d.data(), sizeof d) == ssize_t(sizeof d) ? 0 : 1);
        }
        close(fds[1]);
        Draws d{};
        EXPECT_EQ(read(fds[0], d.data(), sizeof d), ssize_t(sizeof d));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        seen.insert(d.begin(), d.end());
    }
    const Draws mine = next_draws(shared);
    seen.insert(mine.begin(), mine.end());
    EXPECT_EQ(seen.size(), 9u); // 2^-64 apart: any repeat is a copied engine
}

} // namespace
