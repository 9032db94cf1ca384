#include "checks/wmi/wql.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include "common/text.h"

namespace orvik {

namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kMaxQueryLength = 65536;

struct TToken {
  enum class TKind { Ident, Text, Number, Symbol, End } FKind = TKind::End;
  std::string FText;  // identifier, symbol, or the bytes of a text literal
  double FNumber = 0;
};

bool IsIdentStart(unsigned char c) { return std::isalpha(c) || c == '_'; }
bool IsIdentChar(unsigned char c) { return std::isalnum(c) || c == '_'; }

// Splits the query into tokens; false on a character or literal that cannot be read.
bool Tokenise(std::string_view s, std::vector<TToken>& out) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    TToken t;
    if (IsIdentStart(c)) {
      size_t j = i;
      while (j < s.size() && IsIdentChar(static_cast<unsigned char>(s[j]))) ++j;
      t.FKind = TToken::TKind::Ident;
      t.FText = std::string(s.substr(i, j - i));
      i = j;
    } else if (c == '"' || c == '\'') {
      // Quoted text; a backslash takes the next character as it is.
      char quote = static_cast<char>(c);
      size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == '\\') {
          if (j + 1 >= s.size()) return false;
          t.FText += s[j + 1];
          j += 2;
        } else if (s[j] == quote) {
          closed = true;
          ++j;
          break;
        } else {
          t.FText += s[j++];
        }
      }
      if (!closed) return false;
      t.FKind = TToken::TKind::Text;
      i = j;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < s.size() &&
                                   std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      std::string_view num = s.substr(i, j - i);
      auto r = std::from_chars(num.data(), num.data() + num.size(), t.FNumber);
      if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return false;
      if (j < s.size() && IsIdentChar(static_cast<unsigned char>(s[j]))) return false;
      t.FKind = TToken::TKind::Number;
      i = j;
    } else {
      static const char* const kTwo[] = {"<>", "!=", "<=", ">="};
      std::string sym;
      for (const char* two : kTwo) {
        if (s.substr(i, 2) == two) sym = two;
      }
      if (sym.empty()) {
        if (std::string_view("=<>(),*-").find(static_cast<char>(c)) == std::string_view::npos) {
          return false;
        }
        sym = std::string(1, static_cast<char>(c));
      }
      i += sym.size();
      if (sym == "!=") sym = "<>";
      t.FKind = TToken::TKind::Symbol;
      t.FText = sym;
    }
    out.push_back(std::move(t));
  }
  out.push_back(TToken{});
  return true;
}

class TParser {
 public:
  explicit TParser(std::vector<TToken> tokens) : FTokens(std::move(tokens)) {}

  bool Query(TWqlQuery& q) {
    if (!Keyword("select")) return false;
    if (Symbol("*")) {
      q.FAllProps = true;
    } else {
      do {
        if (Peek().FKind != TToken::TKind::Ident || IsReserved(Peek().FText)) return false;
        q.FSelect.push_back(Next().FText);
      } while (Symbol(","));
    }
    if (!Keyword("from")) return false;
    if (Peek().FKind != TToken::TKind::Ident || IsReserved(Peek().FText)) return false;
    q.FClass = Next().FText;
    if (Keyword("where")) {
      q.FWhere = Or(0);
      if (!q.FWhere) return false;
    }
    return Peek().FKind == TToken::TKind::End;
  }

 private:
  const TToken& Peek() const { return FTokens[FPos]; }
  const TToken& Next() { return FTokens[FPos < FTokens.size() - 1 ? FPos++ : FPos]; }

  static bool IsReserved(const std::string& word) {
    static const char* const kWords[] = {"select", "from", "where", "and", "or",  "not",
                                         "is",     "null", "like",  "true", "false"};
    for (const char* w : kWords) {
      if (SameTextAscii(word, w)) return true;
    }
    return false;
  }
  bool Keyword(const char* word) {
    if (Peek().FKind == TToken::TKind::Ident && SameTextAscii(Peek().FText, word)) {
      Next();
      return true;
    }
    return false;
  }
  bool Symbol(const char* sym) {
    if (Peek().FKind == TToken::TKind::Symbol && Peek().FText == sym) {
      Next();
      return true;
    }
    return false;
  }

  static std::unique_ptr<TWqlExpr> Binary(TWqlExpr::TKind kind, std::unique_ptr<TWqlExpr> l,
                                          std::unique_ptr<TWqlExpr> r) {
    auto e = std::make_unique<TWqlExpr>();
    e->FKind = kind;
    e->FLeft = std::move(l);
    e->FRight = std::move(r);
    return e;
  }

