// CPUQVM<double>::apply_circuit and set_state_and_apply_circuit against a dense reference
// built from each gate's matrix over its qubits in index order, and the inverse property
// of a daggered circuit.
#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/CPUQVM/PrePassSwitch.hpp"
#include "TestUtil.hpp"

#include <algorithm>
#include <numeric>

using namespace Zorvath;
using cd = std::complex<double>;
using State = std::vector<cd>;

// apply_circuit when the simulator holds no amplitudes (new, or after a run).
const char* const kNoCurrentState = "apply_circuit: there is no current state (run hands its final amplitudes to the "
                                    "result and leaves none); set one with init_state";

namespace {

// Applies `u` (2^k x 2^k, lowest listed qubit = least significant bit) on the sorted qubits.
void dense_apply(State& s, const Eigen::MatrixXcd& u, const std::vector<size_t>& sorted)
{
    const size_t k = sorted.size();
    const size_t d = size_t(1) << k;
    size_t mask = 0;
    for (size_t q : sorted)
        mask |= size_t(1) << q;
    std::vector<cd> in(d);
    for (size_t base = 0; base < s.size(); ++base) {
        if (base & mask)
            continue;
        auto index = [&](size_t local) {
            size_t i = base;
            for (size_t j = 0; j < k; ++j)
                if ((local >> j) & 1)
                    i |= size_t(1) << sorted[j];
            return i;
        };
        for (size_t a = 0; a < d; ++a)
            in[a] = s[index(a)];
        for (size_t r = 0; r < d; ++r) {
            cd acc = 0;
            for (size_t c = 0; c < d; ++c)
                acc += u(Eigen::Index(r), Eigen::Index(c)) * in[c];
            s[index(r)] = acc;
        }
    }
}

State reference(const QCircuit& c, State s)
{
    for (const QGate& g : c.gate_operations(false)) {
        std::vector<size_t> q = g.qubits();
        std::sort(q.begin(), q.end());
        dense_apply(s, g.matrix(true), q);
    }
    return s;
}

const GateType kTypes[] = {GateType::X,    GateType::Y,    GateType::Z,     GateType::X1,    GateType::Y1,
                           GateType::Z1,   GateType::H,    GateType::T,     GateType::S,     GateType::P,
                           GateType::RX,   GateType::RY,   GateType::RZ,    GateType::RPHI,  GateType::U1,
                           GateType::U2,   GateType::U3,   GateType::U4,    GateType::CNOT,  GateType::CZ,
                           GateType::CU,   GateType::CP,   GateType::RYY,   GateType::RXX,   GateType::RZZ,
                           GateType::RZX,  GateType::ISWAP, GateType::SQISWAP, GateType::SWAP, GateType::TOFFOLI};

// A gate of a random type on distinct random qubits, sometimes with extra controls and a
// dagger flag; now and then a random 3-qubit oracle.
QGate random_gate(size_t n, std::mt19937_64& rng)
{
    std::vector<size_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    std::uniform_int_distribution<size_t> pick(0, std::size(kTypes));
    const size_t which = pick(rng);
    QGate g;
    size_t used = 0;
    if (which == std::size(kTypes)) {
        std::vector<size_t> qs(perm.begin(), perm.begin() + 3);
        g = Oracle(qs, zv_test::random_unitary(8, rng));
        used = 3;
    } else {
        const GateType t = kTypes[which];
        used = size_t(gate_type_qubit_count(t));
        std::vector<double> params(size_t(gate_type_param_count(t)));
        for (double& p : params)
            p = angle(rng);
        g = QGate(t, std::vector<size_t>(perm.begin(), perm.begin() + used), params);
    }
    if (rng() % 3 == 0 && used < n)
        g.m_controls.push_back(perm[used]);
    if (rng() % 2)
        g.m_dagger = true;
    return g;
}

QCircuit random_circuit(size_t n, size_t gates, std::mt19937_64& rng)
{
    QCircuit c;
    for (size_t i = 0; i < gates; ++i)
        c << random_gate(n, rng);
    return c;
}

State zero_state(size_t n)
{
    State s(size_t(1) << n, 0.0);
    s[0] = 1.0;
    return s;
}

void expect_close(const State& got, const State& want, double tol = 1e-10)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(std::abs(got[i] - want[i]), 0.0, tol) << "amplitude " << i;
}

