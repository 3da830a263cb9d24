/*
 * Pins down the gate vocabulary: the lookup tables between gate types and names, the unique-name
 * counters, the gate and measurement objects, and the factory functions that build them. Refusals
 * are checked by exception type and message, with stderr captured where the log text matters too.
 * The name counters live as long as the process, so the tests that read them use base strings of
 * their own. The angle decomposition is checked by building the matrix again from its parameters
 * with a formula written out here.
 */
#include "Core/QuantumCircuit/GateType.hpp"
#include "Core/QuantumCircuit/QGate.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "TestUtil.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <type_traits>
#include <thread>

using namespace Zorvath;

TEST(GateTables, BothWaysForEveryType)
{
    const auto& t2n = gate_type_to_name_table();
    const auto& n2t = gate_name_to_type_table();
    // The name table is one entry larger because RPHI answers to two spellings, "RPhi" and "RPHI",
    // while the type table holds a single name per type.
    EXPECT_EQ(t2n.size(), 43u);
    EXPECT_EQ(n2t.size(), 44u);
    for (const auto& [type, name] : t2n) {
        EXPECT_EQ(gate_name_type(name), type) << name;
        EXPECT_EQ(gate_type_name(type), name);
    }
    EXPECT_EQ(gate_type_name(GateType::Measure), "Measure");
    EXPECT_EQ(gate_name_type("RPhi"), GateType::RPHI);
    EXPECT_EQ(gate_name_type("RPHI"), GateType::RPHI);
    EXPECT_THROW_MSG(gate_name_type("rx"), std::out_of_range, "invalid map<K, T> key");
    // Values without a table entry, -1 among them, must throw and not come back as an empty name.
    for (int v : {14, 40, 54, 59, -1})
        EXPECT_THROW_MSG(gate_type_name(static_cast<GateType>(v)), std::out_of_range, "invalid map<K, T> key");
}

TEST(GateTables, ShapeKnownForEveryNamedType)
{
    // Walking the name table means a type added there later fails here until both shape queries
    // know it.
    for (const auto& [type, name] : gate_type_to_name_table()) {
        EXPECT_GE(gate_type_qubit_count(type), 0) << name;
        EXPECT_GE(gate_type_param_count(type), 0) << name;
    }
}

TEST(ConstantMatrices, TimesI)
{
    Eigen::Matrix2cd x, y, z;
    x << 0, 1, 1, 0;
    // Eigen's comma initializer fills row by row, so -i lands at (0, 1) and i at (1, 0).
    y << 0, std::complex<double>(0, -1), std::complex<double>(0, 1), 0;
    z << 1, 0, 0, -1;
    const std::complex<double> i(0, 1);
    EXPECT_TRUE(i_pauli_x().isApprox(i * x));
    EXPECT_TRUE(i_pauli_y().isApprox(i * y));
    EXPECT_TRUE(i_pauli_z().isApprox(i * z));
}

TEST(UniqueName, SequentialPerBase)
{
    // The exact numbers hold only for the first use of these bases in the process; a repeated run
    // in the same process would start at "TestBaseA_2".
    EXPECT_EQ(make_unique_name("TestBaseA"), "TestBaseA_0");
    EXPECT_EQ(make_unique_name("TestBaseA"), "TestBaseA_1");
    EXPECT_EQ(make_unique_name("TestBaseB"), "TestBaseB_0");
}

TEST(UniqueName, UniqueUnderManyThreads)
{
    constexpr int kThreads = 8, kEach = 500;
    // Sized before the threads start, so the outer vector never reallocates and each thread
    // appends to its own inner vector without a lock.
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> ts;
    // The index t is captured by value because the loop changes it while the threads run.
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                got[t].push_back(make_unique_name("Threaded"));
        });
    for (auto& t : ts)
        t.join();
    std::set<std::string> all;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread sees increasing counters.
        int prev = -1;
        for (const auto& s : got[t]) {
            // The number is read after the first underscore, "Threaded_12" giving 12, so the base
            // itself must not contain one.
            const int n = std::stoi(s.substr(s.find('_') + 1));
            EXPECT_GT(n, prev);
            prev = n;
            all.insert(s);
        }
    }
    // 4000 distinct names rule out duplicates between threads; the loop after it rules out gaps,
    // leaving exactly 0 to 3999.
    ASSERT_EQ(all.size(), size_t(kThreads * kEach));
    for (int n = 0; n < kThreads * kEach; ++n)
        EXPECT_TRUE(all.count("Threaded_" + std::to_string(n)));
}

