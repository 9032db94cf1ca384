#include "platform/os_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace orvik::platform {

namespace {

std::mutex gFolderLock;
std::string gFolderChoice;  // empty: the default
std::string gFolderMade;    // the checked folder, with a trailing "/"

// Makes `folder` when missing and accepts it only when it is a real folder of ours that no
// one else may enter.
bool PrepareFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string DefaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/orvik-locks";
  return "/tmp/orvik-locks-" + std::to_string(geteuid());
}

constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitAbandoned = 128;
constexpr uint32_t kWaitTimeout = 258;

}  // namespace

std::string LockFolder() {
  std::lock_guard<std::mutex> lock(gFolderLock);
  if (gFolderMade.empty()) {
    std::string folder = gFolderChoice.empty() ? DefaultFolder() : gFolderChoice;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (PrepareFolder(folder)) gFolderMade = folder + "/";
  }
  return gFolderMade;
}

void SetLockFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(gFolderLock);
  gFolderChoice = folder;
  gFolderMade.clear();
}

std::string LockFileName(const std::string& name) {
  std::string out = "m-";
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  if (out.size() > 200) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a over the whole name
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
    out = out.substr(0, 160) + tail;
  }
  return out;
}

TNamedLock::TNamedLock(const std::string& name) {
  std::string folder = LockFolder();
  if (folder.empty()) return;
  FHandle =
      open((folder + LockFileName(name)).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

TNamedLock::~TNamedLock() {
  Release();
  if (FHandle >= 0) close(FHandle);
}

uint32_t TNamedLock::Acquire(int64_t timeoutMs) {
  if (FHandle < 0) return kWaitTimeout;
  if (FOwned) return kWaitObject0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::milliseconds(1);
  while (flock(FHandle, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return kWaitTimeout;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return kWaitTimeout;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  FOwned = true;
  // An owner writes a mark while it holds the lock and clears it on release; a mark found
  // here was left by an owner that ended without releasing.
  struct stat st;
  bool abandoned = fstat(FHandle, &st) == 0 && st.st_size > 0;
  if (abandoned && ftruncate(FHandle, 0) != 0) {
    // The mark stays; the lock is ours all the same.
  }
  ssize_t ignored = pwrite(FHandle, "1", 1, 0);
  (void)ignored;
  return abandoned ? kWaitAbandoned : kWaitObject0;
}

void TNamedLock::Release() {
  if (!FOwned) return;
  if (ftruncate(FHandle, 0) != 0) {
    // A mark that cannot be cleared makes the next owner see an abandoned lock; no more.
  }
  flock(FHandle, LOCK_UN);
  FOwned = false;
}

}  // namespace orvik::platform