  std::unique_ptr<TWqlExpr> Or(int depth) {
    auto left = And(depth);
    while (left && Keyword("or")) {
      auto right = And(depth);
      if (!right) return nullptr;
      left = Binary(TWqlExpr::TKind::Or, std::move(left), std::move(right));
    }
    return left;
  }
  std::unique_ptr<TWqlExpr> And(int depth) {
    auto left = Unary(depth);
    while (left && Keyword("and")) {
      auto right = Unary(depth);
      if (!right) return nullptr;
      left = Binary(TWqlExpr::TKind::And, std::move(left), std::move(right));
    }
    return left;
  }
  std::unique_ptr<TWqlExpr> Unary(int depth) {
    if (depth > kMaxDepth) return nullptr;
    if (Keyword("not")) {
      auto inner = Unary(depth + 1);
      if (!inner) return nullptr;
      return Binary(TWqlExpr::TKind::Not, std::move(inner), nullptr);
    }
    if (Symbol("(")) {
      auto inner = Or(depth + 1);
      if (!inner || !Symbol(")")) return nullptr;
      return inner;
    }
    return Comparison();
  }

  std::optional<TWqlLiteral> Literal() {
    TWqlLiteral lit;
    bool negative = Symbol("-");
    const TToken& t = Peek();
    if (t.FKind == TToken::TKind::Number) {
      lit.FKind = TWqlLiteral::TKind::Number;
      lit.FNumber = negative ? -t.FNumber : t.FNumber;
    } else if (negative) {
      return std::nullopt;
    } else if (t.FKind == TToken::TKind::Text) {
      lit.FKind = TWqlLiteral::TKind::Text;
      lit.FText = AnsiToWide(t.FText);
    } else if (t.FKind == TToken::TKind::Ident && SameTextAscii(t.FText, "true")) {
      lit.FKind = TWqlLiteral::TKind::Boolean;
      lit.FBool = true;
    } else if (t.FKind == TToken::TKind::Ident && SameTextAscii(t.FText, "false")) {
      lit.FKind = TWqlLiteral::TKind::Boolean;
    } else if (t.FKind == TToken::TKind::Ident && SameTextAscii(t.FText, "null")) {
      lit.FKind = TWqlLiteral::TKind::Null;
    } else {
      return std::nullopt;
    }
    Next();
    return lit;
  }

  static const char* Mirror(const std::string& op) {
    if (op == "<") return ">";
    if (op == ">") return "<";
    if (op == "<=") return ">=";
    if (op == ">=") return "<=";
    return nullptr;
  }

  std::unique_ptr<TWqlExpr> Comparison() {
    auto e = std::make_unique<TWqlExpr>();
    bool literalFirst = false;
    if (Peek().FKind == TToken::TKind::Ident && !IsReserved(Peek().FText)) {
      e->FProperty = Next().FText;
    } else {
      // "5 < Prop" is read as "Prop > 5".
      auto lit = Literal();
      if (!lit) return nullptr;
      e->FValue = *lit;
      literalFirst = true;
    }
    if (!literalFirst && Keyword("is")) {
      bool negated = Keyword("not");
      if (!Keyword("null")) return nullptr;
      e->FKind = negated ? TWqlExpr::TKind::IsNotNull : TWqlExpr::TKind::IsNull;
      return e;
    }
    if (!literalFirst && Keyword("like")) {
      auto lit = Literal();
      if (!lit || lit->FKind != TWqlLiteral::TKind::Text) return nullptr;
      e->FKind = TWqlExpr::TKind::Like;
      e->FValue = *lit;
      return e;
    }
    if (Peek().FKind != TToken::TKind::Symbol) return nullptr;
    std::string op = Peek().FText;
    if (op != "=" && op != "<>" && op != "<" && op != ">" && op != "<=" && op != ">=") {
      return nullptr;
    }
    Next();
    e->FKind = TWqlExpr::TKind::Compare;
    if (literalFirst) {
      if (Peek().FKind != TToken::TKind::Ident || IsReserved(Peek().FText)) return nullptr;
      e->FProperty = Next().FText;
      if (const char* m = Mirror(op)) op = m;
    } else {
      auto lit = Literal();
      if (!lit) return nullptr;
      e->FValue = *lit;
    }
    e->FOperator = op;
    return e;
  }

  std::vector<TToken> FTokens;
  size_t FPos = 0;
};

std::u16string Lower(std::u16string_view s) { return LocaleLower(s); }

// LIKE with % (any run), _ (one character) and [set] or [^set]; without regard to case.
bool LikeMatch(std::u16string_view text, std::u16string_view pat) {
  // Iterative matcher with one back-tracking point for the last %.
  size_t t = 0, p = 0, starP = std::u16string_view::npos, starT = 0;
  auto matchOne = [&](size_t& pi, char16_t ch) -> std::optional<bool> {
    char16_t pc = pat[pi];
    if (pc == u'_') {
      ++pi;
      return true;
    }
    if (pc == u'[') {
      size_t close = pat.find(u']', pi + 1);
      if (close == std::u16string_view::npos) return std::nullopt;
      std::u16string_view set = pat.substr(pi + 1, close - pi - 1);
      bool negate = !set.empty() && set[0] == u'^';
      if (negate) set.remove_prefix(1);
      bool in = false;
      for (size_t k = 0; k < set.size(); ++k) {
        if (k + 2 < set.size() && set[k + 1] == u'-') {
          if (ch >= set[k] && ch <= set[k + 2]) in = true;
          k += 2;
        } else if (set[k] == ch) {
          in = true;
        }
      }
      pi = close + 1;
      return in != negate;
    }
    ++pi;
    return pc == ch;
  };
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == u'%') {
      starP = ++p;
      starT = t;
      continue;
    }
    if (p < pat.size()) {
      size_t np = p;
      auto r = matchOne(np, text[t]);
      if (!r) return false;
      if (*r) {
        p = np;
        ++t;
        continue;
      }
    }
    if (starP == std::u16string_view::npos) return false;
    p = starP;
    t = ++starT;
  }
  while (p < pat.size() && pat[p] == u'%') ++p;
  return p == pat.size();
}

