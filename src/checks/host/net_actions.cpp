#include "checks/host/net_actions.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "checks/net/odbc_client.h"
#include "checks/net/syslog_send.h"
#include "checks/net/url_requests.h"
#include "checks/wmi/wmi_inventory.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "core/handlers.h"
#include "core/sync_socket.h"
#include "core/request_text.h"
#include "snmp/snmp_interfaces.h"
#include "snmp/snmp_params.h"
#include "snmp/snmp_tool.h"
#include "snmp/snmp_traffic.h"
#include "snmp/snmp_trap.h"
#include "snmp/snmpsend.h"

namespace orvik {

namespace {

constexpr const char* kNotAllowed = "600\noperation is not allowed";
constexpr const char* kWrongParameter = "501\nWrong parameter";
// Connections of the sends wait at most this long (a time-out of 0 would wait without end); the
// plain HTTP send waits this long for the first chunk of the answer.
constexpr int kConnectMs = 10000;
// The longest pause "ACT-TCPUDPsend" makes between its two sends, whatever the request asks:
// as long as the HTTP send waits for its connection, so that no request holds a worker longer.
constexpr int32_t kMaxSendDelaySeconds = kConnectMs / 1000;
constexpr int kHttpAnswerMs = 1000;

std::string Line(const std::string& params, int n) { return GetLineN(params, n, true); }

bool IntLine(const std::string& params, int n, int32_t& value) {
  return StrToIntStrict(Line(params, n), value);
}

// "301\n" and the message of an exception caught in a handler.
std::string ErrorReply(const std::exception& e) { return "301\n" + std::string(e.what()); }

std::mutex& ListerLock() {
  static auto* m = new std::mutex();
  return *m;
}

TDatastoreLister& Lister() {
  static auto* lister = new TDatastoreLister();
  return *lister;
}

}  // namespace

std::string PlainHttpSendReply(const std::string& answer) {
  const std::string status = TrimText(GetLineN(answer, 1, false));
  if (status.rfind("HTTP", 0) == 0 && ExtractField(status, 2, ' ') == "200") {
    return "200\nrequest sent (" + status + ")";
  }
  return "301\nrequest sent, server reply \"" + status + "\"";
}

void SetDatastoreLister(TDatastoreLister lister) {
  std::lock_guard<std::mutex> g(ListerLock());
  Lister() = std::move(lister);
}

// ---- actions

void HandleActSNMPSet(std::string& reply, const std::string& params) {
  if (!HandlerFlagOn(true, "SNMPSet")) {
    reply = kNotAllowed;
    return;
  }
  int32_t port = 0, timeout = 0;
  if (!IntLine(params, 5, port) || !IntLine(params, 6, timeout)) {
    reply = kWrongParameter;
    return;
  }
  const std::string host = Line(params, 1);
  const std::string community = Line(params, 2);
  const std::string oid = Line(params, 3);
  const std::string value = UnescapeCRLF(Line(params, 4));
  try {
    TSNMPSend send;
    // The request's port and time-out apply; lines that leave them out take the defaults.
    if (port > 0 && port <= 65535) send.FTargetPort = port;
    if (timeout > 0) send.FTimeout = timeout;
    send.FTargetHost = host;
    send.FQuery.Clear();
    send.FQuery.FPDUType = PDUGetRequest;
    send.FQuery.FCommunity = community;
    send.FQuery.MIBAdd(oid, "", 5);
    if (!send.DoIt()) {
      reply = "301\n" + WideToAnsi(send.FErrMsg);
      return;
    }
    // An agent without the object answers with an error status (version 1) or an exception
    // value in its place (noSuchObject, noSuchInstance, endOfMibView).
    const int index = send.FReply.IndexByOID(oid);
    const TSNMPMib* found = index >= 0 ? send.FReply.MIBByIndex(index) : nullptr;
    if (found == nullptr || send.FReply.FErrorStatus != 0 ||
        (found->FValueType >= 0x80 && found->FValueType <= 0x82)) {
      reply = "301\nOID is not available";
      return;
    }
    const int32_t type = found->FValueType;
    send.FTargetHost = host;
    send.FQuery.Clear();
    send.FQuery.FPDUType = PDUSetRequest;
    send.FQuery.FCommunity = community;
    send.FQuery.MIBAdd(oid, value, type);
    if (!send.DoIt()) {
      reply = "301\n" + WideToAnsi(send.FErrMsg);
      return;
    }
    // A refused set (read-only object, wrong type or value) is no success.
    if (send.FReply.FErrorStatus != 0) {
      reply = "301\n" + WideToAnsi(SnmpErrorStatusText(send.FReply.FErrorStatus));
      return;
    }
    reply = "200\nSNMP Set request has been sent";
  } catch (const std::exception& e) {
    reply = ErrorReply(e);
  }
}

void HandleActSNMPTrap(std::string& reply, const std::string& params) {
  if (!HandlerFlagOn(true, "SNMPTrap")) {
    reply = kNotAllowed;
    return;
  }
  int32_t generic = 0, specific = 0, valueType = 0, port = 0;
  if (!IntLine(params, 5, generic) || !IntLine(params, 6, specific) ||
      !IntLine(params, 9, valueType)) {
    reply = kWrongParameter;
    return;
  }
  if (!IntLine(params, 10, port)) port = 162;
  std::string target = Line(params, 1);
  if (target.empty()) target = "127.0.0.1";
  std::string agent = Line(params, 3);
  if (agent.empty()) agent = IPToStr(GetLocalAddress());
  try {
    // Hundredths of a second since the system started, as the trap's time stamp.
    const auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const int ticks = static_cast<int>(static_cast<uint32_t>(uptime / 10));
    const int result =
        SendTrap(target, agent, Line(params, 4), Line(params, 2), port, generic, specific, ticks,
                 Line(params, 7), UnescapeCRLF(Line(params, 8)), valueType);
    reply = result < 0 ? "301\nError #" + std::to_string(result) : "200\nTrap has been sent";
  } catch (const std::exception& e) {
    reply = ErrorReply(e);
  }
}

void HandleActSQLQuery(std::string& reply, const std::string& params) {
  if (!HandlerFlagOn(true, "SQLQuery")) {
    reply = kNotAllowed;
    return;
  }
  const std::string source = Line(params, 1);
  const std::string statement = UnescapeCRLF(Line(params, 5));
  int32_t timeout = 0;
  if (source.empty() || statement.empty() || !IntLine(params, 4, timeout)) {
    reply = kWrongParameter;
    return;
  }
  try {
    LoadOdbcLibrary();
    std::string diagnostics;
    const int code =
        OdbcExecute(source, Line(params, 2), Line(params, 3), statement, timeout, diagnostics);
    // Success with information (1) is success: the statement ran.
    reply = code == 0 || code == 1 ? std::string("200\nSQL query executed")
                                   : "301\nError #" + std::to_string(code) + ": " + diagnostics;
  } catch (const std::exception& e) {
    reply = ErrorReply(e);
  }
}

void HandleActSyslog(std::string& reply, const std::string& params) {
  if (!HandlerFlagOn(true, "Syslog")) {
    reply = kNotAllowed;
    return;
  }
  int32_t port = 0, facility = 0, severity = 0;
  if (!IntLine(params, 2, port) || !IntLine(params, 3, facility) ||
      !IntLine(params, 4, severity)) {
    reply = kWrongParameter;
    return;
  }
  const std::string host = Line(params, 1);
  try {
    std::string error;
    if (SendSyslogMessage(host, static_cast<uint16_t>(port), static_cast<uint8_t>(facility),
                          static_cast<TSyslogSeverity>(severity), UnescapeCRLF(Line(params, 5)),
                          error)) {
      reply = "200\nSyslog: Data to " + host + " has been sent";
    } else {
      reply = "301\n" + error;
    }
  } catch (const std::exception& e) {
    reply = ErrorReply(e);
  }
}

void HandleActTCPUDPsend(std::string& reply, const std::string& params) {
  if (!HandlerFlagOn(true, "TCPSend")) {
    reply = kNotAllowed;
    return;
  }
  const std::string host = Line(params, 1);
  const std::string data = UnescapeCRLF(Line(params, 4));
  int32_t port = 0, delay = 0;
  if (host.empty() || data.empty() || !IntLine(params, 2, port) || !IntLine(params, 5, delay)) {
    reply = kWrongParameter;
    return;
  }
  const bool tcp = Line(params, 3) == "0";
  const std::string second = UnescapeCRLF(Line(params, 6));
  try {
    TSyncSocket socket(tcp ? TSyncSocket::kSockStream : TSyncSocket::kSockDgram, true);
    socket.Connect(host, static_cast<uint16_t>(port), kFamilyAny, kConnectMs);
    socket.SendString(data, kConnectMs);
    if (!second.empty()) {
      if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(std::min(delay, kMaxSendDelaySeconds)));
      }
      socket.SendString(second, kConnectMs);
    }
    reply = "200\nData has been sent";
  } catch (const std::exception& e) {
    reply = ErrorReply(e);
  }
}

