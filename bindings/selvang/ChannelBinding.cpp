// Python classes QuantumChannel, Chi, Choi, SuperOp and PTM: each representation is built
// from any of the five (the library converts), evolves a DensityMatrix or StateVector into a
// new DensityMatrix, compares with its own class and hands its matrix out as a NumPy array.
// QuantumChannel carries only its docstring; the native derivations are not reflected.
#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "QuantumInformation/Chi.hpp"
#include "QuantumInformation/Choi.hpp"
#include "QuantumInformation/DensityMatrix.hpp"
#include "QuantumInformation/Kraus.hpp"
#include "QuantumInformation/PTM.hpp"
#include "QuantumInformation/StateVector.hpp"
#include "QuantumInformation/SuperOp.hpp"
#include "selvang/NumpyConversion.hpp"
#include "selvang/SelvangRegister.hpp"

namespace py = pybind11;
namespace qi = Zorvath::QuantumInformation;

namespace zv_bind {
namespace {

const char* const kQuantumChannelClassDoc = R"(
Base type for quantum-channel representations.

Quantum channels describe physical or logical transformations on quantum
states, including unitary evolution and noisy operations. Concrete
representations include ``Kraus``, ``Choi``, ``Chi``, ``SuperOp`` and ``PTM``.
)";

// The five class texts become the Python docstrings of the types, and the texts after them belong
// to single constructors and methods.
const char* const kChiClassDoc = R"(
Chi-matrix representation of a quantum channel.

The Chi representation expresses a channel in an operator basis and is useful
for process characterization and comparing channels. It can be constructed
from ``Choi``, ``PTM``, ``SuperOp`` or ``Kraus`` objects.
)";

// Complete positivity can be read off this form: a channel has the property exactly when its Choi
// matrix is positive semidefinite.
const char* const kChoiClassDoc = R"(
Choi-matrix representation of a quantum channel.

The Choi representation maps a channel to a matrix through the
Choi-Jamiolkowski isomorphism. It is commonly used to validate complete
positivity and to convert between channel representations.
)";

const char* const kSuperOpClassDoc = R"(
Superoperator matrix representation of a quantum channel.

``SuperOp`` represents the channel as a linear map acting on vectorized states
or density matrices. It is useful for composition, conversion and explicit
matrix inspection of a channel.
)";

const char* const kPTMClassDoc = R"(
Pauli transfer matrix representation of a quantum channel.

``PTM`` stores how a channel transforms Pauli-basis components. This form is
often convenient for noise analysis, benchmarking and comparing channels in a
physically interpretable basis.
)";

const char* const kChiFromChiDoc = R"(
Construct a Chi representation from another Chi object.

Parameters
----------
other : Chi
    An existing Chi quantum channel representation.
)";

const char* const kChiFromChoiDoc = R"(
Construct a Chi representation from a Choi object.

Parameters
----------
other : Choi
    A Choi quantum channel representation.
)";

const char* const kChiFromPTMDoc = R"(
Construct a Chi representation from a PTM object.

Parameters
----------
other : PTM
    A Pauli Transfer Matrix quantum channel representation.
)";

const char* const kChiFromSuperOpDoc = R"(
Construct a Chi representation from a SuperOp object.

Parameters
----------
other : SuperOp
    A superoperator quantum channel representation.
)";

const char* const kChiFromKrausDoc = R"(
Construct a Chi representation from a Kraus object.

Parameters
----------
other : Kraus
    A Kraus quantum channel representation.
)";

const char* const kChoiFromKrausDoc = R"(
Construct a Choi representation from a Kraus object.

Parameters
----------
other : Kraus
    A Kraus quantum channel representation.
)";

const char* const kChoiFromChoiDoc = R"(
Construct a Choi representation from another Choi object.

Parameters
----------
other : Choi
    An existing Choi quantum channel representation.
)";

const char* const kChoiFromPTMDoc = R"(
Construct a Choi representation from a PTM object.

