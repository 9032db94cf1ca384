#include "platform/openssl_lib.h"

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace orvik::platform {

using ossl::BIO_METHOD;
using ossl::PKCS12;
using ossl::SSL_CIPHER;
using ossl::SSL_METHOD;

namespace {

// Entry points of the TLS library: name, result, parameters.
#define ORVIK_OSSL_TLS_ENTRIES(X)                                                  \
  X(SSL_get_error, int, (const SSL*, int))                                         \
  X(SSL_library_init, int, ())                                                     \
  X(SSL_load_error_strings, void, ())                                              \
  X(SSL_CTX_set_cipher_list, int, (SSL_CTX*, const char*))                         \
  X(SSL_CTX_new, SSL_CTX*, (const SSL_METHOD*))                                    \
  X(SSL_CTX_free, void, (SSL_CTX*))                                                \
  X(SSL_set_fd, int, (SSL*, int))                                                  \
  X(SSLv2_method, const SSL_METHOD*, ())                                           \
  X(SSLv3_method, const SSL_METHOD*, ())                                           \
  X(SSLv23_method, const SSL_METHOD*, ())                                          \
  X(TLSv1_method, const SSL_METHOD*, ())                                           \
  X(TLS_method, const SSL_METHOD*, ())                                             \
  X(SSL_CTX_use_PrivateKey, int, (SSL_CTX*, EVP_PKEY*))                            \
  X(SSL_CTX_use_PrivateKey_ASN1, int, (int, SSL_CTX*, const unsigned char*, long)) \
  X(SSL_CTX_use_RSAPrivateKey_file, int, (SSL_CTX*, const char*, int))             \
  X(SSL_CTX_use_certificate, int, (SSL_CTX*, X509*))                               \
  X(SSL_CTX_use_certificate_ASN1, int, (SSL_CTX*, int, const unsigned char*))      \
  X(SSL_CTX_use_certificate_file, int, (SSL_CTX*, const char*, int))               \
  X(SSL_CTX_use_certificate_chain_file, int, (SSL_CTX*, const char*))              \
  X(SSL_CTX_set_default_passwd_cb, void, (SSL_CTX*, pem_password_cb*))             \
  X(SSL_CTX_set_default_passwd_cb_userdata, void, (SSL_CTX*, void*))               \
  X(SSL_CTX_load_verify_locations, int, (SSL_CTX*, const char*, const char*))      \
  X(SSL_CTX_set_default_verify_paths, int, (SSL_CTX*))                             \
  X(SSL_new, SSL*, (SSL_CTX*))                                                     \
  X(SSL_free, void, (SSL*))                                                        \
  X(SSL_accept, int, (SSL*))                                                       \
  X(SSL_connect, int, (SSL*))                                                      \
  X(SSL_shutdown, int, (SSL*))                                                     \
  X(SSL_read, int, (SSL*, void*, int))                                             \
  X(SSL_write, int, (SSL*, const void*, int))                                      \
  X(SSL_pending, int, (const SSL*))                                                \
  X(SSL_get_peer_certificate, X509*, (const SSL*))                                 \
  X(SSL_get_version, const char*, (const SSL*))                                    \
  X(SSL_CTX_set_verify, void, (SSL_CTX*, int, ossl::VerifyCallback))               \
  X(SSL_get_current_cipher, const SSL_CIPHER*, (const SSL*))                       \
  X(SSL_CIPHER_get_name, const char*, (const SSL_CIPHER*))                         \
  X(SSL_CIPHER_get_bits, int, (const SSL_CIPHER*, int*))                           \
  X(SSL_get_verify_result, long, (const SSL*))                                     \
  X(SSL_ctrl, long, (SSL*, int, long, void*))                                      \
  X(SSL_set1_host, int, (SSL*, const char*))                                       \
  X(SSL_get_SSL_CTX, SSL_CTX*, (const SSL*))                                       \
  X(SSL_CTX_set_ex_data, int, (SSL_CTX*, int, void*))                              \
  X(SSL_CTX_get_ex_data, void*, (const SSL_CTX*, int))                             \
  X(SSL_get_ex_data_X509_STORE_CTX_idx, int, ())

// Entry points of the crypto library.
#define ORVIK_OSSL_CRYPTO_ENTRIES(X)                                                \
  X(X509_new, X509*, ())                                                            \
  X(X509_free, void, (X509*))                                                       \
  X(X509_NAME_oneline, char*, (const X509_NAME*, char*, int))                       \
  X(X509_get_subject_name, X509_NAME*, (const X509*))                               \
  X(X509_get_issuer_name, X509_NAME*, (const X509*))                                \
  X(X509_digest, int, (const X509*, const EVP_MD*, unsigned char*, unsigned int*))  \
  X(X509_check_host, int,                                                           \
    (X509*, const char*, std::size_t, unsigned int, char**))                        \
  X(X509_check_ip_asc, int, (X509*, const char*, unsigned int))                     \
  X(X509_STORE_CTX_get_error, int, (const X509_STORE_CTX*))                         \
  X(X509_STORE_CTX_set_error, void, (X509_STORE_CTX*, int))                         \
  X(X509_STORE_CTX_get_error_depth, int, (const X509_STORE_CTX*))                   \
  X(X509_STORE_CTX_get_current_cert, X509*, (const X509_STORE_CTX*))                \
  X(X509_STORE_CTX_get_ex_data, void*, (const X509_STORE_CTX*, int))                \
  X(X509_verify_cert_error_string, const char*, (long))                             \
  X(CRYPTO_get_ex_new_index, int, (int, long, void*, void*, void*, void*))          \
  X(X509_print, int, (BIO*, X509*))                                                 \
  X(X509_set_version, int, (X509*, long))                                           \
  X(X509_set_pubkey, int, (X509*, EVP_PKEY*))                                       \
  X(X509_set_issuer_name, int, (X509*, const X509_NAME*))                           \
  X(X509_NAME_add_entry_by_txt, int,                                                \
    (X509_NAME*, const char*, int, const unsigned char*, int, int, int))            \
  X(X509_sign, int, (X509*, EVP_PKEY*, const EVP_MD*))                              \
  X(X509_gmtime_adj, ASN1_TIME*, (ASN1_TIME*, long))                                \
  X(X509_set_notBefore, int, (X509*, const ASN1_TIME*))                             \
  X(X509_set_notAfter, int, (X509*, const ASN1_TIME*))                              \
  X(X509_get0_notBefore, const ASN1_TIME*, (const X509*))                           \
  X(X509_get0_notAfter, const ASN1_TIME*, (const X509*))                            \
  X(X509_NAME_print_ex, int, (BIO*, const X509_NAME*, int, unsigned long))          \
  X(X509_get_extended_key_usage, uint32_t, (X509*))                                 \
  X(PEM_read_bio_X509, X509*, (BIO*, X509**, pem_password_cb*, void*))              \
  X(PEM_read_bio_PrivateKey, EVP_PKEY*, (BIO*, EVP_PKEY**, pem_password_cb*, void*))\
  X(ASN1_STRING_data, unsigned char*, (ASN1_STRING*))                               \
  X(ASN1_STRING_length, int, (const ASN1_STRING*))                                  \
  X(X509_get_serialNumber, ASN1_INTEGER*, (X509*))                                  \
  X(EVP_PKEY_new, EVP_PKEY*, ())                                                    \
  X(EVP_PKEY_free, void, (EVP_PKEY*))                                               \
  X(EVP_PKEY_assign, int, (EVP_PKEY*, int, void*))                                  \
  X(EVP_cleanup, void, ())                                                          \
  X(EVP_get_digestbyname, const EVP_MD*, (const char*))                             \
  X(SSLeay_version, const char*, (int))                                             \
  X(ERR_error_string_n, void, (unsigned long, char*, std::size_t))                  \
  X(ERR_get_error, unsigned long, ())                                               \
  X(ERR_clear_error, void, ())                                                      \
  X(ERR_remove_state, void, (unsigned long))                                        \
  X(OPENSSL_add_all_algorithms_noconf, void, ())                                    \
  X(CRYPTO_cleanup_all_ex_data, void, ())                                           \
  X(RAND_screen, void, ())                                                          \
  X(BIO_new, BIO*, (const BIO_METHOD*))                                             \
  X(BIO_free_all, void, (BIO*))                                                     \
  X(BIO_s_mem, const BIO_METHOD*, ())                                               \
  X(BIO_ctrl_pending, std::size_t, (BIO*))                                          \
  X(BIO_read, int, (BIO*, void*, int))                                              \
  X(BIO_write, int, (BIO*, const void*, int))                                       \
  X(d2i_PKCS12_bio, PKCS12*, (BIO*, PKCS12**))                                      \
  X(PKCS12_parse, int, (PKCS12*, const char*, EVP_PKEY**, X509**, stack_st_X509**)) \
  X(PKCS12_free, void, (PKCS12*))                                                   \
  X(RSA_generate_key, RSA*, (int, unsigned long, void (*)(int, int, void*), void*)) \
  X(ASN1_UTCTIME_new, ASN1_UTCTIME*, ())                                            \
  X(ASN1_UTCTIME_free, void, (ASN1_UTCTIME*))                                       \
  X(ASN1_INTEGER_set, int, (ASN1_INTEGER*, long))                                   \
  X(i2d_X509_bio, int, (BIO*, const X509*))                                         \
  X(i2d_PrivateKey_bio, int, (BIO*, const EVP_PKEY*))                               \
  X(CRYPTO_num_locks, int, ())                                                      \
  X(CRYPTO_set_locking_callback, void, (ossl::LockingCallback))

struct EntryTable {
#define ORVIK_OSSL_SLOT(name, ret, params) ret(*name) params = nullptr;
  ORVIK_OSSL_TLS_ENTRIES(ORVIK_OSSL_SLOT)
  ORVIK_OSSL_CRYPTO_ENTRIES(ORVIK_OSSL_SLOT)
#undef ORVIK_OSSL_SLOT
};

struct LoaderState {
  std::mutex lock;  // the load lock
  std::vector<TOpenSslLibNames> names = DefaultOpenSslLibNames();
  void* crypto = nullptr;
  void* tls = nullptr;
  unsigned version = 0;
  std::string cryptoName;
  std::string tlsName;
  EntryTable entries;
  std::atomic<bool> loaded{false};
  // Locks handed to the 1.0 series' locking callback.
  std::unique_ptr<std::mutex[]> threadLocks;
  int threadLockCount = 0;
  bool lockingInstalled = false;
};

// Lives for the whole process: wrappers may run from static destructors of other units.
LoaderState& State() {
  static LoaderState* state = new LoaderState;
  return *state;
}

void LockingCallback(int mode, int n, const char*, int) {
  LoaderState& st = State();
  if (n < 0 || n >= st.threadLockCount) return;
  if (mode & 1) {
    st.threadLocks[n].lock();
  } else {
    st.threadLocks[n].unlock();
  }
}

template <typename Fn>
void Bind(void* handle, Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
}

void BindAll(LoaderState& st) {
  EntryTable& e = st.entries;
#define ORVIK_OSSL_BIND_TLS(name, ret, params) Bind(st.tls, e.name, #name);
#define ORVIK_OSSL_BIND_CRYPTO(name, ret, params) Bind(st.crypto, e.name, #name);
  ORVIK_OSSL_TLS_ENTRIES(ORVIK_OSSL_BIND_TLS)
  ORVIK_OSSL_CRYPTO_ENTRIES(ORVIK_OSSL_BIND_CRYPTO)
#undef ORVIK_OSSL_BIND_TLS
#undef ORVIK_OSSL_BIND_CRYPTO
  // The 3 series hands out the peer certificate only through the "get1" name.
  if (st.version >= 30) Bind(st.tls, e.SSL_get_peer_certificate, "SSL_get1_peer_certificate");
  // From 1.1 on the validity setters carry a "1" in their names.
  if (!e.X509_set_notBefore) Bind(st.crypto, e.X509_set_notBefore, "X509_set1_notBefore");
  if (!e.X509_set_notAfter) Bind(st.crypto, e.X509_set_notAfter, "X509_set1_notAfter");
}

void FreeLibraries(LoaderState& st) {
  if (st.tls) dlclose(st.tls);
  if (st.crypto) dlclose(st.crypto);
  st.tls = nullptr;
  st.crypto = nullptr;
}

bool LoadLocked(LoaderState& st, std::string& errorText) {
  if (st.loaded.load()) return true;

  st.version = 0;
  for (const auto& n : st.names) {
    st.cryptoName = n.Crypto;
    st.version = n.Version;  // kept even when the load fails
    st.crypto = dlopen(n.Crypto.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (st.crypto) break;
  }

  if (st.crypto && st.version >= 11 && !dlsym(st.crypto, "OpenSSL_version_num")) {
    dlclose(st.crypto);
    st.crypto = nullptr;
    st.version = 0;
    errorText = "Cannot load " + st.cryptoName + " (SSLeay_version/OpenSSL_version_num)";
  }

  if (st.version != 0) {
    st.tlsName.clear();
    for (const auto& n : st.names) {
      if (n.Version == st.version) {
        st.tlsName = n.Tls;
        break;
      }
    }
    st.tls = st.tlsName.empty() ? nullptr : dlopen(st.tlsName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!st.tls) {
      if (st.crypto) dlclose(st.crypto);
      st.crypto = nullptr;
      st.version = 0;
      errorText = "Cannot load " + st.tlsName;
    }
  }

  if (st.crypto && st.tls) {
    BindAll(st);
    EntryTable& e = st.entries;
    if (e.SSL_library_init) e.SSL_library_init();
    if (e.SSL_load_error_strings) e.SSL_load_error_strings();
    if (e.OPENSSL_add_all_algorithms_noconf) e.OPENSSL_add_all_algorithms_noconf();
    if (e.RAND_screen) e.RAND_screen();
    if (e.CRYPTO_num_locks && e.CRYPTO_set_locking_callback) {
      int count = e.CRYPTO_num_locks();
      if (count > 0) {
        st.threadLocks = std::make_unique<std::mutex[]>(static_cast<size_t>(count));
        st.threadLockCount = count;
        e.CRYPTO_set_locking_callback(&LockingCallback);
        st.lockingInstalled = true;
      }
    }
    st.loaded.store(true);
    return true;
  }

  FreeLibraries(st);
  st.version = 0;
  return false;
}

// Makes sure the libraries are loaded before a wrapper runs; the loader's text is dropped.
const EntryTable& Entries() {
  std::string ignored;
  LoadOpenSslLibraries(ignored);
  return State().entries;
}

}  // namespace

std::vector<TOpenSslLibNames> DefaultOpenSslLibNames() {
  return {{"libcrypto.so.3", "libssl.so.3", 30}, {"libcrypto.so.1.1", "libssl.so.1.1", 11}};
}

void SetOpenSslLibNames(std::vector<TOpenSslLibNames> names) {
  LoaderState& st = State();
  std::lock_guard<std::mutex> guard(st.lock);
  st.names = names.empty() ? DefaultOpenSslLibNames() : std::move(names);
}

bool LoadOpenSslLibraries(std::string& errorText) {
  errorText.clear();
  LoaderState& st = State();
  std::lock_guard<std::mutex> guard(st.lock);
  return LoadLocked(st, errorText);
}

bool LoadOpenSslLibraries(std::u16string& errorText) {
  std::string text;
  bool ok = LoadOpenSslLibraries(text);
  // The texts are file names and ASCII words; file names are taken byte by byte.
  errorText.assign(text.begin(), text.end());
  return ok;
}

bool SslLibrariesLoaded() { return State().loaded.load(); }

void SslClearThreadErrors(unsigned threadId) {
  LoaderState& st = State();
  if (st.loaded.load() && st.entries.ERR_remove_state) st.entries.ERR_remove_state(threadId);
}

void UnloadOpenSslLibraries() {
  LoaderState& st = State();
  std::lock_guard<std::mutex> guard(st.lock);
  if (st.loaded.load()) {
    EntryTable& e = st.entries;
    if (st.lockingInstalled && e.CRYPTO_set_locking_callback)
      e.CRYPTO_set_locking_callback(nullptr);
    st.lockingInstalled = false;
    st.threadLocks.reset();
    st.threadLockCount = 0;
    if (e.EVP_cleanup) e.EVP_cleanup();
    if (e.CRYPTO_cleanup_all_ex_data) e.CRYPTO_cleanup_all_ex_data();
    if (e.ERR_remove_state) e.ERR_remove_state(0);
  }
  st.loaded.store(false);
  FreeLibraries(st);
  st.version = 0;
  st.entries = EntryTable{};
}

unsigned OpenSslVersion() {
  LoaderState& st = State();
  std::lock_guard<std::mutex> guard(st.lock);
  return st.loaded.load() ? st.version : 0;
}

void* OpenSslCryptoHandle() {
  LoaderState& st = State();
  std::lock_guard<std::mutex> guard(st.lock);
  return st.crypto;
}

void* OpenSslTlsHandle() {
  LoaderState& st = State();
  std::lock_guard<std::mutex> guard(st.lock);
  return st.tls;
}

namespace ossl {

namespace {
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }
}  // namespace

#define ORVIK_OSSL_WRAP(ret, name, dflt, params, args) \
  ret name params {                                    \
    auto f = Entries().name;                           \
    return f ? f args : dflt;                          \
  }
#define ORVIK_OSSL_WRAP_VOID(name, params, args) \
  void name params {                             \
    auto f = Entries().name;                     \
    if (f) f args;                               \
  }

ORVIK_OSSL_WRAP(int, SSL_get_error, 1, (const SSL* ssl, int ret), (ssl, ret))
ORVIK_OSSL_WRAP(int, SSL_CTX_set_cipher_list, 0, (SSL_CTX * ctx, const char* list), (ctx, list))
ORVIK_OSSL_WRAP(SSL_CTX*, SSL_CTX_new, nullptr, (const SSL_METHOD* method), (method))
ORVIK_OSSL_WRAP_VOID(SSL_CTX_free, (SSL_CTX * ctx), (ctx))
ORVIK_OSSL_WRAP(int, SSL_set_fd, 0, (SSL * ssl, int fd), (ssl, fd))
ORVIK_OSSL_WRAP(const SSL_METHOD*, SSLv2_method, nullptr, (), ())
ORVIK_OSSL_WRAP(const SSL_METHOD*, SSLv3_method, nullptr, (), ())
ORVIK_OSSL_WRAP(const SSL_METHOD*, SSLv23_method, nullptr, (), ())
ORVIK_OSSL_WRAP(const SSL_METHOD*, TLSv1_method, nullptr, (), ())
ORVIK_OSSL_WRAP(const SSL_METHOD*, TLS_method, nullptr, (), ())
ORVIK_OSSL_WRAP(int, SSL_CTX_use_PrivateKey, 0, (SSL_CTX * ctx, EVP_PKEY* key), (ctx, key))
ORVIK_OSSL_WRAP(int, SSL_CTX_use_PrivateKey_ASN1, 0,
                (int type, SSL_CTX* ctx, const unsigned char* d, long len), (type, ctx, d, len))
ORVIK_OSSL_WRAP(int, SSL_CTX_use_RSAPrivateKey_file, 0, (SSL_CTX * ctx, const char* file, int type),
                (ctx, file, type))
ORVIK_OSSL_WRAP(int, SSL_CTX_use_certificate, 0, (SSL_CTX * ctx, X509* cert), (ctx, cert))
ORVIK_OSSL_WRAP(int, SSL_CTX_use_certificate_ASN1, 0,
                (SSL_CTX * ctx, int len, const unsigned char* d), (ctx, len, d))
ORVIK_OSSL_WRAP(int, SSL_CTX_use_certificate_file, 0, (SSL_CTX * ctx, const char* file, int type),
                (ctx, file, type))
ORVIK_OSSL_WRAP(int, SSL_CTX_use_certificate_chain_file, 0, (SSL_CTX * ctx, const char* file),
                (ctx, file))
ORVIK_OSSL_WRAP_VOID(SSL_CTX_set_default_passwd_cb, (SSL_CTX * ctx, pem_password_cb* cb), (ctx, cb))
ORVIK_OSSL_WRAP_VOID(SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* userdata),
                     (ctx, userdata))
ORVIK_OSSL_WRAP(int, SSL_CTX_load_verify_locations, 0,
                (SSL_CTX * ctx, const char* file, const char* path), (ctx, file, path))
ORVIK_OSSL_WRAP(int, SSL_CTX_set_default_verify_paths, 0, (SSL_CTX * ctx), (ctx))
ORVIK_OSSL_WRAP(SSL*, SSL_new, nullptr, (SSL_CTX * ctx), (ctx))
ORVIK_OSSL_WRAP_VOID(SSL_free, (SSL * ssl), (ssl))
ORVIK_OSSL_WRAP(int, SSL_accept, -1, (SSL * ssl), (ssl))
ORVIK_OSSL_WRAP(int, SSL_connect, -1, (SSL * ssl), (ssl))
ORVIK_OSSL_WRAP(int, SSL_shutdown, -1, (SSL * ssl), (ssl))
ORVIK_OSSL_WRAP(int, SSL_read, -1, (SSL * ssl, void* buf, int num), (ssl, buf, num))
ORVIK_OSSL_WRAP(int, SSL_write, -1, (SSL * ssl, const void* buf, int num), (ssl, buf, num))
ORVIK_OSSL_WRAP(int, SSL_pending, 0, (const SSL* ssl), (ssl))
ORVIK_OSSL_WRAP(X509*, SSL_get_peer_certificate, nullptr, (const SSL* ssl), (ssl))
ORVIK_OSSL_WRAP_VOID(SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, VerifyCallback cb),
                     (ctx, mode, cb))
