// A parser and evaluator for the subset of WQL the agent's queries use:
//   SELECT * | prop [, prop ...] FROM class [WHERE condition]
// where a condition combines comparisons (=, <>, !=, <, >, <=, >=, LIKE, IS [NOT] NULL) of a
// property with a quoted text, a number, TRUE, FALSE or NULL by AND, OR, NOT and parentheses.
// Anything else is an invalid query.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "checks/wmi/wmi_backend.h"

namespace orvik {

struct TWqlLiteral {
  enum class TKind { Text, Number, Boolean, Null } FKind = TKind::Null;
  std::u16string FText;
  double FNumber = 0;
  bool FBool = false;
};

struct TWqlExpr {
  enum class TKind { And, Or, Not, Compare, Like, IsNull, IsNotNull } FKind = TKind::Compare;
  std::unique_ptr<TWqlExpr> FLeft, FRight;  // And, Or; Not uses FLeft
  std::string FProperty;                    // Compare, Like, IsNull, IsNotNull
  std::string FOperator;                    // Compare: "=", "<>", "<", ">", "<=", ">="
  TWqlLiteral FValue;                       // Compare, Like
};

struct TWqlQuery {
  bool FAllProps = false;
  std::vector<std::string> FSelect;
  std::string FClass;
  std::unique_ptr<TWqlExpr> FWhere;
};

// Parses a query; false with the reason in error ("Invalid query").
bool ParseWql(std::string_view text, TWqlQuery& query, std::string& error);

// Whether the object satisfies the condition. A comparison with a property the object lacks,
// or with a null value, is false (IS NULL excepted).
bool WqlMatches(const TWqlExpr& expr, const TWmiObject& object);

// Every property name the condition reads.
void WqlConditionProperties(const TWqlExpr& expr, std::vector<std::string>& names);

// A text that can be pasted between double quotes into a query without changing it: false
// when it holds a double quote, a backslash or a control character.
bool IsSafeWqlText(std::string_view text);

}  // namespace orvik
