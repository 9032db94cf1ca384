#include "active/workers.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "active/outgoing_links.h"
#include "common/server_vocabulary.h"
#include "core/answer_watch.h"
#include "core/cmd_processor.h"
#include "core/handlers.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "platform/main_loop.h"

namespace orvik {

namespace {

// Counts the workers that have not ended yet, so that the program can wait for them at exit.
struct TWorkerGate {
  std::mutex Lock;
  std::condition_variable Ended;
  int Live = 0;
};

TWorkerGate& Gate() {
  static auto* gate = new TWorkerGate();  // never freed: late workers may still use it
  return *gate;
}

// The body runs with the request's watch installed on its thread.
void Spawn(std::shared_ptr<const TAnswerWatch> watch, std::function<void()> body) {
  {
    std::lock_guard<std::mutex> g(Gate().Lock);
    ++Gate().Live;
  }
  std::thread([watch = std::move(watch), body = std::move(body)] {
    {
      const TAnswerWatchScope scope(watch.get());
      body();
    }
    std::lock_guard<std::mutex> g(Gate().Lock);
    --Gate().Live;
    Gate().Ended.notify_all();
  }).detach();
}

// Marks the status panels for redrawing and shows the status line in the activity memo.
void ShowStatus(const std::string& status) {
  auto show = [status] {
    StatusRefreshNeeded = true;
    if (!status.empty()) ActivityMemo().AddLogLine(status);
  };
  if (platform::MainLoop().IsMainThread()) {
    show();
  } else {
    platform::MainLoop().Synchronize(show);
  }
}

void Queue(const std::string& message) {
  if (auto link = ServerLink()) link->QueueReply(message);
}

std::string Outcome(const std::string& reply) {
  return reply.compare(0, 3, "200") == 0 ? "done" : "error";
}

}  // namespace

std::string TestResultMessage(std::int32_t requestId, const std::string& reply) {
  return "orvikcTestResults\n" + Int32ToLE(1) + Int32ToLE(static_cast<std::int32_t>(reply.size())) +
         Int32ToLE(requestId) + reply + "\n\r";
}

std::string ActionResultMessage(bool flag, std::int32_t id1, std::int32_t id2, std::int32_t id3,
                                const std::string& displayName, const std::string& reply) {
  return std::string("orvikcActionRes\n") + (flag ? "1" : "0") + "\n" + std::to_string(id1) + "\n" +
         std::to_string(id2) + "\n" + std::to_string(id3) + "\n" + displayName + "\n" + reply +
         "\n\r";
}

std::string ServiceResultMessage(std::int32_t id, std::int32_t id2, const std::string& reply) {
  return "GUISReply\n" + std::to_string(id) + "\n" + std::to_string(id2) + "\n" +
         (reply.empty() ? std::string("500\nnot implemented") : reply) + "\n\r";
}

int TestKindIndex(int code) {
  if (code >= 0 && code <= 114) return code;
  if (code == 164) return 16;
  if (code == 165) return 20;
  if (code == 166) return 3;
  return 0;
}

bool ReportsToDiscovery(int code) {
  switch (code) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 8:
    case 9:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 21:
    case 22:
    case 28:
    case 29:
    case 32:
    case 33:
    case 37:
    case 38:
    case 39:
    case 44:
    case 50:
      return false;
    default:
      return true;
  }
}