ORVIK_OSSL_WRAP(const SSL_CIPHER*, SSL_get_current_cipher, nullptr, (const SSL* ssl), (ssl))
ORVIK_OSSL_WRAP(int, SSL_CIPHER_get_bits, 0, (const SSL_CIPHER* cipher, int* algBits),
                (cipher, algBits))
ORVIK_OSSL_WRAP(long, SSL_get_verify_result, 50, (const SSL* ssl), (ssl))
ORVIK_OSSL_WRAP(long, SSL_ctrl, -1, (SSL * ssl, int cmd, long larg, void* parg),
                (ssl, cmd, larg, parg))
ORVIK_OSSL_WRAP(int, SSL_set1_host, 0, (SSL * ssl, const char* hostname), (ssl, hostname))
ORVIK_OSSL_WRAP(SSL_CTX*, SSL_get_SSL_CTX, nullptr, (const SSL* ssl), (ssl))
ORVIK_OSSL_WRAP(int, SSL_CTX_set_ex_data, 0, (SSL_CTX * ctx, int index, void* data),
                (ctx, index, data))
ORVIK_OSSL_WRAP(void*, SSL_CTX_get_ex_data, nullptr, (const SSL_CTX* ctx, int index), (ctx, index))
ORVIK_OSSL_WRAP(int, SSL_get_ex_data_X509_STORE_CTX_idx, -1, (), ())
ORVIK_OSSL_WRAP(int, X509_check_host, -2,
                (X509 * cert, const char* name, std::size_t length, unsigned int flags,
                 char** peer),
                (cert, name, length, flags, peer))
