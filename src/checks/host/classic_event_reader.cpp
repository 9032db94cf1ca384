#include "checks/host/classic_event_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "common/text.h"
#include "common/system_helpers.h"
#include "core/agent_log.h"
#include "platform/os_sid.h"
#include "platform/registry.h"

namespace orvik {

namespace {

constexpr size_t kMaxCatalogSize = 16u << 20;
constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FirstEntry(const std::string& list) { return list.substr(0, list.find(';')); }

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

std::optional<std::string> EventSourceValue(const std::string& log, const std::u16string& source,
                                            const std::string& name) {
  return platform::RegReadString(platform::THKey::LocalMachine,
                                 kEventLogKey + log + "\\" + WideToUtf8(source), name);
}

int64_t EventTimeToLocalSeconds(uint32_t seconds) {
  // The zone offset is looked up once per hour of record time: a walk over many records would
  // otherwise ask the time-zone rules for every one.
  thread_local bool valid = false;
  thread_local uint32_t offsetHour = 0;
  thread_local int64_t offset = 0;
  const uint32_t hour = seconds - seconds % 3600;
  if (!valid || hour != offsetHour) {
    const double utc = 25569.0 + static_cast<double>(hour) / 86400.0;
    offset = std::llround((UtcToLocal(utc) - utc) * 86400.0);
    offsetHour = hour;
    valid = true;
  }
  return int64_t{25569} * 86400 + seconds + offset;
}

TDateTime EventTimeToLocal(uint32_t seconds) {
  return static_cast<double>(EventTimeToLocalSeconds(seconds)) / 86400.0;
}

std::u16string CatalogParameterText(TMessageCatalog& catalog, const std::string& parameterFile,
                                    uint32_t n) {
  std::string path = ExpandEnvironmentText(FirstEntry(parameterFile));
  if (!catalog.Load(path)) return {};
  auto it = catalog.Messages.find(n);
  if (it == catalog.Messages.end()) return {};
  std::u16string text = FormatCatalogMessage(it->second, {});
  return text.substr(0, text.find(u"\r\n"));
}

std::u16string ExpandParameterTokens(const std::u16string& text,
                                     const std::function<std::u16string(uint32_t)>& lookup) {
  if (text.find(u"%%") == std::u16string::npos) return text;
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, u"%%") == 0 && i + 2 < text.size() && IsDigit(text[i + 2])) {
      size_t j = i + 2;
      uint64_t n = 0;
      while (j < text.size() && IsDigit(text[j])) {
        if (n <= 0xFFFFFFFFu) n = n * 10 + (text[j] - u'0');
        ++j;
      }
      std::u16string word = n <= 0xFFFFFFFFu ? lookup(static_cast<uint32_t>(n)) : std::u16string();
      out += word.empty() ? text.substr(i, j - i) : word;
      i = j;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string EventLogErrorText(uint32_t code) {
  std::string text = platform::EventStoreErrorText(code);
  return text.empty() ? GetSysErrorTextA(code) : text;
}

EEventLogOsError::EEventLogOsError(uint32_t code)
    : EOrvikError("System Error.  Code: " + std::to_string(code) + ".\r\n" +
                  EventLogErrorText(code)),
      FCode(code) {}

std::string ExpandEnvironmentText(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find('%', at);
    size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
    if (close == std::string::npos) {
      out.append(text, at, std::string::npos);
      break;
    }
    std::string name = text.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    out.append(text, at, open - at);
    if (value != nullptr) {
      out += value;
      at = close + 1;
    } else {
      out += '%';
      at = open + 1;
    }
  }
  return out;
}

bool TSIDCache::Lookup(const std::string& sid, const std::string&, std::string& domain,
                       std::string& account, uint32_t& use) {
  for (auto it = FItems.rbegin(); it != FItems.rend(); ++it) {
    if (it->Sid == sid) {
      domain = it->Domain;
      account = it->Account;
      use = it->Use;
      if (it != FItems.rbegin()) {
        TItem item = *it;
        FItems.erase(std::next(it).base());
        FItems.push_back(std::move(item));
      }
      return true;
    }
  }
  ++FLookups;
  // Accounts of another machine are not known here; its SIDs are looked up like local ones.
  if (!platform::LookupAccountSid(sid, domain, account, use)) {
    domain.clear();
    account.clear();
    use = 7;
    return false;
  }
  FItems.push_back({sid, account, domain, use});
  if (FItems.size() > FCacheLen) FItems.pop_front();
  return true;
}

bool TMessageCatalog::Load(const std::string& path) {
  if (Loaded && Path == path) return true;
  Path = path;
  Loaded = false;
  Messages.clear();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxCatalogSize) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    uint32_t id = 0;
    bool ok = eq <= 10;
    for (size_t i = 0; ok && i < eq; ++i) {
      ok = line[i] >= '0' && line[i] <= '9';
      uint64_t next = static_cast<uint64_t>(id) * 10 + static_cast<uint32_t>(line[i] - '0');
      ok = ok && next <= 0xFFFFFFFFu;
      id = static_cast<uint32_t>(next);
    }
    if (ok) Messages[id] = Utf8ToWide(std::string_view(line).substr(eq + 1));
  }
  Loaded = true;
  return true;
}

