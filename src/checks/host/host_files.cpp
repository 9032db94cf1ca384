#include "checks/host/host_files.h"

#include "common/zt_str.h"

namespace orvik {

std::string AnsiToUtf8(const std::string& ansi) { return WideToUtf8(AnsiToWide(ansi)); }

std::string Utf8ToAnsi(const std::string& utf8) { return WideToAnsi(Utf8ToWide(utf8)); }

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

}  // namespace orvik
