// Host operations of the gate functors: the uploads of qubits and matrices on the
// device's stream, the bindings to a device's buffers, and the registry's factory.
#include "Core/QuantumMachine/GPU/GateFunctors.hpp"

// The buffer in m_args.qubits must be bound beforehand and have room for q.size() entries; an
// empty list leaves it as it was.
void BaseGateFun::upload_qubits(const std::vector<std::uint64_t>& q, zv_gpu::Stream stream)
{
    if (q.empty())
        return;
    cuda_check(*m_rt, m_rt->copy_to_device_async(const_cast<std::uint64_t*>(m_args.qubits), q.data(),
                                                 q.size() * sizeof(std::uint64_t), stream));
}

// For oracle classes, call this after set_qubits or set_controls, because the matrix size comes
// from the qubit count they store in m_args.
void BaseGateFun::set_matrix(const amp_vector& matrix, bool dagger, zv_gpu::Stream stream)
{
    const amp_vector u = prepare_matrix(m_class, matrix, dagger, m_args);
    // Fixed gates such as X upload nothing, but prepare_matrix has already updated the dagger flag
    // in m_args.
    if (u.empty())
        return;
    cuda_check(*m_rt, m_rt->copy_to_device_async(const_cast<zv_gpu::Amp*>(m_args.matrix), u.data(),
                                                 u.size() * sizeof(zv_gpu::Amp), stream));
}

// Does nothing in the base: masks and buffers stay as they were. CORACLEFun supplies the working
// version.
void BaseGateFun::set_controls(const std::vector<std::uint64_t>&, const std::vector<std::uint64_t>&, zv_gpu::Stream)
{
}

// bind_qubits updates the masks in m_args on the host, and only the target entries it returns go
// to the device: one for a one-target class, two for a two-target class, k sorted ones for an
// oracle.
void BaseGateFun::set_qubits(const std::vector<std::uint64_t>& qubits, std::uint64_t k, zv_gpu::Stream stream)
{
    upload_qubits(bind_qubits(m_class, qubits, k, m_args), stream);
}

void CORACLEFun::set_controls(const std::vector<std::uint64_t>& targets, const std::vector<std::uint64_t>& controls,
                              zv_gpu::Stream stream)
{
    upload_qubits(bind_controlled_oracle(targets, controls, m_args), stream);
}

// Stores the pointers without copying or allocating. Bind before set_qubits or set_matrix, which
// write through them. The table pointer is left unchanged.
void BaseGateFun::bind_state(zv_gpu::Amp* partition, std::uint64_t* qubits, zv_gpu::Amp* matrix)
{
    m_args.state = partition;
    m_args.qubits = qubits;
    m_args.matrix = matrix;
}

// Counterpart of bind_state for a table of device pointers; m_args.state keeps its earlier value.
void BaseGateFun::bind_table(QCuda::device_data_ptr* table, std::uint64_t* qubits, zv_gpu::Amp* matrix)
{
    m_args.table = table;
    m_args.qubits = qubits;
    m_args.matrix = matrix;
}

// Each call makes a new functor, so argument state is not shared between two results. Its buffers
// still have to be bound.
std::shared_ptr<BaseGateFun> make_gate_fun(GateFunClass c)
{
    switch (c) {
    case GateFunClass::SingleGate: return std::make_shared<SingleGateFun>();
    case GateFunClass::X: return std::make_shared<XFun>();
    case GateFunClass::Y: return std::make_shared<YFun>();
    case GateFunClass::Z: return std::make_shared<ZFun>();
    case GateFunClass::RZ: return std::make_shared<RZFun>();
    case GateFunClass::S: return std::make_shared<SFun>();
    case GateFunClass::H: return std::make_shared<HFun>();
    case GateFunClass::U1: return std::make_shared<U1Fun>();
    case GateFunClass::P: return std::make_shared<PFun>();
    case GateFunClass::Measure: return std::make_shared<MeasureFun>();
    case GateFunClass::Normlize: return std::make_shared<NormlizeFun>();
    case GateFunClass::DoubleGate: return std::make_shared<DoubleGateFun>();
    case GateFunClass::CNOT: return std::make_shared<CNOTFun>();
    case GateFunClass::CZ: return std::make_shared<CZFun>();
    case GateFunClass::CP: return std::make_shared<CPFun>();
    case GateFunClass::SWAP: return std::make_shared<SWAPFun>();
    case GateFunClass::ISWAP: return std::make_shared<ISWAPFun>();
    case GateFunClass::ISWAPTheta: return std::make_shared<ISWAPThetaFun>();
    case GateFunClass::CU: return std::make_shared<CUFun>();
    case GateFunClass::ORACLE: return std::make_shared<ORACLEFun>();
    case GateFunClass::CORACLE: return std::make_shared<CORACLEFun>();
    }
    // Only a value outside the enumerators gets here, and the caller then receives an empty
    // pointer.
    return nullptr;
}
