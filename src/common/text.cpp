// Text helpers: fields and words, counting, searching, replacing, quotes and paths. Each helper
// with an 8-bit and a UTF-16 form is written once as a template over the character type.
#include "common/text.h"

#include <locale.h>

#include <clocale>
#include <cwctype>

namespace orvik {

namespace {

template <typename C>
using SV = std::basic_string_view<C>;
template <typename C>
using Str = std::basic_string<C>;

template <typename C>
constexpr unsigned Unit(C ch) {
  if constexpr (sizeof(C) == 1) {
    return static_cast<unsigned char>(ch);
  } else {
    return static_cast<unsigned>(ch);
  }
}

template <typename C>
bool IsQuote(C ch) {
  return ch == C('"') || ch == C('\'');
}

// TAB, LF and CR count as blanks where a rule says so.
template <typename C>
bool IsWordBlank(C ch) {
  return ch == C(' ') || ch == C('\t') || ch == C('\n') || ch == C('\r');
}

// ---- Windows-1252 letters and digits, and its lower-case mapping.

struct Ansi1252Tables {
  bool alnum[256] = {};
  unsigned char lower[256] = {};
  constexpr Ansi1252Tables() {
    for (int i = 0; i < 256; ++i) lower[i] = static_cast<unsigned char>(i);
    for (int i = '0'; i <= '9'; ++i) alnum[i] = true;
    for (int i = 'A'; i <= 'Z'; ++i) {
      alnum[i] = alnum[i + 32] = true;
      lower[i] = static_cast<unsigned char>(i + 32);
    }
    // The letters above 127: f-hook, S/s-caron, OE/oe, Z/z-caron, Y-diaeresis, the ordinal
    // indicators, micro sign and the Latin-1 letters (without the multiplication and division
    // signs).
    for (int i : {0x83, 0x8A, 0x8C, 0x8E, 0x9A, 0x9C, 0x9E, 0x9F, 0xAA, 0xB5, 0xBA}) {
      alnum[i] = true;
    }
    for (int i = 0xC0; i <= 0xFF; ++i) alnum[i] = (i != 0xD7 && i != 0xF7);
    lower[0x8A] = 0x9A;
    lower[0x8C] = 0x9C;
    lower[0x8E] = 0x9E;
    lower[0x9F] = 0xFF;
    for (int i = 0xC0; i <= 0xDE; ++i) {
      if (i != 0xD7) lower[i] = static_cast<unsigned char>(i + 32);
    }
  }
};
constexpr Ansi1252Tables kAnsi;

// UTF-16 classification and case mapping use the C.UTF-8 locale object (never the process
// locale, which nothing here changes). Should it be missing, Latin-1 rules are used.
locale_t Utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool IsSurrogate(char16_t ch) { return ch >= 0xD800 && ch <= 0xDFFF; }

template <typename C>
Str<C> LowerCopy(SV<C> text) {
  Str<C> out(text);
  for (auto& ch : out) ch = LocaleLower(ch);
  return out;
}

// ---- fields and words

template <typename C>
Str<C> ExtractFieldT(SV<C> text, int n, C sep) {
  if (n < 1 || text.empty()) return {};
  size_t start = 0;
  for (int k = 1; k < n; ++k) {
    size_t p = text.find(sep, start);
    if (p == SV<C>::npos) return {};
    start = p + 1;
  }
  size_t end = text.find(sep, start);
  if (end == SV<C>::npos) end = text.size();
  return Str<C>(text.substr(start, end - start));
}

// Start (0-based) and length of word n with TAB, LF and CR as blanks; false when missing.
template <typename C>
bool FindBlankWord(SV<C> text, int n, size_t& start, size_t& len) {
  if (n < 1) return false;
  size_t i = 0;
  int word = 0;
  while (i < text.size()) {
    while (i < text.size() && IsWordBlank(text[i])) ++i;
    if (i >= text.size()) break;
    size_t s = i;
    while (i < text.size() && !IsWordBlank(text[i])) ++i;
    if (++word == n) {
      start = s;
      len = i - s;
      return true;
    }
  }
  return false;
}

template <typename C>
Str<C> ExtractWordT(SV<C> text, int n, C sep) {
  if (sep != C(' ')) return ExtractFieldT(text, n, sep);
  size_t start = 0, len = 0;
  if (!FindBlankWord(text, n, start, len)) return {};
  return Str<C>(text.substr(start, len));
}

template <typename C>
int CountWordsT(SV<C> text, C sep) {
  if (text.empty()) return 0;
  if (sep == C(' ')) {
    int count = 0;
    bool inWord = false;
    for (C ch : text) {
      bool blank = ch == C(' ') || ch == C('\t');
      if (!blank && !inWord) ++count;
      inWord = !blank;
    }
    return count;
  }
  int count = 1;
  for (C ch : text) {
    if (ch == sep) ++count;
  }
  if (text.back() == sep) --count;
  return count;
}

// 0-based position just after the (n-1)-th separator, or npos when there are fewer.
template <typename C>
size_t AfterSeparator(SV<C> text, int n, C sep) {
  size_t start = 0;
  for (int k = 1; k < n; ++k) {
    size_t p = text.find(sep, start);
    if (p == SV<C>::npos) return SV<C>::npos;
    start = p + 1;
  }
  return start;
}

template <typename C>
int FieldPosT(SV<C> text, int n, C sep) {
  if (text.empty()) return 0;
  if (n < 2) return 1;
  size_t start = AfterSeparator(text, n, sep);
  if (start == SV<C>::npos || start >= text.size()) return 0;
  return static_cast<int>(start) + 1;
}

template <typename C>
Str<C> FetchTokenT(Str<C>& text, C sep) {
  size_t p = text.find(sep);
  if (p == Str<C>::npos) {
    Str<C> all;
    all.swap(text);
    return all;
  }
  Str<C> token = text.substr(0, p);
  text.erase(0, p + 1);
  return token;
}

template <typename C>
Str<C> AfterLastCharT(SV<C> text, C ch) {
  size_t p = text.rfind(ch);
  if (p == SV<C>::npos) return Str<C>(text);
  return Str<C>(text.substr(p + 1, 255));
}

template <typename C>
int CountCharT(SV<C> text, C ch) {
  int count = 0;
  for (C c : text) {
    if (c == ch) ++count;
  }
  return count;
}

// Search of PosWord on texts already lower-cased when needed; 0-based result or npos.
template <typename C>
size_t FindWord(SV<C> text, SV<C> sub, bool wholeWord) {
  if (sub.empty()) return SV<C>::npos;
  size_t start = 0;
  for (;;) {
    size_t p = text.find(sub, start);
    if (p == SV<C>::npos || !wholeWord) return p;
    bool before = p > 0 && IsLocaleAlnum(text[p - 1]);
    size_t endPos = p + sub.size();
    bool after = endPos < text.size() && IsLocaleAlnum(text[endPos]);
    if (!before && !after) return p;
    start = p + 1;
  }
}

template <typename C>
int PosWordT(SV<C> text, SV<C> sub, bool caseSensitive, bool wholeWord) {
  if (sub.empty()) return 0;
  size_t p;
  if (caseSensitive) {
    p = FindWord(text, sub, wholeWord);
  } else {
    Str<C> lt = LowerCopy(text), ls = LowerCopy(sub);
    p = FindWord(SV<C>(lt), SV<C>(ls), wholeWord);
  }
  return p == SV<C>::npos ? 0 : static_cast<int>(p) + 1;
}

template <typename C>
Str<C> StripQuotesT(SV<C> text) {
  if (text.empty() || !IsQuote(text.front()) || text.back() != text.front()) return Str<C>(text);
  if (text.size() == 1) return {};
  return Str<C>(text.substr(1, text.size() - 2));
}

template <typename C>
Str<C> TrimTextT(SV<C> text) {
  size_t b = 0, e = text.size();
  while (b < e && Unit(text[b]) <= 32) ++b;
  while (e > b && Unit(text[e - 1]) <= 32) --e;
  return Str<C>(text.substr(b, e - b));
}

unsigned char FoldAscii(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

}  // namespace

// ---- locale rules

bool IsLocaleAlnum(char ch) { return kAnsi.alnum[static_cast<unsigned char>(ch)]; }

bool IsLocaleAlnum(char16_t ch) {
  if (IsSurrogate(ch)) return false;
  if (locale_t loc = Utf8Locale()) return iswalnum_l(static_cast<wint_t>(ch), loc) != 0;
  if (ch < 0x80) return kAnsi.alnum[ch];
  return ch == 0xAA || ch == 0xB5 || ch == 0xBA ||
         (ch >= 0xC0 && ch <= 0xFF && ch != 0xD7 && ch != 0xF7);
}

char LocaleLower(char ch) { return static_cast<char>(kAnsi.lower[static_cast<unsigned char>(ch)]); }

char16_t LocaleLower(char16_t ch) {
  if (IsSurrogate(ch)) return ch;
  if (locale_t loc = Utf8Locale()) {
    wint_t low = towlower_l(static_cast<wint_t>(ch), loc);
    // A mapping that leaves the BMP cannot be held in one code unit; keep the character.
    return low <= 0xFFFF && !IsSurrogate(static_cast<char16_t>(low)) ? static_cast<char16_t>(low)
                                                                     : ch;
  }
  if ((ch >= 'A' && ch <= 'Z') || (ch >= 0xC0 && ch <= 0xDE && ch != 0xD7)) {
    return static_cast<char16_t>(ch + 32);
  }
  return ch;
}

std::string LocaleLower(std::string_view text) { return LowerCopy(text); }
std::u16string LocaleLower(std::u16string_view text) { return LowerCopy(text); }

// ---- fields and words

std::string ExtractField(std::string_view text, int n, char sep) {
  return ExtractFieldT(text, n, sep);
}
std::u16string ExtractField(std::u16string_view text, int n, char16_t sep) {
  return ExtractFieldT(text, n, sep);
}

std::string ExtractWord(std::string_view text, int n, char sep) {
  return ExtractWordT(text, n, sep);
}
std::u16string ExtractWord(std::u16string_view text, int n, char16_t sep) {
  return ExtractWordT(text, n, sep);
}

int CountWords(std::string_view text, char sep) { return CountWordsT(text, sep); }
int CountWords(std::u16string_view text, char16_t sep) { return CountWordsT(text, sep); }

int FieldPos(std::string_view text, int n, char sep) { return FieldPosT(text, n, sep); }
int FieldPos(std::u16string_view text, int n, char16_t sep) { return FieldPosT(text, n, sep); }

int FieldStartPos(std::string_view text, int n, char sep) {
  if (sep == ' ') {
    size_t start = 0, len = 0;
    return FindBlankWord(text, n, start, len) ? static_cast<int>(start) + 1 : 0;
  }
  if (n < 2) return 1;
  size_t start = AfterSeparator(text, n, sep);
  return start == std::string_view::npos ? 0 : static_cast<int>(start) + 1;
}

std::string CsvField(std::string_view text, int n, char sep) {
  if (text.empty() || n < 1) return {};
  size_t i = 0;
  for (int field = 1;; ++field) {
    size_t fieldStart = i;
    size_t scan = i;
    if (i < text.size() && text[i] == '"') {
      scan = i + 1;
      while (scan < text.size()) {
        if (text[scan] == '"') {
          if (scan + 1 < text.size() && text[scan + 1] == '"') {
            scan += 2;
            continue;
          }
          ++scan;
          break;
        }
        ++scan;
      }
    }
    size_t end = text.find(sep, scan);
    if (end == std::string_view::npos) end = text.size();
    if (field == n) {
      std::string_view raw = text.substr(fieldStart, end - fieldStart);
      if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::string(raw);
      std::string out;
      raw = raw.substr(1, raw.size() - 2);
      out.reserve(raw.size());
      for (size_t k = 0; k < raw.size(); ++k) {
        out.push_back(raw[k]);
        if (raw[k] == '"' && k + 1 < raw.size() && raw[k + 1] == '"') ++k;
      }
      return out;
    }
    if (end >= text.size()) return {};
    i = end + 1;
  }
}

std::string FetchToken(std::string& text, char sep) { return FetchTokenT(text, sep); }
std::u16string FetchToken(std::u16string& text, char16_t sep) { return FetchTokenT(text, sep); }

std::string AfterLastChar(std::string_view text, char ch) { return AfterLastCharT(text, ch); }
std::u16string AfterLastChar(std::u16string_view text, char16_t ch) {
  return AfterLastCharT(text, ch);
}

std::string LastToken(std::string_view text, char sep) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == sep) --end;
  if (end == 0) return {};
  if (end >= 2 && IsQuote(text[end - 1])) {
    size_t first = text.substr(0, end - 1).find(text[end - 1]);
    if (first != std::string_view::npos) {
      return std::string(text.substr(first + 1, end - 1 - (first + 1)));
    }
  }
  return AfterLastCharT(text, sep);
}

