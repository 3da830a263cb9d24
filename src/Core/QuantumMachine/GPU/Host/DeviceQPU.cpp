// The multi-GPU engine DeviceQPU: claims, partitions, gate launches and measurement,
// written against the runtime seam (CUDA, or the host runtime in the tests).
#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <system_error>

#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumMachine/GPU/GateFunctors.hpp"
#include "Core/QuantumMachine/GPU/GpuMessages.hpp"
#include "Core/QuantumMachine/GPU/Host/DevicePlan.hpp"
#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "Core/QuantumMachine/StateWeights.hpp"
#include "Core/QuantumMachine/WeightedChoice.hpp"

namespace {

// Error category of the amplitude-0 upload, worded by the runtime.
class RuntimeErrorCategory : public std::error_category {
public:
    explicit RuntimeErrorCategory(zv_gpu::GpuRuntime& rt) : m_rt(rt) {}
    const char* name() const noexcept override { return "cuda"; }
    std::string message(int ev) const override { return m_rt.error_string(ev); }

private:
    zv_gpu::GpuRuntime& m_rt;
};

constexpr std::uint64_t kMaxQubits = 62;

} // namespace

DeviceQPU::DeviceQPU() : m_rt(zv_gpu::gpu_runtime()), m_generation(gpu_process_generation())
{
    int count = 0;
    check(m_rt.get_device_count(count));
    m_device_count = count;
}

DeviceQPU::~DeviceQPU()
{
    disown_if_inherited();
    try {
        release_devices();
    } catch (...) {
    }
    return_claims();
    m_candidates.clear();
}

void DeviceQPU::check(int err) const
{
    if (err != 0)
        throw std::runtime_error(m_rt.error_string(err));
}

void DeviceQPU::select_device(int device) const { check(m_rt.set_device(device)); }

// An engine copied into a forked child refers to the parent's devices, streams and
// claims (and, with CUDA, to the parent's contexts): in the child it owns none of them. It
// forgets them without a runtime call or a change to the claim record, and from then on
// is an engine of this process with nothing allocated.
void DeviceQPU::disown_if_inherited()
{
    const std::uint64_t now = gpu_process_generation();
    if (m_generation == now)
        return;
    m_generation = now;
    for (DeviceRecord* r : m_records) {
        r->partition.forget();
        r->matrix.forget();
        r->qubits.forget();
        r->table.forget();
        delete r;
    }
    m_records.clear();
    m_candidates.clear();
    m_claims.clear();
    m_attached = false;
    m_registry_built = false;
    m_qubit_count = 0;
    m_amplitude_count = 0;
}

void DeviceQPU::return_claims()
{
    if (!m_attached)
        return;
    m_attached = false;
    try {
        set_peer_access(false);
    } catch (...) {
    }
    try {
        release_gpu_claims(m_claims, m_attachment); // nothing of a later attachment
    } catch (...) {
    }
    m_claims.clear();
}

bool DeviceQPU::init_state(std::uint64_t n)
{
    disown_if_inherited();
    try {
        return prepare_state(n);
    } catch (...) {
        // Whatever failed (a claim, an allocation, a stream, a copy, peer access), the
        // engine keeps neither the record's lock nor devices nor claims: other threads and
        // processes may claim at once, and the engine may be destroyed on any thread.
        abandon_devices();
        throw;
    }
}

bool DeviceQPU::prepare_state(std::uint64_t n)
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
        r->qubits.ensure(m_rt, m_qubit_buffer_size);
        r->matrix.ensure(m_rt, m_matrix_buffer_size);
    }
    DeviceRecord* first = m_records.front();
    select_device(first->device);
    const zv_gpu::Amp one{1.0, 0.0};
    int err = m_rt.copy_to_device(first->partition.data(), &one, sizeof(one));
    if (err == 0)
        err = m_rt.stream_synchronize(nullptr);
    if (err != 0) {
        static RuntimeErrorCategory category(m_rt);
        throw std::system_error(err, category, gpu_msg::kHostToDeviceCopy);
    }
    if (m_registry_built)
        return true;
    m_registry_built = build_gate_registry();
    return m_registry_built;
}

// After a failure: the devices, the claims (with the record's lock, when this thread holds
// it) and the attachment go, and the engine is as if just constructed.
void DeviceQPU::abandon_devices() noexcept
{
    m_registry_built = false;
    try {
        release_devices();
    } catch (...) {
    }
    return_claims(); // also unlocks the record
    m_candidates.clear();
    m_qubit_count = 0;
    m_amplitude_count = 0;
}

