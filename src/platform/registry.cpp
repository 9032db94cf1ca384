#include "platform/registry.h"

#include <mutex>

namespace orvik::platform {

namespace {

std::mutex gStoreLock;

std::shared_ptr<const TRegistryStore>& StoreSlot() {
  static std::shared_ptr<const TRegistryStore> store = std::make_shared<TEmptyRegistryStore>();
  return store;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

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

int32_t TRegKey::Open(THKey root, std::string_view path, uint32_t access,
                      std::unique_ptr<TRegKey>& key) {
  key.reset();
  // Anything beyond read access and the view flags asks to change the store.
  constexpr uint32_t kAllowed = KEY_READ | KEY_WOW64_64KEY | KEY_WOW64_32KEY;
  if ((access & ~kAllowed) != 0) return kRegErrorAccessDenied;
  auto store = GetRegistryStore();
  std::string normalised = NormaliseRegPath(path);
  if (!store->KeyExists(root, normalised)) return kRegErrorFileNotFound;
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
