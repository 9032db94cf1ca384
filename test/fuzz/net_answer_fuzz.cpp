// Answer checks of the network probes over arbitrary datagrams: the DNS ID match, the SNTP
// reply check and the RADIUS reply check with its response authenticator.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/net/dnslib.h"
#include "checks/net/radius_lib.h"
#include "checks/net/sntplib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const int length = static_cast<int>(size);
  static const unsigned char kOrigin[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const unsigned char kAuth[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  (void)orvik::DnsAnswerMatches(data, length, id);
  (void)orvik::DnsAnswerMatches(data, length, 0x1234);
  double t = 0;
  std::string error;
  if (size >= 32) {
    // Let some inputs quote the origin so the timestamp conversion runs too.
    std::string copy(reinterpret_cast<const char*>(data), size);
    copy.replace(24, 8, reinterpret_cast<const char*>(kOrigin), 8);
    (void)orvik::CheckSntpReply(reinterpret_cast<const unsigned char*>(copy.data()), length,
                                kOrigin, t, error);
  }
  (void)orvik::CheckSntpReply(data, length, kOrigin, t, error);
  (void)orvik::CheckRadiusReply(data, length, size > 1 ? data[1] : 0, kAuth, "secret", error);
  return 0;
}
