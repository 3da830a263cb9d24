// GPUQVM end to end on the host runtime (devices in host memory, the kernels' own per-item
// code), against CPUQVM: random circuits of every gate type with controls and dagger over
// 1-4 devices (states equal to 1e-12), measurements, Kraus operations and noisy shots
// (counts within 5 sigma); and the faults that must end in the CPU fall-back with its
// notice: no device, a failed allocation, a failed launch, GPUs without peer access, and
// every GPU claimed by another process for longer than the claim wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include <sys/wait.h>
#include <unistd.h>

#include "Core/Noise/NoiseModelBuilder.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/GPU/DeviceQPU.hpp"
#include "Core/QuantumMachine/GPU/Host/GpuUsedRecord.hpp"
#include "Core/QuantumMachine/GPU/Host/HostGpuRuntime.hpp"
#include "Core/QuantumMachine/GPUQVM.hpp"
#include "TestUtil.hpp"
#include "gpu/HostGpuInUse.hpp"
#include "Variational/Expectation.hpp"

using namespace Zorvath;
using cd = std::complex<double>;

namespace {

using gpu_test::HostGpu;
using gpu_test::kQubits;
using gpu_test::split_over;

QMeasure M(size_t q, size_t c) { return QMeasure(q, CBit{0, c}); }

// Every unitary gate type the simulators take, with random parameters, random distinct
// qubits, sometimes controls and sometimes dagger; plus dense ORACLE gates on 1-4 targets.
// (The projectors come in projector_circuit, where they cannot empty the state.)
QProg random_circuit(std::mt19937_64& rng, size_t gates)
{
    const std::vector<GateType> types = {
        GateType::I,   GateType::X,    GateType::Y,     GateType::Z,
        GateType::X1,  GateType::Y1,   GateType::Z1,    GateType::H,     GateType::T,     GateType::S,
        GateType::P,   GateType::RX,   GateType::RY,    GateType::RZ,    GateType::RPHI,  GateType::U1,
        GateType::U2,  GateType::U3,   GateType::U4,    GateType::CNOT,
        GateType::CZ,  GateType::CU,   GateType::CP,    GateType::MS,    GateType::RYY,   GateType::RXX,
        GateType::RZZ, GateType::RZX,  GateType::ISWAP, GateType::SQISWAP, GateType::SWAP, GateType::TOFFOLI,
        GateType::ORACLE};
    std::uniform_real_distribution<double> angle(-M_PI, M_PI);
    QProg prog;
    std::vector<size_t> order(kQubits);
    for (size_t g = 0; g < gates; ++g) {
        const GateType t = types[g % types.size()];
        for (size_t i = 0; i < kQubits; ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        QGate gate;
        size_t used;
        if (t == GateType::ORACLE) {
            used = 1 + rng() % 4;
            const Eigen::MatrixXcd u = zv_test::random_unitary(1 << used, rng);
            gate = QGate(u, std::vector<size_t>(order.begin(), order.begin() + used));
        } else {
            used = size_t(gate_type_qubit_count(t));
            std::vector<double> params;
            for (int p = 0; p < gate_type_param_count(t); ++p)
                params.push_back(angle(rng));
            gate = QGate(t, std::vector<size_t>(order.begin(), order.begin() + used), params);
        }
        const size_t controls = rng() % 3 == 0 ? 1 + rng() % std::min<size_t>(2, kQubits - used) : 0;
        if (controls)
            gate = gate.control(std::vector<size_t>(order.begin() + used, order.begin() + used + controls));
        if (rng() % 2)
            gate.set_dagger(true);
        prog << gate;
    }
    return prog;
}

// The projector types on a uniform superposition (each keeps a part of it), with controls
// and dagger.
QProg projector_circuit(std::mt19937_64& rng)
{
    QProg prog;
    for (size_t q = 0; q < kQubits; ++q)
        prog << H(q);
    prog << random_circuit(rng, 8);
    prog << QGate(GateType::P0, {0}, {}) << QGate(GateType::P1, {1}, {}).control(std::vector<size_t>{4})
         << QGate(GateType::P00, {2, 5}, {}).dagger() << QGate(GateType::P11, {3, 4}, {}) << random_circuit(rng, 8);
    return prog;
}

void expect_same_state(const std::vector<cd>& a, const std::vector<cd>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(std::abs(a[i] - b[i]), 0.0, 1e-12) << "amplitude " << i;
}

// Two runs of `shots` each agree on every outcome within 5 sigma of their difference.
void expect_same_counts(const QResult& a, const QResult& b, size_t shots)
{
    std::set<std::string> keys;
    for (const auto& kv : a.outcome_counts)
        keys.insert(kv.first);
    for (const auto& kv : b.outcome_counts)
        keys.insert(kv.first);
    auto count = [](const QResult& r, const std::string& k) {
        auto it = r.outcome_counts.find(k);
        return it == r.outcome_counts.end() ? 0.0 : double(it->second);
    };
    for (const std::string& k : keys) {
        const double ca = count(a, k), cb = count(b, k);
        const double p = (ca + cb) / (2.0 * shots);
        const double sigma = std::sqrt(2.0 * shots * p * (1 - p));
        EXPECT_NEAR(ca, cb, 5 * sigma + 1e-9) << k;
    }
}

class GpuQvmOnDevices : public ::testing::TestWithParam<int> {};

TEST_P(GpuQvmOnDevices, RandomCircuitsOfEveryGateTypeGiveTheCpuState)
{
    const int devices = GetParam();
    HostGpu gpu(split_over(devices));
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed * 7919 + devices);
        QProg prog = seed == 5 ? projector_circuit(rng) : random_circuit(rng, 111);
        prog << M(0, 0);
        CPUQVM<double> cpu;
        cpu.run(prog, 10);
        GPUQVM sim;
        sim.run(prog, 10);
        expect_same_state(cpu.get_result().final_state, sim.get_result().final_state);
    }
    // The state really was split over that many devices, and they were all given back.
    EXPECT_EQ(gpu.rt.live_allocations(), 0u);
    EXPECT_EQ(gpu.rt.live_streams(), 0u);
    EXPECT_TRUE(claimed_devices().empty());
}

