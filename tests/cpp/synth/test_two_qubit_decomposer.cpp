// CZ-basis two-qubit decomposer: round trips, gate counts, per-count traces, failures.
#include <gtest/gtest.h>

#include <thread>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "SynthTestUtil.hpp"
#include "TestUtil.hpp"
#include "Transpiler/Decomposition/TwoQubitBasisDecomposer.hpp"

using namespace Zorvath;
using namespace zv_synth_test;

namespace {

// Summing the comparison works because a bool adds as 0 or 1.
size_t count_type(const QCircuit& c, GateType t)
{
    size_t n = 0;
    for (const auto& g : c.gate_operations(false))
        n += g.gate_type() == t;
    return n;
}

// Only CZ between the two qubits and U4 on one of them.
void expect_basis_gates_only(const QCircuit& c, size_t q0, size_t q1)
{
    // The callers pass q0 and q1 in the same order they gave to the decomposer, since the CZ check
    // below compares the ordered list and not a set.
    for (const auto& g : c.gate_operations(false)) {
        EXPECT_TRUE(g.control_qubits().empty());
        if (g.gate_type() == GateType::CZ) {
            EXPECT_EQ(g.target_qubits(), (std::vector<size_t>{q0, q1}));
        } else {
            EXPECT_EQ(g.gate_type(), GateType::U4);
            // The size must hold before target_qubits()[0] is read. A failed ASSERT returns from
            // this helper alone, so the calling test still runs its later checks.
            ASSERT_EQ(g.target_qubits().size(), 1u);
            EXPECT_TRUE(g.target_qubits()[0] == q0 || g.target_qubits()[0] == q1);
        }
    }
}

// Two independent one-qubit unitaries side by side. Multiplying a target by such a layer hides its
// structure but leaves the number of CZ gates it needs unchanged. C++ does not fix which argument
// is evaluated first, so the matrix drawn for a given seed may differ between compilers, and tests
// must not rely on its exact entries.
Eigen::Matrix4cd local_layer(std::mt19937_64& rng)
{
    return kron2(zv_test::random_unitary(2, rng), zv_test::random_unitary(2, rng));
}

} // namespace

// A Haar-random two-qubit unitary needs three CZ gates with probability one, so the count can be
// demanded exactly although the targets are random.
TEST(TwoQubitBasisDecomposer, HaarRandomRoundTripUpToGlobalPhase)
{
    const TwoQubitBasisDecomposer& dec = get_cz_basis_decomposer();
    std::mt19937_64 rng(31);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        const Eigen::MatrixXcd u = zv_test::random_unitary(4, rng);
        const QCircuit c = dec.decompose(u, {0, 1});
        expect_basis_gates_only(c, 0, 1);
        EXPECT_EQ(count_type(c, GateType::CZ), 3u);
        // Compared with the global phase removed; the phase itself is checked by the tests that
        // subtract the matrices directly.
        EXPECT_LT(phase_distance(circuit_unitary(c, 2), u), 1e-10);
    }
}

// Builds its own decomposer where the other tests take the shared one, so a default-constructed
// object is exercised too.
TEST(TwoQubitBasisDecomposer, FirstQubitIsTheLessSignificantBit)
{
    // On qubits (1, 0) the matrix's bit 0 is qubit 1: in index order it reads SWAP.U.SWAP.
    const TwoQubitBasisDecomposer dec;
    std::mt19937_64 rng(8);
    const Eigen::MatrixXcd u = zv_test::random_unitary(4, rng);
    // SWAP is its own inverse, so SWAP.U.SWAP just exchanges indices 1 and 2 in rows and columns:
    // the entry at (1, 0) moves to (2, 0), while those at 0 and 3 stay.
    const Eigen::MatrixXcd sw = SWAP(0, 1).matrix(true);
    const QCircuit c = dec.decompose(u, {1, 0});
    expect_basis_gates_only(c, 1, 0);
    EXPECT_LT(phase_distance(circuit_unitary(c, 2), sw * u * sw), 1e-10);
    // And on qubits far apart in a larger register.
    const QCircuit far = dec.decompose(u, {0, 2});
    // Qubit 1 lies between the two and must be left alone, so the 4x4 target is first extended to
    // the 8x8 matrix of the three-qubit register.
    EXPECT_LT(phase_distance(circuit_unitary(far, 3), embed(u, {0, 2}, 3)), 1e-10);
}

