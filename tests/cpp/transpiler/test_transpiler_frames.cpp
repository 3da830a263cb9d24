// Frame phases of the compensated translation across the cuts of a program (Kraus operations,
// qif and qwhile bodies). Along every run-time path (Kraus operator chosen, branch taken or
// not, loop body run 0..2 times) the translated program must equal the input followed by one
// diagonal product of one-qubit phases: the final frames, which are never emitted.
#include "Transpiler/Transpiler.hpp"
#include "test_basis_util.hpp"

using namespace zv_basis_test;

namespace {

using GT = GateType;

// The choices of one run-time path.
struct Path {
    // Read with at(), so a list shorter than the Kraus nodes met on the path throws. A Kraus node
    // inside a loop body would need one entry per run of that body.
    std::vector<size_t> kraus; // operator index of each Kraus node met, in order
    bool branch = true;        // qif body taken
    size_t loops = 1;          // qwhile body runs
};

// Multiplies the operators of one path in program order, each new one from the left. kraus_seen
// and op accumulate, so a Walk serves a single program and has to start from the identity.
struct Walk {
    size_t n;
    const Path& path;
    const CompensationTable* table; // physical CZ phases of the output, or none for the input
    size_t kraus_seen = 0;
    Eigen::MatrixXcd op;

    void gate(const QGate& g)
    {
        if (type_number(g.m_type) >= 55)
            return;
        op = embed(g.matrix(true), g.qubits(), n) * op;
        // With a table, a CZ counts as the ideal CZ followed by RZ by minus the listed phases.
        // Keys are ascending pairs, hence lo and hi: CZ(2,0) under kTable reads entry {0,2} and
        // adds RZ(0,-2.5) and RZ(2,-0.2). The recursion ends there because RZ is not a CZ, and a
        // pair absent from the table throws.
        if (table && g.m_type == GT::CZ) {
            const size_t lo = std::min(g.m_targets[0], g.m_targets[1]), hi = std::max(g.m_targets[0], g.m_targets[1]);
            const auto& phases = table->at({lo, hi});
            gate(RZ(lo, -phases.first));
            gate(RZ(hi, -phases.second));
        }
    }

    void kraus(const KarusOperation& k)
    {
        const size_t dim = size_t(1) << k.qubits.size();
        // The counter advances per node met, not per node in the source, so input and output pick
        // the same operators as long as the translation keeps the Kraus nodes in order.
        const auto& flat = k.kraus_ops.at(path.kraus.at(kraus_seen++));
        Eigen::MatrixXcd m(dim, dim);
        // Operators are stored row by row: for one qubit, flat[2] is m(1,0).
        for (size_t r = 0; r < dim; ++r)
            for (size_t c = 0; c < dim; ++c)
                m(r, c) = flat[r * dim + c];
        op = embed(m, k.qubits, n, false) * op;
    }

