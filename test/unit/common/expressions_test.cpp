// Tokenizer, operator priorities, syntax errors and text conditions.
#include "common/expressions.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace orvik {
namespace {

using test::Narrow;

// The list as one line: entries separated by blanks, operators marked with a leading "@".
std::u16string Joined(const TRpnList& rpn) {
  std::u16string out;
  for (const TRpnItem& item : rpn) {
    if (!out.empty()) out += u' ';
    if (item.IsOperator) out += u'@';
    out += item.Text;
  }
  return out;
}

std::u16string Convert(std::u16string_view expression, TPriorityTable table) {
  TRpnList rpn;
  InfixToRpn(expression, &rpn, table);
  return Joined(rpn);
}

struct ConvertCase {
  const char16_t* expression;
  TPriorityTable table;
  const char16_t* rpn;
};

TEST(InfixToRpn, OrdersByPriorityAndKeepsOperandsAsWritten) {
  const ConvertCase cases[] = {
      // and, or, xor share one priority and bind left to right.
      {u"'a' or 'b' and 'c'", ConditionPriorities, u"'a' 'b' @or 'c' @and"},
      // "not" covers everything to its right within its group.
      {u"not 'a' and 'b'", ConditionPriorities, u"'a' 'b' @and @not"},
      {u"'a' and not 'b' or 'c'", ConditionPriorities, u"'a' 'b' 'c' @or @not @and"},
      {u"('a' or 'b') and (not 'c')", ConditionPriorities, u"'a' 'b' @or 'c' @not @and"},
      // Operator words in capitals count when they form a whole token; they are lower-cased.
      {u"'a' AND 'b' Or \"c d\"", ConditionPriorities, u"'a' 'b' @and \"c d\" @or"},
      {u"  \t'a'\r\n", ConditionPriorities, u"'a'"},
      {u"1 + 2 * 3 == 7", ExpressionPriorities, u"1 2 3 @* @+ 7 @=="},
      {u"'x y' getword 2 > 5 - 1", ExpressionPriorities, u"'x y' 2 @getword 5 1 @- @>"},
      {u"7 div 2 mod 3", ExpressionPriorities, u"7 2 @div 3 @mod"},
      {u"1<>2", ExpressionPriorities, u"1 2 @<>"},
      {u"1<=2", ExpressionPriorities, u"1 2 @<="},
      {u"'t' getnumberwithdot 1", ExpressionPriorities, u"'t' 1 @getnumberwithdot"},
      {u"'t' GetNumber 1", ExpressionPriorities, u"'t' 1 @getnumber"},
      // Integer operands: signs, hex prefixes and base-2 literals; quoted text is anything.
      {u"$FF + 0x1f + x10 + X7fffffffffffffff", ExpressionPriorities,
       u"$FF 0x1f @+ x10 @+ X7fffffffffffffff @+"},
      {u"-9223372036854775808 or +5", ConditionPriorities, u"-9223372036854775808 +5 @or"},
      {u"0101B or '12.5'", ExpressionPriorities, u"0101B '12.5' @or"},
      // A leading minus is an operator without a left operand.
      {u"-5", ExpressionPriorities, u"5 @-"},
      {u"-5", ConditionPriorities, u"-5"},
      {u"(1 + 2) * 3", NumericPriorities, u"1 2 @+ 3 @*"},
      {u"", ConditionPriorities, u""},
  };
  for (const ConvertCase& c : cases) {
    EXPECT_EQ(Convert(c.expression, c.table), c.rpn) << Narrow(c.expression);
  }
}

TEST(InfixToRpn, ReportsSyntaxErrorsInTheirOwnWords) {
  const ConvertCase cases[] = {
      {u"'a' and 'comm", ConditionPriorities, u"Unterminated string: 'comm"},
      {u"\"a' ", ConditionPriorities, u"Unterminated string: \"a'"},
      // Operator texts are found inside unquoted words.
      {u"command", ConditionPriorities, u"Unknown operator: \"comm\""},
      {u"winter", ExpressionPriorities, u"Unknown operator: \"w\""},
      {u"'a'AND'b'", ConditionPriorities, u"Unknown operator: \"AND'b'\""},
      {u"12.5 > 1", ExpressionPriorities, u"Unknown operator: \"12.5\""},
      // A TAB does not end an unquoted token.
      {u"1\t2", ConditionPriorities, u"Unknown operator: \"1\t2\""},
      {u"9223372036854775808", ConditionPriorities, u"Unknown operator: \"9223372036854775808\""},
      {u"$", ConditionPriorities, u"Unknown operator: \"$\""},
      {u"101b", ConditionPriorities, u"Unknown operator: \"101b\""},
      {u"('a' or 'b'", ConditionPriorities, u"Missing \")\""},
      {u"'a')", ConditionPriorities, u"Missing \"(\""},
      {u"5 < 3", NumericPriorities, u"Unknown operator: \"<\""},
  };
  for (const ConvertCase& c : cases) {
    try {
      InfixToRpn(c.expression, nullptr, c.table);
      ADD_FAILURE() << "no error for case expecting " << Narrow(c.rpn);
    } catch (const EMathError& e) {
      EXPECT_EQ(e.WideMessage(), c.rpn);
    }
  }
}

TEST(InfixToRpn, HostileInputEndsInAnErrorNotACrash) {
  std::u16string deep(100000, u'(');
  deep += u"1";
  deep += std::u16string(100000, u')');
  EXPECT_THROW(
      {
        try {
          InfixToRpn(deep, nullptr, ExpressionPriorities);
        } catch (const EMathError& e) {
          EXPECT_EQ(e.WideMessage(), u"Expression nested too deeply");
          throw;
        }
      },
      EMathError);

  std::u16string longText(kMaxExpressionLength + 1, u'1');
  EXPECT_THROW(InfixToRpn(longText, nullptr, ExpressionPriorities), EMathError);

  // Deep but within the bound, and a long flat list, still convert.
  std::u16string nested = std::u16string(kMaxExpressionNesting, u'(') + u"1" +
                          std::u16string(kMaxExpressionNesting, u')');
  EXPECT_EQ(Convert(nested, ExpressionPriorities), u"1");
  std::u16string flat = u"1";
  for (int i = 0; i < 20000; ++i) flat += u" + 1";
  TRpnList rpn;
  InfixToRpn(flat, &rpn, ExpressionPriorities);
  EXPECT_EQ(rpn.size(), 40001u);
}

TEST(InfixToRpn, ClearsTheOutputFirst) {
  TRpnList rpn = {{u"stale", false}};
  InfixToRpn(u"'a'", &rpn, ConditionPriorities);
  EXPECT_EQ(Joined(rpn), u"'a'");
}

struct ConditionCase {
  const char16_t* text;
  const char16_t* condition;
  bool caseSensitive;
  bool wholeWord;
  bool result;
  int position;
};

TEST(EvalTextCondition, CombinesTermsFoundInTheText) {
  const ConditionCase cases[] = {
      {u"an error here", u"'error' and not 'warning'", false, false, true, 4},
      {u"error and warning", u"'error' and not 'warning'", false, false, false, 1},
      // "not" covers the whole "and" to its right.
      {u"a", u"not 'a' and 'b'", false, false, true, 1},
      {u"a b", u"not 'a' and 'b'", false, false, false, 1},
      // The smallest position of any term found, whichever branch decided.
      {u"ayx", u"'x' or 'y'", false, false, true, 2},
      {u"ab", u"'a' xor 'b'", false, false, false, 1},
      {u"ab", u"'a' xor 'c'", false, false, true, 1},
      {u"a b", u"'a' AND 'b'", false, false, true, 1},
      {u"Error", u"'error'", false, false, true, 1},
      {u"Error", u"'error'", true, false, false, 0},
      {u"swords word", u"\"word\"", false, true, true, 8},
      // Two terms without an operator: the second decides.
      {u"b", u"'a' 'b'", false, false, true, 1},
      {u"a", u"'a' 'b'", false, false, false, 1},
      // Empty, incomplete and malformed conditions are false.
      {u"a", u"", false, false, false, 0},
      {u"a", u"'a' and", false, false, false, 1},
      {u"a", u"not", false, false, false, 0},
      {u"a", u"('a'", false, false, false, 0},
      {u"a", u"'a'AND'b'", false, false, false, 0},
      {u"anything", u"''", false, false, false, 0},
  };
  for (const ConditionCase& c : cases) {
    int position = -1;
    EXPECT_EQ(EvalTextCondition(c.text, c.condition, c.caseSensitive, c.wholeWord, position),
              c.result)
        << Narrow(c.condition) << " on " << Narrow(c.text);
    EXPECT_EQ(position, c.position) << Narrow(c.condition);
  }
  EXPECT_TRUE(EvalTextCondition(u"x", u"'x'", false, false));
}

TEST(EvalTextRpn, OneListServesManyLines) {
  TRpnList rpn;
  InfixToRpn(u"('disk' or 'volume') and not 'ok'", &rpn, ConditionPriorities);
  int position = 0;
  EXPECT_TRUE(EvalTextRpn(u"volume C: full", rpn, false, true, position));
  EXPECT_EQ(position, 1);
  EXPECT_FALSE(EvalTextRpn(u"disk ok", rpn, false, true, position));
  EXPECT_FALSE(EvalTextRpn(u"diskette full", rpn, false, true, position));
  EXPECT_TRUE(EvalTextRpn(u"diskette full", rpn, false, false, position));
}

TEST(Digits, ConvertTruthAndBinary) {
  EXPECT_EQ(BoolToDigit(true), u"1");
  EXPECT_EQ(BoolToDigit(false), u"0");
  EXPECT_TRUE(DigitToBool(u"1"));
  EXPECT_FALSE(DigitToBool(u"'1'"));
  EXPECT_EQ(IntToBinText(6), u"110");
  EXPECT_EQ(IntToBinText(0), u"0");
}

}  // namespace
}  // namespace orvik
