// Handler tables of the request protocol. The core never includes a check: each subsystem fills
// these tables with its Register...Handlers() call, which the programs make at start-up. A test,
// action or list query whose handler is not registered answers with a stand-in that checks the
// kind's enable flag ("600" when it is off) and otherwise replies "301" and "not implemented",
// so the server is never left waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvik {

// The host record every test handler receives. The caller sets oldIP and role; the handler
// fills the rest. A non-zero NewIP makes the result start with "201" and that address.
struct TTestHostRec {
  std::string Fhost;
  std::string FUser;
  std::string FPswd;
  std::uint32_t oldIP = 0;
  std::uint32_t NewIP = 0;
  std::int32_t role = 0;
  bool hostOk = false;
};

using TTestHandler =
    std::function<void(std::string& reply, const std::string& params, TTestHostRec& host)>;
using TActionHandler = std::function<void(std::string& reply, const std::string& params)>;
using TListHandler = TActionHandler;
// The text-log test takes and returns UTF-16 text; the flag is set for "TEST-TextLog3".
using TTextLogHandler =
    std::function<std::u16string(const std::u16string& params, TTestHostRec& host, bool v3)>;

// Request names and codes. Comparisons are exact and case-sensitive.
struct TRequestName {
  const char* Name;
  int Code;
};
const std::vector<TRequestName>& TestRequestNames();    // 75 names, 74 codes
const std::vector<TRequestName>& ActionRequestNames();  // 15
int TestCodeByName(const std::string& name);            // -1 when not in the table
int ActionCodeByName(const std::string& name);          // -1 when not in the table
// Service request names in the order they are compared; "GetInfo" first, "GetIISInstances" last.
const std::vector<std::string>& ServiceRequestNames();

// Registration (start-up, before the links open; a later registration replaces an earlier one).
void RegisterTestHandler(int code, TTestHandler handler);
void RegisterTextLogHandler(TTextLogHandler handler);
void RegisterActionHandler(int code, TActionHandler handler);
void RegisterListHandler(const std::string& serviceName, TListHandler handler);
// Forgets every registration (tests).
void ClearRegisteredHandlers();

// Reads an enable flag of the settings by its key: section false = "Active_EnabledTests",
// true = "Active_EnabledActions". Installed by the program; without it every flag reads as on.
using TFlagReader = std::function<bool(bool actionSection, const std::string& key)>;
void SetFlagReader(TFlagReader reader);
// The installed reader's answer for one key (true without a reader). Registered handlers ask
// it for their own enable flag.
bool HandlerFlagOn(bool actionSection, const std::string& key);
// Whether the enabled-tests key is on (every key reads as on without an installed reader).
bool TestFlagOn(const std::string& key);

// One enable key of the settings and the requests it switches on, as the tables above tie them.
struct TEnableKey {
  std::string Key;
  bool Action = false;   // in the enabled-actions section rather than the enabled-tests one
  bool Default = false;  // the value without the key
  std::vector<std::string> Requests;
};
// The passive agent's requests that [RemoteManagment] AllowManage and AllowUpdates switch on.
const std::vector<std::string>& ManageRequestNames();
const std::vector<std::string>& UploadRequestNames();
// Every test key in the order of the settings file, then every action key.
const std::vector<TEnableKey>& EnableKeys();
// The README's tables of the enable keys and the other switches, in Markdown, made from the code's
// tables so that the document cannot drift from them.
std::string EnableKeysMarkdown();
// For a "600" reply to the request name: the log line that names the key that is off and the
// section it goes in; empty when the request has no key or its keys are on.
std::string SwitchedOffNote(const std::string& request);

// Calls the handler of a test code (name tells "TEST-TextLog3" from "TEST-TextLog2"), or its
// stand-in. Exceptions of the handler pass to the caller.
void CallTestHandler(int code, const std::string& name, std::string& reply,
                     const std::string& params, TTestHostRec& host);
void CallActionHandler(int code, std::string& reply, const std::string& params);
// Calls the handler of a service request name other than "GetInfo" and "nmsubnets", which the
// worker answers itself. Returns false, reply untouched, when the name is not in the table.
bool CallServiceHandler(const std::string& name, std::string& reply, const std::string& params);

// ---------------------------------------------------------------------------------------------
// Network discovery as the dispatcher and the test workers reach it. The memo and log texts
// are 8-bit; log lines end CR LF. The stand-in installed by default holds no LANs.
class TDiscoveryRequests {
 public:
  virtual ~TDiscoveryRequests() = default;
  virtual int LanCount();
  virtual void StartDiscovery();
  // "nmsubnets" (service request). enabled: the SNMP and WMI tests are both on.
  virtual void SubnetsRequest(std::string& reply, bool enabled);
  virtual void LansUpdateRequest(std::string& reply, const std::string& params, std::string& memo,
                                 std::string& log, bool& startFlag);
  virtual void AddLanRequest(std::string& reply, const std::string& params, std::string& memo,
                             std::string& log, double& lansTime);
  virtual void EditLanRequest(std::string& reply, const std::string& params, std::string& memo,
                              std::string& log, double& lansTime);
  virtual void DelLanRequest(std::string& reply, const std::string& params, std::string& memo,
                             std::string& log, double& lansTime);
  virtual void ScanLanRequest(std::string& reply, const std::string& params, std::string& memo,
                              std::string& log);
  virtual void ScanOnRequest(std::string& reply, const std::string& params, std::string& memo,
                             std::string& log);
  virtual void ScanOffRequest(std::string& reply, const std::string& params, std::string& memo,
                              std::string& log);
  // Merges what a test learned about its host. hostResult receives the ready host result
  // message when the host's record changed.
  virtual void SetHostIP4(const TTestHostRec& host, bool& moved, bool& changed,
                          std::string& hostResult);
};
void SetDiscovery(std::shared_ptr<TDiscoveryRequests> discovery);
std::shared_ptr<TDiscoveryRequests> Discovery();

// The trap listener's two requests ("orvikTrapListenerParams", "TEST-SNMPTraps"): reply and the
// link's error text. Without a registration both are accepted and do nothing.
using TTrapRequest =
    std::function<void(std::string& reply, const std::string& params, std::string& linkErr)>;
void RegisterTrapRequests(TTrapRequest listenerParams, TTrapRequest filters);
void CallTrapListenerParams(std::string& reply, const std::string& params, std::string& linkErr);
void CallTrapFilters(std::string& reply, const std::string& params, std::string& linkErr);
// Called when "SetSettings" switches the "SNMP Trap test" flag.
using TTrapFlagChanged = std::function<void(bool on)>;
void SetTrapFlagChangedHook(TTrapFlagChanged hook);
void TrapFlagChanged(bool on);

// Time stamp of the SNMP accounts list, reported at login; 0 without a source.
void SetSnmpAccountsStampSource(std::function<double()> source);
double SnmpAccountsStamp();

}  // namespace orvik
