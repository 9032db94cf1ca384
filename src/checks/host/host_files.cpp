#include "checks/host/host_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "checks/host/host_config.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "platform/host_paths.h"

namespace orvik {

size_t LastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

TDateTime LocalDateTimeOf(const timespec& t) {
  std::tm local{};
  const std::time_t seconds = t.tv_sec;
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  TDateTime result = 0;
  TryEncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec, static_cast<int>(t.tv_nsec / 1000000), result);
  return result;
}

std::optional<uint32_t> DosDateTimeOf(std::time_t t) {
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  const int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return std::nullopt;
  const uint32_t date =
      static_cast<uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  const uint32_t time =
      static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  return (date << 16) | time;
}

int64_t FileTicks(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100;
}

TReadFile::~TReadFile() {
  if (FFd >= 0) close(FFd);
}

bool TReadFile::TryOpen(const std::string& localPath, const std::string& displayName,
                        std::string& error) {
  if (FFd >= 0) close(FFd);
  FName = displayName;
  int code = 0;
  FFd = platform::OpenRegularFile(localPath, code);
  if (FFd >= 0) return true;
  error = "Cannot open file \"" + displayName + "\". " +
          (code == ENXIO ? std::string("Not a regular file") : GetSysErrorTextA(code));
  return false;
}

void TReadFile::Open(const std::string& localPath, const std::string& displayName) {
  std::string error;
  if (!TryOpen(localPath, displayName, error)) throw EFOpenError(error);
}

size_t TReadFile::Read(void* buffer, size_t count) {
  for (;;) {
    ssize_t n = ::read(FFd, buffer, count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    throw EOrvikError("Read error in \"" + FName + "\". " +
                      GetSysErrorTextA(static_cast<uint32_t>(errno)));
  }
}

int64_t TReadFile::Size() const {
  struct stat st;
  return fstat(FFd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool TReadFile::Seek(int64_t offset) { return lseek(FFd, offset, SEEK_SET) == offset; }

bool LocalFileExists(const std::string& ansiPath, std::string& local) {
  struct stat st;
  return MapRequestPath(ansiPath, local) && stat(local.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace orvik
