// Sizing of a LAN scan's host-thread pool and the waits of the discovery thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvik {

// The pool never holds more host threads than this.
inline constexpr std::int32_t kMaxHostThreads = 32;

// What the last scan of an active LAN cost: its run time in seconds and its thread count.
struct TLanScanLoad {
  std::int32_t TestTime = 0;
  std::int32_t ThreadsUsed = 0;
};

// Host threads for a scan of lowIP..highIP. A LAN that never finished a scan (finished < 1.0) or
// whose last scan took 0 seconds gets one thread per 4 addresses below 32 addresses, else one per
// 8 plus 2, at most 32. Otherwise the thread-seconds of the last scans of all active LANs are
// spread over 900 seconds: 2 to 9 threads, halves rounded to even. No value (nothing to start)
// when either end of the range is 0.
std::optional<std::int32_t> HostThreadCount(std::uint32_t lowIP, std::uint32_t highIP,
                                            double finished, std::int32_t testTime,
                                            const std::vector<TLanScanLoad>& activeLans);

// The waits of the discovery thread; tests shorten them.
struct TDiscoveryTimers {
  std::chrono::milliseconds Idle{20000};       // every round of the loop
  std::chrono::milliseconds AskNext{40000};    // more, before asking the server for a LAN
  std::chrono::milliseconds NoLan{4000};       // a scan requested while the LAN copy is empty
  std::chrono::milliseconds Poll{500};         // recount of the running host threads
  std::chrono::milliseconds ErrorPause{2000};  // after a failed round
};

}  // namespace orvik
