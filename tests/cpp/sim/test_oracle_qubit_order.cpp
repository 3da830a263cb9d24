// ORACLE gates on three to five targets read their qubit list in the order given: the first
// listed qubit is the least significant bit of the matrix index, as for one and two targets.
// Checked on the CPU engine (run and apply_circuit), the fused run, the GPU engine on the
// host runtime and in matrix(true), with controls, dagger and nesting in a controlled,
// daggered circuit. The references embed each matrix by that definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/GPUQVM.hpp"
#include "TestUtil.hpp"
#include "gpu/HostGpuInUse.hpp"
#include "synth/SynthTestUtil.hpp"

using namespace Zorvath;
using cd = std::complex<double>;

namespace {

struct OrderCase {
    const char* name;
    std::vector<size_t> targets; // as listed
    std::vector<size_t> controls;
    bool dagger;
    bool nested; // the oracle alone in a circuit that takes the controls and the dagger
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

// u over the targets, then the controls as the high bits: u where every control is 1.
Eigen::MatrixXcd with_controls(const Eigen::MatrixXcd& u, size_t controls)
{
    const Eigen::Index dim = u.rows() << controls;
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Identity(dim, dim);
    m.bottomRightCorner(u.rows(), u.cols()) = u;
    return m;
}

// The case's operator over n qubits (qubit q standing for qubits[q] when given).
Eigen::MatrixXcd case_operator(const OrderCase& c, const Eigen::MatrixXcd& u, size_t n,
                               const std::vector<size_t>& rank_of = {})
{
    std::vector<size_t> listed = c.targets;
    listed.insert(listed.end(), c.controls.begin(), c.controls.end());
    if (!rank_of.empty())
        for (size_t& q : listed)
            q = size_t(std::find(rank_of.begin(), rank_of.end(), q) - rank_of.begin());
    const Eigen::MatrixXcd v = c.dagger ? Eigen::MatrixXcd(u.adjoint()) : u;
    return zv_synth_test::embed(with_controls(v, c.controls.size()), listed, n, false);
}

QCircuit case_circuit(const OrderCase& c, const Eigen::MatrixXcd& u)
{
    QGate g = Oracle(c.targets, u);
    QCircuit out;
    if (c.nested) {
        QCircuit inner;
        inner << g;
        inner.add_control(c.controls);
        if (c.dagger)
            inner.toggle_dagger();
        out << inner;
        return out;
    }
    if (!c.controls.empty())
        g = g.control(c.controls);
    g.set_dagger(c.dagger);
    out << g;
    return out;
}

// Oracles on ascending runs of qubits that spread |0...0> over all n qubits, and the state
// they leave.
QProg spread_state(size_t n, std::mt19937_64& rng, Eigen::VectorXcd& state)
{
    QProg prog;
    state = Eigen::VectorXcd::Zero(Eigen::Index(1) << n);
    state(0) = 1;
    for (size_t first : {0, 3, 6, 9, 1, 4, 7}) {
        std::vector<size_t> run;
        for (size_t q = first; q < std::min<size_t>(n, first + 3); ++q)
            run.push_back(q);
        if (run.empty())
            continue;
        const Eigen::MatrixXcd u = zv_test::random_unitary(1 << run.size(), rng);
        prog << Oracle(run, u);
        state = zv_synth_test::embed(u, run, n, false) * state;
    }
    return prog;
}

double max_error(const std::vector<cd>& got, const Eigen::VectorXcd& want)
{
    if (got.size() != size_t(want.size()))
        return 1e300;
    double e = 0;
    for (size_t i = 0; i < got.size(); ++i)
        e = std::max(e, std::abs(got[i] - want(Eigen::Index(i))));
    return e;
}

size_t qubit_span(const OrderCase& c)
{
    size_t top = 0;
    for (size_t q : c.targets)
        top = std::max(top, q);
    for (size_t q : c.controls)
        top = std::max(top, q);
    return top + 1;
}

class OracleQubitOrder : public ::testing::TestWithParam<OrderCase> {
protected:
    std::mt19937_64 rng{std::hash<std::string>()(GetParam().name)};
    Eigen::MatrixXcd u = zv_test::random_unitary(1 << GetParam().targets.size(), rng);
};

// Gate by gate (fewer than 11 qubits) in run, and apply_circuit from a loaded state.
TEST_P(OracleQubitOrder, CpuEngine)
{
    const OrderCase& c = GetParam();
    const size_t n = 6;
    Eigen::VectorXcd psi;
    QProg prog = spread_state(n, rng, psi);
    const Eigen::VectorXcd want = case_operator(c, u, n) * psi;
    prog << case_circuit(c, u);
    CPUQVM<double> qvm;
    qvm.run(prog, 1);
    EXPECT_LT(max_error(qvm.get_result().final_state, want), 1e-12);

    CPUQVM<double> loaded;
    loaded.init_state(std::vector<cd>(psi.data(), psi.data() + psi.size()));
    EXPECT_LT(max_error(loaded.apply_circuit(case_circuit(c, u)), want), 1e-12);
}

// 11 qubits: the program is rewritten and fused before it runs.
TEST_P(OracleQubitOrder, FusedRun)
{
    const OrderCase& c = GetParam();
    const size_t n = 11;
    Eigen::VectorXcd psi;
    QProg prog = spread_state(n, rng, psi);
    prog << case_circuit(c, u);
    CPUQVM<double> qvm;
    qvm.run(prog, 1);
    EXPECT_LT(max_error(qvm.get_result().final_state, case_operator(c, u, n) * psi), 1e-11);
}

// The GPU engine on the host runtime, the state on one device and split over two.
TEST_P(OracleQubitOrder, GpuEngine)
{
    const OrderCase& c = GetParam();
    const size_t n = gpu_test::kQubits;
    ASSERT_LE(qubit_span(c), n);
    Eigen::VectorXcd psi;
    QProg prog = spread_state(n, rng, psi);
    prog << case_circuit(c, u);
    const Eigen::VectorXcd want = case_operator(c, u, n) * psi;
    for (int devices : {1, 2}) {
        SCOPED_TRACE(devices);
        gpu_test::HostGpu gpu(gpu_test::split_over(devices));
        GPUQVM sim;
        sim.run(prog, 1);
        EXPECT_LT(max_error(sim.get_result().final_state, want), 1e-12);
    }
}

// Over the gate's qubits in ascending order, the lowest least significant.
TEST_P(OracleQubitOrder, ExpandedMatrix)
{
    const OrderCase& c = GetParam();
    const std::vector<QGate> gates = case_circuit(c, u).gate_operations(false);
    ASSERT_EQ(gates.size(), 1u);
    std::vector<size_t> sorted = gates[0].qubits();
    std::sort(sorted.begin(), sorted.end());
    const Eigen::MatrixXcd want = case_operator(c, u, sorted.size(), sorted);
    EXPECT_LT((gates[0].matrix(true) - want).cwiseAbs().maxCoeff(), 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, OracleQubitOrder,
    ::testing::Values(OrderCase{"sorted3", {0, 1, 2}, {}, false, false},
                      OrderCase{"sorted4_spread", {0, 2, 3, 5}, {}, false, false},
                      OrderCase{"unsorted3", {2, 1, 0}, {}, false, false},
                      OrderCase{"unsorted3_spread", {4, 0, 2}, {}, false, false},
                      OrderCase{"unsorted4", {3, 0, 5, 1}, {}, false, false},
                      OrderCase{"unsorted5", {4, 1, 3, 0, 2}, {}, false, false},
                      OrderCase{"sorted3_control", {0, 2, 4}, {1}, false, false},
                      OrderCase{"unsorted3_control", {3, 0, 2}, {5}, false, false},
                      OrderCase{"unsorted4_two_controls", {5, 1, 3, 0}, {4, 2}, false, false},
                      OrderCase{"unsorted3_dagger", {2, 0, 3}, {}, true, false},
                      OrderCase{"unsorted3_control_dagger", {1, 4, 0}, {3}, true, false},
                      OrderCase{"sorted3_nested", {0, 1, 3}, {2}, true, true},
                      OrderCase{"unsorted3_nested", {3, 1, 0}, {2}, true, true},
                      OrderCase{"unsorted4_nested", {5, 0, 3, 1}, {4}, true, true}),
    [](const ::testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

} // namespace