TEST_P(GpuQvmOnDevices, TheEngineSplitsTheStateAsPlanned)
{
    const int devices = GetParam();
    zv_gpu::HostGpuOptions o = split_over(devices);
    o.devices = devices + 1; // one to spare
    HostGpu gpu(o);
    DeviceQPU engine;
    engine.init_state(kQubits);
    const auto parts = engine.partitions();
    ASSERT_EQ(parts.size(), size_t(devices));
    // Greedy: each device in turn takes all it can hold beyond the reserve.
    const std::uint64_t amps = std::uint64_t(1) << kQubits;
    const std::uint64_t room = (o.device_bytes - DeviceQPU::kMemoryReserve) / 16;
    std::uint64_t rest = amps;
    for (size_t d = 0; d < parts.size(); ++d) {
        EXPECT_EQ(parts[d].first, int(d));
        EXPECT_EQ(parts[d].second, std::min(rest, room));
        rest -= parts[d].second;
    }
    EXPECT_EQ(rest, 0u);
    // Only the devices holding the state were asked for their free memory (no context on
    // a device the engine does not use); a spare device stays untouched.
    EXPECT_EQ(gpu.rt.contexts().size(), size_t(devices));
}

TEST_P(GpuQvmOnDevices, MeasurementsAndNoisyShotsWithKrausErrorsFollowTheCpuDistribution)
{
    const int devices = GetParam();
    HostGpu gpu(split_over(devices));
    std::mt19937_64 rng(100 + devices);
    const size_t shots = 1500;
    // Mid-circuit measurements and gates after them: the per-shot path with collapse on the
    // devices.
    QProg prog = random_circuit(rng, 20);
    prog << M(5, 3) << H(5) << CNOT(5, 0) << random_circuit(rng, 10) << M(0, 0) << M(1, 1) << M(5, 2);
    {
        // A GPUQVM holds its GPUs until it is destroyed.
        CPUQVM<double> cpu;
        cpu.run(prog, shots);
        GPUQVM sim;
        sim.run(prog, shots);
        EXPECT_EQ(sim.get_result().shots, shots);
        expect_same_counts(cpu.get_result(), sim.get_result(), shots);
    }

    // Noisy shots: Pauli and Kraus errors on gates (the Kraus operations run on the devices),
    // readout errors.
    NoiseModel model;
    add_pauli_error(model, GateType::H, {{"I", 0.8}, {"X", 0.1}, {"Z", 0.1}}, {});
    Eigen::MatrixXcd k0(2, 2), k1(2, 2);
    k0 << 1, 0, 0, std::sqrt(0.8);
    k1 << 0, std::sqrt(0.2), 0, 0;
    add_kraus_error(model, GateType::RX, {k0, k1}, {});
    add_pauli_error(model, GateType::CNOT, {{"II", 0.9}, {"XX", 0.1}}, {});
    set_readout_error(model, {{0.95, 0.05}, {0.1, 0.9}}, -1);
    QProg noisy;
    noisy << H(0) << RX(1, 2.1) << CNOT(0, 2) << H(3) << RX(4, 0.7) << CNOT(1, 5) << M(0, 0) << M(1, 1) << M(2, 2)
          << M(4, 3);
    CPUQVM<double> cpu_noisy;
    cpu_noisy.run(noisy, shots, model);
    GPUQVM sim_noisy;
    sim_noisy.run(noisy, shots, model);
    expect_same_counts(cpu_noisy.get_result(), sim_noisy.get_result(), shots);
}

