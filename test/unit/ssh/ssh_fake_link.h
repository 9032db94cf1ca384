// A stand-in for the SSH client socket: records what a session sends and what it reports.
#pragma once

#include <string>

#include "ssh/ssh_crypto_lib.h"
#include "ssh/ssh_session.h"
#include "ssh/ssh_packets.h"

namespace orvik::test {

class FakeSshLink : public TSSHSocketLink {
 public:
  int MySend(const std::uint8_t* data, int len) override {
    Sent.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    return 0;
  }
  void AddData(const std::uint8_t* data, int len) override {
    Output.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  }
  void SetExitCode(int code) override { ExitCode = code; }
  void DoTriggerSSHSessionConnected(int) override { LoggedIn = true; }
  void DoTriggerSSHCommandExecuted(int) override { Executed = true; }
  void CheckHostKey(const std::string& keyBlob) override { HostKeys += keyBlob; }

  std::string Sent, Output, HostKeys;
  int ExitCode = 0;
  bool LoggedIn = false, Executed = false;
};

inline void BindCryptoOrFail() {
  std::string err;
  ASSERT_TRUE(BindSshCrypto(err)) << err;
  ASSERT_TRUE(SshCryptoMissing().empty()) << SshCryptoMissing();
}

inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A string field: length, then the bytes.
inline std::string Str(const std::string& s) {
  return Be32(static_cast<std::uint32_t>(s.size())) + s;
}

// An unprotected second-protocol packet around payload (type byte included).
inline std::string Plain(const std::string& payload) {
  const int l = static_cast<int>(payload.size());
  const int p = ((8 - (l + 9) % 8) % 8) + 4;
  return Be32(static_cast<std::uint32_t>(1 + l + p)) + std::string(1, static_cast<char>(p)) +
         payload + std::string(static_cast<size_t>(p), '\0');
}

// An unprotected older-protocol packet around payload: padding, payload, CRC.
inline std::string Plain1(const std::string& payload) {
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size()) + 4;
  const std::string body = std::string(8 - n % 8, '\0') + payload;
  return Be32(n) + body + Be32(SshCrc32Update(0, body.data(), body.size()));
}

inline const std::uint8_t* U8(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace orvik::test
