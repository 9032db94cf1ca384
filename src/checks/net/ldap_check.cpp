#include "checks/net/ldap_check.h"

#include <fcntl.h>
#include <ldap.h>
#include <nettle/sha2.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>

#include "checks/net/ldap_handles.h"
#include "checks/net/net_util.h"
#include "checks/net/target_host.h"
#include "checks/net/tls_trust.h"
#include "common/name_resolution.h"
#include "common/server_vocabulary.h"
#include "common/text.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "platform/ldap_lib.h"

namespace orvik {

using namespace platform::ldap_lib;

namespace {

using Clock = std::chrono::steady_clock;

// A failure of the connection or of the client library: a libldap result code and its text.
struct ELdapFailure {
  int Code = 0;
  std::string Text;
};

// A certificate that passed neither the verification nor the pin rule.
struct EUntrusted {
  std::string Text;
};

// The one time budget of bind and search.
class TBudget {
 public:
  explicit TBudget(int32_t seconds)
      : FEnd(Clock::now() + std::chrono::seconds(std::max<int32_t>(seconds, 0))) {}
  timeval Left() const {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(FEnd - Clock::now()).count();
    if (us <= 0) return timeval{0, 0};
    return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  }

 private:
  Clock::time_point FEnd;
};

// The budget of the connection being opened on this thread, for the connect callback below.
thread_local const TBudget* tOpeningBudget = nullptr;

// A layer of the connection's input and output, below TLS, that bounds every receive and send by
// what is left of the budget at that moment. The library waits for a message with poll but then
// reads it with blocking receives, so a server that stops inside a message would hold the read
// for ever, and a time set once would let an answer that begins late hold it for a whole time-out
// more. So before each blocking receive or send the socket's time-out is set to what is left (a
// receive that runs out returns to the library's own wait, which then ends on time). During a TLS
// handshake the library makes the socket non-blocking and waits by itself: once the budget is
// spent a receive or send then fails, which ends the handshake.
bool ArmForBudget(Sockbuf_IO_Desc* sbiod, int option) {
  const auto* budget = static_cast<const TBudget*>(sbiod->sbiod_pvt);
  int fd = -1;
  if (!budget || ber_sockbuf_ctrl(sbiod->sbiod_sb, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0)
    return true;
  timeval left = budget->Left();
  const bool spent = left.tv_sec == 0 && left.tv_usec == 0;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) {
    if (!spent) return true;
    errno = ETIMEDOUT;
    return false;
  }
  // A zero time-out would mean no limit at all.
  if (spent) left.tv_usec = 1000;
  setsockopt(fd, SOL_SOCKET, option, &left, sizeof left);
  return true;
}

int BudgetSetup(Sockbuf_IO_Desc* sbiod, void* budget) {
  sbiod->sbiod_pvt = budget;
  return 0;
}

int BudgetCtrl(Sockbuf_IO_Desc* sbiod, int option, void* arg) {
  return LBER_SBIOD_CTRL_NEXT(sbiod, option, arg);
}

ber_slen_t BudgetRead(Sockbuf_IO_Desc* sbiod, void* buffer, ber_len_t length) {
  if (!ArmForBudget(sbiod, SO_RCVTIMEO)) return -1;
  return LBER_SBIOD_READ_NEXT(sbiod, buffer, length);
}

ber_slen_t BudgetWrite(Sockbuf_IO_Desc* sbiod, void* buffer, ber_len_t length) {
  if (!ArmForBudget(sbiod, SO_SNDTIMEO)) return -1;
  return LBER_SBIOD_WRITE_NEXT(sbiod, buffer, length);
}

Sockbuf_IO kBudgetIo{&BudgetSetup, nullptr, &BudgetCtrl, &BudgetRead, &BudgetWrite, nullptr};

// Runs as soon as the TCP connection stands, before TLS and before any message is read: puts the
// budget's layer right above the socket (the library adds the socket's own layer below it
// afterwards). A message may announce any length and the library would allocate it whole:
// lengths above kLdapMaxMessage are refused.
int OnLdapConnect(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb*) {
  ber_len_t maxIncoming = kLdapMaxMessage;
  ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &maxIncoming);
  if (tOpeningBudget && ber_sockbuf_add_io(sb, &kBudgetIo, LBER_SBIOD_LEVEL_PROVIDER + 1,
                                           const_cast<TBudget*>(tOpeningBudget)) != 0)
    return LDAP_NO_MEMORY;
  return LDAP_SUCCESS;
}

void OnLdapDisconnect(LDAP*, Sockbuf*, ldap_conncb*) {}

ldap_conncb kConnectCallbacks{&OnLdapConnect, &OnLdapDisconnect, nullptr};

// The text of a result code, with the server's diagnostic message when it sent one.
std::string ResultText(int code, const char* diagnostic) {
  std::string text = ldap_err2string(code);
  if (diagnostic && *diagnostic) text += std::string(": ") + diagnostic;
  return text;
}

std::string LastDiagnostic(LDAP* ld) {
  char* msg = nullptr;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg);
  std::string text = msg ? msg : "";
  ldap_memfree(msg);
  return text;
}

