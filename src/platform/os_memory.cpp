#include "platform/os_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace orvik::platform {

void AdviseLargePages(void* data, std::size_t size) {
  constexpr std::uintptr_t kLargePage = 2u << 20;
  auto begin = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  std::uintptr_t last = (begin + size) & ~(kLargePage - 1);
  if (size < kLargePage || last <= first) return;
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace orvik::platform
