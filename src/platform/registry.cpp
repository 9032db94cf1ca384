#include "platform/registry.h"

#include <map>
#include <mutex>

namespace orvik::platform {

namespace {

std::mutex gStoreLock;

std::shared_ptr<const TRegistryStore>& StoreSlot() {
  static std::shared_ptr<const TRegistryStore> store = std::make_shared<TEmptyRegistryStore>();
  return store;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// True when `path` is `prefix` or lies below it (both normalised, compared without case).
bool PathUnder(const std::string& path, const std::string& prefix) {
  if (prefix.empty()) return true;
  if (path.size() < prefix.size()) return false;
  if (LowerText(std::string_view(path).substr(0, prefix.size())) != LowerText(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '\\';
}

struct TMounts {
  std::mutex Lock;
  // (root, lower-cased prefix) -> store
  std::map<std::pair<uint32_t, std::string>, std::shared_ptr<const TRegistryStore>> Stores;
  TRegistryConnector Connector;
};

TMounts& Mounts() {
  static TMounts* mounts = new TMounts();  // never freed: workers may outlive main()
  return *mounts;
}

// The store that serves `path` of the local registry.
std::shared_ptr<const TRegistryStore> LocalStoreFor(THKey root, const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(Mounts().Lock);
    size_t best = 0;
    std::shared_ptr<const TRegistryStore> found;
    for (const auto& [key, store] : Mounts().Stores) {
      if (key.first != static_cast<uint32_t>(root) || !PathUnder(path, key.second)) continue;
      if (!found || key.second.size() >= best) {
        best = key.second.size();
        found = store;
      }
    }
    if (found) return found;
  }
  return GetRegistryStore();
}

// The 32-bit view of the local machine's software key lives under "Wow6432Node".
std::string ApplyView(THKey root, std::string path, uint32_t access) {
  if ((access & KEY_WOW64_32KEY) == 0 || root != THKey::LocalMachine) return path;
  if (!PathUnder(path, "software") || PathUnder(path, "software\\wow6432node")) return path;
  return path.substr(0, 8) + "\\Wow6432Node" + path.substr(8);
}

}  // namespace

void SetRegistryStore(std::shared_ptr<const TRegistryStore> store) {
  if (!store) store = std::make_shared<TEmptyRegistryStore>();
  std::lock_guard<std::mutex> lock(gStoreLock);
  StoreSlot() = std::move(store);
}

std::shared_ptr<const TRegistryStore> GetRegistryStore() {
  std::lock_guard<std::mutex> lock(gStoreLock);
  return StoreSlot();
}

std::string NormaliseRegPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  bool pendingSeparator = false;
  for (char c : path) {
    if (IsSeparator(c)) {
      pendingSeparator = !out.empty();
      continue;
    }
    if (pendingSeparator) out.push_back('\\');
    pendingSeparator = false;
    out.push_back(c);
  }
  return out;
}

void MountRegistrySubtree(THKey root, std::string_view prefix,
                          std::shared_ptr<const TRegistryStore> store) {
  auto key = std::make_pair(static_cast<uint32_t>(root), LowerText(NormaliseRegPath(prefix)));
  std::lock_guard<std::mutex> lock(Mounts().Lock);
  if (store) {
    Mounts().Stores[key] = std::move(store);
  } else {
    Mounts().Stores.erase(key);
  }
}

void SetRegistryConnector(TRegistryConnector connector) {
  std::lock_guard<std::mutex> lock(Mounts().Lock);
  Mounts().Connector = std::move(connector);
}

std::shared_ptr<const TRegistryStore> ConnectRegistry(const std::string& machine) {
  TRegistryConnector connector;
  {
    std::lock_guard<std::mutex> lock(Mounts().Lock);
    connector = Mounts().Connector;
  }
  size_t start = 0;
  while (start < machine.size() && machine[start] == '\\') ++start;
  return connector ? connector(machine.substr(start)) : nullptr;
}

int32_t TRegKey::Open(THKey root, std::string_view path, uint32_t access,
                      std::unique_ptr<TRegKey>& key) {
  key.reset();
  // Anything beyond read access and the view flags asks to change the store.
  constexpr uint32_t kAllowed = KEY_READ | KEY_WOW64_64KEY | KEY_WOW64_32KEY;
  if ((access & ~kAllowed) != 0) return kRegErrorAccessDenied;
  std::string normalised = ApplyView(root, NormaliseRegPath(path), access);
  auto store = LocalStoreFor(root, normalised);
  return OpenIn(std::move(store), root, std::move(normalised), key);
}

int32_t TRegKey::Open(const std::shared_ptr<const TRegistryStore>& store, THKey root,
                      std::string_view path, uint32_t access, std::unique_ptr<TRegKey>& key) {
  key.reset();
  constexpr uint32_t kAllowed = KEY_READ | KEY_WOW64_64KEY | KEY_WOW64_32KEY;
  if ((access & ~kAllowed) != 0) return kRegErrorAccessDenied;
  std::string normalised = ApplyView(root, NormaliseRegPath(path), access);
  return OpenIn(store, root, std::move(normalised), key);
}

int32_t TRegKey::OpenIn(std::shared_ptr<const TRegistryStore> store, THKey root,
                        std::string normalised, std::unique_ptr<TRegKey>& key) {
  if (!store || !store->KeyExists(root, normalised)) return kRegErrorFileNotFound;
  key.reset(new TRegKey(root, std::move(normalised), std::move(store)));
  return kRegOk;
}

int32_t TRegKey::QueryValue(const std::string& name, TRegValue& value) const {
  auto found = FStore->ReadValue(FRoot, FPath, name);
  if (!found) return kRegErrorFileNotFound;
  value = std::move(*found);
  return kRegOk;
}

std::optional<std::string> TRegKey::ReadString(const std::string& name) const {
  TRegValue value;
  if (QueryValue(name, value) != kRegOk) return std::nullopt;
  if (value.FType != TRegValueType::String && value.FType != TRegValueType::ExpandString) {
    return std::nullopt;
  }
  return value.FText;
}

std::optional<uint32_t> TRegKey::ReadInteger(const std::string& name) const {
  TRegValue value;
  if (QueryValue(name, value) != kRegOk) return std::nullopt;
  if (value.FType != TRegValueType::DWord) return std::nullopt;
  return static_cast<uint32_t>(value.FNumber);
}

bool TRegKey::ValueExists(const std::string& name) const {
  TRegValue value;
  return QueryValue(name, value) == kRegOk;
}

std::optional<std::string> RegReadString(THKey root, std::string_view path,
                                         const std::string& name) {
  std::unique_ptr<TRegKey> key;
  if (TRegKey::Open(root, path, KEY_READ, key) != kRegOk) return std::nullopt;
  return key->ReadString(name);
}

std::optional<uint32_t> RegReadInteger(THKey root, std::string_view path, const std::string& name) {
  std::unique_ptr<TRegKey> key;
  if (TRegKey::Open(root, path, KEY_READ, key) != kRegOk) return std::nullopt;
  return key->ReadInteger(name);
}

}  // namespace orvik::platform