ORVIK_OSSL_WRAP(int, X509_check_ip_asc, -2, (X509 * cert, const char* address, unsigned int flags),
                (cert, address, flags))
ORVIK_OSSL_WRAP(int, X509_STORE_CTX_get_error, 50, (const X509_STORE_CTX* ctx), (ctx))
ORVIK_OSSL_WRAP_VOID(X509_STORE_CTX_set_error, (X509_STORE_CTX * ctx, int error), (ctx, error))
ORVIK_OSSL_WRAP(int, X509_STORE_CTX_get_error_depth, -1, (const X509_STORE_CTX* ctx), (ctx))
ORVIK_OSSL_WRAP(X509*, X509_STORE_CTX_get_current_cert, nullptr, (const X509_STORE_CTX* ctx), (ctx))
ORVIK_OSSL_WRAP(void*, X509_STORE_CTX_get_ex_data, nullptr, (const X509_STORE_CTX* ctx, int index),
                (ctx, index))
ORVIK_OSSL_WRAP(int, CRYPTO_get_ex_new_index, -1, (int classIndex, long argl, void* argp),
                (classIndex, argl, argp, nullptr, nullptr, nullptr))
std::string X509_verify_cert_error_string(long error) {
  auto f = Entries().X509_verify_cert_error_string;
  return f ? Text(f(error)) : std::string();
}

