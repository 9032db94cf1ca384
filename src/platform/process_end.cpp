#include "platform/process_end.h"

#include <cstdio>
#include <cstdlib>

#include "platform/os_files.h"

// The leak checker's entry point, present only when a sanitizer runtime is linked in.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace orvik::platform {

void EndProcess(int code) {
  std::fflush(nullptr);
  RemovePrivateTempFolder();
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  std::_Exit(code);
}

}  // namespace orvik::platform
