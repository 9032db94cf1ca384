// Facts of this machine that the local management backend hands out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

// A drive letter and the folder it stands for.
struct TLocalDrive {
  std::string FLetter;      // "C:"
  std::string FFolder;      // "/"
  uint32_t FType = 0;       // the drive kind in the system's numbering (3 fixed, ...)
  std::string FFileSystem;  // "EXT4"
  std::string FLabel;       // the volume label, UTF-8
};

// The drives of this machine, in letter order: the drive map of the host layers ([Drives] of
// orvik.ini, C: for "/" without it), the same drives the local drive tests measure.
std::vector<TLocalDrive> LocalDriveMap();

// A management date-time text ("yyyymmddHHMMSS.mmmmmm+UUU", offset in minutes) of a moment
// given in seconds since 1970, in local time.
std::string FormatCimDateTime(double unixTime);

}  // namespace orvik