TEST(QGate, DefaultAndCnot)
{
    QGate g;
    EXPECT_EQ(g.name(), "unknown");
    EXPECT_EQ(g.gate_type(), GateType::GATE_UNDEFINED);
    // m_kind is 0 for a gate and 1 for a measurement.
    EXPECT_EQ(g.m_kind, 0u);
    EXPECT_EQ(g.qubits_num(), 0u);
    EXPECT_EQ(g.m_matrix.size(), 0);

    // Both CNOT qubits are stored as targets; the control list holds just the controls added on
    // top.
    QGate c(GateType::CNOT, {2, 5}, std::vector<double>{});
    EXPECT_EQ(c.name(), "CNOT");
    EXPECT_EQ(c.target_qubits(), (std::vector<size_t>{2, 5}));
    // control() returns a new gate and leaves c as it was; qubits() then lists controls before
    // targets, hence 7, 2, 5.
    QGate cc = c.control(std::vector<size_t>{7});
    EXPECT_EQ(cc.qubits(), (std::vector<size_t>{7, 2, 5}));
    EXPECT_TRUE(c.control_qubits().empty());
}

// A move takes every buffer over (the same storage ends up in the target), so it cannot
// allocate and may rightly be noexcept: containers move gates while they grow.
TEST(QGate, MovesTakeEveryBufferOver)
{
    static_assert(std::is_nothrow_move_constructible_v<QGate> && std::is_nothrow_move_assignable_v<QGate>);
    QGate g(GateType::RX, {1}, {4, 5}, {0.25});
    // A short string can sit inside the object itself, where a move changes data(); a long one
    // lives on the heap, so its address can be followed.
    g.m_name = "a gate name longer than any short-string buffer";
    // An empty vector may report a null data(), which would compare equal without showing that a
    // buffer moved.
    g.m_aux_indices = {9};
    g.m_matrix = Eigen::MatrixXcd::Identity(2, 2);
    // Recorded after the last field is filled, since a later assignment could reallocate. The
    // order must match the array in same_storage.
    const void* storage[] = {g.m_name.data(), g.m_targets.data(), g.m_controls.data(), g.m_aux_indices.data(),
                             g.m_parameters.data(), g.m_matrix.data()};
    auto same_storage = [&](const QGate& h) {
        const void* now[] = {h.m_name.data(), h.m_targets.data(), h.m_controls.data(), h.m_aux_indices.data(),
                             h.m_parameters.data(), h.m_matrix.data()};
        return std::equal(std::begin(now), std::end(now), std::begin(storage));
    };
    QGate moved(std::move(g));
    EXPECT_TRUE(same_storage(moved));
    EXPECT_EQ(moved.target_qubits(), (std::vector<size_t>{1}));
    EXPECT_EQ(moved.gate_type(), GateType::RX);
    QGate assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(same_storage(assigned));
    EXPECT_EQ(assigned.control_qubits(), (std::vector<size_t>{4, 5}));
    EXPECT_EQ(assigned.parameters(), (std::vector<double>{0.25}));
}

