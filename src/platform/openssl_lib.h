// OpenSSL bound at run time.
//
// The agents do not link OpenSSL: the crypto and TLS libraries are found when first needed
// (series 3, then 1.1), the entry points the TLS provider, the certificate readers and the SSH
// engine use are looked up, and each is offered through a wrapper of the same name in
// orvik::platform::ossl. Loading happens at most once per process under one lock; a failed
// attempt is repeated the next time any caller asks. Every wrapper first makes sure the
// libraries are loaded and returns a fixed default when its entry point is missing.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ssl_method_st;
struct ssl_cipher_st;
struct PKCS12_st;
struct stack_st_X509;
struct bio_method_st;

namespace orvik::platform {

// One pair of library file names to try and the series number they stand for (30 = 3.x,
// 11 = 1.1, 10 = 1.0).
struct TOpenSslLibNames {
  std::string Crypto;
  std::string Tls;
  unsigned Version;
};

// The names tried by default: libcrypto.so.3/libssl.so.3, then the 1.1 pair.
std::vector<TOpenSslLibNames> DefaultOpenSslLibNames();
// Replaces the names the next load attempt tries (an empty list restores the defaults). Does
// not unload what is loaded.
void SetOpenSslLibNames(std::vector<TOpenSslLibNames> names);

// Loads and binds the libraries; true at once when they already are. On false errorText says
// why: "Cannot load <crypto> (SSLeay_version/OpenSSL_version_num)" for a 1.1 or later crypto
// library without OpenSSL_version_num, "Cannot load <tls>" when the TLS library of the series
// found (or of the last series tried) cannot be loaded.
bool LoadOpenSslLibraries(std::string& errorText);
bool LoadOpenSslLibraries(std::u16string& errorText);
// The loaded flag, read without the lock.
bool SslLibrariesLoaded();
// ERR_remove_state(threadId) when loaded and present; 0 means the calling thread.
void SslClearThreadErrors(unsigned threadId);
// Undoes a successful load: library clean-up calls, then both libraries freed and every entry
// slot emptied. Only for the end of the process or a test; nothing may use OpenSSL meanwhile.
void UnloadOpenSslLibraries();

// Series of the loaded libraries (30, 11), 0 when none are loaded.
unsigned OpenSslVersion();
// dlopen handles of the loaded libraries, null when none are loaded. Other units (the SSH
// engine) look their own entry points up in the crypto library.
void* OpenSslCryptoHandle();
void* OpenSslTlsHandle();

namespace ossl {

using SSL_METHOD = ::ssl_method_st;
using SSL_CIPHER = ::ssl_cipher_st;
using PKCS12 = ::PKCS12_st;
using BIO_METHOD = ::bio_method_st;
using VerifyCallback = int (*)(int, X509_STORE_CTX*);
using LockingCallback = void (*)(int mode, int n, const char* file, int line);

// Constants of the OpenSSL interface that callers need.
constexpr int kSslErrorNone = 0;
constexpr int kSslErrorSsl = 1;
constexpr int kSslErrorWantRead = 2;
constexpr int kSslErrorWantWrite = 3;
constexpr int kSslErrorSyscall = 5;
constexpr int kSslErrorZeroReturn = 6;
constexpr int kSslFiletypePem = 1;
constexpr int kSslFiletypeAsn1 = 2;
constexpr int kSslVerifyNone = 0;
constexpr int kSslVerifyPeer = 1;
constexpr int kSslCtrlSetTlsextHostname = 55;
constexpr int kTlsextNametypeHostName = 0;
constexpr int kEvpPkeyRsa = 6;
constexpr int kMbstringAsc = 0x1001;
constexpr int kCryptoExIndexSslCtx = 1;

// TLS library. Defaults when the entry point is missing: SSL_get_error 1, SSL_get_verify_result
// 50, SSL_read/SSL_write/SSL_accept/SSL_connect/SSL_shutdown/SSL_ctrl -1, texts empty, the rest
// 0 or null or nothing done.
int SSL_get_error(const SSL* ssl, int ret);
int SSL_CTX_set_cipher_list(SSL_CTX* ctx, const char* list);
SSL_CTX* SSL_CTX_new(const SSL_METHOD* method);
void SSL_CTX_free(SSL_CTX* ctx);
int SSL_set_fd(SSL* ssl, int fd);
const SSL_METHOD* SSLv2_method();
const SSL_METHOD* SSLv3_method();
const SSL_METHOD* SSLv23_method();
const SSL_METHOD* TLSv1_method();
const SSL_METHOD* TLS_method();
int SSL_CTX_use_PrivateKey(SSL_CTX* ctx, EVP_PKEY* key);
int SSL_CTX_use_PrivateKey_ASN1(int type, SSL_CTX* ctx, const unsigned char* d, long len);
int SSL_CTX_use_RSAPrivateKey_file(SSL_CTX* ctx, const char* file, int type);
int SSL_CTX_use_certificate(SSL_CTX* ctx, X509* cert);
int SSL_CTX_use_certificate_ASN1(SSL_CTX* ctx, int len, const unsigned char* d);
int SSL_CTX_use_certificate_file(SSL_CTX* ctx, const char* file, int type);
int SSL_CTX_use_certificate_chain_file(SSL_CTX* ctx, const char* file);
void SSL_CTX_set_default_passwd_cb(SSL_CTX* ctx, pem_password_cb* cb);
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* userdata);
int SSL_CTX_load_verify_locations(SSL_CTX* ctx, const char* file, const char* path);
int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx);
SSL* SSL_new(SSL_CTX* ctx);
void SSL_free(SSL* ssl);
int SSL_accept(SSL* ssl);
int SSL_connect(SSL* ssl);
int SSL_shutdown(SSL* ssl);
int SSL_read(SSL* ssl, void* buf, int num);
int SSL_write(SSL* ssl, const void* buf, int num);
int SSL_pending(const SSL* ssl);
// The peer's certificate with a reference the caller frees (SSL_get1_peer_certificate in the
// 3 series, SSL_get_peer_certificate before).
X509* SSL_get_peer_certificate(const SSL* ssl);
std::string SSL_get_version(const SSL* ssl);
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, VerifyCallback cb);
const SSL_CIPHER* SSL_get_current_cipher(const SSL* ssl);
std::string SSL_CIPHER_get_name(const SSL_CIPHER* cipher);
int SSL_CIPHER_get_bits(const SSL_CIPHER* cipher, int* algBits);
long SSL_get_verify_result(const SSL* ssl);
long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg);
int SSL_set1_host(SSL* ssl, const char* hostname);
SSL_CTX* SSL_get_SSL_CTX(const SSL* ssl);
int SSL_CTX_set_ex_data(SSL_CTX* ctx, int index, void* data);
void* SSL_CTX_get_ex_data(const SSL_CTX* ctx, int index);
// -1 when the entry point is missing.
int SSL_get_ex_data_X509_STORE_CTX_idx();

