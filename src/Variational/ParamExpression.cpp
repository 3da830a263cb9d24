/*
 * Stores an expression as a flat node list and walks it recursively from the root, which is the
 * last node. Operators leave their operands alone and return a new, longer list. Evaluation pulls
 * values from the Parameter and caches them in the nodes; the gradient pass reads those caches and
 * adds into the same Parameter. So calculate_expression_val has to run after each change of values
 * and before get_expression_val or calculate_gradient_val.
 */
#include "Variational/ParamExpression.hpp"

#include <sstream>
#include <stdexcept>

#include "Core/Platform/CheckedAccess.hpp"
#include "Variational/VariationalMessages.hpp"

namespace Zorvath {
namespace VQCParamSystem {

ParamExpression::ParamExpression(std::shared_ptr<Parameter> parameter, size_t pos)
    : m_parameter(std::move(parameter))
{
    if (!m_parameter)
        throw std::runtime_error(VariationalMessages::kPlaceholderWithoutParameter);
    m_nodes.push_back(ExprNode{PLACEHOLDER, 0.0, {pos}});
    m_slots.insert(pos);
}

// Joins two trees by copying the left list, then the right list, then adding the new root. Nothing
// is shared between operands: x * x holds the nodes of x twice.
ParamExpression ParamExpression::combine(const ParamExpression& rhs, ExprNodeKind kind) const
{
    // Both sides need a root; with an empty left side the index c - 1 below would wrap around.
    if (empty() || rhs.empty())
        throw std::runtime_error(VariationalMessages::kEmptyOperand);
    ParamExpression r(*this);
    if (!r.m_parameter)
        r.m_parameter = rhs.m_parameter;
    else if (r.m_parameter != rhs.m_parameter)
        throw std::runtime_error(VariationalMessages::kParameterMustSame);
    const size_t c = r.m_nodes.size();
    r.m_nodes.reserve(c + rhs.m_nodes.size() + 1);
    for (ExprNode n : rhs.m_nodes) {
        // Operand indices move by c because the right list now starts there. A placeholder's
        // argument is a slot in the Parameter, not a node index, so shifting it would address
        // another element.
        if (n.kind != CONST && n.kind != PLACEHOLDER)
            for (auto& a : n.args)
                a += c;
        r.m_nodes.push_back(std::move(n));
    }
    // The left root sits at c - 1 and the right root is the last node before this push. For (x0 +
    // x1) * x2 the left list has 3 nodes, x2 lands at index 3, and the new MUL gets the operands
    // {2, 3}.
    r.m_nodes.push_back(ExprNode{kind, 0.0, {c - 1, r.m_nodes.size() - 1}});
    r.m_slots.insert(rhs.m_slots.begin(), rhs.m_slots.end());
    return r;
}

ParamExpression ParamExpression::with_const(double x, ExprNodeKind kind) const
{
    if (empty())
        throw std::runtime_error(VariationalMessages::kEmptyOperand);
    ParamExpression r(*this);
    // The braces are evaluated before the push, so size() - 1 still names the old root.
    r.m_nodes.push_back(ExprNode{kind, x, {r.m_nodes.size() - 1}});
    return r;
}

ParamExpression ParamExpression::operator+(const ParamExpression& rhs) const { return combine(rhs, ADD); }
ParamExpression ParamExpression::operator*(const ParamExpression& rhs) const { return combine(rhs, MUL); }
ParamExpression ParamExpression::operator+(double x) const { return with_const(x, ADD_CONST); }
ParamExpression ParamExpression::operator*(double x) const { return with_const(x, MUL_CONST); }

// Computes node i after its operands. ADD, MUL and PLACEHOLDER store their result in value;
// MUL_CONST and ADD_CONST only return it, because their value field holds the constant and
// overwriting it would spoil the next evaluation.
double ParamExpression::evaluate(size_t i)
{
    ExprNode& n = checked_at(m_nodes, i);
    switch (n.kind) {
    case ADD:
    case MUL: {
        const size_t a = checked_at(n.args, 0), b = checked_at(n.args, 1);
        const double va = evaluate(a);
        const double vb = evaluate(b);
        const double v = n.kind == ADD ? va + vb : va * vb;
        m_nodes[i].value = v; // m_nodes is not resized during evaluation
        return v;
    }
    case MUL_CONST:
        return evaluate(checked_at(n.args, 0)) * m_nodes[i].value;
    case ADD_CONST:
        return evaluate(checked_at(n.args, 0)) + m_nodes[i].value;
    case CONST:
        return n.value;
    case PLACEHOLDER: {
        if (!m_parameter)
            throw std::runtime_error(VariationalMessages::kPlaceholderWithoutParameter);
        const double v = m_parameter->value_at(checked_at(n.args, 0));
        n.value = v;
        return v;
    }
    }
    // Reached only when kind holds a number outside the enumeration.
    throw std::runtime_error(VariationalMessages::kUnknownNodeKind);
}

void ParamExpression::calculate_expression_val()
{
    if (!empty())
        evaluate(m_nodes.size() - 1);
}

// Reads a result without touching the Parameter. The two constant kinds have no cache of their own
// and are recomputed from the operand: 3 * x with x cached as 2 gives 6.
double ParamExpression::cached(size_t i) const
{
    const ExprNode& n = checked_at(m_nodes, i);
    if (n.kind == MUL_CONST)
        return cached(checked_at(n.args, 0)) * n.value;
    if (n.kind == ADD_CONST)
        return cached(checked_at(n.args, 0)) + n.value;
    return n.value;
}

double ParamExpression::get_expression_val() const { return empty() ? 0.0 : cached(m_nodes.size() - 1); }

// Applies the chain rule from node i down to the placeholders, where g is the derivative of the
// final result with respect to this node. Sums pass g on unchanged and a constant factor scales
// it.
void ParamExpression::backpropagate(size_t i, double g)
{
    const ExprNode& n = checked_at(m_nodes, i);
    switch (n.kind) {
    case ADD:
        backpropagate(checked_at(n.args, 0), g);
        backpropagate(checked_at(n.args, 1), g);
        return;
    case MUL: {
        const size_t a = checked_at(n.args, 0), b = checked_at(n.args, 1);
        // Each factor receives g times the other's cached value: x0 * x1 at 2 and 5 with g = 1
        // sends 5 to x0 and 2 to x1.
        const double va = cached(a), vb = cached(b);
        backpropagate(a, g * vb);
        backpropagate(b, g * va);
        return;
    }
    case MUL_CONST:
        backpropagate(checked_at(n.args, 0), g * n.value);
        return;
    case ADD_CONST:
        backpropagate(checked_at(n.args, 0), g);
        return;
    case PLACEHOLDER:
        if (!m_parameter)
            throw std::runtime_error(VariationalMessages::kPlaceholderWithoutParameter);
        // Adds rather than assigns, so a slot that occurs several times collects all its shares: x
        // * x at 3 gives 3 + 3 = 6.
        m_parameter->add_gradient(checked_at(n.args, 0), g);
        return;
    case CONST:
        return;
    }
}

void ParamExpression::calculate_gradient_val(double g)
{
    if (!empty())
        backpropagate(m_nodes.size() - 1, g);
}

ParamExpression ParamExpression::another_object(std::shared_ptr<Parameter> parameter,
                                                const std::unordered_map<size_t, size_t>& old_to_new) const
{
    // Checked before anything is built, so the at() calls below find every slot. Two old slots may
    // map to the same new one, in which case the slot set shrinks.
    for (size_t s : m_slots)
        if (old_to_new.count(s) == 0)
            throw std::runtime_error(VariationalMessages::kAnotherObjectMap);
    ParamExpression r;
    r.m_parameter = std::move(parameter);
    for (size_t s : m_slots)
        r.m_slots.insert(old_to_new.at(s));
    // The cached values come along too; until the copy is evaluated, get_expression_val still
    // returns the result of the original.
    r.m_nodes = m_nodes;
    for (auto& n : r.m_nodes)
        if (n.kind == PLACEHOLDER && !n.args.empty())
            n.args[0] = old_to_new.at(n.args[0]);
    return r;
}

// Needs a bare placeholder, not merely one slot: x * x has a single slot but a MUL root, and fails
// the second check.
size_t ParamExpression::first_placeholder_idx() const
{
    if (m_slots.size() != 1)
        throw std::runtime_error(VariationalMessages::kNoPlaceholder);
    if (m_nodes.back().kind != PLACEHOLDER)
        throw std::runtime_error(VariationalMessages::kNotVariable);
    return *m_slots.begin();
}

bool ParamExpression::is_variable() const { return !empty() && m_nodes.back().kind == PLACEHOLDER; }

namespace {
std::string number_text(double v)
{
    std::ostringstream os; // general notation, six significant digits
    os << v;
    return os.str();
}
} // namespace

// Sums bring their own parentheses, so products can be written without any and keep their
// grouping. A constant factor goes in front: (a + b) * 2 becomes 2*(a+b).
void ParamExpression::write(size_t i, std::string& out) const
{
    const ExprNode& n = checked_at(m_nodes, i);
    switch (n.kind) {
    case ADD:
        out += '(';
        write(checked_at(n.args, 0), out);
        out += '+';
        write(checked_at(n.args, 1), out);
        out += ')';
        return;
    case MUL:
        write(checked_at(n.args, 0), out);
        out += '*';
        write(checked_at(n.args, 1), out);
        return;
    case MUL_CONST:
        out += number_text(n.value);
        out += '*';
        write(checked_at(n.args, 0), out);
        return;
    case CONST:
        out += number_text(n.value);
        return;
    case PLACEHOLDER: {
        const size_t slot = checked_at(n.args, 0);
        std::string label = m_parameter ? m_parameter->label_of(slot) : std::string();
        if (!label.empty()) {
            out += label;
            return;
        }
        // Without a label the element is shown by its multi-index, such as Param([1,2]); a slot
        // outside the current shape has no index and gives Param([]).
        out += "Param([";
        const auto idx = m_parameter ? m_parameter->index_of(slot) : std::vector<size_t>{};
        for (size_t k = 0; k < idx.size(); ++k) {
            if (k)
                out += ',';
            out += std::to_string(idx[k]);
        }
        out += "])";
        return;
    }
    case ADD_CONST:
        out += '(';
        write(checked_at(n.args, 0), out);
        out += '+';
        out += number_text(n.value);
        out += ')';
        return;
    }
}

std::string ParamExpression::to_string() const
{
    std::string out;
    if (!empty())
        write(m_nodes.size() - 1, out);
    return out;
}

} // namespace VQCParamSystem
} // namespace Zorvath
