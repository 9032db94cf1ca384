// Every HTTP, HTTPS and FTP request of the agent: the settings of one request, the request
// routines over libcurl, the texts of their error codes and the reader of raw HTTP requests.
//
// Over TLS the certificate must verify (chain, dates and name) unless an ignore flag accepts
// its own error: IGNORE_CA_INVALID an unknown or self-signed authority, IGNORE_CERT_CN_INVALID a
// name mismatch, IGNORE_CERT_DATE_INVALID a certificate outside its dates. A request that
// carries credentials (user, password, an Authorization header, a client certificate or a
// secret body) and accepts a certificate that way sends them only when it is the certificate
// pinned for the host and port (tls_trust.h). The rule is applied in each handshake, before the
// request is sent; a refusal is status 2 with 12045 (authority, pin), 12038 (name) or 12037
// (dates).
//
// libcurl is bound at the first request, and only its OpenSSL build (curl_lib.h). A request that
// cannot be made for a reason on this side (the library missing or of another build) gives
// status 3, its reason in TrustRefusal and in the log, and the next request tries again.
//
// A request gives a status (THostStatus values 1, 2, 3, 4, 8), the response's header block and
// either the body or a digest of it. URLs beginning with "https:" take the secure road, where
// 207 is accepted, eight methods can be sent and a reply that is not valid HTTP is tried once
// more; every other URL takes the plain road (GET or POST). Error codes are the Windows
// internet codes (12002 time-out, 12007 name not resolved, 12029 cannot connect, 12045
// invalid authority, ...), so the server shows the texts it knows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvik {

// Settings of one request.
struct TUrlFlagsRec {
  int32_t Timeout = 0;  // ms for the whole request; 0 or less: the 900-second idle limit only
  bool is302Ok = false;
  bool PassiveMode = false;  // FTP
  bool IGNORE_CA_INVALID = false;
  bool IGNORE_CERT_CN_INVALID = false;
  bool IGNORE_CERT_DATE_INVALID = false;
  bool URL_FLAG_SECURE = false;
  std::string AgentName;  // empty: the DefAgentName setting
  bool PostMethod = false;
  std::string MethodStr;  // secure road only: GET POST PUT HEAD DELETE PATCH OPTIONS PROPFIND
  std::string PostData;
  std::string OptHeaders;  // header lines separated by CR LF
  std::string CertHash;    // SHA-1 of the client certificate, one character per byte
  std::string UserName, Password;
  uint32_t ssl_Protocols = 0;  // secure-protocol bits: TLS 1.1 0x200, 1.2 0x800, 1.3 0x2000
  // The body carries a secret (a login in the posted document): the request is treated as one
  // with credentials.
  bool CredentialsInBody = false;
  // When set, receives why the request failed before the server could answer it: the server's
  // certificate was refused, or libcurl cannot be used ("Dynamic library libcurl.so.4 not
  // found"); "" when neither.
  std::string* TrustRefusal = nullptr;
};

// Request modes: 0 status and headers only, 1 body, 2 CRC-32 (register without the final
// inversion, decimal), 3 MD5, 4 SHA-256, 5 SHA-512 (lower-case hex).
enum TUrlMode : uint8_t { umHeaders = 0, umBody, umCrc32, umMd5, umSha256, umSha512 };

inline constexpr uint32_t kDefaultSslProtocols = 0x2A00;
inline constexpr size_t kUrlBodyLimit = 100663296;  // 96 MiB
inline constexpr size_t kUrlHeaderLimit = 20480;
// Bodies above kUrlLargeBody are held by at most kUrlLargeBodySlots threads of the agent at
// once: a request whose body grows past it waits, within its own time-out, for a free slot.
// A thread keeps its slot while its request runs, and for as long as a TLargeBodyScope of it
// lives (further requests of that thread share the slot).
inline constexpr size_t kUrlLargeBody = 1 << 20;
inline constexpr int kUrlLargeBodySlots = 2;

// Keeps the large-body slot a request of this thread takes until the scope ends, for a caller
// that goes on working on the body.
class TLargeBodyScope {
 public:
  TLargeBodyScope();
  ~TLargeBodyScope();
  TLargeBodyScope(const TLargeBodyScope&) = delete;
  TLargeBodyScope& operator=(const TLargeBodyScope&) = delete;
};

// libcurl's CURLOPT_SSLVERSION value for secure-protocol bits: the lowest to the highest TLS
// version named; the library's default when none is.
long SslVersionOption(uint32_t bits);
// The digest of modes 2 to 5, fed chunk by chunk; Text() once at the end. A mode outside
// 2 to 5 throws std::invalid_argument.
class TBodyDigest {
 public:
  explicit TBodyDigest(uint8_t mode);
  ~TBodyDigest();
  TBodyDigest(const TBodyDigest&) = delete;
  TBodyDigest& operator=(const TBodyDigest&) = delete;
  void Update(std::string_view data);
  std::string Text();

 private:
  struct TState;
  uint8_t FMode;
  std::unique_ptr<TState> F;
};

// Clears every field, then AgentName := DefAgentName, ssl_Protocols := 0x2A00.
void InitUrlFlags(TUrlFlagsRec& flags);

// The general entry: "https:" URLs (any case) take the secure road, others the plain one.
uint8_t UrlRequest(const std::string& url, uint8_t mode, const TUrlFlagsRec& flags,
                   std::string& headers, std::string& body, uint32_t& errorCode);
// The secure road for any URL (also called directly for WebDAV and "https://" sends).
uint8_t UrlRequestWinHttp(const std::string& url, uint8_t mode, const TUrlFlagsRec& flags,
                          std::string& headers, std::string& body, uint32_t& errorCode);
// UrlRequest in mode 1 with both outputs cleared first.
uint8_t UrlFetch(const std::string& url, const TUrlFlagsRec& flags, std::string& headers,
                 std::string& body, uint32_t& errorCode);

// The text of an internet error code; the system's text for codes below 12000; else the
// number.
std::string WinInetErrorText(uint32_t code);

// A raw HTTP request text aimed at an "https://" target: the URL to request and its settings.
void ParseRawHttpRequest(const std::string& target, const std::string& raw, std::string& url,
                         TUrlFlagsRec& flags);

// Unpacks a gzip stream (RFC 1952), at most limit bytes of output; false when it does not
// unpack.
bool GunzipBody(const std::string& packed, std::string& out, size_t limit = kUrlBodyLimit);

}  // namespace orvik
