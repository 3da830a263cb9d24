#pragma once
// Random engines of the simulators: one Mersenne Twister per thread, seeded from the system
// clock at its first use and again at its first use in a child after fork, and the uniform
// draw built on it.
#include <cstdint>
#include <mutex>
#include <random>

namespace Zorvath {

// Seeds `engine` with the current system-clock time in 100-ns ticks since 1970-01-01,
// offset by a multiple of a large odd constant that counts the engines seeded so far, so
// that engines seeded in the same tick differ, and by another that the process id
// multiplies, so that children forked in the same tick differ.
void init_random_engine(std::mt19937_64& engine);

// Counts the forks this process descends from (1 in a process that was not forked from one
// that loaded the library). An engine seeded under another count was copied from a parent
// and is seeded again before its next draw.
std::uint64_t random_engine_generation();

// Seeds `engine` unless it was seeded under the current generation; `seeded_in` holds the
// generation of its seed (0: never seeded).
std::mt19937_64& current_engine(std::mt19937_64& engine, std::uint64_t& seeded_in);

// The calling thread's engine, seeded by init_random_engine at the first call in that
// thread (and at the first call after a fork). Callers draw from it directly; a test may
// reseed it for a fixed sequence.
std::mt19937_64& thread_random_engine();

// The lock of every shared engine, held across fork so that a child never inherits it taken
// by a thread it does not have.
std::mutex& shared_engine_mutex();

// An engine that every thread draws from (the readout draw of an executor kind): seeded at
// its first draw and at its first draw after a fork; draws are serialised.
class SharedRandomEngine {
public:
    template <class Draw>
    auto draw(Draw&& draw_with)
    {
        std::lock_guard<std::mutex> lock(shared_engine_mutex());
        return draw_with(current_engine(engine_, seeded_in_));
    }

private:
    std::mt19937_64 engine_;
    std::uint64_t seeded_in_ = 0;
};

// Uniform over [0, 1) from the top 53 bits of one engine output: k * 2^-53 with
// k < 2^53, so 1.0 is never returned.
double unit_from_bits(std::uint64_t bits);
double uniform_unit(std::mt19937_64& engine);

// a + (b - a) * u with u = uniform_unit(thread_random_engine()); returns a when b == a
// and stays below b when b > a.
double random_uniform(double a, double b);

} // namespace Zorvath
