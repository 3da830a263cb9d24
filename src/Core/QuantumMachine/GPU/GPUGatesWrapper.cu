// The multi-GPU engine DeviceQPU, its gate kernels and peer access between claimed GPUs.
#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"

#include <cmath>
#include <string>
#include <system_error>

#include "Core/QuantumMachine/GPU/GateFunctors.cuh"
#include "Core/QuantumMachine/GPU/Host/DevicePlan.hpp"
#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "Core/QuantumMachine/GPU/GpuMessages.hpp"

namespace {

// One thread per work item of [first, first + span); the state is the device's own
// partition (one device) or reached through its table (several devices).
template <class F>
__global__ void exec_gate_kernel(zv_gpu::GateArgs f, std::uint64_t items, std::uint64_t first, std::uint64_t span)
{
    const std::uint64_t t = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= span || first + t >= items)
        return;
    F::Update::apply(f, zv_gpu::StateAccess{f.state}, first + t);
}

template <class F>
__global__ void exec_gate_kernel_multi(zv_gpu::GateArgs f, std::uint64_t items, std::uint64_t first,
                                       std::uint64_t span)
{
    const std::uint64_t t = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= span || first + t >= items)
        return;
    F::Update::apply(f, zv_gpu::TableAccess{f.table}, first + t);
}

template <class F>
void launch(const zv_gpu::GateArgs& a, std::uint64_t items, const WorkRange& r, bool multi, cudaStream_t stream)
{
    const LaunchGeometry g = launch_geometry(r.span);
    const dim3 grid(static_cast<unsigned>(g.grid)), block(static_cast<unsigned>(g.block));
    if (multi)
        exec_gate_kernel_multi<F><<<grid, block, 0, stream>>>(a, items, r.first, r.span);
    else
        exec_gate_kernel<F><<<grid, block, 0, stream>>>(a, items, r.first, r.span);
}

void launch_class(GateFunClass c, int type, const zv_gpu::GateArgs& a, std::uint64_t items, const WorkRange& r,
                  bool multi, cudaStream_t s)
{
    switch (c) {
    case GateFunClass::SingleGate: return launch<SingleGateFun>(a, items, r, multi, s);
    case GateFunClass::X: return launch<XFun>(a, items, r, multi, s);
    case GateFunClass::Y: return launch<YFun>(a, items, r, multi, s);
    case GateFunClass::Z: return launch<ZFun>(a, items, r, multi, s);
    case GateFunClass::RZ: return launch<RZFun>(a, items, r, multi, s);
    case GateFunClass::S: return launch<SFun>(a, items, r, multi, s);
    case GateFunClass::H: return launch<HFun>(a, items, r, multi, s);
    case GateFunClass::U1: return launch<U1Fun>(a, items, r, multi, s);
    case GateFunClass::P: return launch<PFun>(a, items, r, multi, s);
    case GateFunClass::DoubleGate: return launch<DoubleGateFun>(a, items, r, multi, s);
    case GateFunClass::CNOT: return launch<CNOTFun>(a, items, r, multi, s);
    case GateFunClass::CZ: return launch<CZFun>(a, items, r, multi, s);
    case GateFunClass::CP: return launch<CPFun>(a, items, r, multi, s);
    case GateFunClass::SWAP: return launch<SWAPFun>(a, items, r, multi, s);
    case GateFunClass::ISWAP: return launch<ISWAPFun>(a, items, r, multi, s);
    case GateFunClass::ISWAPTheta: return launch<ISWAPThetaFun>(a, items, r, multi, s);
    case GateFunClass::CU: return launch<CUFun>(a, items, r, multi, s);
    case GateFunClass::ORACLE: return launch<ORACLEFun>(a, items, r, multi, s);
    case GateFunClass::CORACLE: return launch<CORACLEFun>(a, items, r, multi, s);
    default: throw std::runtime_error(std::string(gpu_msg::kGateTypeNumber) + std::to_string(type));
    }
}

void select_device(int device) { cuda_check(cudaSetDevice(device)); }

// Error category of the amplitude-0 upload, worded by the runtime.
class CudaErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "cuda"; }
    std::string message(int ev) const override { return cudaGetErrorString(static_cast<cudaError_t>(ev)); }
};
const std::error_category& cuda_category()
{
    static const CudaErrorCategory c;
    return c;
}

constexpr std::uint64_t kMaxQubits = 62;

} // namespace