std::string SSL_get_version(const SSL* ssl) {
  auto f = Entries().SSL_get_version;
  return f ? Text(f(ssl)) : std::string();
}

std::string SSL_CIPHER_get_name(const SSL_CIPHER* cipher) {
  auto f = Entries().SSL_CIPHER_get_name;
  return f ? Text(f(cipher)) : std::string();
}

ORVIK_OSSL_WRAP(X509*, X509_new, nullptr, (), ())
ORVIK_OSSL_WRAP_VOID(X509_free, (X509 * cert), (cert))
ORVIK_OSSL_WRAP(X509_NAME*, X509_get_subject_name, nullptr, (const X509* cert), (cert))
ORVIK_OSSL_WRAP(X509_NAME*, X509_get_issuer_name, nullptr, (const X509* cert), (cert))
ORVIK_OSSL_WRAP(int, X509_digest, 0,
                (const X509* cert, const EVP_MD* type, unsigned char* md, unsigned int* len),
                (cert, type, md, len))
ORVIK_OSSL_WRAP(int, X509_print, 0, (BIO * bio, X509* cert), (bio, cert))
ORVIK_OSSL_WRAP(int, X509_NAME_print_ex, 0,
                (BIO * bio, const X509_NAME* name, int indent, unsigned long flags),
                (bio, name, indent, flags))