Parameters
----------
other : PTM
    A Pauli Transfer Matrix quantum channel representation.
)";

const char* const kChoiFromChiDoc = R"(
Construct a Choi representation from a Chi object.

Parameters
----------
other : Chi
    A Chi quantum channel representation.
)";

const char* const kChoiFromSuperOpDoc = R"(
Construct a Choi representation from a SuperOp object.

Parameters
----------
other : SuperOp
    A superoperator quantum channel representation.
)";

const char* const kSuperOpFromChoiDoc = R"(
Construct a SuperOp representation from a Choi object.

Parameters
----------
other : Choi
    A Choi quantum channel representation.
)";

const char* const kSuperOpFromSuperOpDoc = R"(
Construct a SuperOp representation from another SuperOp object.

Parameters
----------
other : SuperOp
    An existing SuperOp quantum channel representation.
)";

const char* const kSuperOpFromChiDoc = R"(
Construct a SuperOp representation from a Chi object.

Parameters
----------
other : Chi
    A Chi quantum channel representation.
)";

const char* const kSuperOpFromPTMDoc = R"(
Construct a SuperOp representation from a PTM object.

Parameters
----------
other : PTM
    A Pauli Transfer Matrix quantum channel representation.
)";

const char* const kSuperOpFromKrausDoc = R"(
Construct a SuperOp representation from a Kraus object.

Parameters
----------
other : Kraus
    A Kraus quantum channel representation.
)";

const char* const kPTMFromChoiDoc = R"(
Construct a PTM representation from a Choi object.

Parameters
----------
other : Choi
    A Choi quantum channel representation.
)";

const char* const kPTMFromPTMDoc = R"(
Construct a PTM representation from another PTM object.

Parameters
----------
other : PTM
    An existing Pauli Transfer Matrix quantum channel representation.
)";

const char* const kPTMFromChiDoc = R"(
Construct a PTM representation from a Chi object.

Parameters
----------
other : Chi
    A Chi quantum channel representation.
)";

const char* const kPTMFromSuperOpDoc = R"(
Construct a PTM representation from a SuperOp object.

Parameters
----------
other : SuperOp
    A superoperator quantum channel representation.
)";

const char* const kPTMFromKrausDoc = R"(
Construct a PTM representation from a Kraus object.

Parameters
----------
other : Kraus
    A Kraus quantum channel representation.
)";

const char* const kEvolveDensityDoc = R"(
Evolve a density matrix through this quantum channel.

Parameters
----------
state : DensityMatrix
    The input quantum state as a density matrix.

Returns
-------
DensityMatrix
    The output state as a new density matrix.
)";

// The result is a density matrix even for a state vector, since a channel can turn a pure state
// into a mixed one: full depolarizing takes the one-qubit zero state to half the identity, which
// no state vector describes.
const char* const kEvolveVectorDoc = R"(
Evolve a state vector through this quantum channel.

Parameters
----------
state : StateVector
    The input quantum state as a state vector.

Returns
-------
DensityMatrix
    The output state as a new density matrix.
)";

const char* const kInputDimDoc = R"(
Return the input dimension of the quantum channel.

Returns
-------
int
)";

const char* const kOutputDimDoc = R"(
Return the output dimension of the quantum channel.

Returns
-------
int
)";

const char* const kNdarrayDoc = R"(
Return the internal data as a NumPy ndarray.

Returns
-------
numpy.ndarray
)";

const char* const kChiEqDoc = R"(
Check whether two Chi objects have equal internal data.

Parameters
----------
other : Chi
    The Chi object to compare against.

Returns
-------
bool
    True if both objects are equal.
)";

const char* const kChoiEqDoc = R"(
Check whether two Choi objects have equal internal data.

Parameters
----------
other : Choi
    The Choi object to compare against.

Returns
-------
bool
    True if both objects are equal.
)";

