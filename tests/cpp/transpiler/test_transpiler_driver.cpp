// The transpiler driver: option checks and their texts, the static pipeline as a circuit
// optimiser, and the segment-wise path for qif/qwhile programs and Kraus operations.
#include <functional>
#include <thread>

#include "TranspilerTestUtil.hpp"
#include "Transpiler/Transpiler.hpp"

using namespace Zorvath;
using namespace zv_tr_test;

namespace {

// Runs whole programs through the transpiler and checks the error texts, the unitary of the result
// and the structure that control flow leaves behind. Static programs pass through five pipeline
// stages as one circuit; their output is turned back into a matrix and compared with that of the
// input. Programs with qif, qwhile or Kraus operations are cut into segments, each sent through
// the pipeline separately under one shared qubit mapping. The last tests replace the routing stage
// with a probe, which records what each segment receives or alters the mapping to trigger the
// consistency errors.
QProg prog_of(const std::vector<QGate>& gates)
{
    QProg p;
    for (const QGate& g : gates)
        p << g;
    return p;
}

// Ten qubits exceed the eight that the mapping error lists, so the shortened form of the text gets
// tested.
QProg ten_qubits()
{
    QProg p;
    for (size_t q = 0; q < 10; ++q)
        p << H(q);
    return p;
}

// The branch has to be closed with finished_branch after its condition and body are added. The id
// lets a test recognise the condition in the output.
QProg qif_of(const QProg& body, std::uint64_t id = 1)
{
    QProg branch = QProg::make_branch_program();
    branch.add_condition_branch(CBitConditionExpression{{0}, false, id}, body);
    branch.finished_branch();
    return branch;
}

TEST(TranspilerDriver, PipelineOrder)
{
    Transpiler t;
    ASSERT_EQ(t.pipeline().size(), 5u);
    // The pipeline holds addresses of the passes inside this same transpiler, and the order is
    // fixed by index. The probe tests below rely on slot 3 being routing.
    EXPECT_EQ(t.pipeline()[0], &t.m_passes.init_pass);
    EXPECT_EQ(t.pipeline()[1], &t.m_passes.pre_optimization_pass);
    EXPECT_EQ(t.pipeline()[2], &t.m_passes.layout_pass);
    EXPECT_EQ(t.pipeline()[3], &t.m_passes.routing_pass);
    EXPECT_EQ(t.pipeline()[4], &t.m_passes.post_optimization_pass);
    EXPECT_TRUE(t.m_passes.pre_optimization_pass.is_pre);
    EXPECT_FALSE(t.m_passes.post_optimization_pass.is_pre);
}

TEST(TranspilerDriver, BoundedListTexts)
{
    std::vector<size_t> ten(10);
    for (size_t i = 0; i < 10; ++i)
        ten[i] = i;
    // The limit cuts only the printed items; the size is still that of the full list. Inner lists
    // are printed in round brackets, the outer one in square brackets.
    EXPECT_EQ(format_bounded_list(ten, 8), "[0,1,2,3,4,5,6,7,...], size=10");
    EXPECT_EQ(format_bounded_list(std::vector<std::vector<int>>{}, 4), "[], size=0");
    EXPECT_EQ(format_bounded_list(std::vector<std::vector<int>>{{0, -1}, {2, 3}}, 4), "[(0,-1),(2,3)], size=2");
    EXPECT_EQ(format_bounded_list(std::vector<std::string>{"CNOT", "U3"}, 16), "[CNOT,U3], size=2");
}

TEST(TranspilerDriver, OptionErrors)
{
    Transpiler t;
    const QProg p = prog_of({H(0), CNOT(0, 1)});
    EXPECT_THROW_MSG(t.transpile(p, {}, {}, 2, {}, "light_sabre", "fidelity", ExecutionOptions(), 1.0),
                     std::invalid_argument, "unsupported optimization_method: fidelity");
    // NaN compares false with both bounds, so a check that only looks for values below 0 or above
    // 1 would let it through.
    for (double bad : {std::nan(""), 1.5, -0.1, double(INFINITY)})
        EXPECT_THROW_MSG(t.transpile(p, {}, {}, 2, {}, "light_sabre", "default", ExecutionOptions(), bad),
                         std::invalid_argument, "approximation_degree must be None or a finite value in [0, 1]");
    // Both ends of the range are allowed, and an empty optional is accepted as no value given.
    for (std::optional<double> fine : {std::optional<double>(0.0), std::optional<double>(1.0), std::optional<double>()})
        EXPECT_NO_THROW(t.transpile(p, {}, {}, 2, {}, "light_sabre", "default", ExecutionOptions(), fine));
    // The message names the first unsupported gate but prints the whole basis, including the valid
    // CNOT.
    EXPECT_THROW_MSG(t.transpile(p, {}, {}, 2, {"CNOT", "NOTAGATE"}), std::runtime_error,
                     "Transpiler: unsupported basic gate 'NOTAGATE'. basic_gates=[CNOT,NOTAGATE], size=2.");
}

TEST(TranspilerDriver, InitialMappingErrors)
{
    Transpiler t;
    // Physical qubit 2 is not on this chip either, so this also fixes the order of the checks: the
    // size mismatch is reported first.
    EXPECT_THROW_MSG(t.transpile(ten_qubits(), {{0, 1}}, {{0, 0}, {1, 1}, {2, 2}}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: init_mapping size mismatch. init_mapping_size=3, "
                     "prog_qubits=[0,1,2,3,4,5,6,7,...], size=10.");
    const QProg one = prog_of({H(0)});
    // A mapping given without any topology is refused, even when it is the identity.
    EXPECT_THROW_MSG(t.transpile(one, {}, {{0, 0}}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: physical qubit is not in chip topology. physical_qubit=0, "
                     "topology_edges=[], size=0.");
    // Six edges exceed the limit of four used for topology lists in the error text.
    const std::vector<std::vector<int>> six = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}};
    EXPECT_THROW_MSG(t.transpile(one, six, {{0, 9}}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: physical qubit is not in chip topology. physical_qubit=9, "
                     "topology_edges=[(0,1),(1,2),(2,3),(3,4),...], size=6.");
    EXPECT_THROW_MSG(t.transpile(one, six, {{3, 2}}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: logical qubit is not in program. logical_qubit=3, prog_qubits=[0], size=1.");
    // A negative logical qubit must appear in the text as -1, not wrapped to a large unsigned
    // number.
    EXPECT_THROW_MSG(t.transpile(one, six, {{-1, 2}}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: logical qubit is not in program. logical_qubit=-1, prog_qubits=[0], size=1.");
    const QProg two = prog_of({CNOT(0, 1)});
    // The size, both logical qubits and physical qubit 2 are all valid here, so only the clash
    // between the two entries can be refused.
    EXPECT_THROW_MSG(t.transpile(two, six, {{0, 2}, {1, 2}}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: init_mapping must map logical qubits to distinct physical qubits. "
                     "duplicate_physical_qubit=2.");
}

TEST(TranspilerDriver, EmptyProgramGivesEmptyProgram)
{
    Transpiler t;
    EXPECT_TRUE(t.transpile(QProg(), {}, {}, 2, {}).m_operations.empty());
}

TEST(TranspilerDriver, RandomProgramsKeepTheirUnitaryAtEveryLevel)
{
    std::mt19937_64 rng(41);
    for (int trial = 0; trial < 8; ++trial) {
        // The qubit count cycles through 3, 4 and 5, so qubits 0 to 2 exist for the controlled
        // gate added below.
        const size_t n = 3 + trial % 3;
        std::vector<QGate> gates = random_gates(n, 30, rng, true);
        // A daggered X with two controls guarantees a gate on three qubits, so the width check
        // below fails unless every level, 0 included, breaks wide gates down.
        gates.push_back(X(0).control({1, 2}).dagger());
        const QProg p = prog_of(gates);
        const Eigen::MatrixXcd want = prog_unitary(p, n);
        for (int level : {0, 1, 2}) {
            // A new transpiler for each level keeps state from one level out of the next.
            Transpiler t;
            const QProg out = t.transpile(p, {}, {}, level, {});
            const std::vector<QGate> got = out.gate_operations(false);
            EXPECT_LE(max_gate_width(got), 2u);
            EXPECT_LT(phase_distance(gates_unitary(got, n), want), 1e-8) << "level " << level;
            if (level == 2) {
                // Nothing left to consolidate: no pair of two-qubit gates is a block.
                DAGQCircuit dag;
                dag.from_qprog(out);
                dag.build();
                // Summing the comparison counts the two-qubit gates in a block. One is fine; two
                // would mean that a block which could still be merged was left in the output.
                for (const DAGBlock& b : dag.collect_2q_blocks()) {
                    size_t two = 0;
                    for (std::uint64_t id : b.ids)
                        two += dag.vertex(id)->gate.qubits_num() == 2;
                    EXPECT_LT(two, 2u);
                }
            }
        }
        EXPECT_EQ(p.gate_operations(false).size(), gates.size()); // argument unchanged
    }
}

TEST(TranspilerDriver, EveryGateTypeWithControlsAndDaggers)
{
    std::mt19937_64 rng(77);
    for (int trial = 0; trial < 3; ++trial) {
        const size_t n = 5;
        QProg p;
        for (const QGate& g : all_type_gates(n, 2, rng))
            p << g;
        const Eigen::MatrixXcd want = prog_unitary(p, n);
        Transpiler t;
        const std::vector<QGate> got = t.transpile(p, {}, {}, 2, {}).gate_operations(false);
        std::vector<QGate> unitary_part;
        for (const QGate& g : got) {
            // A barrier has no matrix and may span more than two qubits, so it is left out of both
            // the width check and the product.
            if (g.gate_type() == GateType::BARRIER)
                continue;
            EXPECT_LE(g.qubits_num(), 2u) << g.name();
            unitary_part.push_back(g);
        }
        EXPECT_LT(phase_distance(gates_unitary(unitary_part, n), want), 1e-8) << "trial " << trial;
    }
}

TEST(TranspilerDriver, GlobalPhaseDroppedByTheOptimisationIsReported)
{
    // The input equals e^{i global_phase} times the output, phase included; the simulator's
    // rewrite puts that phase back. CNOT RZ(2 pi) CNOT is -1 and leaves no gate.
    std::mt19937_64 rng(43);
    // RZ(2 pi) is minus the identity, so the two CNOTs meet and cancel, leaving a phase of pi to
    // report. H(2) keeps the output from being empty.
    std::vector<std::pair<std::vector<QGate>, size_t>> cases{
        {{CNOT(0, 1), RZ(1, 2 * kPi), CNOT(0, 1), H(2)}, 3}};
    for (int trial = 0; trial < 6; ++trial) {
        const size_t n = 3 + trial % 3;
        std::vector<QGate> gates = random_gates(n, 30, rng, true);
        // Each neighbouring pair adds another factor of -1 this way. RZ commutes with CZ, so the
        // second half of the group can shrink to the rotation alone.
        for (size_t q = 0; q + 1 < n; ++q)
            for (const QGate& g : {CNOT(q, q + 1), RZ(q + 1, 2 * kPi), CNOT(q, q + 1), CZ(q, q + 1),
                                   RZ(q, 0.3 * double(q + 1)), CZ(q, q + 1)})
                gates.push_back(g);
        cases.emplace_back(gates, n);
    }
    for (auto& [gates, n] : cases) {
        const QProg p = prog_of(gates);
        const Eigen::MatrixXcd want = prog_unitary(p, n);
        // The phase belongs to the transpiler object, so it is read from the same instance, and
        // only after transpile has returned.
        Transpiler t;
        const Eigen::MatrixXcd got = gates_unitary(t.transpile(p, {}, {}, 2, {}).gate_operations(false), n);
        // The largest entry of the difference is compared, with no allowance for a phase: a wrong
        // sign alone would give an error of up to 2.
        EXPECT_LT((std::polar(1.0, t.global_phase()) * got - want).cwiseAbs().maxCoeff(), 1e-9);
        // No phase is multiplied in here, because the simulator's rewrite must already equal the
        // input exactly.
        const Eigen::MatrixXcd rewritten = gates_unitary(transpile_for_simulator(p).gate_operations(false), n);
        EXPECT_LT((rewritten - want).cwiseAbs().maxCoeff(), 1e-9);
    }
}

TEST(TranspilerDriver, ConcurrentCallsOnSeveralThreads)
{
    // Simulators on several threads each run their own pre-pass; they share only the thread
    // budget, the CZ-basis decomposer and the equivalence library.
    const size_t n = 4;
    std::vector<QProg> progs;
    std::vector<Eigen::MatrixXcd> wants;
    std::mt19937_64 rng(91);
    for (int i = 0; i < 6; ++i) {
        QProg p;
        for (const QGate& g : random_gates(n, 60, rng, true))
            p << g;
        wants.push_back(prog_unitary(p, n));
        progs.push_back(p);
    }
    // The slots exist before any thread starts, so each thread writes only its own element and the
    // vector never reallocates under them.
    std::vector<std::vector<QGate>> outs(progs.size());
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while threads run; the vectors
    // are captured by reference and outlive the threads.
    for (size_t i = 0; i < progs.size(); ++i)
        threads.emplace_back([&, i] {
            outs[i] = transpile_for_simulator(progs[i]).gate_operations(false);
            // Odd threads overwrite the simulator result with a full run on a line of four qubits
            // in the basis CZ and U3, so both entry points run at the same time.
            if (i % 2)
                outs[i] = Transpiler().transpile(QProg(progs[i]), {{0, 1}, {1, 2}, {2, 3}},
                                                 {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 2, {"CZ", "U3"})
                              .gate_operations(false);
        });
    // All threads must be joined before the results are read, and a std::thread destroyed while
    // still joinable would end the process.
    for (std::thread& t : threads)
        t.join();
    // Programs 0, 2 and 4 hold simulator output and are compared by unitary; 1, 3 and 5 are
    // checked only for their gate set.
    for (size_t i = 0; i < progs.size(); i += 2)
        EXPECT_LT(phase_distance(gates_unitary(outs[i], n), wants[i]), 1e-8) << i;
    for (size_t i = 1; i < progs.size(); i += 2)
        for (const QGate& g : outs[i])
            EXPECT_TRUE(g.gate_type() == GateType::CZ || g.gate_type() == GateType::U3) << g.name();
}

TEST(TranspilerDriver, LevelZeroKeepsPairsLevelTwoCancelsThem)
{
    const QProg p = prog_of({CNOT(0, 1), CNOT(0, 1), H(2)});
    Transpiler t;
    // Level 0 leaves all three operations; at level 2 the CNOT pair disappears and only H(2)
    // remains.
    EXPECT_EQ(t.transpile(p, {}, {}, 0, {}).m_operations.size(), 3u);
    EXPECT_EQ(t.transpile(p, {}, {}, 2, {}).m_operations.size(), 1u);
    // A level above the range is an error and is not lowered to 2.
    EXPECT_THROW_MSG(t.transpile(p, {}, {}, 3, {}), std::invalid_argument,
                     "OptimizationPass: optimization_level only supports 0, 1, 2");
}

TEST(TranspilerDriver, MeasurementsStayInPlace)
{
    QProg p;
    // The two CNOTs after the first measurement cancel each other. The first CNOT must stay in
    // front of that measurement, so five operations become CNOT, measure, measure.
    p << CNOT(0, 1) << QMeasure(1, CBit{0, 5}) << CNOT(0, 1) << CNOT(0, 1) << QMeasure(0, CBit{0, 2});
    Transpiler t;
    const QProg out = t.transpile(p, {}, {}, 2, {});
    ASSERT_EQ(out.m_operations.size(), 3u);
    EXPECT_EQ(std::get<QGate>(out.m_operations[0]).gate_type(), GateType::CNOT);
    const QMeasure& m1 = std::get<QMeasure>(out.m_operations[1]);
    EXPECT_EQ(m1.qubit(), 1u);
    // The classical bits 5 and 2 differ from the qubit numbers, so a mix-up of the two would show.
    EXPECT_EQ(m1.cbit().index, 5u);
    EXPECT_EQ(std::get<QMeasure>(out.m_operations[2]).cbit().index, 2u);
}

TEST(TranspilerDynamic, QifSegmentsAreTranspiledSeparately)
{
    QProg body;
    body << X(1) << CNOT(1, 2) << CNOT(1, 2);
    QProg p;
    // The qif cuts the program into H(0), the branch body and the last three CNOTs, and no gate
    // may be merged across it.
    p << H(0) << qif_of(body, 7) << CNOT(0, 1) << CNOT(0, 1) << CNOT(1, 0);
    Transpiler t;
    const QProg out = t.transpile(p, {}, {}, 2, {});
    // The outer program carries the control-flow flag but stays PLAIN; only the nested program has
    // the kind BRANCH.
    EXPECT_TRUE(out.m_has_control_flow);
    EXPECT_EQ(out.kind(), QProg::PLAIN);
    ASSERT_EQ(out.m_operations.size(), 3u);
    EXPECT_EQ(std::get<QGate>(out.m_operations[0]).gate_type(), GateType::H);
    const QProg& qif = std::get<QProg>(out.m_operations[1]);
    EXPECT_EQ(qif.kind(), QProg::BRANCH);
    ASSERT_EQ(qif.branch_exps().size(), 1u);
    // The condition must come through unchanged, with its id and classical bits, although the body
    // is rebuilt.
    EXPECT_EQ(qif.branch_exps()[0].id, 7u);
    EXPECT_EQ(qif.branch_exps()[0].cbits, (std::vector<size_t>{0}));
    const QProg& tbody = std::get<QProg>(qif.m_operations.at(0));
    // The CNOT pair cancels; the X before it, part of the block, comes back as a U4.
    ASSERT_EQ(tbody.m_operations.size(), 1u);
    EXPECT_EQ(std::get<QGate>(tbody.m_operations[0]).gate_type(), GateType::U4);
    EXPECT_EQ(std::get<QGate>(tbody.m_operations[0]).qubits(), (std::vector<size_t>{1}));
    // CNOT, CNOT, reversed CNOT: one block, one gate.
    EXPECT_EQ(std::get<QGate>(out.m_operations[2]).gate_type(), GateType::ORACLE);
}

TEST(TranspilerDynamic, QwhileBodyAndErrors)
{
    QProg body;
    // The CZ pair cancels, so the transpiled body is expected to hold H(0) alone.
    body << H(0) << CZ(0, 1) << CZ(0, 1);
    const CBitConditionExpression cond{{1}, false, 3};
    QProg p;
    p << QProg::make_loop_program(cond, body);
    Transpiler t;
    const QProg out = t.transpile(p, {}, {}, 2, {});
    ASSERT_EQ(out.m_operations.size(), 1u);
    const QProg& loop = std::get<QProg>(out.m_operations[0]);
    EXPECT_EQ(loop.kind(), QProg::LOOP);
    EXPECT_TRUE(loop.m_has_control_flow);
    EXPECT_EQ(loop.m_while_condition->id, 3u);
    const QProg& tbody = std::get<QProg>(loop.m_operations.at(0));
    // The rebuilt body carries the control-flow flag as well, although it contains nothing but
    // gates.
    EXPECT_TRUE(tbody.m_has_control_flow);
    EXPECT_EQ(tbody.m_operations.size(), 1u);

    QProg two = QProg::make_loop_program(cond, body);
    // Streaming into the loop program appends a second body next to the first, which breaks the
    // rule of exactly one.
    two << body;
    EXPECT_THROW_MSG(t.transpile(two, {}, {}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: QWHILE must contain exactly one QProg body.");
    QProg no_condition = QProg::make_loop_program(cond, body);
    no_condition.m_while_condition.reset();
    EXPECT_THROW_MSG(t.transpile(no_condition, {}, {}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: QWHILE is missing its loop condition.");
    // Nesting is refused in both directions: here a qif inside a qwhile, further down a qwhile
    // inside a qif.
    QProg nested_body;
    nested_body << qif_of(body);
    EXPECT_THROW_MSG(t.transpile(QProg::make_loop_program(cond, nested_body), {}, {}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: nested dynamic circuits are not supported.");
    QProg inner_loop;
    inner_loop << QProg::make_loop_program(cond, body);
    EXPECT_THROW_MSG(t.transpile(qif_of(inner_loop), {}, {}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: nested dynamic circuits are not supported.");
}

TEST(TranspilerDynamic, KrausOperationsSplitSegmentsAndFollowTheMapping)
{
    // The single operator has the entries 1, 0, 0, 1, which is the identity, yet it must still be
    // kept and must separate the gates around it.
    KarusOperation k{{0}, {{1, 0, 0, 1}}};
    QProg p;
    p << CNOT(0, 1) << k << CNOT(0, 1);
    Transpiler t;
    const QProg out = t.transpile(p, {}, {}, 2, {});
    ASSERT_EQ(out.m_operations.size(), 3u); // the CNOTs stand on both sides, not cancelled
    EXPECT_EQ(std::get<KarusOperation>(out.m_operations[1]).qubits, (std::vector<size_t>{0}));

    QProg q;
    q << H(0) << k;
    // Logical qubit 0 sits on physical 3, so the qubit list of the Kraus operation has to be
    // rewritten just as gate operands are.
    const QProg mapped = t.transpile(q, {{3, 4}}, {{0, 3}}, 2, {});
    EXPECT_EQ(std::get<KarusOperation>(mapped.m_operations.back()).qubits, (std::vector<size_t>{3}));
}

TEST(TranspilerDynamic, RoutingMappingCompletion)
{
    // The given entry 0 to 1 is kept. Qubit 1 finds its own index taken and gets the free 0, while
    // 2 keeps its own, so every topology qubit ends with a distinct partner.
    const std::unordered_map<int, int> done = complete_routing_mapping({{0, 1}}, {{0, 1}, {1, 2}});
    EXPECT_EQ(done, (std::unordered_map<int, int>{{0, 1}, {1, 0}, {2, 2}}));
    // With no topology there is nothing to fill in, and the given entry comes back as it was.
    EXPECT_EQ(complete_routing_mapping({{5, 0}}, {}), (std::unordered_map<int, int>{{5, 0}}));
}

TEST(TranspilerDynamic, InitialMappingResolution)
{
    Transpiler t;
    TranspileCallContext ctx;
    ctx.transpiler = &t;
    QProg p;
    // Qubit 2 occurs only inside the qif body and must still receive a place. In the case with a
    // topology, the entry for 9 is dropped because the program does not use that qubit.
    p << H(0) << qif_of(prog_of({X(2)})) << CNOT(0, 1);
    EXPECT_EQ(t.resolve_dynamic_initial_mapping(p, {}, {}, ctx),
              (std::unordered_map<int, int>{{0, 0}, {2, 2}, {1, 1}}));
    // Free topology qubits fill the gaps, the smallest first when a qubit's own index is taken.
    EXPECT_EQ(t.resolve_dynamic_initial_mapping(p, {{0, 1}, {1, 2}}, {{0, 1}, {9, 9}}, ctx),
              (std::unordered_map<int, int>{{0, 1}, {2, 2}, {1, 0}}));
    const std::string unresolved =
        "Transpiler.transpile: cannot resolve a valid initial mapping for the dynamic circuit.";
    // A partial mapping cannot be completed when no topology supplies further qubits.
    EXPECT_THROW_MSG(t.resolve_dynamic_initial_mapping(p, {}, {{0, 1}}, ctx), std::runtime_error, unresolved);
    // Three logical qubits cannot fit on a chip with two physical ones.
    EXPECT_THROW_MSG(t.resolve_dynamic_initial_mapping(p, {{0, 1}}, {{0, 0}}, ctx), std::runtime_error, unresolved);
    // Physical qubit 7 is not on the chip, so the given entry itself cannot be used.
    EXPECT_THROW_MSG(t.resolve_dynamic_initial_mapping(p, {{0, 1}, {1, 2}}, {{0, 7}}, ctx), std::runtime_error,
                     unresolved);
}

TEST(TranspilerDynamic, GatheringForTheInitialLayoutChecksLoops)
{
    // With a topology and no initial mapping every body is gathered first.
    QProg loop = QProg::make_loop_program(CBitConditionExpression{{0}, false, 1}, prog_of({H(0)}));
    // The loop is built with a condition, which is then removed to reach the state that the checks
    // must catch.
    loop.m_while_condition.reset();
    QProg p;
    p << H(1) << loop;
    Transpiler t;
    // The two calls fail in different steps, as the texts show: gathering for the layout says
    // "condition", while the path without a topology says "loop condition".
    EXPECT_THROW_MSG(t.transpile(p, {{0, 1}}, {}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: QWHILE is missing its condition.");
    EXPECT_THROW_MSG(t.transpile(p, {}, {}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: QWHILE is missing its loop condition.");
}

TEST(TranspilerDynamic, BodyMustKeepTheEntryMapping)
{
    // A body whose segment would change the mapping is refused; with the pass-through layout
    // and routing the mapping is kept, so every body passes this check.
    QProg p;
    p << H(0) << qif_of(prog_of({X(1), CNOT(1, 0)}));
    Transpiler t;
    // The mapping covers both qubits and CNOT(1, 0) lies on the only edge, so the body needs no
    // swap.
    EXPECT_NO_THROW(t.transpile(p, {{0, 1}}, {{0, 0}, {1, 1}}, 2, {}));
}

} // namespace

namespace {

// Stands in for a pipeline pass: records what each run sees and may rewrite the mapping.
class ProbePass : public TranspilationPass {
public:
    ProbePass() : TranspilationPass("probe", 1) {}
    // The pipeline calls run, where the recording happens, so this override only has to return
    // something valid.
    DAGQCircuit operate(const QCircuit&, const TranspilationParameter&) override { return DAGQCircuit(); }
    void run(DAGQCircuit& dag, const TranspilationParameter& param) override
    {
        // Values are copied out of the parameter, so the tests can read them after transpile has
        // returned.
        seeds.push_back(param.options.seed);
        routing_methods.push_back(param.routing_method);
        // An empty std::function tests as false, so by default the mapping stays untouched;
        // calling it while empty would throw.
        if (rewrite)
            dag.set_mapping(rewrite(dag.mapping()));
    }
    std::vector<std::uint64_t> seeds;
    std::vector<std::string> routing_methods;
    std::function<std::unordered_map<int, int>(const std::unordered_map<int, int>&)> rewrite;
};

// Gives exactly three pipeline runs: the H, the qif body and the CNOT.
QProg three_segments()
{
    QProg p;
    p << H(0) << qif_of(prog_of({X(1)})) << CNOT(0, 1);
    return p;
}

TEST(TranspilerDynamic, OneResolvedSeedAndRoutingMethodPerCall)
{
    Transpiler t;
    ProbePass probe;
    // The pipeline stores a plain address, so the probe has to stay alive for every transpile call
    // made on t.
    t.m_pipeline[3] = &probe;
    t.transpile(three_segments(), {}, {}, 1, {});
    ASSERT_EQ(probe.seeds.size(), 3u);
    // The seed is settled once per call and shared. A separate draw for each segment would make
    // these values differ.
    EXPECT_EQ(probe.seeds[0], probe.seeds[1]);
    EXPECT_EQ(probe.seeds[1], probe.seeds[2]);
    EXPECT_EQ(probe.routing_methods, (std::vector<std::string>{"decay", "decay", "decay"}));
    // The records keep growing across calls: index 3 belongs to this level 0 run, and the last
    // entry to the level 2 run after it. Levels 0 and 1 therefore use decay by default, level 2
    // light_sabre.
    t.transpile(prog_of({H(0)}), {}, {}, 0, {});
    t.transpile(prog_of({H(0)}), {}, {}, 2, {});
    EXPECT_EQ(probe.routing_methods.back(), "light_sabre");
    EXPECT_EQ(probe.routing_methods[3], "decay");
}

TEST(TranspilerDynamic, SegmentsMustKeepTheirMappings)
{
    Transpiler t;
    ProbePass probe;
    t.m_pipeline[3] = &probe;
    // Works on a copy and swaps only when both qubits are mapped, since indexing a missing key
    // would insert it and change the size of the map.
    probe.rewrite = [](const std::unordered_map<int, int>& m) {
        std::unordered_map<int, int> swapped = m;
        if (m.count(0) && m.count(1))
            std::swap(swapped[0], swapped[1]);
        return swapped;
    };
    // A branch body may or may not run, so the code after it can rely on one mapping only if the
    // body ends with the mapping it started from.
    EXPECT_THROW_MSG(t.transpile(three_segments(), {}, {}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: dynamic circuit body changed the control-flow entry mapping.");
    // An emptied mapping is reported as a dropped qubit, separately from the case where qubits
    // only moved.
    probe.rewrite = [](const std::unordered_map<int, int>&) { return std::unordered_map<int, int>(); };
    EXPECT_THROW_MSG(t.transpile(three_segments(), {}, {}, 2, {}), std::runtime_error,
                     "Transpiler.transpile: routing dropped a logical qubit mapping.");
}

} // namespace
