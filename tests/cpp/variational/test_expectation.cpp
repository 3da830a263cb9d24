#include "TestUtil.hpp"
#include "test_adjoint_dense.hpp"

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Variational/Expectation.hpp"
#include "Variational/MarlekResultOld.hpp"
#include "Variational/VariationalQuantumCircuit.hpp"

using namespace Zorvath;
using namespace zv_dense;

namespace {

// Readout tables of the identity for every qubit: a noise model that is enabled but changes nothing.
NoiseModel identity_readout()
{
    NoiseModel m;
    m.readout_errors[-1] = {{1.0, 0.0}, {0.0, 1.0}};
    return m;
}

class ExpectationRandom : public ::testing::TestWithParam<unsigned> {};

// Every generated circuit's exact value equals the dense reference; the one-circuit form
// returns the stored value and stores nothing.
TEST_P(ExpectationRandom, AllCircuitsMatchDenseReference)
{
    const unsigned seed = GetParam();
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const size_t n = 3 + seed % 6, params = 4;
    const std::vector<Op> ops = random_ops(n, params, 5 * n, rng);
    const PauliOperator h = random_hamiltonian(n + 2, 5, rng); // two qubits past the circuit
    VariationalQuantumCircuit vqc;
    vqc.set_Param({params});
    build(vqc, ops);
    std::uniform_real_distribution<double> val(-2.0, 2.0);
    std::vector<double> data(2 * 3 * params);
    for (auto& x : data)
        x = val(rng);
    MarlekResultOld res = vqc(data.data(), {2, 3, params});

    const std::vector<double> stored = res.expval_pauli_operator(h, 1, NoiseModel(), 4, "CPU");
    ASSERT_EQ(stored.size(), 6u);
    for (size_t g = 0; g < 6; ++g) {
        const std::vector<double> p(data.begin() + g * params, data.begin() + (g + 1) * params);
        EXPECT_NEAR(stored[g], dense_expectation(run_dense(ops, p, n + 2), h), 1e-10) << "group " << g;
    }
    const std::vector<size_t> at = {1, 2};
    EXPECT_EQ(res.expval_at(at), stored[5]);
    EXPECT_EQ(res.expval_hamiltonian(Hamiltonian(h), at, 1, NoiseModel(), 1, "CPU"), stored[5]);
    // Another observable for one circuit leaves the stored list alone.
    res.expval_pauli_operator(PauliOperator({{"Z0", 3.0}}), {0, 0}, 1, NoiseModel(), 1, "CPU");
    EXPECT_EQ(res.expectation_values(), stored);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ExpectationRandom, ::testing::Values(11u, 12u, 13u, 14u, 15u, 16u));

MarlekResultOld one_circuit(const QCircuit& c)
{
    MarlekResultOld r;
    r.set_circuits({c}, {1});
    return r;
}

QCircuit h0()
{
    QCircuit c;
    c << H(0);
    return c;
}

TEST(Expectation, HadamardWithIdentityTerm)
{
    MarlekResultOld r = one_circuit(h0());
    const PauliOperator op({{"X0", 0.5}, {"", 2.0}});
    EXPECT_NEAR(r.expval_pauli_operator(op, 1, NoiseModel(), 4, "CPU").at(0), 2.5, 1e-12);
    // Imaginary parts of coefficients do not count.
    const PauliOperator imag({{"X0", {0.5, 3.0}}, {"Z0", {0.0, 1.0}}});
    EXPECT_NEAR(r.expval_pauli_operator(imag, 1, NoiseModel(), 4, "CPU").at(0), 0.5, 1e-12);
}

TEST(Expectation, LookupsBeforeAndPastTheGrid)
{
    VariationalQuantumCircuit vqc;
    vqc.set_Param({1});
    vqc.marlek_template()->append(variational_RX(0, VQCParamSystem::ParamExpression(vqc.parameter(), 0)));
    const std::vector<double> data = {0.1, 0.2, 0.3, 0.4};
    MarlekResultOld r = vqc(data.data(), {2, 2, 1});
    EXPECT_THROW_MSG(r.expval_at({0, 0}), std::out_of_range, "invalid vector subscript");
    const std::vector<double>& v = r.expval_hamiltonian(Hamiltonian(PauliOperator({{"Z0", 1.0}})), 1, NoiseModel(),
                                                        4, "CPU");
    EXPECT_NEAR(r.expval_at({1, 0}), std::cos(0.3), 1e-12);
    // Position 4 of 4 is an end position; only positions past it are "Unknown".
    EXPECT_THROW_MSG(r.expval_hamiltonian(Hamiltonian(PauliOperator({{"Z0", 1.0}})), {2, 0}, 1, NoiseModel(), 4, "CPU"),
                     std::out_of_range, "invalid vector subscript");
    EXPECT_THROW(r.expval_hamiltonian(Hamiltonian(PauliOperator({{"Z0", 1.0}})), {2, 1}, 1, NoiseModel(), 4, "CPU"),
                 IndexOutOfBoundsException);
    EXPECT_THROW_MSG(r.expval_at({2, 0}), std::out_of_range, "invalid vector subscript");
    EXPECT_EQ(v.size(), 4u);
    EXPECT_NEAR(v[3], std::cos(0.4), 1e-12);
}

struct BackendCase {
    const char* backend;
    const char* notice; // printed once per circuit, or empty
};

class ExpectationBackend : public ::testing::TestWithParam<BackendCase> {};

// Without a usable GPU, "GPU" falls back to the CPU with its notice; any other name but
// "CPU" gets the invalid-backend notice. The values are the CPU's either way.
TEST_P(ExpectationBackend, NoticeAndCpuValues)
{
    const auto [backend, notice] = GetParam();
    MarlekResultOld r;
    QCircuit c1, c2;
    c1 << H(0);
    c2 << X(1);
    r.set_circuits({c1, c2}, {2});
    const PauliOperator op({{"X0", 1.0}, {"Z1", 0.5}});
    ::testing::internal::CaptureStderr();
    const std::vector<double> v = r.expval_pauli_operator(op, 1, NoiseModel(), 4, backend);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NEAR(v[0], 1.5, 1e-12);
    EXPECT_NEAR(v[1], -0.5, 1e-12);
    const std::string line = notice[0] ? std::string(notice) + "\n" : std::string();
    EXPECT_EQ(err, line + line);
}

INSTANTIATE_TEST_SUITE_P(Backends, ExpectationBackend,
                         ::testing::Values(BackendCase{"CPU", ""},
                                           BackendCase{"GPU", ExpectationMessages::kGpuFallBack},
                                           BackendCase{"gpu", ExpectationMessages::kInvalidBackend},
                                           BackendCase{"", ExpectationMessages::kInvalidBackend}));

TEST(ExpectationNoisy, ZeroShotsRefused)
{
    QProg prog(h0());
    EXPECT_THROW_MSG(expectation_cpu(prog, PauliOperator({{"X0", 1.0}}), 0, identity_readout(), 1), std::runtime_error,
                     ExpectationMessages::kZeroShots);
}

// H(0) then the basis change H(0) leaves |0>: every shot gives parity +1.
TEST(ExpectationNoisy, IdentityReadoutIsExactForAnyShotCount)
{
    MarlekResultOld r = one_circuit(h0());
    const PauliOperator op({{"X0", 0.5}, {"", 2.0}});
    for (size_t shots : {1u, 7u, 100u}) {
        ::testing::internal::CaptureStderr();
        EXPECT_NEAR(r.expval_pauli_operator(op, shots, identity_readout(), 4, "CPU").at(0), 2.5, 1e-12);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), ExpectationMessages::kNoMeasureNodes);
    }
}

