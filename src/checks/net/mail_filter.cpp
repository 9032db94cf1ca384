#include "checks/net/mail_filter.h"

#include <cstdint>

#include "checks/net/xml_condition.h"
#include "common/expressions.h"
#include "common/dates.h"
#include "common/text.h"
#include "core/request_text.h"

namespace orvik {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool TextCondition(const std::string& text, const std::string& condition, bool wholeWord,
                   int& position) {
  return EvalTextCondition(AnsiToWide(text), AnsiToWide(condition), false, wholeWord, position);
}

bool PlainOrCondition(bool isString, const std::string& text, const std::string& expr) {
  if (isString) return AddressMatches(text, expr);
  int position = 0;
  return TextCondition(text, expr, false, position);
}

// The line (from 1) of a 1-based position: one more than the line breaks before it.
int LineOfPosition(const std::string& text, int position) {
  if (position < 1) return 0;
  return 1 + CountChar(std::string_view(text).substr(0, static_cast<std::size_t>(position - 1)),
                       '\n');
}

}  // namespace

bool ParseMailFilter(std::string& request, TMailFilter& filter) {
  auto line = [&](int n) { return GetLineN(request, n, true); };
  int32_t mode = 0;
  if (!StrToIntStrict(line(14), mode)) return false;
  TMailFilter f;
  f.CheckFrom = FlagToBool(line(1));
  f.ExprFrom = line(2);
  f.CheckTo = FlagToBool(line(3));
  f.ExprTo = line(4);
  f.CheckSubj = FlagToBool(line(5));
  f.ExprSubj = line(6);
  f.CheckBody = FlagToBool(line(7));
  f.ExprBody = line(8);
  f.WholeWord_Subj = FlagToBool(line(9));
  f.WholeWord_Body = FlagToBool(line(10));
  f.isString_From = FlagToBool(line(11));
  f.isString_To = FlagToBool(line(12));
  f.isString_Subj = FlagToBool(line(13));
  f.BodyCheckMode = static_cast<TMailCheckMode>(mode & 0xFF);
  int lines = 14;
  if (f.BodyCheckMode == mcmXML) {
    int32_t rowMode = 0;
    if (!StrToIntStrict(line(16), rowMode) || !StrToIntStrict(line(17), f.XMLCompareMode))
      return false;
    f.XPath = UnescapeCRLF(line(15));
    f.XMLRowMode = static_cast<TTableCheckMode>(rowMode & 0xFF);
    f.XMLCompareVal = line(18);
    lines = 18;
  }
  filter = f;
  DeleteFirstLines(request, lines);
  return true;
}

bool AddressMatches(std::string_view text, std::string_view pattern) {
  std::string t(text), p(pattern);
  for (char& c : t) c = AsciiLower(c);
  for (char& c : p) c = AsciiLower(c);
  bool anywhere = false;
  if (!p.empty() && p[0] == '*') {
    anywhere = true;
    p.erase(0, 1);
  }
  if (p.empty()) return true;
  const std::size_t at = t.find(p);
  if (at == std::string::npos) return false;
  if (!anywhere && at > 0) {
    const char before = t[at - 1];
    if (before != ' ' && before != ',' && before != ';' && before != '<') return false;
  }
  const std::size_t end = at + p.size();
  if (end < t.size()) {
    const char after = t[end];
    if (after != ',' && after != ';' && after != '>') return false;
  }
  return true;
}

bool HeadersMatch(const TMailFilter& filter, const std::string& sender,
                  const std::vector<std::string>& recipients, const std::string& subject) {
  if (filter.CheckFrom && !PlainOrCondition(filter.isString_From, sender, filter.ExprFrom))
    return false;
  if (filter.CheckTo) {
    bool any = false;
    for (const auto& r : recipients) {
      if (PlainOrCondition(filter.isString_To, r, filter.ExprTo)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (filter.CheckSubj) {
    if (filter.isString_Subj) {
      if (PosWord(subject, filter.ExprSubj, false, filter.WholeWord_Subj) == 0) return false;
    } else {
      int position = 0;
      if (!TextCondition(subject, filter.ExprSubj, filter.WholeWord_Subj, position)) return false;
    }
  }
  return true;
}

bool BodyMatches(const TMailFilter& filter, const std::string& body, int& lineNo,
                 std::string& xmlValue) {
  lineNo = 0;
  int position = 0;
  bool match = false;
  switch (filter.BodyCheckMode) {
    case mcmString:
      position = PosWord(body, filter.ExprBody, false, filter.WholeWord_Body);
      match = position != 0;
      break;
    case mcmExpr:
      // ANSI text becomes one UTF-16 unit per byte, so the position counts bytes as well.
      match = TextCondition(body, filter.ExprBody, filter.WholeWord_Body, position);
      break;
    case mcmXML: {
      xmlValue.clear();
      std::string error;
      return RunXmlCheck(body, filter.XPath, true, filter.XMLRowMode, filter.XMLCompareMode,
                         filter.XMLCompareVal, xmlValue, error);
    }
    default:
      return false;
  }
  if (match) lineNo = LineOfPosition(body, position);
  return match;
}

bool QuoteSearchText(std::string_view text, std::string& quoted) {
  quoted.clear();
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) {
      quoted.clear();
      return false;
    }
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return true;
}

std::string ImapSearchCriteria(const TEmailTestRec& params) {
  const TMailFilter& bad = params.BadFilter;
  const TMailFilter& good = params.GoodFilter;
  const bool withGood = params.OkMode == ermOkIfGood;
  std::string criteria = "SINCE " + DateToDayMonYear(params.LastMailDate - 1) + " ";
  auto add = [&](const char* key, const std::string& text) {
    std::string quoted;
    if (text.empty() || !QuoteSearchText(text, quoted)) return;
    criteria += std::string(key) + " \"" + quoted + "\" ";
  };
  auto addressPlain = [](bool check, bool isString, const std::string& expr) {
    return check && isString && expr.find('*') == std::string::npos;
  };
  if (addressPlain(bad.CheckFrom, bad.isString_From, bad.ExprFrom) &&
      (!withGood || (addressPlain(good.CheckFrom, good.isString_From, good.ExprFrom) &&
                     good.ExprFrom == bad.ExprFrom)))
    add("FROM", bad.ExprFrom);
  if (addressPlain(bad.CheckTo, bad.isString_To, bad.ExprTo) &&
      (!withGood || (addressPlain(good.CheckTo, good.isString_To, good.ExprTo) &&
                     good.ExprTo == bad.ExprTo)))
    add("TO", bad.ExprTo);
  auto subjectPlain = [](const TMailFilter& f) {
    return f.CheckSubj && f.isString_Subj && f.WholeWord_Subj;
  };
  if (subjectPlain(bad) && (!withGood || (subjectPlain(good) && good.ExprSubj == bad.ExprSubj)))
    add("SUBJECT", bad.ExprSubj);
  auto bodyPlain = [](const TMailFilter& f) {
    return f.CheckBody && f.BodyCheckMode == mcmString && f.WholeWord_Body;
  };
  if (bodyPlain(bad) && (!withGood || (bodyPlain(good) && good.ExprBody == bad.ExprBody)))
    add("BODY", bad.ExprBody);
  return TrimText(criteria);
}

}  // namespace orvik
