#include "platform/systemd_lib.h"

namespace orvik::platform {

TBoundLibrary& SystemdLibrary() {
  static auto* library =
      new TBoundLibrary({"libsystemd.so.0"}, ORVIK_BOUND_ENTRY_NAMES(ORVIK_SYSTEMD_ENTRIES));
  return *library;
}

}  // namespace orvik::platform
