// Expression evaluation, text functions, numeric formulas and the condition cache.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/expressions.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using test::Narrow;

struct ExprCase {
  const char16_t* expression;
  bool result;
  const char16_t* message;
};

void CheckExpressions(const std::vector<ExprCase>& cases) {
  for (const ExprCase& c : cases) {
    TRpnList rpn;
    InfixToRpn(c.expression, &rpn, ExpressionPriorities);
    std::u16string message = u"stale";
    EXPECT_EQ(EvalExpression(rpn, message), c.result) << Narrow(c.expression);
    EXPECT_EQ(message, c.message) << Narrow(c.expression);
  }
}

TEST(EvalExpression, ComparesNumbersWithToleranceAndTextsByCodeUnit) {
  CheckExpressions({
      {u"'10 mb' > 1000000", true, u""},
      {u"5 >= '5.000001'", false, u""},
      {u"5 == '5.000001'", true, u""},
      {u"5 <> '5.000001'", false, u""},
      {u"5 < '5.0001'", true, u""},
      {u"'5.0001' <= 5", false, u""},
      // Dotted addresses compare as 32-bit numbers in comparisons only.
      {u"'10.0.0.5' > '10.0.0.1'", true, u""},
      {u"'10.0.0.10' > '10.0.0.9'", true, u""},
      {u"'abc' == 'abc'", true, u""},
      {u"'abc' < 'abd'", true, u""},
      {u"'B' < 'a'", true, u""},
      {u"'b' >= 'b'", true, u""},
      {u"\"x\" == 'x'", true, u""},
      {u"'10' == 10", true, u""},
      {u"0101B == 5", true, u""},
  });
}

TEST(EvalExpression, ArithmeticYieldsRoundedIntegers) {
  CheckExpressions({
      {u"'1.4' + '1.4' == 3", true, u""},
      {u"7 div 2 == 3", true, u""},
      {u"'7.6' div 2 == 4", true, u""},
      {u"(0 - 7) div 2 == 0 - 3", true, u""},
      {u"(0 - 7) mod 3 == 0 - 1", true, u""},
      {u"'2.5' * 1 == 2", true, u""},
      {u"'3.5' * 1 == 4", true, u""},
      {u"'-2.5' * 1 == 0 - 2", true, u""},
      {u"2 + 3 * 4 == 14", true, u""},
      {u"'1 kb' + 0 == 1024", true, u""},
      {u"7 div 0", false, u"Division by zero"},
      {u"7 mod '0.4'", false, u"Division by zero"},
      {u"'10.0.0.5' + 1", false, u"'10.0.0.5' is not number"},
      {u"1 + 'a'", false, u"'a' is not number"},
      {u"'a' getword 'x'", false, u"'x' is not number"},
      // Values beyond the 64-bit range are reported, not rounded into garbage.
      {u"'1e30' div 1", false, u"'1e30' is not number"},
      {u"9223372036854775807 + 9223372036854775807", false, u"18446744073709551616 is not number"},
      {u"(0 - 9223372036854775807 - 1) div (0 - 1)", false, u"9223372036854775808 is not number"},
      {u"(0 - 9223372036854775807 - 1) mod (0 - 1) == 0", true, u""},
  });
}

TEST(EvalExpression, LogicNotAndIn) {
  CheckExpressions({
      {u"not '1'", true, u""},
      {u"not 1", false, u""},
      {u"not (1 == 2)", true, u""},
      {u"1 == 1 and 2 == 2", true, u""},
      {u"1 == 2 or 2 == 2", true, u""},
      {u"1 == 1 xor 2 == 2", false, u""},
      {u"'needle' in 'hay needle stack'", true, u""},
      {u"'Needle' in 'hay needle stack'", false, u""},
      {u"'' in 'x'", false, u""},
      {u"1 +", false, u"missed operand"},
      {u"not", false, u"missed operand"},
      {u"1 2", false, u"invalid expression"},
      {u"", false, u"invalid expression"},
      {u"'yes'", false, u""},
  });
}