// Crypto library. Defaults: ERR_get_error 1, BIO_read/BIO_write -2, texts empty, the rest 0 or
// null or nothing done.
X509* X509_new();
void X509_free(X509* cert);
std::string X509_NAME_oneline(const X509_NAME* name);
X509_NAME* X509_get_subject_name(const X509* cert);
X509_NAME* X509_get_issuer_name(const X509* cert);
int X509_digest(const X509* cert, const EVP_MD* type, unsigned char* md, unsigned int* len);
// 1 for a match, 0 for none; -2 when the entry point is missing.
int X509_check_host(X509* cert, const char* name, std::size_t length, unsigned int flags,
                    char** peer);
int X509_check_ip_asc(X509* cert, const char* address, unsigned int flags);
// Of a chain being verified; the error is 50 (unspecified) and the depth -1 when the entry point
// is missing.
int X509_STORE_CTX_get_error(const X509_STORE_CTX* ctx);
void X509_STORE_CTX_set_error(X509_STORE_CTX* ctx, int error);
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* ctx);
X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* ctx);
void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* ctx, int index);
std::string X509_verify_cert_error_string(long error);
// A new ex-data index of the class (kCryptoExIndexSslCtx, ...) without callbacks; -1 when none.
int CRYPTO_get_ex_new_index(int classIndex, long argl, void* argp);
int X509_print(BIO* bio, X509* cert);
// The name in the form the flags choose (XN_FLAG_*), written to bio.
int X509_NAME_print_ex(BIO* bio, const X509_NAME* name, int indent, unsigned long flags);
// The extended key usages as XKU_* bits; all bits set when the certificate names none.
uint32_t X509_get_extended_key_usage(X509* cert);
X509* PEM_read_bio_X509(BIO* bio, X509** out, pem_password_cb* cb, void* u);
EVP_PKEY* PEM_read_bio_PrivateKey(BIO* bio, EVP_PKEY** out, pem_password_cb* cb, void* u);
int X509_set_version(X509* cert, long version);
int X509_set_pubkey(X509* cert, EVP_PKEY* key);
int X509_set_issuer_name(X509* cert, const X509_NAME* name);
int X509_NAME_add_entry_by_txt(X509_NAME* name, const char* field, int type,
                               const unsigned char* bytes, int len, int loc, int set);
int X509_sign(X509* cert, EVP_PKEY* key, const EVP_MD* md);
ASN1_TIME* X509_gmtime_adj(ASN1_TIME* t, long adj);
int X509_set_notBefore(X509* cert, const ASN1_TIME* t);
int X509_set_notAfter(X509* cert, const ASN1_TIME* t);
// The stored validity time strings (ASN1_STRING_data of X509_get0_notBefore/After), as text
// of the string's own length; empty when an entry point or the string is missing.
std::string CertNotBeforeData(const X509* cert);
std::string CertNotAfterData(const X509* cert);
ASN1_INTEGER* X509_get_serialNumber(X509* cert);
EVP_PKEY* EVP_PKEY_new();
void EVP_PKEY_free(EVP_PKEY* key);
int EVP_PKEY_assign(EVP_PKEY* key, int type, void* inner);
const EVP_MD* EVP_get_digestbyname(const char* name);
std::string SSLeay_version(int type);
// ERR_error_string_n into buf, cut at its first zero byte.
std::string ERR_error_string_n(unsigned long e, std::size_t bufSize);
unsigned long ERR_get_error();
void ERR_clear_error();
BIO* BIO_new(const BIO_METHOD* type);
void BIO_free_all(BIO* bio);
const BIO_METHOD* BIO_s_mem();
std::size_t BIO_ctrl_pending(BIO* bio);
int BIO_read(BIO* bio, void* data, int len);
int BIO_write(BIO* bio, const void* data, int len);
PKCS12* d2i_PKCS12_bio(BIO* bio, PKCS12** out);
int PKCS12_parse(PKCS12* p12, const char* pass, EVP_PKEY** key, X509** cert, stack_st_X509** ca);
void PKCS12_free(PKCS12* p12);
RSA* RSA_generate_key(int bits, unsigned long e, void (*cb)(int, int, void*), void* arg);
ASN1_UTCTIME* ASN1_UTCTIME_new();
void ASN1_UTCTIME_free(ASN1_UTCTIME* t);
int ASN1_INTEGER_set(ASN1_INTEGER* a, long v);
int i2d_X509_bio(BIO* bio, const X509* cert);
int i2d_PrivateKey_bio(BIO* bio, const EVP_PKEY* key);

}  // namespace ossl

}  // namespace orvik::platform
