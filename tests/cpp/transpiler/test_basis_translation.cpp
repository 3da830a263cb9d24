// Basic-gate translation: normalisation of controlled gates, translation of random circuits
// into each basic set (only basic gates, same unitary up to a global phase), one-qubit run
// merging, serial and chunked parallel translation, and the in-place DAG pass.
#include "test_basis_util.hpp"
#include "Transpiler/Transpiler.hpp"

using namespace zv_basis_test;

namespace {

using GT = GateType;
namespace CG = ControlledGateType;

std::vector<GateType> types_of(const std::vector<QGate>& gates)
{
    std::vector<GateType> t;
    for (const QGate& g : gates)
        t.push_back(g.m_type);
    return t;
}

// Translation of raw (un-normalised) gates as the driver does it.
std::vector<QGate> translate(const std::vector<QGate>& input, const std::vector<GateType>& basic, int level,
                             std::optional<size_t> heavy = std::nullopt,
                             const std::optional<double>& degree = 1.0)
{
    // The heavy count worked out by prepare is used unless the test sets its own, which is how the
    // tests choose between serial and chunked translation. The default degree of 1.0 asks for no
    // approximation.
    PreparedGates p = prepare(input);
    QProg out;
    BasicTranslationPass pass("default", 1);
    pass.translate_gates(p.gates, out, p.sources, p.max_qubit, heavy.value_or(p.heavy), level, basic, std::nullopt,
                         ChipCalibration(), degree);
    return program_gates(out);
}

// The Measure and BARRIER entries of a list, in order, as (type, qubits, parameters).
std::vector<std::tuple<GateType, std::vector<size_t>, std::vector<double>>> non_gates(const std::vector<QGate>& gs)
{
    std::vector<std::tuple<GateType, std::vector<size_t>, std::vector<double>>> out;
    for (const QGate& g : gs)
        if (type_number(g.m_type) >= 55)
            out.emplace_back(g.m_type, g.m_targets, g.m_parameters);
    return out;
}

// Operations numbered 55 and up may appear in any basis. Controls must be gone from every entry,
// so a basic gate that still carries a control fails even though its type is allowed.
void expect_in_basis(const std::vector<QGate>& out, const std::vector<GateType>& basic)
{
    for (const QGate& g : out) {
        const bool ok = type_number(g.m_type) >= 55 ||
                        std::find(basic.begin(), basic.end(), g.m_type) != basic.end();
        EXPECT_TRUE(ok) << translation_gate_name(g.m_type);
        EXPECT_TRUE(g.m_controls.empty());
    }
}

TEST(BasisNormalize, ControlledOneQubitGates)
{
    // These types are converted by changing the type alone. The control stays in m_controls, and
    // parameters, dagger flag and even the name of the uncontrolled gate are kept, so the name
    // does not tell whether such a gate was normalised.
    const std::vector<std::pair<GateType, GateType>> in_place = {
        {GT::Y, CG::CY},    {GT::X1, CG::CX1}, {GT::Y1, CG::CY1}, {GT::Z1, CG::CZ1},   {GT::H, CG::CH},
        {GT::T, CG::CT},    {GT::S, CG::CS},   {GT::RX, CG::CRX}, {GT::RY, CG::CRY},   {GT::RZ, CG::CRZ},
        {GT::RPHI, CG::CRPHI}, {GT::U1, CG::CU1}, {GT::U2, CG::CU2}, {GT::U3, CG::CU3}};
    std::mt19937_64 rng(3);
    for (const auto& [type, controlled] : in_place) {
        QGate g = sample_gate(type, {4}, {0.1, 0.2, 0.3, 0.4}, rng).gate;
        g.set_control({2});
        g.set_dagger(true);
        const QGate before = g;
        BasicTranslationPass::normalize_controlled_gate(g);
        EXPECT_EQ(g.m_type, controlled) << translation_gate_name(type);
        EXPECT_EQ(g.qubits(), (std::vector<size_t>{2, 4}));
        EXPECT_EQ(g.m_controls, std::vector<size_t>{2});
        EXPECT_EQ(g.m_parameters, before.m_parameters);
        EXPECT_EQ(g.m_name, before.m_name);
        EXPECT_TRUE(g.m_dagger);
    }
    // 14 has no gate factory; its controlled form is 47.
    QGate fourteen = H(1);
    fourteen.m_type = static_cast<GateType>(14);
    fourteen.set_control({0});
    BasicTranslationPass::normalize_controlled_gate(fourteen);
    EXPECT_EQ(fourteen.m_type, CG::CGATE14);

    // These four become ordinary two-qubit gates instead: the control moves to the front of the
    // targets, giving {1, 5}, m_controls is emptied and the name follows the new type. The dagger
    // flag has to survive the rebuild, or the gate would turn into its inverse.
    const std::vector<std::tuple<QGate, GateType, std::vector<double>>> rebuilt = {
        {X(5).control(1), GT::CNOT, {}},
        {Z(5).control(1), GT::CZ, {}},
        {P(5, 0.7).control(1), GT::CP, {0.7}},
        {gate_implementation().implement(GT::U4, {5}, {1}, {0.1, 0.2, 0.3, 0.4}), GT::CU, {0.1, 0.2, 0.3, 0.4}}};
    for (const auto& [source, type, params] : rebuilt) {
        QGate g = source;
        g.set_dagger(true);
        BasicTranslationPass::normalize_controlled_gate(g);
        EXPECT_EQ(g.m_type, type);
        EXPECT_EQ(g.m_targets, (std::vector<size_t>{1, 5}));
        EXPECT_TRUE(g.m_controls.empty());
        EXPECT_EQ(g.m_parameters, params);
        EXPECT_EQ(g.m_name, gate_type_name(type));
        EXPECT_TRUE(g.m_dagger);
    }

    // Two inputs that must come back unchanged: a gate without controls, and a controlled I, which
    // has no controlled counterpart here and keeps its control.
    QGate plain = CNOT(0, 1);
    BasicTranslationPass::normalize_controlled_gate(plain);
    EXPECT_EQ(plain.m_type, GT::CNOT);
    QGate other = gate_implementation().implement(GT::I, {1}, {0}, {});
    BasicTranslationPass::normalize_controlled_gate(other);
    EXPECT_EQ(other.m_type, GT::I);
    EXPECT_EQ(other.m_controls, std::vector<size_t>{0});

    QGate wide = X(2).control({0, 1});
    EXPECT_THROW_MSG(BasicTranslationPass::normalize_controlled_gate(wide), std::runtime_error,
                     "BasicTranslationPass: controlled gate has unsupported arity. supported arity is 1 or 2.");
    // The arity is checked before anything is written, so the gate still has its type and both
    // controls after the throw.
    EXPECT_EQ(wide.m_type, GT::X);
    EXPECT_EQ(wide.m_controls, (std::vector<size_t>{0, 1}));
}

struct BasisCase {
    const char* name;
    std::vector<GateType> basic;
    int level;
};

void PrintTo(const BasisCase& c, std::ostream* os) { *os << c.name; }

class BasisTranslation : public ::testing::TestWithParam<BasisCase> {};

TEST_P(BasisTranslation, RandomCircuitsKeepTheirUnitary)
{
    const BasisCase& c = GetParam();
    for (std::uint64_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        // The basis is not part of the seed, so all sets at one level translate the same two
        // circuits, which makes a failure in a single set easier to place.
        std::mt19937_64 rng(seed * 977 + c.level);
        const std::vector<QGate> input = random_translatable_gates(3, 50, rng, true);
        const std::vector<QGate> out = translate(input, c.basic, c.level);
        expect_in_basis(out, c.basic);
        // The unitary comparison alone would not notice a lost or moved barrier or measurement,
        // hence the separate check.
        EXPECT_EQ(non_gates(out), non_gates(input));
        EXPECT_LT(phase_distance(unitary_of(out, 3), unitary_of(input, 3)), 1e-8);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, BasisTranslation,
    ::testing::Values(BasisCase{"CZ_RZ_X1_level0", {GT::CZ, GT::RZ, GT::X1}, 0},
                      BasisCase{"CZ_RZ_X1_level2", {GT::CZ, GT::RZ, GT::X1}, 2},
                      BasisCase{"CNOT_U3_level0", {GT::CNOT, GT::U3}, 0},
                      BasisCase{"CNOT_U3_level1", {GT::CNOT, GT::U3}, 1},
                      BasisCase{"CZ_U3_level0", {GT::CZ, GT::U3}, 0},
                      BasisCase{"CZ_U4_level2", {GT::CZ, GT::U4}, 2},
                      BasisCase{"CNOT_RX_RY_RZ_level0", {GT::CNOT, GT::RX, GT::RY, GT::RZ}, 0},
                      BasisCase{"CNOT_RX_RY_RZ_level2", {GT::CNOT, GT::RX, GT::RY, GT::RZ}, 2},
                      BasisCase{"MS_RPHI_level0", {GT::MS, GT::RPHI}, 0},
                      BasisCase{"MS_RPHI_level2", {GT::MS, GT::RPHI}, 2},
                      BasisCase{"CP_U3_RZ_level0", {GT::CP, GT::U3, GT::RZ}, 0}),
    [](const ::testing::TestParamInfo<BasisCase>& info) { return std::string(info.param.name); });

TEST(BasisTranslationParallel, ChunksKeepTheUnitary)
{
    std::mt19937_64 rng(5);
    const std::vector<QGate> input = random_translatable_gates(3, 2100, rng, true);
    for (int level : {0, 2}) {
        const std::vector<GateType> basic = {GT::CZ, GT::RZ, GT::X1};
        // Passing the full gate count as the heavy count puts it above 2000 and selects the
        // chunked path at both levels.
        const std::vector<QGate> out = translate(input, basic, level, input.size());
        expect_in_basis(out, basic);
        EXPECT_EQ(non_gates(out), non_gates(input));
        // The tolerance is wider than for the 50-gate circuits, since rounding errors add up over
        // thousands of gates.
        EXPECT_LT(phase_distance(unitary_of(out, 3), unitary_of(input, 3)), 1e-7);
    }
}

TEST(BasisTranslationParallel, ChunkRanges)
{
    // Chunks have the rounded-up size and the last one is cut at the end. For 2001 gates in 20
    // chunks the size is 101, so chunk 19 starts at 19 * 101 = 1919 and holds 82 gates; in 10
    // chunks the size is 201, so chunk 3 covers 603 up to 804.
    EXPECT_EQ(translation_chunk_range(2001, 20, 0), (std::pair<size_t, size_t>{0, 101}));
    EXPECT_EQ(translation_chunk_range(2001, 20, 19), (std::pair<size_t, size_t>{1919, 2001}));
    EXPECT_EQ(translation_chunk_range(2001, 10, 9), (std::pair<size_t, size_t>{1809, 2001}));
    EXPECT_EQ(translation_chunk_range(2001, 10, 3), (std::pair<size_t, size_t>{603, 804}));
}

// Runs are cut at chunk boundaries: one U4 per chunk in parallel translation.
TEST(BasisTranslationParallel, RunsAreCutAtChunks)
{
    std::vector<QGate> gates;
    for (int i = 0; i < 2001; ++i)
        gates.push_back(RX(0, 0.1));
    // A heavy count of 2000 is still serial and merges everything into one U4, while 2001 switches
    // to 20 chunks that each end their own run. Splitting costs gates but not correctness, as the
    // phase distance shows.
    EXPECT_EQ(translate(gates, {GT::U4}, 2, 2000).size(), 1u);
    const std::vector<QGate> parallel = translate(gates, {GT::U4}, 2, 2001);
    EXPECT_EQ(parallel.size(), 20u);
    EXPECT_LT(phase_distance(unitary_of(parallel, 1), unitary_of(gates, 1)), 1e-9);

    std::vector<QGate> many(20000, RX(0, 0.1));
    // The total length is a second trigger. 20000 gates stay serial, and one more starts chunking
    // even with a heavy count of 0.
    EXPECT_EQ(translate(many, {GT::U4}, 2, 2000).size(), 1u);
    many.push_back(RX(0, 0.1));
    EXPECT_EQ(translate(many, {GT::U4}, 2, 0).size(), 20u);
}

TEST(BasisTranslationCases, EmptyAndPassThrough)
{
    EXPECT_TRUE(translate({}, {GT::CZ, GT::U3}, 2).empty());
    // A basic gate is kept as it is, dagger flag included.
    QGate s_dagger = gate_implementation().implement(GT::S, {1}, {}, {});
    s_dagger.set_dagger(true);
    const std::vector<QGate> kept = translate({s_dagger}, {GT::S}, 0);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].m_type, GT::S);
    EXPECT_TRUE(kept[0].m_dagger);
    // ECHO and IDLE pass; a Measure gate becomes a measurement with its classical bit.
    const std::vector<QGate> odd = {QGate(GT::ECHO, {1}, {}), QGate(GT::IDLE, {0}, {}),
                                    QGate(GT::Measure, {3}, {5.0})};
    // The pass is called directly because the kind of each output node matters here, and a
    // flattened gate list would hide whether a measurement became a real QMeasure.
    PreparedGates p = prepare(odd);
    QProg out;
    BasicTranslationPass("default", 1)
        .translate_gates(p.gates, out, p.sources, p.max_qubit, 0, 0, {GT::CZ}, std::nullopt, ChipCalibration(),
                         std::nullopt);
    ASSERT_EQ(out.m_operations.size(), 3u);
    EXPECT_EQ(std::get<QGate>(out.m_operations[0]).m_type, GT::ECHO);
    EXPECT_EQ(std::get<QGate>(out.m_operations[1]).m_type, GT::IDLE);
    const QMeasure& m = std::get<QMeasure>(out.m_operations[2]);
    EXPECT_EQ(m.qubit(), 3u);
    // The classical bit travels as the gate's floating-point parameter, so 5.0 has to arrive as
    // index 5.
    EXPECT_EQ(m.cbit().index, 5u);
}

