// Named mutexes that serialise work on one resource across threads and processes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/os_mutex.h"

namespace orvik {

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_ABANDONED = 0x80;
inline constexpr uint32_t WAIT_TIMEOUT = 0x102;

using TMutexHandle = std::unique_ptr<platform::TNamedLock>;

// Creates or opens the named mutex and waits up to `timeoutMs` to own it. On success stores
// the wait's result in `waitResult` (WAIT_OBJECT_0, WAIT_ABANDONED or WAIT_TIMEOUT) and returns
// the handle, after a time-out too. When the mutex cannot be made (a name holding "\" other
// than in a leading "Global\" or "Local\", or no lock folder) returns none and leaves
// `waitResult` unchanged. The same name in UTF-16 and in UTF-8 names the same mutex.
TMutexHandle LockNamedMutex(const std::u16string& name, int64_t timeoutMs, uint32_t& waitResult);
TMutexHandle LockNamedMutex(const std::string& name, int64_t timeoutMs, uint32_t& waitResult);

// Releases the mutex when owned and closes the handle; nothing for none.
void UnlockNamedMutex(TMutexHandle& handle);

}  // namespace orvik