[[noreturn]] void Fail(LDAP* ld, int code) {
  const std::string diagnostic = ld ? LastDiagnostic(ld) : std::string();
  throw ELdapFailure{code, ResultText(code, diagnostic.c_str())};
}

// A refused option (a protocol version the library does not speak, say) is a bad parameter;
// the library's own -1 would read as a lost connection.
void SetOption(LDAP* ld, int option, const void* value) {
  if (ldap_set_option(ld, option, value) != LDAP_OPT_SUCCESS) Fail(ld, LDAP_PARAM_ERROR);
}

// TLS versions of the protocol bits of the settings (TLS 1.0 0x80 ... TLS 1.3 0x2000), as the
// lowest and the highest one named; false when none is.
bool TlsRange(uint32_t bits, int& min, int& max) {
  static const struct {
    uint32_t Mask;
    int Version;
  } kVersions[] = {{0x80, LDAP_OPT_X_TLS_PROTOCOL_TLS1_0},
                   {0x200, LDAP_OPT_X_TLS_PROTOCOL_TLS1_1},
                   {0x800, LDAP_OPT_X_TLS_PROTOCOL_TLS1_2},
                   {0x2000, LDAP_OPT_X_TLS_PROTOCOL_TLS1_3}};
  min = max = 0;
  for (const auto& v : kVersions) {
    if (bits & v.Mask) {
      if (min == 0) min = v.Version;
      max = v.Version;
    }
  }
  return min != 0;
}