const char* const kSuperOpEqDoc = R"(
Check whether two SuperOp objects have equal internal data.

Parameters
----------
other : SuperOp
    The SuperOp object to compare against.

Returns
-------
bool
    True if both objects are equal.
)";

const char* const kPTMEqDoc = R"(
Check whether two PTM objects have equal internal data.

Parameters
----------
state : PTM
    The PTM object to compare against.

Returns
-------
bool
    True if both objects are equal.
)";

// Adds one constructor overload that builds Channel from Source. Source appears in no parameter,
// so the compiler cannot deduce it and callers spell out both types, target first.
template <class Channel, class Source>
void def_from(py::class_<Channel>& cls, const char* doc)
{
    // The factory returns the new channel by value and pybind11 moves or copies it into the Python
    // object. Channel(other) picks the C++ conversion at compile time; when both types are the
    // same it is the copy constructor, so the new object is separate from its source.
    cls.def(py::init([](const Source& other) { return Channel(other); }), py::arg("other"), doc);
}

// Adds both evolve overloads to a representation. A new channel class gets them by calling this
// helper, provided that its C++ evolve accepts both state types.
template <class Channel>
void def_evolve(py::class_<Channel>& cls)
{
    // Both lambdas take self as const, so evolving does not alter the channel and one object can
    // be applied to many states. The two forms share the keyword state, so the type of the
    // argument alone decides between them.
    cls.def(
           "evolve", [](const Channel& self, const qi::DensityMatrix& state) { return self.evolve(state); },
           py::arg("state"), kEvolveDensityDoc)
        .def(
            "evolve", [](const Channel& self, const qi::StateVector& state) { return self.evolve(state); },
            py::arg("state"), kEvolveVectorDoc);
}

// The argument name is a parameter because it is part of the Python signature and is not the same
// for all four classes.
template <class Channel>
void def_eq(py::class_<Channel>& cls, const char* arg_name, const char* doc)
{
    // With is_operator an operand of another type yields NotImplemented instead of TypeError.
    // Python then falls back to identity, so chi == 3 is False, and != is the inverse of this
    // method. Because __eq__ is defined without __hash__, pybind11 sets __hash__ to None: these
    // objects cannot be dict keys or set members.
    cls.def(
        "__eq__", [](const Channel& self, const Channel& other) { return self.is_equal_with(other); },
        py::is_operator(), py::arg(arg_name), doc);
}

// Adds the methods that only read the channel. They rely on Channel offering both dimension
// getters and representation_matrix, whose result has to be something channel_to_ndarray accepts.
template <class Channel>
void def_readers(py::class_<Channel>& cls)
{
    // Taking the getters through Channel also works for members inherited from a C++ base:
    // pybind11 adapts the pointer to the class being bound, so self is checked against Channel and
    // the base needs no Python relation to it.
    cls.def("get_input_dim", &Channel::get_input_dim, kInputDimDoc)
        .def("get_output_dim", &Channel::get_output_dim, kOutputDimDoc)
        .def(
            "ndarray", [](const Channel& self) { return channel_to_ndarray(self.representation_matrix()); },
            py::return_value_policy::move, kNdarrayDoc)
        .def("__str__", [](const Channel& self) {
            // The text is made from the same conversion as ndarray(), so printing a channel shows
            // the matrix that method returns. Each call converts the whole matrix anew, which
            // costs time and memory for large channels.
            return ndarray_text(channel_to_ndarray(self.representation_matrix()));
        });
}

} // namespace

