#include "checks/net/url_requests.h"

#include <curl/curl.h>
#include <nettle/md5.h>
#include <nettle/sha2.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "checks/net/cert_engine.h"
#include "checks/net/tls_trust.h"
#include "common/server_vocabulary.h"
#include "common/system_helpers.h"
#include "common/text.h"
#include "common/url_text.h"
#include "core/agent_log.h"
#include "core/settings.h"
#include "core/ssl_openssl.h"
#include "core/sync_socket.h"
#include "platform/curl_lib.h"
#include "platform/net_state.h"
#include "platform/os_memory.h"

namespace orvik {

using namespace platform::curl_lib;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kIdleLimitMs = 900000;

// The large-body slots: how many threads hold one, and this thread's references to its slot
// (its running request and its scopes).
std::mutex gSlotMutex;
std::condition_variable gSlotFreed;
int gSlotHolders = 0;
thread_local int tSlotRefs = 0;
thread_local bool tSlotHeld = false;

void DropSlotRef() {
  if (--tSlotRefs > 0 || !tSlotHeld) return;
  tSlotHeld = false;
  {
    std::lock_guard<std::mutex> lock(gSlotMutex);
    --gSlotHolders;
  }
  gSlotFreed.notify_one();
}

// A request's reference to its thread's slot, taken when its body grows large.
class TSlotRef {
 public:
  TSlotRef() = default;
  TSlotRef(const TSlotRef&) = delete;
  TSlotRef& operator=(const TSlotRef&) = delete;
  ~TSlotRef() {
    if (FTaken) DropSlotRef();
  }
  bool Taken() const { return FTaken; }
  // False when no slot came free before the deadline.
  bool Take(Clock::time_point deadline) {
    if (!tSlotHeld) {
      std::unique_lock<std::mutex> lock(gSlotMutex);
      if (!gSlotFreed.wait_until(lock, deadline,
                                 [] { return gSlotHolders < kUrlLargeBodySlots; })) {
        return false;
      }
      ++gSlotHolders;
      tSlotHeld = true;
    }
    ++tSlotRefs;
    FTaken = true;
    return true;
  }

 private:
  bool FTaken = false;
};
constexpr size_t kReadChunk = 262144;

// Internet error codes the transport reports.
constexpr uint32_t kErrTimeout = 12002, kErrExtended = 12003, kErrInternal = 12004,
                   kErrInvalidUrl = 12005, kErrScheme = 12006, kErrNotResolved = 12007,
                   kErrLogin = 12015, kErrCannotConnect = 12029, kErrAborted = 12030,
                   kErrReset = 12031, kErrCertDate = 12037, kErrCertName = 12038,
                   kErrClientCert = 12044, kErrInvalidCa = 12045, kErrInvalidResponse = 12152,
                   kErrRedirectFailed = 12156, kErrSecurityChannel = 12157;

std::string Lower(std::string_view s) { return LocaleLower(s); }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  return LocaleLower(BytesToHex(std::string_view(reinterpret_cast<const char*>(bytes), n)));
}

// libcurl is initialised once for the process.
void InitCurl() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request in flight: what the callbacks collect.
struct TTransfer {
  uint8_t Mode = umBody;
  bool SecureRoad = false;
  bool HttpsOnly = false;  // an https request: redirects are taken to https only
  bool Is302Ok = false;
  CURL* Handle = nullptr;
  bool ServerCredentials = false;  // the request has credentials for a challenge of the server
  bool NamedProxyUser = false;     // the named proxy (method 2) has a user
  // What libcurl sent: a CONNECT, whose answer (the proxy's) is the header block that comes
  // next; and the addresses ("address port") of the connections on which it spoke to a proxy, a
  // tunnel's or one that took a request with an absolute URL.
  bool Connecting = false;
  std::vector<std::string> ProxyConnections;
  std::string Headers;
  bool StatusRead = false;
  // The header block being read names where to go next (libcurl goes on there), and the request
  // takes that redirect; or it asks for credentials the request has: libcurl may answer it with
  // a new request.
  bool Moves = false, Redirects = false, Challenges = false;
  bool BlockEnded = false;  // the blank line ended a header block that is not an interim one
  bool HeadEnded = false;   // the blank line ended the header block of a final answer
  bool StoppedOnPurpose = false;
  bool TimedOut = false;
  std::string Body;
  bool Reserved = false;
  size_t KnownLength = 0;  // the announced length, 0 when none was
  TSlotRef LargeBody;
  std::optional<TBodyDigest> Digest;
  Clock::time_point Start = Clock::now();
  int64_t LimitMs = kIdleLimitMs;

