#include "active/trap_requests.h"

#include "common/exceptions.h"
#include "common/text.h"
#include "active/active_form.h"
#include "core/handlers.h"
#include "core/request_text.h"
#include "active/outgoing_links.h"

namespace orvik {

namespace {

int32_t ToInt(const std::string& text) {
  int32_t v = 0;
  if (!StrToIntStrict(text, v)) throw EConvertError("'" + text + "' is not a valid integer value");
  return v;
}

std::string Line(const std::string& parameters, int n) { return GetLineN(parameters, n, true); }

}  // namespace

std::string ApplyTrapListenerParams(const std::string& parameters) {
  try {
    TrapFloodCheck = FlagToBool(Line(parameters, 1));
    TrapFloodLimit = ToInt(Line(parameters, 2));
    TrapFloodWindow = StampToDateTime(Line(parameters, 3));
    TrapFloodPause = FlagToBool(Line(parameters, 4));
    TrapFloodPauseTime = StampToDateTime(Line(parameters, 5));
  } catch (const std::exception&) {
    return "501\nInvalid trap listener parameter";
  }
  return {};
}

bool ParseTrapFilter(std::string& parameters, TTrapFilter& filter) {
  const bool inUse = FlagToBool(Line(parameters, 1));
  DeleteFirstLines(parameters, 1);
  if (!inUse) return false;
  auto mode = [&](int n) {
    return static_cast<TTrapCheckMode>(static_cast<uint8_t>(ToInt(Line(parameters, n))));
  };
  filter.AgentCheck = mode(1);
  filter.TypeCheck = mode(2);
  filter.SpecCheck = mode(3);
  filter.EntCheck = mode(4);
  const std::string types = Line(parameters, 5);
  if (types.size() < 7) throw EOrvikError("Invalid parameter");
  filter.TypeList = TTrapTypeSet{};
  for (int i = 0; i < 7; ++i) {
    if (types[static_cast<size_t>(i)] == '1') filter.TypeList.Include(static_cast<TTrapType>(i));
  }
  filter.AgentList = UnescapeCRLF(Line(parameters, 6));
  filter.Speclist = UnescapeCRLF(Line(parameters, 7));
  filter.EntList = UnescapeCRLF(Line(parameters, 8));
  filter.CheckOID = FlagToBool(Line(parameters, 9));
  filter.OID = Line(parameters, 10);
  filter.CompareMode = ToInt(Line(parameters, 11));
  filter.CompareStr = UnescapeCRLF(Line(parameters, 12));
  filter.lastvalue = UnescapeCRLF(Line(parameters, 13));
  filter.lasttime = ToInt(Line(parameters, 14));
  filter.commCheck = FlagToBool(Line(parameters, 15));
  filter.commStr = UnescapeCRLF(Line(parameters, 16));
  if (filter.CheckOID && filter.OID == "trexprmode") {
    filter.CheckOID = false;
    filter.CheckExpr = true;
    filter.Expression = filter.CompareStr;
  } else {
    filter.CheckExpr = false;
  }
  DeleteFirstLines(parameters, 16);
  return true;
}

std::string ApplyTrapFilterCommand(TTrapListener& listener, std::string& parameters) {
  try {
    const std::string kind = Line(parameters, 1);
    const int32_t testID = ToInt(Line(parameters, 2));
    if (kind == "1" || kind == "2") {
      DeleteFirstLines(parameters, 2);
      TTrapFilterEx filter;
      filter.TestID = testID;
      filter.Filter1InUse = ParseTrapFilter(parameters, filter.Filter1);
      filter.Filter2InUse = ParseTrapFilter(parameters, filter.Filter2);
      listener.AddFilter(filter);
    } else if (kind == "3") {
      listener.DelTrapTest(testID);
      DeleteFirstLines(parameters, 2);
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::string ApplyTrapFilterRequest(TTrapListener& listener, const std::string& parameters) {
  std::string reply;
  std::string params = parameters;
  const bool clear = FlagToBool(Line(params, 1));
  int32_t count = -1;
  if (!StrToIntStrict(Line(params, 2), count)) count = -1;
  if (count < 0) {
    reply = "orvikGenericTestError\nOrvik: invalid request (SNMP Trap list)";
  } else {
    DeleteFirstLines(params, 2);
    if (clear) listener.Clear();
    for (int32_t i = 0; i < count; ++i) {
      const std::string kind = Line(params, 1);
      const std::string error = ApplyTrapFilterCommand(listener, params);
      if (!error.empty()) {
        reply = "orvikGenericTestError\nOrvik: " + error;
        break;
      }
      // A command of an unknown kind consumes nothing, so every further one would be the same
      // no-op: a huge count must not spin here.
      if (kind != "1" && kind != "2" && kind != "3") break;
    }
  }
  if (listener.Count() == 0) {
    listener.StopListen(false);
  } else {
    listener.StartListen();
  }
  return reply;
}

std::string ApplyTrapFilterRequest(const std::string& parameters) {
  return ApplyTrapFilterRequest(GlobalTrapListener(), parameters);
}

void RegisterTrapHandlers() {
  TTrapListener& listener = GlobalTrapListener();
  listener.FReplyDataEvent = [](const std::string& message) {
    if (const auto link = ServerLink()) link->QueueReply(message);
  };
  RegisterTrapRequests([](std::string& reply, const std::string& params,
                          std::string&) { reply = ApplyTrapListenerParams(params); },
                       [](std::string& reply, const std::string& params, std::string&) {
                         reply = ApplyTrapFilterRequest(params);
                       });
  SetTrapFlagChangedHook([](bool on) {
    TTrapListener& l = GlobalTrapListener();
    if (on) {
      l.StartListen();
      return;
    }
    if (l.Count() > 0) l.SetErrorStatus("600 - operation is not allowed");
    l.StopListen(false);
  });
}

void ConnectTrapListenerToForm(const std::shared_ptr<TActiveForm>& form) {
  TTrapListener& listener = GlobalTrapListener();
  form->SetTrapListenerView(TTrapListenerView{
      [] { return GlobalTrapListener().Count(); },
      [] { return static_cast<std::int64_t>(GlobalTrapListener().FTrapsTotal); },
      [] { return static_cast<std::int64_t>(GlobalTrapListener().FTrapsFiltered); }});
  std::weak_ptr<TActiveForm> weak = form;
  listener.FStatusChangedEvent = [weak] {
    if (const auto f = weak.lock()) {
      f->TrapStatusChanged(static_cast<TTrapState>(GlobalTrapListener().Status));
    }
  };
  listener.FStatusChangedEvent();
}

void StopTrapListener() { GlobalTrapListener().StopListen(false); }

}  // namespace orvik
