#pragma once

#include "runtime/text/template/value.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::runtime::jinja {

class Context;

// Expressions. Each node keeps its source offset for error positions.
struct Expr {
    explicit Expr(std::size_t at)
        : offset(at)
    {
    }
    virtual ~Expr() = default;
    virtual Value eval(Context& context) const = 0;
    std::size_t offset;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Arguments {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> named;
};

struct LiteralExpr final : Expr {
    LiteralExpr(std::size_t at, Value v)
        : Expr(at)
        , value(std::move(v))
    {
    }
    Value eval(Context& context) const override;
    Value value;
};

struct NameExpr final : Expr {
    NameExpr(std::size_t at, std::string n)
        : Expr(at)
        , name(std::move(n))
    {
    }
    Value eval(Context& context) const override;
    std::string name;
};

struct ListExpr final : Expr {
    using Expr::Expr;
    Value eval(Context& context) const override;
    std::vector<ExprPtr> items;
};

struct DictExpr final : Expr {
    using Expr::Expr;
    Value eval(Context& context) const override;
    std::vector<std::pair<ExprPtr, ExprPtr>> items;
};

struct AttributeExpr final : Expr {
    using Expr::Expr;
    Value eval(Context& context) const override;
    ExprPtr object;
    std::string name;
};

struct IndexExpr final : Expr {
    using Expr::Expr;
    Value eval(Context& context) const override;
    ExprPtr object;
    ExprPtr index;
};

struct SliceExpr final : Expr {
    using Expr::Expr;
    Value eval(Context& context) const override;
    ExprPtr object;
    ExprPtr start;  // each may be null
    ExprPtr stop;
    ExprPtr step;
};

struct CallExpr final : Expr {
    using Expr::Expr;
    Value eval(Context& context) const override;
    ExprPtr callee;
    Arguments args;
};

struct FilterExpr final : Expr {
    using Expr::Expr;
    Value eval(Context& context) const override;
    ExprPtr operand;
    std::string name;
    Arguments args;
};

struct TestExpr final : Expr {
    using Expr::Expr;
    Value eval(Context& context) const override;
    ExprPtr operand;
    std::string name;
    Arguments args;
    bool negated = false;
};

struct UnaryExpr final : Expr {
    using Expr::Expr;
    Value eval(Context& context) const override;
    std::string op;  // "not", "-", "+"
    ExprPtr operand;
};

struct BinaryExpr final : Expr {
    using Expr::Expr;
    Value eval(Context& context) const override;
    std::string op;  // "or", "and", comparisons, "in", "not in", arithmetic, "~"
    ExprPtr left;
    ExprPtr right;
};

struct ConditionalExpr final : Expr {
    using Expr::Expr;
    Value eval(Context& context) const override;
    ExprPtr condition;
    ExprPtr then;
    ExprPtr otherwise;  // may be null: undefined
};

// Statements. render() appends output; the result tells loops about break/continue.
enum class Flow { Normal, Break, Continue };

struct Stmt {
    explicit Stmt(std::size_t at)
        : offset(at)
    {
    }
    virtual ~Stmt() = default;
    virtual Flow render(Context& context) const = 0;
    std::size_t offset;
};
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

Flow renderBody(const Body& body, Context& context);

struct TextStmt final : Stmt {
    TextStmt(std::size_t at, std::string t)
        : Stmt(at)
        , text(std::move(t))
    {
    }
    Flow render(Context& context) const override;
    std::string text;
};

struct OutputStmt final : Stmt {
    using Stmt::Stmt;
    Flow render(Context& context) const override;
    ExprPtr expr;
};

struct IfStmt final : Stmt {
    using Stmt::Stmt;
    Flow render(Context& context) const override;
    std::vector<std::pair<ExprPtr, Body>> branches;
    Body otherwise;
};

struct ForStmt final : Stmt {
    using Stmt::Stmt;
    Flow render(Context& context) const override;
    std::vector<std::string> targets;
    ExprPtr iterable;
    ExprPtr filter;  // may be null
    Body body;
    Body otherwise;
};

struct SetStmt final : Stmt {
    using Stmt::Stmt;
    Flow render(Context& context) const override;
    std::vector<std::string> targets;  // names, or one name when attribute is set
    std::string attribute;             // set ns.attribute = ...
    ExprPtr value;                     // null for a block set
    Body body;
};

struct MacroStmt final : Stmt {
    using Stmt::Stmt;
    Flow render(Context& context) const override;
    std::string name;
    std::vector<std::pair<std::string, ExprPtr>> parameters;  // default may be null
    Body body;
};

struct LoopControlStmt final : Stmt {
    LoopControlStmt(std::size_t at, Flow f)
        : Stmt(at)
        , flow(f)
    {
    }
    Flow render(Context& context) const override;
    Flow flow;
};

} // namespace qm::runtime::jinja
