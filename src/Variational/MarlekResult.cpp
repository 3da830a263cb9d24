/*
 * Holds a flat gradient list with its shape, looks gradients up by position or multi-index, and
 * prints them. The multi-index forms go through the shape, while the bounds check is made against
 * the list itself.
 */
#include "Variational/MarlekResult.hpp"

#include <sstream>

#include "Core/Platform/CheckedAccess.hpp"

namespace Zorvath {
namespace MarlekResult {

ResGradients::ResGradients(std::vector<double> gradients, const std::vector<size_t>& dims)
    : m_gradients(std::move(gradients))
{
    m_shape.set_dims(dims);
}

double ResGradients::at(const std::vector<size_t>& idx_s) const
{
    return checked_at(m_gradients, m_shape.result_position(idx_s));
}

double ResGradients::at(size_t idx) const { return checked_at(m_gradients, idx); }

// Gradients 0.5 and -1 in a one-dimensional shape print as
// {gradient(double):{Parameter.at([0]):0.5,Parameter.at([1]):-1}}.
std::string ResGradients::to_string(bool with_header) const
{
    std::ostringstream os; // default stream settings: general format, six digits
    if (with_header)
        os << '{' << kHeader << ':';
    os << '{';
    for (size_t p = 0; p < m_gradients.size(); ++p) {
        if (p)
            os << ',';
        os << "Parameter.at([";
        const auto idx = m_shape.unflatten(p);
        for (size_t k = 0; k < idx.size(); ++k) {
            if (k)
                os << ',';
            os << idx[k];
        }
        os << "]):" << m_gradients[p];
    }
    os << '}';
    if (with_header)
        os << '}';
    return os.str();
}

std::string ResGradientsAndExpectation::to_string(bool with_header) const
{
    std::ostringstream os;
    if (with_header)
        os << kHeader;
    // The qualified call picks the base class's item list; an unqualified one would call this
    // method again without end.
    os << "{\"expectation\":" << m_expectation << ",\"gradients\":" << ResGradients::to_string(false) << '}';
    return os.str();
}

} // namespace MarlekResult
} // namespace Zorvath