void HandleActHTTPSend(std::string& reply, const std::string& params) {
  if (!HandlerFlagOn(true, "HTTPSend")) {
    reply = kNotAllowed;
    return;
  }
  const std::string target = Line(params, 1);
  const std::string request = UnescapeCRLF(Line(params, 3));
  int32_t port = 0;
  if (target.empty() || request.empty() || !IntLine(params, 2, port)) {
    reply = kWrongParameter;
    return;
  }
  try {
    if (LocaleLower(target.substr(0, 8)) == "https://") {
      std::string url, headers, body;
      TUrlFlagsRec flags;
      ParseRawHttpRequest(target, request, url, flags);
      if (url.empty()) {
        reply = "301\nGET/POST request not specified";
        return;
      }
      uint32_t errorCode = 0;
      const uint8_t status = UrlRequestWinHttp(url, 0, flags, headers, body, errorCode);
      reply = status == 1 || status == 7 ? std::string("200\nData has been sent")
                                         : "301\n" + headers.substr(0, 200);
      return;
    }
    std::string host = target;
    const std::string lower = LocaleLower(host.substr(0, 7));
    if (lower == "http://") {
      host.erase(0, 7);
    } else if (lower.rfind("http:", 0) == 0) {
      host.erase(0, 5);
    }
    TSyncSocket socket(TSyncSocket::kSockStream, true);
    socket.Connect(host, static_cast<uint16_t>(port), kFamilyAny, kConnectMs);
    socket.SendString(request, kConnectMs);
    reply = PlainHttpSendReply(socket.ReadString(kHttpAnswerMs, TSyncSocket::kDefaultReadSize));
  } catch (const std::exception& e) {
    reply = ErrorReply(e);
  }
}

