// The SSH engine's cryptography, taken from the OpenSSL crypto library that the agents load at
// run time.
//
// BindSshCrypto loads OpenSSL once per process (through the platform loader), looks up the
// big-number, Diffie-Hellman, RSA, DSA, DES, Blowfish, AES, MD5, SHA-1, EVP and random-number
// functions the engine calls, records whether AES and Blowfish can be used, and makes the
// OpenSSL TLS provider the class that synchronous sockets create when they switch to TLS.
// Every entry point is reached through SshCrypto(); a name the library lacks stays null.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>

struct aes_key_st;
struct bf_key_st;
struct DES_ks;
struct SHAstate_st;
struct MD5state_st;
typedef struct DSA_SIG_st DSA_SIG;

namespace orvik {

// The entry points, in groups. Types of OpenSSL's own structures come from its headers; the
// functions themselves are never linked.
#define ORVIK_SSH_CRYPTO_ENTRIES(X)                                                              \
  X(AES_set_encrypt_key, int, (const unsigned char*, int, aes_key_st*))                          \
  X(AES_set_decrypt_key, int, (const unsigned char*, int, aes_key_st*))                          \
  X(AES_cbc_encrypt, void,                                                                       \
    (const unsigned char*, unsigned char*, size_t, const aes_key_st*, unsigned char*, int))      \
  X(BF_set_key, void, (bf_key_st*, int, const unsigned char*))                                   \
  X(BF_cbc_encrypt, void,                                                                        \
    (const unsigned char*, unsigned char*, long, const bf_key_st*, unsigned char*, int))         \
  X(BN_new, BIGNUM*, ())                                                                         \
  X(BN_free, void, (BIGNUM*))                                                                    \
  X(BN_rand, int, (BIGNUM*, int, int, int))                                                      \
  X(BN_num_bits, int, (const BIGNUM*))                                                           \
  X(BN_bn2bin, int, (const BIGNUM*, unsigned char*))                                             \
  X(BN_bin2bn, BIGNUM*, (const unsigned char*, int, BIGNUM*))                                    \
  X(BN_hex2bn, int, (BIGNUM**, const char*))                                                     \
  X(BN_is_bit_set, int, (const BIGNUM*, int))                                                    \
  X(BN_is_negative, int, (const BIGNUM*))                                                        \
  X(BN_cmp, int, (const BIGNUM*, const BIGNUM*))                                                 \
  X(BN_add_word, int, (BIGNUM*, unsigned long))                                                  \
  X(BN_set_word, int, (BIGNUM*, unsigned long))                                                  \
  X(BN_lshift, int, (BIGNUM*, const BIGNUM*, int))                                               \
  X(BN_dup, BIGNUM*, (const BIGNUM*))                                                            \
  X(DES_set_key_unchecked, void, (const unsigned char(*)[8], DES_ks*))                           \
  X(DES_ncbc_encrypt, void,                                                                      \
    (const unsigned char*, unsigned char*, long, DES_ks*, unsigned char(*)[8], int))             \
  X(DES_ede3_cbc_encrypt, void,                                                                  \
    (const unsigned char*, unsigned char*, long, DES_ks*, DES_ks*, DES_ks*, unsigned char(*)[8], \
     int))                                                                                       \
  X(DH_new, DH*, ())                                                                             \
  X(DH_free, void, (DH*))                                                                        \
  X(DH_size, int, (const DH*))                                                                   \
  X(DH_generate_key, int, (DH*))                                                                 \
  X(DH_compute_key, int, (unsigned char*, const BIGNUM*, DH*))                                   \
  X(DH_set0_pqg, int, (DH*, BIGNUM*, BIGNUM*, BIGNUM*))                                          \
  X(DH_set0_key, int, (DH*, BIGNUM*, BIGNUM*))                                                   \
  X(DH_get0_key, void, (const DH*, const BIGNUM**, const BIGNUM**))                              \
  X(DH_get0_pqg, void, (const DH*, const BIGNUM**, const BIGNUM**, const BIGNUM**))              \
  X(RSA_new, RSA*, ())                                                                           \
  X(RSA_free, void, (RSA*))                                                                      \
  X(RSA_size, int, (const RSA*))                                                                 \
  X(RSA_set0_key, int, (RSA*, BIGNUM*, BIGNUM*, BIGNUM*))                                        \
  X(RSA_public_encrypt, int, (int, const unsigned char*, unsigned char*, RSA*, int))             \
  X(DSA_new, DSA*, ())                                                                           \
  X(DSA_free, void, (DSA*))                                                                      \
  X(DSA_set0_pqg, int, (DSA*, BIGNUM*, BIGNUM*, BIGNUM*))                                        \
  X(DSA_set0_key, int, (DSA*, BIGNUM*, BIGNUM*))                                                 \
  X(DSA_SIG_new, DSA_SIG*, ())                                                                   \
  X(DSA_SIG_free, void, (DSA_SIG*))                                                              \
  X(DSA_SIG_set0, int, (DSA_SIG*, BIGNUM*, BIGNUM*))                                             \
  X(DSA_do_verify, int, (const unsigned char*, int, DSA_SIG*, DSA*))                             \
  X(MD5_Init, int, (MD5state_st*))                                                               \
  X(MD5_Update, int, (MD5state_st*, const void*, size_t))                                        \
  X(MD5_Final, int, (unsigned char*, MD5state_st*))                                              \
  X(SHA1_Init, int, (SHAstate_st*))                                                              \
  X(SHA1_Update, int, (SHAstate_st*, const void*, size_t))                                       \
  X(SHA1_Final, int, (unsigned char*, SHAstate_st*))                                             \
  X(EVP_CIPHER_CTX_new, EVP_CIPHER_CTX*, ())                                                     \
  X(EVP_CIPHER_CTX_free, void, (EVP_CIPHER_CTX*))                                                \
  X(EVP_EncryptInit_ex, int,                                                                     \
    (EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*))   \
  X(EVP_EncryptUpdate, int, (EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int))  \
  X(EVP_DecryptUpdate, int, (EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int))  \
  X(EVP_aes_128_ctr, const EVP_CIPHER*, ())                                                      \
  X(EVP_aes_192_ctr, const EVP_CIPHER*, ())                                                      \
  X(EVP_aes_256_ctr, const EVP_CIPHER*, ())                                                      \
  X(RAND_bytes, int, (unsigned char*, int))

struct TSshCryptoApi {
#define ORVIK_SSH_CRYPTO_FIELD(name, ret, params) ret(*name) params = nullptr;
  ORVIK_SSH_CRYPTO_ENTRIES(ORVIK_SSH_CRYPTO_FIELD)
#undef ORVIK_SSH_CRYPTO_FIELD
};

// Loads OpenSSL when it is not loaded and binds the entry points on the first successful call.
// False, with the loader's text, when OpenSSL cannot be loaded. Thread-safe.
bool BindSshCrypto(std::string& errorText);
// True when OpenSSL is loaded and the entry points are bound. Takes no lock; once it is true,
// the entry points and the flags below may be read without one.
bool SshCryptoReady();
// The bound entry points; all null before the first successful BindSshCrypto.
const TSshCryptoApi& SshCrypto();
// AES can be used: the key set-up and CBC functions and EVP counter mode were all found.
bool SshAesAvailable();
// Blowfish can be used: BF_set_key and BF_cbc_encrypt were both found.
bool SshBlowfishAvailable();
// Empty when every entry point the engine needs beyond AES and Blowfish was found; otherwise
// "Crypto function NAME is missing" for the first one that was not. Takes the lock.
std::string SshCryptoMissing();

// Fills len bytes from OpenSSL's random generator; raises ESSHError when it fails.
void SshRandomBytes(void* data, std::size_t len);

// Releases the thread's OpenSSL error state.
void SshThreadCleanup();

// A big number owned by the engine, freed through the bound BN_free.
struct TBnFree {
  void operator()(BIGNUM* bn) const;
};
using TBigNum = std::unique_ptr<BIGNUM, TBnFree>;
// A new zero; raises ESSHError when BN_new fails.
TBigNum NewBigNum();
// The big-endian magnitude of a non-negative number ((bits + 7) / 8 bytes).
std::string BigNumBytes(const BIGNUM* bn);
// A number from its big-endian magnitude.
TBigNum BigNumFromBytes(const std::string& bytes);

}  // namespace orvik