TEST(BasisTranslationCases, DaggeredConversionIsReversed)
{
    QGate y1 = gate_implementation().implement(GT::Y1, {0}, {}, {});
    y1.set_dagger(true);
    const std::vector<QGate> out = translate({y1}, {GT::RZ, GT::X1}, 0);
    ASSERT_EQ(out.size(), 3u);
    // The inverse of a sequence is the reversed sequence of inverses. The rule for Y1 is
    // RZ(-pi/2), X1, RZ(pi/2); here it comes out back to front, each gate flagged as daggered and
    // its angle left alone, so the sign change lives in the flag and not in the parameter.
    EXPECT_EQ(types_of(out), (std::vector<GateType>{GT::RZ, GT::X1, GT::RZ}));
    EXPECT_EQ(out[0].m_parameters, std::vector<double>{kPi / 2});
    EXPECT_EQ(out[2].m_parameters, std::vector<double>{-kPi / 2});
    for (const QGate& g : out)
        EXPECT_TRUE(g.m_dagger);
}

TEST(BasisTranslationCases, MergingOneQubitRuns)
{
    // Level 0 does not merge and leaves U4 out of the sources.
    {
        PreparedGates p = prepare({H(0), H(0)});
        QProg out;
        BasicTranslationPass("default", 1)
            .translate_gates(p.gates, out, p.sources, p.max_qubit, 0, 0, {GT::RZ, GT::X1}, std::nullopt,
                             ChipCalibration(), std::nullopt);
        // Each H becomes three basic gates on its own, so the pair gives six although it
        // multiplies to the identity.
        EXPECT_EQ(out.m_operations.size(), 6u);
        EXPECT_EQ(p.sources.count(GT::U4), 0u);
    }
    {
        PreparedGates p = prepare({H(0), H(0)});
        QProg out;
        BasicTranslationPass("default", 1)
            .translate_gates(p.gates, out, p.sources, p.max_qubit, 0, 1, {GT::RZ, GT::X1}, std::nullopt,
                             ChipCalibration(), std::nullopt);
        // From level 1 on the run is multiplied together first, and H times H leaves nothing to
        // emit. Merging produces U4 gates that need a conversion of their own, so the pass adds U4
        // to the caller's source set.
        EXPECT_TRUE(out.m_operations.empty());
        EXPECT_EQ(p.sources.count(GT::U4), 1u);
    }
    // S then T: one U4 equal to T*S.
    const std::vector<QGate> st = translate({gate_implementation().implement(GT::S, {0}, {}, {}), T(0)}, {GT::U4}, 2);
    ASSERT_EQ(st.size(), 1u);
    // The matrix of the later gate stands on the left, so swapping the factors would describe T
    // followed by S. These two are diagonal and commute, so the order cannot be told apart here.
    EXPECT_LT(phase_distance(st[0].matrix(true), T(0).matrix(true) * gate_implementation()
                                                                        .implement(GT::S, {0}, {}, {})
                                                                        .matrix(true)),
              1e-12);
    // A CNOT on the qubit splits the run; runs left at the end come in ascending qubit order.
    const std::vector<QGate> split = translate({H(0), CNOT(0, 1), H(0)}, {GT::U4, GT::CNOT}, 2);
    EXPECT_EQ(types_of(split), (std::vector<GateType>{GT::U4, GT::CNOT, GT::U4}));
    // The CNOT touches neither qubit 0 nor qubit 2, so it does not flush their runs and is emitted
    // ahead of them, although it comes last in the input.
    const std::vector<QGate> pending = translate({RX(2, 0.3), RX(0, 0.2), CNOT(1, 3)}, {GT::U4, GT::CNOT}, 2);
    ASSERT_EQ(types_of(pending), (std::vector<GateType>{GT::CNOT, GT::U4, GT::U4}));
    EXPECT_EQ(pending[1].m_targets, std::vector<size_t>{0});
    EXPECT_EQ(pending[2].m_targets, std::vector<size_t>{2});
    // A barrier flushes the runs of its qubits before it.
    const std::vector<QGate> barrier = translate({RX(0, 0.3), BARRIER({0}), RX(0, 0.2)}, {GT::U4}, 2);
    EXPECT_EQ(types_of(barrier), (std::vector<GateType>{GT::U4, GT::BARRIER, GT::U4}));
}

