// The default rewriting rules: registration order and target sets, every rule's product
// against its source's dense matrix (up to a global phase), the special-angle cases, and the
// one-qubit and oracle translations beside the rules.
#include "test_basis_util.hpp"

using namespace zv_basis_test;

namespace {

using GT = GateType;
namespace CG = ControlledGateType;

// The map is keyed by sets, so a single type is wrapped in a set of one. A type without rules
// makes at() throw.
const std::vector<EquivalenceRule>& rules_of(GateType source)
{
    return EquivalenceLibrary::instance().rule_map().at(GateTypeSet{source});
}

std::vector<GateType> types_of(const std::vector<QGate>& gates)
{
    std::vector<GateType> t;
    for (const QGate& g : gates)
        t.push_back(g.m_type);
    return t;
}

// Joins the angles of all gates into one flat list. A gate without parameters adds nothing:
// RZ(-pi), X1, RZ(-pi) gives two values. Compare types_of as well where the position of such gates
// matters.
std::vector<double> params_of(const std::vector<QGate>& gates)
{
    std::vector<double> p;
    for (const QGate& g : gates)
        p.insert(p.end(), g.m_parameters.begin(), g.m_parameters.end());
    return p;
}

// Registration order is behaviour, since it settles ties between rules of equal score. Moving a
// rule can change which decomposition is chosen.
TEST(EquivalenceRules, RegistrationOrderAndTargets)
{
    using Targets = std::vector<GateType>;
    // The order of the target sets in a row is significant, the order of types inside a set is
    // not. Sources missing from this table are covered by the total count below.
    const std::vector<std::pair<GateType, std::vector<Targets>>> expected = {
        {GT::U3, {{GT::RZ, GT::RX}, {GT::RZ, GT::X1}, {GT::U4}, {GT::RPHI, GT::RZ}, {GT::RPHI}}},
        {GT::H, {{GT::RZ, GT::X1}, {GT::U2}, {GT::RX, GT::RY}}},
        {GT::S, {{GT::RZ}, {GT::U1}}},
        {GT::T, {{GT::RZ}, {GT::U1}}},
        {GT::P, {{GT::RZ}, {GT::U1}}},
        {GT::X, {{GT::X1}, {GT::U3}, {GT::RX}}},
        {GT::Y, {{GT::RZ, GT::X1}, {GT::U3}, {GT::RY}}},
        {GT::Z, {{GT::RZ}, {GT::U1}}},
        {GT::CZ, {{GT::CNOT, GT::H}, {GT::MS, GT::U3}, {GT::MS, GT::RPHI}}},
        {GT::CNOT, {{GT::CZ, GT::RZ, GT::X1}, {GT::CP, GT::U3}}},
        {GT::ORACLE, {{GT::CZ, GT::U4}}},
        {CG::CRPHI, {{GT::ORACLE}}},
        {CG::CU2, {{GT::CNOT, GT::U1, GT::U3}}},
    };
    for (const auto& [source, targets] : expected) {
        SCOPED_TRACE(translation_gate_name(source));
        const auto& rules = rules_of(source);
        // A fatal check, because the loop indexes the expected list by the rule count.
        ASSERT_EQ(rules.size(), targets.size());
        for (size_t i = 0; i < rules.size(); ++i)
            EXPECT_TRUE(GateTypeSetEqual()(rules[i].targets, GateTypeSet(targets[i].begin(), targets[i].end())));
    }
    size_t total = 0;
    for (const auto& entry : EquivalenceLibrary::instance().rule_map()) {
        EXPECT_EQ(entry.first.size(), 1u);
        total += entry.second.size();
    }
    EXPECT_EQ(total, 65u);
    // No rules for the non-unitary and unnamed kinds.
    for (int t : {0, 1, 2, 3, 14, 24, 25, 39, 47, 55, 56, 57, 58})
        EXPECT_EQ(EquivalenceLibrary::instance().rule_map().count(GateTypeSet{static_cast<GateType>(t)}), 0u) << t;
}

// Every rule on random and special angles, on qubit pairs in both orders.
TEST(EquivalenceRules, EveryRuleMatchesItsSourceMatrix)
{
    // The fixed seed repeats the same angles in each run. The range of -9 to 9 goes beyond a full
    // turn, so converters also see angles they may have to reduce.
    std::mt19937_64 rng(20261214);
    std::uniform_real_distribution<double> angle(-9.0, 9.0);
    // Mostly multiples of a quarter turn, where converters switch to shorter forms, including
    // negative angles and ones beyond a full turn.
    const std::vector<double> special = {0, kPi / 2, kPi, 3 * kPi / 2, -kPi / 2, 2 * kPi, 5 * kPi, -4 * kPi, 7.5};
    size_t checked_rules = 0;
    for (const auto& entry : EquivalenceLibrary::instance().rule_map()) {
        const GateType source = *entry.first.begin();
        for (const EquivalenceRule& rule : entry.second) {
            ++checked_rules;
            std::vector<std::vector<double>> param_sets;
            // The same value fills all the slots, so every angle of a gate is special at once.
            // With the six random sets this makes 15 sets, or 30 cases per rule over both qubit
            // orders.
            for (double s : special)
                param_sets.push_back({s, s, s, s});
            for (int i = 0; i < 6; ++i)
                param_sets.push_back({angle(rng), angle(rng), angle(rng), angle(rng)});
            // The second order catches a converter that mixes up control and target, or one that
            // assumes the lower qubit comes first.
            for (const std::vector<size_t>& qubits : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
                for (const auto& params : param_sets) {
                    // The converter gets s.gate, while the expected matrix comes from s.reference,
                    // so the two need not have the same type.
                    const SampleGate s = sample_gate(source, qubits, params, rng);
                    SCOPED_TRACE(translation_gate_name(source) + " p0=" + std::to_string(params[0]) +
                                 " q0=" + std::to_string(qubits[0]));
                    const std::vector<QGate> out = rule.converter(s.gate);
                    // Output gates must be plain. Converters ignore the dagger flag, as checked
                    // below, so a flag left on an output gate would be lost in the next step of a
                    // chain.
                    for (const QGate& g : out) {
                        EXPECT_TRUE(rule.targets.count(g.m_type)) << translation_gate_name(g.m_type);
                        EXPECT_FALSE(g.m_dagger);
                        EXPECT_TRUE(g.m_controls.empty());
                    }
                    const Eigen::MatrixXcd want = embed(s.reference.matrix(true), s.reference.qubits(), 2);
                    EXPECT_LT(phase_distance(gates_unitary(out, 2), want), 1e-9);
                    // The dagger flag of the source is not read.
                    QGate daggered = s.gate;
                    // A daggered gate therefore gives the same list as the plain one, and the
                    // caller has to deal with the inverse itself.
                    daggered.toggle_dagger();
                    const std::vector<QGate> out_dagger = rule.converter(daggered);
                    EXPECT_EQ(types_of(out_dagger), types_of(out));
                    EXPECT_EQ(params_of(out_dagger), params_of(out));
                }
            }
        }
    }
    // Guards against a shortened map, for which the loops above would pass with little or nothing
    // checked.
    EXPECT_EQ(checked_rules, 65u);
}

// Converter of a rule picked by its target set.
std::vector<QGate> convert(GateType source, std::vector<GateType> targets, const QGate& g)
{
    // Compared as sets, so callers may list the targets in any order.
    const GateTypeSet want(targets.begin(), targets.end());
    for (const EquivalenceRule& r : rules_of(source))
        if (GateTypeSetEqual()(r.targets, want))
            return r.converter(g);
    // Records a failure before returning the empty list; otherwise a test that expects no gates
    // would pass when the rule is missing.
    ADD_FAILURE() << "no such rule";
    return {};
}

// A full turn is the identity up to a global phase (RX(2 pi) is -I), so the rule may give no gates
// at all.
TEST(EquivalenceRules, QuarterTurnCasesOfRxAndRy)
{
    EXPECT_TRUE(convert(GT::RX, {GT::RZ, GT::X1}, RX(0, 2 * kPi)).empty());
    EXPECT_TRUE(convert(GT::RY, {GT::RZ, GT::X1}, RY(0, -4 * kPi)).empty());
    // X1 turns by +pi/2. An RZ of -pi on each side reverses the direction of the turn, and the
    // global phase left over does not matter. X1 has no parameter, so the list holds just the two
    // RZ angles.
    const auto minus_quarter = convert(GT::RX, {GT::RZ, GT::X1}, RX(0, -kPi / 2));
    EXPECT_EQ(types_of(minus_quarter), (std::vector<GateType>{GT::RZ, GT::X1, GT::RZ}));
    EXPECT_EQ(params_of(minus_quarter), (std::vector<double>{-kPi, -kPi}));
    // An angle 5e-7 away still counts as a quarter turn and is replaced by X1, but 2e-6 away takes
    // the general form of five gates. The size of the tolerance shows in the output, so changing
    // it changes circuits.
    EXPECT_EQ(types_of(convert(GT::RX, {GT::RZ, GT::X1}, RX(0, kPi / 2 + 5e-7))), std::vector<GateType>{GT::X1});
    EXPECT_EQ(convert(GT::RX, {GT::RZ, GT::X1}, RX(0, kPi / 2 + 2e-6)).size(), 5u);
    EXPECT_EQ(convert(GT::RY, {GT::RZ, GT::X1}, RY(0, 1.0)).size(), 4u);
}

TEST(EquivalenceRules, U3FormsAtZeroAndThreeQuarterTurns)
{
    // At theta 0 the matrix is diagonal, and the two other angles merge into one RZ: 0.4 + 0.9 =
    // 1.3.
    const QGate zero = gate_implementation().implement(GT::U3, {0}, {}, {0.0, 0.4, 0.9});
    for (const auto& out : {convert(GT::U3, {GT::RZ, GT::X1}, zero), convert(GT::U3, {GT::RPHI, GT::RZ}, zero),
                            translate_u3_to_rz_rx(zero)}) {
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].m_type, GT::RZ);
        EXPECT_NEAR(out[0].m_parameters[0], 1.3, 1e-12);
    }
    // This function has no short form for theta 0 and still returns three gates, unlike
    // translate_u3_to_rz_rx above.
    EXPECT_EQ(convert_u3_to_rz_rx(zero).size(), 3u);
    // Without RZ in the target set the diagonal matrix has to be made from pulses alone, which
    // takes three of them.
    EXPECT_EQ(types_of(convert(GT::U3, {GT::RPHI}, zero)), (std::vector<GateType>{GT::RPHI, GT::RPHI, GT::RPHI}));

    // X1 has a fixed angle, so a three-quarter turn falls to the general form of five gates. RPHI
    // and RX carry their own angle and need one pulse between two RZ gates.
    const QGate three_quarter = gate_implementation().implement(GT::U3, {0}, {}, {3 * kPi / 2, 0.4, 0.9});
    EXPECT_EQ(convert(GT::U3, {GT::RZ, GT::X1}, three_quarter).size(), 5u);
    EXPECT_EQ(types_of(convert(GT::U3, {GT::RPHI, GT::RZ}, three_quarter)),
              (std::vector<GateType>{GT::RZ, GT::RPHI, GT::RZ}));
    EXPECT_EQ(types_of(translate_u3_to_rz_rx(three_quarter)), (std::vector<GateType>{GT::RZ, GT::RX, GT::RZ}));
}

