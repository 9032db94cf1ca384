// File counting ("TEST-CountFiles") and the file macros that let a tested path name the newest,
// oldest, smallest or largest entry of a folder.
#pragma once

#include <cstdint>
#include <string>

#include "core/handlers.h"

namespace orvik {

// Count modes.
enum TCountMode : int {
  AllFiles = 0,
  OlderThan = 1,   // value in minutes
  NewerThan = 2,   // value in minutes
  BiggerThan = 3,  // value in bytes
  SmallerThan = 4,
  SubFolders = 5,
};

// Files (or, in mode SubFolders, folders) of a folder that match the mask and the mode's
// condition, with the recurse flag in the whole tree; -1 when the folder does not exist.
// Paths are request paths (ANSI code page). A folder already on the current path is not
// entered again, so link loops end.
int64_t CountFiles(const std::string& folder, const std::string& mask, bool recurse, int mode,
                   int64_t value);

// The 1-based position of the first file macro in a lower-cased path, 0 when it has none.
int FileMacroKind(const std::string& lowerPath);

// The path with each macro replaced by the name of the entry it chooses in the folder named
// before it; the path unchanged when a macro chooses nothing.
std::string ExpandFileMacros(const std::string& path);

// "TEST-CountFiles".
void HandleCountFiles(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
