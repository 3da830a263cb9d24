#pragma once
// The gate functors of one device and the device record that owns them. A functor keeps
// the device view of its gate (zv_gpu::GateArgs: masks, target count, dagger flag, buffer
// pointers), fills the qubit and matrix buffers on the device's stream through the
// runtime, and names the update its kernels run (F::Update). Plain C++.

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Core/QuantumMachine/GPU/GateUpdates.hpp"
#include "Core/QuantumMachine/GPU/GpuRuntime.hpp"
#include "Core/QuantumMachine/GPU/Host/GateFunTable.hpp"

// Every failing runtime call raises std::runtime_error with the runtime's text.
inline void cuda_check(zv_gpu::GpuRuntime& rt, int err)
{
    if (err != 0)
        throw std::runtime_error(rt.error_string(err));
}

class BaseGateFun {
public:
    using amp_vector = std::vector<std::complex<double>>;
    explicit BaseGateFun(GateFunClass c) : m_class(c) {}
    // The runtime the uploads go through (set when the functor is bound to a device).
    void set_runtime(zv_gpu::GpuRuntime* rt) { m_rt = rt; }
    virtual ~BaseGateFun() = default;

    // Uploads the matrix the kernel reads (with the class's dagger transform) and stores
    // the dagger flag; the fixed gates upload nothing.
    virtual void set_matrix(const amp_vector& matrix, bool dagger, zv_gpu::Stream stream);
    // Controlled ORACLE only: control mask, target count, targets uploaded in ascending order.
    virtual void set_controls(const std::vector<std::uint64_t>& targets, const std::vector<std::uint64_t>& controls,
                              zv_gpu::Stream stream);
    // qubits = controls then the k targets.
    virtual void set_qubits(const std::vector<std::uint64_t>& qubits, std::uint64_t k, zv_gpu::Stream stream);

    void bind_state(zv_gpu::Amp* partition, std::uint64_t* qubits, zv_gpu::Amp* matrix);
    void bind_table(QCuda::device_data_ptr* table, std::uint64_t* qubits, zv_gpu::Amp* matrix);

    GateFunClass fun_class() const { return m_class; }
    const zv_gpu::GateArgs& args() const { return m_args; }

protected:
    void upload_qubits(const std::vector<std::uint64_t>& q, zv_gpu::Stream stream);
    GateFunClass m_class;
    zv_gpu::GateArgs m_args;
    zv_gpu::GpuRuntime* m_rt = nullptr;
};

#define ZV_GATE_FUN(Name, Base, Kind, UpdateType)            \
    class Name : public Base {                               \
    public:                                                  \
        using Update = UpdateType;                           \
        Name() : Base(GateFunClass::Kind) {}                 \
                                                             \
    protected:                                               \
        explicit Name(GateFunClass c) : Base(c) {}           \
    };

ZV_GATE_FUN(SingleGateFun, BaseGateFun, SingleGate, zv_gpu::SingleUpdate)
ZV_GATE_FUN(XFun, SingleGateFun, X, zv_gpu::XUpdate)
ZV_GATE_FUN(YFun, SingleGateFun, Y, zv_gpu::YUpdate)
ZV_GATE_FUN(ZFun, SingleGateFun, Z, zv_gpu::ZUpdate)
ZV_GATE_FUN(RZFun, SingleGateFun, RZ, zv_gpu::RZUpdate)
ZV_GATE_FUN(SFun, SingleGateFun, S, zv_gpu::SUpdate)
ZV_GATE_FUN(HFun, SingleGateFun, H, zv_gpu::HUpdate)
ZV_GATE_FUN(U1Fun, SingleGateFun, U1, zv_gpu::PhaseUpdate)
ZV_GATE_FUN(PFun, SingleGateFun, P, zv_gpu::PhaseUpdate)
ZV_GATE_FUN(DoubleGateFun, BaseGateFun, DoubleGate, zv_gpu::DoubleUpdate)
ZV_GATE_FUN(CNOTFun, DoubleGateFun, CNOT, zv_gpu::CNOTUpdate)
ZV_GATE_FUN(CZFun, DoubleGateFun, CZ, zv_gpu::CZUpdate)
ZV_GATE_FUN(CPFun, DoubleGateFun, CP, zv_gpu::CPUpdate)
ZV_GATE_FUN(SWAPFun, DoubleGateFun, SWAP, zv_gpu::SWAPUpdate)
ZV_GATE_FUN(ISWAPFun, DoubleGateFun, ISWAP, zv_gpu::ISWAPUpdate)
ZV_GATE_FUN(ISWAPThetaFun, DoubleGateFun, ISWAPTheta, zv_gpu::ISWAPThetaUpdate)
ZV_GATE_FUN(CUFun, DoubleGateFun, CU, zv_gpu::CUUpdate)
ZV_GATE_FUN(ORACLEFun, DoubleGateFun, ORACLE, zv_gpu::OracleUpdate<false>)
#undef ZV_GATE_FUN

