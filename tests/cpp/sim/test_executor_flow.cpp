// QProgProcessor: measure-at-end analysis, qif and qwhile semantics (the loop cap), the
// walk over daggered and controlled circuits, and the base operations' refusals.
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Core/QuantumMachine/QProgProcessor.hpp"
#include "TestUtil.hpp"

#include <string>

using namespace Zorvath;

namespace {

// The leading 0 in the CBit is the same for every measurement here, so tests pick a classical bit
// by its second number alone.
QMeasure M(size_t q, size_t c) { return QMeasure(q, CBit{0, c}); }

// Records the gates it receives (name, dagger with the processor's flag, sorted controls
// with the control stack) and answers classical-bit reads from a script: the first
// `true_reads` reads are all true, later ones all false.
class Recorder : public QProgProcessor {
public:
    Recorder() { reset_processor(); }
    // A log entry such as "Hc2c4t0" combines the gate's own control 2 with control 4 from the
    // stack. Controls are sorted, so their order cannot affect a comparison, while targets keep
    // the gate's order.
    void process_gate(const QGate& g) override
    {
        // The two flags are compared, not or-ed: a daggered gate met while the processor's flag is
        // also set logs without "+", because two adjoints cancel.
        std::string s = g.m_name + (g.m_dagger != dagger ? "+" : "");
        std::vector<size_t> c = g.m_controls;
        c.insert(c.end(), control_stack.begin(), control_stack.end());
        std::sort(c.begin(), c.end());
        for (size_t q : c)
            s += "c" + std::to_string(q);
        for (size_t q : g.m_targets)
            s += "t" + std::to_string(q);
        log.push_back(s);
    }
    // The log holds a measurement only when the analysis has ruled out deferring it; otherwise it
    // goes to the recorded qubit and bit lists. The classical bit is not logged.
    void process_measure(const QMeasure& m) override
    {
        if (measure_at_end)
            record_measure(m);
        else
            log.push_back("M" + std::to_string(m.m_qubit));
    }
    // One call is one read however many bits it asks for, and the bit numbers are ignored. The
    // counter rises before the comparison, so with true_reads = 3 calls 1 to 3 answer true and
    // call 4 answers false.
    std::vector<bool> get_cbit_vals(const std::vector<size_t>& cbits) override
    {
        ++reads;
        return std::vector<bool>(cbits.size(), reads <= true_reads);
    }
    std::vector<std::string> log;
    // Nothing here sets the count back, so a script needs a fresh Recorder.
    size_t reads = 0;
    size_t true_reads = 0;
};

// Only the abstract operations; the base versions of the rest stay.
class Bare : public QProgProcessor {
public:
    void process_gate(const QGate&) override {}
    void process_measure(const QMeasure&) override {}
};

TEST(MeasureAtEnd, DeferrableMeasurementsAreRecorded)
{
    Recorder r;
    QProg p;
    p << H(0) << M(0, 0) << X(1) << M(1, 1);
    r.pre_process_operations(p.expanded_operations());
    EXPECT_TRUE(r.measure_at_end);
    EXPECT_EQ(r.measured_qubits, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(r.measured_cbits, (std::vector<size_t>{0, 1}));

    Recorder later;
    QProg same_bit;
    // The second measurement overwrites classical bit 0, so the pair (0, 0) must drop out and bit
    // 0 belongs to qubit 1. Qubit 1 then appears twice, once for each bit it feeds; entries of the
    // two lists pair up by index.
    same_bit << M(0, 0) << M(1, 0) << M(1, 2);
    later.pre_process_operations(same_bit.expanded_operations());
    EXPECT_EQ(later.measured_qubits, (std::vector<size_t>{1, 1}));
    EXPECT_EQ(later.measured_cbits, (std::vector<size_t>{0, 2}));
}

TEST(MeasureAtEnd, GateOnMeasuredQubitClearsIt)
{
    QCircuit controlled;
    controlled << X(3);
    controlled.add_control({0});
    // Three ways to touch the measured qubit 0: as a target, as a gate's control, and as a control
    // of a whole circuit whose gate acts on qubit 3 alone.
    std::vector<QProgNode> tails{QProgNode(X(0)), QProgNode(CNOT(0, 2)), QProgNode(controlled)};
    for (const QProgNode& tail : tails) {
        Recorder r;
        std::vector<QProgNode> ops{QProgNode(M(0, 0)), tail, QProgNode(M(1, 1))};
        r.pre_process_operations(ops);
        EXPECT_FALSE(r.measure_at_end) << tail.index();
        EXPECT_EQ(r.measured_qubits, std::vector<size_t>{0}); // stops at the gate
    }
    Recorder untouched;
    untouched.pre_process_operations({QProgNode(M(0, 0)), QProgNode(CNOT(1, 2))});
    EXPECT_TRUE(untouched.measure_at_end);
}

TEST(MeasureAtEnd, KrausOperationRefused)
{
    Recorder r;
    // The operator is the identity matrix, so the refusal comes from the kind of node and not from
    // its effect on the state.
    EXPECT_THROW_MSG(r.pre_process_operations({QProgNode(KarusOperation{{0}, {{1, 0, 0, 1}}})}), std::runtime_error,
                     "invalid node.");
}

TEST(Processor, BaseOperationsRefuse)
{
    Bare b;
    EXPECT_THROW_MSG(b.process_karus(KarusOperation{{0}, {}}), std::runtime_error, "must be implemented by subclass.");
    EXPECT_THROW_MSG(b.get_cbit_vals({0}), std::runtime_error, "must be implemented by subclass.");
}

TEST(Processor, DaggeredCircuitsApplyEachItemsOwnAdjointInOrder)
{
    const QGate s(GateType::S, {0}, {});
    const QGate t(GateType::T, {1}, {});
    QCircuit ab;
    ab << s << t;

    Recorder top;
    // The adjoint of S then T is T adjoint then S adjoint, so both the order and the flags must
    // change.
    top.process_circuit(ab.dagger());
    EXPECT_EQ(top.log, (std::vector<std::string>{"T+t1", "S+t0"}));

    Recorder twice; // daggered circuit inside a daggered circuit: the flags cancel
    QCircuit outer;
    outer << ab.dagger();
    twice.process_circuit(outer.dagger());
    EXPECT_EQ(twice.log, (std::vector<std::string>{"St0", "Tt1"}));

    // Items added after a toggle keep their own flag: [E, C+, B+, A+, D] per the runs.
    QCircuit c;
    c << QGate(GateType::H, {0}, {}) << QGate(GateType::X, {1}, {}) << QGate(GateType::Y, {2}, {});
    c.toggle_dagger();
    c << QGate(GateType::Z, {0}, {});
    c.toggle_dagger();
    c << QGate(GateType::S, {1}, {});
    c.toggle_dagger();
    Recorder mixed;
    mixed.process_circuit(c);
    // A toggle affects just the items already present. H, X and Y see three toggles, Z two and S
    // one, so Z alone ends undaggered. Reversing the list at each toggle gives the order: H X Y,
    // then Y X H Z, then Z H X Y S, then S Y X H Z.
    EXPECT_EQ(mixed.log, (std::vector<std::string>{"S+t1", "Y+t2", "X+t1", "H+t0", "Zt0"}));

    // Circuit-wide controls reach only the items present when they were added.
    QCircuit ctl;
    ctl << QGate(GateType::H, {0}, {});
    ctl.add_control({2});
    ctl << QGate(GateType::X, {1}, {});
    Recorder controlled;
    // Setting the stack by hand imitates an enclosing controlled circuit: qubit 4 must reach both
    // gates, and qubit 2 the H alone.
    controlled.control_stack = {4};
    controlled.process_circuit(ctl);
    EXPECT_EQ(controlled.log, (std::vector<std::string>{"Hc2c4t0", "Xc4t1"}));
}

// Branches and loop bodies are programs themselves, so a single gate has to be wrapped.
QProg program_of(const QGate& g)
{
    QProg p;
    p << g;
    return p;
}

struct QifCase {
    size_t true_reads;
    std::vector<std::string> log;
};

class Qif : public ::testing::TestWithParam<QifCase> {};

TEST_P(Qif, FirstHoldingBranchRunsAlone)
{
    QProg branch = QProg::make_branch_program();
    branch.add_condition_branch(CBitConditionExpression{{0}, false, 1}, program_of(X(0)));
    branch.add_condition_branch(CBitConditionExpression{{1}, false, 2}, program_of(Y(0)));
    // With the flag set the condition holds without a read, which makes this the fallback when
    // both scripted reads are false.
    branch.add_condition_branch(CBitConditionExpression{{2}, true, 3}, program_of(Z(0)));
    branch.finished_branch();
    Recorder r;
    r.true_reads = GetParam().true_reads;
    r.execute_control_flow(branch);
    EXPECT_EQ(r.log, GetParam().log);
}

// Reads: branch 0 first, then branch 1; branch 2 is unconditional.
INSTANTIATE_TEST_SUITE_P(Branches, Qif,
                         ::testing::Values(QifCase{1, {"Xt0"}}, QifCase{0, {"Zt0"}}, QifCase{5, {"Xt0"}}));

TEST(Qif, ConditionsOnRealBits)
{
    // c0 false, c1 true: only operation 1 runs; with both true only operation 0.
    for (bool c0 : {false, true}) {
        QProg branch = QProg::make_branch_program();
        branch.add_condition_branch(CBitConditionExpression{{0}, false, 1}, program_of(X(2)));
        branch.add_condition_branch(CBitConditionExpression{{1}, false, 2}, program_of(X(3)));
        branch.finished_branch();
        QProg prog;
        if (c0)
            prog << X(0);
        // The bits must be measured before the branch reads them. The last two measurements show
        // which X ran.
        prog << X(1) << M(0, 0) << M(1, 1) << branch << M(2, 2) << M(3, 3);
        CPUQVM<double> qvm;
        qvm.run(prog, 5);
        const auto& counts = qvm.get_result().outcome_counts;
        ASSERT_EQ(counts.size(), 1u);
        // Keys read c3 c2 c1 c0. With c0 true, q0 and q1 are 1 and the first branch flips q2,
        // giving 0111; otherwise q1 is 1 and the second branch flips q3, giving 1010. Nothing is
        // random, so all five shots share one key.
        EXPECT_EQ(counts.begin()->first, c0 ? "0111" : "1010");
        EXPECT_EQ(counts.begin()->second, 5u);
    }
}

TEST(Qif, Refusals)
{
    Recorder r;
    QProg plain;
    EXPECT_THROW_MSG(r.execute_qif(plain), std::runtime_error,
                     "The prog is not branch qprog. Shouldn't use branch_exps()");
    QProg missing = QProg::make_branch_program();
    // Writing to the branch info directly leaves a condition with no operation behind it. Its flag
    // makes it hold, so execution reaches the failing lookup.
    missing.m_branch_info->branch_exps.push_back(CBitConditionExpression{{}, true, 9});
    EXPECT_THROW_MSG(r.execute_qif(missing), std::out_of_range, "invalid vector subscript");
    QProg not_prog = QProg::make_branch_program();
    not_prog.m_branch_info->branch_exps.push_back(CBitConditionExpression{{}, true, 9});
    // Here the operation exists but is a bare gate where the branch needs a program.
    not_prog.m_operations.emplace_back(X(0));
    EXPECT_THROW(r.execute_qif(not_prog), std::bad_variant_access);
}

struct LoopCase {
    size_t true_reads;
    size_t body_runs;
    bool throws;
};

class Qwhile : public ::testing::TestWithParam<LoopCase> {};

TEST_P(Qwhile, BodyRunsWhileConditionHoldsUpToTheCap)
{
    // The condition names two bits, but both come from one read, so below the cap the number of
    // body runs equals true_reads.
    const QProg loop = QProg::make_loop_program(CBitConditionExpression{{0, 1}, false, 1}, program_of(H(0)));
    Recorder r;
    r.true_reads = GetParam().true_reads;
    if (GetParam().throws)
        EXPECT_THROW_MSG(r.execute_control_flow(loop), std::runtime_error,
                         "Warrning: The loop body of qwhile node has been processed max_loop_times(10000).");
    else
        r.execute_control_flow(loop);
    // This is checked after a throw too: the 10000 passes before the exception stay in the log.
    EXPECT_EQ(r.log.size(), GetParam().body_runs);
}

// The cases straddle the cap. With 9999 true reads the next read is false and the loop ends
// normally. With 10000 the loop throws after its 10000th pass, although the next read would have
// been false. The largest size_t keeps the condition true throughout, so the cap alone stops it.
INSTANTIATE_TEST_SUITE_P(Loops, Qwhile,
                         ::testing::Values(LoopCase{0, 0, false}, LoopCase{3, 3, false}, LoopCase{9999, 9999, false},
                                           LoopCase{10000, 10000, true}, LoopCase{size_t(-1), 10000, true}));

TEST(Qwhile, UnsetBitNeverRunsAndMeasuredLoopCounts)
{
    // On the simulator: an unset bit reads false; a loop that flips q0 back to 0 and
    // re-measures it runs exactly once.
    QProg body;
    // X(1) leaves a trace of each pass: q1 holds the parity of the number of passes.
    body << X(0) << M(0, 0) << X(1);
    QProg never;
    never << QProg::make_loop_program(CBitConditionExpression{{3}, false, 1}, body) << M(1, 1);
    CPUQVM<double> qvm;
    qvm.run(never, 3);
    // The key has one digit because M(1, 1) is the only measurement reached; a pass through the
    // body would have written bit 0 as well.
    EXPECT_EQ(qvm.get_result().outcome_counts.at("0"), 3u);

    QProg once;
    // The first pass sets q0 and c0 to 0 and q1 to 1, so the loop stops and the key c1 c0 is 10. A
    // second pass would have flipped q1 back to 0.
    once << X(0) << M(0, 0) << QProg::make_loop_program(CBitConditionExpression{{0}, false, 1}, body) << M(1, 1);
    qvm.run(once, 3);
    EXPECT_EQ(qvm.get_result().outcome_counts.at("10"), 3u);

    QProg forever;
    QProg stay;
    // Measuring q0 again without flipping it returns 1 each time, so the condition never turns
    // false and the run must end at the cap.
    stay << M(0, 0);
    forever << X(0) << M(0, 0) << QProg::make_loop_program(CBitConditionExpression{{0}, false, 1}, stay);
    EXPECT_THROW_MSG(qvm.run(forever, 1), std::runtime_error,
                     "Warrning: The loop body of qwhile node has been processed max_loop_times(10000).");
}

} // namespace
