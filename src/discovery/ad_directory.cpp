#include "discovery/ad_directory.h"

#include <ldap.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

#include "checks/net/ldap_handles.h"
#include "checks/net/tls_trust.h"
#include "common/dates.h"
#include "common/text.h"
#include "core/agent_log.h"
#include "core/settings.h"
#include "platform/dns_srv.h"
#include "platform/ini_file.h"
#include "platform/ldap_lib.h"

namespace orvik {

using namespace platform::ldap_lib;

namespace {

constexpr double kTenMinutes = 10.0 / (24 * 60);
constexpr double kFiveMinutes = 5.0 / (24 * 60);
constexpr int kPageSize = 500;
// A directory larger than this is read only this far, so that memory stays bounded.
constexpr std::size_t kMaxRows = 200000;

struct TControlFree {
  void operator()(LDAPControl* c) const { ldap_control_free(c); }
};

// The result code in hexadecimal, "/", its low 16 bits, a blank and the library's text, with the
// server's diagnostic message when there is one.
std::string ErrorText(int code, LDAP* ld) {
  char head[32];
  std::snprintf(head, sizeof(head), "%04X/%04X ", static_cast<unsigned>(code),
                static_cast<unsigned>(code) & 0xFFFF);
  std::string text = std::string(head) + ldap_err2string(code);
  if (ld != nullptr) {
    char* diag = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
    if (diag != nullptr && *diag != '\0') text += std::string(": ") + diag;
    ldap_memfree(diag);
  }
  return text;
}

// The first value of an attribute of an entry; false when it has none.
bool FirstValue(LDAP* ld, LDAPMessage* entry, const char* attr, std::string& value) {
  berval** values = ldap_get_values_len(ld, entry, attr);
  if (values == nullptr) return false;
  const bool found = values[0] != nullptr;
  if (found) value.assign(values[0]->bv_val, values[0]->bv_len);
  ldap_value_free_len(values);
  return found;
}

// Opens the connection. With tls it is encrypted before anything else is sent (ldaps://, or
// StartTLS on ldap://); verify demands a certificate that verifies, otherwise any completes the
// handshake and the caller applies the pin. Returns the library's code.
int OpenConnection(const TDirectoryServer& server, bool tls, bool verify, TLdapPtr& ld) {
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, server.Url.c_str());
  if (rc != LDAP_SUCCESS || raw == nullptr) return rc == LDAP_SUCCESS ? LDAP_NO_MEMORY : rc;
  ld.reset(raw);
  const int version = LDAP_VERSION3;
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval timeout{std::max<std::int32_t>(server.TimeoutSeconds, 1), 0};
  ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(raw, LDAP_OPT_TIMEOUT, &timeout);
  if (!tls) return LDAP_SUCCESS;
  const int require = verify ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_ALLOW;
  ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
  const int client = 0;
  ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &client);
  rc = ldap_connect(raw);
  if (rc == LDAP_SUCCESS && server.Url.rfind("ldaps://", 0) != 0) {
    rc = ldap_start_tls_s(raw, nullptr, nullptr);
  }
  return rc;
}

// The connection the bind may use: plain without a password; with one, only inside TLS whose
// certificate verifies or is the one pinned for the server's host and port. False with the
// error text, nothing sent of the password.
bool ConnectForBind(const TDirectoryServer& server, TLdapPtr& ld, std::string& error) {
  if (server.Password.empty()) {
    const int rc = OpenConnection(server, false, false, ld);
    if (rc != LDAP_SUCCESS) error = "RootDSE: " + ErrorText(rc, ld.get());
    return rc == LDAP_SUCCESS;
  }
  int rc = OpenConnection(server, true, true, ld);
  if (rc == LDAP_SUCCESS) return true;
  if (rc == LDAP_CONNECT_ERROR || rc == LDAP_SERVER_DOWN) {
    // The certificate did not verify: once more, and the certificate must be the pinned one.
    rc = OpenConnection(server, true, false, ld);
    if (rc == LDAP_SUCCESS) {
      LDAPURLDesc* url = nullptr;
      std::string host;
      int port = 0;
      if (ldap_url_parse(server.Url.c_str(), &url) == LDAP_URL_SUCCESS) {
        host = url->lud_host ? url->lud_host : "";
        port = url->lud_port;
        if (port == 0) port = server.Url.rfind("ldaps://", 0) == 0 ? 636 : 389;
      }
      ldap_free_urldesc(url);
      std::string why;
      if (!host.empty() &&
          CertificatePinned(LdapPeerSha256(ld.get()), host, static_cast<uint16_t>(port), why)) {
        return true;
      }
      error = "RootDSE: the bind password was not sent: " +
              (why.empty() ? "the server's certificate cannot be checked" : why);
      return false;
    }
  }
  error = "RootDSE: the bind password is sent only inside TLS, which could not be started: " +
          ErrorText(rc, ld.get());
  return false;
}