int HighestInsert(const std::u16string& templ) {
  int highest = 0;
  for (size_t i = 0; i + 1 < templ.size(); ++i) {
    if (templ[i] != u'%') continue;
    if (templ[i + 1] == u'%') {
      ++i;
      continue;
    }
    if (!IsDigit(templ[i + 1])) continue;
    int n = templ[i + 1] - u'0';
    if (i + 2 < templ.size() && IsDigit(templ[i + 2])) n = n * 10 + (templ[i + 2] - u'0');
    highest = std::max(highest, n);
  }
  return highest;
}

std::u16string FormatCatalogMessage(const std::u16string& templ,
                                    const std::vector<std::u16string>& inserts) {
  std::u16string out;
  for (size_t i = 0; i < templ.size(); ++i) {
    char16_t c = templ[i];
    if (c != u'%' || i + 1 >= templ.size()) {
      out.push_back(c);
      continue;
    }
    char16_t next = templ[++i];
    if (IsDigit(next)) {
      int n = next - u'0';
      if (i + 1 < templ.size() && IsDigit(templ[i + 1])) n = n * 10 + (templ[++i] - u'0');
      if (n == 0) break;  // "%0" ends the message
      if (static_cast<size_t>(n) <= inserts.size()) out += inserts[static_cast<size_t>(n) - 1];
    } else if (next == u'n') {
      out += u"\r\n";
    } else if (next == u'r') {
      out.push_back(u'\r');
    } else if (next == u't') {
      out.push_back(u'\t');
    } else {
      out.push_back(next);  // "%%", "%.", "%!" and the like give the character
    }
  }
  return out;
}

TNTEventLog::TNTEventLog() : fComputerName(platform::LocalMachineName()) {}

TNTEventLog::~TNTEventLog() { Close(); }

void TNTEventLog::ReopenIfOpen(const std::function<void()>& change) {
  bool wasOpen = fOpen;
  Close();
  change();
  if (wasOpen) Open();
}

void TNTEventLog::SetServer(const std::string& value) {
  if (value != fServer) ReopenIfOpen([&] { fServer = value; });
}
void TNTEventLog::SetSource(const std::string& value) {
  if (value != fSource) ReopenIfOpen([&] { fSource = value; });
}
void TNTEventLog::SetLog(const std::string& value) {
  if (value != fLog) ReopenIfOpen([&] { fLog = value; });
}
void TNTEventLog::SetCacheSize(int value) {
  if (value == fCacheSize) return;
  ClearCache();
  fCacheSize = value;
}

void TNTEventLog::Open() {
  if (fOpen) return;
  uint32_t rc = fLog.rfind("file:", 0) == 0
                    ? platform::OpenBackupEventLog(fServer, fLog.substr(5), fHandle)
                    : platform::OpenEventLog(fServer, fLog, fHandle);
  if (rc != platform::kEvtOk) throw EEventLogOsError(rc);
  fOpen = true;
  fCurrentRecordNo = -2;
}

