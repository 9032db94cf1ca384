#include "ssh/ssh_mac.h"

#include <algorithm>
#include <cstring>

#include "ssh/ssh_crypto_lib.h"
#include "ssh/ssh_packets.h"

namespace orvik {

namespace {

void Check(int ok, const char* what) {
  if (ok != 1) throw ESSHError(std::string(what) + " failed");
}

}  // namespace

TSSHSHA1::TSSHSHA1() { Check(SshCrypto().SHA1_Init(&sha1), "SHA1_Init"); }

void TSSHSHA1::Update(const void* data, std::size_t len) {
  Check(SshCrypto().SHA1_Update(&sha1, data, len), "SHA1_Update");
}

void TSSHSHA1::Final(std::uint8_t* digest) {
  Check(SshCrypto().SHA1_Final(digest, &sha1), "SHA1_Final");
}

void TSSHSHA1::Assign(const TSSHHash& source) { sha1 = dynamic_cast<const TSSHSHA1&>(source).sha1; }

TSSHMD5::TSSHMD5() { Check(SshCrypto().MD5_Init(&md5), "MD5_Init"); }

void TSSHMD5::Update(const void* data, std::size_t len) {
  Check(SshCrypto().MD5_Update(&md5, data, len), "MD5_Update");
}

void TSSHMD5::Final(std::uint8_t* digest) {
  Check(SshCrypto().MD5_Final(digest, &md5), "MD5_Final");
}

void TSSHMD5::Assign(const TSSHHash& source) { md5 = dynamic_cast<const TSSHMD5&>(source).md5; }

std::string Sha1Of(const std::string& data) {
  TSSHSHA1 h;
  h.Update(data.data(), data.size());
  std::string out(20, '\0');
  h.Final(reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

TSSH2MAC::TSSH2MAC(std::unique_ptr<TSSHHash> inner, std::unique_ptr<TSSHHash> outer)
    : s1(std::move(inner)), s2(std::move(outer)) {}

void TSSH2MAC::SetKey(const std::uint8_t* data, int len) {
  std::uint8_t pad[64];
  const int k = std::clamp(len, 0, 64);
  std::memset(pad, 0x36, sizeof pad);
  for (int i = 0; i < k; ++i) pad[i] ^= data[i];
  s1 = s1->New();
  s1->Update(pad, sizeof pad);
  std::memset(pad, 0x5C, sizeof pad);
  for (int i = 0; i < k; ++i) pad[i] ^= data[i];
  s2 = s2->New();
  s2->Update(pad, sizeof pad);
  std::memset(pad, 0, sizeof pad);
}

void TSSH2MAC::Compute(const std::uint8_t* prefix, int prefixLen, const std::uint8_t* data, int len,
                       std::uint8_t* dest) {
  std::uint8_t inner[64];
  auto h = s1->New();
  h->Assign(*s1);
  if (prefixLen > 0) h->Update(prefix, static_cast<std::size_t>(prefixLen));
  h->Update(data, static_cast<std::size_t>(len));
  h->Final(inner);
  auto o = s2->New();
  o->Assign(*s2);
  o->Update(inner, static_cast<std::size_t>(h->DigestLength()));
  o->Final(dest);
}

void TSSH2MAC::ComputeMAC(const std::uint8_t* data, int len, std::uint8_t* dest,
                          std::uint32_t sequence) {
  const std::uint8_t seq[4] = {
      static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
      static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
  Compute(seq, 4, data, len, dest);
}

void TSSH2MAC::ComputeRaw(const std::uint8_t* data, int len, std::uint8_t* dest) {
  Compute(nullptr, 0, data, len, dest);
}

void TSSH2MAC::MakeMAC(std::uint8_t* source, int len, std::uint32_t sequence) {
  ComputeMAC(source, len, source + len, sequence);
}

bool TSSH2MAC::VerifyMAC(const std::uint8_t* source, int len, std::uint32_t sequence) {
  std::uint8_t scratch[64];
  ComputeMAC(source, len, scratch, sequence);
  // Constant-time comparison: a MAC check must not tell how many leading bytes matched.
  std::uint8_t diff = 0;
  for (int i = 0; i < MacSize(); ++i)
    diff |= static_cast<std::uint8_t>(scratch[i] ^ source[len + i]);
  return diff == 0;
}

TSSH2MACSHA1::TSSH2MACSHA1()
    : TSSH2MAC(std::make_unique<TSSHSHA1>(), std::make_unique<TSSHSHA1>()) {}

TSSH2MACMD5::TSSH2MACMD5() : TSSH2MAC(std::make_unique<TSSHMD5>(), std::make_unique<TSSHMD5>()) {}

std::unique_ptr<TSSH2MAC> NewSshMac(const std::string& name) {
  if (name == "hmac-sha1") return std::make_unique<TSSH2MACSHA1>();
  if (name == "hmac-md5") return std::make_unique<TSSH2MACMD5>();
  return nullptr;
}

}  // namespace orvik