// States that a projector left with a norm below 1, on the top qubit (its pairs span the
// devices): each outcome in proportion to its weight, the kept half renormalised; a state of
// zero norm has no outcome.
TEST_P(GpuQvmOnDevices, MeasurementAfterAProjectorWeighsBothOutcomes)
{
    const int devices = GetParam();
    HostGpu gpu(split_over(devices));
    const double h = std::sqrt(0.5), theta = 1.0;
    const std::vector<cd> hadamard{h, h, h, -h}, p0{1, 0, 0, 0}, p1{0, 0, 0, 1},
        ry{std::cos(theta / 2), -std::sin(theta / 2), std::sin(theta / 2), std::cos(theta / 2)};
    auto basis = [](size_t k) {
        std::vector<cd> e(size_t(1) << kQubits, 0.0);
        e[k] = 1.0;
        return e;
    };
    // H(0) RY(5) P1(0): qubit 5 reads 1 with weight sin^2(theta/2) / 2 out of a norm^2 of 1/2,
    // so a draw u gives 1 exactly when u >= cos^2(theta/2) = 0.77.
    for (double draw : {0.0, 0.2, 0.5, 0.76, 0.78, 0.999}) {
        SCOPED_TRACE(draw);
        DeviceQPU engine;
        engine.init_state(kQubits);
        engine.apply_gate(int(GateType::H), hadamard, {0}, 1, false);
        engine.apply_gate(int(GateType::RY), ry, {5}, 1, false);
        engine.apply_gate(int(GateType::P1), p1, {0}, 1, false);
        const bool one = engine.measure_qubit(5, draw);
        EXPECT_EQ(one, draw >= std::cos(theta / 2) * std::cos(theta / 2));
        std::vector<cd> psi;
        engine.get_state(psi);
        expect_same_state(psi, basis(one ? 33 : 1));
    }
    // H(5) P0(5) then P1(5): the zero vector.
    DeviceQPU engine;
    engine.init_state(kQubits);
    engine.apply_gate(int(GateType::H), hadamard, {5}, 1, false);
    engine.apply_gate(int(GateType::P0), p0, {5}, 1, false);
    engine.apply_gate(int(GateType::P1), p1, {5}, 1, false);
    EXPECT_THROW_MSG(engine.measure_qubit(5, 0.5), std::runtime_error,
                     "measure_qubit: no outcome of qubit 5 has a positive weight (squared norm of the state: 0)");
}

