// Conditions and expressions that the server writes into test requests: the words a text must
// contain ('error' and not 'warning'), comparisons and text functions over a value
// ('%data%' getword 2 > 100), and numeric formulas over SNMP values. A text is turned into
// reverse Polish order with one of three operator tables and then evaluated on a stack of
// texts. All texts are UTF-16; truth values on the stack are "1" and "0".
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"

namespace orvik {

// Syntax errors of InfixToRpn. The message is kept as UTF-16 (the operand texts it quotes may
// hold any character) and as ANSI text in what().
class EMathError : public EOrvikError {
 public:
  explicit EMathError(std::u16string message);
  const std::u16string& WideMessage() const { return FWideMessage; }

 private:
  std::u16string FWideMessage;
};

// One operator row: its text, its priority when it arrives and while it waits on the stack.
struct TPriorityItem {
  std::u16string_view Token;
  int32_t InPrior;
  int32_t SPrior;
};

using TPriorityTable = std::span<const TPriorityItem>;

// Rows are searched in order: longer operators come before their prefixes ("<>" and "<="
// before "<", "getnumberwithdot" before "getnumber").
inline constexpr TPriorityItem ConditionPriorities[] = {
    {u"(", 65535, 0}, {u"not", 65535, 0}, {u")", 1, 65520},
    {u"and", 1, 1},   {u"xor", 1, 1},     {u"or", 1, 1},
};

inline constexpr TPriorityItem ExpressionPriorities[] = {
    {u"(", 65535, 0},
    {u"not", 65535, 0},
    {u")", 1, 65520},
    {u"and", 1, 1},
    {u"xor", 1, 1},
    {u"or", 1, 1},
    {u"<>", 2, 2},
    {u"<=", 2, 2},
    {u">=", 2, 2},
    {u"==", 2, 2},
    {u">", 2, 2},
    {u"<", 2, 2},
    {u"+", 3, 3},
    {u"-", 3, 3},
    {u"in", 3, 3},
    {u"getword", 3, 3},
    {u"endword", 3, 3},
    {u"getnumberwithdot", 3, 3},
    {u"getnumberwithcomma", 3, 3},
    {u"getnumber", 3, 3},
    {u"tsvfield", 3, 3},
    {u"csvfield", 3, 3},
    {u"getlinewith", 3, 3},
    {u"getlinestarts", 3, 3},
    {u"getlineends", 3, 3},
    {u"gettagval", 3, 3},
    {u"div", 4, 4},
    {u"mod", 4, 4},
    {u"*", 4, 4},
};

inline constexpr TPriorityItem NumericPriorities[] = {
    {u"(", 65535, 0},
    {u")", 1, 65520},
    {u"and", 1, 1},
    {u"xor", 1, 1},
    {u"or", 1, 1},
    {u"+", 3, 3},
    {u"-", 3, 3},
    {u"getword", 3, 3},
    {u"endword", 3, 3},
    {u"getnumberwithdot", 3, 3},
    {u"getnumberwithcomma", 3, 3},
    {u"getnumber", 3, 3},
    {u"tsvfield", 3, 3},
    {u"csvfield", 3, 3},
    {u"getlinewith", 3, 3},
    {u"getlinestarts", 3, 3},
    {u"getlineends", 3, 3},
    {u"gettagval", 3, 3},
    {u"*", 4, 4},
    {u"div", 4, 4},
    {u"mod", 4, 4},
};

// One entry of a reverse Polish list. Operators are lower-cased; operands are kept exactly as
// written, quotes included. The flag keeps the two apart, so a caller may replace an operand
// (the text-log check puts each line in place of '%data%') with any text, even one that reads
// like an operator, without changing the expression.
struct TRpnItem {
  std::u16string Text;
  bool IsOperator = false;
};

using TRpnList = std::vector<TRpnItem>;

// Bounds on what InfixToRpn accepts, so that hostile input ends in an error.
inline constexpr size_t kMaxExpressionLength = 1 << 20;
inline constexpr size_t kMaxExpressionNesting = 1000;

// Converts an expression into reverse Polish order with the given table; output may be null to
// check the syntax only. Throws EMathError: "Unterminated string: " + rest, "Unknown operator:
// " + quoted token, "Missing \"(\"", "Missing \")\"" (and, beyond the bounds above,
// "Expression too long" or "Expression nested too deeply").
void InfixToRpn(std::u16string_view expression, TRpnList* output, TPriorityTable table);

// Where a condition's term occurs in the text the caller searches: its 1-based position, 0 when
// it does not occur.
using TTermSearch = std::function<int(std::u16string_view term)>;

// Evaluates a condition list (ConditionPriorities): each operand without its first and last
// characters (its quotes) is looked up with find; "not", "and", "or", "xor" combine. position
// gets the smallest position of any term found (0 when none). False on any error.
bool EvalTermRpn(const TRpnList& rpn, const TTermSearch& find, int& position);

// The same with each term searched in text by PosWord.
bool EvalTextRpn(std::u16string_view text, const TRpnList& rpn, bool caseSensitive, bool wholeWord,
                 int& position);

// Converts and evaluates a condition; false on any syntax or evaluation error.
bool EvalTextCondition(std::u16string_view text, std::u16string_view condition, bool caseSensitive,
                       bool wholeWord, int& position);
bool EvalTextCondition(std::u16string_view text, std::u16string_view condition, bool caseSensitive,
                       bool wholeWord);

// "1" for true, "0" for false; true exactly for "1"; the base-2 digits of a value.
std::u16string BoolToDigit(bool value);
bool DigitToBool(std::u16string_view text);
std::u16string IntToBinText(int64_t value);

// Evaluates a list made with ExpressionPriorities: true when it reduces to the single entry
// "1". message is empty on success and on a plain false, else the reason ("missed operand",
// "invalid expression", "Division by zero", "<entry> is not number").
bool EvalExpression(const TRpnList& rpn, std::u16string& message);

// InfixToRpn with ExpressionPriorities, then EvalExpression, answering a repeat of the last
// text from a one-entry cache. A syntax error gives false and "ConditionEval: " + its message.
bool EvalConditionCached(std::u16string_view expression, std::u16string& message);

// Number of evaluations EvalConditionCached has run (calls not answered from the cache).
uint64_t ConditionCacheMisses();

// Evaluates a numeric formula (NumericPriorities). On success result holds the value and
// errorText is empty; on failure result is empty and errorText holds the reason. Returns
// whether it succeeded.
bool EvalNumeric(std::u16string_view expression, std::u16string& result, std::u16string& errorText);

// "and", "or" or "xor" over two operands: logical for the texts "0"/"1", bitwise for other
// numbers (in base 2 with "B" when either operand is written so). Throws EMathError for a
// number that does not fit a 64-bit integer.
std::u16string ApplyLogicOp(std::u16string_view op, std::u16string_view left,
                            std::u16string_view right);

}  // namespace orvik
