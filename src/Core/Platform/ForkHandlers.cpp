#include "Core/Platform/ForkHandlers.hpp"
#include "Core/Platform/TeamStart.hpp"

#include <atomic>

#include <pthread.h>

#include <omp.h>

namespace Zorvath {
namespace {

struct Handlers {
    ForkStep step;
    void (*prepare)();
    void (*parent)();
    void (*child)();
};

// Filled while the library loads; constant-initialised, so a unit that loads before this
// one may add to it.
constexpr int kMaxHandlers = 32;
Handlers g_handlers[kMaxHandlers];
std::atomic<int> g_count{0};

void run_prepare(ForkStep step, int count)
{
    for (int i = 0; i < count; ++i)
        if (g_handlers[i].step == step && g_handlers[i].prepare)
            g_handlers[i].prepare();
}

void prepare_fork()
{
    const int count = g_count.load(std::memory_order_acquire);
    run_prepare(ForkStep::finish_setup, count);
    run_prepare(ForkStep::take_lock, count);
    // Last: a set-up finished above may have started a team.
    (void)end_openmp_team();
}

void after_fork_in_parent()
{
    for (int i = g_count.load(std::memory_order_acquire) - 1; i >= 0; --i)
        if (g_handlers[i].parent)
            g_handlers[i].parent();
}

void after_fork_in_child()
{
    for (int i = g_count.load(std::memory_order_acquire) - 1; i >= 0; --i)
        if (g_handlers[i].child)
            g_handlers[i].child();
}

} // namespace

bool at_fork(ForkStep step, void (*prepare)(), void (*parent)(), void (*child)())
{
    const int i = g_count.load(std::memory_order_relaxed);
    if (i >= kMaxHandlers)
        return false;
    g_handlers[i] = Handlers{step, prepare, step == ForkStep::take_lock ? parent : nullptr,
                             step == ForkStep::take_lock ? child : nullptr};
    g_count.store(i + 1, std::memory_order_release);
    return true;
}

bool end_openmp_team()
{
    // omp_pause_resource_all rather than omp_pause_resource(kind, omp_get_initial_device()):
    // asking for the initial device makes GCC's runtime look for offload devices.
    if (omp_pause_resource_all(omp_pause_hard) != 0)
        return false;
    team_ended();
    return true;
}

} // namespace Zorvath

// Installed as the library loads. The core library's link interface names this object, so
// every static link of the library keeps this unit and its handlers, once per copy.
extern "C" {
extern const bool zorvath_fork_handlers_installed;
const bool zorvath_fork_handlers_installed =
    pthread_atfork(&Zorvath::prepare_fork, &Zorvath::after_fork_in_parent, &Zorvath::after_fork_in_child) == 0;
}
