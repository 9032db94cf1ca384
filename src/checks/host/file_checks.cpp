#include "checks/host/file_checks.h"

#include <nettle/md5.h>
#include <nettle/sha2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "checks/host/encoded_text.h"
#include "checks/host/host_config.h"
#include "checks/host/host_files.h"
#include "checks/host/file_count.h"
#include "checks/net/target_host.h"
#include "common/crc32.h"
#include "common/url_text.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/request_text.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/host_paths.h"

namespace orvik {

namespace {

constexpr size_t kCrcBlock = 49152;
constexpr size_t kHashBlock = 1 << 20;
constexpr size_t kTextPiece = 65536;
constexpr size_t kWidePiece = 32768;
constexpr size_t kCompareBlock = 20480;
constexpr int64_t kMaxSecondFile = 8388608;

std::mutex gFtpLock;
TRunFtpTest gRunFtpTest;

// Opens a request path; throws EFOpenError naming it.
void OpenPath(TReadFile& file, const std::string& path) {
  std::string local;
  if (!MapRequestPath(path, local)) {
    throw EFOpenError("Cannot open file \"" + path + "\". " + GetSysErrorTextA(ENOENT));
  }
  file.Open(local, path);
}

template <typename C>
C LowerChar(C c) {
  return LocaleLower(c);
}

// Searches a text in consecutive pieces of a file's text. A piece is searched behind the tail
// of the one before, so a match across their boundary is found. With whole words a match that
// ends the data read so far is judged once the character after it has arrived (or the data
// has ended), and the tail keeps one character more than the text, so that the character
// before such a match is still there.
template <typename C>
class TPieceSearch {
 public:
  using S = std::basic_string<C>;
  TPieceSearch(S text, bool matchCase, bool wholeWord)
      : FText(std::move(text)), FMatchCase(matchCase), FWholeWord(wholeWord) {
    if (!FMatchCase) {
      for (auto& c : FText) c = LowerChar(c);
    }
  }

  // True when a counted match was found in the data so far.
  bool Feed(S piece) {
    if (!FMatchCase) {
      for (auto& c : piece) c = LowerChar(c);
    }
    S buffer = FTail + piece;
    const bool fullTail = FTail.size() == FText.size() + 1;
    FDeferred = false;
    const size_t n = FText.size();
    for (size_t p = buffer.find(FText); p != S::npos; p = buffer.find(FText, p + 1)) {
      if (!FWholeWord) return true;
      if (p == 0 && fullTail) continue;  // judged with the piece before
      const bool before = p > 0 && IsLocaleAlnum(buffer[p - 1]);
      if (before) continue;
      if (p + n == buffer.size()) {
        FDeferred = true;  // the character after it is still unread
        continue;
      }
      if (!IsLocaleAlnum(buffer[p + n])) return true;
    }
    const size_t keep = std::min(buffer.size(), n + 1);
    FTail = buffer.substr(buffer.size() - keep);
    return false;
  }
  // At the end of the data: a match waiting for its next character counts.
  bool Finish() const { return FDeferred; }

