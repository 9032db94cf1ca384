#include "peer/peer_codepage.h"

#include <cstdio>
#include <iostream>

#include "platform/codepage.h"

namespace orvik::peer {

namespace {

using namespace orvik::platform;

// The code point at text[i] (a surrogate pair taken whole) and the UTF-16 units it takes.
char32_t CodePointAt(std::u16string_view text, std::size_t i, std::size_t& units) {
  const char16_t u = text[i];
  units = 1;
  if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
      text[i + 1] <= 0xDFFF) {
    units = 2;
    return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
  }
  return u;
}

// The Windows-1252 text of wide through the code-page layer's conversion; false when a
// character was put in for one the code page lacks (the text differs with another stand-in).
bool ToWindows1252(std::u16string_view wide, std::string& ansi) {
  std::string other;
  WideToCodePage(wide, kCodePageAnsi, ansi, '\0');
  WideToCodePage(wide, kCodePageAnsi, other, '\1');
  return ansi == other;
}

// The first code point the conversion does not carry over whole: a character the code page
// lacks after composition, or a mark the conversion drops (one that composes with nothing, or
// any mark with CombiningMarks::kRefuse); 0 when there is none. The text is taken one code point
// at a time, each converted with the letter it may compose with: a code point that adds a
// character to the converted text begins a letter of its own, one that changes the last
// character was composed with it, and one that changes nothing was dropped.
char32_t FirstNotCarried(std::u16string_view wide, CombiningMarks marks) {
  std::size_t start = 0;  // where the letter being composed begins
  char32_t letter = 0;
  std::string done;  // the converted text of wide[start, i)
  bool whole = true;  // whether done lacks nothing
  std::size_t units = 1;
  for (std::size_t i = 0; i < wide.size(); i += units) {
    const char32_t c = CodePointAt(wide, i, units);
    std::string now;
    const bool nowWhole = ToWindows1252(wide.substr(start, i + units - start), now);
    if (now.size() > done.size()) {  // c begins a letter: the one before is complete
      if (!whole) return letter;
      start = i;
      letter = c;
      whole = ToWindows1252(wide.substr(i, units), done);
      continue;
    }
    // A mark dropped from a letter the code page lacks leaves that letter lacking.
    if (now == done || marks == CombiningMarks::kRefuse) return whole ? c : letter;
    done = std::move(now);
    whole = nowWhole;
  }
  return whole ? 0 : letter;
}

}  // namespace

bool ConvertUtf8ToWindows1252(std::string& text, std::string_view what, CombiningMarks marks) {
  const std::u16string wide = Utf8Decode(text);
  // The decoder is strict: only valid UTF-8 comes back unchanged through it.
  const std::string again = Utf8Encode(wide);
  if (again != text) {
    std::size_t at = 0;
    while (at < text.size() && at < again.size() && text[at] == again[at]) ++at;
    std::cerr << "orvik_peer: the " << what << " is not UTF-8 text (byte " << at + 1
              << "): give it as UTF-8\n";
    return false;
  }
  if (const char32_t lacking = FirstNotCarried(wide, marks); lacking != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(lacking));
    std::cerr << "orvik_peer: the " << what << " holds " << code
              << ", a character Windows-1252 lacks (the agent reads Windows-1252 text)\n";
    return false;
  }
  ToWindows1252(wide, text);
  return true;
}

std::string EscapeWindows1252(std::string_view text) {
  std::u16string wide;
  CodePageToWide(text, kCodePageAnsi, wide);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const char16_t c = wide[i];
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    } else {
      out += Utf8Encode(std::u16string_view(&c, 1));
    }
  }
  return out;
}

}  // namespace orvik::peer
