#include "snmp/snmp_texts.h"

#include <charconv>
#include <string_view>

#include "common/text.h"

namespace orvik {

namespace {

std::u16string Digits(int value, size_t width) {
  std::u16string out;
  for (char c : std::to_string(value)) out += static_cast<char16_t>(c);
  while (out.size() < width) out.insert(out.begin(), u'0');
  return out;
}

// 1-based position of what in text, 0 when absent.
size_t Pos(std::u16string_view what, std::u16string_view text) {
  const size_t p = text.find(what);
  return p == std::u16string_view::npos ? 0 : p + 1;
}

// At most 100 characters of text from the 1-based position p (positions below 1 read as 1).
std::u16string CopyFrom(const std::u16string& text, ptrdiff_t p) {
  if (p < 1) p = 1;
  if (static_cast<size_t>(p) > text.size()) return {};
  return text.substr(static_cast<size_t>(p - 1), 100);
}

std::u16string Word(std::u16string_view text, int n) { return ExtractWord(text, n, u' '); }

std::u16string TrimBlanks(std::u16string s) {
  const size_t first = s.find_first_not_of(u' ');
  if (first == std::u16string::npos) return {};
  return s.substr(first, s.find_last_not_of(u' ') - first + 1);
}

// An arc of a dotted identifier: the run time's 64-bit integer conversion (optional sign,
// decimal, or hex after "$" or "0x"), kept in 32 bits.
bool ArcToInt(std::u16string_view arc, int32_t& out) {
  std::string text;
  for (char16_t c : arc) {
    if (c > 0x7F) return false;
    text += static_cast<char>(c);
  }
  std::string_view v = text;
  bool negative = false;
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (!v.empty() && v.front() == '$') {
    base = 16;
    v.remove_prefix(1);
  } else if (v.size() > 1 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  if (v.empty()) return false;
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), mag, base);
  if (ec != std::errc() || ptr != v.data() + v.size()) return false;
  if (base == 10 && mag > (negative ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL)) return false;
  const uint64_t value = negative ? 0 - mag : mag;
  out = static_cast<int32_t>(static_cast<uint32_t>(value));
  return true;
}

}  // namespace

std::u16string DateAndTimeToText(const std::u16string& value) {
  if (value.size() != 8 && value.size() != 11) return {};
  auto octet = [&value](size_t k) { return static_cast<int>(value[k - 1] & 0xFF); };
  const int year = octet(1) * 256 + octet(2);
  if (year == 0 || year == 1) return {};
  std::u16string out = PadZeros(Digits(year, 1), 4);
  out += kSnmpDateSeparator;
  out += Digits(octet(3), 2);
  out += kSnmpDateSeparator;
  out += Digits(octet(4), 2);
  out += u' ';
  out += Digits(octet(5), 2);
  out += kSnmpTimeSeparator;
  out += Digits(octet(6), 2);
  return out;
}

std::u16string OsNameFromSysDescr(const std::u16string& sysDescr) {
  std::u16string t = sysDescr;
  bool found = false;
  size_t i = 0;

  if (const size_t p = Pos(u"Software: Windows", t); p > 0) {
    t.erase(0, std::min(t.size(), p + 9));
    if (const size_t q = Pos(u"Version ", t); q > 0) {
      t = u"Windows " + Word(CopyFrom(t, static_cast<ptrdiff_t>(q + 8)), 1);
      found = true;
    }
  }
  if (!found && (i = Pos(u"Linux", t)) > 0) {
    t = u"Linux " + Word(CopyFrom(t, static_cast<ptrdiff_t>(i)), 3);
    found = true;
  }
  if (!found && (i = Pos(u"HP-UX", t)) > 0) {
    t = u"HP-UX " + Word(CopyFrom(t, static_cast<ptrdiff_t>(i)), 3);
    found = true;
  }
  if (!found && (i = Pos(u"AIX release", t)) > 0) {
    t = CopyFrom(t, static_cast<ptrdiff_t>(i));
    t = u"AIX " + TrimBlanks(ExtractWord(t, 2, u':').substr(0, 2)) + u"." +
        TrimBlanks(ExtractWord(t, 1, u':').substr(0, 2));
    found = true;
  }
  if (!found && (i = Pos(u"AIX version:", t)) > 0) {
    t = u"AIX " + Word(CopyFrom(t, static_cast<ptrdiff_t>(i)), 3);
    found = true;
  }
  if (!found && (i = Pos(u"VMware ", t)) > 0) {
    const std::u16string c = CopyFrom(t, static_cast<ptrdiff_t>(i));
    t = u"VMware " + Word(c, 2) + Word(c, 3);
    found = true;
  }
  if (!found && Pos(u"Sun", t) == 1) {
    t = u"SunOS " + Word(CopyFrom(t, 1), 3);
    found = true;
  }
  if (!found && Pos(u"Cisco", t) == 1 && (i = Pos(u"Version ", t)) > 0) {
    t = u"Cisco " + Word(CopyFrom(t, static_cast<ptrdiff_t>(i)), 2);
    found = true;
  }
  if (!found && Pos(u"Darwin", t) == 1) {
    t = u"MacOS " + Word(t, 3);
    found = true;
  }
  if (!found && Pos(u"FreeBSD", t) > 0 && (i = Pos(u"-RELEASE", t)) > 0) {
    t = u"FreeBSD " + Word(CopyFrom(t, static_cast<ptrdiff_t>(i) - 7), 2);
    found = true;
  }
  if (!found) {
    const std::u16string w2 = Word(t, 2);
    if (w2 == u"Windows" || w2 == u"Windows(R)") t = u"Windows " + Word(t, 3);
  }

  if (!t.empty() && std::u16string_view(u",-:;").find(t.back()) != std::u16string_view::npos) {
    t.pop_back();
  }
  if (!t.empty() && (t.back() == u'"' || t.back() == u'\'') && t.front() != t.back()) {
    t.pop_back();
  }
  return t;
}

TOidArray ParseOid(const std::u16string& oid) {
  TOidArray arcs{};
  auto fail = [&oid]() { throw EOidError("incorrect OID value `" + WideToAnsi(oid) + "`"); };
  std::u16string_view rest = oid;
  size_t filled = 0;
  while (filled < kMaxOidArcs - 1 && !rest.empty()) {
    const size_t dot = rest.find(u'.');
    if (dot == std::u16string_view::npos) break;
    if (!ArcToInt(rest.substr(0, dot), arcs[filled])) fail();
    ++filled;
    rest.remove_prefix(dot + 1);
  }
  if (!rest.empty() && !ArcToInt(rest, arcs[filled])) fail();
  return arcs;
}

bool IsValidOid(const std::u16string& oid) {
  if (oid.size() < 2 || oid.back() == u'.') return false;
  for (size_t i = 0; i < oid.size(); ++i) {
    const char16_t c = oid[i];
    if (c == u'.') {
      if (i > 0 && oid[i - 1] == u'.') return false;
    } else if (c < u'0' || c > u'9') {
      return false;
    }
  }
  return true;
}

}  // namespace orvik
