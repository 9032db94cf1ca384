#include "checks/devices/device_common.h"

#include <cmath>
#include <optional>

#include "checks/net/target_host.h"
#include "common/text.h"
#include "core/request_text.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_params.h"

namespace orvik {

std::string WalkRowValue(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view rest = line.substr(eq + 1);
  const size_t second = rest.find('=');
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  return TrimText(rest);
}

std::string WalkRowOid(std::string_view line) { return TrimText(line.substr(0, line.find('='))); }

std::string WalkRowIndex(std::string_view line) {
  const std::string oid = WalkRowOid(line);
  const size_t dot = oid.rfind('.');
  return dot == std::string::npos ? oid : oid.substr(dot + 1);
}

int64_t NumberOr(std::string_view text, int64_t fallback) {
  int64_t v = 0;
  return StrToIntStrict(text, v) ? v : fallback;
}

std::string RowIndexList(const std::string& rows) {
  std::string list;
  for (const std::string& line : SnmpSplitLines(rows)) {
    if (line.empty()) continue;
    list += (list.empty() ? "(#" : ",#") + WalkRowIndex(line);
  }
  return list.empty() ? list : list + ")";
}

std::string FirstWord(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  const size_t end = text.find(' ', start);
  return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

bool WalkDeviceColumn(const TSnmpToolRec& rec, const std::string& oid, int32_t maxRows,
                      int32_t skipMode, const std::string& skipValue, int32_t bulkSize,
                      TSnmpWalkResult& result, std::string& errorText) {
  result = TSnmpWalkResult{};
  const bool ok = SnmpWalkColumn(rec, oid, maxRows, skipMode, skipValue, bulkSize, result);
  errorText = ok ? std::string() : WideToAnsi(result.ErrorText);
  return ok;
}

std::string OidTail(const std::string& oid) {
  return oid.size() <= 7 ? oid : oid.substr(oid.size() - 7);
}

TDeviceGet::TDeviceGet(const TSnmpToolRec& rec) : snmp_(CreateSnmpSend(rec)), useFloat_(false) {}

bool TDeviceGet::Send(const std::vector<std::string>& oids, std::string& errorText) {
  snmp_->ClearVars();
  snmp_->FQuery.FPDUType = PDUGetRequest;
  for (const std::string& oid : oids) snmp_->FQuery.MIBAdd(oid, "", ASN1_NULL);
  if (snmp_->SendRequest()) return true;
  errorText = WideToAnsi(snmp_->FErrMsg);
  return false;
}

std::string TDeviceGet::Text(const std::string& oid) const {
  std::string asked = oid, value;
  int32_t type = 0;
  std::u16string error;
  if (!snmp_->FReply.GetReplyVar(asked, useFloat_, value, type, error)) {
    throw EDeviceError(WideToAnsi(error) + " (" + OidTail(oid) + ")");
  }
  return value;
}

int64_t TDeviceGet::Int(const std::string& oid) const {
  const std::string text = Text(oid);
  int64_t v = 0;
  if (!StrToIntStrict(text, v)) throw EDeviceError("'" + text + "' is not a valid integer value");
  return v;
}

bool TDeviceGet::Find(const std::string& oid, std::string& value) const {
  const int index = snmp_->FReply.IndexByOID(oid);
  if (index < 0) return false;
  std::string found = oid;
  int32_t type = 0;
  std::u16string error;
  return snmp_->FReply.ReadReplyVar(index, found, useFloat_, value, type, error, false) &&
         type != ASN1_ENDOFMIBVIEW;
}

int64_t RoundEven(double value) { return static_cast<int64_t>(std::nearbyint(value)); }

int64_t TCheckClock::Ms() const {
  const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start_;
  return RoundEven(d.count());
}

bool LineInt(const std::string& params, int n, int64_t& value) {
  return StrToIntStrict(GetLineN(params, n, true), value);
}

bool LineByte(const std::string& params, int n, int& value) {
  int64_t v = 0;
  if (!LineInt(params, n, v)) return false;
  value = static_cast<int>(static_cast<uint64_t>(v) & 0xFF);
  return true;
}

void StampSnmpHost(TTestHostRec& host, const TSnmpToolRec& rec, bool ok) {
  host.Fhost = rec.Host;
  host.NewIP = ResolveTargetHost(host.Fhost);
  host.hostOk = ok;
  SnmpAuthStrings(rec, host.FUser, host.FPswd);
}

std::string ExceptionReply(const std::exception& e) { return "301\n" + EscapeCRLF(e.what()); }

void RunDeviceCheck(std::string& reply, TTestHostRec& host, const TSnmpToolRec& rec,
                    const std::function<bool(std::string& reply)>& check) {
  bool ok = false;
  try {
    ok = check(reply);
  } catch (const std::exception& e) {
    reply = ExceptionReply(e);
  }
  StampSnmpHost(host, rec, ok);
}

bool ModeSwitchOn(int64_t mode, std::initializer_list<const char*> keys, std::string& reply) {
  if (mode < 0 || mode >= static_cast<int64_t>(keys.size())) {
    reply = kUnknownMode;
    return false;
  }
  if (!TestFlagOn(keys.begin()[mode])) {
    reply = kNotAllowed;
    return false;
  }
  return true;
}

std::string NotAnIntegerReply(const std::string& line) {
  return "301\n'" + EscapeCRLF(line) + "' is not a valid integer value";
}

bool ReadSnmpBlock(const std::string& params, int n, TSnmpToolRec& rec, int& lastLine,
                   std::string& reply, bool conversionFailure) {
  std::u16string error;
  std::optional<std::string> bad;
  if (ParseSnmpParams(rec, params, n, lastLine, error, &bad)) return true;
  reply = conversionFailure && bad ? NotAnIntegerReply(*bad) : WideToAnsi(error);
  return false;
}

}  // namespace orvik