class ApplyCircuit : public ::testing::TestWithParam<unsigned> {};

TEST_P(ApplyCircuit, MatchesDenseReference)
{
    SCOPED_TRACE(GetParam());
    std::mt19937_64 rng(GetParam());
    const size_t n = 5;
    const QCircuit c = random_circuit(n, 40, rng);
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(n, {}, false);
    const Eigen::VectorXcd v = zv_test::random_state(int(n), rng);
    const State start(v.data(), v.data() + v.size());
    expect_close(qvm.set_state_and_apply_circuit(c, start), reference(c, start));
}

TEST_P(ApplyCircuit, CircuitThenItsDaggerIsIdentity)
{
    SCOPED_TRACE(GetParam());
    std::mt19937_64 rng(GetParam() + 1000);
    const size_t n = 5;
    // Nested structure: a controlled sub-circuit and a daggered sub-circuit among gates.
    QCircuit inner = random_circuit(n - 1, 6, rng);
    inner.add_control({n - 1});
    QCircuit c = random_circuit(n, 10, rng);
    c << inner << random_circuit(n, 5, rng).dagger() << random_circuit(n, 10, rng);
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(n, {}, false);
    const State mid = qvm.apply_circuit(c);
    expect_close(mid, reference(c, zero_state(n)));
    expect_close(qvm.apply_circuit(c.dagger()), zero_state(n));
    // The receiver is unchanged by dagger(): applying c again reaches the same state.
    expect_close(qvm.apply_circuit(c), mid);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ApplyCircuit, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

TEST(ApplyCircuitOrder, OracleOnUnsortedQubitsFollowsTheCircuitModel)
{
    // The executor hands an oracle's stored matrix to the backend; the result must be the
    // same as the gate's matrix over its qubits in index order.
    std::mt19937_64 rng(7);
    QCircuit c;
    c << Oracle({2, 0, 3}, zv_test::random_unitary(8, rng)) << Oracle({3, 1}, zv_test::random_unitary(4, rng));
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(4, {}, false);
    const Eigen::VectorXcd v = zv_test::random_state(4, rng);
    const State start(v.data(), v.data() + v.size());
    expect_close(qvm.set_state_and_apply_circuit(c, start), reference(c, start));
}

TEST(ApplyCircuitOrder, ToffoliFlipsItsLastListedQubit)
{
    // Controls q2 and q0, target q1: |q2 q1 q0> = |101> becomes |111>, whatever the order.
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(3, {}, false);
    QCircuit c;
    c << X(0) << X(2) << QGate(GateType::TOFFOLI, {2, 0, 1}, {});
    const State& s = qvm.apply_circuit(c);
    EXPECT_NEAR(std::abs(s[7] - 1.0), 0, 1e-12);
}

TEST(ApplyCircuitErrors, StateOfAnotherLengthAndGatesPastTheState)
{
    CPUQVM<double> qvm;
    qvm.get_qstate().init_state(2, {}, false);
    QCircuit c;
    c << H(0);
    EXPECT_THROW_MSG(qvm.set_state_and_apply_circuit(c, zero_state(3)), std::runtime_error,
                     "set_state_and_apply_circuit: state has 8 amplitudes but the simulator holds 4");
    QCircuit wide;
    wide << CNOT(0, 2);
    EXPECT_THROW_MSG(qvm.apply_circuit(wide), std::runtime_error,
                     "process_gate: qubit 2 is out of range for a state of 2 qubits");
    // After a run the amplitudes live in the result: the backend holds no state to evolve.
    QProg p;
    p << H(0) << H(1);
    qvm.run(p, 1);
    EXPECT_THROW_MSG(qvm.apply_circuit(c), std::runtime_error, kNoCurrentState);
}

} // namespace