std::string UrlHostPart(std::string host) {
  ParseFamilySuffix(host);
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

TMessagePtr Next(LDAP* ld, int msgid, const TBudget& budget);
int ParseResult(LDAP* ld, LDAPMessage* m, std::string& description);

// StartTLS: the server's answer within the budget, then the handshake within what is left.
void StartTls(LDAP* ld, const TBudget& budget) {
  int msgid = 0;
  int rc = ldap_start_tls(ld, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) Fail(ld, rc);
  TMessagePtr answer = Next(ld, msgid, budget);
  if (!answer) Fail(ld, LDAP_TIMEOUT);
  std::string description;
  rc = ParseResult(ld, answer.get(), description);
  if (rc != LDAP_SUCCESS) throw ELdapFailure{rc, description};
  timeval left = budget.Left();
  SetOption(ld, LDAP_OPT_NETWORK_TIMEOUT, &left);
  rc = ldap_install_tls(ld);
  if (rc != LDAP_SUCCESS) Fail(ld, rc);
}

// Opens the connection, with TLS when asked for. verify: the certificate must verify, else the
// handshake fails; without it any certificate completes the handshake and the caller applies
// the pin rule.
TLdapPtr Open(const TLdapRequest& r, const TBudget& budget, bool verify) {
  const std::string url = std::string(r.SslMode == 1 ? "ldaps://" : "ldap://") +
                          UrlHostPart(r.Host) + ":" + std::to_string(r.Port);
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, url.c_str());
  if (rc != LDAP_SUCCESS || raw == nullptr) Fail(nullptr, rc == LDAP_SUCCESS ? LDAP_NO_MEMORY : rc);
  TLdapPtr ld(raw);
  int current = 0;
  ldap_get_option(raw, LDAP_OPT_PROTOCOL_VERSION, &current);
  if (current != r.Version) SetOption(raw, LDAP_OPT_PROTOCOL_VERSION, &r.Version);
  SetOption(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // The connect and the TLS handshake each wait at most what is left.
  timeval left = budget.Left();
  SetOption(raw, LDAP_OPT_NETWORK_TIMEOUT, &left);
  SetOption(raw, LDAP_OPT_TIMEOUT, &left);
  const bool tls = r.SslMode == 1 || r.SslMode == 2;
  if (tls) {
    const int require = verify ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_ALLOW;
    SetOption(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
    int min = 0, max = 0;
    const int32_t bits = AgentSettings()->sslProto_LDAP;
    if (bits != 0 && TlsRange(static_cast<uint32_t>(bits), min, max)) {
      SetOption(raw, LDAP_OPT_X_TLS_PROTOCOL_MIN, &min);
      SetOption(raw, LDAP_OPT_X_TLS_PROTOCOL_MAX, &max);
    }
    const int server = 0;
    SetOption(raw, LDAP_OPT_X_TLS_NEWCTX, &server);
  }
  SetOption(raw, LDAP_OPT_CONNECT_CB, &kConnectCallbacks);
  tOpeningBudget = &budget;
  rc = ldap_connect(raw);
  tOpeningBudget = nullptr;
  if (rc != LDAP_SUCCESS) Fail(raw, rc);
  if (r.SslMode == 2) StartTls(raw, budget);
  return ld;
}

// A verified server is trusted at once. One whose certificate does not verify is reached once
// more without verification, and its certificate must then be the pinned one.
TLdapPtr Connect(const TLdapRequest& r, const TBudget& budget) {
  const bool tls = r.SslMode == 1 || r.SslMode == 2;
  if (!tls) return Open(r, budget, false);
  try {
    return Open(r, budget, true);
  } catch (const ELdapFailure& f) {
    if (f.Code != LDAP_CONNECT_ERROR && f.Code != LDAP_SERVER_DOWN) throw;
  }
  TLdapPtr ld = Open(r, budget, false);
  std::string error;
  if (!CertificatePinned(LdapPeerSha256(ld.get()), r.Host, static_cast<uint16_t>(r.Port), error))
    throw EUntrusted{error};
  return ld;
}

// Waits for the next message of msgid within the budget; null when none came in time.
TMessagePtr Next(LDAP* ld, int msgid, const TBudget& budget) {
  timeval left = budget.Left();
  LDAPMessage* m = nullptr;
  const int rc = ldap_result(ld, msgid, LDAP_MSG_ONE, &left, &m);
  if (rc == 0) return nullptr;
  if (rc < 0) {
    int code = LDAP_SERVER_DOWN;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    Fail(ld, code);
  }
  return TMessagePtr(m);
}

// Reads a result message: its code and description.
int ParseResult(LDAP* ld, LDAPMessage* m, std::string& description) {
  int code = LDAP_OTHER;
  char* diagnostic = nullptr;
  const int rc = ldap_parse_result(ld, m, &code, nullptr, &diagnostic, nullptr, nullptr, 0);
  if (rc != LDAP_SUCCESS) code = rc;
  description = ResultText(code, diagnostic);
  ldap_memfree(diagnostic);
  return code;
}

struct TLDAPHelper {
  bool BindDone = false;
  bool SearchDone = false;
  int32_t BindResult = 0;
  std::string BindDescr;
  int32_t SearchItems = 0;
  int32_t SearchRes = 0;
  std::string ErrorDescr;
};

uint8_t RunLdap(const TLdapRequest& r, const TElapsed& elapsed, std::string& text) {
  sockaddr_storage addr{};
  if (!ResolvePeer(r.Host, static_cast<uint16_t>(r.Port), SOCK_STREAM, addr)) return hsNotResolved;
  // Without any time to wait no bind result can arrive.
  if (r.TimeoutSeconds <= 0) return hsDead;
  const TBudget budget(r.TimeoutSeconds);
  TLDAPHelper h;
  TLdapPtr ld = Connect(r, budget);
  const std::string dn = AnsiToUtf8(r.BindDn), password = AnsiToUtf8(r.Password);
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int msgid = 0;
  int rc = ldap_sasl_bind(ld.get(), dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) Fail(ld.get(), rc);
  if (TMessagePtr m = Next(ld.get(), msgid, budget)) {
    h.BindDone = true;
    h.BindResult = ParseResult(ld.get(), m.get(), h.BindDescr);
  }
  uint8_t status;
  if (h.BindDone && h.BindResult == 0 && r.Search) {
    const std::string base = AnsiToUtf8(r.BaseDn), filter = AnsiToUtf8(r.Filter);
    // Only the entries are counted: "1.1" asks for no attributes.
    char noAttributes[] = LDAP_NO_ATTRS;
    char* attrs[] = {noAttributes, nullptr};
    rc = ldap_search_ext(ld.get(), base.c_str(), LDAP_SCOPE_SUBTREE,
                         filter.empty() ? nullptr : filter.c_str(), attrs, 0, nullptr, nullptr,
                         nullptr, LDAP_NO_LIMIT, &msgid);
    if (rc != LDAP_SUCCESS) {
      h.SearchDone = true;
      h.SearchRes = rc;
      h.ErrorDescr = ResultText(rc, LastDiagnostic(ld.get()).c_str());
    }
    while (!h.SearchDone) {
      TMessagePtr m = Next(ld.get(), msgid, budget);
      if (!m) break;
      const int type = ldap_msgtype(m.get());
      if (type == LDAP_RES_SEARCH_ENTRY) {
        if (h.SearchItems < INT32_MAX) ++h.SearchItems;
      } else if (type == LDAP_RES_SEARCH_RESULT) {
        h.SearchDone = true;
        std::string description;
        h.SearchRes = ParseResult(ld.get(), m.get(), description);
        if (h.SearchRes != 0) h.ErrorDescr = description;
      }
    }
    if (!h.SearchDone || h.SearchRes != 0) {
      status = hsBad;
      if (h.SearchDone) text = "[" + std::to_string(h.SearchRes) + "] " + h.ErrorDescr;
    } else {
      status = h.SearchItems < r.MinCount ? hsBadContents : hsAlive;
      if (r.MinCount > 0) text = std::to_string(h.SearchItems);
    }
  } else if (!h.BindDone) {
    status = hsDead;
  } else if (h.BindResult != 0) {
    status = hsBad;
    text = h.BindDescr;
  } else {
    status = hsAlive;
  }
  if (h.BindDone && h.BindResult == 0 && text.empty()) text = std::to_string(elapsed.Ms()) + " ms";
  return status;
}

}  // namespace

std::string LdapPeerSha256(LDAP* ld) {
  berval der{0, nullptr};
  if (ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &der) != LDAP_OPT_SUCCESS || !der.bv_val)
    return {};
  std::string digest(SHA256_DIGEST_SIZE, '\0');
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, der.bv_len, reinterpret_cast<const uint8_t*>(der.bv_val));
  sha256_digest(&ctx, digest.size(), reinterpret_cast<uint8_t*>(digest.data()));
  ber_memfree(der.bv_val);
  return digest;
}

