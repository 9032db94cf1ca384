// The folder comparison test ("TEST-CompFolders"): every file of folder 1 (optionally of its
// whole tree) against its counterpart in folder 2 by size, last-write time or contents.
#pragma once

#include <cstdint>
#include <string>

#include "core/handlers.h"

namespace orvik {

// Collects up to `maxDiffs` differing files, one "prefix\name" a line (CR LF between), the
// prefix being the innermost folder's name. `error` is set instead for missing folders and
// name mismatches. Folders already on the current path are not entered again.
void CompareFolders(const std::string& folder1, const std::string& folder2, const std::string& mask,
                    bool recurse, bool missingIsFine, bool contents, bool times, int64_t maxDiffs,
                    std::string& diffs, std::string& error);

void HandleCompFolders(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