namespace {

size_t g_rewrites = 0;
QProg counting_rewriter(const QProg& p)
{
    ++g_rewrites;
    return p;
}

// Installs the counting rewriter for one test and removes it afterwards.
struct WithRewriter {
    WithRewriter() { g_rewrites = 0, previous = set_program_rewriter(&counting_rewriter); }
    ~WithRewriter() { set_program_rewriter(previous); }
    ProgramRewriter previous;
};

QProg layered_program(size_t n, std::mt19937_64& rng)
{
    QProg p;
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    for (size_t layer = 0; layer < 3; ++layer) {
        for (size_t q = 0; q < n; ++q)
            p << RY(q, angle(rng)) << RZ(q, angle(rng));
        for (size_t q = 0; q + 1 < n; ++q)
            p << CNOT(q, q + 1);
    }
    return p;
}

// Tests of the rewrite's mechanics force its road where the size rules allow it: their programs
// are small enough to run faster as written.
using prepass_testing::PrePassRoad;
using prepass_testing::ScopedPrePassRoad;

TEST(PrePass, LargeRunsAreRewrittenAndFusedWithTheSameEffect)
{
    ScopedPrePassRoad rewrite(PrePassRoad::rewrite);
    std::mt19937_64 rng(11);
    QProg p = layered_program(11, rng);
    p << QMeasure(0, CBit{0, 0}) << QMeasure(10, CBit{0, 1});
    CPUQVM<double> plain;
    {
        const ProgramRewriter installed = set_program_rewriter(nullptr);
        plain.run(p, 10);
        set_program_rewriter(installed);
    }
    {
        WithRewriter hook;
        CPUQVM<double> fused;
        fused.run(p, 10);
        EXPECT_EQ(g_rewrites, 1u);
        expect_close(fused.get_result().final_state, plain.get_result().final_state, 1e-10);
        EXPECT_EQ(fused.get_result().shots, 10u);
    }
}

TEST(PrePass, SkippedForSmallOrUnfusablePrograms)
{
    // Even where the rewrite is forced.
    ScopedPrePassRoad rewrite(PrePassRoad::rewrite);
    std::mt19937_64 rng(12);
    WithRewriter hook;
    CPUQVM<double> qvm;
    qvm.run(layered_program(10, rng), 1); // 10 qubits
    QProg mid = layered_program(11, rng);
    mid << QMeasure(0, CBit{0, 0}) << H(0);
    qvm.run(mid, 1);
    EXPECT_EQ(g_rewrites, 0u);
    // Only qubits 0 and 10 used: still 11 qubits.
    QProg sparse;
    sparse << H(0) << CNOT(0, 10);
    qvm.run(sparse, 1);
    EXPECT_EQ(g_rewrites, 1u);
}

QProg refusing_rewriter(const QProg&) { throw std::runtime_error("rewritten"); }

TEST(PrePass, LargeCircuitApplicationsAreRewritten)
{
    // Gating only: the rewriter refuses; a circuit it is not handed is simulated on the loaded
    // |0...0>.
    auto circuit_of = [](size_t n, size_t gates) {
        QCircuit c;
        for (size_t i = 0; i < gates; ++i)
            c << (i % 2 ? CNOT(i % n, (i + 1) % n) : H(i % n));
        return c;
    };
    const ProgramRewriter previous = set_program_rewriter(&refusing_rewriter);
    for (auto [n, gates, rewritten] : std::vector<std::tuple<size_t, size_t, bool>>{
             {18, 1000, false}, {17, 5000, false}, {18, 1001, true}}) {
        CPUQVM<double> qvm;
        qvm.get_qstate().init_state(n, {}, false);
        if (rewritten)
            EXPECT_THROW_MSG(qvm.apply_circuit(circuit_of(n, gates)), std::runtime_error, "rewritten");
        else
            EXPECT_NO_THROW(qvm.apply_circuit(circuit_of(n, gates))) << n << " " << gates;
    }
    set_program_rewriter(previous);
}

// The gates of every program handed to the rewrite, in order; the rewrite itself is the
// installed one (or none, when the simulator runs without the transpiler).
std::vector<std::vector<QGate>> g_handed;
ProgramRewriter g_installed = nullptr;
QProg recording_rewriter(const QProg& p)
{
    g_handed.push_back(p.gate_operations(false));
    return g_installed ? g_installed(p) : p;
}

// Records, then refuses: nothing is rewritten or applied.
QProg recording_refusal(const QProg& p)
{
    g_handed.push_back(p.gate_operations(false));
    throw std::runtime_error("rewritten");
}

struct Recording {
    explicit Recording(ProgramRewriter hook = &recording_rewriter)
    {
        g_handed.clear(), g_installed = set_program_rewriter(hook);
    }
    ~Recording() { set_program_rewriter(g_installed); }
};

bool same_gate(const QGate& a, const QGate& b)
{
    return a.m_type == b.m_type && a.m_targets == b.m_targets && a.m_controls == b.m_controls &&
           a.m_dagger == b.m_dagger && a.m_parameters == b.m_parameters && a.m_matrix == b.m_matrix;
}

// Gates the rewrite cannot take: the program is split at them, each run between them
// rewritten and fused on its own, and they are applied as they stand.
struct Blocker {
    std::string name;
    QCircuit gate;
};

std::vector<Blocker> blockers()
{
    std::mt19937_64 rng(13);
    auto one = [](const QGate& g) {
        QCircuit c;
        c << g;
        return c;
    };
    Eigen::MatrixXcd half = Eigen::MatrixXcd::Identity(4, 4);
    half(3, 3) = 0.5;
    QCircuit two_qubit;
    two_qubit << CNOT(0, 1) << RY(1, 0.3);
    QCircuit controlled = two_qubit;
    controlled.add_control({2, 3, 4, 5, 6});
    QCircuit under;
    under << controlled;
    return {
        {"X_5_controls", one(QGate(GateType::X, {0}, {1, 2, 3, 4, 5}, {}))},
        {"TOFFOLI_7_more_controls", one(QGate(GateType::TOFFOLI, {0, 1, 2}, {3, 4, 5, 6, 7, 8, 9}, {}))},
        {"ORACLE_6_targets", one(Oracle({0, 1, 2, 3, 4, 5}, zv_test::random_unitary(64, rng)))},
        {"Z_over_11_qubits", one(QGate(GateType::Z, {10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}))},
        {"CNOT_RY_under_5_circuit_controls", under},
        {"P0", one(QGate(GateType::P0, {3}, {}))},
        {"P1_controlled", one(QGate(GateType::P1, {3}, {2}, {}))},
        {"P00", one(QGate(GateType::P00, {3, 4}, {}))},
        {"P11", one(QGate(GateType::P11, {3, 4}, {}))},
        {"non_unitary_ORACLE", one(QGate(half, {3, 4}))},
    };
}

class PrePassSplit : public ::testing::TestWithParam<size_t> {};

// Three runs of narrow gates with the blocking gate twice between them, on n qubits with
// `fill` RZ gates in each run.
QCircuit split_circuit(const QCircuit& blocker, size_t n, size_t fill, std::mt19937_64& rng)
{
    QCircuit c;
    for (size_t part = 0; part < 3; ++part) {
        if (part)
            c << blocker;
        c << random_circuit(5, 20, rng).dagger(); // gates on at most 5 qubits, some with a control
        for (size_t i = 0; i < fill; ++i)
            c << RZ(i % n, 0.1 * double(i + 1));
        c << H(n - 1) << CNOT(n - 1, 0);
    }
    return c;
}

// What the rewrite was handed: three runs, each of the narrow gates between the blocking ones
// exactly, and never a blocking gate.
void expect_handed_runs(const QCircuit& circuit, const QCircuit& blocker)
{
    const std::vector<QGate> all = circuit.gate_operations(false);
    const std::vector<QGate> wide = blocker.gate_operations(false);
    ASSERT_EQ(g_handed.size(), 3u);
    size_t next = 0;
    for (const std::vector<QGate>& run : g_handed) {
        for (const QGate& g : run) {
            ASSERT_LT(next, all.size());
            EXPECT_TRUE(same_gate(g, all[next])) << "gate " << next << " handed as " << g.name();
            ++next;
        }
        next += wide.size(); // the blocking gates follow each run but the last
    }
    EXPECT_EQ(next, all.size() + wide.size());
}

TEST_P(PrePassSplit, RunsBetweenGatesItCannotTakeAreFusedAndEqualGateByGate)
{
    const Blocker b = blockers()[GetParam()];
    SCOPED_TRACE(b.name);
    ScopedPrePassRoad rewrite(PrePassRoad::rewrite);
    std::mt19937_64 rng(GetParam());
    for (const auto& [n, fill] : {std::pair<size_t, size_t>{13, 100}, {18, 340}}) {
        SCOPED_TRACE(n);
        const QCircuit c = split_circuit(b.gate, n, fill, rng);
        const Eigen::VectorXcd v = zv_test::random_state(int(n), rng);
        const State start(v.data(), v.data() + v.size());
        State want;
        {
            const ProgramRewriter installed = set_program_rewriter(nullptr);
            CPUQVM<double> plain;
            plain.get_qstate().init_state(n, start, false);
            want = plain.apply_circuit(c);
            set_program_rewriter(installed);
        }
        Recording hook;
        if (n == 18) { // circuit applications: more than 1000 gates on 18 qubits or more
            CPUQVM<double> qvm;
            qvm.get_qstate().init_state(n, start, false);
            expect_close(qvm.apply_circuit(c), want, 1e-12);
        } else { // runs: 11 qubits or more
            CPUQVM<double> qvm;
            qvm.init_state(start);
            QProg p(c);
            p << QMeasure(0, CBit{0, 0});
            qvm.run(p, 5);
            expect_close(qvm.get_result().final_state, want, 1e-12);
        }
        expect_handed_runs(c, b.gate);
    }
}

// n qubits, `count` random H, CNOT and RZ gates with every `wide_every`-th one a 3-qubit ORACLE
// (none when 0), and `middle` halfway.
QCircuit road_circuit(size_t n, size_t count, size_t wide_every, const QCircuit& middle)
{
    std::mt19937_64 rng(n * 1000 + count);
    QCircuit c;
    for (size_t i = 0; i < count; ++i) {
        if (i == count / 2)
            c << middle;
        std::vector<size_t> q(n);
        std::iota(q.begin(), q.end(), size_t(0));
        std::shuffle(q.begin(), q.end(), rng);
        if (wide_every && i % wide_every == wide_every - 1)
            c << Oracle({q[0], q[1], q[2]}, zv_test::random_unitary(8, rng));
        else if (i % 3 == 0)
            c << H(q[0]);
        else if (i % 3 == 1)
            c << CNOT(q[0], q[1]);
        else
            c << RZ(q[0], 0.1 * double(i));
    }
    return c;
}

TEST(PrePass, RunsAreRewrittenOnlyWhereTheEstimatePays)
{
    // The road the cost estimate chooses, from the program alone: the sizes of the runs handed to
    // the rewrite (a projector splits a program in two). The rewrite costs some microseconds a
    // gate and more for a gate on 3 qubits; the fused walk saves a share of a pass over the state
    // per narrow gate. Every program here is one the size rules let the rewrite take.
    QCircuit p0, none;
    p0 << QGate(GateType::P0, {0}, {});
    struct Case {
        std::string name;
        size_t n, count, wide_every;
        bool split;
        std::vector<size_t> handed;
    };
    const std::vector<Case> cases{
        {"12 qubits, 200 gates, an oracle every 10th", 12, 200, 10, false, {}},
        {"14 qubits, 200 gates, an oracle every 10th, P0", 14, 200, 10, true, {}},
        {"15 qubits, 200 plain gates", 15, 200, 0, false, {}},
        {"16 qubits, 200 plain gates", 16, 200, 0, false, {200}},
        {"16 qubits, 200 plain gates, P0", 16, 200, 0, true, {100, 100}},
        {"17 qubits, 200 plain gates", 17, 200, 0, false, {200}},
        {"17 qubits, 3 plain gates", 17, 3, 0, false, {}},
        {"18 qubits, 1000 plain gates, P0", 18, 1000, 0, true, {500, 500}},
        {"18 qubits, 1000 gates, an oracle every 10th", 18, 1000, 10, false, {1000}},
        {"18 qubits, 1000 gates, an oracle every 2nd", 18, 1000, 2, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const QCircuit c = road_circuit(k.n, k.count, k.wide_every, k.split ? p0 : none);
        QProg p(c);
        p << QMeasure(0, CBit{0, 0});
        Recording hook;
        CPUQVM<double> qvm;
        qvm.run(p, 1);
        std::vector<size_t> sizes;
        for (const std::vector<QGate>& run : g_handed)
            sizes.push_back(run.size());
        EXPECT_EQ(sizes, k.handed);
    }
    // Circuit applications of 18 qubits and more than 1000 gates follow the same estimate, on the
    // qubits of the circuit, whatever the state they evolve.
    for (const auto& [wide_every, state_qubits, handed] :
         {std::tuple<size_t, size_t, size_t>{0, 18, 1001}, {5, 18, 0}, {5, 22, 0}, {0, 22, 1001}}) {
        SCOPED_TRACE(std::to_string(wide_every) + " " + std::to_string(state_qubits));
        Recording hook(&recording_refusal);
        CPUQVM<double> qvm;
        qvm.get_qstate().init_state(state_qubits, {}, false);
        const QCircuit c = road_circuit(18, 1001, wide_every, none);
        if (handed) {
            EXPECT_THROW_MSG(qvm.apply_circuit(c), std::runtime_error, "rewritten");
            ASSERT_EQ(g_handed.size(), 1u);
            EXPECT_EQ(g_handed[0].size(), handed);
        } else {
            qvm.apply_circuit(c);
            EXPECT_TRUE(g_handed.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blockers, PrePassSplit, ::testing::Range(size_t(0), blockers().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return blockers()[info.param].name; });

// A circuit long enough for the rewrite on 18 qubits, holding `gate` among 1001 RZ gates.
QCircuit long_circuit_with(const QCircuit& gate)
{
    QCircuit c;
    c << gate;
    for (size_t i = 0; i < 1001; ++i)
        c << RZ(i % 18, 0.1);
    return c;
}

TEST(PrePass, GatesOnMoreThanFiveQubitsAreNeverRewritten)
{
    // Controls count, from the gate or from the circuits around it. The test-only switch
    // restores the former rule, under which they were rewritten with the rest.
    std::mt19937_64 rng(14);
    auto controlled = [](QCircuit inner, std::vector<size_t> controls) {
        QCircuit outer;
        outer << inner.add_control(controls);
        return outer;
    };
    auto one = [](const QGate& g) {
        QCircuit c;
        c << g;
        return c;
    };
    QCircuit two_qubit;
    two_qubit << CNOT(0, 1) << RY(1, 0.3);
    const std::vector<std::tuple<std::string, QCircuit, bool>> cases{
        {"X, 4 controls (5 qubits)", one(QGate(GateType::X, {0}, {1, 2, 3, 4}, {})), true},
        {"ORACLE, 2 targets, 3 controls", one(Oracle({5, 6}, zv_test::random_unitary(4, rng)).control({0, 1, 2})), true},
        {"X, 5 controls", one(QGate(GateType::X, {0}, {1, 2, 3, 4, 5}, {})), false},
        {"TOFFOLI, 7 more controls", one(QGate(GateType::TOFFOLI, {0, 1, 2}, {3, 4, 5, 6, 7, 8, 9}, {})), false},
        {"ORACLE, 5 targets, 7 controls",
         one(Oracle({10, 11, 12, 13, 14}, zv_test::random_unitary(32, rng)).control({0, 1, 2, 3, 4, 5, 6})), false},
        {"6-qubit ORACLE", one(Oracle({0, 1, 2, 3, 4, 5}, zv_test::random_unitary(64, rng))), false},
        {"CNOT under 4 circuit controls", controlled(two_qubit, {2, 3, 4, 5}), false},
        {"CNOT under 3 circuit controls", controlled(two_qubit, {2, 3, 4}), true},
        {"nested twice, 2 + 2 circuit controls", controlled(controlled(two_qubit, {2, 3}), {4, 5}), false},
    };
    Recording hook(&recording_refusal);
    for (bool former_rule : {false, true}) {
        const bool saved = prepass_testing::set_circuit_prepass_takes_wide_gates(former_rule);
        for (const auto& [name, gate, narrow] : cases) {
            SCOPED_TRACE(name + (former_rule ? " (former rule)" : ""));
            g_handed.clear();
            CPUQVM<double> qvm;
            qvm.get_qstate().init_state(18, {}, false);
            EXPECT_THROW_MSG(qvm.apply_circuit(long_circuit_with(gate)), std::runtime_error, "rewritten");
            // The gates lead the circuit: handed with the RZ gates, or (the gates on more than
            // 5 qubits, and a narrow one between them) left before them.
            const std::vector<QGate> gates = gate.gate_operations(false);
            size_t leading = 0;
            if (!former_rule)
                for (size_t i = 0; i < gates.size(); ++i)
                    if (gates[i].qubits_num() > 5)
                        leading = i + 1;
            ASSERT_EQ(g_handed.size(), 1u);
            EXPECT_EQ(g_handed[0].size(), 1001 + gates.size() - leading);
            EXPECT_EQ(leading == 0, narrow || former_rule);
        }
        prepass_testing::set_circuit_prepass_takes_wide_gates(saved);
    }
}

} // namespace