  bool Accepted(long code) const {
    return code == 200 || code == 201 || code == 202 || (code == 207 && SecureRoad) ||
           (code == 302 && Is302Ok);
  }
};

// True when the header line is the named header with a value that is not blank.
bool IsHeader(std::string_view line, std::string_view name) {
  return line.size() > name.size() && Lower(line.substr(0, name.size())) == name &&
         !TrimText(std::string(line.substr(name.size()))).empty();
}

// The address and port of the connection libcurl is using, as "address port".
std::string ConnectionAddress(CURL* handle) {
  char* address = nullptr;
  long port = 0;
  curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &address);
  curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &port);
  return std::string(address ? address : "") + " " + std::to_string(port);
}

// Notes each request libcurl sends: a CONNECT, or a request through a proxy (its target is an
// absolute URL rather than a path), marks the connection as one to the proxy.
int OnDebug(CURL* handle, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  auto* t = static_cast<TTransfer*>(user);
  // "METHOD target HTTP/1.1"
  std::string_view line(data, size);
  line = line.substr(0, line.find_first_of("\r\n"));
  const size_t first = line.find(' '), last = line.rfind(' ');
  if (first == std::string_view::npos || last == first || line.substr(last + 1, 5) != "HTTP/") {
    return 0;
  }
  const std::string_view target = line.substr(first + 1, last - first - 1);
  t->Connecting = line.substr(0, first) == "CONNECT";
  if (t->Connecting || (!target.empty() && target[0] != '/' && target != "*")) {
    std::string address = ConnectionAddress(handle);
    if (std::find(t->ProxyConnections.begin(), t->ProxyConnections.end(), address) ==
        t->ProxyConnections.end()) {
      t->ProxyConnections.push_back(std::move(address));
    }
  }
  return 0;
}

// libcurl answers a 407 only on a connection to the named proxy with its user (method 2): a
// request sent to it, or one sent through its tunnel. A proxy of the environment gets the user
// and password of its URL with the first request (Basic), and a 407 of it, or of a server
// reached directly, is the answer.
bool AnswersProxyChallenge(const TTransfer& t) {
  if (!t.NamedProxyUser) return false;
  const std::string address = ConnectionAddress(t.Handle);
  return std::find(t.ProxyConnections.begin(), t.ProxyConnections.end(), address) !=
         t.ProxyConnections.end();
}

