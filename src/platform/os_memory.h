// Hints to the system about how large buffers will be used.
#pragma once

#include <cstddef>

namespace orvik::platform {

// Asks for large pages for the whole pages inside [data, data + size) before they are first
// written, so that filling a big buffer costs a few page faults instead of one per 4 KiB.
// Only a hint: does nothing where the system has no such pages.
void AdviseLargePages(void* data, std::size_t size);

}  // namespace orvik::platform
