// Placeholder by the transpiler core: the basis-translation work replaces this file.
#include "Transpiler/BasicTranslationPass.hpp"

#include <stdexcept>

namespace Zorvath {

namespace {
void append_gate(QProg& out, const QGate& g)
{
    if (g.m_type == GateType::Measure) {
        CBit bit;
        bit.index = g.m_parameters.empty() ? 0 : std::uint64_t(g.m_parameters[0]);
        out << QMeasure(g.m_targets.at(0), bit);
    } else {
        out << g;
    }
}
} // namespace

BasicTranslationPass::BasicTranslationPass(std::string name, int level)
    : TranspilationPass(std::move(name), level)
{
}

DAGQCircuit BasicTranslationPass::operate(const QCircuit&, const TranspilationParameter&)
{
    throw std::runtime_error("DAGQCircuit BasicTranslationPass::operate() has been deprecated");
}

void BasicTranslationPass::run(DAGQCircuit&, const TranspilationParameter&) {}

void BasicTranslationPass::normalize_controlled_gate(QGate&) {}

void BasicTranslationPass::translate_gates(const std::vector<QGate>& gates, QProg& out,
                                           std::unordered_set<GateType>&, size_t, size_t, int,
                                           const std::vector<GateType>&, const std::optional<ResolvedExecutionOptions>&,
                                           const ChipCalibration&, const std::optional<double>&)
{
    for (const QGate& g : gates)
        append_gate(out, g);
}

void BasicTranslationPass::translate_gates_with_compensation(
    const std::vector<QGate>& gates, QProg& out, std::unordered_set<GateType>&, size_t, size_t, int,
    const std::vector<GateType>&, const CompensationTable&, bool, const std::optional<ResolvedExecutionOptions>&,
    const ChipCalibration&, const std::optional<double>&)
{
    for (const QGate& g : gates)
        append_gate(out, g);
}

} // namespace Zorvath