// Connects, binds and reads the naming context; false with the error text.
bool OpenDirectory(const TDirectoryServer& server, TLdapPtr& ld, std::string& context,
                   std::string& error) {
  if (!ConnectForBind(server, ld, error)) return false;
  LDAP* raw = ld.get();
  timeval timeout{std::max<std::int32_t>(server.TimeoutSeconds, 1), 0};
  berval cred{static_cast<ber_len_t>(server.Password.size()),
              const_cast<char*>(server.Password.data())};
  int rc = ldap_sasl_bind_s(raw, server.BindDn.empty() ? nullptr : server.BindDn.c_str(),
                            LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    error = "RootDSE: " + ErrorText(rc, raw);
    return false;
  }
  char attr[] = "defaultNamingContext";
  char* attrs[] = {attr, nullptr};
  LDAPMessage* res = nullptr;
  rc = ldap_search_ext_s(raw, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr,
                         &timeout, 1, &res);
  TMessagePtr result(res);
  if (rc != LDAP_SUCCESS) {
    error = "RootDSE: " + ErrorText(rc, raw);
    return false;
  }
  LDAPMessage* entry = ldap_first_entry(raw, res);
  if (entry == nullptr || !FirstValue(raw, entry, attr, context) || context.empty()) {
    error = "DNC: " + ErrorText(LDAP_NO_SUCH_ATTRIBUTE, nullptr);
    return false;
  }
  return true;
}

// Reads every entry below base (the base itself included) page by page, handing each to row.
bool SearchAll(const TDirectoryServer& server, const std::string& relative, const char* filter,
               std::vector<const char*> attrNames,
               const std::function<void(LDAP*, LDAPMessage*)>& row, std::string& error) {
  TLdapPtr ld;
  std::string context;
  if (!OpenDirectory(server, ld, context, error)) return false;
  const std::string base = relative + context;
  timeval timeout{std::max<std::int32_t>(server.TimeoutSeconds, 1), 0};
  // The base must exist before its subtree is searched.
  LDAPMessage* res = nullptr;
  char noAttrs[] = LDAP_NO_ATTRS;
  char* none[] = {noAttrs, nullptr};
  int rc = ldap_search_ext_s(ld.get(), base.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", none, 0,
                             nullptr, nullptr, &timeout, 1, &res);
  TMessagePtr(res).reset();
  if (rc != LDAP_SUCCESS) {
    error = "DNC: " + ErrorText(rc, ld.get());
    return false;
  }
  std::vector<char*> attrs;
  std::vector<std::string> attrStore(attrNames.begin(), attrNames.end());
  for (std::string& a : attrStore) attrs.push_back(a.data());
  attrs.push_back(nullptr);

  berval* cookie = nullptr;
  std::size_t rows = 0;
  for (;;) {
    LDAPControl* page = nullptr;
    rc = ldap_create_page_control(ld.get(), kPageSize, cookie, 0, &page);
    ber_bvfree(cookie);
    cookie = nullptr;
    if (rc != LDAP_SUCCESS) {
      error = "SPref: " + ErrorText(rc, ld.get());
      return false;
    }
    std::unique_ptr<LDAPControl, TControlFree> pageOwner(page);
    LDAPControl* controls[] = {page, nullptr};
    res = nullptr;
    rc = ldap_search_ext_s(ld.get(), base.c_str(), LDAP_SCOPE_SUBTREE, filter, attrs.data(), 0,
                           controls, nullptr, &timeout, 0, &res);
    TMessagePtr result(res);
    if (rc != LDAP_SUCCESS) {
      error = "Search: " + ErrorText(rc, ld.get());
      return false;
    }
    for (LDAPMessage* e = ldap_first_entry(ld.get(), res); e != nullptr && rows < kMaxRows;
         e = ldap_next_entry(ld.get(), e), ++rows) {
      row(ld.get(), e);
    }
    LDAPControl** serverControls = nullptr;
    int err = LDAP_SUCCESS;
    if (ldap_parse_result(ld.get(), res, &err, nullptr, nullptr, nullptr, &serverControls, 0) !=
        LDAP_SUCCESS) {
      break;
    }
    LDAPControl* pageReply = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, serverControls, nullptr);
    ber_int_t estimate = 0;
    berval next{0, nullptr};
    if (pageReply != nullptr &&
        ldap_parse_pageresponse_control(ld.get(), pageReply, &estimate, &next) == LDAP_SUCCESS &&
        next.bv_len > 0 && rows < kMaxRows) {
      cookie = ber_bvdup(&next);
    }
    ber_memfree(next.bv_val);
    ldap_controls_free(serverControls);
    if (cookie == nullptr) break;
  }
  return true;
}

