// Tokenizer, conversion to reverse Polish order and the evaluation of text conditions.
#include "common/expressions.h"

#include <limits>

#include "common/text.h"

namespace orvik {

EMathError::EMathError(std::u16string message)
    : EOrvikError(WideToAnsi(message)), FWideMessage(std::move(message)) {}

namespace {

bool IsQuote(char16_t ch) { return ch == u'"' || ch == u'\''; }

char16_t AsciiLower(char16_t ch) { return (ch >= u'A' && ch <= u'Z') ? ch + (u'a' - u'A') : ch; }

// Row of the first operator that stands at the start of text, compared case-sensitively.
int OperatorAt(std::u16string_view text, TPriorityTable table) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (text.starts_with(table[i].Token)) return static_cast<int>(i);
  }
  return -1;
}

// Row whose text equals the token after lower-casing, -1 for an operand.
int LookupOperator(std::u16string_view token, TPriorityTable table) {
  for (size_t i = 0; i < table.size(); ++i) {
    std::u16string_view row = table[i].Token;
    if (row.size() != token.size()) continue;
    bool equal = true;
    for (size_t k = 0; k < row.size() && equal; ++k) equal = AsciiLower(token[k]) == row[k];
    if (equal) return static_cast<int>(i);
  }
  return -1;
}

