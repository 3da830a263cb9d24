#include "Core/QuantumMachine/RandomEngine.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "Core/Platform/ForkHandlers.hpp"

namespace Zorvath {
namespace {

std::atomic<std::uint64_t> generation{1};

void lock_shared_engines() { shared_engine_mutex().lock(); }
void unlock_shared_engines() { shared_engine_mutex().unlock(); }

// A forked child holds copies of its parent's engines, which would repeat the parent's and
// its siblings' draws: every engine is seeded again at its next draw in the child.
void after_fork_in_child()
{
    generation.fetch_add(1, std::memory_order_relaxed);
    unlock_shared_engines();
}

// Installed when the library is loaded.
[[maybe_unused]] const bool fork_handler_installed =
    at_fork(ForkStep::take_lock, &lock_shared_engines, &unlock_shared_engines, &after_fork_in_child);

} // namespace

std::mutex& shared_engine_mutex()
{
    static std::mutex m;
    return m;
}

void init_random_engine(std::mt19937_64& engine)
{
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Threads that start together (the threads of one parallel run of shots) read the
    // same tick; a process-wide count keeps their engines apart, and the process id the
    // children that one parent forks in the same tick.
    static std::atomic<std::uint64_t> engines{0};
    const std::uint64_t k = engines.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t pid = static_cast<std::uint64_t>(getpid());
    engine.seed(static_cast<std::uint64_t>(std::chrono::duration_cast<ticks>(now).count()) +
                k * 0x9E3779B97F4A7C15ull + pid * 0xBF58476D1CE4E5B9ull);
}

std::uint64_t random_engine_generation() { return generation.load(std::memory_order_relaxed); }

std::mt19937_64& current_engine(std::mt19937_64& engine, std::uint64_t& seeded_in)
{
    const std::uint64_t now = random_engine_generation();
    if (seeded_in != now) {
        init_random_engine(engine);
        seeded_in = now;
    }
    return engine;
}

std::mt19937_64& thread_random_engine()
{
    thread_local std::mt19937_64 engine;
    thread_local std::uint64_t seeded_in = 0;
    return current_engine(engine, seeded_in);
}

double unit_from_bits(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

double uniform_unit(std::mt19937_64& engine) { return unit_from_bits(engine()); }

double random_uniform(double a, double b)
{
    const double u = uniform_unit(thread_random_engine());
    const double r = a + (b - a) * u;
    // a + (b - a) * u can round up to b; keep the interval half-open.
    return (b > a && r >= b) ? std::nextafter(b, a) : r;
}

} // namespace Zorvath