 private:
  S FText;
  bool FMatchCase, FWholeWord;
  S FTail;
  bool FDeferred = false;
};

std::string LowerHex(const uint8_t* digest, size_t size) {
  std::string hex = BytesToHex(std::string_view(reinterpret_cast<const char*>(digest), size));
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

bool RegularFileExists(const std::string& path) {
  std::string local;
  return LocalFileExists(path, local);
}

const char* const kNoFile = "File doesn`t exist";

}  // namespace

bool GetFileInfo(std::string& path, int64_t& size, TDateTime& created, TDateTime& written) {
  size = 0;
  created = written = 0;
  std::string p = path;
  if (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  const size_t sep = LastSeparator(p);
  if (sep == std::string::npos) return false;
  const std::string folder = p.substr(0, sep + 1), name = p.substr(sep + 1);
  std::string local;
  if (name.empty() || !MapRequestPath(folder, local)) return false;
  std::optional<platform::TDirEntry> found;
  platform::ListFolderEntries(local, AnsiToUtf8(name), [&](const platform::TDirEntry& e) {
    found = e;
    return false;
  });
  if (!found) return false;
  size = found->FSize;
  created = LocalDateTimeOf(found->FCreateTime);
  written = LocalDateTimeOf(found->FWriteTime);
  if (name.find_first_of("*?") != std::string::npos) path = folder + Utf8ToAnsi(found->FName);
  return true;
}

uint32_t FileCrc32(const std::string& path) {
  TReadFile file;
  OpenPath(file, path);
  uint32_t crc;
  Crc32Init(crc);
  std::vector<char> block(kCrcBlock);
  while (size_t n = file.Read(block.data(), block.size())) {
    Crc32Update(crc, block.data(), static_cast<int32_t>(n));
  }
  return crc;
}

std::string FileHashHex(const std::string& path, int mode) {
  TReadFile file;
  OpenPath(file, path);
  // Not cleared: each block is read before it is hashed.
  const auto block = std::make_unique_for_overwrite<char[]>(kHashBlock);
  auto feed = [&](auto update) {
    while (size_t n = file.Read(block.get(), kHashBlock)) {
      update(n, reinterpret_cast<const uint8_t*>(block.get()));
    }
  };
  if (mode == 1) {
    md5_ctx ctx;
    md5_init(&ctx);
    feed([&](size_t n, const uint8_t* d) { md5_update(&ctx, n, d); });
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&ctx, sizeof digest, digest);
    return LowerHex(digest, sizeof digest);
  }
  if (mode == 2) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    feed([&](size_t n, const uint8_t* d) { sha256_update(&ctx, n, d); });
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return LowerHex(digest, sizeof digest);
  }
  sha512_ctx ctx;
  sha512_init(&ctx);
  feed([&](size_t n, const uint8_t* d) { sha512_update(&ctx, n, d); });
  uint8_t digest[SHA512_DIGEST_SIZE];
  sha512_digest(&ctx, sizeof digest, digest);
  return LowerHex(digest, sizeof digest);
}

int64_t FindTextInFile(const std::string& path, const std::string& text, bool matchCase,
                       bool wholeWord) {
  TReadFile file;
  OpenPath(file, path);
  const int64_t size = file.Size();
  if (text.empty() || size < static_cast<int64_t>(text.size())) return -1;
  size_t piece = std::max(kTextPiece, 3 * text.size());
  if (size > 0 && static_cast<int64_t>(piece) > size) piece = static_cast<size_t>(size);
  TPieceSearch<char> search(text, matchCase, wholeWord);
  std::string block(piece, '\0');
  int64_t offset = 0;
  while (size_t n = file.Read(block.data(), piece)) {
    if (search.Feed(block.substr(0, n))) return offset;
    offset += static_cast<int64_t>(n);
  }
  return search.Finish() ? offset : -1;
}

int64_t FindTextInFileEncoded(const std::string& path, const std::u16string& text, bool matchCase,
                              bool wholeWord, int encoding) {
  TEncodedTextDecoder decoder(encoding);
  TReadFile file;
  OpenPath(file, path);
  const int64_t size = file.Size();
  if (text.empty() || size < static_cast<int64_t>(text.size())) return -1;
  size_t chars = std::max(kWidePiece, 4 * text.size() + 4);
  if (size > 0 && static_cast<int64_t>(chars) > 2 * size) chars = static_cast<size_t>(2 * size);
  const size_t bytes = chars * static_cast<size_t>(EncodingUnitSize(encoding));
  TPieceSearch<char16_t> search(text, matchCase, wholeWord);
  std::string block(bytes, '\0');
  int64_t offset = 0;
  while (size_t n = file.Read(block.data(), bytes)) {
    std::u16string piece;
    decoder.Feed(std::string_view(block.data(), n), piece);
    if (search.Feed(std::move(piece))) return offset;
    offset += static_cast<int64_t>(n);
  }
  return search.Finish() ? offset : -1;
}

int64_t FileContainsFile(const std::string& path, const std::string& second) {
  TReadFile file;
  OpenPath(file, second);
  if (file.Size() > kMaxSecondFile) {
    throw EOrvikError("The size of the second file cannot exceed 8Mb");
  }
  std::string content;
  std::vector<char> block(kTextPiece);
  while (size_t n = file.Read(block.data(), block.size())) {
    content.append(block.data(), n);
    if (static_cast<int64_t>(content.size()) > kMaxSecondFile) {
      throw EOrvikError("The size of the second file cannot exceed 8Mb");
    }
  }
  if (content.empty()) return -1;
  return FindTextInFile(path, content, true, false);
}

TCompareBlocks::TCompareBlocks(size_t size)
    : FSize(size),
      FFirst(std::make_unique_for_overwrite<char[]>(size)),
      FSecond(std::make_unique_for_overwrite<char[]>(size)) {}

bool FilesIdentical(const std::string& path, const std::string& second, TCompareBlocks& blocks) {
  TReadFile a, b;
  OpenPath(a, path);
  OpenPath(b, second);
  char* const x = blocks.FFirst.get();
  char* const y = blocks.FSecond.get();
  for (;;) {
    // Fill both blocks fully, so that short reads of one file do not look like a difference.
    size_t n = 0, m = 0;
    while (n < blocks.FSize) {
      size_t r = a.Read(x + n, blocks.FSize - n);
      if (r == 0) break;
      n += r;
    }
    while (m < blocks.FSize) {
      size_t r = b.Read(y + m, blocks.FSize - m);
      if (r == 0) break;
      m += r;
    }
    if (n != m || std::memcmp(x, y, n) != 0) return false;
    if (n == 0) return true;
  }
}

bool FilesIdentical(const std::string& path, const std::string& second) {
  TCompareBlocks blocks(kCompareBlock);
  return FilesIdentical(path, second, blocks);
}

void SetRunFtpTest(TRunFtpTest test) {
  std::lock_guard<std::mutex> lock(gFtpLock);
  gRunFtpTest = std::move(test);
}

void HandleFileExists(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentFlagByKey(false, "FileExists")) {
    reply = "600\ntest is not allowed";
    return;
  }
  std::string path = GetLineN(params, 1, true);
  if (FlagToBool(GetLineN(params, 7, true))) path = ExpandFileMacros(path);
  const std::string lower = LocaleLower(path.substr(0, 7));
  const bool url = lower.rfind("ftp://", 0) == 0 || lower.rfind("ftps://", 0) == 0 ||
                   lower.rfind("sftp://", 0) == 0;
  std::string name, error;
  int64_t size = 0;
  TDateTime created = 0, written = 0;
  bool found;
  host.FUser.clear();
  host.FPswd.clear();
  if (url) {
    int32_t timeout = 28;
    if (!StrToIntStrict(GetLineN(params, 8, true), timeout)) timeout = 28;
    TRunFtpTest ftp;
    {
      std::lock_guard<std::mutex> lock(gFtpLock);
      ftp = gRunFtpTest;
    }
    if (ftp) {
      found = ftp(path, GetLineN(params, 3, true), timeout, name, size, written, error);
    } else {
      found = false;
      error = "not implemented";
    }
    created = written;
  } else {
    ParseConnectAs(params, 2, host.FUser, host.FPswd, AnsiToWide(path));
    platform::TShareAccountScope account(host.FUser);
    std::string info = path;
    found = GetFileInfo(info, size, created, written);
    std::string p = info;
    if (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    const size_t sep = LastSeparator(p);
    name = sep == std::string::npos ? p : p.substr(sep + 1);
  }
  if (found) {
    reply = "200\n" + std::to_string(size) + "\n" + DateTimeToStamp(created) + "\n" +
            DateTimeToStamp(written) + "\n" + name + "\n" + DateTimeToStamp(NowLocal() - written) +
            "\n";
  } else {
    reply = "301\n" + (error.empty() ? std::string("no such file") : error);
  }
  host.Fhost = HostFromPath(path);
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = found;
}

void HandleFileHash(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentFlagByKey(false, "FileCRC")) {
    reply = "600\ntest is not allowed";
    return;
  }
  const std::string path = GetLineN(params, 1, true);
  int32_t mode = -1;
  if (!StrToIntStrict(GetLineN(params, 2, true), mode)) mode = -1;
  int64_t limit = 0;
  if (!StrToIntStrict(GetLineN(params, 3, true), limit)) limit = 0;
  host.FUser.clear();
  host.FPswd.clear();
  ParseConnectAs(params, 4, host.FUser, host.FPswd, AnsiToWide(path));
  platform::TShareAccountScope account(host.FUser);
  try {
    std::string local;
    if (!LocalFileExists(path, local)) {
      reply = std::string("301\n") + kNoFile;
    } else if (struct stat st; limit > 0 && stat(local.c_str(), &st) == 0 && st.st_size > limit) {
      reply = "200\nFile size " + std::to_string(st.st_size / 1048576) + " MB";
    } else if (mode == 0) {
      reply = "200\n" + std::to_string(FileCrc32(path));
    } else if (mode >= 1 && mode <= 3) {
      // A file that cannot be read is an error, not an empty digest.
      reply = "200\n" + FileHashHex(path, mode);
    } else if (mode == -1) {
      reply = "301\ninvalid HashMode";
    } else {
      reply = "301\nnot implemented";
    }
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
  host.Fhost = HostFromPath(path);
  host.NewIP = ResolveTargetHost(host.Fhost);
}

void HandleFileCompare(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!AgentFlagByKey(false, "CompareFiles")) {
    reply = "600\ntest is not allowed";
    return;
  }
  const std::string mode = GetLineN(params, 1, true);
  if (mode != "1" && mode != "2" && mode != "3" && mode != "4") {
    reply = "501\nunsupported mode";
    return;
  }
  try {
    std::string file1 = GetLineN(params, 2, true), file2;
    bool result = false;
    host.FUser.clear();
    host.FPswd.clear();
    auto connect = [&](int line) {
      ParseConnectAs(params, line, host.FUser, host.FPswd, AnsiToWide(file1));
    };
    auto requireFiles = [&](bool both) {
      if (!RegularFileExists(file1) || (both && !RegularFileExists(file2))) {
        reply = std::string("301\n") + kNoFile;
        return false;
      }
      return true;
    };
    if (mode == "1" || mode == "2") {
      const int first = mode == "1" ? 12 : 9;
      if (FlagToBool(GetLineN(params, first, true))) file1 = ExpandFileMacros(file1);
      connect(mode == "1" ? 7 : 4);
      file2 = GetLineN(params, 3, true);
      if (FlagToBool(GetLineN(params, first + 1, true))) file2 = ExpandFileMacros(file2);
    } else {
      if (FlagToBool(GetLineN(params, mode == "3" ? 11 : 12, true))) {
        file1 = ExpandFileMacros(file1);
      }
      connect(mode == "3" ? 6 : 7);
    }
    platform::TShareAccountScope account(host.FUser);
    if (!requireFiles(mode == "1" || mode == "2")) return;
    if (mode == "1") {
      std::string local1, local2;
      MapRequestPath(file1, local1);
      MapRequestPath(file2, local2);
      platform::TDirEntry a, b;
      platform::EntryFacts(local1, a);
      platform::EntryFacts(local2, b);
      result = true;
      if (FlagToBool(GetLineN(params, 4, true)) &&
          DosDateTimeOf(a.FWriteTime.tv_sec) != DosDateTimeOf(b.FWriteTime.tv_sec)) {
        result = false;
      }
      if (result && FlagToBool(GetLineN(params, 5, true)) && a.FAttributes != b.FAttributes) {
        result = false;
      }
      if (result && FlagToBool(GetLineN(params, 6, true))) result = FilesIdentical(file1, file2);
    } else if (mode == "2") {
      result = FileContainsFile(file1, file2) != -1;
    } else if (mode == "3") {
      result =
          FindTextInFile(file1, GetLineN(params, 3, true), FlagToBool(GetLineN(params, 4, true)),
                         FlagToBool(GetLineN(params, 5, true))) != -1;
    } else {
      int64_t encoding = 0;
      if (!StrToIntStrict(GetLineN(params, 6, true), encoding)) {
        throw EOrvikError("'" + GetLineN(params, 6, true) + "' is not a valid integer value");
      }
      result = FindTextInFileEncoded(file1, HexToWide(GetLineN(params, 3, true)),
                                     FlagToBool(GetLineN(params, 4, true)),
                                     FlagToBool(GetLineN(params, 5, true)),
                                     static_cast<int>(encoding & 0xFF)) != -1;
    }
    reply = std::string("200\n") + BoolToFlag(result) + "\n" + EscapeCRLF(file1) + "\n" +
            EscapeCRLF(file2);
    host.Fhost = HostFromPath(file1);
    host.NewIP = ResolveTargetHost(host.Fhost);
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
}

}  // namespace orvik