// The code of the header block being read. A proxy's answer to a CONNECT counts only when it is
// a 407 the request does not answer: that refusal is the answer, at its header block. Any other
// answer of the proxy belongs to the tunnel (an established one goes on to the server's answer,
// another refusal fails the connection, a challenge the request answers is sent again), and
// the response code libcurl shows meanwhile is still that of an earlier answer, if any.
long BlockCode(const TTransfer& t) {
  long code = 0;
  if (!t.Connecting) {
    curl_easy_getinfo(t.Handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  curl_easy_getinfo(t.Handle, CURLINFO_HTTP_CONNECTCODE, &code);
  return code == 407 && !t.NamedProxyUser ? code : 0;
}

// True when the request takes the redirect of a header block with this code and Location line.
// libcurl goes on to the Location of any 3xx answer; the request takes only the redirect codes,
// and on the secure road none from an https URL to plain http: that answer is handed back.
bool TakesRedirect(const TTransfer& t, long code, std::string_view locationLine) {
  if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return false;
  const std::string target = TrimText(std::string(locationLine.substr(9)));
  return !(t.SecureRoad && t.HttpsOnly && StartsWithNoCase(target, "http:"));
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  bool ended = false;
  long code = 0;
  // A new status line starts a new block (after a redirect, a challenge or "100 Continue").
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t->Headers.clear();
    t->StatusRead = true;
    t->Moves = t->Redirects = t->Challenges = t->BlockEnded = t->HeadEnded = false;
  } else if (t->StatusRead) {
    code = BlockCode(*t);
    if (line == "\r\n" || line == "\n") {
      // An interim answer ("100 Continue", "103 Early Hints") is followed by the real one; a
      // redirect the request takes, and a challenge for credentials the request has, libcurl
      // answers with a new request. A challenge it does not take up after all counts once its
      // body comes (OnBody) or the transfer ends.
      const bool followedUp = (code >= 300 && code < 400 && t->Redirects) ||
                              ((code == 401 || code == 407) && t->Challenges);
      t->BlockEnded = code >= 200;
      ended = t->HeadEnded = code >= 200 && !followedUp;
    } else {
      if (code >= 300 && code < 400 && !t->Moves && IsHeader(line, "location:")) {
        t->Moves = true;
        t->Redirects = TakesRedirect(*t, code, line);
      }
      if ((code == 401 && t->ServerCredentials && IsHeader(line, "www-authenticate:")) ||
          (code == 407 && IsHeader(line, "proxy-authenticate:") && AnswersProxyChallenge(*t))) {
        t->Challenges = true;
      }
    }
  }
  if (t->Headers.size() + len <= kUrlHeaderLimit) t->Headers.append(line);
  if (ended && (t->Mode == umHeaders || !t->Accepted(code) || t->Moves)) {
    // No body is read, or the code is not accepted and its body is not wanted, or libcurl would
    // go on to a redirect the request does not take (and drops its body): the final answer's
    // header block ends the transfer, whether its body comes at once, late or never.
    t->StoppedOnPurpose = true;
    return 0;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->Handle, CURLINFO_RESPONSE_CODE, &code);
  bool ftp = code == 0 || (code >= 100 && code < 600 && !t->StatusRead);
  // libcurl hands over the body of an answer it does not answer itself: that one is final.
  if (!ftp) t->HeadEnded = true;
  if (t->Mode == umHeaders || (!ftp && !t->Accepted(code))) {
    t->StoppedOnPurpose = true;
    return 0;  // the body is not wanted: end the transfer
  }
  if (t->Digest) {
    t->Digest->Update(std::string_view(data, len));
    return len;
  }
  if (!t->Reserved) {
    t->Reserved = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) t->KnownLength = static_cast<size_t>(length);
  }
  size_t target = std::min(std::max(t->Body.size() + len, t->KnownLength), kUrlBodyLimit);
  if (target > t->Body.capacity()) {
    if (target > kUrlLargeBody) {
      if (!t->LargeBody.Taken() &&
          !t->LargeBody.Take(t->Start + std::chrono::milliseconds(t->LimitMs))) {
        t->TimedOut = true;
        return 0;
      }
      // A large body of unknown length takes the whole limit at once rather than doubling:
      // the address space is only reserved and pages count once touched, and no copy of the
      // body (old and new block at once) is ever held. A known length is reserved as it is.
      if (t->KnownLength == 0) target = kUrlBodyLimit;
    }
    t->Body.reserve(target);
    platform::AdviseLargePages(t->Body.data(), t->Body.capacity());
  }
  size_t room = kUrlBodyLimit - t->Body.size();
  if (len > room) {
    t->Body.append(data, room);
    t->StoppedOnPurpose = true;
    return 0;  // cut at the body limit
  }
  t->Body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<TTransfer*>(user);
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->Start).count();
  if (elapsed > t->LimitMs) {
    t->TimedOut = true;
    return 1;
  }
  return 0;
}

uint32_t MapCurlError(CURLcode rc, CURL* handle) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // Also a reply in no HTTP version curl knows: then a server was reached.
      char* ip = nullptr;
      curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip);
      return ip && *ip ? kErrInvalidResponse : kErrScheme;
    }
    case CURLE_URL_MALFORMAT:
      return kErrInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return kErrNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kErrCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kErrTimeout;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
      return kErrInvalidResponse;
    case CURLE_SEND_ERROR:
      return kErrAborted;
    case CURLE_RECV_ERROR:
      return kErrReset;
    case CURLE_LOGIN_DENIED:
      return kErrLogin;
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_FTP_COULDNT_RETR_FILE:
      return kErrExtended;  // the FTP server refused: its answer tells why
    case CURLE_TOO_MANY_REDIRECTS:
      return kErrRedirectFailed;
    case CURLE_SSL_CLIENTCERT:
      return kErrClientCert;
    case CURLE_SSL_CONNECT_ERROR:
      return kErrSecurityChannel;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify == 9 || verify == 10) return kErrCertDate;  // not yet valid, expired
      if (verify == 0 || verify == 62) return kErrCertName;  // the name does not match
      return kErrInvalidCa;
    }
    default:
      return kErrInternal;
  }
}