class CORACLEFun : public ORACLEFun {
public:
    using Update = zv_gpu::OracleUpdate<true>;
    CORACLEFun() : ORACLEFun(GateFunClass::CORACLE) {}
    void set_controls(const std::vector<std::uint64_t>& targets, const std::vector<std::uint64_t>& controls,
                      zv_gpu::Stream stream) override;
    void set_qubits(const std::vector<std::uint64_t>&, std::uint64_t, zv_gpu::Stream) override {}
};

// Weight of one outcome (a reduction over 2^(n-1) items) on one device.
class MeasureFun : public SingleGateFun {
public:
    MeasureFun() : SingleGateFun(GateFunClass::Measure) {}
    // The outcome the next reduction weighs (0 unless set).
    void set_outcome(bool outcome) { m_args.outcome = outcome; }
    double reduce_probability(std::uint64_t count, zv_gpu::Stream stream, bool multi) const
    {
        double p0 = 0.0;
        cuda_check(*m_rt, m_rt->reduce_probability(m_args, count, multi, stream, p0));
        return p0;
    }
};

// Collapse onto the measured outcome with renormalisation.
class NormlizeFun : public SingleGateFun {
public:
    NormlizeFun() : SingleGateFun(GateFunClass::Normlize) {}
    void set_outcome(double scale, bool outcome)
    {
        m_args.scale = scale;
        m_args.outcome = outcome;
    }
    void apply(std::uint64_t count, zv_gpu::Stream stream, bool multi) const
    {
        cuda_check(*m_rt, m_rt->collapse(m_args, count, multi, stream));
    }
};

// New functor of a class (the registry's factory).
std::shared_ptr<BaseGateFun> make_gate_fun(GateFunClass c);

// Device memory owned by one record; freed with the record's device selected.
template <class T>
class DeviceBuffer {
public:
    DeviceBuffer() = default;
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    ~DeviceBuffer()
    {
        if (m_data)
            m_rt->free(m_data);
    }
    // Allocates n zeroed entries the first time; later calls with the same n do nothing.
    void ensure(zv_gpu::GpuRuntime& rt, std::uint64_t n)
    {
        if (m_size == n && m_data)
            return;
        if (m_data) {
            m_rt->free(m_data);
            m_data = nullptr;
            m_size = 0;
        }
        m_rt = &rt;
        void* p = nullptr;
        cuda_check(rt, rt.malloc(&p, n * sizeof(T)));
        m_data = static_cast<T*>(p);
        m_size = n;
        cuda_check(rt, rt.memset(m_data, 0, n * sizeof(T)));
        // The gates run on non-blocking streams, which do not wait for the legacy stream.
        cuda_check(rt, rt.stream_synchronize(nullptr));
    }
    T* data() const { return m_data; }
    std::uint64_t size() const { return m_size; }
    // Lets go of the memory without freeing it (it belongs to another process's context).
    void forget()
    {
        m_data = nullptr;
        m_size = 0;
    }

private:
    zv_gpu::GpuRuntime* m_rt = nullptr;
    T* m_data = nullptr;
    std::uint64_t m_size = 0;
};

struct DeviceRecord {
    std::int32_t device = 0;
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    zv_gpu::Stream stream = nullptr;
    DeviceBuffer<zv_gpu::Amp> partition;
    DeviceBuffer<zv_gpu::Amp> matrix;
    DeviceBuffer<std::uint64_t> qubits;
    DeviceBuffer<QCuda::device_data_ptr> table;
    std::shared_ptr<NormlizeFun> normaliser;
    std::shared_ptr<MeasureFun> measurer;
    std::shared_ptr<CORACLEFun> coracle;
    std::map<std::int32_t, std::shared_ptr<BaseGateFun>> registry;
};
