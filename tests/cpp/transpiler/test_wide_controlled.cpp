// Wide controlled gates through the transpiler (no topology, no basic gates): the rewritten
// circuit equals the gate to rounding, up to one global phase. The reference applies the
// gate's target matrix with plain loops wherever every control bit is set; the rewritten
// gates are applied with the same loops. The full sweep (every type, 0 to 8 controls, three
// levels) is bench/sweep_wide_controlled.
#include <algorithm>

#include "TranspilerTestUtil.hpp"
#include "Transpiler/InitPass.hpp"
#include "Transpiler/Transpiler.hpp"

using namespace Zorvath;

namespace {

using cd = std::complex<double>;
using Columns = std::vector<Eigen::VectorXcd>;

// `m` over `targets` (ascending, lowest index least significant) where every control bit is set.
void apply(Columns& cols, const Eigen::MatrixXcd& m, std::vector<size_t> targets, const std::vector<size_t>& controls)
{
    // The lowest matrix bit belongs to the lowest qubit index, so the caller's target order is
    // dropped here.
    std::sort(targets.begin(), targets.end());
    const size_t w = targets.size(), sub = size_t(1) << w;
    size_t cmask = 0, tmask = 0;
    for (size_t c : controls)
        cmask |= size_t(1) << c;
    for (size_t t : targets)
        tmask |= size_t(1) << t;
    // offset[s] spreads the bits of s over the target positions: targets {1,3} give 0, 2, 8, 10.
    std::vector<size_t> offset(sub, 0);
    for (size_t s = 0; s < sub; ++s)
        for (size_t j = 0; j < w; ++j)
            if ((s >> j) & 1)
                offset[s] |= size_t(1) << targets[j];
    const Eigen::Index dim = Eigen::Index(sub);
    Eigen::VectorXcd in(dim), out(dim);
    for (Eigen::VectorXcd& psi : cols)
        for (size_t base = 0; base < size_t(psi.size()); ++base) {
            // Taking only bases with all target bits clear visits each group of 2^w amplitudes
            // once; otherwise the matrix would be applied to a group repeatedly. Groups with a
            // control bit unset stay untouched.
            if ((base & tmask) != 0 || (base & cmask) != cmask)
                continue;
            // The whole group is copied before any write, since each output amplitude depends on
            // all the inputs.
            for (size_t s = 0; s < sub; ++s)
                in(Eigen::Index(s)) = psi(Eigen::Index(base | offset[s]));
            out = m * in;
            for (size_t s = 0; s < sub; ++s)
                psi(Eigen::Index(base | offset[s])) = out(Eigen::Index(s));
        }
}

// ||G - e^{i phi} U|| / ||U|| over the columns, phi the best common phase.
double relative_error(const Columns& got, const Columns& want)
{
    cd overlap = 0;
    double norm = 0;
    for (size_t j = 0; j < got.size(); ++j) {
        // The overlap is summed over the columns to get one common phase. A phase fitted per
        // column would hide an error in the relative phase between inputs.
        overlap += want[j].dot(got[j]);
        norm += want[j].squaredNorm();
    }
    // Turns got back onto want: if got = i * want, the overlap is i * norm and ph is -i. A zero
    // overlap falls back to 1 to avoid dividing by zero.
    const cd ph = std::abs(overlap) > 0 ? std::conj(overlap) / std::abs(overlap) : cd(1);
    double err = 0;
    for (size_t j = 0; j < got.size(); ++j)
        err += (ph * got[j] - want[j]).squaredNorm();
    return std::sqrt(err / norm);
}

struct WideCase {
    const char* name;
    GateType type;
    size_t targets; // for ORACLE; the type's own count otherwise
    size_t controls;
    bool dagger;
    int level;
};

void PrintTo(const WideCase& c, std::ostream* os) { *os << c.name; }

// Draws from rng in a fixed order, so the same case and seed give the same gate.
QGate make(const WideCase& c, std::mt19937_64& rng)
{
    const size_t width = c.type == GateType::ORACLE ? c.targets : size_t(gate_type_qubit_count(c.type));
    std::vector<size_t> qs(width + c.controls);
    for (size_t i = 0; i < qs.size(); ++i)
        qs[i] = i;
    // Shuffling mixes targets and controls and leaves both lists unsorted, so a rewrite that
    // relies on their order is caught. The indices still fill 0 to width + controls - 1 without
    // gaps.
    std::shuffle(qs.begin(), qs.end(), rng);
    const std::vector<size_t> targets(qs.begin(), qs.begin() + long(width));
    const std::vector<size_t> controls(qs.begin() + long(width), qs.end());
    QGate g;
    if (c.type == GateType::ORACLE) {
        // The matrix spans the targets only, 2^width on a side; the controls are attached
        // separately.
        g = QGate(zv_test::random_unitary(1 << width, rng), targets);
        g.m_controls = controls;
    } else {
        std::uniform_real_distribution<double> angle(-3, 3);
        // A type without parameters gets an empty list and draws nothing.
        std::vector<double> p(size_t(gate_type_param_count(c.type)));
        for (double& a : p)
            a = angle(rng);
        g = gate_implementation().implement(c.type, targets, controls, p);
    }
    g.set_dagger(c.dagger);
    return g;
}

class WideControlled : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideControlled, TranspiledCircuitEqualsTheGate)
{
    const WideCase& c = GetParam();
    // The seed depends on the control count and type alone, so a failing case can be rerun by
    // itself with the same gate and states.
    std::mt19937_64 rng(c.controls * 131 + size_t(c.type));
    const QGate g = make(c, rng);
    const size_t n = g.qubits_num();
    Columns psi;
    // Random states replace the full unitary, which for TOFFOLI_8c on 11 qubits would be 2048 by
    // 2048.
    for (int j = 0; j < 3; ++j)
        psi.push_back(zv_test::random_state(int(n), rng));
    Columns want = psi;
    Eigen::MatrixXcd m = g.matrix_expanded();
    // The reference takes the adjoint itself, whereas the rewritten gates below use matrix(true).
    if (c.dagger)
        m.adjointInPlace();
    apply(want, m, g.target_qubits(), g.control_qubits());

