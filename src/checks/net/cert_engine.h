// The certificate store: certificates the agent may present as a client, and the list the
// server's editors choose a web test's client certificate from.
//
// A store is a folder of files, each a PEM certificate (with its private key after it when the
// certificate is to be presented) or a PKCS#12 file without a password. The local machine's
// store "MY" is <data folder>/certstore/MY; the current user's is
// ${XDG_DATA_HOME:-~/.local/share}/orvik/certstore/MY. A missing folder is an empty store.
// Files are read in name order; files that do not parse are skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

// The Windows code a certificate search gives when nothing matches.
inline constexpr uint32_t kCryptNotFound = 0x80092004u;

// What the list needs of one certificate; no reference to the certificate itself.
class TCertInfo {
 public:
  std::u16string Subject;      // the attribute values only ("host1, Example, US")
  std::u16string SubjectX500;  // "CN=host1, O=Example, C=US"
  std::u16string IssuerX500;
  std::string ShaHash;  // the SHA-1 digest, 20 raw bytes; empty when it could not be read

  const std::u16string& GetSubject() const { return SubjectX500; }
  const std::u16string& GetIssuer() const { return IssuerX500; }
  const std::u16string& GetSubjectKey() const { return Subject; }
  const std::string& GetSha1Hash() const { return ShaHash; }
  // The common name of the X.500 form: from "CN=" to the next ",", empty without "CN".
  std::u16string GetSubjectCN() const;
  std::u16string GetIssuerCN() const;
};

// One certificate found by its digest, ready to be presented: DER bytes of the certificate and
// of its private key (empty when the file holds none) and the file it came from.
struct TStoreCertificate {
  std::string CertDer;
  std::string KeyDer;
  std::string File;
};

// The folder of a store by name for the local machine or the current user.
std::string CertStoreFolder(const std::string& storeName, bool localMachine);

// Appends one entry per certificate of the store (text: the X.500 subject; info alongside)
// and returns the list's count. error is 0, or the system code of a store folder that cannot
// be read (the list is then unchanged). With clientAuthOnly only certificates whose extended
// key usage names client authentication, or that name no usage at all, are listed.
struct TCertListEntry {
  std::u16string Text;
  std::unique_ptr<TCertInfo> Info;
};
int ListStoreCertificates(const std::u16string& storeName, uint32_t& error,
                          std::vector<TCertListEntry>& list, bool localMachine,
                          bool clientAuthOnly);

// The first certificate of the store whose SHA-1 digest is hash; none with error set to
// kCryptNotFound, or to the system code of a store that cannot be read.
std::optional<TStoreCertificate> FindCertificateBySha1(const std::u16string& storeName,
                                                       const std::string& hash, uint32_t& error,
                                                       bool localMachine);

// The "GetIECertList" reply: "200\n" + count, then per certificate the simple subject, the
// X.500 issuer (both EscapeCRLF) and the hex-escaped SHA-1 digest; or "301\n" + error text.
std::string ListCertificates(const std::string& params);

}  // namespace orvik
