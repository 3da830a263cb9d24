#include "TestUtil.hpp"
#include "TeamProcessors.hpp"
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <dirent.h>
#include "Core/Platform/KernelThreads.hpp"
#include "Core/Platform/TeamStart.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Variational/Expectation.hpp"
#include "Variational/PauliSum.hpp"

#include <omp.h>

using namespace Zorvath;
using C = std::complex<double>;

namespace {

// Dense matrix of a Pauli string by Kronecker products, qubit 0 least significant.
Eigen::MatrixXcd dense_term(const PauliTerm& t, int n)
{
    Eigen::Matrix2cd I = Eigen::Matrix2cd::Identity(), X, Y, Z;
    X << 0, 1, 1, 0;
    Y << 0, C(0, -1), C(0, 1), 0;
    Z << 1, 0, 0, -1;
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Identity(1, 1);
    for (int q = 0; q < n; ++q) {
        Eigen::Matrix2cd f = I;
        auto it = t.letters.find(q);
        if (it != t.letters.end())
            f = it->second == 1 ? X : it->second == 2 ? Y : it->second == 0 ? I : Z;
        Eigen::MatrixXcd k(m.rows() * 2, m.cols() * 2);
        // kron(f, m): qubit q is the more significant bit.
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
                k.block(a * m.rows(), b * m.cols(), m.rows(), m.cols()) = f(a, b) * m;
        m = k;
    }
    return t.coefficient * m;
}

Amplitudes to_amps(const Eigen::VectorXcd& v) { return Amplitudes(v.data(), v.data() + v.size()); }

PauliOperator random_operator(int n, int terms, std::mt19937_64& rng)
{
    std::uniform_int_distribution<int> letter(0, 4); // 4 acts as Z too
    std::normal_distribution<double> nd;
    PauliOperator op;
    for (int k = 0; k < terms; ++k) {
        PauliTerm t;
        for (int q = 0; q < n; ++q)
            t.letters[q] = letter(rng);
        t.coefficient = {nd(rng), nd(rng)};
        op.m_terms.emplace(k, t);
    }
    return op;
}

} // namespace

TEST(PauliSum, OneQubitCases)
{
    const C a(0.6, 0.1), b(-0.2, 0.7);
    const Amplitudes psi{a, b};
    const C i(0, 1);
    struct Case {
        std::string label;
        C coef;
        Amplitudes expected;
    } cases[] = {
        {"X0", 1.0, {b, a}},
        {"Y0", 1.0, {-i * b, i * a}},
        {"Z0", 1.0, {a, -b}},
        {"", 2.0, {2.0 * a, 2.0 * b}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PauliOperator op({{c.label, c.coef}});
        Amplitudes out;
        apply_pauli_operator(psi, op, out);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], c.expected[0]);
        EXPECT_EQ(out[1], c.expected[1]);
    }
}

TEST(PauliSum, XYOnBasisStateAndAccumulation)
{
    Amplitudes psi{1, 0, 0, 0};
    PauliOperator op({{"X0 Y1", 1.0}});
    Amplitudes out{C(1, 0), 0, 0, 0};
    apply_pauli_operator(psi, op, out); // adds to existing entries
    EXPECT_EQ(out[0], C(1, 0));
    EXPECT_EQ(out[3], C(0, 1));
}

