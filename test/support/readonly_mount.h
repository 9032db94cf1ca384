// Running a program with a folder that cannot be written: a read-only bind mount of the folder
// in a mount namespace of the program's own (root ignores permission bits, a read-only mount
// it does not); or with a file that cannot be replaced, mounted over itself.
#pragma once

#include <string>
#include <vector>

namespace orvik::test {

// The argument vector that runs `argv` with `folder` mounted read-only over itself.
inline std::vector<std::string> WithReadOnlyFolder(const std::string& folder,
                                                   const std::vector<std::string>& argv) {
  std::vector<std::string> out = {
      "unshare", "-m", "--propagation", "private", "sh", "-c",
      "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"", folder};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The argument vector that runs `argv` with `file` mounted over itself, as a container mounts a
// single file: it can be rewritten in place, but a rename onto it fails ("Device or resource
// busy").
inline std::vector<std::string> WithFileMountedOverItself(const std::string& file,
                                                          const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"unshare",
                                  "-m",
                                  "--propagation",
                                  "private",
                                  "sh",
                                  "-c",
                                  "mount --bind \"$0\" \"$0\" && exec \"$@\"",
                                  file};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace orvik::test