std::string FirstToken(std::string_view text) {
  if (text.empty()) return {};
  if (IsQuote(text[0])) {
    size_t close = text.find(text[0], 1);
    if (close != std::string_view::npos) return std::string(text.substr(1, close - 1));
  }
  return ExtractWordT(text, 1, ' ');
}

// ---- counting and searching

int CountChar(std::string_view text, char ch) { return CountCharT(text, ch); }
int CountChar(std::u16string_view text, char16_t ch) { return CountCharT(text, ch); }

int CountSubstr(std::string_view substr, std::string_view text) {
  if (substr.empty()) return 0;
  int count = 0;
  for (size_t p = text.find(substr); p != std::string_view::npos;
       p = text.find(substr, p + substr.size())) {
    ++count;
  }
  return count;
}

int PosWord(std::string_view text, std::string_view substr, bool caseSensitive, bool wholeWord) {
  return PosWordT(text, substr, caseSensitive, wholeWord);
}
int PosWord(std::u16string_view text, std::u16string_view substr, bool caseSensitive,
            bool wholeWord) {
  return PosWordT(text, substr, caseSensitive, wholeWord);
}

int LastPos(std::u16string_view substr, std::u16string_view text) {
  if (substr.empty()) return 0;
  size_t p = text.rfind(substr);
  return p == std::u16string_view::npos ? 0 : static_cast<int>(p) + 1;
}