DeviceQPU::DeviceQPU()
{
    int count = 0;
    const cudaError_t err = cudaGetDeviceCount(&count);
    if (err != cudaSuccess) {
        cudaGetLastError();
        throw std::runtime_error(cudaGetErrorString(err));
    }
    m_device_count = count;
}

DeviceQPU::~DeviceQPU()
{
    try {
        release_devices();
    } catch (...) {
    }
    return_claims();
    m_candidates.clear();
}

void DeviceQPU::return_claims()
{
    try {
        disable_peer_access();
    } catch (...) {
    }
    try {
        release_gpu_used();
    } catch (...) {
    }
}

bool DeviceQPU::init_state(std::uint64_t n)
{
    if (n == m_qubit_count && !m_records.empty() && m_registry_built) {
        zero_state();
    } else {
        // A new size starts from scratch: the earlier partitions, claims and peer access go.
        m_registry_built = false;
        release_devices();
        return_claims();
        m_candidates.clear();
        m_qubit_count = n;
        if (n > kMaxQubits)
            throw std::runtime_error(gpu_msg::kMemoryOutOfRange);
        m_amplitude_count = std::uint64_t(1) << n;
        if (!allocate(m_amplitude_count))
            throw std::runtime_error(gpu_msg::kMemoryOutOfRange);
    }
    for (DeviceRecord* r : m_records) {
        select_device(r->device);
        r->qubits.ensure(m_qubit_buffer_size);
        r->matrix.ensure(m_matrix_buffer_size);
    }
    DeviceRecord* first = m_records.front();
    select_device(first->device);
    const zv_gpu::Amp one{1.0, 0.0};
    cudaError_t err = cudaMemcpy(first->partition.data(), &one, sizeof(one), cudaMemcpyHostToDevice);
    if (err == cudaSuccess)
        err = cudaStreamSynchronize(nullptr);
    if (err != cudaSuccess)
        throw std::system_error(err, cuda_category(), gpu_msg::kHostToDeviceCopy);
    if (m_registry_built)
        return true;
    m_registry_built = build_gate_registry();
    return m_registry_built;
}

bool DeviceQPU::allocate(std::uint64_t count)
{
    if (count == 0)
        return false;
    attach_gpu_used();
    begin_gpu_claim(m_device_count); // holds the record's lock until the claims are made
    for (int i = 0; i < m_device_count; ++i) {
        if (!gpu_used_slot_free(i))
            continue;
        select_device(i);
        std::size_t free_bytes = 0, total_bytes = 0;
        cuda_check(cudaMemGetInfo(&free_bytes, &total_bytes));
        m_candidates.push_back({i, free_bytes, total_bytes});
    }
    const std::vector<PartitionPlan> plan = plan_partitions(m_candidates, count, m_reserve);
    if (plan.empty()) {
        unlock_gpu_used();
        return false;
    }
    for (const PartitionPlan& p : plan) {
        claim_gpu(p.device);
        select_device(p.device);
        auto* r = new DeviceRecord();
        m_records.push_back(r);
        r->device = p.device;
        r->count = p.count;
        r->offset = p.offset;
        cuda_check(cudaStreamCreateWithFlags(&r->stream, cudaStreamNonBlocking));
        r->partition.ensure(p.count);
    }
    const std::size_t n = m_records.size();
    for (DeviceRecord* d : m_records) {
        select_device(d->device);
        d->table.ensure(n);
        std::vector<QCuda::device_data_ptr> host(n);
        for (std::size_t k = 0; k < n; ++k) {
            host[k].count = m_records[k]->count;
            host[k].offset = m_records[k]->offset;
            host[k].data = m_records[k]->partition.data();
            host[k].next = k + 1 < n ? d->table.data() + k + 1 : nullptr;
        }
        cuda_check(cudaMemcpy(d->table.data(), host.data(), n * sizeof(QCuda::device_data_ptr),
                              cudaMemcpyHostToDevice));
    }
    unlock_gpu_used();
    enable_peer_access();
    return true;
}

void DeviceQPU::zero_state()
{
    for (DeviceRecord* r : m_records) {
        select_device(r->device);
        cuda_check(cudaMemset(r->partition.data(), 0, r->count * sizeof(zv_gpu::Amp)));
        // Done before any gate: the records' non-blocking streams do not wait for it.
        cuda_check(cudaStreamSynchronize(nullptr));
    }
}

