// Key exchanges of the SSH engine: Diffie-Hellman group 1 or 14 with SHA-1 for the second
// protocol, the RSA session key with triple DES for the older one. Both check the server's host
// key against the pinned keys before any credential is sent; the second protocol's exchange also
// verifies the server's DSA signature over the exchange hash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ssh/ssh_crypto_lib.h"
#include "ssh/ssh_cipher.h"
#include "ssh/ssh_mac.h"
#include "ssh/ssh_packets.h"

namespace orvik {

class TSSH2Session;
class TSSH1Session;

class EDHError : public ESSHError {
 public:
  using ESSHError::ESSHError;
};

class TSSHKex {
 public:
  virtual ~TSSHKex() = default;
  // True when the packet was consumed here.
  virtual bool OnPacket(TSSHPacketReceiver& packet) = 0;
};

// A Diffie-Hellman group with the client's private value x and public value e = g^x mod p.
class TSSHDH {
 public:
  TSSHDH();  // group 1 (RFC 2409, 1024 bits), generator 2
  virtual ~TSSHDH();
  TSSHDH(const TSSHDH&) = delete;
  TSSHDH& operator=(const TSSHDH&) = delete;
  void NewGroupAsc(const char* generator, const char* group);
  // Draws private values of 2 x needbits bits until e passes PubkeyValid (at most 10 tries).
  void GenKey(int needbits);
  bool PubkeyValid(const BIGNUM* pub) const;
  // The shared secret f^x mod p; "Bad server pub key" when f is not valid.
  TBigNum FindK(const BIGNUM* f);
  const BIGNUM* PublicKey() const;
  const BIGNUM* Prime() const;

 protected:
  struct TNoInit {};
  explicit TSSHDH(TNoInit) {}
  DH* dh = nullptr;
};

class TSSHDH_group14 : public TSSHDH {
 public:
  TSSHDH_group14();  // group 14 (RFC 3526, 2048 bits), generator 2
};

// The key derivation: SHA-1(mpint K, H, letter, session id) followed by SHA-1(mpint K, H, K1).
std::string DeriveKey(const BIGNUM* k, const std::string& h, char letter,
                      const std::string& sessionId);

// Whether name is one whole entry of a comma-separated name list.
bool NameListHas(const std::string& list, const std::string& name);

// The parts of an ssh-dss public key blob; raises "bad packet format" for a malformed one.
struct TDssKeyBlob {
  std::string P, Q, G, Y;  // big-endian magnitudes
};
TDssKeyBlob ParseDssKeyBlob(const std::string& blob);
// The 40 bytes r || s of an ssh-dss signature blob; raises "bad packet format".
std::string ParseDssSignature(const std::string& blob);
// True when the signature blob is a valid ssh-dss signature of data under the key blob.
bool VerifyDssSignature(const std::string& keyBlob, const std::string& sigBlob,
                        const std::string& data);

enum class TSSH2DHGSHA1KexState {
  BEGIN_KEYEXCHANGE,
  KEYEX_INIT_SENT,
  KEYEX_DH_INIT_SENT,
  KEYEX_NEWKEY_SENT,
  KEYEX_COMPLETE
};

class TSSH2DHGSHA1Kex : public TSSHKex {
 public:
  explicit TSSH2DHGSHA1Kex(TSSH2Session& parent);
  ~TSSH2DHGSHA1Kex() override;
  bool OnPacket(TSSHPacketReceiver& packet) override;
  void SetServerVersion(const std::string& v) { SVStr = v; }
  void SetClientVersion(const std::string& v) { CVStr = v; }

  // The client's preferences, first match wins. The cipher list drops AES or Blowfish names
  // when the crypto library cannot serve them.
  std::vector<std::string> KexOrder{"diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"};
  std::vector<std::string> CipherOrder{"aes256-cbc", "aes192-cbc", "aes256-ctr",   "aes192-ctr",
                                       "aes128-ctr", "aes128-cbc", "blowfish-cbc", "3des-cbc"};
  std::vector<std::string> MacOrder{"hmac-sha1", "hmac-md5"};

  TSSH2DHGSHA1KexState state = TSSH2DHGSHA1KexState::KEYEX_INIT_SENT;
  std::string HostKey, SigData;
  std::string ExHash;
  std::string ChosenKex;

 private:
  void OnKexInit(TSSHPacketReceiver& packet);
  void OnDhReply(TSSHPacketReceiver& packet);
  std::string ChooseCipher(const std::string& serverList, const char* failText) const;

  TSSH2Session& Parent;
  std::unique_ptr<TSSHDH> DHGroup;
  std::string SVStr, CVStr;
  TSSHBuffer Mykex, HisKex;
  std::unique_ptr<TSSH2MAC> schmac, cshmac;
  std::unique_ptr<TSSHCipher> sccipher, cscipher;
  bool FirstKex = true;
};

// An RSA public key of the older protocol.
class TSSHRSA {
 public:
  TSSHRSA();
  ~TSSHRSA();
  TSSHRSA(const TSSHRSA&) = delete;
  TSSHRSA& operator=(const TSSHRSA&) = delete;
  // Takes over e and n.
  void SetKey(TBigNum e, TBigNum n);
  const BIGNUM* N() const { return n_; }
  const BIGNUM* E() const { return e_; }
  // a = b encrypted under the key (PKCS#1 v1.5); a and b may be the same number.
  void PublicEncrypt(BIGNUM* a, const BIGNUM* b);

 private:
  RSA* rsa = nullptr;
  const BIGNUM* n_ = nullptr;
  const BIGNUM* e_ = nullptr;
};

enum class TSSH1KexState { BEFORE_PUBLICKEY, SESSIONKEY_SENT, KEYEX_OK };

class TSSH1Kex : public TSSHKex {
 public:
  explicit TSSH1Kex(TSSH1Session& session);
  ~TSSH1Kex() override;
  bool OnPacket(TSSHPacketReceiver& packet) override;

  TSSH1KexState state = TSSH1KexState::BEFORE_PUBLICKEY;
  std::string sessionid;  // 16 bytes

 private:
  TSSH1Session& Session;
  std::unique_ptr<TSSHCipher> sccipher, cscipher;
};

}  // namespace orvik
