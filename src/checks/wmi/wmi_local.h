// Facts of this machine that the local management backend hands out.
#pragma once

#include <string>
#include <vector>

namespace orvik {

// A drive letter and the folder it stands for.
struct TLocalDrive {
  std::string FLetter;      // "C:"
  std::string FFolder;      // "/"
  std::string FFileSystem;  // "ext4"
};

// The drives of this machine: "C:" for the root folder.
std::vector<TLocalDrive> LocalDriveMap();

// A management date-time text ("yyyymmddHHMMSS.mmmmmm+UUU", offset in minutes) of a moment
// given in seconds since 1970, in local time.
std::string FormatCimDateTime(double unixTime);

}  // namespace orvik