// ---- list queries

void HandleGetDataStores(std::string& reply, const std::string& params) {
  if (!HandlerFlagOn(false, "VMhosts")) {
    reply = kNotAllowed;
    return;
  }
  int32_t timeout = 0;
  if (!IntLine(params, 4, timeout)) {
    reply = kWrongParameter;
    return;
  }
  TDatastoreLister lister;
  {
    std::lock_guard<std::mutex> g(ListerLock());
    lister = Lister();
  }
  try {
    std::vector<std::string> list;
    std::string error = "not implemented";
    if (lister && lister(Line(params, 1), Line(params, 2), GetLineN(params, 3, false), timeout,
                         FlagToBool(Line(params, 5)), list, error)) {
      std::string text;
      for (const auto& line : list) text += line + "\r\n";
      reply = "200\n" + EscapeCRLF(text);
    } else {
      reply = "301\n" + error;
    }
  } catch (const std::exception& e) {
    reply = ErrorReply(e);
  }
}

void HandleGetIISInstances(std::string& reply, const std::string& params) {
  if (!HandlerFlagOn(false, "IIS")) {
    reply = kNotAllowed;
    return;
  }
  try {
    std::string names, error;
    if (IisSiteList(Line(params, 1), Line(params, 2), GetLineN(params, 3, false), names, error)) {
      reply = "200\n" + EscapeCRLF(names);
    } else {
      reply = "301\n" + EscapeCRLF(error);
    }
  } catch (const std::exception& e) {
    reply = ErrorReply(e);
  }
}

void HandleGetODBCSources(std::string& reply, const std::string& params) {
  if (!HandlerFlagOn(false, "ODBC")) {
    reply = kNotAllowed;
    return;
  }
  try {
    std::vector<std::string> names;
    if (!ListOdbcSources(names, Line(params, 1) == "1")) {
      reply = "301\nCannot retrieve ODBC sources list";
      return;
    }
    std::string text;
    for (const auto& name : names) text += name + "\r\n";
    reply = "200\n" + EscapeCRLF(text);
  } catch (const std::exception& e) {
    reply = ErrorReply(e);
  }
}

