#include <pybind11/pybind11.h>

static const char* const kHamiltonianDoc = R"(
Observables for Zorvath: Pauli operators and Hamiltonians.
)";

PYBIND11_MODULE(hamiltonian, m)
{
    m.doc() = kHamiltonianDoc;
}
