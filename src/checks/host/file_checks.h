// File existence, hash and comparison tests ("TEST-FileExists", "TEST-FileHash",
// "TEST-FileCompare") and their engines. Paths are request paths (ANSI code page) through the
// drive and share maps; files are read in fixed pieces, never whole (the second file of a
// containment test, at most 8 MB, excepted).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/dates.h"
#include "core/handlers.h"

namespace orvik {

// The first entry matching a path or mask (folders included); a mask is replaced by the folder
// part and the name found.
bool GetFileInfo(std::string& path, int64_t& size, TDateTime& created, TDateTime& written);

// CRC-32 of the file's bytes (reflected 0xEDB88320, started at 0xFFFFFFFF, no final
// complement). Throws EFOpenError when the file cannot be opened.
uint32_t FileCrc32(const std::string& path);
// Lower-case hex digest of the file's bytes: 1 MD5, 2 SHA-256, 3 SHA-512. Throws EFOpenError.
std::string FileHashHex(const std::string& path, int mode);

// Whether a text occurs in the file: 8-bit, or (Encoded) in encoding 1 to 5. -1 when not
// found, else a value of at least 0. Throw EFOpenError, or EOrvikError for a bad encoding or
// invalid UTF-8.
int64_t FindTextInFile(const std::string& path, const std::string& text, bool matchCase,
                       bool wholeWord);
int64_t FindTextInFileEncoded(const std::string& path, const std::u16string& text, bool matchCase,
                              bool wholeWord, int encoding);
// Whether the bytes of the second file (at most 8388608) occur in the first.
int64_t FileContainsFile(const std::string& path, const std::string& second);
bool FilesIdentical(const std::string& path, const std::string& second);
// Two read blocks, left uncleared, that a run comparing many pairs of files reuses.
struct TCompareBlocks {
  explicit TCompareBlocks(size_t size);
  size_t FSize;
  std::unique_ptr<char[]> FFirst, FSecond;
};
// The same with the caller's blocks; stops at the first block that differs. Throws when a file
// cannot be opened or read.
bool FilesIdentical(const std::string& path, const std::string& second, TCompareBlocks& blocks);

// Files on FTP, FTPS and SFTP servers. The network-test layer installs it; without it the
// answer is false with "not implemented".
using TRunFtpTest = std::function<bool(const std::string& url, const std::string& password,
                                       int timeoutSeconds, std::string& fileName, int64_t& size,
                                       TDateTime& written, std::string& error)>;
void SetRunFtpTest(TRunFtpTest test);

void HandleFileExists(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleFileHash(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleFileCompare(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
