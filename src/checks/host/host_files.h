// Helpers the file tests share: the folder part and last part of request paths, and file times
// as the tests compare them. Names go between the request's code page and the file system with
// AnsiToUtf8 and Utf8ToAnsi (common/text.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "common/dates.h"
#include "common/exceptions.h"
#include "common/text.h"

namespace orvik {

// Index of the last "\" or "/" of a request path; npos when it has none.
size_t LastSeparator(const std::string& path);

// A file time as local date and time.
TDateTime LocalDateTimeOf(const timespec& t);

// The DOS date and time of a file time in local time: date in the high 16 bits (years from
// 1980), time in the low 16 bits (2-second steps). Nothing outside the years 1980 to 2107.
std::optional<uint32_t> DosDateTimeOf(std::time_t t);

// 100-nanosecond ticks of a file time, the resolution the tests compare times in.
int64_t FileTicks(const timespec& t);

// A file that cannot be opened: "Cannot open file \"<name>\". <reason>".
class EFOpenError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

// A regular file opened for reading by the file tests (pipes, devices and folders are refused,
// see platform::OpenRegularFile). Reads are retried on interruption.
class TReadFile {
 public:
  TReadFile() = default;
  ~TReadFile();
  TReadFile(const TReadFile&) = delete;
  TReadFile& operator=(const TReadFile&) = delete;

  // Opens a local path; throws EFOpenError naming `displayName` when it cannot.
  void Open(const std::string& localPath, const std::string& displayName);
  // The same without throwing: false, with the message in `error`.
  bool TryOpen(const std::string& localPath, const std::string& displayName, std::string& error);
  // Bytes read (0 at the end); throws EInOutError-like EOrvikError on a read error.
  size_t Read(void* buffer, size_t count);
  int64_t Size() const;
  bool Seek(int64_t offset);
  int Handle() const { return FFd; }

 private:
  int FFd = -1;
  std::string FName;
};

// The local path of a request path that names an existing regular file (links followed).
bool LocalFileExists(const std::string& ansiPath, std::string& local);

}  // namespace orvik