ORVIK_OSSL_WRAP(uint32_t, X509_get_extended_key_usage, 0, (X509 * cert), (cert))
ORVIK_OSSL_WRAP(X509*, PEM_read_bio_X509, nullptr,
                (BIO * bio, X509** out, pem_password_cb* cb, void* u), (bio, out, cb, u))
ORVIK_OSSL_WRAP(EVP_PKEY*, PEM_read_bio_PrivateKey, nullptr,
                (BIO * bio, EVP_PKEY** out, pem_password_cb* cb, void* u), (bio, out, cb, u))
ORVIK_OSSL_WRAP(int, X509_set_version, 0, (X509 * cert, long version), (cert, version))
ORVIK_OSSL_WRAP(int, X509_set_pubkey, 0, (X509 * cert, EVP_PKEY* key), (cert, key))
ORVIK_OSSL_WRAP(int, X509_set_issuer_name, 0, (X509 * cert, const X509_NAME* name), (cert, name))
ORVIK_OSSL_WRAP(int, X509_NAME_add_entry_by_txt, 0,
                (X509_NAME * name, const char* field, int type, const unsigned char* bytes, int len,
                 int loc, int set),
                (name, field, type, bytes, len, loc, set))
ORVIK_OSSL_WRAP(int, X509_sign, 0, (X509 * cert, EVP_PKEY* key, const EVP_MD* md), (cert, key, md))
ORVIK_OSSL_WRAP(ASN1_TIME*, X509_gmtime_adj, nullptr, (ASN1_TIME * t, long adj), (t, adj))
ORVIK_OSSL_WRAP(int, X509_set_notBefore, 0, (X509 * cert, const ASN1_TIME* t), (cert, t))
ORVIK_OSSL_WRAP(int, X509_set_notAfter, 0, (X509 * cert, const ASN1_TIME* t), (cert, t))
ORVIK_OSSL_WRAP(ASN1_INTEGER*, X509_get_serialNumber, nullptr, (X509 * cert), (cert))
ORVIK_OSSL_WRAP(EVP_PKEY*, EVP_PKEY_new, nullptr, (), ())
ORVIK_OSSL_WRAP_VOID(EVP_PKEY_free, (EVP_PKEY * key), (key))
ORVIK_OSSL_WRAP(int, EVP_PKEY_assign, 0, (EVP_PKEY * key, int type, void* inner),
                (key, type, inner))
