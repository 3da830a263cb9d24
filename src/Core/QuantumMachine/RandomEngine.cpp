#include "Core/QuantumMachine/RandomEngine.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace Zorvath {

void init_random_engine(std::mt19937_64& engine)
{
    using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Threads that start together (the threads of one parallel run of shots) read the
    // same tick; a process-wide count keeps their engines apart.
    static std::atomic<std::uint64_t> engines{0};
    const std::uint64_t k = engines.fetch_add(1, std::memory_order_relaxed);
    engine.seed(static_cast<std::uint64_t>(std::chrono::duration_cast<ticks>(now).count()) +
                k * 0x9E3779B97F4A7C15ull);
}

std::mt19937_64& thread_random_engine()
{
    thread_local std::mt19937_64 engine;
    thread_local bool seeded = false;
    if (!seeded) {
        init_random_engine(engine);
        seeded = true;
    }
    return engine;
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
