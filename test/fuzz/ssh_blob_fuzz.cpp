// The SSH host-key and signature blob readers, and the signature check over them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ssh/ssh_crypto_lib.h"
#include "ssh/ssh_kex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool bound = [] {
    std::string err;
    return orvik::BindSshCrypto(err);
  }();
  if (!bound || size < 2) return 0;
  // The first byte splits the rest into a key blob and a signature blob.
  const std::size_t cut = data[0] % size;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string key = rest.substr(0, cut), sig = rest.substr(cut < rest.size() ? cut : 0);
  try {
    orvik::ParseDssKeyBlob(key);
  } catch (const orvik::ESSHError&) {
  }
  try {
    orvik::ParseDssSignature(sig);
  } catch (const orvik::ESSHError&) {
  }
  try {
    orvik::VerifyDssSignature(key, sig, "exchange hash");
  } catch (const orvik::ESSHError&) {
  }
  return 0;
}