// Forces the count to three instead of letting the decomposer choose, then subtracts the matrices
// directly, so a circuit that is off by a phase factor alone would fail.
TEST(TwoQubitBasisDecomposer, ThreeBasisGatesReproduceTheGlobalPhaseToo)
{
    const TwoQubitBasisDecomposer& dec = get_cz_basis_decomposer();
    std::mt19937_64 rng(32);
    for (int trial = 0; trial < 10; ++trial) {
        const Eigen::MatrixXcd u = zv_test::random_unitary(4, rng);
        const QCircuit c = dec.decompose_with_basis_count(u, {0, 1}, 3);
        EXPECT_LT((circuit_unitary(c, 2) - u).cwiseAbs().maxCoeff(), 1e-10) << trial;
    }
}

// For a generic target, counts 0 to 2 give approximations, so a round trip cannot be asked of
// them. Their overlap with the target can: the trace predicted from the Weyl decomposition must
// equal the one measured on the circuit built for that count.
TEST(TwoQubitBasisDecomposer, EachCountMatchesItsTrace)
{
    // For k basis gates the circuit C satisfies |tr(C^H U)| = |t_k|.
    const TwoQubitBasisDecomposer& dec = get_cz_basis_decomposer();
    std::mt19937_64 rng(33);
    for (int trial = 0; trial < 10; ++trial) {
        const Eigen::MatrixXcd u = zv_test::random_unitary(4, rng);
        const std::vector<cd> t = dec.traces_per_basis_count(WeylDecomposition(u, 1e-15));
        const std::vector<double> f = expected_fidelities(dec, u);
        for (size_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            const QCircuit c = dec.decompose_with_basis_count(u, {0, 1}, k);
            EXPECT_EQ(count_type(c, GateType::CZ), k);
            // Absolute values are taken on both sides because the circuit's global phase would
            // rotate the trace without changing its size.
            EXPECT_NEAR(std::abs((circuit_unitary(c, 2).adjoint() * u).trace()), std::abs(t[k]), 1e-10);
            // This is the average gate fidelity in dimension 4. std::norm is the squared
            // magnitude, so a perfect match with |t| = 4 gives (16 + 4) / 20 = 1 and orthogonal
            // matrices with t = 0 give 0.2.
            EXPECT_NEAR(f[k], (std::norm(t[k]) + 4) / 20, 1e-14);
        }
    }
}

struct CountCase {
    const char* name;
    Eigen::Matrix4cd u;
    size_t cz;
    // Indexed by the number of CZ gates, 0 to 3. An empty list skips the fidelity check, which
    // suits the targets with random local factors.
    std::vector<double> fidelities;
};

