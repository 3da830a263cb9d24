// Host operations of the gate functors and the measurement's reduction and collapse.
#include "Core/QuantumMachine/GPU/GateFunctors.cuh"

#include <thrust/execution_policy.h>
#include <thrust/for_each.h>
#include <thrust/functional.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/transform_reduce.h>

void BaseGateFun::upload_qubits(const std::vector<std::uint64_t>& q, cudaStream_t stream)
{
    if (q.empty())
        return;
    cuda_check(cudaMemcpyAsync(const_cast<std::uint64_t*>(m_args.qubits), q.data(), q.size() * sizeof(std::uint64_t),
                               cudaMemcpyHostToDevice, stream));
}

void BaseGateFun::set_matrix(const amp_vector& matrix, bool dagger, cudaStream_t stream)
{
    const amp_vector u = prepare_matrix(m_class, matrix, dagger, m_args);
    if (u.empty())
        return;
    cuda_check(cudaMemcpyAsync(const_cast<zv_gpu::Amp*>(m_args.matrix), u.data(), u.size() * sizeof(zv_gpu::Amp),
                               cudaMemcpyHostToDevice, stream));
}

void BaseGateFun::set_controls(const std::vector<std::uint64_t>&, const std::vector<std::uint64_t>&, cudaStream_t)
{
}

void BaseGateFun::set_qubits(const std::vector<std::uint64_t>& qubits, std::uint64_t k, cudaStream_t stream)
{
    upload_qubits(bind_qubits(m_class, qubits, k, m_args), stream);
}

void CORACLEFun::set_controls(const std::vector<std::uint64_t>& targets, const std::vector<std::uint64_t>& controls,
                              cudaStream_t stream)
{
    upload_qubits(bind_controlled_oracle(targets, controls, m_args), stream);
}

void BaseGateFun::bind_state(zv_gpu::Amp* partition, std::uint64_t* qubits, zv_gpu::Amp* matrix)
{
    m_args.state = partition;
    m_args.qubits = qubits;
    m_args.matrix = matrix;
}

void BaseGateFun::bind_table(QCuda::device_data_ptr* table, std::uint64_t* qubits, zv_gpu::Amp* matrix)
{
    m_args.table = table;
    m_args.qubits = qubits;
    m_args.matrix = matrix;
}

namespace {
template <class Access>
struct MeasureOp {
    zv_gpu::GateArgs g;
    Access s;
    __device__ double operator()(std::uint64_t i) const { return zv_gpu::MeasureUpdate::probability(g, s, i); }
};
template <class Access>
struct NormlizeOp {
    zv_gpu::GateArgs g;
    Access s;
    __device__ void operator()(std::uint64_t i) const { zv_gpu::NormlizeUpdate::apply(g, s, i); }
};

template <class Access>
double reduce(const zv_gpu::GateArgs& g, Access s, std::uint64_t count, cudaStream_t stream)
{
    return thrust::transform_reduce(thrust::cuda::par.on(stream), thrust::counting_iterator<std::uint64_t>(0),
                                    thrust::counting_iterator<std::uint64_t>(count), MeasureOp<Access>{g, s}, 0.0,
                                    thrust::plus<double>());
}
template <class Access>
void collapse(const zv_gpu::GateArgs& g, Access s, std::uint64_t count, cudaStream_t stream)
{
    thrust::for_each(thrust::cuda::par.on(stream), thrust::counting_iterator<std::uint64_t>(0),
                     thrust::counting_iterator<std::uint64_t>(count), NormlizeOp<Access>{g, s});
}
} // namespace

double MeasureFun::reduce_probability(std::uint64_t count, cudaStream_t stream, bool multi) const
{
    if (multi)
        return reduce(m_args, zv_gpu::TableAccess{m_args.table}, count, stream);
    return reduce(m_args, zv_gpu::StateAccess{m_args.state}, count, stream);
}

void NormlizeFun::apply(std::uint64_t count, cudaStream_t stream, bool multi) const
{
    if (multi)
        collapse(m_args, zv_gpu::TableAccess{m_args.table}, count, stream);
    else
        collapse(m_args, zv_gpu::StateAccess{m_args.state}, count, stream);
}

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
    return nullptr;
}
