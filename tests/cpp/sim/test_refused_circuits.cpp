// A circuit the simulator refuses at some gate leaves the state as it was, on every road a
// circuit application takes, with the message the gate itself gives on the gate-by-gate
// walk; set_state_and_apply_circuit leaves the state it held before the call. A run refuses
// the same gates with the same messages on every road, and a repeated control is applied once.
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "TestUtil.hpp"
#include "sim/RefusedCircuits.hpp"

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <tuple>

#include "Core/QuantumMachine/CPUQVM/PrePassSwitch.hpp"

using namespace Zorvath;
using State = std::vector<std::complex<double>>;

namespace {

// The message of the gate-by-gate walk, whatever road the circuit takes.
std::string expected_message(const std::string& fault, size_t n)
{
    if (fault == "TargetOutOfRange" || fault == "ControlOutOfRange")
        return "process_gate: qubit " + std::to_string(n + 2) + " is out of range for a state of " + std::to_string(n) +
               " qubits";
    if (fault == "MissingAngle")
        return "gate RX needs 1 parameters, got 0";
    static const std::map<std::string, std::string> texts = {
        {"ControlIsTarget", "Repeated qubit positions found."},
        {"RepeatedTarget", "Repeated qubit positions found."},
        {"NoTarget", "gate.qubits_num() == 0."},
        {"MatrixOfAnotherSize", "process_gate: gate H on 2 target qubits has a matrix of 4 entries (expected 4^2)"},
        {"TypeWithoutMatrix", "QGate::matrix() error gate identifier : 1"},
    };
    const auto it = texts.find(fault);
    if (it == texts.end()) {
        ADD_FAILURE() << "no text for " << fault;
        return {};
    }
    return it->second;
}

State random_amplitudes(size_t n, std::mt19937_64& rng)
{
    const Eigen::VectorXcd v = zv_test::random_state(int(n), rng);
    return State(v.data(), v.data() + v.size());
}

enum class Entry { ApplyCircuit, SetStateAndApply };

class RefusedCircuit : public ::testing::TestWithParam<std::tuple<size_t, size_t, Entry>> {};

TEST_P(RefusedCircuit, LeavesTheStateAsItWasWithTheGatesMessage)
{
    const auto [road_index, fault_index, entry] = GetParam();
    const zv_refused::Road& road = zv_refused::roads()[road_index];
    const zv_refused::Fault& fault = zv_refused::faults()[fault_index];
    const size_t n = road.qubits;
    std::mt19937_64 rng(road_index * 100 + fault_index);
    const State before = random_amplitudes(n, rng);
    const QCircuit circuit = road.circuit(fault.gate(n));

    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(n, before, false);
    const std::string want = expected_message(fault.name, n);
    if (entry == Entry::ApplyCircuit)
        EXPECT_THROW_MSG(qvm.apply_circuit(circuit), std::runtime_error, want);
    else
        EXPECT_THROW_MSG(qvm.set_state_and_apply_circuit(circuit, random_amplitudes(n, rng)), std::runtime_error,
                         want);
    // Bit for bit: not a gate of the circuit was applied, nor the state handed in loaded.
    EXPECT_TRUE(qvm.get_state() == before);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RefusedCircuit,
    ::testing::Combine(::testing::Range(size_t(0), zv_refused::roads().size()),
                       ::testing::Range(size_t(0), zv_refused::faults().size()),
                       ::testing::Values(Entry::ApplyCircuit, Entry::SetStateAndApply)),
    [](const ::testing::TestParamInfo<std::tuple<size_t, size_t, Entry>>& info) {
        return zv_refused::roads()[std::get<0>(info.param)].name + "_" +
               zv_refused::faults()[std::get<1>(info.param)].name +
               (std::get<2>(info.param) == Entry::ApplyCircuit ? "_Apply" : "_SetState");
    });

// What the check must let through: gates skipped on any qubit, circuit-wide controls over
// nested circuits, daggered runs.
TEST(RefusedCircuit, SoundCircuitsAreAppliedAsGateByGate)
{
    std::mt19937_64 rng(3);
    QCircuit inner;
    inner << H(1) << (QCircuit() << QGate(GateType::RX, {2}, {0}, {0.4}) << CNOT(1, 2));
    inner.add_control({3});
    QCircuit c;
    c << BARRIER({9}) << X(0) << inner << (QCircuit() << RZ(0, 0.3) << CNOT(0, 1)).dagger() << H(2);
    const State start = random_amplitudes(4, rng);
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(4, start, false);
    const State got = qvm.apply_circuit(c);

    CPUQVM<double> one_by_one;
    one_by_one.get_qstate().init_state(4, start, false);
    for (const QGate& g : c.gate_operations(false))
        if (!is_non_unitary_type(g.m_type))
            one_by_one.apply_circuit(QCircuit() << g);
    EXPECT_TRUE(got == one_by_one.get_state());
    EXPECT_FALSE(got == start);
}

using prepass_testing::PrePassRoad;
using prepass_testing::ScopedPrePassRoad;

const PrePassRoad kRoads[] = {PrePassRoad::chosen, PrePassRoad::rewrite, PrePassRoad::as_written};
const char* const kRoadNames[] = {"Chosen", "Rewrite", "AsWritten"};

QMeasure M(size_t q, size_t c) { return QMeasure(q, CBit{0, c}); }

std::string message_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(accepted)";
}