// The listed fidelities follow from the traces. SWAP has trace 2, so with no CZ it scores (4 + 4)
// / 20 = 0.4; the identity against one CZ reaches |t|^2 = 8 and scores 0.6. The identity is also
// exact with two CZ gates, which cancel, so the choice has to be the smallest exact count and not
// just an exact one.
TEST(TwoQubitBasisDecomposer, ChoosesTheSmallestExactCount)
{
    std::mt19937_64 rng(34);
    const Eigen::Matrix4cd cz = CZ(0, 1).matrix(true);
    // With the third canonical coordinate at zero, two CZ gates are enough for an exact circuit.
    const Eigen::Matrix4cd c_zero = local_layer(rng) * canonical_gate(0.5, 0.2, 0.0) * local_layer(rng);
    const Eigen::Matrix4cd cnot_like = local_layer(rng) * Eigen::Matrix4cd(CNOT(0, 1).matrix(true)) * local_layer(rng);
    const std::vector<CountCase> cases = {
        {"identity", Eigen::Matrix4cd::Identity(), 0, {1.0, 0.6, 1.0, 1.0}},
        {"local", local_layer(rng), 0, {}},
        {"CZ", cz, 1, {0.6, 1.0, 1.0, 1.0}},
        {"CNOT between locals", cnot_like, 1, {}},
        {"c = 0", c_zero, 2, {}},
        {"SWAP", SWAP(0, 1).matrix(true), 3, {0.4, 0.4, 0.6, 1.0}},
    };
    const TwoQubitBasisDecomposer& dec = get_cz_basis_decomposer();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const QCircuit c = dec.decompose(k.u, {0, 1});
        EXPECT_EQ(count_type(c, GateType::CZ), k.cz);
        EXPECT_LT(phase_distance(circuit_unitary(c, 2), k.u), 1e-10);
        const std::vector<double> f = expected_fidelities(dec, k.u);
        for (size_t i = 0; i < k.fidelities.size(); ++i)
            EXPECT_NEAR(f[i], k.fidelities[i], 1e-12);
    }
    EXPECT_TRUE(dec.decompose(Eigen::Matrix4cd::Identity(), {0, 1}).gate_operations(false).empty());
    // CZ: one CZ and at most four U4 gates.
    EXPECT_LE(dec.decompose(cz, {0, 1}).gate_operations(false).size(), 5u);
    // With two basis gates and c = 0 the target comes out with its phase.
    const QCircuit two = dec.decompose(c_zero, {0, 1});
    // Eight gates are two CZ and three layers of two U4. The ASSERT stops the test here if a
    // factor went missing.
    ASSERT_EQ(two.gate_operations(false).size(), 8u); // random locals: no factor is dropped
    EXPECT_LT((circuit_unitary(two, 2) - c_zero).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(TwoQubitBasisDecomposer, LeftOutFactorsKeepTheGlobalPhase)
{
    // Structured targets whose local factors are the identity up to a phase, so some are
    // left out: the circuit still equals the target with its phase, for every count that
    // reproduces it and on both qubit orders.
    std::mt19937_64 rng(36);
    const Eigen::Matrix4cd cz = CZ(0, 1).matrix(true);
    const Eigen::Matrix4cd cnot = CNOT(0, 1).matrix(true);
    const Eigen::Matrix4cd swap = SWAP(0, 1).matrix(true);
    const Eigen::Matrix4cd I4 = Eigen::Matrix4cd::Identity();
    const cd i(0.0, 1.0);
    // Copies of the identity with one diagonal entry changed. diag(-1, 1, 1, 1) is CZ with X
    // applied to both qubits before and after, so one CZ suffices; controlled S is not locally
    // equivalent to CZ and takes more than one.
    Eigen::Matrix4cd diag = I4;
    diag(0, 0) = -1.0;
    Eigen::Matrix4cd cs = I4;
    cs(3, 3) = i;
    const Eigen::Matrix2cd x = pauli('X'), z = pauli('Z');
    // The element type is spelled out so that expressions such as -I4 are evaluated into real
    // matrices when the list is built.
    const std::vector<std::pair<const char*, Eigen::Matrix4cd>> cases = {
        {"-I", -I4},
        {"i I", i * I4},
        {"e^{0.4i} I", std::polar(1.0, 0.4) * I4},
        {"-CZ", -cz},
        {"CNOT", cnot},
        {"-CNOT", -cnot},
        {"i SWAP", i * swap},
        {"diag(-1, 1, 1, 1)", diag},
        {"controlled S", cs},
        {"-X (x) Z", -kron2(x, z)},
        {"e^{2i} local", std::polar(1.0, 2.0) * local_layer(rng)},
    };
    const TwoQubitBasisDecomposer& dec = get_cz_basis_decomposer();
    const Eigen::MatrixXcd sw = swap;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.first);
        // No phase is removed here: a dropped factor equal to, say, -I must have its sign carried
        // by another gate or the difference would be as large as 2.
        EXPECT_LT((circuit_unitary(dec.decompose(k.second, {0, 1}), 2) - k.second).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT((circuit_unitary(dec.decompose(k.second, {1, 0}), 2) - sw * k.second * sw).cwiseAbs().maxCoeff(),
                  1e-12);
        const std::vector<double> f = expected_fidelities(dec, k.second);
        for (size_t count = 0; count < 4; ++count) {
            // The comparison is exact, so a count is tried when its fidelity comes out as
            // precisely 1.0. For -I a single CZ scores 0.6 and is passed over.
            if (f[count] != 1.0)
                continue;
            SCOPED_TRACE(count);
            const QCircuit c = dec.decompose_with_basis_count(k.second, {0, 1}, count);
            EXPECT_LT((circuit_unitary(c, 2) - k.second).cwiseAbs().maxCoeff(), 1e-12);
        }
    }
    // Nothing is emitted for the identity itself.
    EXPECT_TRUE(dec.decompose(I4, {0, 1}).gate_operations(false).empty());
}

