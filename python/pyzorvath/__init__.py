"""pyzorvath: variational circuits and quantum information on the Zorvath core.

Submodules: ``core`` (gates, circuits, programs, noise models), ``hamiltonian``
(Pauli operators and Hamiltonians), ``marlek`` (variational circuits and adjoint
gradients) and ``selvang`` (states, unitaries, channels and distances).
"""

# marlek and selvang take and return the circuit, noise-model and observable classes that
# core and hamiltonian register. Loading those two with the package makes
# `import pyzorvath.marlek` (or selvang) work on its own, whatever the import order.
from . import core, hamiltonian  # noqa: E402,F401

__all__ = ["core", "hamiltonian", "marlek", "selvang"]