// Qubits 1 and 3 only, measured by the added measurements into classical bits 1 and 3: each
// term's parity comes from its own qubits' bits (deterministic outcomes: q1 = 0, q3 = 1).
TEST(ExpectationNoisy, SparseQubitsReadTheirOwnBits)
{
    QCircuit c;
    c << H(1) << H(1) << X(3);
    MarlekResultOld r = one_circuit(c);
    const PauliOperator op({{"Z3", 1.0}, {"Z1", 10.0}, {"Z1 Z3", 100.0}, {"Z0", 1000.0}});
    ::testing::internal::CaptureStderr();
    // Z0 reaches a qubit nobody measures: it gets a measurement of its own and reads +1.
    EXPECT_NEAR(r.expval_pauli_operator(op, 20, identity_readout(), 1, "CPU").at(0), -1 + 10 - 100 + 1000, 1e-12);
    ::testing::internal::GetCapturedStderr();
}

// A program that measures qubit 0 into classical bit 1: the Z0 estimate is that of Z0,
// cos(t) after RX(t), within 5 sigma of the binomial spread.
TEST(ExpectationNoisy, MeasuredIntoAnotherClassicalBit)
{
    const double t = 1.1;
    const size_t shots = 4000;
    QProg prog;
    prog << RX(0, t) << QMeasure(0, CBit{0, 1});
    const double e = expectation_cpu(prog, PauliOperator({{"Z0", 1.0}}), shots, identity_readout(), 1);
    const double sigma = std::sqrt((1 - std::cos(t) * std::cos(t)) / double(shots));
    EXPECT_NEAR(e, std::cos(t), 5 * sigma);
    // Y0 after RX(t): -sin t, through the RX(pi/2) basis change.
    const double y = expectation_cpu(prog, PauliOperator({{"Y0", 1.0}}), shots, identity_readout(), 1);
    EXPECT_NEAR(y, -std::sin(t), 5 * std::sqrt((1 - std::sin(t) * std::sin(t)) / double(shots)));
}


