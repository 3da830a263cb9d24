/*
 * Lets callers swap the process-wide GPU runtime; null restores the default, and ownership stays
 * outside.
 */
#include "Core/QuantumMachine/GPU/GpuRuntime.hpp"

namespace zv_gpu {
namespace {
GpuRuntime* g_runtime = nullptr;
}
GpuRuntime& gpu_runtime() { return g_runtime ? *g_runtime : default_gpu_runtime(); }
void use_gpu_runtime(GpuRuntime* runtime) { g_runtime = runtime; }
} // namespace zv_gpu