// The expected fidelity of a circuit with k basis gates is its trace fidelity times the basis
// fidelity to the power k, and the synthesis picks the count that makes this largest.
TEST(TwoQubitBasisDecomposer, SynthesisWeighsCountsByBasisFidelity)
{
    const TwoQubitBasisDecomposer& dec = get_cz_basis_decomposer();
    std::mt19937_64 rng(35);
    const Eigen::Matrix4cd u = zv_test::random_unitary(4, rng);
    const BasisFidelitySynthesis perfect = dec.synthesize_with_basis_fidelity(u, {0, 1}, 1.0);
    EXPECT_EQ(perfect.basis_count, 3u);
    EXPECT_DOUBLE_EQ(perfect.expected_fidelity, 1.0);
    EXPECT_LT(phase_distance(circuit_unitary(perfect.circuit, 2), u), 1e-10);

    const std::vector<double> f = expected_fidelities(dec, u);
    // With a worthless basis gate each count above zero is multiplied by 0, while the zero-gate
    // circuit keeps its own fidelity, which is at least 0.2. The result is therefore a purely
    // local circuit.
    const BasisFidelitySynthesis none = dec.synthesize_with_basis_fidelity(u, {0, 1}, 0.0);
    EXPECT_EQ(none.basis_count, 0u);
    EXPECT_DOUBLE_EQ(none.trace_fidelity, f[0]);
    EXPECT_EQ(count_type(none.circuit, GateType::CZ), 0u);

    // A point with F_2 close to 1: a poor basis gate makes two gates beat three.
    const Eigen::Matrix4cd near2 = local_layer(rng) * canonical_gate(0.5, 0.3, 0.01) * local_layer(rng);
    // Three gates reproduce the target but cost 0.99^3 = 0.970299, two cost 0.99^2 = 0.9801. Two
    // win as soon as F_2 exceeds 0.99, which the small third coordinate of near2 ensures.
    const BasisFidelitySynthesis mid = dec.synthesize_with_basis_fidelity(near2, {0, 1}, 0.99);
    EXPECT_EQ(mid.basis_count, 2u);
    EXPECT_NEAR(mid.expected_fidelity, 0.99 * 0.99 * mid.trace_fidelity, 1e-15);
    EXPECT_EQ(count_type(mid.circuit, GateType::CZ), 2u);
}

TEST(TwoQubitBasisDecomposer, SlightlyNonUnitaryTargetsStillDecompose)
{
    // Matrices given to about 8 digits pass the system's 1e-6 unitarity checks; their
    // circuit is that of the closest unitary, so it is as close to them as they are unitary.
    const TwoQubitBasisDecomposer& dec = get_cz_basis_decomposer();
    std::mt19937_64 rng(37);
    std::normal_distribution<double> nd;
    for (double eps : {1e-10, 1e-8, 1e-7}) {
        SCOPED_TRACE(eps);
        Eigen::MatrixXcd u = zv_test::random_unitary(4, rng);
        // Walks the 16 entries row by row, i / 4 being the row and i % 4 the column, and disturbs
        // the real and imaginary parts independently.
        for (Eigen::Index i = 0; i < 16; ++i)
            u(i / 4, i % 4) += eps * cd(nd(rng), nd(rng));
        const QCircuit c = dec.decompose(u, {0, 1});
        // The tolerance scales with the noise, from 2e-9 at the smallest eps to 2e-6 at the
        // largest, so an error that did not shrink with the input's would show.
        EXPECT_LT(phase_distance(circuit_unitary(c, 2), u), 20 * eps);
    }
}