void StartTestThread(int code, std::int32_t requestId, std::uint32_t host, const std::string& name,
                     const std::string& params, std::shared_ptr<const TAnswerWatch> watch) {
  ++TestsRunning;
  ShowStatus("");
  Spawn(std::move(watch), [code, requestId, host, name, params] {
    int index = TestKindIndex(code);
    std::string status =
        std::string(index < kTestKindCount ? TestKindNames[index] : std::string_view()) +
        " test .. ";
    try {
      TTestHostRec rec;
      rec.oldIP = host;
      rec.role = (code == 164 || code == 165 || code == 166)
                     ? 128
                     : static_cast<std::int32_t>(TestKindFlag(code));
      std::string reply;
      CallTestHandler(code, name, reply, params, rec);
      if (!reply.empty()) {
        status += Outcome(reply);
        if (rec.NewIP != 0) reply = "201\n" + std::to_string(rec.NewIP) + "\n" + reply;
        Queue(TestResultMessage(requestId, reply));
        if (ReportsToDiscovery(code)) {
          bool moved = false, changed = false;
          std::string hostResult;
          Discovery()->SetHostIP4(rec, moved, changed, hostResult);
          if (moved) Queue("orviknetHResMove\n" + std::to_string(rec.oldIP) + "\n\r");
          if (changed) Queue(hostResult);
        }
      }
    } catch (const std::exception& e) {
      status += e.what();
    } catch (...) {
      status += "unknown error";
    }
    --TestsRunning;
    ShowStatus(status);
  });
}

void StartActionThread(std::int32_t id1, std::int32_t id2, std::int32_t id3, int code,
                       const std::string& displayName, bool flag, const std::string& params,
                       std::shared_ptr<const TAnswerWatch> watch) {
  ++ActionsRunning;
  ShowStatus("");
  Spawn(std::move(watch), [id1, id2, id3, code, displayName, flag, params] {
    std::string status = displayName + " action .. ";
    try {
      std::string reply;
      CallActionHandler(code, reply, params);
      if (!reply.empty()) {
        status += Outcome(reply);
        Queue(ActionResultMessage(flag, id1, id2, id3, displayName, reply));
      }
    } catch (const std::exception& e) {
      status += e.what();
    } catch (...) {
      status += "unknown error";
    }
    --ActionsRunning;
    ShowStatus(status);
  });
}

void StartServiceThread(std::int32_t id, std::int32_t id2, const std::string& request,
                        std::shared_ptr<const TAnswerWatch> watch) {
  ++ServiceRequestsRunning;
  ShowStatus("");
  Spawn(std::move(watch), [id, id2, request] {
    std::string status = "Service request .. ";
    try {
      std::string name = GetLineN(request, 1, true);
      std::string rest = request;
      DeleteFirstLine(rest);
      std::string reply;
      if (name == "GetInfo") {
        reply = GetInfoReply(rest);
      } else if (name == "nmsubnets") {
        TAgentSettingsPtr s = AgentSettings();
        Discovery()->SubnetsRequest(reply, s->Tests.SNMP && s->Tests.WMI);
      } else {
        CallServiceHandler(name, reply, rest);
      }
      status += reply.empty() ? "not implemented" : Outcome(reply);
      Queue(ServiceResultMessage(id, id2, reply));
    } catch (const std::exception& e) {
      status += e.what();
    } catch (...) {
      status += "unknown error";
    }
    --ServiceRequestsRunning;
    ShowStatus(status);
  });
}

void RelayHostResult(const std::string& hostResultMessage, double changed, double now) {
  if (now - changed < 5.787037037037037e-5) Queue(hostResultMessage);
}

void RelayLanScanned(const std::string& netStatusMessage, std::int32_t testTime,
                     std::int32_t threadsUsed) {
  Queue(netStatusMessage);
  ActivityMemo().AddLogLine("LAN scanned, test time: " + std::to_string(testTime) + " sec, " +
                            std::to_string(threadsUsed) + " threads");
}

void RelayNextLan(std::int32_t lanId) {
  Queue("orviknetGetLAN\n" + std::to_string(lanId) + "\n\r");
}

int LiveWorkers() {
  std::lock_guard<std::mutex> g(Gate().Lock);
  return Gate().Live;
}

bool WaitForWorkers(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> g(Gate().Lock);
  return Gate().Ended.wait_for(g, wait, [] { return Gate().Live == 0; });
}

}  // namespace orvik
