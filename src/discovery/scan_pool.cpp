#include "discovery/scan_pool.h"

#include <cmath>

namespace orvik {

std::optional<std::int32_t> HostThreadCount(std::uint32_t lowIP, std::uint32_t highIP,
                                            double finished, std::int32_t testTime,
                                            const std::vector<TLanScanLoad>& activeLans) {
  if (lowIP == 0 || highIP == 0) return std::nullopt;
  if (finished < 1.0 || testTime == 0) {
    // The range width as a signed 32-bit number, so that a reversed range gives few threads.
    const auto n = static_cast<std::int32_t>(highIP - lowIP);
    std::int32_t count = n < 32 ? n / 4 + 1 : n / 8 + 2;
    return count > kMaxHostThreads ? kMaxHostThreads : count;
  }
  double threadSeconds = 0;
  for (const TLanScanLoad& lan : activeLans) {
    threadSeconds += static_cast<double>(lan.TestTime) * lan.ThreadsUsed;
  }
  const double share = threadSeconds / 900.0;
  if (share < 2) return 2;
  if (share > 9) return 9;
  return static_cast<std::int32_t>(std::nearbyint(share));  // default rounding: halves to even
}

}  // namespace orvik
