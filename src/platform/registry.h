// The registry layer: keys under a root, values read by name. Reads go through a store that can
// be replaced (the file-backed store of platform/reg_file.h, a fake in tests); the store in place
// at start finds nothing, so every key reads as absent and callers take their fall-back paths.
// Other layers may serve a subtree of their own (event logs, performance data) by mounting a
// store under a key path; another machine's registry is reached through a connector.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// Root keys, numbered as the system numbers its predefined handles.
enum class THKey : uint32_t {
  ClassesRoot = 0x80000000u,
  CurrentUser = 0x80000001u,
  LocalMachine = 0x80000002u,
  Users = 0x80000003u,
  PerformanceData = 0x80000004u,
  CurrentConfig = 0x80000005u,
};

// Access masks callers pass when opening a key. The store is read-only, so only read access
// is granted. The 32-bit view flag redirects "Software\..." of the local machine's root to
// "Software\Wow6432Node\..."; the 64-bit view reads the keys as they stand.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;

// Result codes of the open and read calls. They are errno values, so that GetSysErrorText
// gives their texts; "not found" has the same number as the system's own code.
inline constexpr int32_t kRegOk = 0;
inline constexpr int32_t kRegErrorFileNotFound = 2;   // ENOENT: key or value absent
inline constexpr int32_t kRegErrorAccessDenied = 13;  // EACCES: write access to a read-only store

// Value types, in the system's numbering.
enum class TRegValueType : uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  DWord = 4,         // REG_DWORD
  MultiString = 7,   // REG_MULTI_SZ
  QWord = 11,        // REG_QWORD
};

// One value as a store holds it: text values in UTF-8 (multi-strings NUL-separated), numbers
// in `FNumber`, binary data as bytes.
struct TRegValue {
  TRegValueType FType = TRegValueType::None;
  std::string FText;
  uint64_t FNumber = 0;
};

// Where the values live. Key paths arrive normalised (see NormaliseRegPath); a store compares
// key and value names without regard to ASCII case, as the system does.
class TRegistryStore {
 public:
  virtual ~TRegistryStore() = default;
  virtual bool KeyExists(THKey root, const std::string& path) const = 0;
  virtual std::optional<TRegValue> ReadValue(THKey root, const std::string& path,
                                             const std::string& name) const = 0;
  // Names of the key's direct subkeys and of its values, as stored; empty when none.
  virtual std::vector<std::string> SubKeys(THKey, const std::string&) const { return {}; }
  virtual std::vector<std::string> ValueNames(THKey, const std::string&) const { return {}; }
};

// The store that holds nothing: every key is absent.
class TEmptyRegistryStore final : public TRegistryStore {
 public:
  bool KeyExists(THKey, const std::string&) const override { return false; }
  std::optional<TRegValue> ReadValue(THKey, const std::string&, const std::string&) const override {
    return std::nullopt;
  }
};

// Replaces the process-wide store (nullptr restores the empty one). Keys opened before keep the
// store they were opened on.
void SetRegistryStore(std::shared_ptr<const TRegistryStore> store);
std::shared_ptr<const TRegistryStore> GetRegistryStore();

// Serves the keys at and below `prefix` of `root` of the local registry from `store` (nullptr
// removes the mount). The store receives the full normalised paths. The longest mounted prefix
// wins; keys outside every mount come from the process-wide store.
void MountRegistrySubtree(THKey root, std::string_view prefix,
                          std::shared_ptr<const TRegistryStore> store);

// Another machine's registry: the connector maps a machine name (as given, without leading
// backslashes) to its store, or nullptr when the machine cannot be reached. Without a
// connector no machine can be reached.
using TRegistryConnector =
    std::function<std::shared_ptr<const TRegistryStore>(const std::string& machine)>;
void SetRegistryConnector(TRegistryConnector connector);
std::shared_ptr<const TRegistryStore> ConnectRegistry(const std::string& machine);

// "\Software\Vendor\" and "software/vendor" name the same key: leading and trailing
// separators go, runs of separators become one "\".
std::string NormaliseRegPath(std::string_view path);

// An open key. Reads report absence through an empty optional.
class TRegKey {
 public:
  // Opens `path` under `root`. Returns kRegOk and sets `key`, or kRegErrorFileNotFound when the
  // key does not exist, or kRegErrorAccessDenied when write access is asked for.
  static int32_t Open(THKey root, std::string_view path, uint32_t access,
                      std::unique_ptr<TRegKey>& key);
  // The same on a connected machine's store (no mounts apply there).
  static int32_t Open(const std::shared_ptr<const TRegistryStore>& store, THKey root,
                      std::string_view path, uint32_t access, std::unique_ptr<TRegKey>& key);

  const std::string& Path() const { return FPath; }
  THKey Root() const { return FRoot; }

  // The raw value, or kRegErrorFileNotFound.
  int32_t QueryValue(const std::string& name, TRegValue& value) const;
  // A string or expandable string value (UTF-8); absent for a missing value or another type.
  std::optional<std::string> ReadString(const std::string& name) const;
  // A 32-bit integer value; absent for a missing value or another type.
  std::optional<uint32_t> ReadInteger(const std::string& name) const;
  bool ValueExists(const std::string& name) const;
  std::vector<std::string> SubKeys() const { return FStore->SubKeys(FRoot, FPath); }
  std::vector<std::string> ValueNames() const { return FStore->ValueNames(FRoot, FPath); }

 private:
  static int32_t OpenIn(std::shared_ptr<const TRegistryStore> store, THKey root,
                        std::string normalised, std::unique_ptr<TRegKey>& key);
  TRegKey(THKey root, std::string path, std::shared_ptr<const TRegistryStore> store)
      : FRoot(root), FPath(std::move(path)), FStore(std::move(store)) {}

  THKey FRoot;
  std::string FPath;
  std::shared_ptr<const TRegistryStore> FStore;
};

// One-shot reads: open the key for reading, read one value, close it.
std::optional<std::string> RegReadString(THKey root, std::string_view path,
                                         const std::string& name);
std::optional<uint32_t> RegReadInteger(THKey root, std::string_view path, const std::string& name);

}  // namespace orvik::platform