// Runs a lister; an exception counts as its failure with "AD Exc: " and the message.
bool RunLister(const TDirectoryTables::TLister& lister, std::vector<std::string>& list,
               std::string& error) {
  try {
    return lister(list, error);
  } catch (const std::exception& e) {
    error = std::string("AD Exc: ") + e.what();
    return false;
  }
}

}  // namespace

bool DirectoryServerFromSettings(TDirectoryServer& server, std::string& error) {
  const platform::TIniFile ini(SettingsFileName());
  std::string url = ini.ReadString("Discovery", "ADServer", "");
  server.BindDn = ini.ReadString("Discovery", "ADBindDN", "");
  server.Password.clear();
  const std::string stored = ini.ReadString("Discovery", "ADPassword", "");
  if (!stored.empty()) {
    try {
      server.Password = DecipherStoredPassword(stored, StoredPasswordKeys().Password);
    } catch (const std::exception&) {
      error = "ADPassword cannot be deciphered";
      return false;
    }
  }
  if (url.empty()) {
    const std::string domain = platform::LocalDnsDomain();
    std::string target;
    std::uint16_t port = 389;
    if (domain.empty() || !platform::LookupSrv("_ldap._tcp." + domain, target, port)) {
      error = "no directory server (no ADServer setting and no _ldap._tcp record of \"" + domain +
              "\")";
      return false;
    }
    if (!target.empty() && target.back() == '.') target.pop_back();
    url = target + ":" + std::to_string(port);
  }
  if (url.rfind("ldap://", 0) != 0 && url.rfind("ldaps://", 0) != 0) url = "ldap://" + url;
  server.Url = url;
  return true;
}

bool ADListComputers(const TDirectoryServer& server, std::vector<std::string>& list,
                     std::string& error) {
  list.clear();
  return SearchAll(
      server, "", "(objectCategory=Computer)", {"cn", "dNSHostName", "operatingSystem"},
      [&](LDAP* ld, LDAPMessage* e) {
        std::string name;
        std::string system;
        if (FirstValue(ld, e, "dNSHostName", name) && FirstValue(ld, e, "operatingSystem", system))
          list.push_back(LocaleLower(name) + "\t" + system);
      },
      error);
}

bool ADListSubnets(const TDirectoryServer& server, std::vector<std::string>& list,
                   std::string& error) {
  list.clear();
  return SearchAll(
      server, "cn=Subnets,cn=Sites,cn=Configuration,", "(objectClass=*)", {"cn"},
      [&](LDAP* ld, LDAPMessage* e) {
        std::string cn;
        if (FirstValue(ld, e, "cn", cn) && LocaleLower(cn) != "subnets")
          list.push_back(LocaleLower(cn));
      },
      error);
}

