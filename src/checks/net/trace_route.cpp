#include "checks/net/trace_route.h"

#include "checks/net/net_util.h"
#include "checks/net/target_host.h"
#include "common/name_resolution.h"
#include "core/request_text.h"

namespace orvik {

TTraceRouteEx::TTraceRouteEx() {
  OnRoute = [this](TTraceRoute6&, int hop, const sockaddr_storage& addr, int ms) {
    RouteHandler(hop, addr, ms);
  };
  OnError = [this](TTraceRoute6&, int code, const std::string& text) { ErrorHandler(code, text); };
}

void TTraceRouteEx::RouteHandler(int hop, const sockaddr_storage& addr, int ms) {
  const std::string ip = SockAddrToStr(addr);
  FRouteFull += "Hop: " + std::to_string(hop) + "  IP: " + ip + "  Time: " + std::to_string(ms) +
                " \r\n";
  FRouteBrief += ip + " \r\n";
  FLastRNode = {hop, ms, ip};
  if (ms > FSlowestNode.Time) FSlowestNode = {hop, ms, ip};
  FLastHop = hop;
  FTotalTime += ms;
  FMaxTime = std::max(FMaxTime, ms);
  if (hop > MaxHopsIfOk && !f_terminated) Terminate();
}

void TTraceRouteEx::ErrorHandler(int code, const std::string& text) {
  ++FErrors;
  FRouteFull += "Hop: " + std::to_string(fHop) + "  Error: " + text + "\r\n";
  FRouteBrief += std::string(code == 11010 ? "Timed out" : "Error") + "\r\n";
  if (fHop > MaxHopsIfErr) {
    Terminate();
    FTraceFailed = true;
  }
}

void TTraceRouteEx::AddNotReachedLine() {
  ++FErrors;
  FRouteFull += "Hop: " + std::to_string(fHop + 1) + "  Error: target not reached within " +
                std::to_string(fHop) + " hops\r\n";
  FRouteBrief += "Error: hops limit\r\n";
}

void TTraceRouteEx::Action() {
  FRouteBrief.clear();
  FRouteFull.clear();
  FLastHop = FTotalTime = FMaxTime = FErrors = 0;
  FTraceFailed = false;
  FSlowestNode = {};
  FLastRNode = {};
  TTraceRoute6::Action();
  if (!TargetReached()) AddNotReachedLine();
  for (std::string* text : {&FRouteBrief, &FRouteFull}) {
    if (text->size() > 1 && text->back() == '\n') text->resize(text->size() - 2);
  }
}

void HandleTrace(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("Trace")) {
    reply = kNotAllowedReply;
    return;
  }
  auto field = [&](int n) { return GetLineN(params, n, true); };
  const std::string target = field(1);
  int32_t timeout = 0, ttl = 0, size = 0, attempts = 0, maxErr = 0, maxOk = 0;
  if (!IntField(field(2), timeout) || !IntField(field(3), ttl) || !IntField(field(4), size) ||
      !IntField(field(5), attempts) || !IntField(field(6), maxErr) || !IntField(field(7), maxOk)) {
    reply = kWrongParamReply;
    return;
  }
  sockaddr_storage address{};
  if (target.empty() || ResolveHost(target, address, kAfUnspec) != 0) {
    reply = "301\nUnknown host";
    return;
  }
  TTraceRouteEx trace;
  trace.ThreadMode = true;
  trace.Sin = address;
  trace.TimeToLive = static_cast<uint8_t>(ttl);
  trace.Timeout = timeout;
  trace.Blocksize = static_cast<uint8_t>(size);
  trace.Retries = attempts;
  trace.MaxHopsIfErr = maxErr;
  trace.MaxHopsIfOk = maxOk;
  TElapsed elapsed;
  try {
    trace.Action();
  } catch (const std::exception& e) {
    reply = std::string("301\n") + e.what();
    return;
  }
  const int64_t ms = elapsed.Ms();
  auto node = [](const TTraceNodeInfo& n) {
    return std::to_string(n.Hop) + "\n" + n.IP + "\n" + std::to_string(n.Time);
  };
  reply = "200\n" + std::string(trace.TraceFailed() ? "1" : "0") + "\n" +
          std::to_string(trace.Errors()) + "\n" + std::to_string(trace.LastHop()) + "\n" +
          std::to_string(ms) + "\n" + std::to_string(trace.TotalTime()) + "\n" +
          std::to_string(trace.MaxTime()) + "\n" + EscapeCRLF(trace.RouteBrief()) + "\n" +
          EscapeCRLF(trace.RouteFull()) + "\n" + node(trace.SlowestNode()) + "\n" +
          node(trace.LastRNode());
  SetTestHost(host, target, !trace.TraceFailed());
}

}  // namespace orvik
