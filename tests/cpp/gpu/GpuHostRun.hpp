#pragma once
// Runs the GPU gate kernels' per-item code on the host: the state split into partitions
// linked by a device_data_ptr table (as on several GPUs) or held whole (one GPU), the
// qubit and matrix buffers filled by the functors' host-side binding, and every work item
// of every partition's range applied once.
#include <complex>
#include <cstdint>
#include <vector>

#include "Core/QuantumMachine/GPU/GateUpdates.hpp"
#include "Core/QuantumMachine/GPU/Host/DevicePlan.hpp"
#include "Core/QuantumMachine/GPU/Host/GateFunTable.hpp"

namespace gpu_test {

using cplx = std::complex<double>;
using zv_gpu::Amp;

template <class A>
void apply_update(GateFunClass c, const zv_gpu::GateArgs& g, const A& s, std::uint64_t i)
{
    using namespace zv_gpu;
    switch (c) {
    case GateFunClass::SingleGate: return SingleUpdate::apply(g, s, i);
    case GateFunClass::X: return XUpdate::apply(g, s, i);
    case GateFunClass::Y: return YUpdate::apply(g, s, i);
    case GateFunClass::Z: return ZUpdate::apply(g, s, i);
    case GateFunClass::RZ: return RZUpdate::apply(g, s, i);
    case GateFunClass::S: return SUpdate::apply(g, s, i);
    case GateFunClass::H: return HUpdate::apply(g, s, i);
    case GateFunClass::U1: case GateFunClass::P: return PhaseUpdate::apply(g, s, i);
    case GateFunClass::DoubleGate: return DoubleUpdate::apply(g, s, i);
    case GateFunClass::CNOT: return CNOTUpdate::apply(g, s, i);
    case GateFunClass::CZ: return CZUpdate::apply(g, s, i);
    case GateFunClass::CP: return CPUpdate::apply(g, s, i);
    case GateFunClass::SWAP: return SWAPUpdate::apply(g, s, i);
    case GateFunClass::ISWAP: return ISWAPUpdate::apply(g, s, i);
    case GateFunClass::ISWAPTheta: return ISWAPThetaUpdate::apply(g, s, i);
    case GateFunClass::CU: return CUUpdate::apply(g, s, i);
    case GateFunClass::ORACLE: return OracleUpdate<false>::apply(g, s, i);
    case GateFunClass::CORACLE: return OracleUpdate<true>::apply(g, s, i);
    case GateFunClass::Normlize: return NormlizeUpdate::apply(g, s, i);
    case GateFunClass::Measure: return;
    }
}

// A state held as partitions of the given sizes, with one table over them.
struct HostDevices {
    std::vector<std::vector<Amp>> parts;
    std::vector<std::uint64_t> offsets;
    std::vector<QCuda::device_data_ptr> table;
    std::vector<std::uint64_t> qubit_buffer = std::vector<std::uint64_t>(64, 0);
    std::vector<Amp> matrix_buffer = std::vector<Amp>(1024, Amp{0, 0});

    HostDevices(const std::vector<cplx>& psi, const std::vector<std::uint64_t>& counts)
    {
        std::uint64_t at = 0;
        for (std::uint64_t c : counts) {
            offsets.push_back(at);
            parts.emplace_back();
            for (std::uint64_t j = 0; j < c; ++j)
                parts.back().push_back(Amp{psi[at + j].real(), psi[at + j].imag()});
            at += c;
        }
        table.resize(parts.size());
        for (std::size_t k = 0; k < parts.size(); ++k)
            table[k] = {parts[k].size(), offsets[k], parts[k].data(), k + 1 < parts.size() ? &table[k + 1] : nullptr};
    }
    HostDevices(const HostDevices&) = delete;

    bool multi() const { return parts.size() > 1; }

    // Binds the functor view as DeviceQPU does: the partition with one device, the table otherwise.
    void bind(zv_gpu::GateArgs& g)
    {
        g.qubits = qubit_buffer.data();
        g.matrix = matrix_buffer.data();
        if (multi())
            g.table = table.data();
        else
            g.state = parts[0].data();
    }
    void upload(const std::vector<std::uint64_t>& q) { std::copy(q.begin(), q.end(), qubit_buffer.begin()); }
    void upload(const std::vector<cplx>& m)
    {
        for (std::size_t j = 0; j < m.size(); ++j)
            matrix_buffer[j] = Amp{m[j].real(), m[j].imag()};
    }

    // Every device runs its own work items of a gate on k targets.
    void run(GateFunClass c, const zv_gpu::GateArgs& g, std::uint64_t n, std::uint64_t k)
    {
        const std::uint64_t items = std::uint64_t(1) << (n - k);
        for (std::size_t d = 0; d < parts.size(); ++d) {
            const WorkRange r = work_range(offsets[d], parts[d].size(), k);
            for (std::uint64_t t = 0; t < r.span; ++t) {
                if (r.first + t >= items)
                    break;
                if (multi())
                    apply_update(c, g, zv_gpu::TableAccess{table.data()}, r.first + t);
                else
                    apply_update(c, g, zv_gpu::StateAccess{parts[0].data()}, r.first + t);
            }
        }
    }

    std::vector<cplx> state() const
    {
        std::vector<cplx> out;
        for (const auto& p : parts)
            for (const Amp& a : p)
                out.emplace_back(a.re, a.im);
        return out;
    }
};

} // namespace gpu_test
