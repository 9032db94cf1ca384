#include "checks/devices/ipmi_check.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "checks/devices/device_common.h"
#include "checks/devices/ipmi.h"
#include "checks/net/net_util.h"
#include "checks/net/ping.h"
#include "common/named_mutex.h"
#include "common/text.h"
#include "core/request_text.h"

namespace orvik {

namespace {

std::unique_ptr<TIPMIClass> MakeClient(const TIPMIHostRec& rec) {
  auto ipmi = std::make_unique<TIPMIClass>(rec.Host, rec.User, rec.Pswd, rec.Port, rec.Privileges,
                                           rec.AuthMode, rec.IntegrMode, rec.EncrMode);
  ipmi->Timeout = rec.Timeout;
  ipmi->Retries = rec.Retries;
  return ipmi;
}

// Opens the session and makes the records ready while holding the host's named lock, so that
// tests of one controller (in this and other agents) read its repository and cache file one
// at a time. A lock that cannot be had in time lets the test go on without it.
void PrepareLocked(TIPMIClass& ipmi, const std::string& hostText) {
  uint32_t wait = WAIT_TIMEOUT;
  TMutexHandle lock = LockNamedMutex(hostText, 60000, wait);
  try {
    ipmi.PrepareSdr(hostText);
  } catch (...) {
    UnlockNamedMutex(lock);
    throw;
  }
  UnlockNamedMutex(lock);
}

// Calls fn(index, name, value, unit or state text) for each entry that is a readable sensor of
// the type, of the kind asked for (analog or not), whose name holds the filter; fn returns
// false to stop.
template <class Fn>
bool ForEachMatch(TIPMIClass& ipmi, uint8_t sensorType, bool analog, const std::string& filter,
                  Fn fn) {
  bool matched = false;
  for (int i = 0; i < ipmi.SdrCount(); ++i) {
    if (ipmi.GetSensorType(i) != sensorType || ipmi.isSensorAnalog(i) != analog) continue;
    std::string name, type, unit;
    if (!ipmi.GetSensorName(i, name, type)) continue;
    if (!filter.empty() && name.find(filter) == std::string::npos) continue;
    double value = 0;
    if (!ipmi.GetSensorRec(i, value, name, type, unit)) continue;
    matched = true;
    if (!fn(i, name, value, unit)) break;
  }
  return matched;
}

std::string ValueText(double value, const std::string& name) {
  if (std::fabs(value) >= 20) {
    return std::to_string(static_cast<int64_t>(std::nearbyint(value))) + ":" + name;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  return std::string(buf, res.ptr) + ":" + name;
}

}  // namespace

void IpmiAnalogSensorTest(const TIPMIHostRec& rec, uint8_t sensorType, const std::string& filter,
                          bool warnings, bool highest, uint8_t& status, std::string& text) {
  status = kIpmiUnknown;
  text.clear();
  try {
    auto ipmi = MakeClient(rec);
    PrepareLocked(*ipmi, rec.Host);
    bool haveHigh = false, haveLow = false, bad = false, warn = false;
    double high = 0, low = 0, hitValue = 0;
    std::string highName, lowName, hitName;
    const bool matched = ForEachMatch(
        *ipmi, sensorType, true, filter,
        [&](int i, const std::string& name, double v, const std::string&) {
          uint16_t used = 0;
          double unr = 0, ucr = 0, unc = 0, lnr = 0, lcr = 0, lnc = 0;
          ipmi->GetSensorThresholds(i, used, unr, ucr, unc, lnr, lcr, lnc);
          if (!haveHigh || v > high) high = v, highName = name, haveHigh = true;
          if (!haveLow || v < low) low = v, lowName = name, haveLow = true;
          if (((used & 0x0400) && v <= lnr) || ((used & 0x2000) && v >= unr)) {
            bad = true, hitValue = v, hitName = name;
            return false;  // non-recoverable: nothing can be worse
          }
          if (!bad && (((used & 0x0200) && v <= lcr) || ((used & 0x1000) && v >= ucr))) {
            bad = true, hitValue = v, hitName = name;
          } else if (!bad && !warn && warnings &&
                     (((used & 0x0100) && v <= lnc) || ((used & 0x0800) && v >= unc))) {
            warn = true, hitValue = v, hitName = name;
          }
          return true;
        });
    if (!matched) {
      text = "no matched sensors";
    } else if (bad || warn) {
      status = bad ? kIpmiBad : kIpmiWarning;
      text = ValueText(hitValue, hitName);
    } else {
      status = kIpmiOk;
      text = highest ? ValueText(high, highName) : ValueText(low, lowName);
    }
  } catch (const std::exception& e) {
    status = kIpmiUnknown;
    text = e.what();
  }
}

void IpmiDiscreteSensorTest(const TIPMIHostRec& rec, uint8_t sensorType, const std::string& filter,
                            uint32_t mask, uint8_t& status, std::string& text) {
  status = kIpmiUnknown;
  text.clear();
  const TElapsed elapsed;
  try {
    auto ipmi = MakeClient(rec);
    PrepareLocked(*ipmi, rec.Host);
    std::string found;
    const bool matched = ForEachMatch(
        *ipmi, sensorType, false, filter,
        [&](int, const std::string& name, double v, const std::string& text) {
          const auto s = static_cast<int64_t>(std::nearbyint(v));
          if ((static_cast<uint32_t>(s) & mask) != 0) {
            std::string stateText = text;
            if (stateText.empty()) {
              char hex[24];
              std::snprintf(hex, sizeof hex, "%04llX", static_cast<unsigned long long>(s));
              stateText = hex;
            }
            found += name + " " + stateText + "\r\n";
          }
          return true;
        });
    if (!matched) {
      text = "no matched sensors";
    } else if (!found.empty()) {
      status = kIpmiBad;
      text = found.substr(0, found.size() - 2);
    } else {
      status = kIpmiOk;
      text = std::to_string(elapsed.Ms()) + " ms";
    }
  } catch (const std::exception& e) {
    status = kIpmiUnknown;
    text = e.what();
  }
}

void HandleIpmi(std::string& reply, const std::string& params, TTestHostRec& host) {
  auto field = [&](int n) { return GetLineN(params, n, true); };
  int32_t mode = 0;
  if (!StrToIntStrict(field(1), mode)) {
    reply = "501\nWrong test mode";
    return;
  }
  if (!ModeSwitchOn(mode, {"IPMIHealth", "IPMIHealth", "IPMIHealth"}, reply)) return;
  TIPMIHostRec rec;
  rec.Host = field(2);
  rec.User = field(4);
  rec.Pswd = field(5);
  int32_t port = 0, priv = 0, auth = 0, integr = 0, encr = 0, type = 0, mask = 0;
  if (!StrToIntStrict(field(3), port) || !StrToIntStrict(field(6), rec.Timeout) ||
      !StrToIntStrict(field(7), rec.Retries) || !StrToIntStrict(field(8), priv) ||
      !StrToIntStrict(field(9), auth) || !StrToIntStrict(field(10), integr) ||
      !StrToIntStrict(field(11), encr) || !StrToIntStrict(field(12), type) ||
      !StrToIntStrict(field(16), mask)) {
    reply = "501\nWrong parameter";
    return;
  }
  const std::string filter = field(13);
  const bool warnings = field(14) == "1", highest = field(15) == "1";
  rec.Port = static_cast<uint16_t>(port);
  rec.Privileges = static_cast<uint8_t>(priv);
  rec.AuthMode = rec.Pswd.empty() ? 0 : static_cast<uint8_t>(auth);
  rec.IntegrMode = static_cast<uint8_t>(integr);
  rec.EncrMode = static_cast<uint8_t>(encr);
  // A time-out of 0 would wait for ever on a silent controller.
  if (rec.Timeout <= 0) rec.Timeout = 5000;

  const TElapsed elapsed;
  bool chassisRead = false;
  try {
    if (mode == 0) {
      auto ipmi = MakeClient(rec);
      if (!ipmi->OpenSession()) {
        reply = "301\n" + EscapeCRLF(ipmi->LastError());
      } else {
        TIPMIChassisStatus st;
        if (ipmi->GetChassisStatus(st)) {
          chassisRead = true;
          std::string bits;
          for (bool b : {st.PowerOn, st.PowerOverload, st.PowerInterlock, st.PowerMainFault,
                         st.PowerControlFault, st.ChassisIntrusion, st.FrontPanelLockout,
                         st.DriveFault, st.FanFault}) {
            bits += b ? '1' : '0';
          }
          reply = "200\n" + std::to_string(elapsed.Ms()) + "\n" + bits;
        } else {
          reply = "301\n" + EscapeCRLF(ipmi->LastError());
        }
        ipmi->CloseSession();
      }
    } else {
      uint8_t status = kIpmiUnknown;
      std::string text;
      if (mode == 1) {
        IpmiAnalogSensorTest(rec, static_cast<uint8_t>(type), filter, warnings, highest, status,
                             text);
      } else {
        IpmiDiscreteSensorTest(rec, static_cast<uint8_t>(type), filter, static_cast<uint32_t>(mask),
                               status, text);
      }
      reply = "200\n" + std::to_string(elapsed.Ms()) + "\n" + std::to_string(status) + "\n" +
              EscapeCRLF(text);
    }
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what());
  }
  SetTestHost(host, rec.Host, chassisRead);
}

void RegisterIpmiHandlers() {
  RegisterTestHandler(TestCodeByName("TEST-ipmi"), HandleIpmi);
  // The ping series of "TEST-ipmiPing" lives with the network tests; it runs with this
  // subsystem's presence ping.
  SetRmcpPingHost(RmcpPingHost);
  RegisterTestHandler(TestCodeByName("TEST-ipmiPing"), HandleIpmiPing);
}

}  // namespace orvik