bool CarriesCredentials(const std::string& urlUser, const TUrlFlagsRec& flags) {
  return !flags.UserName.empty() || !flags.Password.empty() || !urlUser.empty() ||
         !flags.CertHash.empty() || flags.CredentialsInBody ||
         Lower(flags.OptHeaders).find("authorization:") != std::string::npos;
}

uint32_t RefusalCode(TTlsRefusal refusal) {
  switch (refusal) {
    case TTlsRefusal::Name:
      return kErrCertName;
    case TTlsRefusal::Date:
      return kErrCertDate;
    default:
      return kErrInvalidCa;
  }
}

// A request that could not be made for a reason on this side (libcurl missing or of another
// build, the certificate rule not installed): status 3, never the status of a server that did
// not answer. The reason goes to the caller and to the log (collapsed: a check that runs every
// minute adds one line, not one per run).
uint8_t LocalFailure(const TUrlFlagsRec& flags, const std::string& why) {
  if (flags.TrustRefusal) *flags.TrustRefusal = why;
  WriteAgentLogCollapsed("Web requests", why, 0);
  return hsUnknown;
}

// The shared request of both roads.
uint8_t RunRequest(std::string url, uint8_t mode, const TUrlFlagsRec& flags, bool secureRoad,
                   std::string& headers, std::string& body, uint32_t& errorCode) {
  headers.clear();
  body.clear();
  if (flags.TrustRefusal) flags.TrustRefusal->clear();
  if (mode > umSha512) return hsUnknown;
  TAgentSettingsPtr settings = AgentSettings();
  InitCurl();

  std::string host, urlUser, urlPassword, path;
  int32_t port = 0;
  SplitUrl(url, host, urlUser, urlPassword, path, port);
  if (settings->CheckInternetConnection && !platform::IsOnlineFor(host)) return hsNotResolved;
  int method = settings->AccessMethod;
  if (method < 0 || method > 3) return hsNotResolved;

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return hsNotResolved;
  CURL* c = curl.get();
  uint8_t status = hsDead;

  bool ftp = StartsWithNoCase(url, "ftp:");
  bool secure = flags.URL_FLAG_SECURE || StartsWithNoCase(url, "https:");
  // Forcing TLS on an "http:" URL speaks TLS to the same port.
  if (flags.URL_FLAG_SECURE && StartsWithNoCase(url, "http://")) {
    url.replace(0, 7, "https://");
    size_t authorityEnd = std::min(url.find_first_of("/?#", 8), url.size());
    size_t hostStart = url.rfind('@', authorityEnd);
    hostStart = hostStart == std::string::npos || hostStart < 8 ? 8 : hostStart + 1;
    // The colons of an IPv6 address in brackets are not a port's.
    const size_t close =
        url.compare(hostStart, 1, "[") == 0 ? url.find(']', hostStart) : std::string::npos;
    if (url.find(':', close == std::string::npos ? hostStart : close) >= authorityEnd) {
      url.insert(authorityEnd, ":" + std::to_string(port));
    }
  }

  // Headers and body.
  std::string optHeaders = flags.OptHeaders;
  if (flags.PostMethod && Lower(optHeaders).find("content-type:") == std::string::npos) {
    if (!optHeaders.empty()) optHeaders += "\r\n";
    optHeaders += "Content-Type: application/x-www-form-urlencoded";
  }
  if (secureRoad && flags.PostMethod && !flags.PostData.empty() &&
      Lower(optHeaders).find("content-length:") == std::string::npos) {
    if (!optHeaders.empty()) optHeaders += "\r\n";
    optHeaders += "Content-Length: " + std::to_string(flags.PostData.size());
  }
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  auto addHeader = [&](const std::string& line) {
    if (TrimText(line).empty()) return;
    headerList.reset(curl_slist_append(headerList.release(), line.c_str()));
  };
  for (size_t pos = 0; pos <= optHeaders.size();) {
    size_t end = optHeaders.find("\r\n", pos);
    addHeader(optHeaders.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  addHeader("Expect:");  // no "100 Continue" round for large bodies

  std::string verb = flags.PostMethod ? "POST" : "GET";
  if (secureRoad && !flags.MethodStr.empty()) {
    std::string upper = flags.MethodStr;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    static const char* const kMethods[] = {"GET",    "POST",  "PUT",     "HEAD",
                                           "DELETE", "PATCH", "OPTIONS", "PROPFIND"};
    if (std::find(std::begin(kMethods), std::end(kMethods), upper) != std::end(kMethods)) {
      verb = upper;
    }
  }

  TTransfer t;
  t.Mode = mode;
  t.SecureRoad = secureRoad;
  t.HttpsOnly = StartsWithNoCase(url, "https:");
  t.Is302Ok = flags.is302Ok;
  t.Handle = c;
  t.ServerCredentials = !flags.UserName.empty() || !flags.Password.empty() || !urlUser.empty() ||
                        !urlPassword.empty();
  if (mode >= umCrc32) t.Digest.emplace(mode);
  if (flags.Timeout > 0) t.LimitMs = flags.Timeout;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT,
                   (flags.AgentName.empty() ? settings->DefAgentName : flags.AgentName).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Where a proxy may carry the request, the requests libcurl sends tell which connections lead
  // to it (OnDebug); a direct request needs no such record.
  if (method != 1) {
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &OnDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  }
  // The progress callback runs about once a second on an idle transfer; curl's own limit ends a
  // silent server on time.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(t.LimitMs));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kReadChunk));
  // Redirects as a browser follows them, but only between the web and FTP schemes and never
  // from TLS back to plain text; credentials stay with the original host.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,ftp,gopher");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, t.HttpsOnly ? "https" : "http,https,ftp");
  if (flags.Timeout > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(flags.Timeout));
  if (verb == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (verb != "GET" && verb != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  if (flags.PostMethod && verb != "HEAD") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(flags.PostData.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, flags.PostData.c_str());
    if (verb != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  if (ftp && !flags.PassiveMode) curl_easy_setopt(c, CURLOPT_FTPPORT, "-");

  // Server credentials replace those of the URL when either is given.
  if (!flags.UserName.empty() || !flags.Password.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, flags.UserName.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, flags.Password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));

  // Proxy: 0 and 3 the environment's (http_proxy, https_proxy, no_proxy), 1 none, 2 named.
  std::string proxy, bypass;
  if (method == 1) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  } else if (method == 2) {
    proxy = settings->ProxyServer + ":" + std::to_string(settings->ProxyPort);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    for (const auto& entry : settings->ProxyBypassList) {
      if (TrimText(entry).empty()) continue;
      if (!bypass.empty()) bypass += ",";
      bypass += TrimText(entry);
    }
    curl_easy_setopt(c, CURLOPT_NOPROXY, bypass.c_str());
    t.NamedProxyUser = !settings->ProxyUser.empty();
    if (t.NamedProxyUser) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, settings->ProxyUser.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, settings->ProxyPassword.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }
  }

  // Certificates: the rule runs in every handshake of the request, redirects included.
  TCurlTrust trust;
  trust.IgnoreAuthority = flags.IGNORE_CA_INVALID;
  trust.IgnoreName = flags.IGNORE_CERT_CN_INVALID;
  trust.IgnoreDate = flags.IGNORE_CERT_DATE_INVALID;
  trust.PinUnverified = CarriesCredentials(urlUser, flags);
  std::string trustError;
  if (!InstallCurlTrust(c, trust, trustError)) return LocalFailure(flags, trustError);
  if (secure && secureRoad && flags.ssl_Protocols != 0) {
    curl_easy_setopt(c, CURLOPT_SSLVERSION, SslVersionOption(flags.ssl_Protocols));
  }
  std::optional<TStoreCertificate> clientCert;
  uint32_t lookupError = 0;
  if (!flags.CertHash.empty()) {
    clientCert =
        FindCertificateBySha1(u"MY", flags.CertHash, lookupError, settings->UseLocalCertStore);
  }
  curl_blob certBlob{}, keyBlob{};
  if (clientCert) {
    certBlob = {clientCert->CertDer.data(), clientCert->CertDer.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &certBlob);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "DER");
    if (!clientCert->KeyDer.empty()) {
      keyBlob = {clientCert->KeyDer.data(), clientCert->KeyDer.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &keyBlob);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "DER");
    }
  }

  t.Start = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);

  bool done = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.StoppedOnPurpose);
  if (done && t.StatusRead && !t.BlockEnded) {
    // The peer ended the connection after a status line, before the header block ended (libcurl
    // takes such an end as the end of the answer): no answer was read.
    status = hsDead;
    errorCode = kErrInvalidResponse;
  } else if (done) {
    status = ftp ? hsAlive : (t.Accepted(code) ? hsAlive : hsBad);
  } else if (trust.Refusal != TTlsRefusal::None) {
    status = hsDead;
    errorCode = RefusalCode(trust.Refusal);
    if (flags.TrustRefusal) *flags.TrustRefusal = trust.RefusalText;
  } else if (t.TimedOut || rc == CURLE_OPERATION_TIMEDOUT) {
    // The status counts once the whole header block of the final answer has come: out of time
    // before that, while the status line or the header lines still arrive, or while a redirect
    // or a challenge is followed up, no answer was read.
    status = t.HeadEnded ? hsBad : hsDead;
    errorCode = kErrTimeout;
  } else if (t.HeadEnded) {
    status = hsBad;  // the body could not be read
    errorCode = MapCurlError(rc, c);
  } else {
    // The connection failed before the final answer's header block had ended: within a header
    // block, or when the request after a redirect or a challenge could not be sent. No answer
    // was read.
    status = hsDead;
    errorCode = MapCurlError(rc, c);
    // A redirect libcurl may not follow (to a scheme it is not allowed to take).
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && t.Redirects && t.BlockEnded) {
      errorCode = kErrRedirectFailed;
    }
    // A server that wanted a client certificate the store does not have.
    if (!flags.CertHash.empty() && !clientCert &&
        (rc == CURLE_SSL_CLIENTCERT || rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_RECV_ERROR)) {
      errorCode = lookupError;
    }
  }
  if (ftp) {
    t.Headers.clear();
  } else if (status == hsDead) {
    t.Headers.clear();
  }
  headers = t.Headers;
  if (status == hsAlive && t.Digest) {
    body = t.Digest->Text();
  } else if (!t.Digest && mode == umBody) {
    body = std::move(t.Body);
    if (status == hsAlive && !body.empty() &&
        headers.find("Content-Encoding: gzip") != std::string::npos) {
      std::string unpacked;
      if (!GunzipBody(body, unpacked)) {
        body.clear();
        return hsUnknown;
      }
      body = std::move(unpacked);
    }
  }
  return status;
}

