#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/codepage.h"

namespace orvik::platform {

namespace {

constexpr std::string_view kUtf16LEBom = "\xFF\xFE";
constexpr std::string_view kUtf16BEBom = "\xFE\xFF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Case folding of one Windows-1252 byte: ASCII letters, the Latin-1 letters and the four
// letter pairs Windows-1252 adds in 0x80-0x9F.
unsigned char FoldByte(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  switch (c) {
    case 0x8A:
    case 0x8C:
    case 0x8E:
      return static_cast<unsigned char>(c + 16);
    case 0x9F:
      return 0xFF;
    default:
      return c;
  }
}

// What one line of a profile file is.
enum class TLineKind { kOther, kSection, kKey };

struct TParsedLine {
  TLineKind FKind = TLineKind::kOther;
  std::string_view FName;   // section or key name
  std::string_view FValue;  // value of a key line (blanks trimmed, quotes kept)
};

TParsedLine ParseLine(std::string_view raw) {
  TParsedLine p;
  std::string_view line = TrimBlanks(raw);
  if (line.empty() || line[0] == ';') return p;
  if (line[0] == '[') {
    size_t close = line.find(']');
    std::string_view name =
        close == std::string_view::npos ? line.substr(1) : line.substr(1, close - 1);
    p.FKind = TLineKind::kSection;
    p.FName = TrimBlanks(name);
    return p;
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return p;
  p.FKind = TLineKind::kKey;
  p.FName = TrimBlanks(line.substr(0, eq));
  p.FValue = TrimBlanks(line.substr(eq + 1));
  return p;
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The message names the file and why: `detail`, or else the system's text of `sysError`.
[[noreturn]] void ThrowWriteError(std::string_view fileName, int sysError,
                                  std::string_view detail = {}) {
  std::string message = "Unable to write to " + std::string(fileName);
  if (!detail.empty()) {
    message += ": " + std::string(detail);
  } else if (sysError != 0) {
    message += ": " + std::string(std::strerror(sysError));
  }
  throw EIniFileException(message, sysError);
}

void CheckSectionName(std::string_view section, std::string_view fileName) {
  std::string_view t = TrimBlanks(section);
  if (t.empty() || HasLineBreak(section) || section.find(']') != std::string_view::npos) {
    ThrowWriteError(fileName, 0, "invalid section name \"" + std::string(section) + "\"");
  }
}

void CheckKeyName(std::string_view key, std::string_view fileName) {
  std::string_view t = TrimBlanks(key);
  if (t.empty() || t[0] == '[' || t[0] == ';' || HasLineBreak(key) ||
      key.find('=') != std::string_view::npos) {
    ThrowWriteError(fileName, 0, "invalid key name \"" + std::string(key) + "\"");
  }
}

// Writes within one process go through this lock so that two read-change-write rounds on the
// same file cannot lose each other's change.
std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

bool TryParseProfileInteger(std::string_view text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return false;
  uint64_t acc = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    acc = acc * (hex ? 16 : 10) + digit;
    if (acc > 0xFFFFFFFFull) return false;
  }
  if (hex) {
    uint32_t bits = static_cast<uint32_t>(acc);
    if (negative) bits = 0u - bits;
    value = static_cast<int32_t>(bits);
    return true;
  }
  if (negative) {
    if (acc > 0x80000000ull) return false;
    value = static_cast<int32_t>(-static_cast<int64_t>(acc));
  } else {
    if (acc > 0x7FFFFFFFull) return false;
    value = static_cast<int32_t>(acc);
  }
  return true;
}

int32_t ParseProfileIntLoose(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (IsBlank(text[i]) || text[i] == '\r' || text[i] == '\n')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t acc = 0;  // wraps like the system's 32-bit accumulator
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    acc = acc * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  if (negative) acc = 0u - acc;
  return static_cast<int32_t>(acc);
}

bool ProfileNamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldByte(static_cast<unsigned char>(a[i])) != FoldByte(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TIniDocument

TIniDocument TIniDocument::Parse(std::string_view content) {
  TIniDocument doc;
  constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
  if (content.substr(0, 2) == kUtf16LEBom || content.substr(0, 2) == kUtf16BEBom) {
    doc.FEncoding =
        content.substr(0, 2) == kUtf16LEBom ? TIniEncoding::kUtf16LE : TIniEncoding::kUtf16BE;
    doc.ParseUtf16(content.substr(2));
    return doc;
  }
  size_t pos = 0;
  // A UTF-8 byte-order mark (editors put one in front) is no part of the first line; it is
  // written back as it was found.
  if (content.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    doc.FEncoding = TIniEncoding::kUtf8Bom;
    pos = kUtf8Bom.size();
  }
  while (pos < content.size()) {
    size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      doc.FLines.push_back({std::string(content.substr(pos)), {}, TLineEnd::kNone});
      break;
    }
    TLineEnd lineEnd = content[end] == '\n' ? TLineEnd::kLf : TLineEnd::kCr;
    doc.FLines.push_back({std::string(content.substr(pos, end - pos)), {}, lineEnd});
    pos = end + 1;
    if (lineEnd == TLineEnd::kCr && pos < content.size() && content[pos] == '\n') {
      doc.FLines.back().FEnd = TLineEnd::kCrLf;
      ++pos;
    }
  }
  return doc;
}

void TIniDocument::ParseUtf16(std::string_view body) {
  const bool bigEndian = FEncoding == TIniEncoding::kUtf16BE;
  const size_t units = body.size() / 2;
  auto unitAt = [&](size_t i) {
    const auto first = static_cast<unsigned char>(body[2 * i]);
    const auto second = static_cast<unsigned char>(body[2 * i + 1]);
    return static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
  };
  auto addLine = [&](size_t first, size_t last, TLineEnd lineEnd) {
    std::u16string wide;
    wide.reserve(last - first);
    for (size_t i = first; i < last; ++i) wide.push_back(unitAt(i));
    TLine line;
    WideToCodePage(wide, kCodePageAnsi, line.FText);
    line.FOriginal = std::string(body.substr(2 * first, 2 * (last - first)));
    line.FEnd = lineEnd;
    FLines.push_back(std::move(line));
  };
  size_t pos = 0;
  while (pos < units) {
    size_t end = pos;
    while (end < units && unitAt(end) != u'\r' && unitAt(end) != u'\n') ++end;
    if (end == units) {
      addLine(pos, end, TLineEnd::kNone);
      break;
    }
    TLineEnd lineEnd = unitAt(end) == u'\n' ? TLineEnd::kLf : TLineEnd::kCr;
    if (lineEnd == TLineEnd::kCr && end + 1 < units && unitAt(end + 1) == u'\n') {
      lineEnd = TLineEnd::kCrLf;
    }
    addLine(pos, end, lineEnd);
    pos = end + (lineEnd == TLineEnd::kCrLf ? 2 : 1);
  }
  if (body.size() % 2 != 0) FOddByte = std::string(body.substr(body.size() - 1));
}

std::string TIniDocument::Serialize() const {
  auto endText = [](TLineEnd lineEnd) -> std::u16string_view {
    switch (lineEnd) {
      case TLineEnd::kCrLf:
        return u"\r\n";
      case TLineEnd::kLf:
        return u"\n";
      case TLineEnd::kCr:
        return u"\r";
      case TLineEnd::kNone:
        break;
    }
    return u"";
  };
  if (FEncoding == TIniEncoding::kUtf16LE || FEncoding == TIniEncoding::kUtf16BE) {
    const bool bigEndian = FEncoding == TIniEncoding::kUtf16BE;
    std::string out(bigEndian ? kUtf16BEBom : kUtf16LEBom);
    auto put = [&](std::u16string_view wide) {
      for (char16_t u : wide) {
        const auto high = static_cast<char>(u >> 8);
        const auto low = static_cast<char>(u & 0xFF);
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
      }
    };
    for (const TLine& l : FLines) {
      if (!l.FOriginal.empty()) {
        out += l.FOriginal;
      } else {
        std::u16string wide;
        CodePageToWide(l.FText, kCodePageAnsi, wide);
        put(wide);
      }
      put(endText(l.FEnd));
    }
    return out + FOddByte;
  }
  std::string out = FEncoding == TIniEncoding::kUtf8Bom ? "\xEF\xBB\xBF" : "";
  for (const TLine& l : FLines) {
    out += l.FText;
    for (char16_t u : endText(l.FEnd)) out += static_cast<char>(u);
  }
  return out;
}

TIniDocument::TLineEnd TIniDocument::UsualLineEnd() const {
  size_t counts[4] = {};
  for (const TLine& l : FLines) ++counts[static_cast<size_t>(l.FEnd)];
  TLineEnd usual = TLineEnd::kCrLf;
  size_t most = 0;
  // In file order, so that of two kinds met equally often the one met first wins.
  for (const TLine& l : FLines) {
    const size_t count = counts[static_cast<size_t>(l.FEnd)];
    if (l.FEnd != TLineEnd::kNone && count > most) {
      usual = l.FEnd;
      most = count;
    }
  }
  return usual;
}

void TIniDocument::InsertLine(size_t at, std::string text) {
  const TLineEnd lineEnd = UsualLineEnd();
  if (at > 0 && FLines[at - 1].FEnd == TLineEnd::kNone) FLines[at - 1].FEnd = lineEnd;
  FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(at), {std::move(text), {}, lineEnd});
}

bool TIniDocument::FindSection(std::string_view section, size_t& header, size_t& first,
                               size_t& last) const {
  std::string_view want = TrimBlanks(section);
  for (size_t i = 0; i < FLines.size(); ++i) {
    TParsedLine p = ParseLine(FLines[i].FText);
    if (p.FKind != TLineKind::kSection || !ProfileNamesEqual(p.FName, want)) continue;
    header = i;
    first = i + 1;
    last = first;
    while (last < FLines.size() && ParseLine(FLines[last].FText).FKind != TLineKind::kSection) {
      ++last;
    }
    return true;
  }
  return false;
}

std::optional<std::string> TIniDocument::ReadValue(std::string_view section,
                                                   std::string_view key) const {
  size_t header, first, last;
  if (!FindSection(section, header, first, last)) return std::nullopt;
  std::string_view want = TrimBlanks(key);
  for (size_t i = first; i < last; ++i) {
    TParsedLine p = ParseLine(FLines[i].FText);
    if (p.FKind == TLineKind::kKey && ProfileNamesEqual(p.FName, want)) return Unquote(p.FValue);
  }
  return std::nullopt;
}

std::string TIniDocument::ReadString(std::string_view section, std::string_view key,
                                     std::string_view def) const {
  std::optional<std::string> v = ReadValue(section, key);
  return v ? *v : std::string(def);
}

int32_t TIniDocument::ReadInteger(std::string_view section, std::string_view key,
                                  int32_t def) const {
  std::optional<std::string> v = ReadValue(section, key);
  int32_t result;
  if (v && TryParseProfileInteger(*v, result)) return result;
  return def;
}

bool TIniDocument::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

int32_t TIniDocument::ReadProfileInt(std::string_view section, std::string_view key,
                                     int32_t def) const {
  std::optional<std::string> v = ReadValue(section, key);
  if (!v || v->empty()) return def;
  return ParseProfileIntLoose(*v);
}

bool TIniDocument::SectionExists(std::string_view section) const {
  size_t header, first, last;
  return FindSection(section, header, first, last);
}

bool TIniDocument::ValueExists(std::string_view section, std::string_view key) const {
  return ReadValue(section, key).has_value();
}

std::vector<std::string> TIniDocument::ReadSections() const {
  std::vector<std::string> names;
  for (const TLine& l : FLines) {
    TParsedLine p = ParseLine(l.FText);
    if (p.FKind != TLineKind::kSection) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || ProfileNamesEqual(n, p.FName);
    if (!seen) names.emplace_back(p.FName);
  }
  return names;
}

std::vector<std::string> TIniDocument::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  size_t header, first, last;
  if (!FindSection(section, header, first, last)) return keys;
  for (size_t i = first; i < last; ++i) {
    TParsedLine p = ParseLine(FLines[i].FText);
    if (p.FKind != TLineKind::kKey) continue;
    bool seen = false;
    for (const std::string& k : keys) seen = seen || ProfileNamesEqual(k, p.FName);
    if (!seen) keys.emplace_back(p.FName);
  }
  return keys;
}

void TIniDocument::WriteString(std::string_view section, std::string_view key,
                               std::string_view value, std::string_view fileName) {
  CheckSectionName(section, fileName);
  CheckKeyName(key, fileName);
  if (HasLineBreak(value)) {
    ThrowWriteError(fileName, 0, "the value of " + std::string(key) + " holds a line break");
  }
  std::string_view keyName = TrimBlanks(key);
  size_t header, first, last;
  if (!FindSection(section, header, first, last)) {
    if (!FLines.empty() && !TrimBlanks(FLines.back().FText).empty()) InsertLine(FLines.size(), "");
    InsertLine(FLines.size(), "[" + std::string(TrimBlanks(section)) + "]");
    InsertLine(FLines.size(), std::string(keyName) + "=" + std::string(value));
    return;
  }
  for (size_t i = first; i < last; ++i) {
    TParsedLine p = ParseLine(FLines[i].FText);
    if (p.FKind == TLineKind::kKey && ProfileNamesEqual(p.FName, keyName)) {
      // The stored spelling of the key stays; a line that would not change is left as it was
      // read (in a UTF-16 file its characters outside the ANSI code page stay too).
      std::string text = std::string(p.FName) + "=" + std::string(value);
      if (text != FLines[i].FText) FLines[i] = {std::move(text), {}, FLines[i].FEnd};
      return;
    }
  }
  // A new key goes after the section's last non-blank line, before any blank separator.
  size_t at = last;
  while (at > first && TrimBlanks(FLines[at - 1].FText).empty()) --at;
  InsertLine(at, std::string(keyName) + "=" + std::string(value));
}

void TIniDocument::WriteInteger(std::string_view section, std::string_view key, int32_t value,
                                std::string_view fileName) {
  WriteString(section, key, std::to_string(value), fileName);
}

void TIniDocument::WriteBool(std::string_view section, std::string_view key, bool value,
                             std::string_view fileName) {
  WriteString(section, key, value ? "1" : "0", fileName);
}

void TIniDocument::DeleteKey(std::string_view section, std::string_view key) {
  size_t header, first, last;
  if (!FindSection(section, header, first, last)) return;
  std::string_view want = TrimBlanks(key);
  for (size_t i = last; i > first; --i) {
    TParsedLine p = ParseLine(FLines[i - 1].FText);
    if (p.FKind == TLineKind::kKey && ProfileNamesEqual(p.FName, want)) {
      FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
  }
}

void TIniDocument::EraseSection(std::string_view section) {
  size_t header, first, last;
  while (FindSection(section, header, first, last)) {
    FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(header),
                 FLines.begin() + static_cast<std::ptrdiff_t>(last));
  }
}

// ---------------------------------------------------------------------------------------------
// Files

bool ReadWholeFile(const std::string& fileName, std::string& content) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    // The caller reports errno: say what is wrong with something that is not a file.
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  content.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

int WriteFileAtomic(const std::string& name, std::string_view content, mode_t newFileMode,
                    std::string* detail) {
  // A symbolic link is written through: the file it points to is replaced, the link stays.
  std::string fileName = name;
  struct stat lst;
  if (::lstat(name.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return errno;
    fileName = resolved;
    std::free(resolved);
  }
  // The file being replaced: its owner, group and mode go to the new one.
  struct stat old;
  bool replacing = ::stat(fileName.c_str(), &old) == 0;
  if (!replacing && errno != ENOENT) return errno;
  std::string tmpl = fileName + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  };
  struct stat made;
  if (::fstat(fd, &made) != 0) return fail(errno);
  // The owner first: a change of owner clears the set-user and set-group bits, which the mode
  // then puts back. A process that may not give the file away (an agent that runs as another
  // user than the file's owner) leaves the old file as it is rather than take it over.
  if (replacing && (made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    const int err = errno;
    if (detail != nullptr) {
      *detail = "the file's owner (user " + std::to_string(old.st_uid) + ", group " +
                std::to_string(old.st_gid) + ") cannot be kept: " + std::strerror(err) +
                "; the file is left as it was";
    }
    return fail(err);
  }
  if (::fchmod(fd, replacing ? old.st_mode & 07777 : newFileMode) != 0) return fail(errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return err;
  }
  if (::rename(tmpl.c_str(), fileName.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return err;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// TIniFile

TIniDocument TIniFile::Snapshot() const {
  std::string content;
  if (!ReadWholeFile(FFileName, content)) return TIniDocument();
  return TIniDocument::Parse(content);
}

void TIniFile::Update(const std::function<void(TIniDocument&)>& change) const {
  std::lock_guard<std::mutex> lock(WriteMutex());
  std::string content;
  errno = 0;
  if (!ReadWholeFile(FFileName, content)) {
    const int readError = errno != 0 ? errno : EIO;
    // A file that exists but cannot be read must not be replaced by a blank one.
    if (::access(FFileName.c_str(), F_OK) == 0) ThrowWriteError(FFileName, readError);
    content.clear();
  }
  TIniDocument doc = TIniDocument::Parse(content);
  // No 8-bit text holds a zero byte: such a file is UTF-16 saved without its byte-order mark, or
  // no text at all, and a rewrite line by line would break it beyond repair.
  const bool utf16 =
      doc.Encoding() == TIniEncoding::kUtf16LE || doc.Encoding() == TIniEncoding::kUtf16BE;
  if (!utf16 && content.find('\0') != std::string::npos) {
    ThrowWriteError(FFileName, 0,
                    "the file holds bytes of value zero (0x00) and no byte-order mark, so it is "
                    "no text the agent can rewrite (save it as ANSI, UTF-8 or UTF-16 with a "
                    "byte-order mark)");
  }
  change(doc);
  // A settings file may hold passwords: one the agent creates is for its own user alone.
  std::string detail;
  int err = WriteFileAtomic(FFileName, doc.Serialize(), 0600, &detail);
  if (err != 0) ThrowWriteError(FFileName, err, detail);
}

std::optional<std::string> TIniFile::ReadValue(std::string_view section,
                                               std::string_view key) const {
  return Snapshot().ReadValue(section, key);
}
std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const {
  return Snapshot().ReadString(section, key, def);
}
int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  return Snapshot().ReadInteger(section, key, def);
}
bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return Snapshot().ReadBool(section, key, def);
}
int32_t TIniFile::ReadProfileInt(std::string_view section, std::string_view key,
                                 int32_t def) const {
  return Snapshot().ReadProfileInt(section, key, def);
}
bool TIniFile::SectionExists(std::string_view section) const {
  return Snapshot().SectionExists(section);
}
bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return Snapshot().ValueExists(section, key);
}
std::vector<std::string> TIniFile::ReadSections() const { return Snapshot().ReadSections(); }
std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  return Snapshot().ReadSection(section);
}

void TIniFile::WriteString(std::string_view section, std::string_view key,
                           std::string_view value) const {
  Update([&](TIniDocument& d) { d.WriteString(section, key, value, FFileName); });
}
void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) const {
  Update([&](TIniDocument& d) { d.WriteInteger(section, key, value, FFileName); });
}
void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) const {
  Update([&](TIniDocument& d) { d.WriteBool(section, key, value, FFileName); });
}
void TIniFile::DeleteKey(std::string_view section, std::string_view key) const {
  Update([&](TIniDocument& d) { d.DeleteKey(section, key); });
}
void TIniFile::EraseSection(std::string_view section) const {
  Update([&](TIniDocument& d) { d.EraseSection(section); });
}

}  // namespace orvik::platform
