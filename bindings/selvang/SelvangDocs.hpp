/*
 * Holds the help text of the selvang module as one constant, which the module entry assigns to
 * m.doc().
 */
#pragma once

namespace zv_bind {

// Being inline, the constant has one definition however many sources include it; the raw literal
// keeps the example's prompts and indentation as typed.
inline constexpr const char* kSelvangModuleDoc = R"(
Quantum information analysis, states, operations, and channels.

This module contains tools for comparing probability distributions, working with
complex matrices, representing quantum states and converting between common
quantum-channel representations such as Kraus, Choi, Chi, SuperOp and PTM.

Most channel classes can be constructed from each other and expose ``evolve``
methods for applying the channel to ``StateVector`` or ``DensityMatrix`` inputs.

Examples
--------
>>> import numpy as np
>>> from pyzorvath.selvang import Kraus, Choi
>>> matrix = np.eye(2, dtype=complex)
>>> channel = Kraus([matrix])
>>> choi = Choi(channel)
>>> choi.get_input_dim()
    )";

} // namespace zv_bind