uint8_t GuardedRequest(const std::string& url, uint8_t mode, const TUrlFlagsRec& flags,
                       bool secureRoad, std::string& headers, std::string& body,
                       uint32_t& errorCode) {
  try {
    return RunRequest(url, mode, flags, secureRoad, headers, body, errorCode);
  } catch (const std::bad_alloc&) {
    errorCode = 8;
    return hsUnknown;
  } catch (const std::exception& e) {
    headers.clear();
    body.clear();
    return LocalFailure(flags, e.what());
  }
}

}  // namespace

TLargeBodyScope::TLargeBodyScope() { ++tSlotRefs; }
TLargeBodyScope::~TLargeBodyScope() { DropSlotRef(); }

long SslVersionOption(uint32_t bits) {
  struct Bit {
    uint32_t Mask;
    long Min, Max;
  } const table[] = {{0x80, CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0},
                     {0x200, CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1},
                     {0x800, CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2},
                     {0x2000, CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3}};
  long min = 0, max = 0;
  for (const auto& b : table) {
    if (bits & b.Mask) {
      if (min == 0) min = b.Min;
      max = b.Max;
    }
  }
  return min == 0 ? static_cast<long>(CURL_SSLVERSION_DEFAULT) : min | max;
}

struct TBodyDigest::TState {
  uLong Crc = crc32(0L, Z_NULL, 0);
  md5_ctx Md5;
  sha256_ctx Sha256;
  sha512_ctx Sha512;
};

