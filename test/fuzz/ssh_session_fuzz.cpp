// Session, login and channel handling of the SSH engine for both protocol versions: the input
// is a run of server messages (a length byte, then the payload), each framed as an unprotected
// packet and fed to a session whose key exchange is done. The first byte picks the protocol.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ssh/ssh_crypto_lib.h"
#include "ssh/ssh_kex.h"
#include "ssh/ssh_session.h"

namespace {

using namespace orvik;

class Link : public TSSHSocketLink {
 public:
  int MySend(const std::uint8_t*, int) override { return 0; }
  void AddData(const std::uint8_t*, int) override {}
  void SetExitCode(int) override {}
  void DoTriggerSSHSessionConnected(int) override { LoggedIn = true; }
  void DoTriggerSSHCommandExecuted(int) override {}
  void CheckHostKey(const std::string&) override {}
  bool LoggedIn = false;
};

std::string Frame2(const std::string& payload) {
  const int l = static_cast<int>(payload.size());
  const int p = ((8 - (l + 9) % 8) % 8) + 4;
  const std::uint32_t n = static_cast<std::uint32_t>(1 + l + p);
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(p)};
  return out + payload + std::string(static_cast<size_t>(p), '\0');
}

std::string Frame1(const std::string& payload) {
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size()) + 4;
  const std::string body = std::string(8 - n % 8, '\0') + payload;
  const std::uint32_t crc = SshCrc32Update(0, body.data(), body.size());
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  return be(n) + body + be(crc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool bound = [] {
    std::string err;
    return BindSshCrypto(err);
  }();
  if (!bound || size < 1) return 0;
  const bool older = data[0] & 1;
  Link link;
  TSSH2Session s2;
  TSSH1Session s1;
  TSSHSession& s = older ? static_cast<TSSHSession&>(s1) : s2;
  s.Sock = &link;
  s.OnUserPrompt = [](TSSHSession&, std::string& u, bool&) { u = "mon"; };
  s.OnPassPrompt = [](TSSHSession&, std::string& p, bool&) { p = "pw"; };
  if (older) {
    s1.KeyEx->state = TSSH1KexState::KEYEX_OK;
  } else {
    s2.KeyEx->state = TSSH2DHGSHA1KexState::KEYEX_NEWKEY_SENT;
  }
  bool started = false;
  std::size_t pos = 1;
  try {
    while (pos < size && !s.Closed) {
      const std::size_t len = data[pos++];
      const std::string payload(reinterpret_cast<const char*>(data + pos),
                                len < size - pos ? len : size - pos);
      pos += payload.size();
      if (payload.empty()) continue;
      const std::string bytes = older ? Frame1(payload) : Frame2(payload);
      s.InBuffer.Add(bytes.data(), static_cast<int>(bytes.size()));
      s.OnData();
      if (link.LoggedIn && !started) {
        started = true;
        s.ExecCMD("true");
      }
    }
  } catch (const ESSHError&) {
  }
  return 0;
}
