#include "discovery/discovery_handlers.h"
#include "discovery/discovery_scans.h"

#include <cctype>
#include <exception>
#include <limits>

#include "core/request_text.h"
#include "core/settings.h"
#include "core/status_record.h"
#include "platform/ini_file.h"

namespace orvik {

namespace {

// A decimal 32-bit integer with an optional minus sign, nothing else.
bool ParseLanId(const std::string& text, std::int32_t& id) {
  if (text.empty() || text.size() > 11) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  if (text[0] == '-') value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    return false;
  id = static_cast<std::int32_t>(value);
  return true;
}

// A refused request: the reason goes to the log and, after the reply code, to the reply.
void Refuse(const std::string& code, const std::string& why, std::string& reply,
            std::string& log) {
  log += why + "\r\n";
  reply = code + "\n" + why;
}

// An AddLAN or EditLAN request: the LAN-list time stamp on line 1, the LAN's bytes after it.
TScanLan ReadLanRequest(const std::string& params, double& lansTime) {
  lansTime = HexToDouble(GetLineN(params, 1, true));
  TScanLan lan;
  StringToLan(TextAfterLines(params, 1), lan);
  return lan;
}

bool IsStampLine(const std::string& text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The key of a server's discovery streams: section "Discovery", key "StreamKey" of orvik.ini;
// the built-in key when it is missing.
void LoadDiscoveryKeySetting() {
  std::string content;
  if (!platform::ReadWholeFile(SettingsFileName(), content)) return;
  SetDiscoveryKey(platform::TIniDocument::Parse(content).ReadString("Discovery", "StreamKey", ""));
}

}  // namespace

std::shared_ptr<TNetworkDiscovery> NetworkDiscovery() {
  static std::shared_ptr<TNetworkDiscovery> discovery = std::make_shared<TNetworkDiscovery>();
  return discovery;
}

TDiscoveryCommands::TDiscoveryCommands(std::shared_ptr<TNetworkDiscovery> data)
    : FData(std::move(data)) {}

int TDiscoveryCommands::LanCount() { return FData->LanCount(); }

void TDiscoveryCommands::StartDiscovery() { FData->StartDiscovery(); }

void TDiscoveryCommands::LansUpdateRequest(std::string& reply, const std::string& params,
                                           std::string& memo, std::string& log,
                                           bool& startFlag) {
  reply.clear();
  startFlag = FlagToBool(GetLineN(params, 1, true));
  try {
    const bool updateMode = FlagToBool(GetLineN(params, 2, true));
    const std::string bytes = TextAfterLines(params, 2);
    TStreamEx work(std::make_unique<TMemoryStream>());
    if (!bytes.empty()) work.Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    work.Seek(0, platform::soFromBeginning);
    FData->LoadFromStream(work, updateMode);
    const int count = FData->LanCount();
    if (startFlag && count > 0) {
      FData->StartDiscovery();
      memo = " Discovery started (" + std::to_string(count) + ")";
    } else if (!startFlag) {
      FData->StopDiscovery();
      memo = "Discovery stopped";
    } else {
      memo = " 0 LANs for discovery";
    }
  } catch (const std::exception&) {
    log += "Cannot process LAN data\r\n";
    reply = "501\n Cannot process LAN data";
  }
}

void TDiscoveryCommands::AddLanRequest(std::string& reply, const std::string& params,
                                       std::string& memo, std::string& log, double& lansTime) {
  reply.clear();
  try {
    if (FData->AddLan(ReadLanRequest(params, lansTime), true, false) < 0) {
      Refuse("300", "LAN not created", reply, log);
      return;
    }
    memo = "New LAN added";
  } catch (const std::exception&) {
    Refuse("501", "Invalid AddLAN params", reply, log);
  }
}

void TDiscoveryCommands::EditLanRequest(std::string& reply, const std::string& params,
                                        std::string& memo, std::string& log, double& lansTime) {
  reply.clear();
  try {
    const TScanLan lan = ReadLanRequest(params, lansTime);
    if (FData->ChangeLanParamsByID(lan.Params.ID, lan.Params))
      memo = "LAN params changed";
    else
      log += "LAN params NOT changed\r\n";
  } catch (const std::exception&) {
    Refuse("501", "Invalid EditLAN params", reply, log);
  }
}

void TDiscoveryCommands::DelLanRequest(std::string& reply, const std::string& params,
                                       std::string& memo, std::string& log, double& lansTime) {
  reply.clear();
  // Line 1 is either the LAN-list time stamp (16 hex digits, the identifier on line 2) or the
  // identifier itself.
  const std::string first = GetLineN(params, 1, true);
  const bool stamped = IsStampLine(first);
  lansTime = HexToDouble(first);
  std::int32_t id = 0;
  if (!ParseLanId(stamped ? GetLineN(params, 2, true) : first, id)) {
    Refuse("501", "Invalid DelLAN params", reply, log);
    return;
  }
  FData->RemoveLANbyID(id);
  memo = "LAN removed";
}

void TDiscoveryCommands::SetHostIP4(const TTestHostRec& host, bool& moved, bool& changed,
                                    std::string& hostResult) {
  moved = changed = false;
  hostResult.clear();
  if (host.NewIP == 0) return;
  TLanHosts::TMergeResult merged = FData->SetHostIP4(
      -2, host.oldIP, host.NewIP, host.Fhost, host.hostOk, host.role, host.FUser, host.FPswd);
  moved = merged.moved;
  changed = merged.modified;
  if (changed)
    hostResult = FormatHostResult(FData->CurrLanID(), merged.record, linkutil::NowDateTime());
}

void RegisterDiscoveryHandlers() {
  LoadDiscoveryKeySetting();
  SetDiscovery(std::make_shared<TDiscoveryCommands>(NetworkDiscovery()));
  InstallDiscoveryScans();
}

}  // namespace orvik
