// File helpers: temporary names and the facts of a file as the file system stores them.
//
// Paths are UTF-16 or, in the std::string forms, UTF-8 as the file system spells them. The last
// part of a path may hold the wildcards "*" and "?"; the first match in name order counts.
#pragma once

#include <cstdint>
#include <string>

#include "common/dates.h"

namespace orvik {

// Under a process-wide lock: 1, 2, ..., 9999, then 0, 1, ...
int32_t NextTempCounter();

// A path in this process's private temporary folder (mode 0700, see
// platform::PrivateTempFolder). With a name: the folder and the name (a name holding "/" or
// naming "." or ".." gives an empty result). Without: "tmp-", the thread id, "-" and
// NextTempCounter(), then "-1" to "-32" appended until nothing exists under the name; empty
// when all 33 are taken or the folder cannot be made. The file is not created: create it
// with platform::CreateNewFile, which refuses to follow links or reuse a name.
std::u16string MakeTempFileName(const std::u16string& name = {});
std::string MakeTempFileName(const std::string& name);

// The folder part of the path and the name of the first match as stored on disk. When no
// entry has exactly the name, one that differs only in ASCII letter case counts. Empty when
// nothing matches or the match is a folder.
std::u16string GetDiskFileName(const std::u16string& path);
std::string GetDiskFileName(const std::string& path);

// Last write time of the first match (files and folders), in local time; 0 when none.
TDateTime GetFileDateTime(const std::u16string& path);
TDateTime GetFileDateTime(const std::string& path);

// The two 32-bit halves of the first match's last write time (100-ns units since 1601)
// combined by OR; 0 when none. A change stamp, not a time.
int64_t GetFileTimeStamp(const std::u16string& path);
int64_t GetFileTimeStamp(const std::string& path);

// Size of the first match (0 for a folder); 0 when none.
int64_t GetFileSize64(const std::u16string& path);
int64_t GetFileSize64(const std::string& path);

// Low 32 bits of the size of the first match; -1 when none.
int32_t GetFileSize32(const std::u16string& path);
int32_t GetFileSize32(const std::string& path);

// Attribute bits (read-only 1, hidden 2, system 4, folder 0x10, archive 0x20) of the first
// match; -1 when none.
int32_t GetFileAttr(const std::u16string& path);
int32_t GetFileAttr(const std::string& path);

// True when the path names an existing folder; a link to a folder counts.
bool DirExists(const std::u16string& path);
bool DirExists(const std::string& path);

}  // namespace orvik
