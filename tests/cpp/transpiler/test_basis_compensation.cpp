// Translation into RPHI form with per-qubit frame phases. The frames left at the end are
// Z rotations that are never emitted, so the input's unitary equals the output's followed
// by one diagonal product of one-qubit phases. With compensation every CZ stands for a CZ
// whose pair picks up Z rotations by minus its compensation entry.
#include "test_basis_util.hpp"

using namespace zv_basis_test;

namespace {

using GT = GateType;

// Runs the whole compensated translation on raw gates and returns the output as a flat list. The
// input goes through prepare first, which also supplies the source set and the highest qubit.
// Without an explicit heavy count 0 is passed, so chunked translation has to be asked for.
std::vector<QGate> translate_rphi(const std::vector<QGate>& input, const std::vector<GateType>& basic, int level,
                                  const CompensationTable& table, bool compensate,
                                  std::optional<size_t> heavy = std::nullopt)
{
    PreparedGates p = prepare(input);
    QProg out;
    BasicTranslationPass("default", 1)
        .translate_gates_with_compensation(p.gates, out, p.sources, p.max_qubit, heavy.value_or(0), level, basic,
                                           table, compensate, std::nullopt, ChipCalibration(), std::nullopt);
    return program_gates(out);
}

// The physical meaning of a compensated CZ.
std::vector<QGate> with_cz_phases(const std::vector<QGate>& gates, const CompensationTable& table)
{
    std::vector<QGate> out;
    for (const QGate& g : gates) {
        out.push_back(g);
        if (g.m_type != GT::CZ)
            continue;
        // The table is keyed by the lower qubit first, and the two phases follow that order, not
        // the order of the gate's operands. For CZ(3, 1) with the entry (0.25, -0.5) this appends
        // RZ(1, -0.25) and RZ(3, 0.5). All of these are diagonal, so placing them before or after
        // the CZ makes no difference.
        const size_t lo = std::min(g.m_targets[0], g.m_targets[1]), hi = std::max(g.m_targets[0], g.m_targets[1]);
        const auto& phases = table.at({lo, hi});
        out.push_back(RZ(lo, -phases.first));
        out.push_back(RZ(hi, -phases.second));
    }
    return out;
}

// want = D * got with D a product of one-qubit diagonal phases (up to a global phase).
void expect_equal_up_to_frames(const Eigen::MatrixXcd& want, const Eigen::MatrixXcd& got, size_t n)
{
    // If want = D * got with got unitary, this product is D itself, so the two checks below
    // concern D alone: first that it is diagonal, then that it splits into one-qubit phases.
    const Eigen::MatrixXcd d = want * got.adjoint();
    const size_t dim = size_t(1) << n;
    double off = 0;
    for (size_t r = 0; r < dim; ++r)
        for (size_t c = 0; c < dim; ++c)
            if (r != c)
                off = std::max(off, std::abs(d(r, c)));
    EXPECT_LT(off, 1e-8);
    for (size_t x = 0; x < dim; ++x) {
        // Dividing by d(0, 0) removes the global phase. Each set bit then divides out the phase of
        // its own single-bit state, so for x = 5 the entry must equal the product of those at 1
        // and 4. A leftover two-qubit phase, such as that of a stray CZ, leaves a factor other
        // than 1.
        cd product = d(x, x) / d(0, 0);
        for (size_t q = 0; q < n; ++q)
            if ((x >> q) & 1)
                product /= d(size_t(1) << q, size_t(1) << q) / d(0, 0);
        EXPECT_LT(std::abs(product - 1.0), 1e-8) << x;
    }
}

// Picks the operations numbered 55 and up, among them measurements and barriers, with their qubits
// and parameters. Comparing these lists before and after translation shows that none is lost,
// changed or reordered.
std::vector<std::tuple<GateType, std::vector<size_t>, std::vector<double>>> non_gates(const std::vector<QGate>& gs)
{
    std::vector<std::tuple<GateType, std::vector<size_t>, std::vector<double>>> out;
    for (const QGate& g : gs)
        if (type_number(g.m_type) >= 55)
            out.emplace_back(g.m_type, g.m_targets, g.m_parameters);
    return out;
}

// One parameter set: ms selects the MS basis instead of CZ, and compensate is the flag handed to
// the pass, which has no effect together with ms.
struct RphiCase {
    const char* name;
    bool ms;
    bool compensate;
    int level;
    size_t count; // above 2000: parallel chunks
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const RphiCase& c, std::ostream* os) { *os << c.name; }

class RphiTranslation : public ::testing::TestWithParam<RphiCase> {};

TEST_P(RphiTranslation, RandomCircuitsUpToFinalFrames)
{
    const RphiCase& c = GetParam();
    // The seed leaves out compensate, so cz_level0 and cz_compensated_level0 translate the same
    // circuit (both have seed 40) and differ just in the compensation.
    std::mt19937_64 rng(c.count + 17 * c.level + (c.ms ? 5 : 0));
    // Holds all three pairs of the three-qubit register, because a CZ may arise on any of them and
    // a missing pair makes the translation throw.
    const CompensationTable table = {{{0, 1}, {0.3, -1.1}}, {{0, 2}, {2.5, 0.2}}, {{1, 2}, {-0.7, 0.9}}};
    const std::vector<QGate> input = random_translatable_gates(3, c.count, rng, true);
    const std::vector<GateType> basic = c.ms ? std::vector<GateType>{GT::MS, GT::RPHI}
                                             : std::vector<GateType>{GT::CZ, GT::U3};
    const std::vector<QGate> out =
        translate_rphi(input, basic, c.level, table, c.compensate, c.count > 2000 ? c.count : 0);
    for (const QGate& g : out) {
        const bool ok = g.m_type == GT::RPHI || g.m_type == (c.ms ? GT::MS : GT::CZ) ||
                        g.m_type == GT::BARRIER || g.m_type == GT::Measure;
        // RZ is not on the list: a Z rotation found in the output would mean that a frame was
        // emitted instead of carried along.
        EXPECT_TRUE(ok) << translation_gate_name(g.m_type);
    }
    EXPECT_EQ(non_gates(out), non_gates(input));
    // ms_level0 asks for compensation and must still match without any added phases, since the MS
    // basis switches it off.
    const bool compensated = c.compensate && !c.ms;
    const std::vector<QGate> physical = compensated ? with_cz_phases(out, table) : out;
    expect_equal_up_to_frames(unitary_of(input, 3), unitary_of(physical, 3), 3);
}

// The cases with 2100 gates take the chunked path. They hold only if frames built up in one chunk
// are carried into the next, since the check forgives frames at the very end of the circuit but
// not in the middle.
INSTANTIATE_TEST_SUITE_P(Cases, RphiTranslation,
                         ::testing::Values(RphiCase{"cz_level0", false, false, 0, 40},
                                           RphiCase{"cz_level2", false, false, 2, 40},
                                           RphiCase{"cz_compensated_level0", false, true, 0, 40},
                                           RphiCase{"cz_compensated_level1", false, true, 1, 40},
                                           RphiCase{"ms_level0", true, true, 0, 40},
                                           RphiCase{"ms_level2", true, false, 2, 40},
                                           RphiCase{"cz_compensated_parallel_level0", false, true, 0, 2100},
                                           RphiCase{"cz_parallel_level2", false, false, 2, 2100},
                                           RphiCase{"ms_parallel_level0", true, false, 0, 2100}),
                         [](const ::testing::TestParamInfo<RphiCase>& info) { return std::string(info.param.name); });

TEST(RphiTranslationCases, NothingToDo)
{
    const CompensationTable table = {{{0, 1}, {0.1, 0.2}}};
    // An empty basic set yields an empty program even though there are gates to translate, so a
    // caller must not read empty output as an empty circuit.
    EXPECT_TRUE(translate_rphi({H(0), CZ(0, 1)}, {}, 2, table, true).empty());
    EXPECT_TRUE(translate_rphi({}, {GT::CZ}, 2, table, true).empty());
}

TEST(RphiTranslationCases, BasicGatesOnlyDecideMs)
{
    // Neither CZ nor U3 among the basic gates: the result is still CZ and RPHI.
    const std::vector<QGate> input = {H(0), CNOT(0, 1), RY(1, 0.4)};
    const std::vector<QGate> out = translate_rphi(input, {GT::H}, 0, {}, false);
    for (const QGate& g : out)
        EXPECT_TRUE(g.m_type == GT::RPHI || g.m_type == GT::CZ);
    expect_equal_up_to_frames(unitary_of(input, 2), unitary_of(out, 2), 2);
}

TEST(RphiTranslationCases, RzOnlyMovesTheFrame)
{
    const std::vector<QGate> plain = translate_rphi({X(0)}, {GT::CZ}, 0, {}, false);
    const std::vector<QGate> turned = translate_rphi({RZ(0, 0.3), X(0)}, {GT::CZ}, 0, {}, false);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(turned.size(), 1u);
    EXPECT_EQ(turned[0].m_type, GT::RPHI);
    EXPECT_NEAR(turned[0].m_parameters[0], kPi, 1e-12);
    // X after RZ(0.3) equals RZ(0.3) after an X whose axis is turned by -0.3. Moving the rotation
    // past the gate therefore lowers the second RPHI parameter, the axis, by 0.3 and leaves the
    // first, the angle pi, as it was.
    EXPECT_NEAR(turned[0].m_parameters[1], plain[0].m_parameters[1] - 0.3, 1e-12);
}

TEST(RphiTranslationCases, CompensationLooksUpTheOrderedPair)
{
    const CompensationTable table = {{{1, 3}, {0.25, -0.5}}};
    // The operands are given in descending order on purpose, while the table has just the key (1,
    // 3). The X gates after the CZ make the resulting frames visible through their axes.
    const std::vector<QGate> input = {CZ(3, 1), X(1), X(3)};
    const std::vector<QGate> off = translate_rphi(input, {GT::CZ}, 0, table, false);
    const std::vector<QGate> on = translate_rphi(input, {GT::CZ}, 0, table, true);
    ASSERT_EQ(on.size(), 3u);
    ASSERT_EQ(off.size(), 3u);
    EXPECT_EQ(on[0].m_targets, (std::vector<size_t>{3, 1}));
    // The CZ adds its table phases to the frames: 0.25 on qubit 1 lowers that axis by 0.25, and
    // -0.5 on qubit 3 raises the other by 0.5. The emitted CZ itself keeps the operand order of
    // the input.
    EXPECT_NEAR(on[1].m_parameters[1], off[1].m_parameters[1] - 0.25, 1e-12);
    EXPECT_NEAR(on[2].m_parameters[1], off[2].m_parameters[1] + 0.5, 1e-12);
    EXPECT_THROW_MSG(translate_rphi({CZ(2, 0)}, {GT::CZ}, 0, table, true), std::runtime_error,
                     "invaild compensate qubit pair 2, 0");
    // With MS basic compensation is off: the missing pair is never looked up.
    EXPECT_NO_THROW(translate_rphi({CZ(2, 0)}, {GT::MS}, 0, table, true));
}

TEST(RphiTranslationCases, MsReplacesEveryCz)
{
    std::mt19937_64 rng(4);
    const std::vector<QGate> input = random_translatable_gates(3, 30, rng, false);
    const std::vector<QGate> cz = translate_rphi(input, {GT::CZ}, 2, {}, false);
    const std::vector<QGate> ms = translate_rphi(input, {GT::MS}, 2, {}, false);
    const auto count = [](const std::vector<QGate>& gs, GateType t) {
        return std::count_if(gs.begin(), gs.end(), [t](const QGate& g) { return g.m_type == t; });
    };
    // Rules out a pass on two empty counts; the next line would hold trivially if the circuit had
    // no CZ.
    EXPECT_GT(count(cz, GT::CZ), 0);
    EXPECT_EQ(count(ms, GT::MS), count(cz, GT::CZ));
    // Each MS sits in the seven gates of the CZ rule, parameters included.
    for (size_t i = 0; i < ms.size(); ++i) {
        if (ms[i].m_type != GT::MS)
            continue;
        // The MS is the third of the seven gates, so two must come before it and four after.
        // Asserting this first keeps the indices below in range: for an MS at 10, positions 8 to
        // 14 are compared.
        ASSERT_GE(i, 2u);
        ASSERT_LE(i + 5, ms.size());
        const std::vector<QGate> rule = convert_cz_to_ms_rphi(CZ(ms[i].m_targets[0], ms[i].m_targets[1]));
        for (size_t k = 0; k < rule.size(); ++k) {
            EXPECT_EQ(ms[i - 2 + k].m_type, rule[k].m_type);
            EXPECT_EQ(ms[i - 2 + k].m_targets, rule[k].m_targets);
            // The parameters match exactly because pending frames are not folded into the block.
            // It stands for a CZ, which commutes with Z rotations, so the frames can pass over it
            // unchanged.
            EXPECT_EQ(ms[i - 2 + k].m_parameters, rule[k].m_parameters);
        }
    }
}

TEST(RphiTranslationCases, LevelsAndRuns)
{
    // Level 0: each one-qubit gate on its own; level 2: H H cancels.
    EXPECT_EQ(translate_rphi({H(0), H(0)}, {GT::CZ}, 0, {}, false).size(), 2u);
    EXPECT_TRUE(translate_rphi({H(0), H(0)}, {GT::CZ}, 2, {}, false).empty());
    // A measurement keeps its qubit and classical bit.
    const std::vector<QGate> m = translate_rphi({QGate(GT::Measure, {2}, {7.0})}, {GT::CZ}, 0, {}, false);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].m_targets, std::vector<size_t>{2});
    EXPECT_EQ(m[0].m_parameters, std::vector<double>{7.0});
}

TEST(RphiTranslationCases, OtherNodesRefusedWhenMsIsBasic)
{
    QProg out;
    // The output program already holds a nested circuit before the pass runs. With MS among the
    // basic gates the pass accepts just gates and measurements there, so the earlier node makes it
    // throw.
    out << QCircuit();
    PreparedGates p = prepare({CZ(0, 1)});
    EXPECT_THROW_MSG(BasicTranslationPass("default", 1)
                         .translate_gates_with_compensation(p.gates, out, p.sources, p.max_qubit, 0, 0, {GT::MS}, {},
                                                            false, std::nullopt, ChipCalibration(), std::nullopt),
                     std::runtime_error,
                     "BasicTranslationPass: unsupported operation node. supported nodes=[QGate,QMeasure].");
}

} // namespace