TEST(PauliSum, MatchesDenseReferenceAcrossThreadCounts)
{
    std::mt19937_64 rng(11);
    for (int n : {1, 3, 6, 10}) {
        SCOPED_TRACE(n);
        const PauliOperator op = random_operator(n, 5, rng);
        const Eigen::VectorXcd psi = zv_test::random_state(n, rng);
        Eigen::MatrixXcd H = Eigen::MatrixXcd::Zero(1 << n, 1 << n);
        for (const auto& kv : op.terms())
            H += dense_term(kv.second, n);
        const Eigen::VectorXcd ref = H * psi;
        for (int threads : {1, 4}) {
            omp_set_num_threads(threads);
            // Every processor free: the team is `threads` on a busy machine too.
            Zorvath::assume_free_processors(std::max(threads, omp_get_num_procs()));
            Amplitudes out;
            apply_pauli_operator(to_amps(psi), op, out);
            double err = 0;
            for (int y = 0; y < (1 << n); ++y)
                err = std::max(err, std::abs(out[y] - ref[y]));
            EXPECT_LT(err, 1e-12);
            for (const auto& kv : op.terms()) {
                PauliTerm unit = kv.second;
                unit.coefficient = 1.0;
                const double want = (psi.adjoint() * dense_term(unit, n) * psi)(0, 0).real();
                EXPECT_NEAR(pauli_term_expectation(to_amps(psi), kv.second, threads), want, 1e-12);
            }
        }
    }
    Zorvath::assume_free_processors(0);
    omp_set_num_threads(omp_get_num_procs());
}

TEST(PauliSum, ExpectationOnPlusState)
{
    const double r = std::sqrt(0.5);
    Amplitudes plus{r, r};
    EXPECT_NEAR(pauli_term_expectation(plus, PauliOperator::parse_term("X0"), 1), 1.0, 1e-15);
    EXPECT_NEAR(pauli_term_expectation(plus, PauliOperator::parse_term("Z0"), 1), 0.0, 1e-15);
    EXPECT_NEAR(pauli_term_expectation(plus, PauliOperator::parse_term("Y0"), 1), 0.0, 1e-15);
}

// Terms with an even and an odd count of Y letters on a state of many sum blocks: the
// expectation equals <psi| (P psi)> with P psi from apply_pauli_term (another road), and it
// has the same bits for a team of 1, 2, 3 and 8.
TEST(PauliSum, FlipTermExpectationsMatchTheAppliedTermWhateverTheTeam)
{
    const int n = 15;
    std::mt19937_64 rng(15);
    const Eigen::VectorXcd v = zv_test::random_state(n, rng);
    const Amplitudes psi = to_amps(v);
    for (const char* label : {"X0 X9", "X1 Y7", "Y2 Z3 Y14", "Y0 X5 Y6 Y11", "Z4 X14", "X3"}) {
        SCOPED_TRACE(label);
        const PauliTerm term = PauliOperator::parse_term(label);
        Amplitudes applied(psi.size());
        PauliTerm unit = term;
        unit.coefficient = 1.0;
        apply_pauli_term(psi, unit, applied, 1);
        C want = 0;
        for (size_t y = 0; y < psi.size(); ++y)
            want += std::conj(psi[y]) * applied[y];
        const double one = pauli_term_expectation(psi, term, 1);
        EXPECT_NEAR(one, want.real(), 1e-12);
        for (unsigned team : {2u, 3u, 8u}) {
            const double shared = pauli_term_expectation(psi, term, team);
            EXPECT_EQ(std::memcmp(&one, &shared, sizeof one), 0) << "team of " << team << ": " << shared << " against " << one;
        }
    }
}

namespace {

// The threads of this process (/proc/self/task).
std::set<long> own_threads()
{
    std::set<long> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
                ids.insert(std::strtol(e->d_name, nullptr, 10));
        closedir(dir);
    }
    return ids;
}

// Whether a term's expectation on a fresh thread (which has no OpenMP team yet) allowing
// `threads` threads started a team: the runtime's threads for it stay in the process.
bool sum_started_a_team(const Amplitudes& psi, const PauliTerm& term, unsigned threads, double& value)
{
    bool started = false;
    std::thread([&] {
        omp_set_num_threads(int(threads));
        Zorvath::assume_free_processors(std::max(int(threads), omp_get_num_procs()));
        const std::set<long> before = own_threads();
        value = pauli_term_expectation(psi, term, threads);
        started = own_threads() != before;
        Zorvath::assume_free_processors(0);
    }).join();
    return started;
}

} // namespace

