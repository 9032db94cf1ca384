#include "platform/reg_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/codepage.h"

namespace orvik::platform {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string Trim(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && static_cast<unsigned char>(text[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(text[b - 1]) <= ' ') --b;
  return std::string(text.substr(a, b - a));
}

bool ValidUtf8(std::string_view bytes) {
  std::u16string decoded = Utf8Decode(bytes);
  return Utf8Encode(decoded) == bytes;
}

// The file's text as UTF-8.
std::string DecodeContent(std::string_view content) {
  if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xFF &&
      static_cast<unsigned char>(content[1]) == 0xFE) {
    std::u16string wide;
    for (size_t i = 2; i + 1 < content.size(); i += 2) {
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(content[i]) |
                                           (static_cast<unsigned char>(content[i + 1]) << 8)));
    }
    return Utf8Encode(wide);
  }
  if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  if (ValidUtf8(content)) return std::string(content);
  std::u16string wide;
  CodePageToWide(content, kCodePageAnsi, wide);
  return Utf8Encode(wide);
}

bool RootByName(std::string_view name, THKey& root) {
  static const std::pair<const char*, THKey> kRoots[] = {
      {"hkey_local_machine", THKey::LocalMachine},
      {"hklm", THKey::LocalMachine},
      {"hkey_current_user", THKey::CurrentUser},
      {"hkcu", THKey::CurrentUser},
      {"hkey_classes_root", THKey::ClassesRoot},
      {"hkcr", THKey::ClassesRoot},
      {"hkey_users", THKey::Users},
      {"hku", THKey::Users},
      {"hkey_current_config", THKey::CurrentConfig},
      {"hkcc", THKey::CurrentConfig},
  };
  std::string lower = Lower(name);
  for (const auto& [text, value] : kRoots) {
    if (lower == text) {
      root = value;
      return true;
    }
  }
  return false;
}

// A quoted text starting at text[pos] == '"'; pos moves past the closing quote.
bool ReadQuoted(std::string_view text, size_t& pos, std::string& out) {
  out.clear();
  for (size_t i = pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else if (c == '"') {
      pos = i + 1;
      return true;
    } else {
      out.push_back(c);
    }
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "01,02, ff" -> bytes; false for anything else. An empty list is empty data.
bool ReadHexBytes(std::string_view text, std::string& bytes) {
  bytes.clear();
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\t') clean.push_back(c);
  }
  if (clean.empty()) return true;
  size_t pos = 0;
  while (true) {
    if (pos + 2 > clean.size()) return false;
    int hi = HexValue(clean[pos]), lo = HexValue(clean[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
    pos += 2;
    if (pos == clean.size()) return true;
    if (clean[pos] != ',') return false;
    ++pos;
  }
}

// Text data of hex(1), hex(2) and hex(7) values: ANSI bytes in the old syntax, UTF-16LE in the
// new one; in UTF-8 either way.
std::string BytesToText(const std::string& bytes, bool utf16) {
  std::u16string wide;
  if (utf16) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
  } else {
    CodePageToWide(bytes, kCodePageAnsi, wide);
  }
  return Utf8Encode(wide);
}

uint64_t LittleEndian(const std::string& bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count && i < bytes.size(); ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return value;
}

// The data part of a value line (after "="). Empty optional with `why` for malformed data.
std::optional<TRegValue> ReadData(std::string_view data, bool utf16, std::string& why) {
  TRegValue value;
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    if (!ReadQuoted(data, pos, value.FText) || !Trim(data.substr(pos)).empty()) {
      why = "bad string";
      return std::nullopt;
    }
    value.FType = TRegValueType::String;
    return value;
  }
  std::string lower = Lower(data);
  if (lower.rfind("dword:", 0) == 0) {
    std::string digits = Trim(data.substr(6));
    if (digits.empty() || digits.size() > 8) {
      why = "bad dword";
      return std::nullopt;
    }
    uint64_t number = 0;
    for (char c : digits) {
      int v = HexValue(c);
      if (v < 0) {
        why = "bad dword";
        return std::nullopt;
      }
      number = number * 16 + static_cast<uint64_t>(v);
    }
    value.FType = TRegValueType::DWord;
    value.FNumber = number;
    return value;
  }
  if (lower.rfind("hex", 0) != 0) {
    why = "unknown data";
    return std::nullopt;
  }
  uint32_t type = 3;
  size_t colon = lower.find(':');
  if (colon == std::string::npos) {
    why = "unknown data";
    return std::nullopt;
  }
  std::string kind = lower.substr(3, colon - 3);
  if (!kind.empty()) {
    if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')' || kind.size() > 10) {
      why = "bad hex type";
      return std::nullopt;
    }
    type = 0;
    for (size_t i = 1; i + 1 < kind.size(); ++i) {
      int v = HexValue(kind[i]);
      if (v < 0) {
        why = "bad hex type";
        return std::nullopt;
      }
      type = type * 16 + static_cast<uint32_t>(v);
    }
  }
  std::string bytes;
  if (!ReadHexBytes(data.substr(colon + 1), bytes)) {
    why = "bad hex data";
    return std::nullopt;
  }
  value.FType = static_cast<TRegValueType>(type);
  switch (type) {
    case 1:
    case 2: {
      std::string text = BytesToText(bytes, utf16);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      value.FText = text;
      break;
    }
    case 7: {
      std::string text = BytesToText(bytes, utf16);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      value.FText = text;  // NUL-separated
      break;
    }
    case 4:
      value.FNumber = LittleEndian(bytes, 4);
      value.FText = bytes;
      break;
    case 11:
      value.FNumber = LittleEndian(bytes, 8);
      value.FText = bytes;
      break;
    default:
      value.FText = bytes;
  }
  return value;
}

}  // namespace

