// File facts and the private temporary folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvik::platform {

// Attribute bits in the system's numbering.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;

// One directory entry as a search finds it.
struct TFileFacts {
  std::string FName;       // the entry's name as stored (no folder part)
  bool FIsDir = false;     // a folder, or a link to one
  int64_t FSize = 0;       // 0 for folders
  int64_t FMTimeSec = 0;   // last write, seconds since 1970 (UTC)
  int64_t FMTimeNsec = 0;  // and nanoseconds
  uint32_t FAttributes = 0;
};

// Attributes of an entry: read-only when no one may write it, hidden when its name starts
// with ".", system for devices, pipes and sockets, folder, and archive for regular files.
uint32_t AttributesOf(const struct stat& st, const std::string& name);

// The first entry that matches `path` (UTF-8). The last part of the path may hold the
// wildcards "*" and "?" ("*" also matches a leading "."; "*.*" matches every name); matches
// are taken in name order. When `ignoreCase` is set and no
// entry has exactly that name, an entry whose name differs only in ASCII letter case counts.
// Links are followed.
std::optional<TFileFacts> FindFirstMatch(const std::string& path, bool ignoreCase = false);

// The folder part of a path: up to and including its last "/"; empty when it has none.
std::string FolderPart(const std::string& path);

// This process's own temporary folder, ending in "/": made once, mode 0700, under $TMPDIR or
// /tmp, and removed at exit when empty. Empty when it cannot be made.
std::string PrivateTempFolder();
// Removes that folder, once made, when it is empty: at exit, and from EndProcess, which skips the
// handlers of exit.
void RemovePrivateTempFolder();

// Creates a new file for reading and writing, mode 0600. It fails when anything exists under
// the name, links included. Returns the descriptor or -1 with errno set.
int CreateNewFile(const std::string& path);

// True when something exists under the name (a link counts, whatever it points to).
bool EntryExists(const std::string& path);

// Replaces the file under `path` with `data`: writes a new temporary file beside it (created
// exclusively, never through a link, mode 0600), flushes it to disk and renames it over the
// name, so that a link under the name is replaced, never written through. False with the
// failing step and the system's text in `error` when any step fails, a short write on a full
// disk included; the old file then stays as it was and the temporary file is removed.
bool WriteFileReplacing(const std::string& path, const std::string& data, std::string& error);

}  // namespace orvik::platform
