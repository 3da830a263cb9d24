#pragma once
// Run-time choice of the AVX2/FMA kernels.
namespace Zorvath {

// True when the processor reports AVX2 and FMA and the operating system saves the
// AVX register state (OSXSAVE and XCR0 bits 1 and 2). Computed once per process.
bool cpu_supports_avx2_fma();

// Test switch: when set, kernels behave as if the processor lacked AVX2/FMA.
void force_generic_kernels(bool on);
bool generic_kernels_forced();

} // namespace Zorvath