TEST(QGate, ControlRules)
{
    QGate g(GateType::RX, {5}, {0.3});
    // The two overloads differ: the single-qubit form throws when the qubit is already a target,
    // the vector form accepts it.
    EXPECT_THROW_MSG(g.control(size_t(5)), std::runtime_error, "Control error!!!!");
    EXPECT_EQ(g.control(std::vector<size_t>{5}).control_qubits(), (std::vector<size_t>{5}));
    QGate b = BARRIER({0, 1});
    EXPECT_THROW_MSG(b.set_control({2}), std::runtime_error, "Gate BARRIER not support control.");
    EXPECT_TRUE(b.control_qubits().empty());
    QGate a(GateType::H, {0}, std::vector<double>{});
    a.set_control({4});
    // Duplicates are dropped against the existing list and within the call: [4] plus 3, 4, 3 gives
    // [4, 3].
    a.add_control_qubits({3, 4, 3});
    EXPECT_EQ(a.control_qubits(), (std::vector<size_t>{4, 3}));
    // dagger() returns a flipped copy, so a itself still reads as not daggered afterwards.
    EXPECT_TRUE(a.dagger().is_dagger());
    EXPECT_FALSE(a.is_dagger());
    EXPECT_TRUE(a.toggle_dagger().is_dagger());
}

TEST(QGate, OracleConstructorSizeCheck)
{
    EXPECT_NO_THROW(QGate(Eigen::MatrixXcd::Identity(4, 4), {0, 1}));
    testing::internal::CaptureStderr();
    // n qubits need a 2^n by 2^n matrix. 4x4 is too large for one qubit; 2x4 fails for one qubit
    // by its columns and for two by its rows.
    EXPECT_THROW_MSG(QGate(Eigen::MatrixXcd::Identity(4, 4), {0}), std::runtime_error, "Oracle gate arg error.");
    EXPECT_THROW_MSG(QGate(Eigen::MatrixXcd::Zero(2, 4), {0}), std::runtime_error, "Oracle gate arg error.");
    EXPECT_THROW_MSG(QGate(Eigen::MatrixXcd::Zero(2, 4), {0, 1}), std::runtime_error, "Oracle gate arg error.");
    const std::string err = testing::internal::GetCapturedStderr();
    // The source line number between the two fragments is not compared, so the constructor may
    // move within its file.
    EXPECT_NE(err.find("QGate.cpp "), std::string::npos);
    EXPECT_NE(err.find(" Zorvath::QGate::QGate Oracle gate arg error.\n"), std::string::npos);
}

TEST(QMeasure, Defaults)
{
    QMeasure m(3, CBit{7, 2});
    // A measurement keeps its qubit apart from m_targets, yet qubits() reports it.
    EXPECT_TRUE(m.m_targets.empty());
    EXPECT_EQ(m.qubits(), (std::vector<size_t>{3}));
    EXPECT_EQ(m.m_kind, 1u);
    EXPECT_EQ(m.cbit().index, 2u);
    EXPECT_EQ(m.cbit().tag, 7u);
    EXPECT_EQ(m.readout_probabilities(), (std::vector<std::vector<double>>{{1, 0}, {0, 1}}));
}

TEST(Factories, Shapes)
{
    QGate h = H(3);
    EXPECT_EQ(h.gate_type(), GateType::H);
    EXPECT_EQ(h.name(), "H");
    EXPECT_EQ(h.target_qubits(), (std::vector<size_t>{3}));
    EXPECT_TRUE(h.parameters().empty());
    QGate c = CNOT(0, 1);
    EXPECT_EQ(c.target_qubits(), (std::vector<size_t>{0, 1}));
    EXPECT_TRUE(c.control_qubits().empty());
    EXPECT_EQ(RZ(2, 0.5).parameters(), (std::vector<double>{0.5}));
}

TEST(Factories, ImplementFailures)
{
    testing::internal::CaptureStderr();
    EXPECT_THROW_MSG(gate_implementation().implement(GateType::CNOT, {0, 1}, {1}, {}), std::runtime_error,
                     "You have set same control and target qubit 1");
    // The table lookup's own std::out_of_range is no std::runtime_error, so implement() has to
    // pass the message on under the other type.
    EXPECT_THROW_MSG(gate_implementation().implement(static_cast<GateType>(14), {0}, {}, {}), std::runtime_error,
                     "invalid map<K, T> key");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" Zorvath::QGateImplementation::implement invalid map<K, T> key\n"), std::string::npos);
    EXPECT_NE(err.find(" Zorvath::QGateImplementation::implement You have set same control and target qubit 1\n"),
              std::string::npos);
}

