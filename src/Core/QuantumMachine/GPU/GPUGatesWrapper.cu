// The CUDA runtime behind the engine's seam: the gate kernels, their launches, and the
// runtime calls DeviceQPU makes.
#include <cuda_runtime.h>

#include "Core/QuantumMachine/GPU/GateFunctors.hpp"
#include "Core/QuantumMachine/GPU/GateKernelBody.hpp"
#include "Core/QuantumMachine/GPU/GpuRuntime.hpp"
#include "Core/QuantumMachine/GPU/Host/DevicePlan.hpp"

double cuda_reduce_probability(const zv_gpu::GateArgs& g, std::uint64_t count, bool multi, cudaStream_t stream);
void cuda_collapse(const zv_gpu::GateArgs& g, std::uint64_t count, bool multi, cudaStream_t stream);

namespace {

// Every launch uses blocks of up to 1024 threads (launch_geometry): the bound keeps the
// compiler within the registers such a block may use (64 per thread), which the build checks.
constexpr int kMaxBlock = 1024;

// One thread per work item of [first, first + span); the state is the device's own
// partition (one device) or reached through its table (several devices).
template <class F>
__global__ void __launch_bounds__(kMaxBlock)
    exec_gate_kernel(zv_gpu::GateArgs f, std::uint64_t items, std::uint64_t first, std::uint64_t span)
{
    const std::uint64_t t = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
    zv_gpu::gate_kernel_item<typename F::Update>(f, zv_gpu::StateAccess{f.state}, items, first, span, t);
}

template <class F>
__global__ void __launch_bounds__(kMaxBlock)
    exec_gate_kernel_multi(zv_gpu::GateArgs f, std::uint64_t items, std::uint64_t first, std::uint64_t span)
{
    const std::uint64_t t = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
    zv_gpu::gate_kernel_item<typename F::Update>(f, zv_gpu::TableAccess{f.table}, items, first, span, t);
}

template <class F>
void launch(const zv_gpu::GateArgs& a, std::uint64_t items, std::uint64_t first, std::uint64_t span, bool multi,
            cudaStream_t stream)
{
    const LaunchGeometry g = launch_geometry(span);
    const dim3 grid(static_cast<unsigned>(g.grid)), block(static_cast<unsigned>(g.block));
    if (multi)
        exec_gate_kernel_multi<F><<<grid, block, 0, stream>>>(a, items, first, span);
    else
        exec_gate_kernel<F><<<grid, block, 0, stream>>>(a, items, first, span);
}

bool launch_class(GateFunClass c, const zv_gpu::GateArgs& a, std::uint64_t items, std::uint64_t first,
                  std::uint64_t span, bool multi, cudaStream_t s)
{
    switch (c) {
    case GateFunClass::SingleGate: launch<SingleGateFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::X: launch<XFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::Y: launch<YFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::Z: launch<ZFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::RZ: launch<RZFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::S: launch<SFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::H: launch<HFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::U1: launch<U1Fun>(a, items, first, span, multi, s); return true;
    case GateFunClass::P: launch<PFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::DoubleGate: launch<DoubleGateFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::CNOT: launch<CNOTFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::CZ: launch<CZFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::CP: launch<CPFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::SWAP: launch<SWAPFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::ISWAP: launch<ISWAPFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::ISWAPTheta: launch<ISWAPThetaFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::CU: launch<CUFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::ORACLE: launch<ORACLEFun>(a, items, first, span, multi, s); return true;
    case GateFunClass::CORACLE: launch<CORACLEFun>(a, items, first, span, multi, s); return true;
    default: return false;
    }
}

cudaStream_t native(zv_gpu::Stream s) { return static_cast<cudaStream_t>(s); }

// A failed call also leaves its error as the runtime's last error; clear it so the next
// check does not report it again.
int status(cudaError_t err)
{
    if (err != cudaSuccess)
        cudaGetLastError();
    return static_cast<int>(err);
}

class CudaRuntime final : public zv_gpu::GpuRuntime {
public:
    const char* error_string(int code) override { return cudaGetErrorString(static_cast<cudaError_t>(code)); }
    int get_device_count(int& count) override { return status(cudaGetDeviceCount(&count)); }
    int set_device(int device) override { return status(cudaSetDevice(device)); }
    int device_total_memory(int device, std::uint64_t& total) override
    {
        // Device properties come from the driver without creating a context.
        cudaDeviceProp prop{};
        const cudaError_t err = cudaGetDeviceProperties(&prop, device);
        total = prop.totalGlobalMem;
        return status(err);
    }
    int mem_get_info(std::uint64_t& free, std::uint64_t& total) override
    {
        std::size_t f = 0, t = 0;
        const cudaError_t err = cudaMemGetInfo(&f, &t);
        free = f;
        total = t;
        return status(err);
    }
    int malloc(void** p, std::size_t bytes) override { return status(cudaMalloc(p, bytes)); }
    int free(void* p) override { return status(cudaFree(p)); }
    int memset(void* p, int value, std::size_t bytes) override { return status(cudaMemset(p, value, bytes)); }
    int copy_to_device(void* dst, const void* src, std::size_t bytes) override
    {
        return status(cudaMemcpy(dst, src, bytes, cudaMemcpyHostToDevice));
    }
    int copy_to_host(void* dst, const void* src, std::size_t bytes) override
    {
        return status(cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost));
    }
    int copy_to_device_async(void* dst, const void* src, std::size_t bytes, zv_gpu::Stream s) override
    {
        return status(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyHostToDevice, native(s)));
    }
    int stream_create(zv_gpu::Stream& s) override
    {
        cudaStream_t st = nullptr;
        const cudaError_t err = cudaStreamCreateWithFlags(&st, cudaStreamNonBlocking);
        s = st;
        return status(err);
    }
    int stream_destroy(zv_gpu::Stream s) override { return status(cudaStreamDestroy(native(s))); }
    int stream_synchronize(zv_gpu::Stream s) override { return status(cudaStreamSynchronize(native(s))); }
    int can_access_peer(int& can, int device, int peer) override
    {
        return status(cudaDeviceCanAccessPeer(&can, device, peer));
    }
    int set_peer_access(int peer, bool enable) override
    {
        const cudaError_t err = enable ? cudaDeviceEnablePeerAccess(peer, 0) : cudaDeviceDisablePeerAccess(peer);
        if (err == cudaErrorPeerAccessAlreadyEnabled || err == cudaErrorPeerAccessNotEnabled) {
            cudaGetLastError();
            return 0;
        }
        return status(err);
    }
    int launch_gate(GateFunClass c, const zv_gpu::GateArgs& args, std::uint64_t items, std::uint64_t first,
                    std::uint64_t span, bool multi, zv_gpu::Stream s) override
    {
        if (!launch_class(c, args, items, first, span, multi, native(s)))
            return static_cast<int>(cudaErrorInvalidDeviceFunction);
        return status(cudaGetLastError());
    }
    int reduce_probability(const zv_gpu::GateArgs& args, std::uint64_t count, bool multi, zv_gpu::Stream s,
                           double& p0) override
    {
        p0 = cuda_reduce_probability(args, count, multi, native(s));
        return 0;
    }
    int collapse(const zv_gpu::GateArgs& args, std::uint64_t count, bool multi, zv_gpu::Stream s) override
    {
        cuda_collapse(args, count, multi, native(s));
        return 0;
    }
};

} // namespace

namespace zv_gpu {
GpuRuntime& default_gpu_runtime()
{
    static CudaRuntime rt;
    return rt;
}
} // namespace zv_gpu
