#pragma once
// Random engines of the simulators: one Mersenne Twister per thread, seeded from the
// system clock at its first use, and the uniform draw built on it.
#include <cstdint>
#include <random>

namespace Zorvath {

// Seeds `engine` with the current system-clock time in 100-ns ticks since 1970-01-01,
// offset by a multiple of a large odd constant that counts the engines seeded so far, so
// that engines seeded in the same tick differ.
void init_random_engine(std::mt19937_64& engine);

// The calling thread's engine, seeded by init_random_engine at the first call in that
// thread. Callers draw from it directly; a test may reseed it for a fixed sequence.
std::mt19937_64& thread_random_engine();

// Uniform over [0, 1) from the top 53 bits of one engine output: k * 2^-53 with
// k < 2^53, so 1.0 is never returned.
double unit_from_bits(std::uint64_t bits);
double uniform_unit(std::mt19937_64& engine);

// a + (b - a) * u with u = uniform_unit(thread_random_engine()); returns a when b == a
// and stays below b when b > a.
double random_uniform(double a, double b);

} // namespace Zorvath
