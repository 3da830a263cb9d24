#include "TestUtil.hpp"
#include "test_adjoint_dense.hpp"

#include <thread>
#include <variant>

#include <omp.h>

#include "Core/Platform/KernelThreads.hpp"

#include "Variational/AdjointDifferentiation.hpp"
#include "Variational/VariationalQuantumCircuit.hpp"

using namespace Zorvath;
using namespace zv_dense;
using VQCParamSystem::ParamExpression;

namespace {

double dense_energy(const std::vector<Op>& ops, const std::vector<double>& p, size_t n, const PauliOperator& h)
{
    return dense_expectation(run_dense(ops, p, n), h);
}

struct RandomCase {
    unsigned seed;
    size_t qubits;
};

class AdjointRandom : public ::testing::TestWithParam<RandomCase> {};

// Random circuits mixing variational and fixed rotations, their controlled (one or two
// controls, type 16-18 or 48-50) and daggered forms and fixed gates, against a dense
// reference: the expectation within 1e-10, each gradient against a central difference.
TEST_P(AdjointRandom, ExpectationAndGradientsMatchDenseReference)
{
    const auto [seed, n] = GetParam();
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const size_t params = 5;
    const std::vector<Op> ops = random_ops(n, params, 6 * n, rng);
    // The observable reaches one qubit past the circuit: that qubit stays |0>.
    const PauliOperator h = random_hamiltonian(n + 1, 6, rng);
    std::uniform_real_distribution<double> val(-2.0, 2.0);
    std::vector<double> p(params);
    for (auto& x : p)
        x = val(rng);

    VariationalQuantumCircuit vqc;
    vqc.set_Param({params});
    build(vqc, ops);
    const auto r = vqc.get_gradients_and_expectation(p.data(), Hamiltonian(h), ADJOINT_DIFF);

    EXPECT_NEAR(r.expectation_val(), dense_energy(ops, p, n + 1, h), 1e-10);
    ASSERT_EQ(r.gradients().size(), params);
    const double step = 1e-5;
    for (size_t k = 0; k < params; ++k) {
        std::vector<double> up = p, down = p;
        up[k] += step;
        down[k] -= step;
        const double fd = (dense_energy(ops, up, n + 1, h) - dense_energy(ops, down, n + 1, h)) / (2 * step);
        EXPECT_NEAR(r.gradients()[k], fd, 1e-6) << "element " << k;
    }
    // The form without expectation gives the same gradients.
    const auto g = vqc.get_gradients(p.data(), Hamiltonian(h), ADJOINT_DIFF);
    for (size_t k = 0; k < params; ++k)
        EXPECT_NEAR(g.gradients()[k], r.gradients()[k], 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Circuits, AdjointRandom,
                         ::testing::Values(RandomCase{1, 3}, RandomCase{2, 3}, RandomCase{3, 4}, RandomCase{4, 5},
                                           RandomCase{5, 6}, RandomCase{6, 7}, RandomCase{7, 8}, RandomCase{8, 8}));

// On a state large enough for teams (13 qubits: 4096 amplitude pairs), the gradients and
// the expectation are the same to the last bit under every team size: the sums over the
// state go in chunks whose size the state alone fixes, added in order.
TEST(Adjoint, GradientsAreTheSameUnderEveryTeamSize)
{
    const size_t n = 13, params = 6;
    std::mt19937_64 rng(21);
    const std::vector<Op> ops = random_ops(n, params, 2 * n, rng);
    const PauliOperator h = random_hamiltonian(n, 5, rng);
    const std::vector<double> p = {0.3, -1.1, 0.7, 2.0, -0.4, 1.3};
    VariationalQuantumCircuit vqc;
    vqc.set_Param({params});
    build(vqc, ops);
    std::vector<std::vector<double>> seen;
    for (int threads : {1, 2, 3, 5}) {
        // A fresh thread: its OpenMP count is its own. Every processor taken as free, so the
        // team is that count however busy the machine is.
        std::thread([&] {
            omp_set_num_threads(threads);
            Zorvath::assume_free_processors(std::max(threads, omp_get_num_procs()));
            const auto r = vqc.get_gradients_and_expectation(p.data(), Hamiltonian(h), ADJOINT_DIFF);
            Zorvath::assume_free_processors(0);
            std::vector<double> v(r.gradients().begin(), r.gradients().end());
            v.push_back(r.expectation_val());
            seen.push_back(v);
        }).join();
    }
    for (size_t k = 1; k < seen.size(); ++k)
        for (size_t i = 0; i < seen[0].size(); ++i)
            EXPECT_EQ(seen[k][i], seen[0][i]) << "team " << k << ", element " << i;
}

// A backward step costs about four gates a pair: a team of 2 takes it from 1,024 pairs while
// every processor is free; while some are busy (3 processors or more), from 4,096 as two
// gates would.
TEST(Adjoint, BackwardStepsTakeATeamFromAThousandPairsWhileTheProcessorsAreFree)
{
    if (omp_get_num_procs() < 2)
        GTEST_SKIP() << "one processor";
    std::vector<int> quiet, busy;
    std::thread([&] {
        omp_set_num_threads(2);
        const auto teams = [] {
            return std::vector<int>{Zorvath::rotation_sweep_threads(1023), Zorvath::rotation_sweep_threads(1024),
                                    Zorvath::rotation_sweep_threads(2048), Zorvath::rotation_sweep_threads(4096)};
        };
        Zorvath::assume_free_processors(omp_get_num_procs());
        quiet = teams();
        if (omp_get_num_procs() >= 3) {
            Zorvath::assume_free_processors(2); // some busy, none spare
            busy = teams();
        }
        Zorvath::assume_free_processors(0);
    }).join();
    EXPECT_EQ(quiet, (std::vector<int>{1, 2, 2, 2}));
    if (omp_get_num_procs() >= 3)
        EXPECT_EQ(busy, (std::vector<int>{1, 1, 1, 2}));
}

PauliOperator op_of(const std::string& label, double c = 1.0) { return PauliOperator({{label, {c, 0.0}}}); }

class AdjointRx : public ::testing::TestWithParam<double> {};

// RX(t) on qubit 0 with Z: E = cos t, dE/dt = -sin t. With Y, which tells RX(t) from its
// dagger RX(-t): E = -sin t and dE/dt = -cos t, both negated for the daggered gate.
TEST_P(AdjointRx, CosineAndMinusSine)
{
    const double t = GetParam();
    for (bool dagger : {false, true}) {
        SCOPED_TRACE(dagger);
        VariationalQuantumCircuit vqc;
        vqc.set_Param({1});
        QGate g = RX(0, 0.0);
        g.set_dagger(dagger);
        vqc.marlek_template()->append(
            VariationalQuantumGate(g, {ParamExpression(vqc.parameter(), 0)}, GateType::RX));
        const auto z = vqc.get_gradients_and_expectation(&t, Hamiltonian(op_of("Z0")), ADJOINT_DIFF);
        EXPECT_NEAR(z.expectation_val(), std::cos(t), 1e-12);
        EXPECT_NEAR(z.gradients()[0], -std::sin(t), 1e-12);
        const double s = dagger ? -1.0 : 1.0;
        const auto y = vqc.get_gradients_and_expectation(&t, Hamiltonian(op_of("Y0")), ADJOINT_DIFF);
        EXPECT_NEAR(y.expectation_val(), -s * std::sin(t), 1e-12);
        EXPECT_NEAR(y.gradients()[0], -s * std::cos(t), 1e-12);
        // The Parameter keeps the last results after the call.
        EXPECT_EQ(vqc.parameter()->gradients()[0], y.gradients()[0]);
        EXPECT_EQ(vqc.parameter()->expectation(), y.expectation_val());
    }
}

INSTANTIATE_TEST_SUITE_P(Angles, AdjointRx, ::testing::Values(0.0, 0.3, 1.2, -2.5, 3.1));

// Circuit RX(2p) on qubit 0, RY(p*q) on qubit 1: a placeholder shared by two gates collects
// both contributions, scaled through its expression.
VariationalQuantumCircuit shared_circuit()
{
    VariationalQuantumCircuit vqc;
    vqc.set_Param({2});
    ParamExpression p(vqc.parameter(), 0), q(vqc.parameter(), 1);
    vqc.marlek_template()->append(variational_RX(0, p * 2.0));
    vqc.marlek_template()->append(variational_RY(1, p * q));
    return vqc;
}

TEST(Adjoint, ExpressionsBackPropagate)
{
    // E = <Z0> + <Z1> = cos(2p) + cos(pq)
    VariationalQuantumCircuit vqc = shared_circuit();
    const Hamiltonian h(PauliOperator({{"Z0", 1.0}, {"Z1", 1.0}}));
    for (const std::vector<double>& v : {std::vector<double>{0.4, 0.9}, std::vector<double>{-1.1, 2.0}}) {
        const auto r = vqc.get_gradients_and_expectation(v.data(), h, ADJOINT_DIFF);
        const double p = v[0], q = v[1];
        EXPECT_NEAR(r.expectation_val(), std::cos(2 * p) + std::cos(p * q), 1e-12);
        EXPECT_NEAR(r.gradients()[0], -2 * std::sin(2 * p) - q * std::sin(p * q), 1e-12);
        EXPECT_NEAR(r.gradients()[1], -p * std::sin(p * q), 1e-12);
    }
}

TEST(Adjoint, NGroupsEqualSingleCalls)
{
    VariationalQuantumCircuit vqc = shared_circuit();
    const Hamiltonian h(PauliOperator({{"X0 Z1", 0.7}, {"Y1", -0.4}, {"Z0", 1.0}}));
    const std::vector<double> data = {0.1, 0.2, -0.7, 1.3, 2.2, -0.4};
    const auto all = vqc.get_gradients_and_expectation(data.data(), h, 3, ADJOINT_DIFF);
    const auto grads = vqc.get_gradients(data.data(), h, 3, ADJOINT_DIFF);
    ASSERT_EQ(all.size(), 3u);
    ASSERT_EQ(grads.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        const auto one = vqc.get_gradients_and_expectation(data.data() + 2 * k, h, ADJOINT_DIFF);
        EXPECT_EQ(all.at(k).expectation_val(), one.expectation_val());
        EXPECT_EQ(all.at(k).gradients(), one.gradients());
        EXPECT_EQ(grads.at(k).gradients(), one.gradients());
    }
    // The Parameter holds the last group's results; the gradient-only form no expectation.
    vqc.get_gradients(data.data(), h, 3, ADJOINT_DIFF);
    EXPECT_EQ(vqc.parameter()->gradients(), grads.at(2).gradients());
    EXPECT_EQ(vqc.parameter()->expectation(), 0.0);
    EXPECT_EQ(vqc.get_gradients(data.data(), h, 0, ADJOINT_DIFF).size(), 0u);
}

TEST(Adjoint, ResultShapeIsTheParameters)
{
    VariationalQuantumCircuit vqc;
    vqc.set_Param({2, 3});
    for (size_t k = 0; k < 6; ++k)
        vqc.marlek_template()->append(variational_RY(k % 2, ParamExpression(vqc.parameter(), k)));
    const std::vector<double> v = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    const auto r = vqc.get_gradients(v.data(), Hamiltonian(op_of("Z1")), ADJOINT_DIFF);
    EXPECT_EQ(r.shape().dims(), (std::vector<size_t>{2, 3}));
    // Z1 sees RY(0.2 + 0.4 + 0.6) on qubit 1: element 5 sits at (1, 2).
    EXPECT_NEAR(r.at(std::vector<size_t>{1, 2}), -std::sin(1.2), 1e-12);
    EXPECT_NEAR(r.at(std::vector<size_t>{0, 0}), 0.0, 1e-12);
}

TEST(Adjoint, WithoutVariationalGatesGradientsAreZero)
{
    VariationalQuantumCircuit vqc;
    vqc.set_Param({2});
    vqc.marlek_template()->append(H(0));
    const double v[2] = {0.3, 0.4};
    const auto r = vqc.get_gradients_and_expectation(v, Hamiltonian(op_of("X0", 2.0)), ADJOINT_DIFF);
    EXPECT_NEAR(r.expectation_val(), 2.0, 1e-12);
    EXPECT_EQ(r.gradients(), (std::vector<double>{0.0, 0.0}));
}

// A term on qubits the circuit never touches acts on |0>: Z3 counts 1, X3 counts 0.
TEST(Adjoint, ObservableBeyondTheCircuit)
{
    VariationalQuantumCircuit vqc;
    vqc.set_Param({1});
    vqc.marlek_template()->append(variational_RX(0, ParamExpression(vqc.parameter(), 0)));
    const double t = 0.8;
    const Hamiltonian h(PauliOperator({{"Z0", 1.0}, {"Z3", 0.5}, {"X3", 4.0}, {"Z0 Z5", 2.0}}));
    const auto r = vqc.get_gradients_and_expectation(&t, h, ADJOINT_DIFF);
    EXPECT_NEAR(r.expectation_val(), 3 * std::cos(t) + 0.5, 1e-12);
    EXPECT_NEAR(r.gradients()[0], -3 * std::sin(t), 1e-12);
}

// A controlled RX (type 48) whose control stays |0> contributes nothing.
TEST(Adjoint, ControlledRotationWithControlZero)
{
    VariationalQuantumCircuit vqc;
    vqc.set_Param({1});
    vqc.marlek_template()->append(
        VariationalQuantumGate(RX(1, 0.0).control(0), {ParamExpression(vqc.parameter(), 0)}, GateType(48)));
    const double t = 0.9;
    const auto r = vqc.get_gradients_and_expectation(&t, Hamiltonian(op_of("Z1")), ADJOINT_DIFF);
    EXPECT_NEAR(r.expectation_val(), 1.0, 1e-12);
    EXPECT_NEAR(r.gradients()[0], 0.0, 1e-15);
}

TEST(Adjoint, UnsupportedGateRefused)
{
    VariationalQuantumCircuit vqc;
    vqc.set_Param({2});
    ParamExpression p(vqc.parameter(), 0), q(vqc.parameter(), 1);
    vqc.marlek_template()->append(
        VariationalQuantumGate(QGate(GateType::CP, {0, 1}, {0.0}), {p}, GateType::CP));
    vqc.marlek_template()->append(variational_RY(1, q));
    const double v[2] = {0.5, 0.7};
    EXPECT_THROW_MSG(vqc.get_gradients(v, Hamiltonian(op_of("Z1")), ADJOINT_DIFF), std::runtime_error,
                     "Cannot implement gradient for GateType:CP");
    // The later segment's contribution was added before the sweep reached the CP gate.
    EXPECT_NEAR(vqc.parameter()->gradients()[1], -std::sin(0.7), 1e-12);

    // A type that claims a rotation but carries another QGate is refused, not differentiated.
    VariationalQuantumCircuit bad;
    bad.set_Param({1});
    bad.marlek_template()->append(
        VariationalQuantumGate(RY(0, 0.0), {ParamExpression(bad.parameter(), 0)}, GateType::RX));
    EXPECT_THROW_MSG(bad.get_gradients(v, Hamiltonian(op_of("Z0")), ADJOINT_DIFF), std::runtime_error,
                     AdjointMessages::kRotationMismatch);
}

TEST(Adjoint, FixedFirstParameterRefusedInPrepare)
{
    VariationalQuantumCircuit vqc;
    vqc.set_Param({1});
    vqc.marlek_template()->append(VariationalQuantumGate(
        RX(0, 0.0), {GateParam(0.5), GateParam(ParamExpression(vqc.parameter(), 0))}, GateType::RX));
    const double v = 0.1;
    EXPECT_THROW(vqc.get_gradients(&v, Hamiltonian(op_of("Z0")), ADJOINT_DIFF), std::bad_variant_access);
    EXPECT_FALSE(vqc.parameter()->is_bound());
}

TEST(Adjoint, BindingErrorsPropagate)
{
    VariationalQuantumCircuit vqc;
    const double v = 0.1;
    EXPECT_THROW_MSG(vqc.get_gradients(&v, Hamiltonian(op_of("Z0")), ADJOINT_DIFF), std::runtime_error,
                     "NdArray: Before bind data,should set dims first");
}

// Dense operator of a gate sequence on n qubits (columns: the sequence applied to basis states).
Eigen::MatrixXcd dense_sequence(const std::vector<Op>& ops_of_gates, size_t n, const std::vector<double>& p)
{
    const size_t d = size_t(1) << n;
    Eigen::MatrixXcd m(d, d);
    for (size_t col = 0; col < d; ++col) {
        State s(d, 0.0);
        s[col] = 1.0;
        for (const auto& op : ops_of_gates)
            apply_2x2(s, op.target, op.controls, op_matrix(op, p));
        for (size_t row = 0; row < d; ++row)
            m(row, col) = s[row];
    }
    return m;
}

// The records of a template built by gate_derivative_terms: the variational gate, then
// projectors P1 and one Pauli.
std::vector<Op> records_of(const MarlekTemplate& t, const Op& variational)
{
    std::vector<Op> out;
    for (const auto& g : t.gates()) {
        if (g.is_variational()) {
            out.push_back(variational);
            continue;
        }
        Op op;
        op.target = g.gate().m_targets.at(0);
        op.controls = g.gate().m_controls;
        switch (g.gate().m_type) {
        case GateType::P1: op.kind = 'P'; break;
        case GateType::X: op.kind = 'x'; break;
        case GateType::Y: op.kind = 'y'; break;
        case GateType::Z: op.kind = 'z'; break;
        case GateType::H: op.kind = 'H'; break;
        default: ADD_FAILURE() << "unexpected gate in a term"; break;
        }
        out.push_back(op);
    }
    return out;
}

// The terms of a segment [H, CNOT-ish fixed gates, V, fixed gates] sum to dU/de of the
// segment's operator, for plain, daggered and (multi-)controlled rotations on every axis.
TEST(Adjoint, SegmentTermsSumToTheDerivative)
{
    const size_t n = 3;
    for (char axis : {'X', 'Y', 'Z'})
        for (bool dagger : {false, true})
            for (const std::vector<size_t>& controls : {std::vector<size_t>{}, {2}, {0, 2}}) {
                SCOPED_TRACE(std::string(1, axis) + (dagger ? " dagger " : " ") + std::to_string(controls.size()));
                VariationalQuantumCircuit vqc;
                vqc.set_Param({1});
                Op v;
                v.rotation = v.variational = true;
                v.kind = axis;
                v.target = 1;
                v.controls = controls;
                v.dagger = dagger;
                Op pre, post;
                pre.target = 2; // H
                post.kind = 'x';
                post.controls = {1};
                const std::vector<Op> seg_ops = {pre, v, post};
                build(vqc, seg_ops);
                const MarlekTemplate seg = *vqc.marlek_template();
                const std::vector<double> p = {0.7};
                const auto terms = segment_derivative_terms(seg);
                ASSERT_EQ(terms.size(), 1u);
                // Sum of coefficient x operator of each term's sequence.
                Eigen::MatrixXcd sum = Eigen::MatrixXcd::Zero(8, 8);
                for (const auto& term : terms) {
                    // Fixed runs first, then V's own term, then the trailing run.
                    std::vector<Op> recs = {pre};
                    MarlekTemplate own;
                    for (size_t k = 1; k + 1 < term.templ.size(); ++k)
                        own.append(term.templ.gates()[k]);
                    for (const auto& r : records_of(own, v))
                        recs.push_back(r);
                    recs.push_back(post);
                    ASSERT_EQ(recs.size(), term.templ.size());
                    sum += term.coefficient * dense_sequence(recs, n, p);
                }
                const double h = 1e-6;
                const Eigen::MatrixXcd fd =
                    (dense_sequence(seg_ops, n, {p[0] + h}) - dense_sequence(seg_ops, n, {p[0] - h})) /
                    (2 * h);
                EXPECT_LT((sum - fd).norm(), 1e-8);
            }
}

TEST(Adjoint, CartesianProductOrderAndCoefficients)
{
    DerivativeTerm a{{2.0, 0.0}, {}}, b{{0.0, 1.0}, {}}, c{{3.0, 0.0}, {}};
    a.templ.append(H(0));
    b.templ.append(X(1));
    c.templ.append(Z(2));
    const auto out = cartesian_product({{a, b}, {c}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].coefficient, std::complex<double>(6.0, 0.0));
    EXPECT_EQ(out[1].coefficient, std::complex<double>(0.0, 3.0));
    EXPECT_EQ(out[1].templ.gates()[0].gate().m_type, GateType::X);
    EXPECT_EQ(out[1].templ.gates()[1].gate().m_type, GateType::Z);
    EXPECT_TRUE(cartesian_product({{a}, {}}).empty());
    EXPECT_TRUE(cartesian_product({}).empty());
}

} // namespace
