#include "checks/host/text_log_check.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "checks/host/encoded_text.h"
#include "checks/host/host_config.h"
#include "checks/host/host_files.h"
#include "checks/host/file_count.h"
#include "checks/net/target_host.h"
#include "common/expressions.h"
#include "common/url_text.h"
#include "common/file_info.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/request_text.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/host_paths.h"
#include "platform/os_files.h"

namespace orvik {

namespace {

constexpr int kOpenAttempts = 3;
constexpr auto kOpenPause = std::chrono::milliseconds(200);
constexpr size_t kMatchedLineLimit = 1024;

// A filter ready to test lines: its text in UTF-16 and, for the expression modes, its list.
struct TLineFilter {
  TTextLogFilter Filter;
  std::u16string Text;
  TRpnList Rpn;
  std::vector<size_t> DataOperands;  // entries that stand for the line (tllExpr2)

  // 0 when the line does not match, else the 1-based position the offset is counted from.
  int Match(const std::u16string& line, const std::string& ansiLine, bool wide) {
    switch (Filter.LookMode) {
      case tllString:
        return wide ? PosWord(line, Text, Filter.MatchCase, Filter.WholeWord)
                    : PosWord(ansiLine, Filter.LookFor, Filter.MatchCase, Filter.WholeWord);
      case tllExpression: {
        int position = 0;
        return EvalTextRpn(line, Rpn, Filter.MatchCase, Filter.WholeWord, position) ? 1 : 0;
      }
      default: {
        for (size_t i : DataOperands) Rpn[i].Text = line;
        std::u16string message;
        return EvalExpression(Rpn, message) ? 1 : 0;
      }
    }
  }
};

TLineFilter PrepareFilter(const TTextLogFilter& filter, bool wide) {
  TLineFilter f;
  f.Filter = filter;
  f.Text = wide ? HexToWide(filter.LookFor) : AnsiToWide(filter.LookFor);
  if (filter.LookMode == tllExpression) {
    InfixToRpn(f.Text, &f.Rpn, ConditionPriorities);
  } else if (filter.LookMode == tllExpr2) {
    InfixToRpn(f.Text, &f.Rpn, ExpressionPriorities);
    for (size_t i = 0; i < f.Rpn.size(); ++i) {
      if (!f.Rpn[i].IsOperator &&
          LocaleLower(StripQuotes(std::u16string_view(f.Rpn[i].Text))) == u"%data%") {
        f.DataOperands.push_back(i);
      }
    }
  }
  return f;
}

// Finds the places where an 8-bit needle may start, sixteen bytes at a time: a place qualifies
// when its byte and the byte at the needle's last position belong to the needle's first and last
// byte (in either case when the search ignores case), and the whole needle then compares equal
// under the same folding. The line matcher still decides; this only skips the lines that cannot
// match, which in a log are nearly all of them.
class TNeedleScan {
 public:
  TNeedleScan(std::string_view needle, bool matchCase) : FNeedle(needle) {
    for (int i = 0; i < 256; ++i) {
      FFold[static_cast<size_t>(i)] = matchCase
          ? static_cast<unsigned char>(i)
          : static_cast<unsigned char>(LocaleLower(static_cast<char>(i)));
    }
    if (!needle.empty()) {
      ByteClass(static_cast<unsigned char>(needle.front()), FFirst);
      ByteClass(static_cast<unsigned char>(needle.back()), FLast);
    }
  }

  // The first place at or after `from` where the needle may start; npos when there is none.
  size_t Next(std::string_view text, size_t from) const {
    const size_t m = FNeedle.size();
    if (m == 0 || text.size() < m) return std::string_view::npos;
    const size_t lastStart = text.size() - m;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text.data());
    const V16 first0 = Splat(FFirst[0]), first1 = Splat(FFirst[1]);
    const V16 last0 = Splat(FLast[0]), last1 = Splat(FLast[1]);
    auto hitsAt = [&](size_t at) {
      V16 head, tail;
      std::memcpy(&head, t + at, 16);
      std::memcpy(&tail, t + at + m - 1, 16);
      return ((head == first0) | (head == first1)) & ((tail == last0) | (tail == last1));
    };
    size_t i = from;
    for (; i + 32 <= lastStart + 1; i += 32) {
      const auto a = hitsAt(i), b = hitsAt(i + 16);
      uint64_t lanes[4];
      std::memcpy(lanes, &a, 16);
      std::memcpy(lanes + 2, &b, 16);
      if ((lanes[0] | lanes[1] | lanes[2] | lanes[3]) == 0) continue;
      for (int quarter = 0; quarter < 4; ++quarter) {
        uint64_t bits = lanes[quarter];
        while (bits != 0) {
          const int lane = __builtin_ctzll(bits) / 8;
          const size_t at = i + static_cast<size_t>(quarter * 8 + lane);
          if (Equal(t + at)) return at;
          bits &= ~(uint64_t{0xFF} << (lane * 8));
        }
      }
    }
    for (; i <= lastStart; ++i) {
      if (Equal(t + i)) return i;
    }
    return std::string_view::npos;
  }