void DeviceQPU::release_devices()
{
    cudaError_t first_error = cudaSuccess;
    for (DeviceRecord* r : m_records) {
        cudaSetDevice(r->device);
        if (r->stream) {
            const cudaError_t err = cudaStreamDestroy(r->stream);
            if (first_error == cudaSuccess)
                first_error = err;
        }
        delete r;
    }
    m_records.clear();
    cuda_check(first_error);
}

void DeviceQPU::get_state(amp_vector& out)
{
    std::uint64_t total = 0;
    for (DeviceRecord* r : m_records)
        total += r->count;
    out.resize(total);
    std::uint64_t at = 0;
    for (DeviceRecord* r : m_records) {
        select_device(r->device);
        cuda_check(cudaMemcpy(out.data() + at, r->partition.data(), r->count * sizeof(zv_gpu::Amp),
                              cudaMemcpyDeviceToHost));
        at += r->count;
    }
}

bool DeviceQPU::build_gate_registry()
{
    const bool multi = m_records.size() > 1;
    for (DeviceRecord* r : m_records) {
        select_device(r->device);
        for (int type : gate_registry_order()) {
            GateFunClass c;
            if (gate_fun_class_of(type, c) && !r->registry.count(type))
                r->registry[type] = make_gate_fun(c);
        }
        r->measurer = std::make_shared<MeasureFun>();
        r->normaliser = std::make_shared<NormlizeFun>();
        r->coracle = std::make_shared<CORACLEFun>();
        auto bind = [&](BaseGateFun& f) {
            if (multi)
                f.bind_table(r->table.data(), r->qubits.data(), r->matrix.data());
            else
                f.bind_state(r->partition.data(), r->qubits.data(), r->matrix.data());
        };
        for (int type : gate_registry_order())
            bind(*r->registry.at(type));
        bind(*r->measurer);
        bind(*r->normaliser);
        bind(*r->coracle);
    }
    return true;
}

void DeviceQPU::synchronize_all()
{
    for (DeviceRecord* r : m_records)
        cuda_check(cudaStreamSynchronize(r->stream));
}

void DeviceQPU::apply_gate(int type, const amp_vector& matrix, const std::vector<std::uint64_t>& qubits,
                           std::uint64_t k, bool dagger)
{
    if (m_records.empty())
        return;
    const GateFunClass c = check_gate(type, matrix.size(), qubits, k, m_qubit_count);
    const std::uint64_t items = std::uint64_t(1) << (m_qubit_count - k);
    for (std::size_t d = 0; d < m_records.size(); ++d) {
        DeviceRecord* r = m_records[d];
        select_device(r->device);
        if (c == GateFunClass::CORACLE) {
            // An ORACLE with controls takes the controlled form.
            const auto split = qubits.end() - static_cast<std::ptrdiff_t>(k);
            launch_controlled_oracle(*r->coracle, matrix, std::vector<std::uint64_t>(split, qubits.end()),
                                     std::vector<std::uint64_t>(qubits.begin(), split), dagger, items, d);
            continue;
        }
        const auto it = r->registry.find(type);
        if (it == r->registry.end())
            throw std::runtime_error(gpu_msg::kGateType);
        launch_gate(*it->second, type, matrix, qubits, k, dagger, items, d);
    }
    synchronize_all();
}

void DeviceQPU::launch_gate(BaseGateFun& fun, int type, const amp_vector& matrix,
                            const std::vector<std::uint64_t>& qubits, std::uint64_t k, bool dagger,
                            std::uint64_t items, std::size_t d)
{
    if (!gate_type_launches_kernel(type))
        return;
    DeviceRecord* r = m_records[d];
    fun.set_qubits(qubits, k, r->stream);
    fun.set_matrix(matrix, dagger, r->stream);
    const WorkRange range = work_range(r->offset, r->count, k);
    if (range.span != 0)
        launch_class(fun.fun_class(), type, fun.args(), items, range, m_records.size() > 1, r->stream);
    cuda_check(cudaGetLastError());
}

void DeviceQPU::apply_controlled_oracle(int type, const amp_vector& matrix, const std::vector<std::uint64_t>& targets,
                                        const std::vector<std::uint64_t>& controls, bool dagger)
{
    if (m_records.empty())
        return;
    check_controlled_oracle(type, matrix.size(), targets, controls, m_qubit_count);
    const std::uint64_t items = std::uint64_t(1) << (m_qubit_count - targets.size());
    for (std::size_t d = 0; d < m_records.size(); ++d) {
        DeviceRecord* r = m_records[d];
        select_device(r->device);
        if (!r->coracle)
            throw std::runtime_error(gpu_msg::kGateType);
        launch_controlled_oracle(*r->coracle, matrix, targets, controls, dagger, items, d);
    }
    synchronize_all();
}