// Greedy split over a set of candidates that all reach each other: a multi-GPU kernel reads
// every partition directly, so a state is never split over GPUs without peer access. The
// first candidate (in order) whose reachable group can hold the state wins; a group of one
// is a single GPU.
std::vector<PartitionPlan> DeviceQPU::plan_over_peers(std::uint64_t count)
{
    const std::size_t n = m_candidates.size();
    auto reach = [&](std::size_t a, std::size_t b) {
        int ab = 0, ba = 0;
        check(m_rt.can_access_peer(ab, m_candidates[a].device, m_candidates[b].device));
        check(m_rt.can_access_peer(ba, m_candidates[b].device, m_candidates[a].device));
        return ab != 0 && ba != 0;
    };
    std::vector<std::vector<char>> linked(n, std::vector<char>(n, 0));
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b)
            linked[a][b] = linked[b][a] = reach(a, b);
    for (std::size_t seed = 0; seed < n; ++seed) {
        std::vector<std::size_t> group{seed};
        for (std::size_t c = seed + 1; c < n; ++c)
            if (std::all_of(group.begin(), group.end(), [&](std::size_t g) { return linked[g][c] != 0; }))
                group.push_back(c);
        std::vector<DeviceMemoryInfo> members;
        for (std::size_t g : group)
            members.push_back(m_candidates[g]);
        std::vector<PartitionPlan> plan = plan_partitions(members, count, m_reserve);
        if (!plan.empty())
            return plan;
    }
    return {};
}

bool DeviceQPU::allocate(std::uint64_t count)
{
    if (count == 0)
        return false;
    m_attachment = attach_gpu_used();
    m_attached = true;
    try {
        return claim_devices(count);
    } catch (...) {
        abandon_devices();
        throw;
    }
}

bool DeviceQPU::claim_devices(std::uint64_t count)
{
    begin_gpu_claim(m_device_count, m_attachment); // holds the record's lock until the claims are made
    // Candidates without creating a context: their total memory stands for the free memory
    // until a plan wants them; only the GPUs a plan picks are asked for their free memory.
    std::vector<DeviceMemoryInfo> found;
    std::vector<bool> queried;
    for (int i = 0; i < m_device_count; ++i) {
        if (!gpu_used_slot_free(i))
            continue;
        std::uint64_t total = 0;
        check(m_rt.device_total_memory(i, total));
        found.push_back({i, total, total});
        queried.push_back(false);
    }
    m_candidates = found;
    std::vector<PartitionPlan> plan;
    for (;;) {
        plan = plan_over_peers(count);
        bool asked = false;
        for (const PartitionPlan& p : plan)
            for (std::size_t c = 0; c < m_candidates.size(); ++c)
                if (m_candidates[c].device == p.device && !queried[c]) {
                    select_device(p.device);
                    std::uint64_t free_bytes = 0, total_bytes = 0;
                    check(m_rt.mem_get_info(free_bytes, total_bytes));
                    m_candidates[c].free = free_bytes;
                    m_candidates[c].total = total_bytes;
                    queried[c] = true;
                    asked = true;
                }
        if (!asked)
            break;
    }
    if (plan.empty()) {
        unlock_gpu_used();
        return false;
    }
    for (const PartitionPlan& p : plan) {
        claim_gpu(p.device);
        m_claims.push_back(p.device);
        select_device(p.device);
        auto* r = new DeviceRecord();
        m_records.push_back(r);
        r->device = p.device;
        r->count = p.count;
        r->offset = p.offset;
        check(m_rt.stream_create(r->stream));
        r->partition.ensure(m_rt, p.count);
    }
    const std::size_t n = m_records.size();
    for (DeviceRecord* d : m_records) {
        select_device(d->device);
        d->table.ensure(m_rt, n);
        std::vector<QCuda::device_data_ptr> host(n);
        for (std::size_t k = 0; k < n; ++k) {
            host[k].count = m_records[k]->count;
            host[k].offset = m_records[k]->offset;
            host[k].data = m_records[k]->partition.data();
            host[k].next = k + 1 < n ? d->table.data() + k + 1 : nullptr;
        }
        check(m_rt.copy_to_device(d->table.data(), host.data(), n * sizeof(QCuda::device_data_ptr)));
    }
    unlock_gpu_used();
    set_peer_access(true);
    return true;
}

void DeviceQPU::zero_state()
{
    for (DeviceRecord* r : m_records) {
        select_device(r->device);
        check(m_rt.memset(r->partition.data(), 0, r->count * sizeof(zv_gpu::Amp)));
        // Done before any gate: the records' non-blocking streams do not wait for it.
        check(m_rt.stream_synchronize(nullptr));
    }
}

