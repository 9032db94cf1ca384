// A program folder for agent code that runs inside a test or fuzz program: a folder of the
// process's own in TMPDIR (else /tmp), removed with its contents when the object goes (at exit
// for a static one; a program that ends by a signal or _Exit leaves it). Header only: the fuzz
// targets, which link none of the test support, use it too.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvik::test {

class TempProgramFolder {
 public:
  // prefix: the folder's name before the six random letters.
  explicit TempProgramFolder(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string name =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) {
      path_ = name;
    } else {
      error_ = "cannot make a program folder " + name + ": " + std::strerror(errno);
    }
  }
  ~TempProgramFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempProgramFolder(const TempProgramFolder&) = delete;
  TempProgramFolder& operator=(const TempProgramFolder&) = delete;

  // The folder; empty when it could not be made, and Error says why.
  const std::string& Path() const { return path_; }
  const std::string& Error() const { return error_; }

 private:
  std::string path_, error_;
};

}  // namespace orvik::test