// translate_u3_to_rz_rx on every case, against the U3 matrix; any other type gives nothing.
TEST(EquivalenceRules, U3ToRzRxTranslation)
{
    // Covers zero, both signs of the quarter turn, the half and three-quarter turns, a general
    // angle and one beyond a full turn. The gate sits on qubit 1 of two, so output on the wrong
    // qubit would show.
    for (double theta : {0.0, kPi / 2, kPi, 3 * kPi / 2, -kPi / 2, 2.2, 9.0}) {
        const QGate u3 = gate_implementation().implement(GT::U3, {1}, {}, {theta, -0.7, 2.9});
        const std::vector<QGate> out = translate_u3_to_rz_rx(u3);
        for (const QGate& g : out)
            EXPECT_TRUE(g.m_type == GT::RZ || g.m_type == GT::RX || g.m_type == GT::X1);
        EXPECT_LT(phase_distance(gates_unitary(out, 2), embed(u3.matrix(true), {1}, 2)), 1e-9) << theta;
    }
    // A wrong type gives an empty list and no exception, so a caller has to check the type before
    // relying on the result.
    EXPECT_TRUE(translate_u3_to_rz_rx(H(0)).empty());
    EXPECT_TRUE(translate_u3_to_rz_rx(RX(0, 0.3)).empty());
}

