// A registry kept in files of the registry editor's export syntax, one file per machine:
//
//   REGEDIT4                                  (or "Windows Registry Editor Version 5.00")
//   [HKEY_LOCAL_MACHINE\Software\Vendor]
//   "Name"="text"                             string; \\ and \" inside
//   @="default value"
//   "Count"=dword:0000002a
//   "Blob"=hex:01,02,ff                       binary
//   "Path"=hex(2):25,00,...                   expandable string, ANSI bytes (REGEDIT4) or
//   "List"=hex(7):61,00,00,00                 UTF-16LE (version 5); multi-string likewise
//   "Big"=hex(b):01,00,00,00,00,00,00,00      64-bit number; any hex(N) keeps its type N
//
// Lines ending in ",\" or ":\" continue on the next line; ";" starts a comment line; a key
// header or value line that cannot be read is skipped and reported. Keys named in a header
// make their parent keys exist too. Names compare without regard to ASCII case.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace orvik::platform {

// The parsed content of one file: a read-only store.
class TRegFileData final : public TRegistryStore {
 public:
  bool KeyExists(THKey root, const std::string& path) const override;
  std::optional<TRegValue> ReadValue(THKey root, const std::string& path,
                                     const std::string& name) const override;
  std::vector<std::string> SubKeys(THKey root, const std::string& path) const override;
  std::vector<std::string> ValueNames(THKey root, const std::string& path) const override;

  // Parses file content (UTF-8, Windows-1252 or UTF-16LE with its byte-order mark). Every line
  // that is skipped adds "line N: reason" to `problems` when given.
  static std::shared_ptr<TRegFileData> Parse(std::string_view content,
                                             std::vector<std::string>* problems = nullptr);

 private:
  struct TKey {
    std::vector<std::string> FSubKeys;                                 // as spelled, file order
    std::map<std::string, std::pair<std::string, TRegValue>> FValues;  // lower-case name ->
  };
  TKey& AddKey(THKey root, const std::string& path);
  const TKey* FindKey(THKey root, const std::string& path) const;

  std::map<std::pair<uint32_t, std::string>, TKey> FKeys;  // (root, lower-case path)
};

// One machine's file, read again when it changes (size, time or file identity). A missing or
// unreadable file is an empty registry. `report` receives each problem of a newly read file.
class TFileRegistryStore final : public TRegistryStore {
 public:
  using TReport = std::function<void(const std::string& text)>;
  explicit TFileRegistryStore(std::string fileName, TReport report = nullptr);

  bool KeyExists(THKey root, const std::string& path) const override;
  std::optional<TRegValue> ReadValue(THKey root, const std::string& path,
                                     const std::string& name) const override;
  std::vector<std::string> SubKeys(THKey root, const std::string& path) const override;
  std::vector<std::string> ValueNames(THKey root, const std::string& path) const override;
  const std::string& FileName() const { return FFileName; }

 private:
  std::shared_ptr<const TRegFileData> Current() const;

  std::string FFileName;
  TReport FReport;
  mutable std::mutex FLock;
  mutable std::shared_ptr<const TRegFileData> FData;
  mutable std::string FStamp;  // identity, size and time of the file last read
};

// Where the registry files lie and which machines have one.
struct TFileRegistryConfig {
  std::string FFolder;  // ends with "/"
  // The local machine's file name in the folder.
  std::string FLocalFile = "local.reg";
  // Other machines: name (lower-case, without leading backslashes) -> file name in the folder.
  std::map<std::string, std::string> FMachines;
  // True for the names of this machine (its host name, its addresses); these read the local
  // file.
  std::function<bool(const std::string& machine)> FIsLocalName;
  TFileRegistryStore::TReport FReport;
};

// Makes the local machine's file the process-wide store and installs a connector for the
// configured machines. Stores are kept per file, so a reload happens once per change.
void InstallFileRegistry(const TFileRegistryConfig& config);

}  // namespace orvik::platform