void DeviceQPU::launch_controlled_oracle(BaseGateFun& fun, const amp_vector& matrix,
                                         const std::vector<std::uint64_t>& targets,
                                         const std::vector<std::uint64_t>& controls, bool dagger,
                                         std::uint64_t items, std::size_t d)
{
    const std::uint64_t k = targets.size();
    DeviceRecord* r = m_records[d];
    fun.set_controls(targets, controls, r->stream);
    fun.set_matrix(matrix, dagger, r->stream);
    const WorkRange range = work_range(r->offset, r->count, k);
    if (range.span != 0)
        launch_class(GateFunClass::CORACLE, 38, fun.args(), items, range, m_records.size() > 1, r->stream);
    cuda_check(cudaGetLastError());
}

namespace {
int measuring_record(const std::vector<DeviceRecord*>& records, std::uint64_t q, std::uint64_t n)
{
    if (q >= n)
        return -1;
    std::vector<std::uint64_t> counts;
    for (const DeviceRecord* r : records)
        counts.push_back(r->count);
    return measure_partition(counts, q);
}
} // namespace

bool DeviceQPU::measurable(std::uint64_t q) const { return measuring_record(m_records, q, m_qubit_count) >= 0; }

bool DeviceQPU::measure_qubit(std::uint64_t q, double draw)
{
    const int d = measuring_record(m_records, q, m_qubit_count);
    if (d < 0)
        throw std::runtime_error(gpu_msg::kMeasureError);
    DeviceRecord* r = m_records[d];
    select_device(r->device);
    const bool multi = m_records.size() > 1;
    const std::uint64_t half = std::uint64_t(1) << (m_qubit_count - 1);
    r->measurer->set_qubits({q}, 1, r->stream);
    const double p0 = r->measurer->reduce_probability(half, r->stream, multi);
    cuda_check(cudaStreamSynchronize(r->stream));
    // The draw is uniform on [0, 1): outcome 1 has probability 1 - p0 exactly, and an
    // outcome of probability 0 is never chosen.
    const bool outcome = draw >= p0;
    const double kept = outcome ? 1.0 - p0 : p0;
    r->normaliser->set_outcome(1.0 / std::sqrt(kept), outcome);
    r->normaliser->set_qubits({q}, 1, r->stream);
    r->normaliser->apply(half, r->stream, multi);
    cuda_check(cudaStreamSynchronize(r->stream));
    return outcome;
}

namespace {
// Peer access between GPUs this process already linked (two engines sharing a GPU) is kept.
void set_peer_access(int from, int to, bool enable)
{
    select_device(from);
    const cudaError_t err = enable ? cudaDeviceEnablePeerAccess(to, 0) : cudaDeviceDisablePeerAccess(to);
    if (err == cudaErrorPeerAccessAlreadyEnabled || err == cudaErrorPeerAccessNotEnabled) {
        cudaGetLastError();
        return;
    }
    cuda_check(err);
}
} // namespace

void enable_peer_access()
{
    const std::vector<std::int32_t>& c = claimed_devices();
    for (std::size_t j = 0; j < c.size(); ++j)
        for (std::size_t k = j + 1; k < c.size(); ++k) {
            if (c[j] == c[k])
                continue;
            int can = 0;
            cuda_check(cudaDeviceCanAccessPeer(&can, c[j], c[k]));
            if (!can)
                continue;
            set_peer_access(c[j], c[k], true);
            set_peer_access(c[k], c[j], true);
        }
}

void disable_peer_access()
{
    const std::vector<std::int32_t>& c = claimed_devices();
    if (c.size() < 2)
        return;
    for (std::size_t j = 0; j < c.size(); ++j)
        for (std::size_t k = j + 1; k < c.size(); ++k) {
            if (c[j] == c[k])
                continue;
            int can = 0;
            cuda_check(cudaDeviceCanAccessPeer(&can, c[j], c[k]));
            if (!can)
                continue;
            set_peer_access(c[j], c[k], false);
            set_peer_access(c[k], c[j], false);
        }
}
