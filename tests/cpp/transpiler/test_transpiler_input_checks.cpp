// Malformed chips and gates are refused with a message naming the bad item, and a qubit index
// out of proportion to the qubits in use is refused before any table is sized by it. Calls
// that could allocate without bound run in a child process under an address-space limit and
// an alarm, so a regression ends that child, not the test program.
#include <csignal>
#include <limits>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TranspilerTestUtil.hpp"
#include "Transpiler/Transpiler.hpp"

using namespace Zorvath;
using namespace zv_tr_test;

namespace {

QProg prog_of(const std::vector<QGate>& gates)
{
    QProg p;
    for (const QGate& g : gates)
        p << g;
    return p;
}

TEST(TranspilerInputChecks, EdgesNeedTwoQubits)
{
    Transpiler t;
    const QProg p = prog_of({CNOT(0, 2)});
    EXPECT_THROW_MSG(t.transpile(p, {{0, 1}, {1}, {1, 2}}, {}, 2, {}), std::runtime_error,
                     "ChipTopology: edge needs two physical qubits. edge_index=1, edge=(1).");
    EXPECT_THROW_MSG(t.transpile(p, {{0, 1}, {1, 2}, {}}, {}, 1, {"CZ", "U3"}), std::runtime_error,
                     "ChipTopology: edge needs two physical qubits. edge_index=2, edge=().");
    // The dynamic path and the passes' own topology refuse it too.
    QProg body = prog_of({X(1)});
    QProg branch = QProg::make_branch_program();
    branch.add_condition_branch(CBitConditionExpression{{0}, false, 1}, body);
    branch.finished_branch();
    QProg dynamic = prog_of({H(0)});
    dynamic << branch;
    EXPECT_THROW_MSG(t.transpile(dynamic, {{0, 1}, {2}}, {}, 2, {}), std::runtime_error,
                     "ChipTopology: edge needs two physical qubits. edge_index=1, edge=(2).");
    EXPECT_THROW_MSG(ChipTopology(std::vector<std::vector<int>>{{3}}), std::runtime_error,
                     "ChipTopology: edge needs two physical qubits. edge_index=0, edge=(3).");
    // A third entry is refused like a missing second one, not ignored.
    EXPECT_THROW_MSG(t.transpile(p, {{0, 1}, {1, 2, 0}}, {}, 2, {}), std::runtime_error,
                     "ChipTopology: edge needs two physical qubits. edge_index=1, edge=(1,2,0).");
    EXPECT_THROW_MSG(t.transpile(dynamic, {{0, 1, 2}}, {}, 2, {}), std::runtime_error,
                     "ChipTopology: edge needs two physical qubits. edge_index=0, edge=(0,1,2).");
    EXPECT_THROW_MSG(ChipTopology(std::vector<std::vector<int>>{{0, 1}, {2, 3, 4, 5}}), std::runtime_error,
                     "ChipTopology: edge needs two physical qubits. edge_index=1, edge=(2,3,4,5).");
}

TEST(TranspilerInputChecks, EdgeFromAQubitToItselfIsRefused)
{
    Transpiler t;
    const QProg p = prog_of({CNOT(0, 2)});
    EXPECT_THROW_MSG(t.transpile(p, {{0, 1}, {2, 2}, {1, 2}}, {}, 2, {}), std::runtime_error,
                     "ChipTopology: edge needs two different physical qubits. edge_index=1, edge=(2,2).");
    EXPECT_THROW_MSG(t.transpile(p, {{1, 1}}, {}, 0, {"CZ", "U3"}), std::runtime_error,
                     "ChipTopology: edge needs two different physical qubits. edge_index=0, edge=(1,1).");
    EXPECT_THROW_MSG(ChipTopology(std::vector<std::vector<int>>{{0, 1}, {0, 0}}), std::runtime_error,
                     "ChipTopology: edge needs two different physical qubits. edge_index=1, edge=(0,0).");
    // An edge listed in both directions is still two couplings of one pair.
    EXPECT_NO_THROW(ChipTopology(std::vector<std::vector<int>>{{0, 1}, {1, 0}}));
}

TEST(TranspilerInputChecks, DisconnectedChipShortfallNamesTheConnectedPart)
{
    // Four chip qubits in two parts of two: a three-qubit circuit fits the chip's size, not
    // any one part.
    Transpiler t;
    const QProg p = prog_of({CNOT(0, 1), CNOT(1, 2)});
    const std::string want = "RoutingPass: circuit uses more qubits than topology path supports. "
                             "circuit_qubits_size=3, topology_path_size=2. The chip is not connected: its largest "
                             "connected part holds physical qubits [";
    EXPECT_THROW_MSG(t.transpile(p, {{2, 3}, {0, 1}}, {}, 2, {}), std::runtime_error, want + "0,1], 2 of its 4 qubits.");
    // Seven qubits in parts of three, two and two.
    const QProg four = prog_of({CNOT(0, 1), CNOT(1, 2), CNOT(2, 3)});
    EXPECT_THROW_MSG(t.transpile(four, {{5, 3}, {7, 8}, {3, 4}, {9, 10}}, {}, 1, {}), std::runtime_error,
                     "RoutingPass: circuit uses more qubits than topology path supports. circuit_qubits_size=4, "
                     "topology_path_size=3. The chip is not connected: its largest connected part holds physical "
                     "qubits [3,4,5], 3 of its 7 qubits.");
    // On a connected chip the text stays as it was.
    EXPECT_THROW_MSG(t.transpile(four, {{0, 1}, {1, 2}}, {}, 2, {}), std::runtime_error,
                     "RoutingPass: circuit uses more qubits than topology path supports. circuit_qubits_size=4, "
                     "topology_path_size=3.");
}

struct RepeatedCase {
    const char* name;
    QGate gate;
    const char* message;
};

void PrintTo(const RepeatedCase& c, std::ostream* os) { *os << c.name; }

class RepeatedGateQubits : public ::testing::TestWithParam<RepeatedCase> {};

TEST_P(RepeatedGateQubits, AreRefusedOnEveryPath)
{
    const RepeatedCase& c = GetParam();
    const std::string want = std::string("Transpiler.transpile: gate uses a qubit more than once. ") + c.message;
    Transpiler t;
    const QProg p = prog_of({H(0), c.gate});
    // On a line with and without basic gates, and as the simulator calls it.
    EXPECT_THROW_MSG(t.transpile(p, {{0, 1}, {1, 2}}, {}, 2, {}), std::runtime_error, want);
    EXPECT_THROW_MSG(t.transpile(p, {{0, 1}, {1, 2}}, {}, 0, {"CZ", "U3"}), std::runtime_error, want);
    EXPECT_THROW_MSG(t.transpile(p, {}, {}, 2, {}), std::runtime_error, want);
    // Inside a loop body (dynamic path).
    QProg loop;
    loop << QProg::make_loop_program(CBitConditionExpression{{0}, false, 1}, p);
    EXPECT_THROW_MSG(t.transpile(loop, {}, {}, 2, {}), std::runtime_error, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedGateQubits,
    ::testing::Values(RepeatedCase{"cnot_on_one_qubit", CNOT(1, 1), "gate=CNOT, targets=[1,1], controls=[]."},
                      RepeatedCase{"x_controlled_by_its_target", X(1).control(std::vector<size_t>{1}),
                                   "gate=X, targets=[1], controls=[1]."},
                      RepeatedCase{"control_listed_twice", RY(2, 0.3).control(std::vector<size_t>{1, 1}),
                                   "gate=RY, targets=[2], controls=[1,1]."}),
    [](const ::testing::TestParamInfo<RepeatedCase>& info) { return std::string(info.param.name); });

// Runs `call` in a child limited to 2 GiB of address space and 60 s; returns what it threw
// ("" when it returned normally, "crash" when the child did not end by itself).
template <typename Call>
std::string outcome_in_limited_child(Call call)
{
    int channel[2];
    if (pipe(channel) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        const rlim_t bytes = rlim_t(2) << 30;
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_AS, &limit);
        alarm(60);
        std::string text;
        try {
            call();
        } catch (const std::runtime_error& e) {
            text = e.what();
        } catch (const std::exception& e) {
            text = std::string("other exception: ") + e.what();
        }
        (void)!write(channel[1], text.data(), text.size());
        _exit(0);
    }
    close(channel[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(got));
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "crash";
    return text;
}

QProg with_branch(const QGate& inside)
{
    QProg branch = QProg::make_branch_program();
    branch.add_condition_branch(CBitConditionExpression{{0}, false, 1}, prog_of({inside}));
    branch.finished_branch();
    QProg p = prog_of({H(0)});
    p << branch;
    return p;
}

struct AngleCase {
    const char* name;
    QGate gate;
    const char* message;
};

void PrintTo(const AngleCase& c, std::ostream* os) { *os << c.name; }

class NonFiniteAngles : public ::testing::TestWithParam<AngleCase> {};

TEST_P(NonFiniteAngles, AreRefusedOnEveryPath)
{
    const AngleCase& c = GetParam();
    const std::string want = std::string("Transpiler.transpile: gate angle is not finite. ") + c.message;
    Transpiler t;
    const QProg p = prog_of({H(0), CNOT(0, 1), c.gate});
    // Routed with and without basic gates (where NaN would spread into every U3), unrouted
    // as the simulator calls it, and inside a branch body (dynamic path).
    EXPECT_THROW_MSG(t.transpile(p, {{0, 1}, {1, 2}}, {}, 2, {}), std::runtime_error, want);
    EXPECT_THROW_MSG(t.transpile(p, {{0, 1}, {1, 2}}, {}, 1, {"CZ", "U3"}), std::runtime_error, want);
    EXPECT_THROW_MSG(t.transpile(p, {}, {}, 2, {}), std::runtime_error, want);
    EXPECT_THROW_MSG(t.transpile(with_branch(c.gate), {{0, 1}, {1, 2}}, {}, 2, {}), std::runtime_error, want);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, NonFiniteAngles,
    ::testing::Values(
        AngleCase{"rx_nan", RX(1, kNaN), "gate=RX, targets=[1], controls=[], parameter_index=0, value=nan."},
        AngleCase{"u3_inf", QGate(GateType::U3, {2}, {0.1, kInf, 0.2}),
                  "gate=U3, targets=[2], controls=[], parameter_index=1, value=inf."},
        AngleCase{"controlled_cp_minus_inf", QGate(GateType::CP, {1, 2}, {-kInf}).control(std::vector<size_t>{0}),
                  "gate=CP, targets=[1,2], controls=[0], parameter_index=0, value=-inf."}),
    [](const ::testing::TestParamInfo<AngleCase>& info) { return std::string(info.param.name); });

TEST(TranspilerInputChecks, FiniteAnglesStillPass)
{
    Transpiler t;
    const QProg p = prog_of({H(0), CNOT(0, 1), RX(1, 1e300), QGate(GateType::U3, {2}, {-1e-300, 0.0, 7.0})});
    EXPECT_NO_THROW(t.transpile(p, {{0, 1}, {1, 2}}, {}, 1, {"CZ", "U3"}));
}

struct SizeCase {
    const char* name;
    std::function<void()> call;
    const char* message_start; // "" when the call must succeed
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class IndexDrivenSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(IndexDrivenSizes, AreBoundedBeforeAllocating)
{
    const SizeCase& c = GetParam();
    const std::string got = outcome_in_limited_child(c.call);
    if (std::string(c.message_start).empty())
        EXPECT_EQ(got, "");
    else
        EXPECT_EQ(got.substr(0, std::string(c.message_start).size()), c.message_start) << got;
}

const size_t kBillion = 1000000000, kHundredMillion = 100000000;

void transpile_with_trials(std::uint64_t trials)
{
    ExecutionOptions options;
    options.threads = 1;
    options.trials = trials;
    const QProg p = prog_of({CNOT(0, 2), CNOT(1, 3), CNOT(0, 3), CNOT(2, 1)});
    Transpiler().transpile(p, {{0, 1}, {1, 2}, {2, 3}}, {}, 2, {}, "light_sabre", "default", options, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexDrivenSizes,
    ::testing::Values(
        SizeCase{"edge_to_qubit_100000",
                 [] { Transpiler().transpile(prog_of({CNOT(0, 1)}), {{0, 100000}}, {}, 2, {}); },
                 "ChipTopology: physical qubit index too large for the chip. physical_qubit=100000, chip_qubits=2, "},
        SizeCase{"gate_on_qubit_1e9", [] { Transpiler().transpile(prog_of({H(0), H(kBillion)}), {}, {}, 2, {}); },
                 "Transpiler.transpile: qubit index too large for the qubits used. qubit=1000000000, used_qubits=2, "},
        SizeCase{"gate_on_qubit_1e9_in_a_branch",
                 [] { Transpiler().transpile(with_branch(X(kBillion)), {}, {}, 2, {}); },
                 "Transpiler.transpile: qubit index too large for the qubits used. qubit=1000000000, used_qubits=2, "},
        SizeCase{"gate_on_qubit_1e8_with_basic_gates",
                 [] { Transpiler().transpile(prog_of({H(kHundredMillion)}), {}, {}, 0, {"CZ", "U3"}); },
                 "Transpiler.transpile: qubit index too large for the qubits used. qubit=100000000, used_qubits=1, "},
        SizeCase{"translation_of_a_gate_on_qubit_1e8",
                 [] {
                     std::unordered_set<GateType> sources{GateType::H};
                     QProg out;
                     BasicTranslationPass("default", 1)
                         .translate_gates({H(kHundredMillion)}, out, sources, kHundredMillion, 0, 0,
                                          {GateType::CZ, GateType::U3}, std::nullopt, ChipCalibration(), 1.0);
                 },
                 "BasicTranslationPass: qubit index too large for the qubits used. qubit=100000000, used_qubits=1, "},
        // An explicit routing trial count is used as given, and every trial keeps its result:
        // a count the memory cannot hold is refused before the list of results is made.
        SizeCase{"routing_trials_1e6", [] { transpile_with_trials(1000000); },
                 "other exception: RoutingPass : 1000000 routing trials of "},
        SizeCase{"routing_trials_max",
                 [] { transpile_with_trials(std::numeric_limits<std::uint64_t>::max()); },
                 "other exception: RoutingPass : 18446744073709551615 routing trials of "},
        SizeCase{"routing_trials_64", [] { transpile_with_trials(64); }, ""},
        // Sparse indices of a plausible size still pass.
        SizeCase{"edge_to_qubit_2000_routes",
                 [] {
                     const QProg out =
                         Transpiler().transpile(prog_of({CNOT(0, 1), CNOT(1, 2)}), {{0, 2000}, {2000, 7}}, {}, 2, {});
                     if (out.gate_operations(false).empty())
                         throw std::runtime_error("empty result");
                 },
                 ""},
        SizeCase{"gate_on_qubit_50000_with_basic_gates",
                 [] { Transpiler().transpile(prog_of({H(50000), CNOT(50000, 3)}), {}, {}, 1, {"CZ", "U3"}); }, ""}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

} // namespace
