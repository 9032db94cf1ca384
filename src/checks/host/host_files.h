// Helpers the file tests share: names between the request's code page and the file system,
// the folder part and last part of request paths, and file times as the tests compare them.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "common/zt_date.h"

namespace orvik {

// Request text (ANSI code page) to file-system names (UTF-8) and back.
std::string AnsiToUtf8(const std::string& ansi);
std::string Utf8ToAnsi(const std::string& utf8);

// Index of the last "\" or "/" of a request path; npos when it has none.
size_t LastSeparator(const std::string& path);

// A file time as local date and time.
TDateTime LocalDateTimeOf(const timespec& t);

// The DOS date and time of a file time in local time: date in the high 16 bits (years from
// 1980), time in the low 16 bits (2-second steps). Nothing outside the years 1980 to 2107.
std::optional<uint32_t> DosDateTimeOf(std::time_t t);

// 100-nanosecond ticks of a file time, the resolution the tests compare times in.
int64_t FileTicks(const timespec& t);

}  // namespace orvik