// H, P0, measure, X per shot on the devices: only '0' can be read and every shot ends in a
// state of norm 1; a Kraus error after the projector follows the CPU's distribution; a run
// that fails leaves no final state and nothing of an earlier run.
TEST_P(GpuQvmOnDevices, RunsAfterAProjector)
{
    const int devices = GetParam();
    HostGpu gpu(split_over(devices));
    const size_t shots = 400;
    {
        // A GPUQVM holds its GPUs until it is destroyed.
        QProg prog;
        prog << H(5) << QGate(GateType::P0, {5}, {}) << M(5, 0) << X(5);
        GPUQVM sim;
        sim.run(prog, shots);
        EXPECT_EQ(sim.get_result().outcome_counts, (std::unordered_map<std::string, size_t>{{"0", shots}}));
        double norm2 = 0;
        for (const cd& a : sim.get_result().final_state)
            norm2 += std::norm(a);
        EXPECT_NEAR(norm2, 1.0, 1e-12);
        QProg failing;
        failing << H(0) << CNOT(1, 1);
        EXPECT_THROW_MSG(sim.run(failing, 1), std::runtime_error, "Repeated qubit positions found.");
        EXPECT_TRUE(sim.get_result().final_state.empty());
        // Refused by the measurement analysis, before any gate: nothing of the earlier run
        // stays either.
        sim.run(prog, shots);
        QProg kraus;
        kraus << H(0) << KarusOperation{{0}, {{1, 0, 0, 1}}} << M(0, 0);
        EXPECT_THROW_MSG(sim.run(kraus, 10), std::runtime_error, "invalid node.");
        EXPECT_EQ(sim.get_result().shots, 0u);
        EXPECT_TRUE(sim.get_result().outcome_counts.empty());
        EXPECT_TRUE(sim.get_result().classical_register.empty());
        EXPECT_TRUE(sim.get_result().final_state.empty());
    }

    NoiseModel model;
    Eigen::MatrixXcd k0 = std::sqrt(0.7) * Eigen::MatrixXcd::Identity(2, 2), k1(2, 2);
    k1 << 0, std::sqrt(0.3), std::sqrt(0.3), 0;
    add_kraus_error(model, GateType::I, {k0, k1}, {});
    QProg noisy;
    noisy << H(5) << H(2) << QGate(GateType::P0, {5}, {}) << QGate(GateType::I, {5}, {}) << M(5, 0) << M(2, 1);
    CPUQVM<double> cpu;
    cpu.run(noisy, 1500, model);
    GPUQVM sim_noisy;
    sim_noisy.run(noisy, 1500, model);
    expect_same_counts(cpu.get_result(), sim_noisy.get_result(), 1500);
    // Against the exact weights: the flip in proportion 0.3 whatever the norm.
    const auto& counts = sim_noisy.get_result().outcome_counts;
    const double ones = double(counts.count("01") ? counts.at("01") : 0) + (counts.count("11") ? counts.at("11") : 0);
    EXPECT_NEAR(ones, 1500 * 0.3, 5 * std::sqrt(1500 * 0.3 * 0.7));
}

// `counts` of `shots` follow the exact probabilities of every key within 5 sigma.
void expect_counts_follow(const QResult& r, const std::map<std::string, double>& exact, size_t shots)
{
    EXPECT_EQ(r.shots, shots);
    for (const auto& kv : r.outcome_counts)
        EXPECT_TRUE(exact.count(kv.first)) << kv.first;
    for (const auto& [key, p] : exact) {
        const auto it = r.outcome_counts.find(key);
        const double c = it == r.outcome_counts.end() ? 0.0 : double(it->second);
        EXPECT_NEAR(c, shots * p, 5 * std::sqrt(shots * p * (1 - p)) + 1) << key;
    }
}

