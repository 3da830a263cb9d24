/*
 * Holds the help text of the Python module as one constant; being inline constexpr, it can be
 * included in several source files without a duplicate definition.
 */
#pragma once

namespace zv_bind {

// In the example the expectation value is cos(0.5) * cos(1.2) = 0.8775826 * 0.3623578 = 0.3179988.
// The gradients are -sin(0.5) * cos(1.2) = -0.1737236 and -cos(0.5) * sin(1.2) = -0.8179412. The
// ellipses let the last printed digits vary without failing the doctest.
inline constexpr const char* kMarlekModuleDoc = R"(
Variational Quantum Circuit (VQC) module for Zorvath.

This module provides tools for constructing and optimizing variational quantum
circuits, including gradient computation by the adjoint differentiation method.
Key classes are ``Marlek`` for building circuit ansatzes with mutable parameters,
``VQCResult`` for managing generated circuits, the result containers
``ResGradients``, ``ResNGradients``, ``ResGradientsAndExpectation`` and
``ResNResGradientsAndExpectation``, and ``ParamExpression`` for symbolic
parameter expressions with arithmetic.

Typical use: create a ``Marlek``, set the parameter dimensions with
``set_Param``, insert parameterised gates using ``Param`` placeholders, and
compute gradients with ``get_gradients`` or ``get_gradients_and_expectation``.

Examples
--------
>>> import numpy as np
>>> from pyzorvath.marlek import Marlek, DiffMethod
>>> from pyzorvath.hamiltonian import Hamiltonian
>>> from pyzorvath.core import H, RX, RY, CNOT, X
>>> vqc = Marlek()
>>> vqc.set_Param([2])
>>> _ = vqc << H(0)
>>> _ = vqc << RX(1, vqc.Param([0], "theta"))
>>> _ = vqc << RY(0, vqc.Param([1], "phi"))
>>> ham = Hamiltonian({"X0 Z1": 1.0})
>>> params = np.array([0.5, 1.2])
>>> res = vqc.get_gradients_and_expectation(params, ham, DiffMethod.ADJOINT_DIFF)
>>> print(res.expectation_val())  # doctest: +ELLIPSIS
0.31799884649...
>>> print(res.gradients())  # doctest: +ELLIPSIS
[-0.17372356160..., -0.81794124884...]
)";

} // namespace zv_bind
