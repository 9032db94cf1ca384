#include "common/named_mutex.h"

#include "platform/codepage.h"

namespace orvik {

TMutexHandle LockNamedMutex(const std::string& name, int64_t timeoutMs, uint32_t& waitResult) {
  std::string local = name;
  for (const char* prefix : {"Global\\", "Local\\"}) {
    if (local.rfind(prefix, 0) == 0) {
      local.erase(0, std::char_traits<char>::length(prefix));
      break;
    }
  }
  if (local.find('\\') != std::string::npos) return nullptr;
  auto handle = std::make_unique<platform::TNamedLock>(local);
  if (!handle->Valid()) return nullptr;
  waitResult = handle->Acquire(timeoutMs);
  return handle;
}

TMutexHandle LockNamedMutex(const std::u16string& name, int64_t timeoutMs, uint32_t& waitResult) {
  return LockNamedMutex(platform::Utf8Encode(name), timeoutMs, waitResult);
}

void UnlockNamedMutex(TMutexHandle& handle) {
  if (!handle) return;
  handle->Release();
  handle.reset();
}

}  // namespace orvik