TRegFileData::TKey& TRegFileData::AddKey(THKey root, const std::string& path) {
  auto id = std::make_pair(static_cast<uint32_t>(root), Lower(path));
  auto it = FKeys.find(id);
  if (it != FKeys.end()) return it->second;
  if (!path.empty()) {
    size_t slash = path.rfind('\\');
    std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    AddKey(root, parent).FSubKeys.push_back(name);
  }
  return FKeys[id];
}

const TRegFileData::TKey* TRegFileData::FindKey(THKey root, const std::string& path) const {
  auto it = FKeys.find(std::make_pair(static_cast<uint32_t>(root), Lower(NormaliseRegPath(path))));
  return it == FKeys.end() ? nullptr : &it->second;
}

bool TRegFileData::KeyExists(THKey root, const std::string& path) const {
  return FindKey(root, path) != nullptr;
}

std::optional<TRegValue> TRegFileData::ReadValue(THKey root, const std::string& path,
                                                 const std::string& name) const {
  const TKey* key = FindKey(root, path);
  if (key == nullptr) return std::nullopt;
  auto it = key->FValues.find(Lower(name));
  if (it == key->FValues.end()) return std::nullopt;
  return it->second.second;
}

std::vector<std::string> TRegFileData::SubKeys(THKey root, const std::string& path) const {
  const TKey* key = FindKey(root, path);
  return key == nullptr ? std::vector<std::string>() : key->FSubKeys;
}

std::vector<std::string> TRegFileData::ValueNames(THKey root, const std::string& path) const {
  std::vector<std::string> names;
  if (const TKey* key = FindKey(root, path)) {
    for (const auto& [lower, entry] : key->FValues) names.push_back(entry.first);
  }
  return names;
}