void DeviceQPU::release_devices()
{
    int first_error = 0;
    for (DeviceRecord* r : m_records) {
        m_rt.set_device(r->device);
        if (r->stream) {
            const int err = m_rt.stream_destroy(r->stream);
            if (first_error == 0)
                first_error = err;
        }
        delete r;
    }
    m_records.clear();
    check(first_error);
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
        check(m_rt.copy_to_host(out.data() + at, r->partition.data(), r->count * sizeof(zv_gpu::Amp)));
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
            f.set_runtime(&m_rt);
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
        check(m_rt.stream_synchronize(r->stream));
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

void DeviceQPU::launch(GateFunClass c, int type, const BaseGateFun& fun, std::uint64_t items, std::uint64_t k,
                       std::size_t d)
{
    if (c == GateFunClass::Measure || c == GateFunClass::Normlize)
        throw std::runtime_error(std::string(gpu_msg::kGateTypeNumber) + std::to_string(type));
    DeviceRecord* r = m_records[d];
    const WorkRange range = work_range(r->offset, r->count, k);
    if (range.span != 0)
        check(m_rt.launch_gate(c, fun.args(), items, range.first, range.span, m_records.size() > 1, r->stream));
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
    launch(fun.fun_class(), type, fun, items, k, d);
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
    DeviceRecord* r = m_records[d];
    fun.set_controls(targets, controls, r->stream);
    fun.set_matrix(matrix, dagger, r->stream);
    launch(GateFunClass::CORACLE, 38, fun, items, targets.size(), d);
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

std::vector<std::pair<int, std::uint64_t>> DeviceQPU::partitions() const
{
    std::vector<std::pair<int, std::uint64_t>> out;
    for (const DeviceRecord* r : m_records)
        out.emplace_back(r->device, r->count);
    return out;
}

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
    // Both weights: the state need not be normalised (a projector may have removed part of
    // it), so the weight of 1 is not taken as 1 - p0.
    std::array<double, 2> weights{};
    auto weigh = [&] {
        r->measurer->set_qubits({q}, 1, r->stream);
        for (int o = 0; o < 2; ++o) {
            r->measurer->set_outcome(o == 1);
            weights[size_t(o)] = r->measurer->reduce_probability(half, r->stream, multi);
        }
        check(m_rt.stream_synchronize(r->stream));
    };
    weigh();
    // Squares that overflow (or underflow) would pick an outcome regardless of the state: it
    // is scaled by a power of two first (the collapse renormalises it anyway); a state
    // holding NaN or infinity is refused as it is.
    if (!Zorvath::plain_weights_usable(weights[0] + weights[1])) {
        amp_vector host;
        get_state(host);
        const int e = Zorvath::largest_amplitude_exponent(host.data(), host.size(), "measure_qubit");
        if (e != 0) {
            scale_state(-e);
            select_device(r->device);
            weigh();
        }
    }
    // The draw is uniform on [0, 1): each outcome in proportion to its weight, never one of
    // weight 0; the kept half is renormalised by its own weight.
    const size_t k = Zorvath::weighted_choice(weights, draw);
    if (k == weights.size())
        throw std::runtime_error(Zorvath::no_measure_outcome_message(q, weights[0] + weights[1]));
    const bool outcome = k == 1;
    r->normaliser->set_outcome(1.0 / std::sqrt(weights[k]), outcome);
    r->normaliser->set_qubits({q}, 1, r->stream);
    r->normaliser->apply(half, r->stream, multi);
    check(m_rt.stream_synchronize(r->stream));
    return outcome;
}

void DeviceQPU::scale_state(int exponent)
{
    // A diagonal one-qubit oracle 2^step * I, in steps a double holds; each step is exact.
    while (exponent != 0) {
        const int step = std::clamp(exponent, -1000, 1000);
        const double s = std::ldexp(1.0, step);
        apply_gate(static_cast<int>(Zorvath::GateType::ORACLE), {s, 0.0, 0.0, s}, {0}, 1, false);
        exponent -= step;
    }
}

// Peer access in both directions between every two GPUs of this engine (they all reach
// each other, see plan_over_peers), or the reverse.
void DeviceQPU::set_peer_access(bool enable)
{
    const std::vector<std::int32_t>& c = m_claims;
    if (!enable && c.size() < 2)
        return;
    for (std::size_t j = 0; j < c.size(); ++j)
        for (std::size_t k = j + 1; k < c.size(); ++k) {
            if (c[j] == c[k])
                continue;
            int can = 0;
            check(m_rt.can_access_peer(can, c[j], c[k]));
            if (!can)
                continue;
            select_device(c[j]);
            check(m_rt.set_peer_access(c[k], enable));
            select_device(c[k]);
            check(m_rt.set_peer_access(c[j], enable));
        }
}
