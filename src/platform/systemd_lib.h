// libsystemd's bus client bound at run time (see lib_binding.h): a source file that says
// "using namespace platform::systemd_lib;" inside namespace orvik::platform calls these as it
// would call the library. The header's types and constants are used as they are.
#pragma once

#include <systemd/sd-bus.h>

#include "platform/lib_binding.h"

#define ORVIK_SYSTEMD_ENTRIES(X)    \
  X(sd_bus_open_system)             \
  X(sd_bus_flush_close_unref)       \
  X(sd_bus_call_method)             \
  X(sd_bus_get_property_string)     \
  X(sd_bus_get_property_trivial)    \
  X(sd_bus_message_read)            \
  X(sd_bus_message_enter_container) \
  X(sd_bus_message_unref)           \
  X(sd_bus_error_free)              \
  X(sd_bus_error_has_name)

namespace orvik::platform {

TBoundLibrary& SystemdLibrary();

namespace systemd_lib {
ORVIK_BOUND_ENTRIES(ORVIK_SYSTEMD_ENTRIES, SystemdLibrary)
}  // namespace systemd_lib

}  // namespace orvik::platform