TEST(EquivalenceRules, ControlledFormsUseTheirConstantAngles)
{
    // Builds a U3 on target 1 with control 0 and then changes the type, which is why the parameter
    // list may be empty for the types with a constant angle.
    auto controlled = [](GateType type, std::vector<double> params) {
        QGate g = gate_implementation().implement(GT::U3, {1}, {0}, std::move(params));
        g.m_type = type;
        return g;
    };
    const auto ct = convert(CG::CT, {GT::CNOT, GT::P}, controlled(CG::CT, {}));
    // CT is a controlled phase of pi/4, and the rule spreads half of it over three P gates with
    // signs +, -, +. CS does the same with pi/2, giving pi/4 each.
    EXPECT_EQ(params_of(ct), (std::vector<double>{kPi / 8, -kPi / 8, kPi / 8}));
    const auto cs = convert(CG::CS, {GT::CNOT, GT::P}, controlled(CG::CS, {}));
    EXPECT_EQ(params_of(cs), (std::vector<double>{kPi / 4, -kPi / 4, kPi / 4}));
    // CZ1, CY1 and CX1 have no parameter and must give the angles of CRZ, CRY and CRX at pi/2.
    // Just the angles are compared in these three pairs.
    EXPECT_EQ(params_of(convert(CG::CZ1, {GT::CNOT, GT::RZ}, controlled(CG::CZ1, {}))),
              params_of(convert(CG::CRZ, {GT::CNOT, GT::RZ}, controlled(CG::CRZ, {kPi / 2}))));
    EXPECT_EQ(params_of(convert(CG::CY1, {GT::CNOT, GT::RY}, controlled(CG::CY1, {}))),
              params_of(convert(CG::CRY, {GT::CNOT, GT::RY}, controlled(CG::CRY, {kPi / 2}))));
    EXPECT_EQ(params_of(convert(CG::CX1, {GT::CNOT, GT::U1, GT::U3}, controlled(CG::CX1, {}))),
              params_of(convert(CG::CRX, {GT::CNOT, GT::U1, GT::U3}, controlled(CG::CRX, {kPi / 2}))));
    // CU2(phi, lambda) gives exactly the gates of CU3(pi/2, phi, lambda).
    const auto cu2 = convert(CG::CU2, {GT::CNOT, GT::U1, GT::U3}, controlled(CG::CU2, {0.3, -1.1}));
    const auto cu3 = convert(CG::CU3, {GT::CNOT, GT::U1, GT::U3}, controlled(CG::CU3, {kPi / 2, 0.3, -1.1}));
    EXPECT_EQ(types_of(cu2), types_of(cu3));
    EXPECT_EQ(params_of(cu2), params_of(cu3));
    EXPECT_EQ(cu2.size(), 6u);
}