TBodyDigest::TBodyDigest(uint8_t mode) : FMode(mode), F(std::make_unique<TState>()) {
  if (mode < umCrc32 || mode > umSha512) throw std::invalid_argument("no such digest mode");
  md5_init(&F->Md5);
  sha256_init(&F->Sha256);
  sha512_init(&F->Sha512);
}

TBodyDigest::~TBodyDigest() = default;

void TBodyDigest::Update(std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  switch (FMode) {
    case umCrc32:
      while (n > 0) {
        auto part = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        F->Crc = crc32(F->Crc, p, part);
        p += part;
        n -= part;
      }
      break;
    case umMd5:
      md5_update(&F->Md5, n, p);
      break;
    case umSha256:
      sha256_update(&F->Sha256, n, p);
      break;
    default:
      sha512_update(&F->Sha512, n, p);
      break;
  }
}

std::string TBodyDigest::Text() {
  uint8_t d[SHA512_DIGEST_SIZE];
  switch (FMode) {
    case umCrc32:
      // The CRC register before the final inversion.
      return std::to_string(static_cast<uint32_t>(~F->Crc & 0xFFFFFFFFu));
    case umMd5:
      md5_digest(&F->Md5, MD5_DIGEST_SIZE, d);
      return Hex(d, MD5_DIGEST_SIZE);
    case umSha256:
      sha256_digest(&F->Sha256, SHA256_DIGEST_SIZE, d);
      return Hex(d, SHA256_DIGEST_SIZE);
    default:
      sha512_digest(&F->Sha512, SHA512_DIGEST_SIZE, d);
      return Hex(d, SHA512_DIGEST_SIZE);
  }
}

