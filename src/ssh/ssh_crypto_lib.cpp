#include "ssh/ssh_crypto_lib.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "core/ssl_openssl.h"
#include "core/tls_provider.h"
#include "platform/openssl_lib.h"
#include "ssh/ssh_packets.h"

namespace orvik {

namespace {

// The entry points, the flags and the missing-function text are written once, under the lock,
// before the bind count becomes 1 (a release store); a reader that sees the count at 1
// (an acquire load) sees them complete, and nothing writes them again.
struct TBindState {
  std::mutex Lock;
  std::atomic<int> BindCount{0};
  bool Aes = false;
  bool Blowfish = false;
  std::string Missing;
  TSshCryptoApi Api;
};

TBindState& State() {
  static TBindState* st = new TBindState;  // never freed: workers may outlive main()
  return *st;
}

template <typename Fn>
void Bind(void* handle, Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
}

void BindEntries(TBindState& st) {
  void* crypto = platform::OpenSslCryptoHandle();
  TSshCryptoApi& a = st.Api;
#define ORVIK_SSH_CRYPTO_BIND(name, ret, params) Bind(crypto, a.name, #name);
  ORVIK_SSH_CRYPTO_ENTRIES(ORVIK_SSH_CRYPTO_BIND)
#undef ORVIK_SSH_CRYPTO_BIND
  // AES counts as usable from the calls the ciphers make: key schedules and CBC for the CBC
  // modes, an EVP context in counter mode for the CTR modes.
  st.Aes = a.AES_set_encrypt_key && a.AES_set_decrypt_key && a.AES_cbc_encrypt &&
           a.EVP_CIPHER_CTX_new && a.EVP_CIPHER_CTX_free && a.EVP_EncryptInit_ex &&
           a.EVP_EncryptUpdate && a.EVP_DecryptUpdate && a.EVP_aes_128_ctr && a.EVP_aes_192_ctr &&
           a.EVP_aes_256_ctr;
  st.Blowfish = a.BF_set_key && a.BF_cbc_encrypt;
  // Everything else the engine cannot do without.
  struct TNeed {
    const char* Name;
    bool Found;
  };
  const TNeed needs[] = {
      {"BN_new", a.BN_new != nullptr},
      {"BN_free", a.BN_free != nullptr},
      {"BN_rand", a.BN_rand != nullptr},
      {"BN_num_bits", a.BN_num_bits != nullptr},
      {"BN_bn2bin", a.BN_bn2bin != nullptr},
      {"BN_bin2bn", a.BN_bin2bn != nullptr},
      {"BN_hex2bn", a.BN_hex2bn != nullptr},
      {"BN_is_bit_set", a.BN_is_bit_set != nullptr},
      {"BN_is_negative", a.BN_is_negative != nullptr},
      {"BN_cmp", a.BN_cmp != nullptr},
      {"BN_dup", a.BN_dup != nullptr},
      {"DES_set_key_unchecked", a.DES_set_key_unchecked != nullptr},
      {"DES_ncbc_encrypt", a.DES_ncbc_encrypt != nullptr},
      {"DES_ede3_cbc_encrypt", a.DES_ede3_cbc_encrypt != nullptr},
      {"DH_new", a.DH_new != nullptr},
      {"DH_free", a.DH_free != nullptr},
      {"DH_size", a.DH_size != nullptr},
      {"DH_generate_key", a.DH_generate_key != nullptr},
      {"DH_compute_key", a.DH_compute_key != nullptr},
      {"DH_set0_pqg", a.DH_set0_pqg != nullptr},
      {"DH_set0_key", a.DH_set0_key != nullptr},
      {"DH_get0_key", a.DH_get0_key != nullptr},
      {"DH_get0_pqg", a.DH_get0_pqg != nullptr},
      {"RSA_new", a.RSA_new != nullptr},
      {"RSA_free", a.RSA_free != nullptr},
      {"RSA_size", a.RSA_size != nullptr},
      {"RSA_set0_key", a.RSA_set0_key != nullptr},
      {"RSA_public_encrypt", a.RSA_public_encrypt != nullptr},
      {"DSA_new", a.DSA_new != nullptr},
      {"DSA_free", a.DSA_free != nullptr},
      {"DSA_set0_pqg", a.DSA_set0_pqg != nullptr},
      {"DSA_set0_key", a.DSA_set0_key != nullptr},
      {"DSA_SIG_new", a.DSA_SIG_new != nullptr},
      {"DSA_SIG_free", a.DSA_SIG_free != nullptr},
      {"DSA_SIG_set0", a.DSA_SIG_set0 != nullptr},
      {"DSA_do_verify", a.DSA_do_verify != nullptr},
      {"MD5_Init", a.MD5_Init != nullptr},
      {"MD5_Update", a.MD5_Update != nullptr},
      {"MD5_Final", a.MD5_Final != nullptr},
      {"SHA1_Init", a.SHA1_Init != nullptr},
      {"SHA1_Update", a.SHA1_Update != nullptr},
      {"SHA1_Final", a.SHA1_Final != nullptr},
      {"RAND_bytes", a.RAND_bytes != nullptr},
  };
  st.Missing.clear();
  for (const auto& n : needs) {
    if (!n.Found) {
      st.Missing = std::string("Crypto function ") + n.Name + " is missing";
      break;
    }
  }
}

}  // namespace

bool BindSshCrypto(std::string& errorText) {
  TBindState& st = State();
  std::lock_guard<std::mutex> g(st.Lock);
  bool ok = false;
  try {
    ok = platform::LoadOpenSslLibraries(errorText);
    if (ok && st.BindCount.load(std::memory_order_relaxed) == 0) {
      BindEntries(st);
      SetTlsProviderClass(TSSLOpenSSL::Class());
      st.BindCount.store(1, std::memory_order_release);
    }
  } catch (const std::exception& e) {
    errorText = e.what();
    ok = false;
  }
  return ok;
}

bool SshCryptoReady() {
  return platform::SslLibrariesLoaded() && State().BindCount.load(std::memory_order_acquire) > 0;
}

const TSshCryptoApi& SshCrypto() { return State().Api; }

bool SshAesAvailable() { return State().Aes; }

bool SshBlowfishAvailable() { return State().Blowfish; }

std::string SshCryptoMissing() {
  TBindState& st = State();
  std::lock_guard<std::mutex> g(st.Lock);
  return st.Missing;
}

void SshRandomBytes(void* data, std::size_t len) {
  const auto& a = SshCrypto();
  if (len == 0) return;
  if (!a.RAND_bytes || a.RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(len)) != 1)
    throw ESSHError("random generator failed");
}

void SshThreadCleanup() { platform::SslClearThreadErrors(0); }

void TBnFree::operator()(BIGNUM* bn) const {
  if (bn && SshCrypto().BN_free) SshCrypto().BN_free(bn);
}

TBigNum NewBigNum() {
  BIGNUM* bn = SshCrypto().BN_new ? SshCrypto().BN_new() : nullptr;
  if (!bn) throw ESSHError("BN_new failed");
  return TBigNum(bn);
}

std::string BigNumBytes(const BIGNUM* bn) {
  const auto& a = SshCrypto();
  const int bytes = (a.BN_num_bits(bn) + 7) / 8;
  std::string out(static_cast<size_t>(bytes), '\0');
  if (bytes > 0 && a.BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data())) != bytes)
    throw ESSHError("bn2bin failed");
  return out;
}

TBigNum BigNumFromBytes(const std::string& bytes) {
  TBigNum bn = NewBigNum();
  if (!SshCrypto().BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()), bn.get()))
    throw ESSHError("bin2bn failed");
  return bn;
}

}  // namespace orvik
