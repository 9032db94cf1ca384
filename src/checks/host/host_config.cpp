#include "checks/host/host_config.h"

#include <nettle/sha2.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "common/server_vocabulary.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "core/agent_log.h"
#include "core/req_params.h"
#include "core/settings.h"
#include "platform/ini_file.h"
#include "platform/reg_file.h"

namespace orvik {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

std::string Sha256Hex(const std::string& text) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return BytesToHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The settings file, parsed, and its identity when it was read.
struct TIniCache {
  std::mutex Lock;
  std::string Stamp;
  std::shared_ptr<const platform::TIniDocument> Doc;
  std::shared_ptr<const platform::THostPathConfig> Paths;
};

TIniCache& Cache() {
  static TIniCache* cache = new TIniCache();  // never freed: workers may outlive main()
  return *cache;
}

std::string FileStamp(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return {};
  return name + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

std::shared_ptr<const platform::THostPathConfig> BuildPaths(const platform::TIniDocument& doc) {
  auto config = std::make_shared<platform::THostPathConfig>();
  config->FIsLocalName = IsLocalMachineName;
  config->FCheckPassword = [](const std::string& check, const std::string& password) {
    // The check text is hexadecimal in either letter case.
    return Lower(check) == Lower(Sha256Hex(password));
  };
  if (doc.SectionExists("Drives")) {
    config->FDrives.clear();
    for (const auto& key : doc.ReadSection("Drives")) {
      std::string letter = TrimText(key);
      if (letter.size() == 2 && letter[1] == ':') letter.pop_back();
      if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) continue;
      std::string folder = doc.ReadString("Drives", key, "");
      if (folder.empty() || folder[0] != '/') continue;
      config->FDrives[static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])))] =
          WithSlash(folder);
    }
  }
  for (const auto& key : doc.ReadSection("Shares")) {
    platform::TShareEntry share;
    std::string name = TrimText(key);
    if (name.size() > 2 && name[0] == '\\' && name[1] == '\\') {
      size_t sep = name.find('\\', 2);
      if (sep == std::string::npos) continue;
      share.FHost = Lower(name.substr(2, sep - 2));
      name = name.substr(sep + 1);
    }
    share.FName = Lower(name);
    std::string value = doc.ReadString("Shares", key, "");
    std::string folder = TrimText(FetchToken(value, ';'));
    if (share.FName.empty() || folder.empty() || folder[0] != '/') continue;
    share.FFolder = WithSlash(folder);
    while (!value.empty()) {
      std::string account = TrimText(FetchToken(value, ','));
      size_t colon = account.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      share.FAccounts[Lower(account.substr(0, colon))] = TrimText(account.substr(colon + 1));
    }
    config->FShares.push_back(std::move(share));
  }
  return config;
}

// The current document (re-read when the file changed) and the maps built from it.
std::shared_ptr<const platform::TIniDocument> CurrentIni(
    std::shared_ptr<const platform::THostPathConfig>* paths = nullptr) {
  const std::string name = SettingsFileName();
  const std::string stamp = FileStamp(name);
  auto& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.Lock);
  if (!cache.Doc || stamp != cache.Stamp) {
    std::string content;
    if (!stamp.empty()) {
      std::ifstream in(name, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      content = text.str();
    }
    auto doc = std::make_shared<platform::TIniDocument>(platform::TIniDocument::Parse(content));
    cache.Paths = BuildPaths(*doc);
    cache.Doc = std::move(doc);
    cache.Stamp = stamp;
  }
  if (paths != nullptr) *paths = cache.Paths;
  return cache.Doc;
}

}  // namespace

bool IsLocalMachineName(const std::string& host) {
  std::string h = Lower(TrimText(host));
  while (h.size() > 1 && h[0] == '\\') h.erase(0, 1);
  h = std::string(WithoutRootDot(h));
  if (h.empty() || h == "." || h == "localhost" || h == "<local computer>") return true;
  if (h.rfind("127.", 0) == 0) return true;
  return IsOwnMachineName(h);
}

std::shared_ptr<const platform::THostPathConfig> HostPathConfigFromIni() {
  std::shared_ptr<const platform::THostPathConfig> paths;
  CurrentIni(&paths);
  return paths;
}

std::shared_ptr<const platform::TIniDocument> HostIni() { return CurrentIni(); }

TPowerSettings PowerSettingsFromIni() {
  auto doc = CurrentIni();
  TPowerSettings power;
  power.FKinds[1] = doc->ReadString("Power", "Reboot", "systemctl reboot");
  power.FKinds[2] = doc->ReadString("Power", "Halt", "systemctl halt");
  power.FKinds[3] = doc->ReadString("Power", "PowerOff", "systemctl poweroff");
  power.FForce = doc->ReadString("Power", "Force", "-i");
  power.FRemote = doc->ReadString("Power", "Remote", "");
  return power;
}

bool MapRequestPath(const std::string& ansiPath, std::string& local) {
  return platform::MapHostPath(WideToUtf8(AnsiToWide(ansiPath)), local);
}

void InstallHostPlatform() {
  platform::SetHostPathSource(HostPathConfigFromIni);
  auto doc = CurrentIni();
  platform::TFileRegistryConfig registry;
  std::string folder = doc->ReadString("Registry", "Folder", "");
  registry.FFolder = WithSlash(folder.empty() ? DataFolder() + "registry" : folder);
  for (const auto& key : doc->ReadSection("RegistryHosts")) {
    registry.FMachines[Lower(TrimText(key))] = doc->ReadString("RegistryHosts", key, "");
  }
  registry.FIsLocalName = IsLocalMachineName;
  registry.FReport = [](const std::string& text) {
    WriteAgentLog("Registry", "Skipped a line of a registry file: " + text, 5);
  };
  platform::InstallFileRegistry(registry);
}

}  // namespace orvik