// With readout tables of the identity the noisy path is an unbiased estimate of the exact
// value: X terms through H, Y terms through RX(pi/2), parities over several qubits. Each
// term's estimate has variance at most c^2 / shots, so the sum stays within 5 sigma of
// sqrt(sum c^2 / shots).
TEST(ExpectationNoisy, EstimateAgreesWithExactValue)
{
    std::mt19937_64 rng(5);
    const size_t n = 3, params = 3, shots = 3000;
    const std::vector<Op> ops = random_ops(n, params, 12, rng);
    const PauliOperator h = random_hamiltonian(n, 6, rng);
    VariationalQuantumCircuit vqc;
    vqc.set_Param({params});
    build(vqc, ops);
    const std::vector<double> p = {0.4, -1.2, 2.0};
    MarlekResultOld r = vqc(p.data(), {params});
    const double exact = r.expval_pauli_operator(h, {0}, 1, NoiseModel(), 1, "CPU");
    ::testing::internal::CaptureStderr();
    const double noisy = r.expval_pauli_operator(h, {0}, shots, identity_readout(), 1, "CPU");
    ::testing::internal::GetCapturedStderr();
    double c2 = 0.0;
    for (const auto& kv : h.terms())
        c2 += std::norm(kv.second.coefficient);
    EXPECT_NEAR(noisy, exact, 5 * std::sqrt(c2 / double(shots)));
}

// A readout table that reports 0 as 1 with probability 0.1 and 1 as 0 with 0.2: <Z0> on |0>
// reads 0.9 - 0.1 = 0.8, within 5 sigma.
TEST(ExpectationNoisy, ReadoutErrorsShowInTheEstimate)
{
    NoiseModel m;
    m.readout_errors[0] = {{0.9, 0.1}, {0.2, 0.8}};
    QProg prog;
    prog << H(0) << H(0);
    const size_t shots = 4000;
    ::testing::internal::CaptureStderr();
    const double e = expectation_cpu(prog, PauliOperator({{"Z0", 1.0}}), shots, m, 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_NEAR(e, 0.8, 5 * std::sqrt((1 - 0.64) / double(shots)));
}

} // namespace
