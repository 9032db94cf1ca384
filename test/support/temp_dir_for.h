// Temporary folders for tests whose processes run as another user (a child that drops to user
// 65534, an agent started under setpriv): such a process must be able to reach the folder.
#pragma once

#include <sys/types.h>

#include <string>

namespace orvik::test {

// Who must reach a temporary folder.
enum class Reach {
  Owner,      // this process only: the folder lies in TMPDIR
  EveryUser,  // processes of other users too
};

// A temporary folder made by mkdtemp and given mode (its own mode: the folder it lies in is left
// as it is), removed with its contents on destruction. It lies in TMPDIR (as
// std::filesystem::temp_directory_path() names it); for Reach::EveryUser, when some folder of that
// path is one that other users may not search, in /tmp instead: a per-user TMPDIR of mode 0700
// keeps every other user out of all it holds, whatever their own modes. Throws
// std::runtime_error when it cannot be made (for Reach::EveryUser also when other users may not
// search /tmp either).
class TempDirFor {
 public:
  explicit TempDirFor(const std::string& prefix, Reach reach, mode_t mode = 0700);
  ~TempDirFor();
  TempDirFor(const TempDirFor&) = delete;
  TempDirFor& operator=(const TempDirFor&) = delete;

  const std::string& Path() const { return path_; }
  // Path of a name inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file inside the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace orvik::test