std::optional<double> NumberOf(const TVariant& v) {
  if (auto* i = std::get_if<int64_t>(&v.V)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&v.V)) return static_cast<double>(*u);
  if (auto* d = std::get_if<double>(&v.V)) return *d;
  if (auto* b = std::get_if<bool>(&v.V)) return *b ? 1.0 : 0.0;
  if (auto* s = std::get_if<std::u16string>(&v.V)) {
    std::string a = TrimText(WideToAnsi(*s));
    double d = 0;
    auto r = std::from_chars(a.data(), a.data() + a.size(), d);
    if (a.empty() || r.ec != std::errc() || r.ptr != a.data() + a.size()) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

bool IsNullValue(const TVariant& v) {
  return std::holds_alternative<TVarNull>(v.V) || std::holds_alternative<TVarEmpty>(v.V);
}

template <class T>
bool Ordered(const std::string& op, const T& a, const T& b) {
  if (op == "=") return a == b;
  if (op == "<>") return a != b;
  if (op == "<") return a < b;
  if (op == ">") return a > b;
  if (op == "<=") return a <= b;
  return a >= b;  // ">="
}

bool Compare(const std::string& op, const TVariant& value, const TWqlLiteral& lit) {
  if (lit.FKind == TWqlLiteral::TKind::Null) {
    return op == "=" ? IsNullValue(value) : (op == "<>" && !IsNullValue(value));
  }
  if (IsNullValue(value)) return false;
  switch (lit.FKind) {
    case TWqlLiteral::TKind::Boolean: {
      auto n = NumberOf(value);
      if (const auto* s = std::get_if<std::u16string>(&value.V)) {
        std::u16string l = Lower(*s);
        if (l == u"true") n = 1;
        if (l == u"false") n = 0;
      }
      if (!n) return false;
      return Ordered(op, *n != 0, lit.FBool);
    }
    case TWqlLiteral::TKind::Number: {
      auto n = NumberOf(value);
      return n && Ordered(op, *n, lit.FNumber);
    }
    default: {
      std::u16string text = Lower(VariantToText(value, 0));
      if (const auto* s = std::get_if<std::u16string>(&value.V)) text = Lower(*s);
      return Ordered(op, text, Lower(lit.FText));
    }
  }
}

}  // namespace

bool ParseWql(std::string_view text, TWqlQuery& query, std::string& error) {
  query = TWqlQuery{};
  std::vector<TToken> tokens;
  if (text.size() > kMaxQueryLength || !Tokenise(text, tokens) ||
      !TParser(std::move(tokens)).Query(query)) {
    query = TWqlQuery{};
    error = "Invalid query";
    return false;
  }
  return true;
}

bool WqlMatches(const TWqlExpr& e, const TWmiObject& object) {
  switch (e.FKind) {
    case TWqlExpr::TKind::And:
      return WqlMatches(*e.FLeft, object) && WqlMatches(*e.FRight, object);
    case TWqlExpr::TKind::Or:
      return WqlMatches(*e.FLeft, object) || WqlMatches(*e.FRight, object);
    case TWqlExpr::TKind::Not:
      return !WqlMatches(*e.FLeft, object);
    default:
      break;
  }
  const TVariant* v = object.Find(e.FProperty);
  bool isNull = v == nullptr || IsNullValue(*v);
  if (e.FKind == TWqlExpr::TKind::IsNull) return isNull;
  if (e.FKind == TWqlExpr::TKind::IsNotNull) return !isNull;
  if (v == nullptr) return false;
  if (e.FKind == TWqlExpr::TKind::Like) {
    if (isNull) return false;
    const auto* s = std::get_if<std::u16string>(&v->V);
    std::u16string text = s ? *s : VariantToText(*v, 0);
    return LikeMatch(Lower(text), Lower(e.FValue.FText));
  }
  return Compare(e.FOperator, *v, e.FValue);
}

void WqlConditionProperties(const TWqlExpr& e, std::vector<std::string>& names) {
  if (e.FLeft) WqlConditionProperties(*e.FLeft, names);
  if (e.FRight) WqlConditionProperties(*e.FRight, names);
  if (!e.FProperty.empty()) names.push_back(e.FProperty);
}

bool IsSafeWqlText(std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace orvik
