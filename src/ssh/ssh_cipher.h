// Symmetric ciphers of the SSH engine, over the crypto library bound at run time. One object
// serves one direction of one connection; CBC objects keep their chaining vector between calls,
// so a direction's bytes must pass through its object in order.
#pragma once

#include <openssl/aes.h>
#include <openssl/blowfish.h>
#include <openssl/des.h>
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace orvik {

class TSSHCipher {
 public:
  TSSHCipher() = default;
  virtual ~TSSHCipher() = default;
  TSSHCipher(const TSSHCipher&) = delete;
  TSSHCipher& operator=(const TSSHCipher&) = delete;

  virtual int Code() const { return 0; }
  virtual int BlockSize() const { return 0; }
  virtual std::string Name() const { return {}; }
  virtual int KeyBits() const { return 0; }
  // Takes the vector from data (BlockSize bytes); null means all zeros.
  virtual void SetIV(const std::uint8_t* /*data*/) {}
  // Takes KeyBits / 8 bytes (24 for triple DES) and prepares the key schedules.
  virtual void SetKey(const std::uint8_t* /*data*/) {}
  // source and dest may be the same; len is a multiple of the block size.
  virtual void Encrypt(const std::uint8_t* /*source*/, std::uint8_t* /*dest*/, int /*len*/) {}
  virtual void Decrypt(const std::uint8_t* /*source*/, std::uint8_t* /*dest*/, int /*len*/) {}
  // Bytes of key material SetKey takes.
  virtual int KeyBytes() const { return (KeyBits() + 7) / 8; }
};

// Triple DES (encrypt-decrypt-encrypt) in CBC mode.
class TSSHDES3 : public TSSHCipher {
 public:
  int Code() const override { return 3; }
  int BlockSize() const override { return 8; }
  std::string Name() const override { return "3des-cbc"; }
  int KeyBits() const override { return 168; }
  int KeyBytes() const override { return 24; }
  void SetIV(const std::uint8_t* data) override;
  void SetKey(const std::uint8_t* data) override;
  void Encrypt(const std::uint8_t* source, std::uint8_t* dest, int len) override;
  void Decrypt(const std::uint8_t* source, std::uint8_t* dest, int len) override;

 private:
  DES_key_schedule FKeys[3]{};
  DES_cblock FIV{};
};

// The older protocol's triple DES: three single-DES stages, each in CBC mode of its own.
class TSSH1DES3 : public TSSHCipher {
 public:
  int Code() const override { return 3; }
  int BlockSize() const override { return 8; }
  std::string Name() const override { return "des3-cbc"; }
  int KeyBits() const override { return 16; }
  int KeyBytes() const override { return 24; }
  // Always sets all three vectors to zero.
  void SetIV(const std::uint8_t* data) override;
  void SetKey(const std::uint8_t* data) override;
  void Encrypt(const std::uint8_t* source, std::uint8_t* dest, int len) override;
  void Decrypt(const std::uint8_t* source, std::uint8_t* dest, int len) override;

 private:
  DES_key_schedule FKeys[3]{};
  DES_cblock FIV[3]{};
};

class TSSHBlowFish : public TSSHCipher {
 public:
  int Code() const override { return 6; }
  int BlockSize() const override { return 8; }
  std::string Name() const override { return "blowfish-cbc"; }
  int KeyBits() const override { return 128; }
  void SetIV(const std::uint8_t* data) override;
  void SetKey(const std::uint8_t* data) override;
  void Encrypt(const std::uint8_t* source, std::uint8_t* dest, int len) override;
  void Decrypt(const std::uint8_t* source, std::uint8_t* dest, int len) override;

 private:
  BF_KEY FKey{};
  unsigned char FIV[8]{};
};

// AES in CBC mode; a key length other than 128, 192 or 256 bits is taken as 128.
class TSSHAes : public TSSHCipher {
 public:
  explicit TSSHAes(int keyBits);
  int Code() const override { return -3; }
  int BlockSize() const override { return 16; }
  std::string Name() const override;
  int KeyBits() const override { return FKeyLen; }
  void SetIV(const std::uint8_t* data) override;
  void SetKey(const std::uint8_t* data) override;
  void Encrypt(const std::uint8_t* source, std::uint8_t* dest, int len) override;
  void Decrypt(const std::uint8_t* source, std::uint8_t* dest, int len) override;

 protected:
  int FKeyLen;
  unsigned char iv[16]{};

 private:
  AES_KEY keyenc{}, keydec{};
};

// AES in counter mode through an EVP context; the vector must be set before the key.
class TSSHAesCTR : public TSSHAes {
 public:
  explicit TSSHAesCTR(int keyBits);
  ~TSSHAesCTR() override;
  std::string Name() const override;
  void SetKey(const std::uint8_t* data) override;
  void Encrypt(const std::uint8_t* source, std::uint8_t* dest, int len) override;
  void Decrypt(const std::uint8_t* source, std::uint8_t* dest, int len) override;
  // One update over len bytes; counter mode is the same operation in both directions.
  void Crypt(const std::uint8_t* source, std::uint8_t* dest, int len, int& produced, bool encrypt);

 private:
  EVP_CIPHER_CTX* ctx = nullptr;
};

// A cipher object by its protocol name ("aes256-cbc", "3des-cbc", ...); null for other names.
std::unique_ptr<TSSHCipher> NewSshCipher(const std::string& name);

}  // namespace orvik
