#include "discovery/snmp_discovery.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "common/text.h"

namespace orvik {

std::vector<TSnmpAccRec> PrepareSnmpAccounts(TSnmpAccList& list, std::int32_t lanAccID,
                                             TSnmpAccRec& lastAccepted) {
  std::vector<TSnmpAccRec> prepared;
  if (lanAccID != -1) {
    const int index = list.GetIndexByID(lanAccID);
    if (index >= 0) prepared.push_back(list.GetAccRec(index));
    return prepared;
  }
  for (int i = 0; i < list.Count(); ++i) {
    if (list.GetAccRec(i).SnmpVer > 0) prepared.push_back(list.GetAccRec(i));
  }
  for (int i = 0; i < list.Count(); ++i) {
    if (list.GetAccRec(i).SnmpVer == 0) prepared.push_back(list.GetAccRec(i));
  }
  if (lastAccepted.SnmpVer == 0 && !prepared.empty() && prepared.front().SnmpVer != 0) {
    lastAccepted.Community.clear();
  }
  return prepared;
}

std::vector<TSnmpAccRec> SnmpTrialOrder(const TSnmpAccRec& hostAcc, const TSnmpAccRec& lastAccepted,
                                        const std::vector<TSnmpAccRec>& prepared,
                                        std::int32_t lanAccID) {
  std::vector<TSnmpAccRec> order;
  auto add = [&](const TSnmpAccRec& acc) {
    if (acc.Community.empty()) return;
    if (lanAccID != -1 && acc.ID != lanAccID) return;
    order.push_back(acc);
  };
  add(hostAcc);
  add(lastAccepted);
  for (const TSnmpAccRec& acc : prepared) add(acc);
  return order;
}

namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool Contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}
bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view p) { return StartsWith(s, p); });
}
bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view p) { return Contains(s, p); });
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Asks for a UPS's model through the MIBs its description points at; true with the model text
// and the suffix that names the MIB when a request answered with a non-empty value.
bool AskUpsModel(std::string_view d, std::string_view u, const TSnmpGetOne& get,
                 std::string& model) {
  struct Query {
    bool use;
    const char* oid;
    const char* suffix;
  };
  const Query queries[] = {
      {true, "1.3.6.1.2.1.33.1.1.2.0", " (33)"},
      {StartsWith(d, "APC "), "1.3.6.1.4.1.318.1.1.1.1.1.1.0", " (318)"},
      {ContainsAny(u, {"POWERWARE", "EATON"}), "1.3.6.1.4.1.534.1.1.2.0", " (534)"},
      {ContainsAny(u, {"LIEBERT", "EMERSON"}), "1.3.6.1.4.1.476.1.1.1.1.1.2.0", " (476)"},
      {Contains(u, "CHLORIDE"), "1.3.6.1.4.1.13400.2.19.2.4.50.0", " (13400)"},
  };
  for (const Query& q : queries) {
    if (!q.use) continue;
    std::string value;
    if (!get(q.oid, value)) continue;
    value = TrimText(value);
    if (value.empty()) return false;
    model = value + q.suffix;
    std::replace(model.begin(), model.end(), ':', ' ');
    return true;
  }
  return false;
}

}  // namespace

std::uint32_t ClassifyHost(std::string& hostdescr, const std::string& os,
                           std::int32_t netInterfaces, const TSnmpGetOne& get) {
  const std::string d = hostdescr;
  const std::string u = Upper(d);
  if (Contains(d, "|UPS ") || StartsWith(d, "UPS ") || StartsWith(u, "HP UPS ") ||
      Contains(u, "RACK UPS")) {
    return kClassUps;
  }
  if (StartsWith(d, "APC ") ||
      StartsWithAny(u, {"POWERWARE ", "EATON ", "POWERALERT ", "MFGR=ONEAC"}) ||
      ContainsAny(u, {"LIEBERT", "CHLORIDE", "EMERSON"})) {
    std::string model;
    if (!AskUpsModel(d, u, get, model)) return 0;
    hostdescr += "|UPS " + model;
    if (hostdescr.size() > kMaxHostField) hostdescr.resize(kMaxHostField);
    return kClassUps;
  }
  if (StartsWithAny(d, {"Brother NC-", "Xerox WorkCentre"}) ||
      ContainsAny(u, {"LASERJET", "JETDIRECT", " PRINTER", "PRINT SERVER", "PRINTSERVER",
                      "COLOR MFP", "LASER MFP", "COLOR LASER", "HP ETHERNET MULTI-ENVIRONMENT"}) ||
      ContainsAny(d, {"PCL5 ", "PCL5e ", "PCL6 "})) {
    return kClassPrinter;
  }
  if (ContainsAny(u, {"IP CAMERA", "VIDEO CAMERA", "NETWORK CAMERA", "VIDEOCONFERENCING",
                      "VIDEO CONFERENCING", "TANDBERG CODEC SOFT"})) {
    return kClassCamera;
  }
  if (ContainsAny(os, {"RouterOS", "JUNOS", "SonicWALL", "SonicOS ", "ExtremeXOS", "Apple AirPort",
                       "Apple Base Station", "DrayTek Corporation", "Netopia 33", "Netopia 4686",
                       "Netopia R910", "Prestige 660", "ZyAIR", "ZyWALL"}) ||
      u == "ROUTER" ||
      ContainsAny(u, {" ROUTER", " SWITCH", " GATEWAY", "LINK BALANCER", " DOCSIS", " DSLAM",
                      "INTELLIJACK", "CABLEMODEM", "CABLE MODEM", "TELEPHONY MODEM"})) {
    return kClassNetDevice;
  }
  return netInterfaces > 7 ? kClassNetDevice : 0;
}

}  // namespace orvik
