// Folders and files that a test makes for a process of another user (a child that drops to user
// 65534, a daemon's account, the user of a server's session). Each gets its mode from the test,
// never from the umask: a plain std::filesystem::create_directories or std::ofstream asks for
// 0777 or 0666 and the process's umask takes bits off (027 and 077 are usual on hardened hosts),
// so that the other user could neither search the folder nor read the file. The mode a TempDir is
// given covers that folder only, not what is made inside it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::test {

// Gives the file or folder exactly mode, whatever the umask. Throws std::runtime_error when it
// cannot.
inline void GiveMode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    const std::string why = std::strerror(errno);
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    throw std::runtime_error("cannot give " + path.string() + " mode " + octal + ": " + why);
  }
}

// Makes folder and every folder on the way to it that does not exist yet, and gives each folder
// it makes mode; folders that exist already keep theirs. Throws when a folder cannot be made or
// given its mode.
inline void MakeFoldersWithMode(const std::filesystem::path& folder, mode_t mode = 0755) {
  namespace fs = std::filesystem;
  std::vector<fs::path> missing;
  for (fs::path at = fs::absolute(folder).lexically_normal(); !at.empty() && !fs::exists(at);
       at = at.parent_path()) {
    missing.push_back(at);
  }
  fs::create_directories(folder);
  for (const fs::path& made : missing) GiveMode(made, mode);
}

}  // namespace orvik::test