TEST(BasisTranslationCases, OracleExpansion)
{
    std::mt19937_64 rng(9);
    // The targets are deliberately out of order and skip qubit 1, so the expansion has to map the
    // matrix bits onto the given qubits instead of assuming 0 and 1.
    const QGate oracle(zv_test::random_unitary(4, rng), {2, 0});
    const std::vector<GateType> basic = {GT::CZ, GT::RZ, GT::X1};
    // Level 0 ignores the caller's approximation degree.
    const std::vector<QGate> exact = translate({oracle}, basic, 0, std::nullopt, 0.0);
    expect_in_basis(exact, basic);
    EXPECT_LT(phase_distance(unitary_of(exact, 3), unitary_of({oracle}, 3)), 1e-8);
    // Level 1 with degree 0 approximates with no CZ at all.
    const std::vector<QGate> rough = translate({oracle}, basic, 1, std::nullopt, 0.0);
    EXPECT_EQ(std::count_if(rough.begin(), rough.end(), [](const QGate& g) { return g.m_type == GT::CZ; }), 0);
    // Without CZ among the basic gates the oracle rule is used.
    const std::vector<GateType> cnot_u3 = {GT::CNOT, GT::U3};
    const std::vector<QGate> by_rule = translate({oracle}, cnot_u3, 0);
    expect_in_basis(by_rule, cnot_u3);
    EXPECT_LT(phase_distance(unitary_of(by_rule, 3), unitary_of({oracle}, 3)), 1e-8);

    // The path used when CZ is basic handles two-qubit oracles, so an 8x8 matrix is refused with
    // an exception.
    const QGate wide(zv_test::random_unitary(8, rng), {0, 1, 2});
    EXPECT_THROW_MSG(translate({wide}, basic, 0), std::runtime_error,
                     "translate_oracle_to_cz_u4 only supports a two-qubit oracle");
}

