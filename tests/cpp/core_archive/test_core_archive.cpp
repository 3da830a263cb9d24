// A C++ program linked to the core library's static archive through its CMake target, as a
// library user links it: the simulator's pre-pass is installed with no registration call.
#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QGateFactory.hpp"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.hpp"
#include "Transpiler/Transpiler.hpp"

using namespace Zorvath;

namespace {

TEST(CoreArchive, SimulatorPrePassIsInstalledWithoutACall)
{
    EXPECT_EQ(program_rewriter(), &transpile_for_simulator);
}

} // namespace