 private:
  typedef unsigned char V16 __attribute__((vector_size(16)));
  static V16 Splat(unsigned char c) {
    V16 v;
    for (int k = 0; k < 16; ++k) v[k] = c;
    return v;
  }
  // The byte and the other byte, if any, that folds to the same value (the 8-bit code page pairs
  // each letter with at most one other).
  void ByteClass(unsigned char c, std::array<unsigned char, 2>& out) const {
    out = {c, c};
    for (int b = 0; b < 256; ++b) {
      if (b != c && FFold[static_cast<size_t>(b)] == FFold[c]) out[1] = static_cast<unsigned char>(b);
    }
  }
  bool Equal(const unsigned char* at) const {
    for (size_t k = 0; k < FNeedle.size(); ++k) {
      if (FFold[at[k]] != FFold[static_cast<unsigned char>(FNeedle[k])]) return false;
    }
    return true;
  }

  std::string FNeedle;
  std::array<unsigned char, 256> FFold{};
  std::array<unsigned char, 2> FFirst{}, FLast{};
};

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Searches 8-bit lines for plain strings, a buffer of whole lines at a time, with the same
// results and positions as the line reader: a line's match position counts from just after the
// first line end that follows the previous line's text. Returns false when a line grows past the
// longest line the reader keeps; `position` then stands where the line reader goes on.
bool ScanPlainLines(TReadFile& file, TLineFilter& f1, TLineFilter* f2, bool allMatches,
                    int64_t& position, int64_t& result, bool& foundByFilter1,
                    std::u16string& matched) {
  constexpr size_t kChunk = 128 << 10;  // read and searched while still in the cache
  constexpr size_t kMaxLine = 1 << 20;  // the line reader's default
  const TNeedleScan scan1(f1.Filter.LookFor, f1.Filter.MatchCase);
  std::optional<TNeedleScan> scan2;
  if (f2) scan2.emplace(f2->Filter.LookFor, f2->Filter.MatchCase);
  // buf[0] is always the first byte after a line end (or the first byte read).
  // Not cleared: only what is read into it is looked at, and a cleared megabyte costs more than
  // the search of a small run.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kMaxLine + 2 * kChunk);
  char* const buf = buffer.get();
  size_t length = 0;
  int64_t base = position;  // the file offset of buf[0]
  const std::u16string unused;
  for (;;) {
    if (length > kMaxLine) return false;
    const size_t n = file.Read(buf + length, kChunk);
    if (n == 0) return true;  // a last line without its end waits for the next run
    length += n;
    size_t cut = length;
    while (cut > 0 && !IsLineEnd(buf[cut - 1])) --cut;
    if (cut == 0) continue;
    const std::string_view region(buf, cut);
    size_t from = 0;
    for (;;) {
      size_t p = scan1.Next(region, from);
      if (scan2) p = std::min(p, scan2->Next(region, from));
      if (p == std::string_view::npos) break;
      size_t start = p;
      while (start > 0 && !IsLineEnd(region[start - 1])) --start;
      size_t end = p;
      while (!IsLineEnd(region[end])) ++end;  // the region ends with a line end
      size_t text = start;
      while (text > 0 && IsLineEnd(region[text - 1])) --text;
      const int64_t lineBefore = text > 0 ? base + static_cast<int64_t>(text) + 1 : position;
      const std::string raw(region.substr(start, std::min(end - start, kMaxLine)));
      int m = f1.Match(unused, raw, false);
      const bool byFirst = m != 0;
      if (m == 0 && f2) m = f2->Match(unused, raw, false);
      if (m != 0) {
        foundByFilter1 = byFirst;
        result = lineBefore + m;
        matched = AnsiToWide(raw).substr(0, kMatchedLineLimit);
        if (!allMatches) {
          position = base + static_cast<int64_t>(end) + 1;
          return true;
        }
      }
      from = end;
    }
    size_t text = cut;
    while (text > 0 && IsLineEnd(region[text - 1])) --text;
    if (text > 0) position = base + static_cast<int64_t>(text) + 1;
    std::memmove(buf, buf + cut, length - cut);
    length -= cut;
    base += static_cast<int64_t>(cut);
  }
}

std::string BareName(const std::string& path) {
  const size_t sep = LastSeparator(path);
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

}  // namespace

int64_t SearchTextLog(const std::string& path, int encoding, TTextLogState& state,
                      const TTextLogFilter& filter1, const TTextLogFilter& filter2, bool useFilter2,
                      bool allMatches, bool& foundByFilter1, std::u16string& matched,
                      std::string& error, int64_t& fileSize) {
  const bool wide = encoding != 0;
  if (wide) CheckTextEncoding(encoding);
  error.clear();
  std::string local;
  if (!LocalFileExists(path, local)) {
    error = "File \"" + BareName(path) + "\" not found";
    return -1;
  }
  try {
    TReadFile file;
    bool opened = false;
    for (int attempt = 1; attempt <= kOpenAttempts && !opened; ++attempt) {
      std::string why;
      opened = file.TryOpen(local, path, why);
      if (!opened) std::this_thread::sleep_for(kOpenPause);
    }
    if (!opened) {
      error = "Cannot open file";
      return -1;
    }
    const int64_t size = file.Size();
    const int64_t stamp = GetFileTimeStamp(local);
    if (state.Size != 0 && size == state.Size && state.Stamp != 0 && stamp == state.Stamp) {
      return 0;  // unchanged since the last run
    }
    int64_t result = 0;
    if (state.Size == 0) {
      state.Position = size - 1;  // the first run only fixes where the next one starts
    } else {
      if (size < state.Position) state.Position = 0;  // truncated or replaced by a shorter file
      const int unit = EncodingUnitSize(encoding);
      if (wide) state.Position -= state.Position % unit;
      if (state.Position < 0) state.Position = 0;
      if (!file.Seek(state.Position)) {
        error = GetSysErrorTextA(static_cast<uint32_t>(errno));
        return -1;
      }
      TLineFilter f1 = PrepareFilter(filter1, wide);
      std::optional<TLineFilter> f2;
      if (useFilter2) f2 = PrepareFilter(filter2, wide);
      // 8-bit lines searched for plain strings are never converted to UTF-16, and are searched a
      // buffer at a time.
      const bool plain =
          !wide && f1.Filter.LookMode == tllString && (!f2 || f2->Filter.LookMode == tllString);
      const bool scanned = plain && ScanPlainLines(file, f1, f2 ? &*f2 : nullptr, allMatches,
                                                   state.Position, result, foundByFilter1, matched);
      // A line too long for that buffer: the line reader goes on from the last whole line.
      if (!scanned && plain && !file.Seek(state.Position)) {
        error = GetSysErrorTextA(static_cast<uint32_t>(errno));
        return -1;
      }
      TLogLineReader reader([&](char* buffer, size_t count) { return file.Read(buffer, count); },
                            wide ? encoding : teAscii);
      std::string raw;
      std::u16string line;
      int64_t consumed = 0;
      while (!scanned && reader.Next(raw, consumed)) {
        const int64_t before = state.Position;
        state.Position += consumed;
        if (!plain) line = wide ? DecodeLineUnits(raw, encoding) : AnsiToWide(raw);
        int m = f1.Match(line, raw, wide);
        bool byFirst = m != 0;
        if (m == 0 && f2) m = f2->Match(line, raw, wide);
        if (m == 0) continue;
        foundByFilter1 = byFirst;
        result = before + static_cast<int64_t>(m) * unit;
        matched = (plain ? AnsiToWide(raw) : line).substr(0, kMatchedLineLimit);
        if (!allMatches) break;
      }
    }
    if (allMatches || result == 0) {
      state.Size = size;
      state.Stamp = stamp;
    }
    fileSize = size;
    return result;
  } catch (const EMathError& e) {
    error = WideToAnsi(e.WideMessage());
    return -1;
  } catch (const std::exception& e) {
    error = e.what();
    return -1;
  }
}

TTextLogFilter ParseTextLogFilter(const std::string& params, int n, bool wide) {
  TTextLogFilter filter;
  filter.LookFor = wide ? GetLineN(params, n, true) : UnescapeCRLF(GetLineN(params, n, true));
  int32_t mode = -1;
  if (!StrToIntStrict(GetLineN(params, n + 1, true), mode)) mode = -1;
  if (mode < 0 || mode > 2) throw EOrvikError("invalid search mode");
  filter.LookMode = static_cast<TTextLogLookMode>(mode);
  filter.MatchCase = FlagToBool(GetLineN(params, n + 2, true));
  filter.WholeWord = FlagToBool(GetLineN(params, n + 3, true));
  return filter;
}

void HandleTextLog(std::string& reply, const std::string& params, TTestHostRec& host, bool wide) {
  if (!AgentFlagByKey(false, "TextLog")) {
    reply = "600\noperation is not allowed";
    return;
  }
  std::string path = GetLineN(params, 1, true);
  TTextLogState state;
  bool allMatches = false, useFilter2 = false;
  TTextLogFilter filter1, filter2;
  int k = 0;
  int64_t encoding = 0;
  try {
    if (!StrToIntStrict(GetLineN(params, 2, true), state.Position) ||
        !StrToIntStrict(GetLineN(params, 3, true), state.Size) ||
        !StrToIntStrict(GetLineN(params, 4, true), state.Stamp)) {
      throw EOrvikError("bad number");
    }
    allMatches = FlagToBool(GetLineN(params, 5, true));
    filter1 = ParseTextLogFilter(params, 6, wide);
    useFilter2 = GetLineN(params, 10, true) == "1";
    if (useFilter2) {
      filter2 = ParseTextLogFilter(params, 11, wide);
      k = 4;
    }
    if (wide && !StrToIntStrict(GetLineN(params, 17 + k, true), encoding)) {
      throw EOrvikError("bad number");
    }
  } catch (const std::exception&) {
    reply = "501\nWrong parameter";
    return;
  }
  if (FlagToBool(GetLineN(params, 16 + k, true))) path = ExpandFileMacros(path);
  host.FUser.clear();
  host.FPswd.clear();
  ParseConnectAs(params, 11 + k, host.FUser, host.FPswd, AnsiToWide(path));
  platform::TShareAccountScope account(host.FUser);
  host.Fhost = HostFromPath(path);
  host.NewIP = ResolveTargetHost(host.Fhost);

  const int code = wide ? static_cast<int>(encoding & 0xFF) : 0;
  if (wide && (code < teUtf8 || code > teUtf32BE)) {
    reply = "301\nInvalid text encoding mode";
    return;
  }
  // The name as stored on disk, when the file exists.
  std::string diskPath;
  std::string local;
  if (LocalFileExists(path, local)) {
    const size_t sep = LastSeparator(path);
    const std::string folder = sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
    diskPath =
        folder + Utf8ToAnsi(GetDiskFileName(local).substr(platform::FolderPart(local).size()));
  }
  if (diskPath.empty()) {
    reply = "301\n";  // no such file (or a folder): the server expects no text here
    return;
  }
  bool byFirst = false;
  std::u16string matched;
  std::string error;
  int64_t fileSize = 0;
  const int64_t result = SearchTextLog(diskPath, code, state, filter1, filter2, useFilter2,
                                       allMatches, byFirst, matched, error, fileSize);
  if (result == -1) {
    reply = "301\n" + error;
    return;
  }
  auto head = [&](int64_t r, const std::u16string& line) {
    return "200\n" + std::to_string(r) + "\n" +
           (wide ? WideToHex(line) : EscapeCRLF(WideToAnsi(line))) + "\n";
  };
  auto tail = [&](const TTextLogState& s, int64_t size, bool first) {
    std::string text;
    for (int64_t value : {s.Position, s.Size, s.Stamp, size}) text += "\n" + std::to_string(value);
    text += std::string("\n") + BoolToFlag(first) + "\n";
    return text + EscapeCRLF(diskPath);
  };
  if (allMatches) {
    reply = head(result, matched) + "0" + tail(state, fileSize, byFirst);
    return;
  }
  // First-match mode: a second run tells whether more matches follow.
  TTextLogState next = state;
  bool byFirst2 = false;
  std::u16string matched2;
  std::string error2;
  int64_t fileSize2 = fileSize;  // an unchanged file leaves it as the first run set it
  const int64_t second = SearchTextLog(diskPath, code, next, filter1, filter2, useFilter2, false,
                                       byFirst2, matched2, error2, fileSize2);
  if (second != 0 && second != -1) {
    reply = head(result, matched) + "1" + tail(state, fileSize, byFirst);
  } else {
    reply = head(result, matched) + "0" + tail(next, fileSize2, byFirst);
  }
}

}  // namespace orvik