// A run of 18 qubits, which the size rules let the simulator rewrite, refuses a faulty gate
// with the message a run of 3 qubits (never rewritten) gives, on every road. Qubits out of
// range have no run counterpart: a run's state holds every qubit its program names.
class RefusedRun : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(RefusedRun, GivesTheMessageOfTheGateByGateRun)
{
    const zv_refused::Fault& fault = zv_refused::faults()[std::get<0>(GetParam())];
    const QGate f = fault.gate(3);
    const std::string small =
        message_of([&] { CPUQVM<double>().run(QProg() << H(0) << H(1) << H(2) << f << M(0, 0), 10); });
    ASSERT_EQ(small, expected_message(fault.name, 3));
    ScopedPrePassRoad road(kRoads[std::get<1>(GetParam())]);
    QProg prog;
    for (const QGate& g : zv_refused::filler(1100))
        prog << g;
    prog << f << M(0, 0);
    CPUQVM<double> qvm;
    EXPECT_THROW_MSG(qvm.run(prog, 10), std::runtime_error, small);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RefusedRun, ::testing::Combine(::testing::Range(size_t(2), zv_refused::faults().size()), ::testing::Range(size_t(0), size_t(3))),
    [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
        return zv_refused::faults()[std::get<0>(info.param)].name + "_" + kRoadNames[std::get<1>(info.param)];
    });

// The 2x2 matrix u on `target` where every control reads 1, qubit 0 the lowest bit.
void textbook_apply(State& psi, const std::array<std::complex<double>, 4>& u, size_t target,
                    const std::vector<size_t>& controls)
{
    std::uint64_t cmask = 0;
    for (size_t c : controls)
        cmask |= std::uint64_t(1) << c;
    const std::uint64_t t = std::uint64_t(1) << target;
    for (std::uint64_t i = 0; i < psi.size(); ++i)
        if (!(i & t) && (i & cmask) == cmask) {
            const std::complex<double> a = psi[i], b = psi[i | t];
            psi[i] = u[0] * a + u[1] * b;
            psi[i | t] = u[2] * a + u[3] * b;
        }
}

// zv_refused::filler(1100) and RY(0, 0.3) controlled by qubit 2, from textbook matrices.
State textbook_filler_then_ry(State psi)
{
    const double r = 1.0 / std::sqrt(2.0);
    for (size_t i = 0; i < 1100; ++i) {
        const size_t q = (i * 7) % 18;
        if (i % 3 == 0)
            textbook_apply(psi, {r, r, r, -r}, q, {});
        else if (i % 3 == 1)
            textbook_apply(psi, {0, 1, 1, 0}, (q + 5) % 18, {q});
        else
            textbook_apply(psi, {std::polar(1.0, -0.005 * double(i)), 0, 0, std::polar(1.0, 0.005 * double(i))}, q, {});
    }
    textbook_apply(psi, {std::cos(0.15), -std::sin(0.15), std::sin(0.15), std::cos(0.15)}, 0, {2});
    return psi;
}

double max_distance(const State& a, const State& b)
{
    if (a.size() != b.size())
        return INFINITY;
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

// A control listed twice is applied as one on every road and entry point: within 1e-12 of the
// textbook state (not bit for bit: the thread team, and with it the rounding of the rewritten
// road, may change between calls with the machine's load).
class RepeatedControl : public ::testing::TestWithParam<size_t> {};

TEST_P(RepeatedControl, IsAppliedOnce)
{
    ScopedPrePassRoad road(kRoads[GetParam()]);
    const std::vector<QGate> g = zv_refused::filler(1100);
    auto with = [&](std::vector<size_t> controls) {
        return zv_refused::circuit_of(g, 0, 1100) << QGate(GateType::RY, {0}, std::move(controls), {0.3});
    };
    std::mt19937_64 rng(8);
    const State start = random_amplitudes(18, rng);
    State zero(size_t(1) << 18);
    zero[0] = 1;
    const State want = textbook_filler_then_ry(start), want_from_zero = textbook_filler_then_ry(zero);
    for (const std::vector<size_t>& controls : {std::vector<size_t>{2, 2}, std::vector<size_t>{2}}) {
        SCOPED_TRACE(controls.size());
        const QCircuit c = with(controls);
        CPUQVM<double> a, r;
        a.get_qstate().init_state(18, start, false);
        EXPECT_LT(max_distance(a.apply_circuit(c), want), 1e-12);
        EXPECT_LT(max_distance(a.set_state_and_apply_circuit(c, start), want), 1e-12);
        r.run(QProg() << c << M(0, 0), 1);
        EXPECT_LT(max_distance(r.get_result().final_state, want_from_zero), 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, RepeatedControl, ::testing::Range(size_t(0), size_t(3)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kRoadNames[info.param]; });

} // namespace
