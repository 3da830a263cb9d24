/*
 * Provokes errors in the gate matrix functions and compares the whole log line, source line number
 * included, so moving the logging statement in its file or rewording it fails here.
 */
#include "Core/QuantumCircuit/GateUnitaryMatrix.hpp"
#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "TestUtil.hpp"

#include <functional>

using namespace Zorvath;

// Checks whose log line reports a fixed source position.
TEST(LogPositions, GateMatrixFailuresReportFixedPositions)
{
    struct Case {
        std::function<void()> call;
        std::string line;
    } cases[] = {
        {[] { BARRIER({0}).matrix(true); },
         "QGate.cpp 280 Zorvath::QGate::matrix_expanded QGate::matrix() error gate identifier.\n"},
        {[] { BARRIER({0}).matrix(false); },
         "QGate.cpp 204 Zorvath::QGate::matrix_not_expanded QGate::matrix() error gate identifier : 55\n"},
        {[] { get_unitary_matrix(GateType::ORACLE, {}); },
         "GateUnitaryMatrix.cpp 491 Zorvath::get_unitary_matrix invalid gate type : 38\n"},
    };
    for (const auto& c : cases) {
        // Capture restarts for each case, so one case's output cannot reach the next comparison.
        testing::internal::CaptureStderr();
        EXPECT_THROW(c.call(), std::runtime_error);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}