TEST(BasisTranslationCases, LibraryFailureAppendsNothing)
{
    QGate toffoli = gate_implementation().implement(GT::TOFFOLI, {0, 1, 2}, {}, {});
    // The H before the Toffoli can be translated. The output must still be empty after the throw,
    // so conversions have to be settled before the first gate is appended, and a caller never sees
    // half a circuit.
    PreparedGates p = prepare({H(0), toffoli});
    QProg out;
    EXPECT_THROW_MSG(BasicTranslationPass("default", 1)
                         .translate_gates(p.gates, out, p.sources, p.max_qubit, 0, 0, {GT::CZ, GT::RZ, GT::X1},
                                          std::nullopt, ChipCalibration(), std::nullopt),
                     std::runtime_error,
                     "EquivalenceLibrary: gate cannot be converted to target basic gates. gate=TOFFOLI, "
                     "target_gates_size=7.");
    EXPECT_TRUE(out.m_operations.empty());
}

TranspilationParameter parameter_with(const std::vector<GateType>& basic, int level = 0)
{
    ExecutionOptions options;
    options.threads = 4;
    return TranspilationParameter({}, "default", "default", "decay", "default", "default", "default", level, basic,
                                  ChipCalibration(), 1.0, resolve_execution_options(options));
}

TEST(BasisTranslationRun, TranslatesTheDagInPlace)
{
    BasicTranslationPass pass("default", 1);
    EXPECT_EQ(&pass.library(), &EquivalenceLibrary::instance());
    // The circuit overload throws on purpose; the pass is driven through run on a DAG.
    EXPECT_THROW_MSG(pass.operate(QCircuit(), parameter_with({GT::CZ})), std::runtime_error,
                     "DAGQCircuit BasicTranslationPass::operate() has been deprecated");

    std::mt19937_64 rng(21);
    for (size_t count : {40u, 2100u}) {
        SCOPED_TRACE(count);
        std::vector<QGate> input = random_translatable_gates(3, count, rng, false);
        // Appended by hand so that both circuits surely end in a measurement and a barrier, which
        // the translation must carry through in this order.
        input.push_back(QGate(GT::Measure, {1}, {2.0}));
        input.push_back(BARRIER({0, 2}));
        DAGQCircuit dag;
        dag.append_gates(input);
        const std::vector<GateType> basic = {GT::CNOT, GT::U3};
        pass.run(dag, parameter_with(basic));
        const std::vector<QGate> out = dag.get_gates();
        expect_in_basis(out, basic);
        EXPECT_EQ(non_gates(out), non_gates(input));
        EXPECT_LT(phase_distance(unitary_of(out, 3), unitary_of(input, 3)), 1e-7);
        // Ids run 0, 1, 2, ... and no edges are built.
        for (size_t i = 0; i < out.size(); ++i) {
            // The translated gates replace the old vertices under consecutive ids. Since
            // predecessors are left empty, code that follows dependencies cannot rely on them
            // straight after run.
            ASSERT_NE(dag.vertex(i), nullptr);
            EXPECT_TRUE(dag.vertex(i)->predecessors.empty());
        }
    }
}

