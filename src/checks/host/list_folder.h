// The folder listing of the server's editors ("GetFilesList"): the drives, or the folders and
// files of one folder with their attributes, sizes and times.
#pragma once

#include <string>

namespace orvik {

// Parameter lines: 1 folder (empty: the drives), 2 mask (empty: "*.*"), 3 folders, 4 files,
// 5 hidden entries, 6 system entries, 7 size column, 8 creation-time column, 9 modification-time
// column. Reply "200", the folder as listed, the entry count, the column count and one line per
// column of each entry; or "301" and the error.
std::string ListFolder(const std::string& params);

}  // namespace orvik
