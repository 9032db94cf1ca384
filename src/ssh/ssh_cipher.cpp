#include "ssh/ssh_cipher.h"

#include <cstring>

#include "ssh/ssh_crypto_lib.h"
#include "ssh/ssh_packets.h"

namespace orvik {

namespace {

const TSshCryptoApi& Api() { return SshCrypto(); }

void NeedBlocks(int len, int block) {
  if (len < 0 || len % block != 0) throw ESSHError("bad packet format");
}

}  // namespace

// --- triple DES ------------------------------------------------------------------------------

void TSSHDES3::SetIV(const std::uint8_t* data) {
  if (data) {
    std::memcpy(FIV, data, 8);
  } else {
    std::memset(FIV, 0, 8);
  }
}

void TSSHDES3::SetKey(const std::uint8_t* data) {
  // Key bytes come from a hash and carry no DES parity: the schedule is made without the
  // parity and weak-key checks.
  for (int i = 0; i < 3; ++i)
    Api().DES_set_key_unchecked(reinterpret_cast<const unsigned char(*)[8]>(data + 8 * i),
                                &FKeys[i]);
}

void TSSHDES3::Encrypt(const std::uint8_t* source, std::uint8_t* dest, int len) {
  NeedBlocks(len, 8);
  Api().DES_ede3_cbc_encrypt(source, dest, len, &FKeys[0], &FKeys[1], &FKeys[2], &FIV, 1);
}

void TSSHDES3::Decrypt(const std::uint8_t* source, std::uint8_t* dest, int len) {
  NeedBlocks(len, 8);
  Api().DES_ede3_cbc_encrypt(source, dest, len, &FKeys[0], &FKeys[1], &FKeys[2], &FIV, 0);
}

void TSSH1DES3::SetIV(const std::uint8_t*) { std::memset(FIV, 0, sizeof FIV); }

void TSSH1DES3::SetKey(const std::uint8_t* data) {
  // Key bytes come from a hash and carry no DES parity: the schedule is made without the
  // parity and weak-key checks.
  for (int i = 0; i < 3; ++i)
    Api().DES_set_key_unchecked(reinterpret_cast<const unsigned char(*)[8]>(data + 8 * i),
                                &FKeys[i]);
}

void TSSH1DES3::Encrypt(const std::uint8_t* source, std::uint8_t* dest, int len) {
  NeedBlocks(len, 8);
  Api().DES_ncbc_encrypt(source, dest, len, &FKeys[0], &FIV[0], 1);
  Api().DES_ncbc_encrypt(dest, dest, len, &FKeys[1], &FIV[1], 0);
  Api().DES_ncbc_encrypt(dest, dest, len, &FKeys[2], &FIV[2], 1);
}

void TSSH1DES3::Decrypt(const std::uint8_t* source, std::uint8_t* dest, int len) {
  NeedBlocks(len, 8);
  Api().DES_ncbc_encrypt(source, dest, len, &FKeys[2], &FIV[2], 0);
  Api().DES_ncbc_encrypt(dest, dest, len, &FKeys[1], &FIV[1], 1);
  Api().DES_ncbc_encrypt(dest, dest, len, &FKeys[0], &FIV[0], 0);
}

// --- Blowfish --------------------------------------------------------------------------------

void TSSHBlowFish::SetIV(const std::uint8_t* data) {
  if (data) {
    std::memcpy(FIV, data, 8);
  } else {
    std::memset(FIV, 0, 8);
  }
}

void TSSHBlowFish::SetKey(const std::uint8_t* data) { Api().BF_set_key(&FKey, 16, data); }

void TSSHBlowFish::Encrypt(const std::uint8_t* source, std::uint8_t* dest, int len) {
  NeedBlocks(len, 8);
  Api().BF_cbc_encrypt(source, dest, len, &FKey, FIV, 1);
}

void TSSHBlowFish::Decrypt(const std::uint8_t* source, std::uint8_t* dest, int len) {
  NeedBlocks(len, 8);
  Api().BF_cbc_encrypt(source, dest, len, &FKey, FIV, 0);
}

// --- AES -------------------------------------------------------------------------------------

TSSHAes::TSSHAes(int keyBits)
    : FKeyLen(keyBits == 128 || keyBits == 192 || keyBits == 256 ? keyBits : 128) {}

std::string TSSHAes::Name() const { return "aes" + std::to_string(FKeyLen) + "-cbc"; }

void TSSHAes::SetIV(const std::uint8_t* data) {
  if (data) {
    std::memcpy(iv, data, 16);
  } else {
    std::memset(iv, 0, 16);
  }
}

void TSSHAes::SetKey(const std::uint8_t* data) {
  if (Api().AES_set_encrypt_key(data, FKeyLen, &keyenc) != 0 ||
      Api().AES_set_decrypt_key(data, FKeyLen, &keydec) != 0)
    throw ESSHError("AES key error");
}

void TSSHAes::Encrypt(const std::uint8_t* source, std::uint8_t* dest, int len) {
  NeedBlocks(len, 16);
  Api().AES_cbc_encrypt(source, dest, static_cast<size_t>(len), &keyenc, iv, 1);
}

void TSSHAes::Decrypt(const std::uint8_t* source, std::uint8_t* dest, int len) {
  NeedBlocks(len, 16);
  Api().AES_cbc_encrypt(source, dest, static_cast<size_t>(len), &keydec, iv, 0);
}

TSSHAesCTR::TSSHAesCTR(int keyBits) : TSSHAes(keyBits) {
  ctx = Api().EVP_CIPHER_CTX_new ? Api().EVP_CIPHER_CTX_new() : nullptr;
}

TSSHAesCTR::~TSSHAesCTR() {
  if (ctx) Api().EVP_CIPHER_CTX_free(ctx);
}

std::string TSSHAesCTR::Name() const { return "aes" + std::to_string(FKeyLen) + "-ctr"; }

void TSSHAesCTR::SetKey(const std::uint8_t* data) {
  const EVP_CIPHER* cipher = FKeyLen == 256   ? Api().EVP_aes_256_ctr()
                             : FKeyLen == 192 ? Api().EVP_aes_192_ctr()
                                              : Api().EVP_aes_128_ctr();
  if (!ctx || !cipher || Api().EVP_EncryptInit_ex(ctx, cipher, nullptr, data, iv) != 1)
    throw ESSHError("AES-ctr key init error (error 0)");
}

void TSSHAesCTR::Crypt(const std::uint8_t* source, std::uint8_t* dest, int len, int& produced,
                       bool encrypt) {
  produced = 0;
  const int ok = encrypt ? Api().EVP_EncryptUpdate(ctx, dest, &produced, source, len)
                         : Api().EVP_DecryptUpdate(ctx, dest, &produced, source, len);
  if (ok != 1) throw ESSHError(Name() + " crypt error");
  if (produced != len) throw ESSHError("output buf error");
}

void TSSHAesCTR::Encrypt(const std::uint8_t* source, std::uint8_t* dest, int len) {
  int produced = 0;
  // The context was started for encryption; counter mode is the same both ways.
  Crypt(source, dest, len, produced, true);
}

void TSSHAesCTR::Decrypt(const std::uint8_t* source, std::uint8_t* dest, int len) {
  int produced = 0;
  Crypt(source, dest, len, produced, true);
}

std::unique_ptr<TSSHCipher> NewSshCipher(const std::string& name) {
  if (name == "3des-cbc") return std::make_unique<TSSHDES3>();
  if (name == "blowfish-cbc") return std::make_unique<TSSHBlowFish>();
  for (int bits : {128, 192, 256}) {
    const std::string b = std::to_string(bits);
    if (name == "aes" + b + "-cbc") return std::make_unique<TSSHAes>(bits);
    if (name == "aes" + b + "-ctr") return std::make_unique<TSSHAesCTR>(bits);
  }
  return nullptr;
}

}  // namespace orvik