// Registers the base name and then four concrete classes, each through the same helpers. Kraus is
// used here only as a constructor argument; its own Python class has to be registered elsewhere in
// the module before such a call can succeed.
void register_channels(py::module_& m)
{
    // No constructor is defined, so Python code cannot create one directly. As the classes below
    // do not name it as their base, isinstance(chi, QuantumChannel) is False.
    py::class_<qi::QuantumChannel>(m, "QuantumChannel", kQuantumChannelClassDoc);

    py::class_<qi::Chi> chi(m, "Chi", kChiClassDoc);
    def_from<qi::Chi, qi::Chi>(chi, kChiFromChiDoc);
    // Choi, PTM and SuperOp have no Python class yet at this point. That is fine for calls,
    // because pybind11 looks argument types up when the call is made. The signature text, however,
    // is written now and shows the C++ names of types not yet registered.
    def_from<qi::Chi, qi::Choi>(chi, kChiFromChoiDoc);
    def_from<qi::Chi, qi::PTM>(chi, kChiFromPTMDoc);
    def_from<qi::Chi, qi::SuperOp>(chi, kChiFromSuperOpDoc);
    // The five sources are distinct classes, so the order of these constructors does not decide
    // which one runs. It sets the order in which the signatures are listed in the help text.
    def_from<qi::Chi, qi::Kraus>(chi, kChiFromKrausDoc);
    def_evolve(chi);
    // The comparison accepts another Chi only. To compare with a different representation, convert
    // it first, as in chi == Chi(choi).
    def_eq(chi, "other", kChiEqDoc);
    def_readers(chi);

    py::class_<qi::Choi> choi(m, "Choi", kChoiClassDoc);
    def_from<qi::Choi, qi::Kraus>(choi, kChoiFromKrausDoc);
    def_from<qi::Choi, qi::Choi>(choi, kChoiFromChoiDoc);
    def_from<qi::Choi, qi::PTM>(choi, kChoiFromPTMDoc);
    def_from<qi::Choi, qi::Chi>(choi, kChoiFromChiDoc);
    def_from<qi::Choi, qi::SuperOp>(choi, kChoiFromSuperOpDoc);
    // Comes before def_evolve here, unlike in the other three classes. The two helpers define
    // different method names, so their order has no effect on calls.
    def_eq(choi, "other", kChoiEqDoc);
    def_evolve(choi);
    def_readers(choi);

    // Repeats the pattern of Chi and Choi: five sources, evolve, equality and readers. A further
    // representation would need a constructor here, and in each other class, to be convertible in
    // every direction.
    py::class_<qi::SuperOp> superop(m, "SuperOp", kSuperOpClassDoc);
    def_from<qi::SuperOp, qi::Choi>(superop, kSuperOpFromChoiDoc);
    def_from<qi::SuperOp, qi::SuperOp>(superop, kSuperOpFromSuperOpDoc);
    def_from<qi::SuperOp, qi::Chi>(superop, kSuperOpFromChiDoc);
    def_from<qi::SuperOp, qi::PTM>(superop, kSuperOpFromPTMDoc);
    def_from<qi::SuperOp, qi::Kraus>(superop, kSuperOpFromKrausDoc);
    def_evolve(superop);
    def_eq(superop, "other", kSuperOpEqDoc);
    def_readers(superop);

    // Registered last, after the other three classes, so their Python names are already known when
    // the constructor signatures of PTM are written.
    py::class_<qi::PTM> ptm(m, "PTM", kPTMClassDoc);
    def_from<qi::PTM, qi::Choi>(ptm, kPTMFromChoiDoc);
    def_from<qi::PTM, qi::PTM>(ptm, kPTMFromPTMDoc);
    def_from<qi::PTM, qi::Chi>(ptm, kPTMFromChiDoc);
    def_from<qi::PTM, qi::SuperOp>(ptm, kPTMFromSuperOpDoc);
    def_from<qi::PTM, qi::Kraus>(ptm, kPTMFromKrausDoc);
    def_evolve(ptm);
    // The keyword here is state rather than other, in line with the parameter name in kPTMEqDoc;
    // the two have to change together. It matters only when __eq__ is called by name, as the ==
    // operator passes its operand by position.
    def_eq(ptm, "state", kPTMEqDoc);
    def_readers(ptm);
}

} // namespace zv_bind
