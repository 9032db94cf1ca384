// Evaluation of expression lists (comparisons, integer arithmetic, "in" and the text
// functions), numeric formulas, and the one-entry cache of trap-filter conditions.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "common/expressions.h"
#include "common/url_text.h"
#include "common/text.h"

namespace orvik {

namespace {

enum class Op {
  None,
  Not,
  And,
  Or,
  Xor,
  Div,
  Mod,
  Add,
  Sub,
  Mul,
  In,
  GetWord,
  EndWord,
  TsvField,
  CsvField,
  GetLineWith,
  GetLineStarts,
  GetLineEnds,
  GetTagVal,
  GetNumberWithDot,
  GetNumberWithComma,
  GetNumber,
  Ne,
  Le,
  Ge,
  Eq,
  Gt,
  Lt,
};

Op OpOf(std::u16string_view text) {
  struct Row {
    std::u16string_view text;
    Op op;
  };
  static constexpr Row kOps[] = {
      {u"not", Op::Not},
      {u"and", Op::And},
      {u"or", Op::Or},
      {u"xor", Op::Xor},
      {u"div", Op::Div},
      {u"mod", Op::Mod},
      {u"+", Op::Add},
      {u"-", Op::Sub},
      {u"*", Op::Mul},
      {u"in", Op::In},
      {u"getword", Op::GetWord},
      {u"endword", Op::EndWord},
      {u"tsvfield", Op::TsvField},
      {u"csvfield", Op::CsvField},
      {u"getlinewith", Op::GetLineWith},
      {u"getlinestarts", Op::GetLineStarts},
      {u"getlineends", Op::GetLineEnds},
      {u"gettagval", Op::GetTagVal},
      {u"getnumberwithdot", Op::GetNumberWithDot},
      {u"getnumberwithcomma", Op::GetNumberWithComma},
      {u"getnumber", Op::GetNumber},
      {u"<>", Op::Ne},
      {u"<=", Op::Le},
      {u">=", Op::Ge},
      {u"==", Op::Eq},
      {u">", Op::Gt},
      {u"<", Op::Lt},
  };
  for (const Row& r : kOps) {
    if (r.text == text) return r.op;
  }
  return Op::None;
}

bool IsComparison(Op op) { return op >= Op::Ne && op <= Op::Lt; }
bool IsTextFunction(Op op) { return op >= Op::GetWord && op <= Op::GetNumber; }

std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::u16string IntText(int64_t v) { return Widen(std::to_string(v)); }

[[noreturn]] void NotNumber(std::u16string_view entry) {
  throw EMathError(std::u16string(entry) + u" is not number");
}

// The value of a stack entry that must be a number (no dotted addresses).
double RequireNumber(std::u16string_view entry) {
  double v = 0;
  if (!ParseValueWithUnit(entry, v, false)) NotNumber(entry);
  return v;
}

// Nearest 64-bit integer, halves to the even neighbour. A value outside the 64-bit range is
// reported as not a number, under the text that names it.
int64_t RoundHalfEven(double v, std::u16string_view name) {
  double f = std::floor(v);
  double diff = v - f;
  double r = f;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0)) r = f + 1;
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) NotNumber(name);
  return static_cast<int64_t>(r);
}

std::u16string ValueText(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return Widen(buf);
}

