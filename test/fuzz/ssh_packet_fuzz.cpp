// The SSH packet readers of both protocol versions over received bytes, without protection,
// with a cipher only, and with a cipher and a MAC. The first byte picks the variant.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ssh/ssh_crypto_lib.h"
#include "ssh/ssh_cipher.h"
#include "ssh/ssh_mac.h"
#include "ssh/ssh_session.h"

namespace {

using namespace orvik;

class NullLink : public TSSHSocketLink {
 public:
  int MySend(const std::uint8_t*, int) override { return 0; }
  void AddData(const std::uint8_t*, int) override {}
  void SetExitCode(int) override {}
  void DoTriggerSSHSessionConnected(int) override {}
  void DoTriggerSSHCommandExecuted(int) override {}
  void CheckHostKey(const std::string&) override {}
};

// Reads every packet handed on to the session to its end, in the ways sessions read.
template <typename Base>
class Reader : public Base {
 public:
  void OnPacket(TSSHPacketReceiver& p) override {
    if (p.Remaining() >= 4) p.GetString();
    while (p.Remaining() > 0) p.GetByte();
  }
};

template <typename Session>
void Run(const std::uint8_t* data, std::size_t size, const char* cipher, const char* mac) {
  NullLink link;
  Session s;
  s.Sock = &link;
  std::unique_ptr<TSSHCipher> c;
  std::unique_ptr<TSSH2MAC> m;
  const std::string key(32, '\x11'), iv(16, '\x22');
  if (cipher) {
    c = std::string(cipher) == "des3" ? std::make_unique<TSSH1DES3>() : NewSshCipher(cipher);
    c->SetIV(reinterpret_cast<const std::uint8_t*>(iv.data()));
    c->SetKey(reinterpret_cast<const std::uint8_t*>(key.data()));
    s.sccipher = c.get();
  }
  if (mac) {
    m = NewSshMac(mac);
    m->SetKey(reinterpret_cast<const std::uint8_t*>(key.data()));
    s.schmac = m.get();
  }
  // Two chunks, so that a packet may span calls.
  const std::size_t half = size / 2;
  try {
    s.InBuffer.Add(data, static_cast<int>(half));
    s.OnData();
    s.InBuffer.Add(data + half, static_cast<int>(size - half));
    s.OnData();
  } catch (const ESSHError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool bound = [] {
    std::string err;
    return BindSshCrypto(err);
  }();
  if (!bound || size < 1) return 0;
  const std::uint8_t variant = data[0] % 6;
  ++data;
  --size;
  switch (variant) {
    case 0:
      Run<Reader<TSSH2Session>>(data, size, nullptr, nullptr);
      break;
    case 1:
      Run<Reader<TSSH2Session>>(data, size, "aes128-ctr", nullptr);
      break;
    case 2:
      Run<Reader<TSSH2Session>>(data, size, "3des-cbc", "hmac-md5");
      break;
    case 3:
      Run<Reader<TSSH2Session>>(data, size, "aes256-cbc", "hmac-sha1");
      break;
    case 4:
      Run<Reader<TSSH1Session>>(data, size, nullptr, nullptr);
      break;
    default:
      Run<Reader<TSSH1Session>>(data, size, "des3", nullptr);
      break;
  }
  return 0;
}