std::shared_ptr<TRegFileData> TRegFileData::Parse(std::string_view content,
                                                  std::vector<std::string>* problems) {
  auto data = std::make_shared<TRegFileData>();
  const std::string text = DecodeContent(content);
  auto problem = [&](size_t line, const std::string& why) {
    if (problems != nullptr) problems->push_back("line " + std::to_string(line) + ": " + why);
  };
  bool utf16 = false;
  TKey* current = nullptr;  // nullptr: values are skipped (no key, or a deleted one)
  bool seenHeader = false;
  size_t pos = 0, lineNo = 0;
  while (pos < text.size()) {
    // One logical line: physical lines joined where they end in ",\" or ":\".
    ++lineNo;
    const size_t firstLine = lineNo;
    std::string line;
    while (true) {
      size_t end = text.find('\n', pos);
      std::string part = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      if (!part.empty() && part.back() == '\r') part.pop_back();
      std::string trimmed = Trim(part);
      if (trimmed.size() >= 2 && trimmed.back() == '\\' &&
          (trimmed[trimmed.size() - 2] == ',' || trimmed[trimmed.size() - 2] == ':') &&
          pos < text.size()) {
        trimmed.pop_back();
        line += trimmed;
        ++lineNo;
        continue;
      }
      line += trimmed;
      break;
    }
    if (line.empty() || line[0] == ';') continue;
    if (!seenHeader) {
      seenHeader = true;
      if (line == "REGEDIT4") continue;
      if (line.rfind("Windows Registry Editor Version", 0) == 0) {
        utf16 = true;
        continue;
      }
    }
    if (line[0] == '[') {
      current = nullptr;
      if (line.back() != ']') {
        problem(firstLine, "bad key header");
        continue;
      }
      std::string inner = line.substr(1, line.size() - 2);
      if (!inner.empty() && inner[0] == '-') continue;  // a deleted key holds nothing
      std::string path = NormaliseRegPath(inner);
      size_t slash = path.find('\\');
      THKey root;
      if (!RootByName(path.substr(0, slash), root)) {
        problem(firstLine, "unknown root key");
        continue;
      }
      current = &data->AddKey(root, slash == std::string::npos ? "" : path.substr(slash + 1));
      continue;
    }
    std::string name;
    size_t at = 0;
    if (line[0] == '@') {
      at = 1;
    } else if (line[0] != '"' || !ReadQuoted(line, at, name)) {
      problem(firstLine, "bad value name");
      continue;
    }
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size() || line[at] != '=') {
      problem(firstLine, "missing \"=\"");
      continue;
    }
    std::string dataText = Trim(std::string_view(line).substr(at + 1));
    if (dataText == "-") continue;  // a deleted value
    std::string why;
    auto value = ReadData(dataText, utf16, why);
    if (!value) {
      problem(firstLine, why);
      continue;
    }
    if (current == nullptr) {
      problem(firstLine, "value outside a key");
      continue;
    }
    current->FValues[Lower(name)] = {name, std::move(*value)};
  }
  return data;
}

TFileRegistryStore::TFileRegistryStore(std::string fileName, TReport report)
    : FFileName(std::move(fileName)), FReport(std::move(report)) {}

std::shared_ptr<const TRegFileData> TFileRegistryStore::Current() const {
  struct stat st;
  std::string stamp;
  if (stat(FFileName.c_str(), &st) == 0) {
    stamp = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
            std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
            std::to_string(st.st_mtim.tv_nsec);
  }
  std::lock_guard<std::mutex> lock(FLock);
  if (FData && stamp == FStamp) return FData;
  std::vector<std::string> problems;
  std::shared_ptr<const TRegFileData> data;
  std::ifstream in(FFileName, std::ios::binary);
  if (!stamp.empty() && in) {
    std::ostringstream content;
    content << in.rdbuf();
    data = TRegFileData::Parse(content.str(), &problems);
  } else {
    data = std::make_shared<TRegFileData>();
  }
  if (FReport) {
    for (const auto& p : problems) FReport(FFileName + ", " + p);
  }
  FData = data;
  FStamp = stamp;
  return FData;
}

bool TFileRegistryStore::KeyExists(THKey root, const std::string& path) const {
  return Current()->KeyExists(root, path);
}

std::optional<TRegValue> TFileRegistryStore::ReadValue(THKey root, const std::string& path,
                                                       const std::string& name) const {
  return Current()->ReadValue(root, path, name);
}

std::vector<std::string> TFileRegistryStore::SubKeys(THKey root, const std::string& path) const {
  return Current()->SubKeys(root, path);
}

std::vector<std::string> TFileRegistryStore::ValueNames(THKey root, const std::string& path) const {
  return Current()->ValueNames(root, path);
}

void InstallFileRegistry(const TFileRegistryConfig& config) {
  auto fileOk = [](const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
  };
  auto local =
      std::make_shared<TFileRegistryStore>(config.FFolder + config.FLocalFile, config.FReport);
  std::map<std::string, std::shared_ptr<const TRegistryStore>> machines;
  std::map<std::string, std::shared_ptr<const TRegistryStore>> byFile;
  byFile[config.FLocalFile] = local;
  for (const auto& [machine, file] : config.FMachines) {
    if (!fileOk(file)) continue;
    auto& store = byFile[file];
    if (!store) store = std::make_shared<TFileRegistryStore>(config.FFolder + file, config.FReport);
    machines[Lower(machine)] = store;
  }
  SetRegistryStore(local);
  auto isLocal = config.FIsLocalName;
  SetRegistryConnector([machines, local, isLocal](
                           const std::string& machine) -> std::shared_ptr<const TRegistryStore> {
    auto it = machines.find(Lower(machine));
    if (it != machines.end()) return it->second;
    if (isLocal && isLocal(machine)) return local;
    return nullptr;
  });
}

}  // namespace orvik::platform
