#pragma once
// What one thread of a gate kernel does, written once for the CUDA kernels and for the
// host runtime's emulated launches: the bounds check of thread t and the class's update of
// work item first + t.
#include <cstdint>

#include "Core/QuantumMachine/GPU/GateUpdates.hpp"
#include "Core/QuantumMachine/GPU/Host/GateFunTable.hpp"

namespace zv_gpu {

template <class Update, class Access>
ZV_HD inline void gate_kernel_item(const GateArgs& f, const Access& s, std::uint64_t items, std::uint64_t first,
                                   std::uint64_t span, std::uint64_t t)
{
    if (t >= span || first + t >= items)
        return;
    Update::apply(f, s, first + t);
}

// Calls fn(Update{}) with the update type of a gate class; false for a class without one.
template <class Fn>
bool with_gate_update(GateFunClass c, Fn&& fn)
{
    switch (c) {
    case GateFunClass::SingleGate: fn(SingleUpdate{}); return true;
    case GateFunClass::X: fn(XUpdate{}); return true;
    case GateFunClass::Y: fn(YUpdate{}); return true;
    case GateFunClass::Z: fn(ZUpdate{}); return true;
    case GateFunClass::RZ: fn(RZUpdate{}); return true;
    case GateFunClass::S: fn(SUpdate{}); return true;
    case GateFunClass::H: fn(HUpdate{}); return true;
    case GateFunClass::U1: case GateFunClass::P: fn(PhaseUpdate{}); return true;
    case GateFunClass::DoubleGate: fn(DoubleUpdate{}); return true;
    case GateFunClass::CNOT: fn(CNOTUpdate{}); return true;
    case GateFunClass::CZ: fn(CZUpdate{}); return true;
    case GateFunClass::CP: fn(CPUpdate{}); return true;
    case GateFunClass::SWAP: fn(SWAPUpdate{}); return true;
    case GateFunClass::ISWAP: fn(ISWAPUpdate{}); return true;
    case GateFunClass::ISWAPTheta: fn(ISWAPThetaUpdate{}); return true;
    case GateFunClass::CU: fn(CUUpdate{}); return true;
    case GateFunClass::ORACLE: fn(OracleUpdate<false>{}); return true;
    case GateFunClass::CORACLE: fn(OracleUpdate<true>{}); return true;
    case GateFunClass::Measure: case GateFunClass::Normlize: return false;
    }
    return false;
}

} // namespace zv_gpu
