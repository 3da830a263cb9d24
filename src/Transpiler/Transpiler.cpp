#include "Transpiler/Transpiler.hpp"

namespace Zorvath {

DefaultTranspilationPasses::DefaultTranspilationPasses()
    : init_pass("default", 1), layout_pass("default", 1), routing_pass("default", 1),
      basic_translation_pass("default", 1), pre_optimization_pass("pre", 1), post_optimization_pass("post", 1),
      scheduling_pass("default", 1)
{
}

Transpiler::Transpiler()
    : m_pipeline{&m_passes.init_pass, &m_passes.pre_optimization_pass, &m_passes.layout_pass,
                 &m_passes.routing_pass, &m_passes.post_optimization_pass}
{
}

} // namespace Zorvath
