#include "platform/os_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/os_errors.h"

namespace orvik::platform {

namespace {

bool HasWildcards(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<TFileFacts> FactsOf(const std::string& fullPath, const std::string& name) {
  struct stat st;
  if (stat(fullPath.c_str(), &st) != 0 && lstat(fullPath.c_str(), &st) != 0) return std::nullopt;
  TFileFacts facts;
  facts.FName = name;
  facts.FIsDir = S_ISDIR(st.st_mode);
  facts.FSize = facts.FIsDir ? 0 : static_cast<int64_t>(st.st_size);
  facts.FMTimeSec = st.st_mtim.tv_sec;
  facts.FMTimeNsec = st.st_mtim.tv_nsec;
  facts.FAttributes = AttributesOf(st, name);
  return facts;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string gTempFolder;
std::once_flag gTempOnce;

}  // namespace

void RemovePrivateTempFolder() {
  if (!gTempFolder.empty()) rmdir(gTempFolder.c_str());
}

uint32_t AttributesOf(const struct stat& st, const std::string& name) {
  uint32_t attributes = 0;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (!name.empty() && name[0] == '.') attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_SYSTEM;
  }
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISREG(st.st_mode)) attributes |= FILE_ATTRIBUTE_ARCHIVE;
  return attributes;
}

std::string FolderPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::optional<TFileFacts> FindFirstMatch(const std::string& path, bool ignoreCase) {
  if (path.empty()) return std::nullopt;
  const std::string folder = FolderPart(path);
  const std::string name = path.substr(folder.size());
  if (name.empty()) return std::nullopt;
  if (HasWildcards(folder)) return std::nullopt;
  if (!HasWildcards(name)) {
    if (auto facts = FactsOf(path, name)) return facts;
    if (!ignoreCase) return std::nullopt;
    for (const auto& entry : FolderEntries(folder)) {
      if (EqualNoCase(entry, name)) return FactsOf(folder + entry, entry);
    }
    return std::nullopt;
  }
  // "*.*" stands for every name, dotted or not, as in the masks the server sends.
  const std::string pattern = name == "*.*" ? "*" : name;
  const int flags = ignoreCase ? FNM_CASEFOLD : 0;
  for (const auto& entry : FolderEntries(folder)) {
    if (fnmatch(pattern.c_str(), entry.c_str(), flags) == 0) {
      if (auto facts = FactsOf(folder + entry, entry)) return facts;
    }
  }
  return std::nullopt;
}

std::string PrivateTempFolder() {
  std::call_once(gTempOnce, [] {
    const char* base = std::getenv("TMPDIR");
    std::string root = (base != nullptr && base[0] == '/') ? base : "/tmp";
    if (root.back() != '/') root.push_back('/');
    std::string pattern = root + "orvik-" + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return;
    gTempFolder = std::string(buffer.data()) + "/";
    std::atexit(RemovePrivateTempFolder);
  });
  return gTempFolder;
}

int CreateNewFile(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool EntryExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool WriteFileReplacing(const std::string& path, const std::string& data, std::string& error) {
  auto fail = [&error](const std::string& step, int err) {
    error = step + ": " + SystemErrorText(err).value_or("error " + std::to_string(err));
    return false;
  };
  // A new name (mode 0600, created exclusively, so never a link or a leftover).
  std::string temp = path + ".tmp-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail("Cannot create " + path + ".tmp-XXXXXX", errno);
  auto discard = [&](const std::string& step, int err) {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return fail(step, err);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard("Cannot write " + temp, errno);
    if (n == 0) return discard("Cannot write " + temp, ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return discard("Cannot write " + temp, errno);
  const int closed = close(fd);
  fd = -1;
  if (closed != 0) return discard("Cannot write " + temp, errno);
  if (rename(temp.c_str(), path.c_str()) != 0) return discard("Cannot replace " + path, errno);
  return true;
}

}  // namespace orvik::platform