ORVIK_OSSL_WRAP(const EVP_MD*, EVP_get_digestbyname, nullptr, (const char* name), (name))
ORVIK_OSSL_WRAP(unsigned long, ERR_get_error, 1, (), ())
ORVIK_OSSL_WRAP_VOID(ERR_clear_error, (), ())
ORVIK_OSSL_WRAP(BIO*, BIO_new, nullptr, (const BIO_METHOD* type), (type))
ORVIK_OSSL_WRAP_VOID(BIO_free_all, (BIO * bio), (bio))
ORVIK_OSSL_WRAP(const BIO_METHOD*, BIO_s_mem, nullptr, (), ())
ORVIK_OSSL_WRAP(std::size_t, BIO_ctrl_pending, 0, (BIO * bio), (bio))
ORVIK_OSSL_WRAP(int, BIO_read, -2, (BIO * bio, void* data, int len), (bio, data, len))
ORVIK_OSSL_WRAP(int, BIO_write, -2, (BIO * bio, const void* data, int len), (bio, data, len))
ORVIK_OSSL_WRAP(PKCS12*, d2i_PKCS12_bio, nullptr, (BIO * bio, PKCS12** out), (bio, out))
ORVIK_OSSL_WRAP(int, PKCS12_parse, 0,
                (PKCS12 * p12, const char* pass, EVP_PKEY** key, X509** cert, stack_st_X509** ca),
                (p12, pass, key, cert, ca))
