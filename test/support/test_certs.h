// Certificates for TLS tests, made with OpenSSL at test time: P-256 keys (or RSA keys of a given
// size), a subject name, the subject alternative names, validity days relative to now, signed
// by a given authority or by themselves with SHA-256 (or a given digest). Needs OpenSSL at link
// time (the test peer library brings it).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/proc.h"

namespace orvik::test {

struct TestCert {
  std::string Cert, Key;  // PEM files
};

// Makes <dir>/<name>.crt and <name>.key. san: "DNS:a,IP:127.0.0.1" or empty; fromDays/toDays:
// the validity window around now; issuer null for a self-signed certificate; isCa for an
// authority; rsaBits: an RSA key of that size instead of P-256; digest: the signature's digest
// (SHA-256 when null). False with *error set when a step fails.
inline bool MakeTestCert(const TempDir& dir, const std::string& name, const std::string& cn,
                         const std::string& san, int fromDays, int toDays, const TestCert* issuer,
                         bool isCa, TestCert& out, std::string* error, unsigned rsaBits = 0,
                         const EVP_MD* digest = nullptr) {
  auto fail = [&](const char* what) {
    if (error) *error = std::string("cannot make the certificate: ") + what;
    return false;
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      rsaBits != 0 ? EVP_RSA_gen(rsaBits) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return fail("key");
  std::unique_ptr<X509, decltype(&X509_free)> caCert(nullptr, X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey(nullptr, EVP_PKEY_free);
  if (issuer) {
    if (FILE* f = std::fopen(issuer->Cert.c_str(), "r")) {
      caCert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
      std::fclose(f);
    }
    if (FILE* f = std::fopen(issuer->Key.c_str(), "r")) {
      caKey.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
      std::fclose(f);
    }
    if (!caCert || !caKey) return fail("issuer");
  }
  static long serial = 1000;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(fromDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(toDays) * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), caCert ? X509_get_subject_name(caCert.get()) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, caCert ? caCert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    return true;
  };
  if (!add(NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE")) return fail("ext");
  if (isCa && !add(NID_key_usage, "critical,keyCertSign,cRLSign")) return fail("ext");
  if (!san.empty() && !add(NID_subject_alt_name, san)) return fail("san");
  if (!X509_sign(cert.get(), caKey ? caKey.get() : key.get(), digest ? digest : EVP_sha256()))
    return fail("sign");
  out.Cert = dir.File(name + ".crt");
  out.Key = dir.File(name + ".key");
  FILE* f = std::fopen(out.Cert.c_str(), "w");
  bool ok = f && PEM_write_X509(f, cert.get()) == 1;
  if (f) std::fclose(f);
  f = std::fopen(out.Key.c_str(), "w");
  ok = ok && f && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (f) std::fclose(f);
  return ok || fail("write");
}

}  // namespace orvik::test