    QProg p;
    p << g;
    const QProg out = Transpiler().transpile(p, {}, {}, c.level, {});
    Columns got = psi;
    for (const QGate& h : out.gate_operations(false)) {
        ASSERT_LE(h.qubits_num(), 2u);
        // No controls are passed, because the matrix already spans all the qubits of h.
        apply(got, h.matrix(true), h.qubits(), {});
    }
    EXPECT_LT(relative_error(got, want), 1e-12);
}

// The circuit route hands a controlled TOFFOLI to the multi-controlled gate decomposition.
TEST(WideControlled, CircuitRouteKeepsAControlledToffoli)
{
    // Covers an odd and an even control count through unroll_circuit directly, without the
    // transpiler.
    for (const WideCase& c : {WideCase{"TOFFOLI_5c_dag", GateType::TOFFOLI, 3, 5, true, 0},
                              WideCase{"TOFFOLI_6c", GateType::TOFFOLI, 3, 6, false, 0}}) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(c.controls);
        const QGate g = make(c, rng);
        Columns psi;
        for (int j = 0; j < 3; ++j)
            psi.push_back(zv_test::random_state(int(g.qubits_num()), rng));
        Columns want = psi, got = psi;
        // The daggered case needs no adjoint here, since the Toffoli matrix is its own inverse.
        apply(want, g.matrix_expanded(), g.target_qubits(), g.control_qubits());
        QCircuit circuit;
        circuit << g;
        for (const QGate& h : unroll_circuit(circuit).gate_operations(false)) {
            // The decomposition must be complete: no gate wider than two qubits may be left over.
            ASSERT_LE(h.qubits_num(), 2u);
            apply(got, h.matrix(true), h.qubits(), {});
        }
        EXPECT_LT(relative_error(got, want), 1e-12);
    }
}

// Every rewriting route of the unrolling pass, up to 8 controls, plain and daggered.
INSTANTIATE_TEST_SUITE_P(
    Transpiler, WideControlled,
    ::testing::Values(WideCase{"TOFFOLI_3c", GateType::TOFFOLI, 3, 3, false, 0},
                      WideCase{"TOFFOLI_5c_dag", GateType::TOFFOLI, 3, 5, true, 1},
                      WideCase{"TOFFOLI_6c", GateType::TOFFOLI, 3, 6, false, 2},
                      WideCase{"TOFFOLI_8c", GateType::TOFFOLI, 3, 8, false, 2},
                      WideCase{"X_8c_dag", GateType::X, 1, 8, true, 2},
                      WideCase{"CNOT_7c", GateType::CNOT, 2, 7, false, 0},
                      WideCase{"CZ_6c", GateType::CZ, 2, 6, false, 1},
                      WideCase{"P_8c", GateType::P, 1, 8, false, 2},
                      WideCase{"RY_7c_dag", GateType::RY, 1, 7, true, 2},
                      WideCase{"U3_8c_dag", GateType::U3, 1, 8, true, 0},
                      WideCase{"CU_6c_dag", GateType::CU, 2, 6, true, 2},
                      WideCase{"CP_7c", GateType::CP, 2, 7, false, 1},
                      WideCase{"SWAP_6c", GateType::SWAP, 2, 6, false, 2},
                      WideCase{"ISWAP_5c_dag", GateType::ISWAP, 2, 5, true, 2},
                      WideCase{"MS_5c", GateType::MS, 2, 5, false, 0},
                      WideCase{"RXX_6c_dag", GateType::RXX, 2, 6, true, 2},
                      WideCase{"RZX_5c", GateType::RZX, 2, 5, false, 1},
                      WideCase{"ORACLE1_7c", GateType::ORACLE, 1, 7, false, 2},
                      WideCase{"ORACLE2_5c_dag", GateType::ORACLE, 2, 5, true, 2},
                      WideCase{"ORACLE3_0c", GateType::ORACLE, 3, 0, false, 2},
                      WideCase{"ORACLE3_3c", GateType::ORACLE, 3, 3, false, 1}),
    [](const ::testing::TestParamInfo<WideCase>& i) { return std::string(i.param.name); });

} // namespace
