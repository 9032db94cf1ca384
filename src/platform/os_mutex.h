// Named locks shared by threads and processes: an exclusive flock(2) on a file named after the
// lock, in a folder of this user's that no one else may write (mode 0700).
#pragma once

#include <cstdint>
#include <string>

namespace orvik::platform {

// The folder of the lock files, made on first use: $XDG_RUNTIME_DIR/orvik-locks when that is
// set, else /tmp/orvik-locks-<uid>. Empty when it cannot be made or is not ours alone.
std::string LockFolder();
// Uses another folder (tests); it is made and checked on first use like the default one.
void SetLockFolder(const std::string& folder);

// The file name for a lock name: letters, digits, ".", "_" and "-" stand, every other byte
// is written "%XX"; long names are shortened with a hash.
std::string LockFileName(const std::string& name);

class TNamedLock {
 public:
  // Opens (creating when needed) the lock file of `name`; Valid() tells whether that worked.
  explicit TNamedLock(const std::string& name);
  ~TNamedLock();
  TNamedLock(const TNamedLock&) = delete;
  TNamedLock& operator=(const TNamedLock&) = delete;

  bool Valid() const { return FHandle >= 0; }
  bool Owned() const { return FOwned; }

  // Waits up to `timeoutMs` (negative: without limit) to own the lock. 0 when owned, 128 when
  // owned after a previous owner ended without releasing it, 258 on time-out.
  uint32_t Acquire(int64_t timeoutMs);
  // Gives up ownership; nothing when not owned.
  void Release();

 private:
  int FHandle = -1;
  bool FOwned = false;
};

}  // namespace orvik::platform