void HandleGetNetworkInterfaces(std::string& reply, const std::string& params) {
  if (!HandlerFlagOn(false, "Traffic")) {
    reply = kNotAllowed;
    return;
  }
  TSnmpToolRec rec;
  int32_t port = 0, timeout = 0, retries = 0, version = 0;
  if (!IntLine(params, 2, port) || !IntLine(params, 4, timeout) || !IntLine(params, 5, retries) ||
      !IntLine(params, 6, version) || timeout < 1 || retries < 1) {
    reply = kWrongParameter;
    return;
  }
  rec.Host = Line(params, 1);
  rec.Port = static_cast<uint16_t>(port);
  rec.Community = Line(params, 3);
  rec.Timeout = timeout;
  rec.Retries = retries;
  rec.SnmpVer = static_cast<uint8_t>(version);
  if (version != 0) {
    int32_t authType = 0, privType = 0;
    if (!IntLine(params, 7, authType) || !IntLine(params, 9, privType)) {
      reply = kWrongParameter;
      return;
    }
    rec.AuthType = static_cast<uint8_t>(authType);
    rec.AuthPswd = GetLineN(params, 8, false);
    rec.PrivType = static_cast<uint8_t>(privType);
    rec.PrivPswd = GetLineN(params, 10, false);
    rec.context = Line(params, 11);
  }
  if (version > 1) {
    rec.AuthHash = HexUnescape(Line(params, 12));
    rec.PrivHash = HexUnescape(Line(params, 13));
  }
  try {
    std::vector<std::u16string> list;
    std::u16string error;
    if (!SnmpInterfaceList(rec, list, error, 20) || list.size() < 3) {
      reply = "301\n" + WideToAnsi(error);
      return;
    }
    // The device description, the count and the interfaces, then the 64-bit counters flag.
    std::string text = "200\n" + EscapeCRLF(WideToAnsi(list[0])) + "\n";
    for (size_t i = 2; i < list.size(); ++i) text += EscapeCRLF(WideToAnsi(list[i])) + "\n";
    reply = text + EscapeCRLF(WideToAnsi(list[1])) + "\n";
  } catch (const std::exception& e) {
    reply = ErrorReply(e);
  }
}

void HandleGetInterfacesTraffic(std::string& reply, const std::string& params) {
  if (!HandlerFlagOn(false, "Traffic")) {
    reply = kNotAllowed;
    return;
  }
  int32_t count = 0;
  if (!IntLine(params, 1, count)) {
    reply = kWrongParameter;
    return;
  }
  TSnmpToolRec rec;
  int last = 0;
  std::u16string error;
  if (!ParseSnmpParams(rec, params, 2, last, error)) {
    reply = WideToAnsi(error);
    return;
  }
  try {
    int64_t uptime = 0;
    TInt64Array in, out;
    if (!snmpGetTrafficData(rec, count, uptime, in, out, error) && !error.empty()) {
      reply = "301\n" + WideToAnsi(error);
      return;
    }
    const size_t n = in.size();
    if (n == 0 || out.size() != n) {
      reply = "301\ninvalid data retrieved by snmpGetTrafficData";
      return;
    }
    // The counters travel as 64-bit little-endian binary: first every in, then every out.
    std::string text = "200\n" + std::to_string(uptime) + "\n" + std::to_string(n) + "\n";
    text.reserve(text.size() + 16 * n);
    for (const TInt64Array* column : {&in, &out}) {
      for (int64_t v : *column) {
        for (int b = 0; b < 8; ++b) text += static_cast<char>(static_cast<uint64_t>(v) >> (8 * b));
      }
    }
    reply = std::move(text);
  } catch (const std::exception& e) {
    reply = ErrorReply(e);
  }
}

void RegisterNetActionHandlers() {
  RegisterActionHandler(ActionCodeByName("ACT-SNMPSet"), HandleActSNMPSet);
  RegisterActionHandler(ActionCodeByName("ACT-SNMPTrap"), HandleActSNMPTrap);
  RegisterActionHandler(ActionCodeByName("ACT-SQLQuery"), HandleActSQLQuery);
  RegisterActionHandler(ActionCodeByName("ACT-Syslog"), HandleActSyslog);
  RegisterActionHandler(ActionCodeByName("ACT-TCPUDPsend"), HandleActTCPUDPsend);
  RegisterActionHandler(ActionCodeByName("ACT-HTTPSend"), HandleActHTTPSend);
  RegisterListHandler("GetDataStores", HandleGetDataStores);
  RegisterListHandler("GetIISInstances", HandleGetIISInstances);
  RegisterListHandler("GetODBCSources", HandleGetODBCSources);
  RegisterListHandler("GetNetworkInterfaces", HandleGetNetworkInterfaces);
  RegisterListHandler("GetInterfacesTraffic", HandleGetInterfacesTraffic);
}

}  // namespace orvik