TEST(EvalExpression, TextFunctions) {
  CheckExpressions({
      {u"'a b c' getword 2 == 'b'", true, u""},
      {u"'a b c' getword '2.9' == 'b'", true, u""},
      {u"'a b c' getword 4 == ''", true, u""},
      {u"'a b c' getword 0 == ''", true, u""},
      {u"'a b c' endword 1 == 'c'", true, u""},
      {u"'a b c' endword 3 == 'a'", true, u""},
      {u"'a b c' endword 9 == ''", true, u""},
      {u"'1,2,3' csvfield 3 == 3", true, u""},
      {u"'1,\"x,y\",3' csvfield 2 == 'x,y'", true, u""},
      {u"'a\tb,c\tcaf\u00e9' tsvfield 2 == 'b,c'", true, u""},
      {u"'a\tb,c\tcaf\u00e9' tsvfield 3 == 'caf\u00e9'", true, u""},
      {u"'<v>17</v>' gettagval 'v' == 17", true, u""},
      {u"'<V> 17 </v>' gettagval 'v' == '17'", true, u""},
      {u"'temp -5C, load 12.5%' getnumberwithdot 2 == '12.5'", true, u""},
      {u"'temp -5C, load 12.5%' getnumber 1 == 0 - 5", true, u""},
      {u"'temp -5C, load 12.5%' getnumber 2 == 12", true, u""},
      {u"'a 3,75 b' getnumberwithcomma 1 == '3,75'", true, u""},
      {u"'range 10-20' getnumber 2 == 20", true, u""},
      {u"'x 7 -' getnumber 1 == 7", true, u""},
      {u"'abc' getlinewith '' == ''", true, u""},
  });
}

// The text-log check builds the list once and puts each line in place of '%data%'.
bool EvalOnLine(std::u16string_view expression, std::u16string_view line) {
  TRpnList rpn;
  InfixToRpn(expression, &rpn, ExpressionPriorities);
  for (TRpnItem& item : rpn) {
    if (!item.IsOperator && item.Text == u"'%data%'") item.Text = line;
  }
  std::u16string message;
  bool result = EvalExpression(rpn, message);
  EXPECT_EQ(message, u"") << Narrow(expression);
  return result;
}

TEST(EvalExpression, LineFunctionsOverMultiLineText) {
  const std::u16string text = u"line1\nerror here\r\nline3";
  EXPECT_TRUE(EvalOnLine(u"'%data%' getlinewith 'error' == 'error here'", text));
  EXPECT_TRUE(EvalOnLine(u"'%data%' getlineends 'here' == 'error here'", text));
  EXPECT_TRUE(EvalOnLine(u"'%data%' getlinestarts 'line3' == 'line3'", text));
  EXPECT_TRUE(EvalOnLine(u"'%data%' getlinestarts 'ine' == ''", text));

  const std::u16string text2 = u"here we go\r\nstop here\r\n";
  EXPECT_TRUE(EvalOnLine(u"'%data%' getlineends 'here' == 'stop here'", text2));
  EXPECT_TRUE(EvalOnLine(u"'%data%' getlinestarts 'stop' == 'stop here'", text2));
  EXPECT_TRUE(EvalOnLine(u"'%data%' getlinewith 'we' == 'here we go'", text2));
  EXPECT_TRUE(EvalOnLine(u"'%data%' getlineends 'go' == 'here we go'", text2));
}

TEST(EvalExpression, ReplacedOperandNeverActsAsAnOperator) {
  // A line that reads like an operator stays a value.
  EXPECT_TRUE(EvalOnLine(u"'%data%' == 'and'", u"and"));
  EXPECT_TRUE(EvalOnLine(u"'%data%' in 'a not b'", u"not"));
  EXPECT_FALSE(EvalOnLine(u"'%data%' getword 1 == 'x'", u"y x"));
}

struct NumericCase {
  const char16_t* expression;
  const char16_t* result;
  const char16_t* error;
};