uint8_t LdapTest(const TLdapRequest& request, std::string& text) {
  text.clear();
  const TElapsed elapsed;
  try {
    return RunLdap(request, elapsed, text);
  } catch (const EUntrusted& e) {
    text = e.Text;
    return hsUnknown;
  } catch (const ELdapFailure& f) {
    // No connection, or none in time: the server is down for this test.
    if (f.Code == LDAP_SERVER_DOWN || f.Code == LDAP_CONNECT_ERROR || f.Code == LDAP_TIMEOUT)
      return hsDead;
    text = "Error #" + std::to_string(f.Code);
    if (!f.Text.empty()) text += ": " + f.Text;
    return hsBad;
  } catch (const std::exception& e) {
    text = e.what();
    return hsUnknown;
  }
}

void HandleLDAP(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("LDAP")) {
    reply = kNotAllowedReply;
    return;
  }
  auto field = [&](int n) { return GetLineN(params, n, true); };
  TLdapRequest r;
  r.Host = field(1);
  r.BindDn = field(2);
  r.Password = field(3);
  int64_t flags = 0;
  if (!IntField(field(4), r.Port) || !IntField(field(5), r.TimeoutSeconds) ||
      !IntField(field(6), r.SslMode) || !StrToIntStrict(field(7), flags) ||
      !IntField(field(8), r.Version)) {
    reply = kWrongParamReply;
    return;
  }
  r.SslFlags = static_cast<uint32_t>(flags & 0xFFFFFFFF);
  r.Search = field(9) == "1";
  if (r.Search) {
    r.BaseDn = field(10);
    r.Filter = field(11);
    if (!IntField(field(12), r.MinCount)) {
      reply = kWrongParamReply;
      return;
    }
  }
  const TElapsed elapsed;
  std::string text;
  const uint8_t status = LdapTest(r, text);
  reply = "200\n" + std::to_string(status) + "\n" + EscapeCRLF(text) + "\n" +
          std::to_string(elapsed.Ms()) + "\n";
  host.Fhost = r.Host;
  host.FUser = r.BindDn;
  host.FPswd = r.Password;
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = status == hsAlive || status == hsOk || status == hsBad;
}

}  // namespace orvik