TEST(TwoQubitBasisDecomposer, FailureTexts)
{
    const TwoQubitBasisDecomposer& dec = get_cz_basis_decomposer();
    const Eigen::MatrixXcd bad = Eigen::MatrixXcd::Identity(3, 4);
    const Eigen::MatrixXcd id = Eigen::MatrixXcd::Identity(4, 4);
    EXPECT_THROW_MSG(dec.decompose(bad, {0, 1}), std::invalid_argument, "Expected a 4x4 matrix for target.");
    EXPECT_THROW_MSG(dec.decompose(id, {0}), std::invalid_argument, "Expected exactly two qubits for decomposition.");
    // The count 4 is invalid in these three calls, and the texts fix the order of the checks:
    // matrix shape first, then the number of qubits, then the count.
    EXPECT_THROW_MSG(dec.decompose_with_basis_count(bad, {0, 1}, 4), std::invalid_argument,
                     "Expected a 4x4 matrix for target.");
    EXPECT_THROW_MSG(dec.decompose_with_basis_count(id, {0, 1, 2}, 4), std::invalid_argument,
                     "Expected exactly two qubits for decomposition.");
    EXPECT_THROW_MSG(dec.decompose_with_basis_count(id, {0, 1}, 4), std::invalid_argument,
                     "basis_count must be <= 3.");
    const std::string fid = "TwoQubitBasisDecomposer::synthesize_with_basis_fidelity: basis_fidelity must be finite "
                            "and in [0, 1].";
    // NaN compares false with everything, so a plain test for below 0 or above 1 would let it
    // through; it is listed to keep that case covered.
    for (double f : {std::nan(""), -0.5, 1.5, std::numeric_limits<double>::infinity()})
        EXPECT_THROW_MSG(dec.synthesize_with_basis_fidelity(id, {0, 1}, f), std::invalid_argument, fid);
    // Both arguments are bad here, which pins down that the qubit count is checked before the
    // fidelity.
    EXPECT_THROW_MSG(dec.synthesize_with_basis_fidelity(id, {0, 1, 2}, std::nan("")), std::invalid_argument,
                     "TwoQubitBasisDecomposer::synthesize_with_basis_fidelity: expected exactly two qubits.");
}

// Decomposes the same matrices one after another and then from four threads through the shared
// decomposer.
TEST(TwoQubitBasisDecomposer, SharedInstanceServesThreadsAlike)
{
    std::mt19937_64 rng(36);
    std::vector<Eigen::MatrixXcd> us;
    for (int i = 0; i < 8; ++i)
        us.push_back(zv_test::random_unitary(4, rng));
    std::vector<Eigen::MatrixXcd> serial;
    for (const auto& u : us)
        serial.push_back(circuit_unitary(get_cz_basis_decomposer().decompose(u, {0, 1}), 2));
    // Sized up front so that the vector never reallocates while threads write to it; each thread
    // touches different elements, so no lock is needed.
    std::vector<Eigen::MatrixXcd> parallel(us.size());
    std::vector<std::thread> threads;
    // The lambda copies t because the loop goes on changing it, and refers to the vectors, which
    // must outlive the threads.
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Steps of four split the work: thread 0 takes items 0 and 4, thread 3 takes 3 and 7.
            for (size_t i = t; i < us.size(); i += 4)
                parallel[i] = circuit_unitary(get_cz_basis_decomposer().decompose(us[i], {0, 1}), 2);
        });
    // Joining must come before the results are read, and destroying a thread that is still
    // joinable would terminate the program.
    for (auto& th : threads)
        th.join();
    // Equality is exact, without tolerance: the same computation on the same input should give
    // identical doubles, and interference between threads would break that.
    for (size_t i = 0; i < us.size(); ++i)
        EXPECT_EQ(parallel[i], serial[i]);
}