// Whether a state of n qubits is one whose sums run on the calling thread for a caller
// allowing `team` threads, or one whose sums take the team (else: either may be right).
bool too_small_for(int n, unsigned team) { return n <= 11 || (n == 12 && team >= 3); }
bool large_for(int n) { return n >= 15; }

// A sum over a state too small to pay for a team (up to 11 qubits for any team, 12 for a team
// of 3 or more: 4,096 amplitudes, 1,024 a thread for a team of 4) runs on the calling thread
// whatever count the caller allows; one of 15 qubits takes the team. The value is the same
// either way, to the last bit.
TEST(PauliSum, SmallSumsRunOnTheCallingThread)
{
    const unsigned team = unsigned(std::min(4, zv_test::team_processors()));
    if (team < 2)
        GTEST_SKIP() << "one processor: no team to start";
    std::mt19937_64 rng(86);
    for (int n : {1, 4, 8, 11, 12, 15}) {
        const Amplitudes psi = to_amps(zv_test::random_state(n, rng));
        for (const char* label : {"Z0", "X0", "Y0 Z1", "X0 Y1"}) {
            const PauliTerm term = PauliOperator::parse_term(label);
            if (term.letters.rbegin()->first >= size_t(n))
                continue;
            SCOPED_TRACE(std::to_string(n) + " qubits, " + label);
            const double one = pauli_term_expectation(psi, term, 1);
            double shared = 0.0;
            const bool started = sum_started_a_team(psi, term, team, shared);
            if (too_small_for(n, team)) {
                EXPECT_FALSE(started);
            }
            if (large_for(n)) {
                EXPECT_TRUE(started);
            }
            EXPECT_EQ(std::memcmp(&one, &shared, sizeof one), 0) << shared << " against " << one;
        }
    }
}

// The same for a whole expectation (the run of its circuit and every term, as a Python
// expectation call makes it): none of a small state starts a team (up to 10 qubits: from 11 a
// run rewritten into fused sweeps counts a sweep's work as four amplitudes each, and takes a
// team from 11 qubits for 4 threads), and its value has the same bits whatever count the
// caller allows (1, 2, 3 or 8).
TEST(PauliSum, SmallExpectationsRunOnTheCallingThread)
{
    const unsigned team = unsigned(std::min(4, zv_test::team_processors()));
    if (team < 2)
        GTEST_SKIP() << "one processor: no team to start";
    for (int n : {4, 8, 10, 12, 13, 15}) {
        SCOPED_TRACE(std::to_string(n) + " qubits");
        QCircuit c;
        for (int q = 0; q < n; ++q)
            c << RY(size_t(q), 0.3 + 0.1 * q) << RZ(size_t(q), 0.7 - 0.05 * q);
        for (int q = 0; q + 1 < n; ++q)
            c << CNOT(size_t(q), size_t(q + 1));
        std::vector<std::pair<std::string, std::complex<double>>> terms;
        for (int q = 0; q < n; ++q)
            for (const std::string p : {"X", "Y", "Z"}) {
                terms.emplace_back(p + std::to_string(q), 0.1 + 0.01 * q);
                if (q + 1 < n)
                    terms.emplace_back(p + std::to_string(q) + " " + p + std::to_string(q + 1), 0.5 - 0.01 * q);
            }
        const PauliOperator op(terms);
        const double one = expectation_cpu(QProg(c), op, 1, NoiseModel(), 1);
        // The run above may have taken a team on this thread: its threads spin a while, and a
        // new thread's team beside them runs small loops alone. Left idle past that first.
        std::this_thread::sleep_for(std::chrono::nanoseconds(2 * Zorvath::kPoolSpinNanoseconds));
        for (unsigned threads : {team, 2u, 3u, 8u}) {
            double value = 0.0;
            bool started = false;
            std::thread([&] {
                omp_set_num_threads(int(threads));
                Zorvath::assume_free_processors(std::max(int(threads), omp_get_num_procs()));
                const std::set<long> before = own_threads();
                value = expectation_cpu(QProg(c), op, 1, NoiseModel(), threads);
                started = own_threads() != before;
                Zorvath::assume_free_processors(0);
            }).join();
            EXPECT_EQ(std::memcmp(&one, &value, sizeof one), 0) << threads << " threads: " << value << " against " << one;
            if (threads == team && n <= 10) {
                EXPECT_FALSE(started);
            }
            if (threads == team && large_for(n)) {
                EXPECT_TRUE(started);
            }
        }
    }
}