ORVIK_OSSL_WRAP_VOID(PKCS12_free, (PKCS12 * p12), (p12))
ORVIK_OSSL_WRAP(RSA*, RSA_generate_key, nullptr,
                (int bits, unsigned long e, void (*cb)(int, int, void*), void* arg),
                (bits, e, cb, arg))
ORVIK_OSSL_WRAP(ASN1_UTCTIME*, ASN1_UTCTIME_new, nullptr, (), ())
ORVIK_OSSL_WRAP_VOID(ASN1_UTCTIME_free, (ASN1_UTCTIME * t), (t))
ORVIK_OSSL_WRAP(int, ASN1_INTEGER_set, 0, (ASN1_INTEGER * a, long v), (a, v))
ORVIK_OSSL_WRAP(int, i2d_X509_bio, 0, (BIO * bio, const X509* cert), (bio, cert))
ORVIK_OSSL_WRAP(int, i2d_PrivateKey_bio, 0, (BIO * bio, const EVP_PKEY* key), (bio, key))

#undef ORVIK_OSSL_WRAP
#undef ORVIK_OSSL_WRAP_VOID

std::string X509_NAME_oneline(const X509_NAME* name) {
  auto f = Entries().X509_NAME_oneline;
  if (!f || !name) return {};
  char buf[4096];
  buf[0] = '\0';
  const char* r = f(name, buf, sizeof buf);
  return r ? std::string(r) : std::string();
}

