// The host-record rule shared by the test handlers (the target text of a test, cleaned, and
// its IPv4 address for the reply's "201" prefix and network discovery), and the trace route
// test.
#pragma once

#include <cstdint>
#include <string>

#include "checks/net/icmp.h"
#include "core/handlers.h"

namespace orvik {

// Cleans a test's target text in place and returns its IPv4 address in host byte order
// (10.0.0.5 is 167772165), or 0 when none was found. Leading "\\" is dropped; an empty text or
// "localhost" becomes the local host name with the local address; "::ipv" and what follows is
// cut; an IPv6 literal stays as it is with 0; a ":port" is cut; a dotted IPv4 literal gives its
// address and leaves the text empty; any other name is looked up over IPv4. Never throws.
uint32_t ResolveTargetHost(std::string& host);

struct TTraceNodeInfo {
  int Hop = 0;
  int Time = 0;
  std::string IP;
};

// A trace that writes its hops into two route texts (CR LF separated) and keeps the slowest
// and the last answering hop.
class TTraceRouteEx : public TTraceRoute6 {
 public:
  TTraceRouteEx();
  void Action() override;

  const std::string& RouteBrief() const { return FRouteBrief; }
  const std::string& RouteFull() const { return FRouteFull; }
  const TTraceNodeInfo& SlowestNode() const { return FSlowestNode; }
  const TTraceNodeInfo& LastRNode() const { return FLastRNode; }
  int LastHop() const { return FLastHop; }
  int TotalTime() const { return FTotalTime; }
  int MaxTime() const { return FMaxTime; }
  int Errors() const { return FErrors; }
  bool TraceFailed() const { return FTraceFailed; }

  int MaxHopsIfOk = 250;  // a reported hop beyond it ends the trace
  int MaxHopsIfErr = 32;  // an unanswered hop beyond it ends the trace as failed

  // The handlers of the hop and error events (public for tests).
  void RouteHandler(int hop, const sockaddr_storage& addr, int ms);
  void ErrorHandler(int code, const std::string& text);

 private:
  void AddNotReachedLine();

  std::string FRouteBrief, FRouteFull;
  TTraceNodeInfo FSlowestNode, FLastRNode;
  int FLastHop = 0, FTotalTime = 0, FMaxTime = 0, FErrors = 0;
  bool FTraceFailed = false;
};

void HandleTrace(std::string& reply, const std::string& params, TTestHostRec& host);

}  // namespace orvik