TEST(Factories, OracleChecks)
{
    QGate o = Oracle({0, 1}, Eigen::MatrixXcd::Identity(4, 4));
    EXPECT_EQ(o.gate_type(), GateType::ORACLE);
    EXPECT_TRUE(o.m_matrix.isIdentity());
    Eigen::MatrixXcd bad = Eigen::MatrixXcd::Identity(4, 4);
    // One off-diagonal 0.5 gives the first two rows a dot product of 0.5, so they are no longer
    // orthogonal.
    bad(0, 1) = 0.5;
    EXPECT_THROW_MSG(Oracle({0, 1}, bad), std::invalid_argument, "Non-unitary matrix for QOracle-gate.");
    // This matrix also has the wrong size for two qubits; the message shows that unitarity is
    // tested before size.
    EXPECT_THROW_MSG(Oracle({0, 1}, Eigen::MatrixXcd::Identity(2, 4)), std::invalid_argument,
                     "Non-unitary matrix for QOracle-gate.");
    EXPECT_THROW_MSG(Oracle({0}, Eigen::MatrixXcd::Identity(4, 4)), std::runtime_error, "Error: QOracle matrix size");
    testing::internal::CaptureStderr();
    // Two list entries fit a 4x4 identity, so the size and unitarity checks pass and the duplicate
    // is what gets refused.
    EXPECT_THROW_MSG(Oracle({0, 0}, Eigen::MatrixXcd::Identity(4, 4)), std::invalid_argument,
                     "the QOracle qubit_vector has duplicate members");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  " Zorvath::Oracle the QOracle qubit_vector has duplicate members\n"),
              std::string::npos);
}

// U4(alpha, beta, gamma, delta) = e^{i alpha} RZ(beta) RY(gamma) RZ(delta), written out.
static Eigen::Matrix2cd u4_reference(const std::vector<double>& p)
{
    using C = std::complex<double>;
    const double a = p[0], b = p[1], g = p[2], d = p[3];
    Eigen::Matrix2cd m;
    // The left RZ sets the sign of b / 2 by row, the right RZ that of d / 2 by column: minus for
    // the first, plus for the second.
    m << std::exp(C(0, a - b / 2 - d / 2)) * std::cos(g / 2), -std::exp(C(0, a - b / 2 + d / 2)) * std::sin(g / 2),
        std::exp(C(0, a + b / 2 - d / 2)) * std::sin(g / 2), std::exp(C(0, a + b / 2 + d / 2)) * std::cos(g / 2);
    return m;
}

TEST(Factories, UnitaryToU4RebuildsExactly)
{
    const double pi = 3.141592653589793;
    Eigen::Matrix2cd x;
    x << 0, 1, 1, 0;
    auto px = unitary_to_U4(0, x).parameters();
    ASSERT_EQ(px.size(), 4u);
    // With these angles cos(g / 2) is 0, the upper right entry is -exp(i pi) = 1 and the lower
    // left is exp(0) = 1, which is X including its global phase.
    EXPECT_NEAR(px[0], pi / 2, 1e-15);
    EXPECT_NEAR(px[1], -pi, 1e-15);
    EXPECT_NEAR(px[2], pi, 1e-15);
    EXPECT_NEAR(px[3], 0, 1e-15);
    EXPECT_EQ(unitary_to_U4(0, Eigen::Matrix2cd::Identity()).parameters(), (std::vector<double>{0, 0, 0, 0}));

    std::mt19937_64 rng(7);
    for (int k = 0; k < 200; ++k) {
        SCOPED_TRACE(k);
        Eigen::Matrix2cd u = zv_test::random_unitary(2, rng);
        QGate g = unitary_to_U4(4, u);
        EXPECT_EQ(g.gate_type(), GateType::U4);
        EXPECT_EQ(g.target_qubits(), (std::vector<size_t>{4}));
        // Matrices are compared, not angles, since different angles can give the same matrix. The
        // largest entry error counts, global phase included.
        EXPECT_LT((u4_reference(g.parameters()) - u).cwiseAbs().maxCoeff(), 1e-12);
    }
}