namespace {
std::string TimeData(const X509* cert, const ASN1_TIME* (*getter)(const X509*)) {
  const EntryTable& e = Entries();
  if (!cert || !getter || !e.ASN1_STRING_data) return {};
  // The getters hand out a const view; the data accessor of the older series takes it
  // non-const but does not change it.
  auto* str = const_cast<ASN1_TIME*>(getter(cert));
  if (!str) return {};
  const unsigned char* data = e.ASN1_STRING_data(str);
  if (!data) return {};
  if (e.ASN1_STRING_length) {
    int len = e.ASN1_STRING_length(str);
    return len > 0 ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))
                   : std::string();
  }
  return std::string(reinterpret_cast<const char*>(data));
}
}  // namespace

std::string CertNotBeforeData(const X509* cert) {
  return TimeData(cert, Entries().X509_get0_notBefore);
}

std::string CertNotAfterData(const X509* cert) {
  return TimeData(cert, Entries().X509_get0_notAfter);
}

std::string SSLeay_version(int type) {
  auto f = Entries().SSLeay_version;
  return f ? Text(f(type)) : std::string();
}

std::string ERR_error_string_n(unsigned long e, std::size_t bufSize) {
  auto f = Entries().ERR_error_string_n;
  if (!f || bufSize == 0) return {};
  std::string buf(bufSize, '\0');
  f(e, buf.data(), buf.size());
  auto z = buf.find('\0');
  if (z != std::string::npos) buf.resize(z);
  return buf;
}

}  // namespace ossl

}  // namespace orvik::platform