// A sum allowing fewer threads than the team its caller keeps (an expectation's terms, by
// default 4 threads, after its circuit's gates took a team of every processor) runs in a region
// of that team, which stays whole: the next loop with the team starts no new one (the runtime
// would end the threads a narrower region leaves out, and the team start would start them
// again, each expectation call). A sum allowing more threads than the team takes them. The
// value has the bits of one thread either way.
TEST(PauliSum, ASumNarrowerThanTheKeptTeamKeepsIt)
{
    const int wide = std::min(4, zv_test::team_processors());
    if (wide < 3)
        GTEST_SKIP() << "fewer than 3 processors: no team wider than a sum of 2";
    std::mt19937_64 rng(88);
    const Amplitudes psi = to_amps(zv_test::random_state(15, rng));
    if (sleeping_team_min_items() > psi.size())
        GTEST_SKIP() << "threads that sleep when waiting (OMP_WAIT_POLICY=passive) take no team for a sum of 15 qubits";
    for (const char* label : {"Z0 Z14", "X0 Y1"}) {
        SCOPED_TRACE(label);
        const PauliTerm term = PauliOperator::parse_term(label);
        const double one = pauli_term_expectation(psi, term, 1);
        double narrow = 0.0, grown = 0.0;
        int kept = 0, after = 0, regrown = 0, last = 0;
        std::uint64_t placed = 0;
        std::thread([&] {
            omp_set_num_threads(wide);
            Zorvath::assume_free_processors(std::max(wide, omp_get_num_procs()));
            kept = Zorvath::start_team(wide);
            narrow = pauli_term_expectation(psi, term, 2);
            after = Zorvath::current_team();
            placed = Zorvath::team_threads_placed();
            regrown = Zorvath::start_team(wide);
            placed = Zorvath::team_threads_placed() - placed;
            // The other side: a team of 2 kept, a sum allowing `wide` threads.
            (void)Zorvath::start_team(2);
            grown = pauli_term_expectation(psi, term, unsigned(wide));
            last = Zorvath::current_team();
            Zorvath::assume_free_processors(0);
        }).join();
        if (kept != wide)
            GTEST_SKIP() << "no team of " << wide << " formed (" << kept << "): a limit on tasks or a busy machine";
        EXPECT_EQ(after, wide);
        EXPECT_EQ(regrown, wide);
        EXPECT_EQ(placed, 0u) << "a new team was started after the sum";
        EXPECT_EQ(last, wide);
        EXPECT_EQ(std::memcmp(&one, &narrow, sizeof one), 0) << narrow << " against " << one;
        EXPECT_EQ(std::memcmp(&one, &grown, sizeof one), 0) << grown << " against " << one;
    }
}

TEST(PauliSum, MinusIPowers)
{
    const C z(2, 3);
    const C expect[] = {z, C(3, -2), C(-2, -3), C(-3, 2)};
    for (unsigned k = 0; k < 8; ++k) {
        C v = z;
        multiply_by_minus_i_power(v, k);
        EXPECT_EQ(v, expect[k % 4]);
    }
}

TEST(PauliSum, TermOutsideStateIsRefused)
{
    Amplitudes psi{1, 0};
    Amplitudes out;
    EXPECT_THROW(apply_pauli_operator(psi, PauliOperator({{"Z1", 1.0}}), out), std::runtime_error);
    EXPECT_THROW(pauli_term_expectation(psi, PauliOperator::parse_term("X3"), 1), std::runtime_error);
}