void TNTEventLog::Close() {
  if (!fOpen) return;
  fHandle.reset();
  ClearCache();
  fCurrent = platform::TEventRecordView();
  fCurrentRecordNo = -2;
  fOpen = false;
}

uint32_t TNTEventLog::RecordCount() const { return fOpen ? fHandle->Count() : 0; }

void TNTEventLog::ClearCache() {
  fCache.clear();
  fCacheHead = 0;
  fCacheCount = 0;
  fCacheBuckets.fill(0);
}

namespace {
size_t CacheBucket(int64_t position) { return static_cast<uint64_t>(position) % 1024; }
}  // namespace

void TNTEventLog::ReadEvent(int64_t position) {
  if (position == fCurrentRecordNo) return;
  if (!FindCachedRecord(position)) ReadRecord(position);
}

bool TNTEventLog::FindCachedRecord(int64_t position) {
  if (fCacheCount == 0 || fCacheBuckets[CacheBucket(position)] == 0) return false;
  const size_t size = fCache.size();
  for (size_t i = 0; i < fCacheCount; ++i) {
    if (fCache[(fCacheHead + i) % size].first != position) continue;
    // Found: to the front, the more recent entries one place back.
    const auto entry = fCache[(fCacheHead + i) % size];
    for (size_t j = i; j > 0; --j)
      fCache[(fCacheHead + j) % size] = fCache[(fCacheHead + j - 1) % size];
    fCache[fCacheHead] = entry;
    fCurrent = entry.second;
    fCurrentRecordNo = position;
    return true;
  }
  return false;
}

void TNTEventLog::ReadRecord(int64_t position) {
  if (!fOpen) throw EEventLogOsError(platform::kEvtInvalidHandle);
  ++fRawReads;
  const int64_t number = static_cast<int64_t>(fHandle->Oldest()) + position;
  if (position < 0 || number > 0xFFFFFFFFll) {
    throw EEventLogOsError(platform::kEvtInvalidParameter);
  }
  std::string_view raw;
  uint32_t rc = fHandle->ReadRaw(static_cast<uint32_t>(number), raw);
  if (rc != platform::kEvtOk) throw EEventLogOsError(rc);
  if (!platform::ValidateEventRecord(raw)) throw EEventLogOsError(platform::kEvtFileCorrupt);
  fCurrent = platform::TEventRecordView(raw);
  fCurrentRecordNo = position;
  CacheRecord();
}

void TNTEventLog::CacheRecord() {
  if (fCacheSize <= 0) return;
  const size_t size = static_cast<size_t>(fCacheSize);
  if (fCache.size() != size) {
    ClearCache();
    fCache.resize(size);
  }
  if (fCacheCount == size) {  // the least recently used goes
    const size_t last = fCacheHead == 0 ? size - 1 : fCacheHead - 1;
    --fCacheBuckets[CacheBucket(fCache[last].first)];
    --fCacheCount;
  }
  fCacheHead = fCacheHead == 0 ? size - 1 : fCacheHead - 1;
  fCache[fCacheHead] = {fCurrentRecordNo, fCurrent};
  ++fCacheCount;
  ++fCacheBuckets[CacheBucket(fCurrentRecordNo)];
}

std::u16string TNTEventLog::GetEventString(int i) const {
  return i >= 0 && i < InsertCount() ? fCurrent.Strings()[static_cast<size_t>(i)] : u"";
}

TDateTime TNTEventLog::TimeGenerated() const {
  return EventTimeToLocal(fCurrent.Empty() ? 0 : fCurrent.TimeGenerated());
}

int64_t TNTEventLog::TimeGeneratedSeconds() const {
  return EventTimeToLocalSeconds(fCurrent.Empty() ? 0 : fCurrent.TimeGenerated());
}

