#pragma once
// Arithmetic expressions over the elements of one Parameter: placeholders, constants,
// sums and products, evaluated forwards and differentiated backwards.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Variational/Parameter.hpp"

namespace Zorvath {
namespace VQCParamSystem {

enum ExprNodeKind : std::int32_t {
    ADD = 0,         // two operands
    MUL = 1,         // two operands
    MUL_CONST = 2,   // operand times value
    CONST = 3,       // value
    PLACEHOLDER = 4, // args[0] is the slot (flat position in the Parameter)
    ADD_CONST = 5,   // operand plus value
};

struct ExprNode {
    ExprNodeKind kind = CONST;
    double value = 0.0; // constant, or the cached value of ADD, MUL and PLACEHOLDER
    std::vector<size_t> args;
};

class ParamExpression {
public:
    ParamExpression() = default;
    ParamExpression(const ParamExpression&) = default;
    ParamExpression(ParamExpression&&) noexcept = default;
    ParamExpression& operator=(const ParamExpression&) = default;
    ParamExpression& operator=(ParamExpression&&) noexcept = default;
    // A single placeholder of the element at flat position `pos`.
    ParamExpression(std::shared_ptr<Parameter> parameter, size_t pos);

    ParamExpression operator+(const ParamExpression& rhs) const;
    ParamExpression operator*(const ParamExpression& rhs) const;
    ParamExpression operator+(double x) const;
    ParamExpression operator*(double x) const;

    // Evaluates for the bound values and refreshes the node caches; nothing for an
    // empty expression.
    void calculate_expression_val();
    // Root value from the caches (0.0 for an empty expression); evaluates nothing.
    double get_expression_val() const;
    // Adds g times d(root)/d(slot) to the Parameter's gradient of every slot, using the
    // caches of the last evaluation.
    void calculate_gradient_val(double g);

    // Copy addressing `parameter`, every slot replaced through `old_to_new`.
    ParamExpression another_object(std::shared_ptr<Parameter> parameter,
                                   const std::unordered_map<size_t, size_t>& old_to_new) const;

    size_t first_placeholder_idx() const;
    bool is_variable() const;
    bool empty() const { return m_nodes.empty(); }

    const std::shared_ptr<Parameter>& parameter() const { return m_parameter; }
    const std::set<size_t>& placeholders() const { return m_slots; }
    const std::vector<ExprNode>& nodes() const { return m_nodes; }

    std::string to_string() const;

private:
    ParamExpression combine(const ParamExpression& rhs, ExprNodeKind kind) const;
    ParamExpression with_const(double x, ExprNodeKind kind) const;
    double evaluate(size_t node);
    double cached(size_t node) const;
    void backpropagate(size_t node, double g);
    void write(size_t node, std::string& out) const;

    std::vector<ExprNode> m_nodes; // operands before their users; root last
    std::set<size_t> m_slots;
    std::shared_ptr<Parameter> m_parameter;
};

// A number on the left gives the same expression as on the right.
inline ParamExpression operator+(double x, const ParamExpression& e) { return e + x; }
inline ParamExpression operator*(double x, const ParamExpression& e) { return e * x; }

} // namespace VQCParamSystem
} // namespace Zorvath
