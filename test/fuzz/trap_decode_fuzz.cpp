// Received trap datagrams: decoding as SNMPv1 or SNMPv2c traps, then matching against trap
// filters and forwarding, as the trap listener does with every datagram from the network.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/exceptions.h"
#include "snmp/snmp_trap.h"
#include "snmp/trap_filter.h"
#include "snmp/trap_listener.h"

namespace {

orvik::TTrapListener& Listener() {
  static std::unique_ptr<orvik::TTrapListener> listener = [] {
    orvik::TTrapListenerEnv env;
    env.Now = [] { return 46000.0; };
    env.WatchReadable = [](int, std::function<void()>) { return orvik::platform::TFdWatch(); };
    env.SetTimer = [](std::chrono::milliseconds, std::function<void()>) { return uint64_t{1}; };
    env.KillTimer = [](uint64_t) {};
    env.Config = [] { return orvik::TTrapListenerConfig{false, "127.0.0.1", 0}; };
    env.Log = [](const std::string&, int) {};
    auto l = std::make_unique<orvik::TTrapListener>(env);
    orvik::TrapFloodCheck = false;
    // Filters over every kind of test: header lists, value conditions, an expression.
    orvik::TTrapFilterEx f;
    f.TestID = 1;
    f.Filter1InUse = true;
    f.Filter1.AgentCheck = orvik::tcmExceptList;
    f.Filter1.AgentList = "\r\n10.0.0.1-10.0.0.20\r\n";
    f.Filter1.CheckOID = true;
    f.Filter1.OID = "1.3.6.1.*";
    f.Filter1.CompareMode = 12;
    f.Filter1.CompareStr = "0.5";
    f.Filter1.lastvalue = "100";
    f.Filter2InUse = true;
    f.Filter2.CheckExpr = true;
    f.Filter2.Expression = "%1.3.6.1.2.1.1.3.0% > 100 and '%1.3.6.1.4.1.9.1%' == 'x'";
    l->AddFilter(f);
    orvik::TTrapFilterEx g;
    g.TestID = 2;
    g.Filter1InUse = true;
    g.Filter1.TypeCheck = orvik::tcmAnyFromList;
    g.Filter1.TypeList.FBits = 0x55;
    g.Filter1.CheckOID = true;
    g.Filter1.OID = "any";
    g.Filter1.CompareMode = 4;
    g.Filter1.CompareStr = "down";
    l->AddFilter(g);
    l->FReplyDataEvent = [](const std::string&) {};
    return l;
  }();
  return *listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string datagram(reinterpret_cast<const char*>(data), size);
  orvik::TTrapPDU trap;
  try {
    if (trap.DecodeTrap(datagram.data(), static_cast<int>(datagram.size()), "192.0.2.1")) {
      // What was decoded encodes again (numbers and OIDs as text).
      trap.FTrapHost = "192.0.2.1";
      trap.EncodeTrap();
    }
  } catch (const orvik::EOrvikError&) {
  }
  // The listener catches everything itself; an escaping exception is a finding.
  Listener().OnTrapDatagram(datagram.substr(0, 8191), "192.0.2.1");
  return 0;
}