TEST(EquivalenceRules, UnitaryToU3)
{
    // Besides random matrices the list holds three special ones: determinant -1, the negative
    // identity, which is nothing but a global phase, and H.
    std::mt19937_64 rng(7);
    std::vector<Eigen::Matrix2cd> cases;
    for (int i = 0; i < 20; ++i)
        cases.push_back(zv_test::random_unitary(2, rng));
    Eigen::Matrix2cd negative_det; // determinant -1 with a -0 imaginary part
    negative_det << 0, 1, 1, 0;
    cases.push_back(negative_det);
    cases.push_back(-Eigen::Matrix2cd::Identity());
    cases.push_back(Eigen::Matrix2cd(H(0).matrix(true)));
    for (const Eigen::Matrix2cd& u : cases) {
        const QGate g = unitary_to_U3(3, u);
        EXPECT_EQ(g.m_type, GT::U3);
        EXPECT_EQ(g.m_targets, std::vector<size_t>{3});
        EXPECT_TRUE(g.m_controls.empty());
        // U3 has no angle for a global phase, so the match is up to phase, at a tighter bound than
        // the rule tests use.
        EXPECT_LT(phase_distance(g.matrix(true), u), 1e-12);
    }
}

TEST(EquivalenceRules, OracleTranslation)
{
    std::mt19937_64 rng(11);
    const Eigen::MatrixXcd u = zv_test::random_unitary(4, rng);
    // Qubit 1 lies idle between the two oracle qubits, and both orders are tried, so a mix-up of
    // matrix order and qubit number would change the result.
    for (const std::vector<size_t>& q : {std::vector<size_t>{0, 2}, std::vector<size_t>{2, 0}}) {
        const QGate oracle(u, q);
        const std::vector<QGate> exact = translate_oracle_to_cz_u4(oracle);
        for (const QGate& g : exact)
            EXPECT_TRUE(g.m_type == GT::CZ || g.m_type == GT::U4);
        EXPECT_LT(phase_distance(gates_unitary(exact, 3), embed(oracle.matrix(true), oracle.qubits(), 3)), 1e-9);
        // With fidelity 1 the fidelity form is the exact form.
        ChipCalibration noisy;
        // An error of 0.05 on this very pair would lower a fidelity taken from the calibration.
        // The requested 1.0 has to ignore it.
        noisy.two_qubit_errors[{0, 2}] = 0.05;
        const std::vector<QGate> same = translate_oracle_to_cz_u4(oracle, noisy, 1.0);
        EXPECT_EQ(types_of(same), types_of(exact));
        EXPECT_EQ(params_of(same), params_of(exact));
        // A low fidelity chooses fewer CZ gates.
        const std::vector<GateType> cheap = types_of(translate_oracle_to_cz_u4(oracle, ChipCalibration(), 0.0));
        // With no CZ left the result cannot entangle the qubits, so it is an approximation and its
        // unitary is not compared.
        EXPECT_EQ(std::count(cheap.begin(), cheap.end(), GT::CZ), 0);
    }
    // An 8 x 8 matrix on three qubits is refused by both overloads with the same message.
    const QGate wide(zv_test::random_unitary(8, rng), {0, 1, 2});
    EXPECT_THROW_MSG(translate_oracle_to_cz_u4(wide), std::runtime_error,
                     "translate_oracle_to_cz_u4 only supports a two-qubit oracle");
    EXPECT_THROW_MSG(translate_oracle_to_cz_u4(wide, ChipCalibration(), std::nullopt), std::runtime_error,
                     "translate_oracle_to_cz_u4 only supports a two-qubit oracle");
}

