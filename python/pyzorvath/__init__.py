"""pyzorvath: variational circuits and quantum information on the Zorvath core.

Submodules: ``core`` (gates, circuits, programs, noise models), ``hamiltonian``
(Pauli operators and Hamiltonians), ``marlek`` (variational circuits and adjoint
gradients) and ``selvang`` (states, unitaries, channels and distances).
"""

__all__ = ["core", "hamiltonian", "marlek", "selvang"]