// A count for the word and number functions: the number truncated toward zero, kept within
// the range of int (a count beyond it names no word anyway).
int CountOf(std::u16string_view entry) {
  double v = std::trunc(RequireNumber(entry));
  if (v >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

std::u16string Arithmetic(Op op, std::u16string_view left, std::u16string_view right) {
  double l = RequireNumber(left);
  double r = RequireNumber(right);
  if (op == Op::Div || op == Op::Mod) {
    int64_t il = RoundHalfEven(l, left);
    int64_t ir = RoundHalfEven(r, right);
    if (ir == 0) throw EMathError(u"Division by zero");
    if (ir == -1) {
      // The one quotient that leaves the 64-bit range, and a remainder that is always 0.
      if (op == Op::Mod) return u"0";
      if (il == std::numeric_limits<int64_t>::min()) NotNumber(u"9223372036854775808");
      return IntText(-il);
    }
    return IntText(op == Op::Div ? il / ir : il % ir);
  }
  double exact = op == Op::Add ? l + r : op == Op::Sub ? l - r : l * r;
  return IntText(RoundHalfEven(exact, ValueText(exact)));
}

bool IsBit(std::u16string_view s) { return s == u"0" || s == u"1"; }

bool Compare(Op op, std::u16string_view left, std::u16string_view right) {
  double l = 0, r = 0;
  if (ParseValueWithUnit(left, l, true) && ParseValueWithUnit(right, r, true)) {
    constexpr double kTolerance = 0.00001;
    switch (op) {
      case Op::Gt:
        return l - r > kTolerance;
      case Op::Lt:
        return r - l > kTolerance;
      case Op::Ge:
        return l - r >= 0;
      case Op::Le:
        return r - l >= 0;
      case Op::Eq:
        return std::fabs(l - r) < kTolerance;
      default:
        return std::fabs(l - r) > kTolerance;
    }
  }
  std::u16string sl = StripQuotes(left);
  std::u16string sr = StripQuotes(right);
  int c = sl.compare(sr);
  switch (op) {
    case Op::Gt:
      return c > 0;
    case Op::Lt:
      return c < 0;
    case Op::Ge:
      return c >= 0;
    case Op::Le:
      return c <= 0;
    case Op::Eq:
      return c == 0;
    default:
      return c != 0;
  }
}

bool IsLineBreak(char16_t ch) { return ch == u'\n' || ch == u'\r'; }

// The line of text that holds the first occurrence of search (getlinewith), the first line
// that starts with it (getlinestarts) or the first line that ends with it (getlineends),
// without its line break.
std::u16string LineFunction(Op op, std::u16string_view text, std::u16string_view search) {
  constexpr size_t npos = std::u16string_view::npos;
  if (search.empty()) return {};
  size_t p = text.find(search);
  if (p == npos) return {};
  size_t start = npos;
  size_t end = npos;  // index of the last character of the line

  if (op == Op::GetLineStarts) {
    if (p > 0 && !IsLineBreak(text[p - 1])) {
      std::u16string afterLf = u"\n" + std::u16string(search);
      std::u16string afterCr = u"\r" + std::u16string(search);
      size_t a = text.find(afterLf);
      size_t b = text.find(afterCr);
      size_t q = std::min(a, b);
      if (q == npos) return {};
      p = q + 1;
    }
    start = p;
  } else if (op == Op::GetLineEnds) {
    size_t after = p + search.size();
    if (after < text.size() && !IsLineBreak(text[after])) {
      std::u16string beforeLf = std::u16string(search) + u"\n";
      std::u16string beforeCr = std::u16string(search) + u"\r";
      size_t q = std::min(text.find(beforeLf), text.find(beforeCr));
      if (q == npos) return {};
      p = q;
    }
    end = p + search.size() - 1;
  }
  if (p >= text.size() || (end != npos && end >= text.size())) return {};

  if (start == npos) {
    start = p;
    while (start > 0 && !IsLineBreak(text[start - 1])) --start;
  }
  if (end == npos) {
    size_t e = p;
    while (e < text.size() && !IsLineBreak(text[e])) ++e;
    if (e == 0) return {};
    end = e - 1;
  }
  if (end < start) return {};
  return std::u16string(text.substr(start, end - start + 1));
}

// Word n of the numbers in a text: every character that cannot belong to a number becomes a
// blank, and a minus sign survives only at the start of a number.
std::u16string NumberFunction(Op op, std::u16string_view text, int n) {
  std::u16string t(text);
  for (char16_t& ch : t) {
    bool keep = (ch >= u'0' && ch <= u'9') || ch == u'-' ||
                (op == Op::GetNumberWithDot && ch == u'.') ||
                (op == Op::GetNumberWithComma && ch == u',');
    if (!keep) ch = u' ';
  }
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] == u'-' && t[i + 1] == u' ') t[i] = u' ';
  }
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] == u'-' && t[i - 1] != u' ') t[i] = u' ';
  }
  while (!t.empty() && t.back() == u'-') {
    t.pop_back();
    t = TrimText(t);
  }
  // Numbers are written with "." whatever the environment, so the word stands as it is.
  return ExtractWord(t, n, u' ');
}

std::u16string TextFunction(Op op, std::u16string_view left, std::u16string_view right) {
  std::u16string text = StripQuotes(left);
  switch (op) {
    case Op::GetLineWith:
    case Op::GetLineStarts:
    case Op::GetLineEnds:
      return LineFunction(op, text, StripQuotes(right));
    case Op::GetTagVal:
      return TrimText(GetTagValue(text, StripQuotes(right)));
    default:
      break;
  }
  int n = CountOf(right);
  switch (op) {
    case Op::GetWord:
      return ExtractWord(text, n, u' ');
    case Op::EndWord: {
      int64_t k = int64_t{CountWords(text, u' ')} - n + 1;
      if (k < 1 || k > std::numeric_limits<int>::max()) return {};
      return ExtractWord(text, static_cast<int>(k), u' ');
    }
    case Op::TsvField:
      return AnsiToWide(orvik::CsvField(WideToAnsi(text), n, '\t'));
    case Op::CsvField:
      return AnsiToWide(orvik::CsvField(WideToAnsi(text), n, ','));
    default:
      return NumberFunction(op, text, n);
  }
}

