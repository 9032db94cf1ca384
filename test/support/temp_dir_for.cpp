#include "temp_dir_for.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace orvik::test {

namespace fs = std::filesystem;

namespace {

// Whether every user may search each folder on the way to folder: each one of the path as
// written (symbolic links followed) and of the path they lead to.
bool EveryUserSearches(const fs::path& folder) {
  std::error_code error;
  const fs::path real = fs::canonical(folder, error);
  if (error) return false;
  for (const fs::path& path : {fs::absolute(folder), real}) {
    fs::path at;
    for (const fs::path& part : path) {
      at /= part;
      struct stat st {};
      if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    }
  }
  return true;
}

// The folder in which to make a temporary folder for reach.
std::string TempParent(Reach reach) {
  const fs::path tmp = fs::temp_directory_path();
  if (reach == Reach::Owner || EveryUserSearches(tmp)) return tmp.string();
  if (!EveryUserSearches(P_tmpdir)) {
    throw std::runtime_error("neither " + tmp.string() + " nor " + P_tmpdir +
                             " is a folder that every user may reach");
  }
  return P_tmpdir;
}

}  // namespace

TempDirFor::TempDirFor(const std::string& prefix, Reach reach, mode_t mode) {
  std::string tmpl = (fs::path(TempParent(reach)) / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = tmpl;
  if (::chmod(path_.c_str(), mode) != 0) {
    const std::string why = std::strerror(errno);
    std::error_code error;
    fs::remove_all(path_, error);
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    throw std::runtime_error("cannot give " + path_ + " mode " + octal + ": " + why);
  }
}

TempDirFor::~TempDirFor() {
  std::error_code error;
  fs::remove_all(path_, error);
}

std::string TempDirFor::Write(const std::string& name, const std::string& content) const {
  const std::string path = File(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

}  // namespace orvik::test