    void program(const QProg& p)
    {
        // Conditions are not evaluated; the path decides. Only operation 0, the first body, is
        // followed, which fits the single-body branches built by qif_of.
        if (p.kind() == QProg::BRANCH) {
            if (path.branch)
                program(std::get<QProg>(p.m_operations.at(0)));
            return;
        }
        if (p.kind() == QProg::LOOP) {
            // Zero runs leave op unchanged, so the code after the loop must also be right when the
            // body is skipped.
            for (size_t i = 0; i < path.loops; ++i)
                program(std::get<QProg>(p.m_operations.at(0)));
            return;
        }
        for (const QProgNode& node : p.m_operations) {
            if (const QGate* g = std::get_if<QGate>(&node))
                gate(*g);
            else if (const KarusOperation* k = std::get_if<KarusOperation>(&node))
                kraus(*k);
            else if (const QCircuit* c = std::get_if<QCircuit>(&node))
                for (const QGate& cg : c->gate_operations(false))
                    gate(cg);
            else if (const QProg* nested = std::get_if<QProg>(&node))
                program(*nested);
        }
    }
};

Eigen::MatrixXcd path_operator(const QProg& p, size_t n, const Path& path, const CompensationTable* table)
{
    // The initializers follow the field order of Walk, so moving a field means changing this line
    // too.
    Walk w{n, path, table, 0, Eigen::MatrixXcd::Identity(size_t(1) << n, size_t(1) << n)};
    w.program(p);
    // Too many Kraus nodes already throw in Walk::kraus; this catches too few, for instance a
    // translation that dropped one.
    EXPECT_EQ(w.kraus_seen, path.kraus.size());
    return w.op;
}

// want = D * got with D diagonal, a product of one-qubit phases, up to a global phase.
// The Kraus operators used here are scaled unitaries, so both sides are invertible.
void expect_equal_up_to_frames(const Eigen::MatrixXcd& want, const Eigen::MatrixXcd& got, size_t n)
{
    // If want = D * got, this product is D itself. The weights of the chosen Kraus operators occur
    // on both sides and cancel.
    const Eigen::MatrixXcd d = want * got.inverse();
    const size_t dim = size_t(1) << n;
    double off = 0;
    for (size_t r = 0; r < dim; ++r)
        for (size_t c = 0; c < dim; ++c)
            if (r != c)
                off = std::max(off, std::abs(d(r, c)));
    EXPECT_LT(off, 1e-9);
    for (size_t x = 0; x < dim; ++x) {
        // Dividing by d(0,0) removes the global phase, and the loop then removes the phase of each
        // set bit. For x = 3 on two qubits, d3/d0 is divided by d1/d0 and d2/d0 and must leave 1.
        // A leftover CZ would leave -1 there and fail, although it is diagonal.
        cd product = d(x, x) / d(0, 0);
        for (size_t q = 0; q < n; ++q)
            if ((x >> q) & 1)
                product /= d(size_t(1) << q, size_t(1) << q) / d(0, 0);
        EXPECT_LT(std::abs(product - 1.0), 1e-9) << x;
    }
}

// A mixed-unitary channel whose operators do not commute with Z rotations: sqrt(p) U and
// sqrt(1-p) V on `qubits` (listed order: bit j of an index is qubits[j]).
KarusOperation mixed_unitary(std::vector<size_t> qubits, std::mt19937_64& rng)
{
    const size_t dim = size_t(1) << qubits.size();
    std::normal_distribution<double> normal;
    KarusOperation k{qubits, {}};
    // The weights add up to 1, and a scaled unitary K gives K†K = weight * I, so the operators sum
    // to the identity as a channel requires.
    for (double weight : {0.3, 0.7}) {
        Eigen::MatrixXcd a(dim, dim);
        for (size_t r = 0; r < dim; ++r)
            for (size_t c = 0; c < dim; ++c)
                a(r, c) = cd(normal(rng), normal(rng));
        // The Q factor of a random complex matrix is unitary; the Gaussian entries only make it
        // generic.
        const Eigen::MatrixXcd u = a.householderQr().householderQ();
        std::vector<std::complex<double>> flat(dim * dim);
        for (size_t r = 0; r < dim; ++r)
            for (size_t c = 0; c < dim; ++c)
                flat[r * dim + c] = std::sqrt(weight) * u(r, c);
        k.kraus_ops.push_back(flat);
    }
    return k;
}

QProg qif_of(const QProg& body)
{
    QProg branch = QProg::make_branch_program();
    branch.add_condition_branch(CBitConditionExpression{{0}, false, 1}, body);
    branch.finished_branch();
    return branch;
}

// For CZ output the table passed here must also be the one given to path_operator, otherwise the
// walk applies phases the translation did not compensate.
DynamicBlockResult transpile_compensated(Transpiler& t, const QProg& p, const std::vector<GateType>& basic,
                                         int level, const CompensationTable& table)
{
    TranspileCallContext ctx;
    ctx.transpiler = &t;
    ctx.basic_gates = basic;
    ctx.optimization_level = level;
    ctx.compensation_table = table;
    return t.transpile_dynamic(p, {}, {}, ctx);
}

// Covers the three pairs of a three-qubit program, with ascending keys as Walk::gate looks them
// up. The two phases of a pair differ, so mixing up its qubits would show.
const CompensationTable kTable = {{{0, 1}, {0.3, -1.1}}, {{0, 2}, {2.5, 0.2}}, {{1, 2}, {-0.7, 0.9}}};

TEST(CompensatedFramesAcrossCuts, KrausCutKeepsTheFrame)
{
    std::mt19937_64 rng(3);
    QProg p;
    // With F = RZ(0.7), the rotation is not emitted but carried as a frame: K becomes F^-1 K F,
    // and the second RX becomes a rotation about an axis turned by -0.7.
    p << RX(0, kPi / 2) << RZ(0, 0.7) << mixed_unitary({0}, rng) << RX(0, kPi / 2);
    Transpiler t;
    const QProg out = transpile_compensated(t, p, {GT::CZ, GT::U3}, 0, {{{0, 1}, {0.0, 0.0}}}).prog;
    // Three operations mean that no RZ was emitted. The check has to stop the test, since indices
    // 0 and 2 are read next.
    ASSERT_EQ(out.m_operations.size(), 3u);
    const QGate& first = std::get<QGate>(out.m_operations[0]);
    const QGate& second = std::get<QGate>(out.m_operations[2]);
    ASSERT_EQ(first.m_type, GT::RPHI);
    ASSERT_EQ(second.m_type, GT::RPHI);
    EXPECT_NEAR(first.m_parameters[0], kPi / 2, 1e-12);
    EXPECT_NEAR(std::remainder(first.m_parameters[1], 2 * kPi), 0.0, 1e-12);
    EXPECT_NEAR(second.m_parameters[0], kPi / 2, 1e-12);
    // The remainder accepts an axis angle that differs from -0.7 by whole turns.
    EXPECT_NEAR(std::remainder(second.m_parameters[1] + 0.7, 2 * kPi), 0.0, 1e-12);
    for (size_t k = 0; k < 2; ++k) {
        const Path path{{k}, true, 1};
        // kTable differs from the zero table used for the translation, but a one-qubit program has
        // no CZ, so no entry is read.
        expect_equal_up_to_frames(path_operator(p, 1, path, nullptr), path_operator(out, 1, path, &kTable), 1);
    }
}

struct FrameCase {
    const char* name;
    bool ms;
    int level;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class CompensatedFramesOnPaths : public ::testing::TestWithParam<FrameCase> {};

TEST_P(CompensatedFramesOnPaths, EveryPathEqualsTheInputUpToFinalFrames)
{
    const FrameCase& c = GetParam();
    std::mt19937_64 rng(11 + c.level);
    const std::vector<GateType> basic = c.ms ? std::vector<GateType>{GT::MS, GT::RPHI}
                                             : std::vector<GateType>{GT::CZ, GT::U3};
    // The generator is captured by reference, so successive segments hold different gates.
    auto segment = [&](size_t count) {
        QProg s;
        for (const QGate& g : random_translatable_gates(3, count, rng, false))
            s << g;
        return s;
    };
    QProg p;
    // The loose RZ gates put a pending phase right in front of the Kraus cuts. The first channel
    // lists its qubits as {2, 0}, so bit 0 of its index is qubit 2 and a translation that assumes
    // ascending order fails.
    p << segment(8) << RZ(0, 0.9) << RZ(2, -1.3) << mixed_unitary({2, 0}, rng) << segment(8)
      << qif_of(segment(6)) << segment(6)
      << QProg::make_loop_program(CBitConditionExpression{{1}, false, 2}, segment(6)) << RZ(1, 0.4)
      << mixed_unitary({1}, rng) << segment(6);
    Transpiler t;
    const QProg out = transpile_compensated(t, p, basic, c.level, kTable).prog;
    // The input is always walked with ideal gates; MS output has no CZ phases to add.
    const CompensationTable* physical = c.ms ? nullptr : &kTable;
    for (size_t k0 = 0; k0 < 2; ++k0)
        for (bool branch : {false, true})
            for (size_t loops = 0; loops < 3; ++loops) {
                // Both channels lie outside the branch and the loop, so a path has exactly two
                // entries whatever the other choices. Opposite indices, (0,1) and (1,0), use both
                // operators of both channels in 12 paths instead of 24.
                const Path path{{k0, 1 - k0}, branch, loops};
                SCOPED_TRACE(::testing::Message() << "kraus " << k0 << " branch " << branch << " loops " << loops);
                expect_equal_up_to_frames(path_operator(p, 3, path, nullptr), path_operator(out, 3, path, physical),
                                          3);
            }
}

INSTANTIATE_TEST_SUITE_P(Cases, CompensatedFramesOnPaths,
                         ::testing::Values(FrameCase{"cz_level0", false, 0}, FrameCase{"cz_level2", false, 2},
                                           FrameCase{"ms_level1", true, 1}),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

} // namespace
