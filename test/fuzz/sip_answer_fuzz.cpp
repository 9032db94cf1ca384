// SIP answers from the network: the status reader and the digest challenge of a 401 answer,
// as the SIP test reads them, then the digest answer built from whatever the parser accepted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/net/http_digest.h"
#include "checks/net/sip_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string answer(reinterpret_cast<const char*>(data), size);
  orvik::SipStatus(answer);
  auto pos = answer.find("WWW-Authenticate:");
  std::string header = pos == std::string::npos ? answer : answer.substr(pos);
  if (auto challenge = orvik::ParseDigestChallenge(header)) {
    orvik::DigestAlgorithmSupported(challenge->Algorithm);
    orvik::DigestResponse(*challenge, "user", "password", "REGISTER", "sip:user@host", "", 1,
                          "cnonce");
  }
  return 0;
}
