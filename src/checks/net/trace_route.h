// The trace route test: a trace that writes its hops into two route texts and keeps the
// slowest and the last answering hop, and the handler of its request.
#pragma once

#include <string>

#include "checks/net/icmp.h"
#include "core/handlers.h"

namespace orvik {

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
