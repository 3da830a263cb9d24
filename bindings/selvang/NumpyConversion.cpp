/*
 * Copies library matrices element by element through at() into newly allocated NumPy arrays, so
 * results share no memory with their source, and renders arrays as text.
 */
#include "selvang/NumpyConversion.hpp"

namespace py = pybind11;

namespace zv_bind {

ComplexArray matrix_to_ndarray(const ComplexMatrix& m)
{
    const auto rows = static_cast<py::ssize_t>(m.row_total());
    const auto cols = static_cast<py::ssize_t>(m.col_total());
    // The new array is uninitialised, so the loops must write each element; with zero rows or
    // columns they write nothing.
    ComplexArray out({rows, cols});
    auto view = out.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < rows; ++i)
        for (py::ssize_t j = 0; j < cols; ++j)
            view(i, j) = m.at(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j));
    return out;
}

ComplexArray state_vector_to_ndarray(const ComplexMatrix& column)
{
    const auto n = static_cast<py::ssize_t>(column.dim());
    ComplexArray out(n);
    auto view = out.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i)
        view(i) = column.at(static_cast<std::uint64_t>(i), 0);
    return out;
}

std::string ndarray_text(const py::array& array)
{
    return py::str(static_cast<const py::handle&>(array)).cast<std::string>();
}

} // namespace zv_bind
