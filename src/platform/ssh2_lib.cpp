#include "platform/ssh2_lib.h"

namespace orvik::platform {

TBoundLibrary& Ssh2Library() {
  static auto* library =
      new TBoundLibrary({"libssh2.so.1"}, ORVIK_BOUND_ENTRY_NAMES(ORVIK_SSH2_ENTRIES));
  return *library;
}

}  // namespace orvik::platform
