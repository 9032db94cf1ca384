// Hashes and the HMACs of the second protocol, over the crypto library bound at run time.
#pragma once

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <string>

namespace orvik {

class TSSHHash {
 public:
  virtual ~TSSHHash() = default;
  virtual int DigestLength() const { return 0; }
  virtual void Update(const void* /*data*/, std::size_t /*len*/) {}
  // Writes DigestLength bytes.
  virtual void Final(std::uint8_t* /*digest*/) {}
  // A fresh hash of the same kind.
  virtual std::unique_ptr<TSSHHash> New() const = 0;
  // Takes over the running state of another hash of the same kind.
  virtual void Assign(const TSSHHash& source) = 0;
};

class TSSHSHA1 : public TSSHHash {
 public:
  TSSHSHA1();
  int DigestLength() const override { return 20; }
  void Update(const void* data, std::size_t len) override;
  void Final(std::uint8_t* digest) override;
  std::unique_ptr<TSSHHash> New() const override { return std::make_unique<TSSHSHA1>(); }
  void Assign(const TSSHHash& source) override;

 private:
  SHA_CTX sha1{};
};

class TSSHMD5 : public TSSHHash {
 public:
  TSSHMD5();
  int DigestLength() const override { return 16; }
  void Update(const void* data, std::size_t len) override;
  void Final(std::uint8_t* digest) override;
  std::unique_ptr<TSSHHash> New() const override { return std::make_unique<TSSHMD5>(); }
  void Assign(const TSSHHash& source) override;

 private:
  MD5_CTX md5{};
};

// SHA-1 of a byte string, 20 bytes.
std::string Sha1Of(const std::string& data);

// HMAC (RFC 2104) over a sequence number and a packet, as the second protocol uses it.
class TSSH2MAC {
 public:
  virtual ~TSSH2MAC() = default;
  virtual int MacSize() const = 0;
  virtual std::string Name() const = 0;
  // Takes MacSize key bytes.
  void SetKey(const std::uint8_t* data) { SetKey(data, MacSize()); }
  // Takes len key bytes; at most 64 of them are used.
  void SetKey(const std::uint8_t* data, int len);
  // The MAC of the sequence number (4 bytes big-endian) followed by len bytes, into dest.
  void ComputeMAC(const std::uint8_t* data, int len, std::uint8_t* dest, std::uint32_t sequence);
  // The MAC of len bytes alone.
  void ComputeRaw(const std::uint8_t* data, int len, std::uint8_t* dest);
  // Writes the MAC of the len bytes at source right after them.
  void MakeMAC(std::uint8_t* source, int len, std::uint32_t sequence);
  // True when the MacSize bytes after the len bytes at source are their MAC.
  bool VerifyMAC(const std::uint8_t* source, int len, std::uint32_t sequence);

 protected:
  explicit TSSH2MAC(std::unique_ptr<TSSHHash> s1, std::unique_ptr<TSSHHash> s2);

 private:
  void Compute(const std::uint8_t* prefix, int prefixLen, const std::uint8_t* data, int len,
               std::uint8_t* dest);
  std::unique_ptr<TSSHHash> s1, s2;
};

class TSSH2MACSHA1 : public TSSH2MAC {
 public:
  TSSH2MACSHA1();
  int MacSize() const override { return 20; }
  std::string Name() const override { return "hmac-sha1"; }
};

class TSSH2MACMD5 : public TSSH2MAC {
 public:
  TSSH2MACMD5();
  int MacSize() const override { return 16; }
  std::string Name() const override { return "hmac-md5"; }
};

// A MAC object by its protocol name; null for other names.
std::unique_ptr<TSSH2MAC> NewSshMac(const std::string& name);

}  // namespace orvik