// States scaled far beyond the range of squares (a diagonal oracle s * I): measured with
// collapse on the engine, per shot, sampled at the end and weighed for Kraus operators, each
// as the unit state would be; a state holding NaN is refused on each of these paths.
TEST_P(GpuQvmOnDevices, ScaledAndNonFiniteStatesAreWeighedOrRefused)
{
    const int devices = GetParam();
    HostGpu gpu(split_over(devices));
    const double theta = 1.0, c2 = std::cos(theta / 2) * std::cos(theta / 2);
    const double h = std::sqrt(0.5);
    const std::vector<cd> ry{std::cos(theta / 2), -std::sin(theta / 2), std::sin(theta / 2), std::cos(theta / 2)};
    for (double scale : {1e160, 1e-170, 1e300, 1e-305}) {
        SCOPED_TRACE(scale);
        // RY(5) then the scaling: qubit 5 reads 1 exactly when the draw is at least cos^2.
        for (double draw : {0.1, 0.76, 0.78, 0.999}) {
            DeviceQPU engine;
            engine.init_state(kQubits);
            engine.apply_gate(int(GateType::RY), ry, {5}, 1, false);
            engine.apply_gate(int(GateType::ORACLE), {scale, 0.0, 0.0, scale}, {2}, 1, false);
            const bool one = engine.measure_qubit(5, draw);
            EXPECT_EQ(one, draw >= c2) << draw;
            std::vector<cd> psi;
            engine.get_state(psi);
            std::vector<cd> want(psi.size(), 0.0);
            want[one ? 32 : 0] = 1.0;
            expect_same_state(psi, want);
        }
        const Eigen::MatrixXcd s = scale * Eigen::MatrixXcd::Identity(2, 2);
        QProg unit_then_scaled;
        unit_then_scaled << H(0) << RY(5, theta) << QGate(s, {3});
        const std::map<std::string, double> exact{
            {"00", c2 / 2}, {"01", c2 / 2}, {"10", (1 - c2) / 2}, {"11", (1 - c2) / 2}};
        const size_t shots = 1500;
        GPUQVM sim;
        QProg deferred = unit_then_scaled;
        deferred << M(0, 0) << M(5, 1);
        sim.run(deferred, shots);
        expect_counts_follow(sim.get_result(), exact, shots);
        QProg per_shot = deferred;
        per_shot << X(5);
        sim.run(per_shot, shots);
        expect_counts_follow(sim.get_result(), exact, shots);
        // A flip of qubit 5 with weight 0.3 before the measurements.
        NoiseModel model;
        Eigen::MatrixXcd k0 = std::sqrt(0.7) * Eigen::MatrixXcd::Identity(2, 2), k1(2, 2);
        k1 << 0, std::sqrt(0.3), std::sqrt(0.3), 0;
        add_kraus_error(model, GateType::I, {k0, k1}, {});
        QProg noisy = unit_then_scaled;
        noisy << QGate(GateType::I, {5}, {}) << M(5, 0);
        sim.run(noisy, shots, model);
        const double p1 = 0.7 * (1 - c2) + 0.3 * c2;
        expect_counts_follow(sim.get_result(), {{"0", 1 - p1}, {"1", p1}}, shots);
        double norm2 = 0;
        for (const cd& a : sim.get_result().final_state)
            norm2 += std::norm(a);
        EXPECT_NEAR(norm2, 1.0, 1e-12);
    }

    NoiseModel model;
    add_kraus_error(model, GateType::I, {h * Eigen::MatrixXcd::Identity(2, 2), h * Eigen::MatrixXcd::Identity(2, 2)},
                    {});
    QProg nan_state;
    nan_state << H(0) << RX(2, std::nan(""));
    for (const auto& [tail, noisy, message] : std::vector<std::tuple<QProg, bool, std::string>>{
             {QProg() << M(0, 0), false, "sample_measurements"},
             {QProg() << M(0, 0) << X(0), false, "measure_qubit"},
             {QProg() << QGate(GateType::I, {5}, {}) << M(0, 0), true, "process_karus"}}) {
        GPUQVM sim;
        QProg prog = nan_state;
        prog << tail;
        EXPECT_THROW_MSG(sim.run(prog, 10, noisy ? model : NoiseModel()), std::runtime_error,
                         message + ": the state holds non-finite amplitudes (NaN or infinity)");
    }
}

