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

// Whether the characters come back from Windows-1252 as they were.
bool SurvivesWindows1252(std::u16string_view wide, std::string& ansi) {
  std::u16string back;
  return WideToCodePage(wide, kCodePageAnsi, ansi) && CodePageToWide(ansi, kCodePageAnsi, back) &&
         back == wide;
}

}  // namespace

bool ConvertUtf8ToWindows1252(std::string& text, std::string_view what) {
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
  std::string ansi;
  if (SurvivesWindows1252(wide, ansi)) {
    text = ansi;
    return true;
  }
  // Name the first character that does not come back (a mark the code page composes with its
  // letter comes back composed, which is not what was given either).
  std::size_t units = 1;
  char32_t lacking = 0;
  for (std::size_t i = 0; i < wide.size(); i += units) {
    const char32_t c = CodePointAt(wide, i, units);
    std::string one;
    if (!SurvivesWindows1252(std::u16string_view(wide).substr(i, units), one)) {
      lacking = c;
      break;
    }
  }
  char code[16] = "";
  if (lacking != 0) std::snprintf(code, sizeof code, " U+%04X,", static_cast<unsigned>(lacking));
  std::cerr << "orvik_peer: the " << what << " holds" << (lacking != 0 ? code : "")
            << " a character Windows-1252 lacks (the agent reads Windows-1252 text)\n";
  return false;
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
