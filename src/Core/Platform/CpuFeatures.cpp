/*
 * Decides whether the AVX2/FMA kernels may run, from a detection made once and a switch read at
 * each call, so forcing the generic kernels works even after detection.
 */
#include "Core/Platform/CpuFeatures.hpp"

#include <atomic>
#include <cpuid.h>
#include <cstdint>

#include "Core/Platform/ForkHandlers.hpp"

namespace Zorvath {
namespace {

bool os_saves_avx_state()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const bool osxsave = c & (1u << 27);
    if (!osxsave)
        return false;
    std::uint32_t lo, hi;
    // xgetbv raises an invalid-opcode fault unless OSXSAVE is set, so the test above must come
    // first.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6u) == 0x6u; // XMM and YMM state enabled
}

bool detect()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && os_saves_avx_state();
}

std::atomic<bool> g_forced{false};

} // namespace

bool cpu_supports_avx2_fma()
{
    static const bool supported = detect();
    return supported && !g_forced.load(std::memory_order_relaxed);
}

namespace {
// Completes the detection before a fork, so a child cannot inherit the static half initialised.
[[maybe_unused]] const bool g_detected_before_fork = finish_before_fork([] { (void)cpu_supports_avx2_fma(); });
} // namespace

void force_generic_kernels(bool on) { g_forced.store(on, std::memory_order_relaxed); }
bool generic_kernels_forced() { return g_forced.load(std::memory_order_relaxed); }

} // namespace Zorvath