bool StartsWith(std::u16string_view prefix, std::u16string_view text) {
  return !prefix.empty() && text.starts_with(prefix);
}

int PosTextFrom(std::string_view substr, std::string_view text, int start) {
  if (text.empty() || start < 1) return 0;
  size_t from = static_cast<size_t>(start) - 1;
  if (substr.empty()) return from <= text.size() ? start : 0;
  if (from >= text.size() || substr.size() > text.size() - from) return 0;
  for (size_t p = from; p + substr.size() <= text.size(); ++p) {
    size_t k = 0;
    while (k < substr.size() && FoldAscii(text[p + k]) == FoldAscii(substr[k])) ++k;
    if (k == substr.size()) return static_cast<int>(p) + 1;
  }
  return 0;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

bool HasCharFromSet(std::string_view text, const TCharSet& set) {
  for (char ch : text) {
    if (set.test(static_cast<unsigned char>(ch))) return true;
  }
  return false;
}

// ---- replacing

std::u16string ReplaceFirst(std::u16string_view oldText, std::u16string_view newText,
                            std::u16string_view text) {
  size_t p = oldText.empty() ? std::u16string_view::npos : text.find(oldText);
  if (p == std::u16string_view::npos) return std::u16string(text);
  std::u16string out(text.substr(0, p));
  out.append(newText);
  out.append(text.substr(p + oldText.size()));
  return out;
}

std::u16string ReplaceAll(std::u16string_view oldText, std::u16string_view newText,
                          std::u16string_view text, bool caseSensitive) {
  if (oldText.empty()) return std::u16string(text);
  // Lower-casing maps one code unit to one, so positions in the copies are positions in text.
  std::u16string lowText, lowOld;
  std::u16string_view hay = text, needle = oldText;
  if (!caseSensitive) {
    lowText = LowerCopy(text);
    lowOld = LowerCopy(oldText);
    hay = lowText;
    needle = lowOld;
  }
  std::u16string out;
  size_t from = 0;
  for (size_t p = hay.find(needle); p != std::u16string_view::npos; p = hay.find(needle, from)) {
    out.append(text.substr(from, p - from));
    out.append(newText);
    from = p + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

namespace {

// Each search runs on the rest of the text alone, so a match at the very start of the rest is
// not checked against the character before it.
template <typename C>
Str<C> ReplaceAllExT(SV<C> oldText, SV<C> newText, SV<C> text, bool caseSensitive, bool wholeWord) {
  if (oldText.empty()) return Str<C>(text);
  Str<C> lowText, lowOld;
  SV<C> hay = text, needle = oldText;
  if (!caseSensitive) {
    lowText = LowerCopy(text);
    lowOld = LowerCopy(oldText);
    hay = lowText;
    needle = lowOld;
  }
  Str<C> out;
  size_t rest = 0;
  for (;;) {
    size_t p = FindWord(hay.substr(rest), needle, wholeWord);
    if (p == SV<C>::npos) break;
    out.append(text.substr(rest, p));
    out.append(newText);
    rest += p + needle.size();
  }
  out.append(text.substr(rest));
  return out;
}

}  // namespace

std::string ReplaceAllEx(std::string_view oldText, std::string_view newText, std::string_view text,
                         bool caseSensitive, bool wholeWord) {
  return ReplaceAllExT(oldText, newText, text, caseSensitive, wholeWord);
}

std::u16string ReplaceAllEx(std::u16string_view oldText, std::u16string_view newText,
                            std::u16string_view text, bool caseSensitive, bool wholeWord) {
  if (!wholeWord) return ReplaceAll(oldText, newText, text, caseSensitive);
  std::string a =
      ReplaceAllEx(WideToAnsi(oldText), WideToAnsi(newText), WideToAnsi(text), caseSensitive, true);
  return AnsiToWide(a);
}

std::string ReplaceCharOutsideQuotes(std::string_view text, char ch, char newCh, bool stripQuotes) {
  std::string out;
  out.reserve(text.size());
  char open = 0;  // the quote character of the current stretch, 0 outside
  for (char c : text) {
    if (open == 0) {
      if (IsQuote(c)) {
        open = c;
        if (!stripQuotes) out.push_back(c);
      } else {
        out.push_back(c == ch ? newCh : c);
      }
    } else if (c == open) {
      open = 0;
      if (!stripQuotes) out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- quotes, paths and padding

std::string StripQuotes(std::string_view text) { return StripQuotesT(text); }
std::u16string StripQuotes(std::u16string_view text) { return StripQuotesT(text); }

std::string TrimText(std::string_view text) { return TrimTextT(text); }
std::u16string TrimText(std::u16string_view text) { return TrimTextT(text); }

std::string EnsureTrailingBackslash(std::string_view path) {
  std::string out = TrimText(path);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
  return out;
}

std::u16string ExcludeTrailingSlash(std::u16string_view path) {
  if (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) path.remove_suffix(1);
  return std::u16string(path);
}

std::u16string RepeatChar(char16_t ch, uint16_t count) { return std::u16string(count, ch); }

std::u16string PadZeros(std::u16string_view text, uint16_t width) {
  if (text.size() >= width) return std::u16string(text);
  std::u16string out(width - text.size(), u'0');
  out.append(text);
  return out;
}

}  // namespace orvik