TEST(EvalNumeric, FormulasGiveATextOrAnError) {
  const NumericCase cases[] = {
      {u"6 and 3", u"2", u""},
      {u"0110B or 1", u"111B", u""},
      {u"6 xor 0011B", u"101B", u""},
      {u"1 and 0", u"0", u""},
      {u"'abc' or 1", u"1", u""},
      {u"'1.5' * 3", u"4", u""},
      {u"10 mod 3", u"1", u""},
      {u"(0 - 7) mod 3", u"-1", u""},
      {u"100 * 8 div 3", u"266", u""},
      {u"'5'", u"'5'", u""},
      {u"'2 kb' div 2", u"1024", u""},
      {u"('rx 42 tx 7' getnumber 1) * 2", u"84", u""},
      {u"'rx 42 tx 7' getnumber 1 * 2", u"7", u""},
      {u"1 2", u"", u"invalid expression"},
      {u"1 +", u"", u"missed operand"},
      {u"7 div 0", u"", u"Division by zero"},
      {u"'x' * 2", u"", u"'x' is not number"},
      {u"'1e30' and 1", u"", u"'1e30' is not number"},
      {u"(1 + 2", u"", u"Missing \")\""},
      {u"not 1", u"", u"Unknown operator: \"not\""},
  };
  for (const NumericCase& c : cases) {
    std::u16string result = u"stale", error = u"stale";
    bool ok = EvalNumeric(c.expression, result, error);
    EXPECT_EQ(ok, error.empty()) << Narrow(c.expression);
    EXPECT_EQ(result, c.result) << Narrow(c.expression);
    EXPECT_EQ(error, c.error) << Narrow(c.expression);
  }
}

TEST(ApplyLogicOp, ChoosesLogicalBitwiseOrTruthy) {
  EXPECT_EQ(ApplyLogicOp(u"and", u"1", u"'1'"), u"1");
  EXPECT_EQ(ApplyLogicOp(u"or", u"101B", u"3"), u"111B");
  EXPECT_EQ(ApplyLogicOp(u"and", u"6", u"3"), u"2");
  EXPECT_EQ(ApplyLogicOp(u"or", u"yes", u"0"), u"0");
  EXPECT_THROW(ApplyLogicOp(u"or", u"'1e20'", u"1"), EMathError);
}

TEST(EvalConditionCached, AnswersARepeatFromTheCache) {
  std::u16string message;
  const std::u16string text = u"'cache probe' getword 2 == 'probe'";
  uint64_t before = ConditionCacheMisses();
  EXPECT_TRUE(EvalConditionCached(text, message));
  EXPECT_EQ(message, u"");
  EXPECT_TRUE(EvalConditionCached(text, message));
  EXPECT_EQ(ConditionCacheMisses(), before + 1);

  EXPECT_FALSE(EvalConditionCached(u"('a'", message));
  EXPECT_EQ(message, u"ConditionEval: Missing \")\"");
  message.clear();
  EXPECT_FALSE(EvalConditionCached(u"('a'", message));
  EXPECT_EQ(message, u"ConditionEval: Missing \")\"");

  EXPECT_FALSE(EvalConditionCached(u"1 div 0", message));
  EXPECT_EQ(message, u"Division by zero");
}

TEST(EvalConditionCached, ConcurrentCallersGetTheirOwnAnswers) {
  struct Probe {
    std::u16string text;
    bool result;
    std::u16string message;
  };
  const std::vector<Probe> probes = {
      {u"'a b' getword 2 == 'b'", true, u""},
      {u"1 == 2", false, u""},
      {u"5 div 0", false, u"Division by zero"},
      {u"'x' + 1", false, u"'x' is not number"},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::u16string message;
      for (int i = 0; i < 2000; ++i) {
        // Some threads repeat one text for a while, others alternate, so both hits and
        // misses race with the stores.
        const Probe& p = probes[(t % 2 == 0 ? i / 50 + t : i + t) % probes.size()];
        bool result = EvalConditionCached(p.text, message);
        if (result != p.result || message != p.message) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvik
