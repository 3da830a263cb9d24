#pragma once
// Fixed texts of the Marlek binding's own checks and warnings, exactly as users see them.
namespace zv_bind {
namespace MarlekMessages {

inline constexpr const char* kGradientsLength =
    "Marlek.get_gradients : total of params should be same with total of parameter which self used.";
inline constexpr const char* kGradientsShape =
    "Marlek.get_gradients : The input parameter A is not a one-dimensional array.                         "
    "The elements of A will be processed in row-major order.";
inline constexpr const char* kGradientsAndExpectationLength =
    "Marlek.get_gradients_and_expectation : total of params should be same with total of parameter which self "
    "used.";
inline constexpr const char* kGradientsAndExpectationShape =
    "Marlek.get_gradients_and_expectation : The input parameter A is not a one-dimensional array.                 "
    "        The elements of A will be processed in row-major order.";

// "<method> : params must hold finite values; params[" + k + "] (row-major position) is " + value
inline constexpr const char* kGradientsMethod = "Marlek.get_gradients";
inline constexpr const char* kGradientsAndExpectationMethod = "Marlek.get_gradients_and_expectation";
inline constexpr const char* kNonFiniteHead = " : params must hold finite values; params[";
inline constexpr const char* kNonFiniteTail = "] (row-major position) is ";

inline constexpr const char* kParamEmptyIdxs = "Error. Marlek.Param : idxs shouldn't be without data.";
inline constexpr const char* kParamRank = "Error. Marlek.Param : the dims of idxs should be same with the parameter.";
// "the " + i + "th idx out of the range of the parameter's " + i + "th dim .Please check."
inline constexpr const char* kParamRangeHead = "Error. Marlek.Param : the ";
inline constexpr const char* kParamRangeMiddle = "th idx out of the range of the parameter's ";
inline constexpr const char* kParamRangeTail = "th dim .Please check.";
inline constexpr const char* kParamEmptyLabel =
    "Error. Marlek.Param : Can't set '' as label to a data element in the parameter";
// "not found a data with label '" + label + "' in the parameter"
inline constexpr const char* kParamLabelHead = "Error. Marlek.Param : not found a data with label '";
inline constexpr const char* kParamLabelTail = "' in the parameter";
inline constexpr const char* kParamIndexFailure = "Marlek Param: index out of bounds";

} // namespace MarlekMessages
} // namespace zv_bind