// Runs a list on a stack of texts and returns what is left on the stack. numeric selects the
// operators of numeric formulas, where comparisons, "not" and "in" do not exist.
std::vector<std::u16string> Run(const TRpnList& rpn, bool numeric) {
  std::vector<std::u16string> stack;
  stack.reserve(rpn.size());
  for (const TRpnItem& item : rpn) {
    Op op = item.IsOperator ? OpOf(item.Text) : Op::None;
    if (numeric && (op == Op::Not || op == Op::In || IsComparison(op))) op = Op::None;
    if (op == Op::None) {
      stack.push_back(item.Text);
      continue;
    }
    if (op == Op::Not) {
      if (stack.empty()) throw EMathError(u"missed operand");
      stack.back() = stack.back() == u"1" ? u"0" : u"1";
      continue;
    }
    if (stack.size() < 2) throw EMathError(u"missed operand");
    std::u16string right = std::move(stack.back());
    stack.pop_back();
    std::u16string& left = stack.back();
    switch (op) {
      case Op::And:
        left = ApplyLogicOp(u"and", left, right);
        break;
      case Op::Or:
        left = ApplyLogicOp(u"or", left, right);
        break;
      case Op::Xor:
        left = ApplyLogicOp(u"xor", left, right);
        break;
      case Op::Div:
      case Op::Mod:
      case Op::Add:
      case Op::Sub:
      case Op::Mul:
        left = Arithmetic(op, left, right);
        break;
      case Op::In: {
        std::u16string needle = StripQuotes(left);
        std::u16string hay = StripQuotes(right);
        left = BoolToDigit(!needle.empty() && hay.find(needle) != std::u16string::npos);
        break;
      }
      default:
        if (IsTextFunction(op)) {
          left = TextFunction(op, left, right);
        } else {
          left = BoolToDigit(Compare(op, left, right));
        }
        break;
    }
  }
  return stack;
}

struct TConditionCache {
  std::mutex Lock;
  bool Valid = false;
  std::u16string Text;
  bool Result = false;
  std::u16string Message;
};

TConditionCache& ConditionCache() {
  // Never destroyed: worker threads still running at exit may evaluate a filter.
  static TConditionCache* const cache = new TConditionCache();
  return *cache;
}

std::atomic<uint64_t> gConditionCacheMisses{0};

}  // namespace

std::u16string ApplyLogicOp(std::u16string_view op, std::u16string_view left,
                            std::u16string_view right) {
  std::u16string sl = StripQuotes(left);
  std::u16string sr = StripQuotes(right);
  auto combine = [&](auto a, auto b) {
    if (op == u"and") return a & b;
    if (op == u"or") return a | b;
    return a ^ b;
  };
  if (IsBit(sl) && IsBit(sr)) return BoolToDigit(combine(sl == u"1", sr == u"1"));
  double l = 0, r = 0;
  if (ParseValueWithUnit(sl, l, false) && ParseValueWithUnit(sr, r, false)) {
    int64_t v = combine(RoundHalfEven(l, left), RoundHalfEven(r, right));
    bool binary = (!sl.empty() && sl.back() == u'B') || (!sr.empty() && sr.back() == u'B');
    return binary ? IntToBinText(v) + u"B" : IntText(v);
  }
  return BoolToDigit(combine(sl == u"1", sr == u"1"));
}

bool EvalExpression(const TRpnList& rpn, std::u16string& message) {
  message.clear();
  std::vector<std::u16string> stack;
  try {
    stack = Run(rpn, false);
  } catch (const EMathError& e) {
    message = e.WideMessage();
    return false;
  } catch (const std::exception& e) {
    message = AnsiToWide(e.what());
    return false;
  }
  if (stack.size() != 1) {
    message = u"invalid expression";
    return false;
  }
  return stack.front() == u"1";
}

bool EvalConditionCached(std::u16string_view expression, std::u16string& message) {
  TConditionCache& cache = ConditionCache();
  {
    std::unique_lock<std::mutex> lock(cache.Lock, std::try_to_lock);
    if (lock.owns_lock() && cache.Valid && cache.Text == expression) {
      message = cache.Message;
      return cache.Result;
    }
  }
  gConditionCacheMisses.fetch_add(1, std::memory_order_relaxed);

  bool result = false;
  std::u16string text;
  try {
    TRpnList rpn;
    InfixToRpn(expression, &rpn, ExpressionPriorities);
    result = EvalExpression(rpn, text);
  } catch (const EMathError& e) {
    result = false;
    text = u"ConditionEval: " + e.WideMessage();
  } catch (const std::exception& e) {
    result = false;
    text = u"ConditionEval: " + AnsiToWide(e.what());
  }
  {
    std::lock_guard<std::mutex> lock(cache.Lock);
    cache.Valid = true;
    cache.Text = std::u16string(expression);
    cache.Result = result;
    cache.Message = text;
  }
  message = std::move(text);
  return result;
}

uint64_t ConditionCacheMisses() { return gConditionCacheMisses.load(std::memory_order_relaxed); }

bool EvalNumeric(std::u16string_view expression, std::u16string& result,
                 std::u16string& errorText) {
  result.clear();
  errorText.clear();
  std::vector<std::u16string> stack;
  try {
    TRpnList rpn;
    InfixToRpn(expression, &rpn, NumericPriorities);
    stack = Run(rpn, true);
  } catch (const EMathError& e) {
    errorText = e.WideMessage();
    return false;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
  if (stack.size() != 1) {
    errorText = u"invalid expression";
    return false;
  }
  result = std::move(stack.front());
  return true;
}

}  // namespace orvik