TEST(BasisTranslationRun, NoBasicGatesOrUntranslatable)
{
    BasicTranslationPass pass("default", 1);
    DAGQCircuit dag;
    dag.append_gates({H(0), CNOT(0, 1)});
    // An empty basic set means no translation here: the gates remain in the DAG as they were,
    // instead of being dropped.
    pass.run(dag, parameter_with({}));
    EXPECT_EQ(types_of(dag.get_gates()), (std::vector<GateType>{GT::H, GT::CNOT}));

    // ECHO is not among the pass's targets.
    dag.append_gates({QGate(GT::ECHO, {1}, {})});
    // translate_gates lets ECHO through, but run does not count it among its targets and throws.
    // The DAG has to keep its former contents, ECHO included, so a failed run loses nothing.
    EXPECT_THROW_MSG(pass.run(dag, parameter_with({GT::CZ, GT::U3})), std::runtime_error,
                     "EquivalenceLibrary: gate cannot be converted to target basic gates. gate=ECHO, "
                     "target_gates_size=4.");
    EXPECT_EQ(types_of(dag.get_gates()), (std::vector<GateType>{GT::H, GT::CNOT, GT::ECHO}));
}

// Through the driver: controlled gates are normalised and translated.
TEST(BasisTranslationDriver, TranspileIntoBasicGates)
{
    std::mt19937_64 rng(33);
    const std::vector<QGate> input = random_translatable_gates(3, 30, rng, false);
    QProg prog;
    for (const QGate& g : input)
        prog << g;
    Transpiler transpiler;
    for (int level : {0, 2}) {
        // The basic gates are given by name here, unlike the enum values used with the pass
        // itself.
        const QProg out = transpiler.transpile(prog, {}, {}, level, {"CZ", "RZ", "X1"});
        const std::vector<QGate> gates = program_gates(out);
        expect_in_basis(gates, {GT::CZ, GT::RZ, GT::X1});
        // The unitaries are compared without undoing a qubit permutation, so with the two empty
        // arguments the driver must leave each qubit in its place.
        EXPECT_LT(phase_distance(unitary_of(gates, 3), unitary_of(input, 3)), 1e-7);
    }
}

} // namespace