bool TNTEventLog::MessageFromFiles(const std::string& entry, std::u16string& text) {
  std::string path = ExpandEnvironmentText(FirstEntry(entry));
  const std::string local = ProgramFolder() + "EventLogDlls/" + BaseName(path);
  if (!BaseName(path).empty() && FileExists(local)) path = local;
  if (!fCatalog.Load(path)) return false;
  auto it = fCatalog.Messages.find(EventNumber());
  if (it == fCatalog.Messages.end()) return false;
  const std::u16string& templ = it->second;
  if (InsertCount() < HighestInsert(templ)) {
    text = u"Not enough insertion data for the message (" + Utf8ToWide(BaseName(path)) +
           u"). Msg template \"" + templ + u"\"";
    return true;
  }
  text = FormatCatalogMessage(templ, fCurrent.Strings());
  return !text.empty();
}

std::u16string TNTEventLog::MessageText() {
  const std::string log = fLog;
  const std::u16string source = SourceName();
  std::string eventFiles = EventSourceValue(log, source, "EventMessageFile").value_or("");
  std::string paramFiles = EventSourceValue(log, source, "ParameterMessageFile").value_or("");
  std::u16string text;
  if (!eventFiles.empty()) {
    std::string rest = eventFiles;
    while (true) {
      std::string entry = rest.substr(0, rest.find(';'));
      if (!entry.empty() && MessageFromFiles(entry, text)) break;
      size_t semi = rest.find(';');
      if (semi == std::string::npos) break;
      rest = rest.substr(semi + 1);
    }
  }
  if (text.empty() && InsertCount() > 0) {
    text = u"Message not found.  Insertion strings:";
    const std::vector<std::u16string> strings = fCurrent.Strings();
    for (size_t i = 0; i < strings.size(); ++i) {
      if (i > 0) text += u", ";
      text += strings[i];
    }
  }
  if (!eventFiles.empty() && !paramFiles.empty()) {
    text = ExpandParameterTokens(
        text, [&](uint32_t n) { return CatalogParameterText(fParamCatalog, paramFiles, n); });
  }
  return text;
}

std::u16string TNTEventLog::UserName() {
  if (UserSid().empty()) return u"-";
  std::string domain, account;
  uint32_t use = 0;
  if (!fSIDCache.Lookup(std::string(UserSid()), fServer, domain, account, use)) return u"n/a";
  if ((use == platform::SidTypeUser || use == platform::SidTypeGroup) && domain != fComputerName) {
    return Utf8ToWide(domain + "\\" + account);
  }
  return Utf8ToWide(account);
}

namespace {

// The subkeys of an EventLog key of a machine's registry. The names in `localNames` read this
// machine's registry directly; every other name goes through a registry connection.
bool ListEventLogSubKeys(const std::string& machine, const std::string& path,
                         std::initializer_list<std::string_view> localNames,
                         std::vector<std::string>& list, std::string& error) {
  error.clear();
  list.clear();
  try {
    const bool local = std::find(localNames.begin(), localNames.end(), machine) != localNames.end();
    std::unique_ptr<platform::TRegKey> key;
    int32_t rc;
    if (local) {
      rc = platform::TRegKey::Open(platform::THKey::LocalMachine, path, platform::KEY_READ, key);
    } else {
      auto store = platform::ConnectRegistry(machine);
      if (!store) {
        error = "Cannot connect to remote registry";
        return false;
      }
      rc = platform::TRegKey::Open(store, platform::THKey::LocalMachine, path, platform::KEY_READ,
                                   key);
    }
    if (rc != platform::kRegOk) return false;
    list = key->SubKeys();
    return true;
  } catch (const std::exception& e) {
    list.clear();
    error = e.what();
    return false;
  }
}

}  // namespace

bool ListEventLogs(const std::string& machine, std::vector<std::string>* list, std::string& error) {
  std::vector<std::string> names;
  const bool ok = ListEventLogSubKeys(
      machine, kEventLogKey, {"", "<local computer>", "localhost", "127.0.0.1"}, names, error);
  if (list != nullptr) *list = std::move(names);
  return ok;
}

bool ListEventSources(const std::string& machine, const std::string& log,
                      std::vector<std::string>& list, std::string& error) {
  return ListEventLogSubKeys(machine, kEventLogKey + log, {"", "<local computer>", "localhost"},
                             list, error);
}

}  // namespace orvik