// The pair is looked up without regard to order: (4, 1) finds the entry {1, 4}. With no requested
// fidelity the result is 1 - 0.05 = 0.95, while a requested 1.0 ignores the entry.
TEST(EquivalenceRules, CzBasisFidelity)
{
    ChipCalibration cal;
    cal.two_qubit_errors[{1, 4}] = 0.05;
    EXPECT_EQ(cz_basis_fidelity(1.0, cal, 4, 1), 1.0);
    EXPECT_DOUBLE_EQ(cz_basis_fidelity(std::nullopt, cal, 4, 1), 0.95);
    EXPECT_DOUBLE_EQ(cz_basis_fidelity(0.5, ChipCalibration(), 0, 1), 0.5);
    // Requests outside 0 to 1 are clamped to the nearer end, but NaN comes through unchanged, so a
    // caller still has to expect it.
    EXPECT_EQ(cz_basis_fidelity(1.5, ChipCalibration(), 0, 1), 1.0);
    EXPECT_EQ(cz_basis_fidelity(-0.5, ChipCalibration(), 0, 1), 0.0);
    EXPECT_TRUE(std::isnan(cz_basis_fidelity(std::nan(""), ChipCalibration(), 0, 1)));
    // An unusable error counts as none.
    ChipCalibration bad;
    // Taken at face value, 1.5 would mean a fidelity of 1 - 1.5 = -0.5. It is ignored, and the
    // requested 0.8 stands.
    bad.two_qubit_errors[{0, 1}] = 1.5;
    EXPECT_DOUBLE_EQ(cz_basis_fidelity(0.8, bad, 0, 1), 0.8);
}

} // namespace