void InitUrlFlags(TUrlFlagsRec& flags) {
  flags = TUrlFlagsRec();
  flags.AgentName = AgentSettings()->DefAgentName;
  flags.ssl_Protocols = kDefaultSslProtocols;
}

uint8_t UrlRequestWinHttp(const std::string& url, uint8_t mode, const TUrlFlagsRec& flags,
                          std::string& headers, std::string& body, uint32_t& errorCode) {
  errorCode = 0;
  return GuardedRequest(url, mode, flags, true, headers, body, errorCode);
}

uint8_t UrlRequest(const std::string& url, uint8_t mode, const TUrlFlagsRec& flags,
                   std::string& headers, std::string& body, uint32_t& errorCode) {
  headers.clear();
  body.clear();
  if (StartsWithNoCase(url, "https:")) {
    uint8_t status = UrlRequestWinHttp(url, mode, flags, headers, body, errorCode);
    if (status == hsDead && errorCode == kErrInvalidResponse) {
      headers.clear();
      body.clear();
      status = UrlRequestWinHttp(url, mode, flags, headers, body, errorCode);
    }
    return status;
  }
  return GuardedRequest(url, mode, flags, false, headers, body, errorCode);
}

uint8_t UrlFetch(const std::string& url, const TUrlFlagsRec& flags, std::string& headers,
                 std::string& body, uint32_t& errorCode) {
  headers.clear();
  body.clear();
  return UrlRequest(url, umBody, flags, headers, body, errorCode);
}

bool GunzipBody(const std::string& packed, std::string& out, size_t limit) {
  out.clear();
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(packed.size(), UINT32_MAX));
  char buffer[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = sizeof buffer - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    size_t room = limit - out.size();
    out.append(buffer, std::min(produced, room));
    if (produced > room) {
      rc = Z_STREAM_END;  // cut at the limit
      break;
    }
    if (rc == Z_OK && produced == 0 && z.avail_in == 0) {
      rc = Z_BUF_ERROR;  // the stream ends before its end mark
      break;
    }
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) out.clear();
  return rc == Z_STREAM_END;
}