namespace {

TDirectoryTables::TLister SettingsLister(bool (*list)(const TDirectoryServer&,
                                                      std::vector<std::string>&, std::string&)) {
  return [list](std::vector<std::string>& out, std::string& error) {
    TDirectoryServer server;
    return DirectoryServerFromSettings(server, error) && list(server, out, error);
  };
}

}  // namespace

TDirectoryTables::TDirectoryTables()
    : TDirectoryTables(SettingsLister(&ADListComputers), SettingsLister(&ADListSubnets),
                       [] { return NowLocal(); }) {
  FLog = [](const std::string& text) { WriteAgentLog("Discovery", text, 0); };
}

TDirectoryTables::TDirectoryTables(TLister computers, TLister subnets, TClock clock)
    : FListComputers(std::move(computers)),
      FListSubnets(std::move(subnets)),
      FClock(std::move(clock)) {}

void TDirectoryTables::SetLog(TLog log) {
  std::lock_guard<std::mutex> lock(FLock);
  FLog = std::move(log);
}

void TDirectoryTables::Report(const std::string& text) {
  TLog log;
  {
    std::lock_guard<std::mutex> lock(FLock);
    log = FLog;
  }
  if (log) log(text);
}

void TDirectoryTables::UpdateSubnets(double maxAge) {
  std::lock_guard<std::mutex> refresh(FRefresh);
  const TDateTime now = FClock();
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (now >= FSubnetsTime && now <= FSubnetsTime + maxAge) return;
    FSubnetsTime = now;
  }
  std::vector<std::string> list;
  std::string error;
  const bool ok = RunLister(FListSubnets, list, error);
  std::lock_guard<std::mutex> lock(FLock);
  if (ok) {
    FSubnets = std::move(list);
    FSubnetsErr.clear();
  } else {
    FSubnetsErr = error.empty() ? "unknown error" : error;
  }
}

void TDirectoryTables::Update() {
  const TDateTime now = FClock();
  bool computersDue = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (now >= FGivenUpUntil || now < FGivenUpUntil - kTenMinutes) {
      computersDue = now < FLastTime || now > FLastTime + kTenMinutes;
    } else {
      return;  // the directory failed lately: wait until it may be back
    }
  }
  UpdateSubnets(kTenMinutes);
  if (!computersDue) return;
  std::lock_guard<std::mutex> refresh(FRefresh);
  std::vector<std::string> list;
  std::string error;
  if (!RunLister(FListComputers, list, error)) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FGivenUpUntil = now + kTenMinutes;
    }
    Report((error.rfind("AD Exc: ", 0) == 0 ? "" : "AD Err: ") + error);
    return;
  }
  std::sort(list.begin(), list.end());
  std::vector<TComputer> computers;
  std::map<std::string, std::size_t> byName;
  for (const std::string& line : list) {
    const std::size_t tab = line.find('\t');
    TComputer c{line.substr(0, tab), line.substr(tab + 1)};
    const std::string shortName = c.Full.substr(0, c.Full.find('.'));
    byName.emplace(shortName, computers.size());
    byName.emplace(c.Full, computers.size());
    computers.push_back(std::move(c));
  }
  std::lock_guard<std::mutex> lock(FLock);
  FComputers = std::move(computers);
  FByName = std::move(byName);
  FLastTime = now;
  FGivenUpUntil = 0;
}

bool TDirectoryTables::GetHostInfo(const std::string& hostName, std::string& os) {
  os.clear();
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FByName.find(LocaleLower(hostName));
  if (it == FByName.end()) return false;
  os = FComputers[it->second].System;
  return true;
}

bool TDirectoryTables::GetSubnetsTable(std::string& text) {
  UpdateSubnets(kFiveMinutes);
  std::lock_guard<std::mutex> lock(FLock);
  if (!FSubnetsErr.empty()) {
    text = FSubnetsErr;
    return false;
  }
  text.clear();
  for (const std::string& s : FSubnets) text += s + "\r\n";
  return true;
}

}  // namespace orvik
