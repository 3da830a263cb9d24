/*
 * Holds the error texts of the variational classes as compile-time constants. Code that detects a
 * bad input passes the matching constant to the exception it throws, as the circuit and gate
 * sources do. Some constants are whole messages, while others are pieces that the thrower joins
 * with a label or an element name. Leading spaces, trailing spaces and newlines belong to the
 * text, so trimming one changes what the user sees.
 */
#pragma once
// Fixed message texts of the variational engine, reproduced exactly as users see them.
namespace Zorvath {
namespace VariationalMessages {

inline constexpr const char* kSetDimsFailed = "NdArrayBase : failed to set dim_size_s\n";
inline constexpr const char* kDimsLabelsCount =
    "Parameter: Error, set_dims_info, dim_size_s.size() should be same with dim_label_s.size()";
inline constexpr const char* kDimsLabelsRepeated = "Parameter: Error, set_dims_info, can't use same labels";
inline constexpr const char* kBindWithoutDims = "NdArray: Before bind data,should set dims first";
inline constexpr const char* kBindNull = "NdArray: No data to bind";
inline constexpr const char* kNoDataBound = "NdArray: No data is bound";
inline constexpr const char* kLabelInUse = "Can't set same label to different data element of the parameter";
inline constexpr const char* kNoElementWithLabel = "Parameter: Error, pos_at, no element with label("; // + label + ")"

// The final full stop is part of the text, as is the space after the full stop in some of the
// longer messages.
inline constexpr const char* kParameterMustSame = "parameter must same.";
inline constexpr const char* kEmptyOperand = "ParamExpression : an operand of + or * is an empty expression.";
inline constexpr const char* kPlaceholderWithoutParameter = "ParamExpression : a placeholder needs a parameter.";
inline constexpr const char* kUnknownNodeKind = "ParamExpression : unknown node kind.";
inline constexpr const char* kAnotherObjectMap = "ParamExpression::another_object : old_idx__new_idx is invalid";
inline constexpr const char* kNoPlaceholder =
    "ParamExpression::first_placeholder_idx : The ParamExpression object has no placeholder.";
inline constexpr const char* kNotVariable =
    "ParamExpression::first_placeholder_idx : The ParamExpression object is not a variable";

// Thrown while a gate is built from its entries. Parameters are compared as objects, so two
// Parameters of equal shape still count as different.
inline constexpr const char* kGateParametersDiffer =
    " VariationalQuantumGate: the mutalbe params has different parameter.\n";

inline constexpr const char* kTemplateParametersDiffer = "MarlekTemplate::append : parameters should be same. ";
inline constexpr const char* kTemplateLocked =
    "MarlekTemplate : set_parameter , locked , please use reset() to unlock for reset parameter";

// Covers an index at or past the size of its Parameter, on either side of a pair: index 3 is
// outside a Parameter of 3 elements.
inline constexpr const char* kAppendSlotOutside =
    "Marlek.append : the dict for mapping placeholders of self and subvqc are invalid.";
inline constexpr const char* kAppendNotBare = "Marlek.append : the placeholders' map of self and subvqc are invalid. "
                                              "Here, each ParamExpression object should just have only one "
                                              "placeholder ";
inline constexpr const char* kAppendWrongParameter =
    "Marlek.append : the placeholders' map of self and subvqc are invalid.parameters of self and subvqc are error. "
    "ParamExpression object with one subvqc's placeholder should be at left, and ParamExpression object with one "
    "self's placeholder should be at right";
// Chosen by the count of distinct sub placeholders, so listing one of them twice does not make up
// for one left out.
inline constexpr const char* kAppendNotCovered =
    "Marlek.append : the placeholders' map of self and subvqc are invalid. Should set all placeholders of subvqc";
// Used only once the array has enough dimensions; one with fewer dimensions than the Parameter
// gets an out_of_range error instead.
inline constexpr const char* kTrailingShape =
    "Marlek.__call__ : the trailing dimensions of the parameter array should be the same as the dimensions of the "
    "parameter.";

inline constexpr const char* kResNAtSuffix = ">::at : idx out of range\n"; // after "ResN<" + element name

} // namespace VariationalMessages
} // namespace Zorvath