std::string WinInetErrorText(uint32_t code) {
  static const std::map<uint32_t, const char*> kTexts = {
      {12001, "out of handles"},
      {12002, "timeout"},
      {12003, "extended error"},
      {12004, "internal error"},
      {12005, "invalid url"},
      {12006, "unrecognized scheme"},
      {12007, "name not resolved"},
      {12008, "protocol not found"},
      {12009, "invalid option"},
      {12010, "bad option length"},
      {12011, "option not settable"},
      {12012, "shutdown"},
      {12013, "incorrect user name"},
      {12014, "incorrect password"},
      {12015, "login failure"},
      {12016, "invalid operation"},
      {12017, "operation cancelled"},
      {12018, "incorrect handle type"},
      {12019, "incorrect handle state"},
      {12020, "not proxy request"},
      {12021, "registry value not found"},
      {12022, "bad registry parameter"},
      {12023, "no direct access"},
      {12024, "no context"},
      {12025, "no callback"},
      {12026, "request pending"},
      {12027, "incorrect format"},
      {12028, "item not found"},
      {12029, "cannot connect"},
      {12030, "connection aborted"},
      {12031, "connection reset"},
      {12032, "force retry"},
      {12033, "invalid proxy request"},
      {12036, "handle exists"},
      {12037, "sec cert date invalid"},
      {12038, "sec cert cn invalid"},
      {12039, "http to https on redir"},
      {12040, "https to http on redir"},
      {12041, "mixed security"},
      {12042, "chg post is non secure"},
      {12043, "post is non secure"},
      {12044, "client auth cert needed"},
      {12045, "invalid ca"},
      {12046, "client auth not setup"},
      {12047, "async thread failed"},
      {12048, "redirect scheme change"},
      {12049, "dialog pending"},
      {12050, "retry dialog"},
      {12052, "https http submit redir"},
      {12110, "ftp transfer in progress"},
      {12111, "ftp dropped"},
      {12112, "ftp no passive mode"},
      {12130, "gopher protocol error"},
      {12131, "gopher not file"},
      {12132, "gopher data error"},
      {12133, "gopher end of data"},
      {12134, "gopher invalid locator"},
      {12135, "gopher incorrect locator type"},
      {12136, "gopher not gopher plus"},
      {12137, "gopher attribute not found"},
      {12138, "gopher unknown locator"},
      {12150, "http header not found"},
      {12151, "http downlevel server"},
      {12152, "http invalid server response"},
      {12153, "http invalid header"},
      {12154, "http invalid query request"},
      {12155, "http header already exists"},
      {12156, "http redirect failed"},
      {12157, "security channel error"},
      {12158, "unable to cache file"},
      {12159, "tcpip not installed"},
      {12160, "http not redirected"},
      {12161, "http cookie needs confirmation"},
      {12162, "http cookie declined"},
      {12163, "disconnected"},
      {12164, "server unreachable"},
      {12165, "proxy server unreachable"},
      {12166, "bad auto proxy script"},
      {12167, "unable to download script"},
      {12168, "http redirect needs confirmation"},
      {12169, "sec invalid cert"},
      {12170, "sec cert revoked"},
      {12171, "failed security check"}};
  if (auto it = kTexts.find(code); it != kTexts.end()) return it->second;
  if (code < 12000) {
    std::string text = GetSysErrorTextA(code);
    if (!text.empty()) return text;
  }
  return std::to_string(code);
}

void ParseRawHttpRequest(const std::string& target, const std::string& raw, std::string& url,
                         TUrlFlagsRec& flags) {
  std::string hostPart = target.size() > 8 ? target.substr(8) : std::string();
  flags = TUrlFlagsRec();
  flags.is302Ok = true;
  flags.AgentName = AgentSettings()->DefAgentName;
  flags.IGNORE_CA_INVALID = flags.IGNORE_CERT_CN_INVALID = flags.IGNORE_CERT_DATE_INVALID =
      flags.URL_FLAG_SECURE = true;
  flags.ssl_Protocols = kDefaultSslProtocols;

  size_t cr = raw.find('\r');
  std::string requestLine = raw.substr(0, cr);
  std::string rest = cr == std::string::npos ? std::string() : raw.substr(cr);
  flags.OptHeaders = TrimText(rest.substr(0, 1024));
  url = TrimText(requestLine);
  std::string word = url.substr(0, url.find(' '));
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  flags.MethodStr = word;
  if (word == "POST" || word == "PUT" || word == "GET" || word == "HEAD" || word == "DELETE") {
    url = TrimText(url.size() > word.size() ? url.substr(word.size() + 1) : std::string());
    if (word == "POST" || word == "PUT") {
      flags.PostMethod = true;
      // The empty line is looked for before the headers are trimmed, so that a body that
      // follows the request line directly is not taken for a header.
      std::string piece = rest.substr(0, 1024);
      if (auto blank = piece.find("\r\n\r\n"); blank != std::string::npos) {
        flags.PostData = TrimText(piece.substr(blank));
        flags.OptHeaders = TrimText(piece.substr(0, blank));
      }
    }
  } else {
    // Not a method: the line is the URL; the headers are the second CR-separated piece.
    size_t start = cr == std::string::npos ? raw.size() : cr + 1;
    size_t next = raw.find('\r', start);
    flags.OptHeaders =
        TrimText(raw.substr(start, next == std::string::npos ? std::string::npos : next - start));
  }
  if (auto version = url.find(" HTTP/"); version != std::string::npos) url.erase(version);
  if (!url.empty() && !StartsWithNoCase(url, "https://")) {
    if (url[0] == '/') url.erase(0, 1);
    auto at = url.find(hostPart);
    if (!hostPart.empty() && at != std::string::npos && at < 10) {
      url = "https://" + url;
    } else {
      url = "https://" + hostPart + "/" + url;
    }
  }
}

}  // namespace orvik