TEST(GpuQvmEngine, ReInitialisingKeepsOrReturnsTheClaimsAsTheSizeDemands)
{
    HostGpu gpu(split_over(2));
    DeviceQPU engine;
    engine.init_state(kQubits);
    engine.apply_gate(int(GateType::X), {}, {5}, 1, false);
    const std::size_t allocations = gpu.rt.live_allocations();
    engine.init_state(kQubits); // same size: zeroed in place, nothing claimed again
    std::vector<cd> psi;
    engine.get_state(psi);
    EXPECT_EQ(psi[0], cd(1.0));
    EXPECT_EQ(psi[32], cd(0.0));
    EXPECT_EQ(gpu.rt.live_allocations(), allocations);
    EXPECT_EQ(claimed_devices(), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(gpu.rt.peer_links(), (std::set<std::pair<int, int>>{{0, 1}, {1, 0}}));
    engine.init_state(3); // smaller: the two GPUs go back, one is claimed anew
    EXPECT_EQ(claimed_devices(), (std::vector<std::int32_t>{0}));
    EXPECT_TRUE(gpu.rt.peer_links().empty()); // the split's peer access goes with it
    EXPECT_EQ(gpu_used_record()->free_count, 1);
    EXPECT_EQ(attached_gpu_engines(), 1);
    {
        // A second engine of the process takes the other GPU; its end leaves the first alone.
        DeviceQPU other;
        other.init_state(3);
        EXPECT_EQ(claimed_devices(), (std::vector<std::int32_t>{0, 1}));
        EXPECT_EQ(attached_gpu_engines(), 2);
    }
    EXPECT_EQ(claimed_devices(), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(gpu_used_record()->slots[0], -1);
    EXPECT_EQ(attached_gpu_engines(), 1);
}

INSTANTIATE_TEST_SUITE_P(Devices, GpuQvmOnDevices, ::testing::Values(1, 2, 3, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_devices"; });

TEST(GpuQvmPeers, WithoutPeerAccessAStateIsNeverSplit)
{
    // Fits on one device: it goes there, whatever the other devices.
    {
        zv_gpu::HostGpuOptions o = split_over(1);
        o.devices = 3;
        o.peer_access = false;
        HostGpu gpu(o);
        QProg prog;
        prog << H(5) << CNOT(5, 0);
        GPUQVM sim;
        sim.run(prog, 1);
        EXPECT_NEAR(std::abs(sim.get_result().final_state[33]), std::sqrt(0.5), 1e-12);
        EXPECT_TRUE(gpu.rt.peer_links().empty());
    }
    // Needs two devices that cannot reach each other: refused, nothing claimed.
    {
        zv_gpu::HostGpuOptions o = split_over(2);
        o.peer_access = false;
        HostGpu gpu(o);
        QProg prog;
        prog << H(5);
        GPUQVM sim;
        EXPECT_THROW_MSG(sim.run(prog, 1), std::runtime_error, "memory out of range");
        EXPECT_TRUE(claimed_devices().empty());
        EXPECT_EQ(gpu.rt.launches(), 0);
    }
    // With peer access the same state runs split, both directions enabled while it lives.
    {
        HostGpu gpu(split_over(2));
        {
            DeviceQPU engine;
            engine.init_state(kQubits);
            EXPECT_EQ(engine.record_count(), 2u);
            EXPECT_EQ(gpu.rt.peer_links(), (std::set<std::pair<int, int>>{{0, 1}, {1, 0}}));
        }
        EXPECT_TRUE(gpu.rt.peer_links().empty());
    }
}

// Faults of the GPU path: the expectation falls back to the CPU, says so once on stderr,
// and gives the CPU's value.
struct FaultCase {
    const char* name;
    zv_gpu::HostGpuOptions options;
};

zv_gpu::HostGpuOptions with(zv_gpu::HostGpuOptions o, void (*edit)(zv_gpu::HostGpuOptions&))
{
    edit(o);
    return o;
}

class GpuFallBack : public ::testing::TestWithParam<FaultCase> {};

QProg expectation_circuit()
{
    QProg prog;
    prog << H(0) << CNOT(0, 1) << RY(2, 0.7) << RX(5, 1.3) << CZ(2, 5);
    return prog;
}

TEST_P(GpuFallBack, EndsInTheCpuFallBackWithItsNotice)
{
    HostGpu gpu(GetParam().options);
    const PauliOperator op({{"Z0 Z1", 1.0}, {"X2", 0.5}, {"Z5", -0.25}});
    const double cpu = expectation_on_backend(expectation_circuit(), op, 0, NoiseModel(), 1, "CPU");
    ::testing::internal::CaptureStderr();
    const double value = expectation_on_backend(expectation_circuit(), op, 0, NoiseModel(), 1, "GPU");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string(ExpectationMessages::kGpuFallBack) + "\n");
    EXPECT_NEAR(value, cpu, 1e-12);
    EXPECT_EQ(gpu.rt.live_allocations(), 0u);
    EXPECT_TRUE(claimed_devices().empty());
    EXPECT_EQ(attached_gpu_engines(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GpuFallBack,
    ::testing::Values(FaultCase{"no_device", with(split_over(2), [](auto& o) { o.devices = 0; })},
                      FaultCase{"allocation_fails", with(split_over(2), [](auto& o) { o.fail_malloc_at = 2; })},
                      FaultCase{"launch_fails", with(split_over(3), [](auto& o) { o.fail_launch_at = 4; })},
                      FaultCase{"no_peer_access", with(split_over(2), [](auto& o) { o.peer_access = false; })}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GpuFallBackTest, TheHostRuntimeWorksWhereTheFaultsAreAbsent)
{
    // The same expectation on the healthy runtime takes the GPU path: no notice.
    HostGpu gpu(split_over(2));
    const PauliOperator op({{"Z0 Z1", 1.0}, {"X2", 0.5}, {"Z5", -0.25}});
    const double cpu = expectation_on_backend(expectation_circuit(), op, 0, NoiseModel(), 1, "CPU");
    ::testing::internal::CaptureStderr();
    const double value = expectation_on_backend(expectation_circuit(), op, 0, NoiseModel(), 1, "GPU");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_NEAR(value, cpu, 1e-12);
    EXPECT_GT(gpu.rt.launches(), 0);
}

TEST(GpuFallBackTest, EveryGpuHeldByAnotherProcessEndsInTheFallBackAfterTheWait)
{
    HostGpu gpu(split_over(2));
    set_gpu_claim_wait(std::chrono::milliseconds(50));
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        attach_gpu_used();
        begin_gpu_claim(2);
        claim_gpu(0);
        claim_gpu(1);
        unlock_gpu_used();
        char c = 1;
        (void)!write(to_parent[1], &c, 1);
        (void)!read(to_child[0], &c, 1);
        release_gpu_used();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    const PauliOperator op({{"Z0 Z1", 1.0}});
    ::testing::internal::CaptureStderr();
    const double value = expectation_on_backend(expectation_circuit(), op, 0, NoiseModel(), 1, "GPU");
    const std::string err = ::testing::internal::GetCapturedStderr();
    (void)!write(to_child[1], &c, 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(err, std::string(ExpectationMessages::kGpuFallBack) + "\n");
    EXPECT_NEAR(value, 1.0, 1e-12);
    EXPECT_EQ(gpu.rt.launches(), 0);
    EXPECT_TRUE(WIFEXITED(status));
}

} // namespace
