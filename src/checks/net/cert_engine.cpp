#include "checks/net/cert_engine.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/server_vocabulary.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/agent_log.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "platform/openssl_lib.h"

namespace orvik {

namespace ossl = platform::ossl;
namespace fs = std::filesystem;

namespace {

// Name printing flags of the crypto library: ", " between entries, most specific entry first,
// values converted to UTF-8; with or without the short field names.
constexpr unsigned long kNameSepCommaSpace = 2ul << 16;
constexpr unsigned long kNameReverse = 1ul << 20;
constexpr unsigned long kNameNoFieldNames = 3ul << 21;
constexpr unsigned long kStrUtf8Convert = 0x10;
constexpr unsigned long kX500Form = kNameSepCommaSpace | kNameReverse | kStrUtf8Convert;
constexpr unsigned long kSimpleForm = kX500Form | kNameNoFieldNames;
// Extended key usage bit of client authentication (1.3.6.1.5.5.7.3.2).
constexpr uint32_t kUsageClientAuth = 0x2;

// Store files are small; anything larger is not a certificate file.
constexpr std::uintmax_t kMaxStoreFile = 1u << 20;

// Refuses every password prompt: store files are read without a password.
int NoPassword(char*, int, int, void*) { return 0; }

struct Bio {
  BIO* b = ossl::BIO_new(ossl::BIO_s_mem());
  Bio() = default;
  explicit Bio(const std::string& bytes) {
    if (b) ossl::BIO_write(b, bytes.data(), static_cast<int>(bytes.size()));
  }
  ~Bio() {
    if (b) ossl::BIO_free_all(b);
  }
  Bio(const Bio&) = delete;
  Bio& operator=(const Bio&) = delete;
  std::string ReadAll() {
    std::string out(ossl::BIO_ctrl_pending(b), '\0');
    int n = out.empty() ? 0 : ossl::BIO_read(b, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
};

// A certificate and its key read from one store file.
struct TLoaded {
  X509* Cert = nullptr;
  EVP_PKEY* Key = nullptr;
  TLoaded() = default;
  TLoaded(const TLoaded&) = delete;
  TLoaded& operator=(const TLoaded&) = delete;
  ~TLoaded() {
    if (Cert) ossl::X509_free(Cert);
    if (Key) ossl::EVP_PKEY_free(Key);
  }
};

bool ReadFileBytes(const fs::path& path, std::string& bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kMaxStoreFile || ec) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// PEM (certificate first, key anywhere after it) or PKCS#12 without a password.
bool LoadStoreFile(const std::string& bytes, bool withKey, TLoaded& out) {
  if (bytes.find("-----BEGIN") != std::string::npos) {
    Bio certBio(bytes);
    out.Cert = ossl::PEM_read_bio_X509(certBio.b, nullptr, &NoPassword, nullptr);
    if (out.Cert && withKey) {
      Bio keyBio(bytes);
      out.Key = ossl::PEM_read_bio_PrivateKey(keyBio.b, nullptr, &NoPassword, nullptr);
    }
  } else {
    Bio bio(bytes);
    ossl::PKCS12* p12 = ossl::d2i_PKCS12_bio(bio.b, nullptr);
    if (p12) {
      // The library picks the certificate that matches the key, so the key is always read.
      ossl::PKCS12_parse(p12, "", &out.Key, &out.Cert, nullptr);
      ossl::PKCS12_free(p12);
    }
    if (!withKey && out.Key) {
      ossl::EVP_PKEY_free(out.Key);
      out.Key = nullptr;
    }
  }
  ossl::ERR_clear_error();
  return out.Cert != nullptr;
}

std::u16string NameText(const X509_NAME* name, unsigned long flags) {
  if (!name) return {};
  Bio bio;
  if (!bio.b || ossl::X509_NAME_print_ex(bio.b, name, 0, flags) < 0) return {};
  return Utf8ToWide(bio.ReadAll());
}

std::string Digest(X509* cert, const char* name) {
  const EVP_MD* type = ossl::EVP_get_digestbyname(name);
  unsigned char md[64];
  unsigned int len = 0;
  if (!type || ossl::X509_digest(cert, type, md, &len) != 1 || len > sizeof md) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string ToDer(X509* cert, EVP_PKEY* key) {
  Bio bio;
  if (!bio.b) return {};
  if (cert ? ossl::i2d_X509_bio(bio.b, cert) != 1 : ossl::i2d_PrivateKey_bio(bio.b, key) != 1) {
    return {};
  }
  return bio.ReadAll();
}

// The store's files in name order. false with error set when the folder cannot be read; a
// missing folder is an empty store.
bool StoreFiles(const std::u16string& storeName, bool localMachine, std::vector<fs::path>& files,
                uint32_t& error) {
  error = 0;
  std::string loadError;
  if (!platform::LoadOpenSslLibraries(loadError)) {
    error = 2;  // the libraries themselves are missing: "file not found"
    return false;
  }
  fs::path folder = CertStoreFolder(WideToUtf8(storeName), localMachine);
  std::error_code ec;
  if (!fs::exists(folder, ec)) return true;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path());
  }
  if (ec) {
    error = static_cast<uint32_t>(ec.value());
    files.clear();
    return false;
  }
  std::sort(files.begin(), files.end());
  return true;
}

std::u16string CommonName(const std::u16string& x500) {
  auto pos = x500.find(u"CN");
  if (pos == std::u16string::npos) return {};
  std::u16string rest = pos + 3 <= x500.size() ? x500.substr(pos + 3) : std::u16string();
  return rest.substr(0, rest.find(u','));
}

}  // namespace

std::u16string TCertInfo::GetSubjectCN() const { return CommonName(SubjectX500); }
std::u16string TCertInfo::GetIssuerCN() const { return CommonName(IssuerX500); }

std::string CertStoreFolder(const std::string& storeName, bool localMachine) {
  fs::path base;
  if (localMachine) {
    base = fs::path(DataFolder().empty() ? ProgramFolder() : DataFolder());
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = fs::path(xdg) / "orvik";
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/") / ".local" / "share" / "orvik";
  }
  return (base / "certstore" / storeName).string();
}

int ListStoreCertificates(const std::u16string& storeName, uint32_t& error,
                          std::vector<TCertListEntry>& list, bool localMachine,
                          bool clientAuthOnly) {
  std::vector<fs::path> files;
  if (!StoreFiles(storeName, localMachine, files, error)) return static_cast<int>(list.size());
  for (const auto& file : files) {
    std::string bytes;
    TLoaded loaded;
    if (!ReadFileBytes(file, bytes) || !LoadStoreFile(bytes, false, loaded)) continue;
    if (clientAuthOnly &&
        (ossl::X509_get_extended_key_usage(loaded.Cert) & kUsageClientAuth) == 0) {
      continue;
    }
    auto info = std::make_unique<TCertInfo>();
    info->Subject = NameText(ossl::X509_get_subject_name(loaded.Cert), kSimpleForm);
    info->SubjectX500 = NameText(ossl::X509_get_subject_name(loaded.Cert), kX500Form);
    info->IssuerX500 = NameText(ossl::X509_get_issuer_name(loaded.Cert), kX500Form);
    info->ShaHash = Digest(loaded.Cert, "SHA1");
    if (info->SubjectX500.empty()) continue;
    std::u16string text = info->SubjectX500;
    list.push_back({std::move(text), std::move(info)});
  }
  return static_cast<int>(list.size());
}

std::optional<TStoreCertificate> FindCertificateBySha1(const std::u16string& storeName,
                                                       const std::string& hash, uint32_t& error,
                                                       bool localMachine) {
  std::vector<fs::path> files;
  if (!StoreFiles(storeName, localMachine, files, error)) return std::nullopt;
  for (const auto& file : files) {
    std::string bytes;
    TLoaded loaded;
    if (!ReadFileBytes(file, bytes) || !LoadStoreFile(bytes, true, loaded)) continue;
    if (hash.empty() || Digest(loaded.Cert, "SHA1") != hash) continue;
    TStoreCertificate found;
    found.CertDer = ToDer(loaded.Cert, nullptr);
    if (loaded.Key) found.KeyDer = ToDer(nullptr, loaded.Key);
    found.File = file.string();
    return found;
  }
  error = kCryptNotFound;
  return std::nullopt;
}

std::string ListCertificates(const std::string& /*params*/) {
  try {
    TAgentSettingsPtr settings = AgentSettings();
    uint32_t error = 0;
    std::vector<TCertListEntry> list;
    ListStoreCertificates(u"MY", error, list, settings->UseLocalCertStore,
                          settings->FilterClientCertificates);
    if (error != 0) return "301\n" + GetSysErrorTextA(error);
    std::string reply = "200\n" + std::to_string(list.size());
    for (const auto& entry : list) {
      reply += "\n" + EscapeCRLF(WideToAnsi(entry.Info->Subject));
      reply += "\n" + EscapeCRLF(WideToAnsi(entry.Info->IssuerX500));
      reply += "\n" + HexEscape(entry.Info->GetSha1Hash());
    }
    return reply;
  } catch (const std::exception& e) {
    return std::string("301\n") + e.what();
  }
}

}  // namespace orvik