// An integer operand: optional sign, then decimal digits or hex digits after "$", "x", "X",
// "0x" or "0X", nothing else, within 64 bits.
bool IsInt64Text(std::u16string_view t) {
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) negative = t[i++] == u'-';
  std::u16string_view rest = t.substr(i);
  bool hex = false;
  if (rest.starts_with(u"0x") || rest.starts_with(u"0X")) {
    hex = true;
    rest.remove_prefix(2);
  } else if (rest.starts_with(u"$") || rest.starts_with(u"x") || rest.starts_with(u"X")) {
    hex = true;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return false;
  if (hex) {
    if (rest.size() > 16) return false;
    for (char16_t ch : rest) {
      bool digit =
          (ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f') || (ch >= u'A' && ch <= u'F');
      if (!digit) return false;
    }
    return true;
  }
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char16_t ch : rest) {
    if (ch < u'0' || ch > u'9') return false;
    unsigned d = ch - u'0';
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

bool IsValidOperand(std::u16string_view token) {
  if (IsQuote(token[0])) return true;
  if (IsInt64Text(token)) return true;
  int64_t bin = 0;
  return ParseBinaryLiteral(token, bin);
}

// Cuts an expression into tokens: operators of the table (found even inside unquoted words),
// quoted texts, and runs of other characters up to a blank or an operator.
class TTokenizer {
 public:
  TTokenizer(std::u16string_view text, TPriorityTable table) : FText(text), FTable(table) {
    FEnd = FText.size();
    while (FEnd > 0 && FText[FEnd - 1] <= u' ') --FEnd;
  }

  // The next token; false at the end of the input.
  bool Next(std::u16string_view& token) {
    while (FPos < FEnd && FText[FPos] <= u' ') ++FPos;
    if (FPos >= FEnd) return false;
    std::u16string_view rest = FText.substr(FPos, FEnd - FPos);

    int row = OperatorAt(rest, FTable);
    size_t length;
    if (row >= 0) {
      length = FTable[row].Token.size();
    } else if (IsQuote(rest[0])) {
      size_t close = rest.find(rest[0], 1);
      if (close == std::u16string_view::npos) {
        throw EMathError(u"Unterminated string: " + std::u16string(rest));
      }
      length = close + 1;
    } else {
      length = 1;
      while (length < rest.size() && rest[length] != u' ' &&
             OperatorAt(rest.substr(length), FTable) < 0)
        ++length;
    }
    token = rest.substr(0, length);
    FPos += length;
    return true;
  }

 private:
  std::u16string_view FText;
  TPriorityTable FTable;
  size_t FPos = 0;
  size_t FEnd = 0;
};

std::u16string Quoted(std::u16string_view text) { return u"\"" + std::u16string(text) + u"\""; }

}  // namespace

void InfixToRpn(std::u16string_view expression, TRpnList* output, TPriorityTable table) {
  if (output != nullptr) output->clear();
  if (expression.size() > kMaxExpressionLength) throw EMathError(u"Expression too long");

  auto emit = [&](std::u16string_view text, bool isOperator) {
    if (output != nullptr) output->push_back({std::u16string(text), isOperator});
  };
  // Operators waiting to be emitted, as rows of the table.
  std::vector<int> stack;
  size_t openGroups = 0;

  TTokenizer tokenizer(expression, table);
  std::u16string_view token;
  while (tokenizer.Next(token)) {
    int row = LookupOperator(token, table);
    if (row < 0) {
      if (!IsValidOperand(token)) throw EMathError(u"Unknown operator: " + Quoted(token));
      emit(token, false);
      continue;
    }
    const TPriorityItem& op = table[row];
    while (!stack.empty() && table[stack.back()].SPrior >= op.InPrior) {
      emit(table[stack.back()].Token, true);
      stack.pop_back();
    }
    if (op.Token == u")") {
      for (;;) {
        if (stack.empty()) throw EMathError(u"Missing " + Quoted(u"("));
        int top = stack.back();
        stack.pop_back();
        if (table[top].Token == u"(") {
          --openGroups;
          break;
        }
        emit(table[top].Token, true);
      }
      continue;
    }
    if (op.Token == u"(" && ++openGroups > kMaxExpressionNesting) {
      throw EMathError(u"Expression nested too deeply");
    }
    stack.push_back(row);
  }
  while (!stack.empty()) {
    int top = stack.back();
    stack.pop_back();
    if (table[top].Token == u"(") throw EMathError(u"Missing " + Quoted(u")"));
    emit(table[top].Token, true);
  }
}

bool EvalTermRpn(const TRpnList& rpn, const TTermSearch& find, int& position) {
  position = 0;
  try {
    std::vector<bool> stack;
    for (const TRpnItem& item : rpn) {
      if (item.IsOperator) {
        if (item.Text == u"not") {
          if (stack.empty()) return false;
          stack.back() = !stack.back();
          continue;
        }
        if (item.Text == u"and" || item.Text == u"or" || item.Text == u"xor") {
          if (stack.size() < 2) return false;
          bool right = stack.back();
          stack.pop_back();
          bool left = stack.back();
          if (item.Text == u"and") {
            stack.back() = left && right;
          } else if (item.Text == u"or") {
            stack.back() = left || right;
          } else {
            stack.back() = left != right;
          }
          continue;
        }
      }
      // A term: the operand without its quotes.
      std::u16string_view term = item.Text;
      term = term.size() >= 2 ? term.substr(1, term.size() - 2) : std::u16string_view();
      int p = find(term);
      stack.push_back(p > 0);
      if (p > 0 && (position == 0 || p < position)) position = p;
    }
    return !stack.empty() && stack.back();
  } catch (const std::exception&) {
    return false;
  }
}

bool EvalTextRpn(std::u16string_view text, const TRpnList& rpn, bool caseSensitive, bool wholeWord,
                 int& position) {
  return EvalTermRpn(
      rpn, [&](std::u16string_view term) { return PosWord(text, term, caseSensitive, wholeWord); },
      position);
}

bool EvalTextCondition(std::u16string_view text, std::u16string_view condition, bool caseSensitive,
                       bool wholeWord, int& position) {
  position = 0;
  TRpnList rpn;
  try {
    InfixToRpn(condition, &rpn, ConditionPriorities);
  } catch (const std::exception&) {
    return false;
  }
  return EvalTextRpn(text, rpn, caseSensitive, wholeWord, position);
}

bool EvalTextCondition(std::u16string_view text, std::u16string_view condition, bool caseSensitive,
                       bool wholeWord) {
  int position = 0;
  return EvalTextCondition(text, condition, caseSensitive, wholeWord, position);
}

std::u16string BoolToDigit(bool value) { return value ? u"1" : u"0"; }

bool DigitToBool(std::u16string_view text) { return text == u"1"; }

std::u16string IntToBinText(int64_t value) {
  std::string digits = IntToBase(value, 2);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace orvik
