#include "active/dispatcher.h"

#include <mutex>

#include "common/server_vocabulary.h"
#include "common/text.h"
#include "core/agent_log.h"
#include "core/cmd_processor.h"
#include "core/handlers.h"
#include "core/request_text.h"
#include "core/service_mode.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "core/upgrade.h"
#include "active/outgoing_links.h"
#include "active/workers.h"

namespace orvik {

namespace {

std::mutex& UpgradeLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

TUpgradeStarter& UpgradeStarter() {
  static auto* fn = new TUpgradeStarter();
  return *fn;
}

// A decimal integer: optional sign and digits only, within 32 bits.
bool ParseDecimal(const std::string& text, std::int32_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

constexpr const char* kActiveUploadName = "orvik$a.upd";
constexpr const char* kActiveScriptName = "orvikupd$a.bat";

}  // namespace

void SetUpgradeStarter(TUpgradeStarter starter) {
  std::lock_guard<std::mutex> g(UpgradeLock());
  UpgradeStarter() = std::move(starter);
}

int ParseTestRequest(std::string& params, std::string& name, std::int32_t& requestId,
                     std::uint32_t& host) {
  name.clear();
  if (params.size() < 12) return -2;
  requestId = LEToInt32(std::string_view(params));
  host = static_cast<std::uint32_t>(LEToInt32(std::string_view(params).substr(5)));
  name = GetLineN(std::string_view(params).substr(9, 100), 1, true);
  int code = TestCodeByName(name);
  if (code < 0) code = (name.rfind("TEST-", 0) == 0 || name.rfind("TEST_", 0) == 0) ? -1 : -2;
  if (code != -2) params.erase(0, std::min(params.size(), 10 + name.size()));
  return code;
}

int ParseActionRequest(std::string& params, std::int32_t& id1, std::int32_t& id2, std::int32_t& id3,
                       std::string& displayName, bool& flag) {
  displayName.clear();
  if (!ParseDecimal(GetLineN(params, 1, true), id1) ||
      !ParseDecimal(GetLineN(params, 2, true), id2) ||
      !ParseDecimal(GetLineN(params, 3, true), id3))
    return -2;
  displayName = GetLineN(params, 4, true);
  flag = FlagToBool(GetLineN(params, 5, true));
  std::string actionName = GetLineN(params, 6, true);
  int code = ActionCodeByName(actionName);
  if (code < 0) code = actionName.rfind("ACT-", 0) == 0 ? -1 : -2;
  if (code != -2) DeleteFirstLines(params, 6);
  return code;
}

void TVRClient::DispatchRequest() {
  if (!IsConnected() || FRequest.empty()) return;
  std::string params;
  std::size_t lf = FRequest.find('\n');
  if (lf != std::string::npos) {
    params = FRequest.substr(lf + 1);
    FRequest = TrimText(FRequest.substr(0, lf));
  } else {
    FRequest = TrimText(FRequest);
  }
  const std::string command = FRequest;
  if (command.empty()) return;

  std::string reply;
  bool recognised = true;
  auto discovery = Discovery();
  const bool fromManager = IsManager();
  auto management = [&](const std::function<void()>& run) {
    if (fromManager) {
      run();
    } else {
      reply = "600\nOperation is not allowed";
      FLinkErrText = std::string(kNotAllowedManagement) + "\r\n";
      FLinkErrGroup = kNotAllowedManagement;
    }
  };

  if (command == "orvikIdle") {
    FLastUpdateTime = StampToDateTime(GetLineN(params, 1, true));
  } else if (command == "orvikManIdle" || command == "DisconnectTime") {
  } else if (command == "orvikTrapListenerParams") {
    CallTrapListenerParams(reply, params, FLinkErrText);
  } else if (command == "TEST-SNMPTraps") {
    CallTrapFilters(reply, params, FLinkErrText);
  } else if (command == "nmlansupdate") {
    discovery->LansUpdateRequest(reply, params, FMemoText, FLinkErrText, FScanOn);
  } else if (command == "nmaddlan") {
    discovery->AddLanRequest(reply, params, FMemoText, FLinkErrText, FLansTime);
    if (FScanOn && discovery->LanCount() > 0) discovery->StartDiscovery();
  } else if (command == "nmeditlan") {
    discovery->EditLanRequest(reply, params, FMemoText, FLinkErrText, FLansTime);
  } else if (command == "nmdellan") {
    discovery->DelLanRequest(reply, params, FMemoText, FLinkErrText, FLansTime);
  } else if (command == "nmescanlan") {
    discovery->ScanLanRequest(reply, params, FMemoText, FLinkErrText);
  } else if (command == "nmscanon") {
    FScanOn = true;
    discovery->ScanOnRequest(reply, params, FMemoText, FLinkErrText);
  } else if (command == "nmscanoff") {
    FScanOn = false;
    discovery->ScanOffRequest(reply, params, FMemoText, FLinkErrText);
  } else if (command == "TESTWrap1") {
    std::string name;
    std::int32_t id = 0;
    std::uint32_t host = 0;
    int code = ParseTestRequest(params, name, id, host);
    if (code >= 0) {
      StartTestThread(code, id, host, name, params, RequestWatch());
    } else if (code == -1) {
      reply = "orvikGenericTestError\n" + std::to_string(id) + "\nOrvik: test not implemented";
      FLinkErrText += "TESTWrap1.. test not implemented\r\n";
    } else {
      recognised = false;
    }
  } else if (command == "ACTWrap1") {
    std::int32_t id1 = 0, id2 = 0, id3 = 0;
    std::string displayName;
    bool flag = false;
    int code = ParseActionRequest(params, id1, id2, id3, displayName, flag);
    if (code >= 0) {
      StartActionThread(id1, id2, id3, code, displayName, flag, params, RequestWatch());
    } else if (code == -1) {
      reply = std::string("orvikcActionRes\n") + (flag ? "1" : "0") + "\n" + std::to_string(id1) +
              "\n" + std::to_string(id2) + "\n" + std::to_string(id3) + "\n" + displayName +
              "\n501\nAction not implemented";
      FLinkErrText += "ACTWrap1.. action not implemented\r\n";
    } else {
      recognised = false;
    }
  } else if (command == "guisrequest") {
    std::int32_t id = -1, id2 = -1;
    std::string line2 = GetLineN(params, 2, true);
    if (!ParseDecimal(GetLineN(params, 1, true), id)) id = -1;
    if (!ParseDecimal(line2, id2)) id2 = -1;
    if (id != -1 && id2 != -1) {
      DeleteFirstLines(params, 2);
      StartServiceThread(id, id2, params, RequestWatch());
    } else {
      reply = "GUISReply\n" + line2 + "\n501\ninvalid requestID";
      FLinkErrText = "Invalid service request\r\n";
    }
  } else if (command == "GetInfo") {
    reply = GetInfoReply(params);
  } else if (command == "GetSettings") {
    management([&] { reply = GetSettingsReply(params); });
  } else if (command == "SetSettings") {
    management([&] { reply = SetSettingsRequest(params); });
  } else if (command == "ReloadCfg") {
    management([&] {
      LoadAgentSettings(false);
      reply = "200\nOk";
    });
  } else if (command == "ReloadApp") {
    management([&] {
      ReloadAppRequestTime = linkutil::NowDateTime();
      reply = "200\nOk";
    });
  } else if (command == "QUIT") {
    management([&] {
      // Once the quit is marked the links send nothing more, so the answer cannot wait in the
      // queue: it goes out now, then the mark is set.
      SendNow("200\nOk\n\r", AgentSettings()->Timeout);
      QuitRequestTime = linkutil::NowDateTime();
    });
  } else if (command == "ConnectOrvikManager0") {
    auto manager = ManagerLink();
    TAgentSettingsPtr s = AgentSettings();
    if (!fromManager && s->FullAccess && manager && !manager->IsConnected()) {
      manager->Connect(s->ManagerHost, static_cast<std::uint16_t>(s->ManagerPort), s->Timeout,
                       s->agentName, s->Password);
    }
  } else if (command == "UpgradeCode" || command == "UpgradeOrvikCfg") {
    management([&] {
      TUpgradeStarter starter;
      {
        std::lock_guard<std::mutex> g(UpgradeLock());
        starter = UpgradeStarter();
      }
      reply =
          starter ? starter(*this, command, params) : StartActiveUpgrade(*this, command, params);
    });
  } else {
    recognised = false;
  }

  if (recognised) {
    FRequest.clear();
  } else if (GetReplyCode(command) > 0) {
    // The peer answered something the agent sent.
    FLinkErrText += std::string(fromManager ? "Orvik Manager" : "Vireon") +
                    "`s response: " + ReplyCodeText(command) + "\r\n";
    FRequest.clear();
  } else {
    FLinkErrText += "Unknown command received: \"" + UrlEncode(command, false) + "\"\r\n";
    // Whatever the command, its repeats are counted together.
    FLinkErrGroup = "Unknown command received";
  }
  if (!reply.empty()) QueueReply(reply + "\n\r");
}

// ---------------------------------------------------------------------------------------------
// The active agent's upload over its manager link: the raw bytes reach the upload file
// through the link's receiver, on the main thread.

std::string StartActiveUpgrade(TVRClient& link, const std::string& command,
                               const std::string& params) {
  if (link.Upgrading()) return "302\n";
  TUploadRequest request;
  std::string reply =
      CheckUploadCommand(command, params, FileNameOf(ProgramPath()), false, request);
  if (!reply.empty()) return reply;
  auto file = std::make_shared<TUploadFile>(ProgramFolder(), kActiveUploadName);
  try {
    file->Begin(request);
  } catch (const std::exception& e) {
    return "300\n" + std::string(e.what());
  }
  TVRClient* target = &link;  // the receiver is held by the link, so the link outlives it
  link.SetRawReceiver([file, target](const std::string& chunk) {
    std::string buffer = chunk;
    if (!file->Feed(buffer) || buffer.empty()) return;
    // The file is complete and the trailer arrived: the transfer ends with this read.
    target->SetRawReceiver(nullptr);
    std::string trailer;
    try {
      trailer = target->DecryptWithLinkKey(buffer);
    } catch (...) {
      file->Finish();
      file->Discard();
      throw;
    }
    TUploadOutcome outcome = TUploadOutcome::None;
    std::string result =
        CompleteUpload(*file, trailer, kActiveScriptName, ServiceMode.load(), outcome);
    if (outcome == TUploadOutcome::None) {
      target->QueueReply(result);
      return;
    }
    // Once the quit or restart is marked the links stop, so the answer goes out now.
    target->SendNow(result, AgentSettings()->Timeout);
    if (outcome == TUploadOutcome::Quit) {
      QuitRequestTime = linkutil::NowDateTime();
    } else {
      ReloadAppRequestTime = linkutil::NowDateTime();
    }
  });
  return "200\n";
}

}  // namespace orvik
