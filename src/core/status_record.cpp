#include "core/status_record.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace orvik {

namespace {

const char* const kSignature = "ZtVrAgStRec";
const char* const kVersion = "8.10";
const char* const kVersionSuffix = " (x64)";
const char* const kDeveloper = "Zt-Pellor (www.zt-pellor.com)";

std::string& InstanceIdText() {
  static std::string* id = new std::string();
  return *id;
}

std::mutex& InstanceIdLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

TConfigSender& ConfigSender() {
  static TConfigSender* sender = new TConfigSender();
  return *sender;
}

std::mutex& ConfigSenderLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Code points of bytes 0x80..0x9F in Windows-1252; 0 where the code page has no character.
const char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

double LocalTimeOfDay() {
  auto now = std::chrono::system_clock::now();
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm lt;
  localtime_r(&t, &lt);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return (lt.tm_hour * 3600.0 + lt.tm_min * 60.0 + lt.tm_sec + ms / 1000.0) / 86400.0;
}

std::uint64_t Tick10ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count()) /
         10;
}

std::u16string FormatTimeOfDay(double timeOfDay) {
  long long ms = std::llround(timeOfDay * 86400000.0);
  if (ms < 0) ms = 0;
  ms %= 86400000LL;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return linkutil::AnsiToUtf16(buf);
}

}  // namespace

std::atomic<std::int32_t> TestsRunning{0};
std::atomic<std::int32_t> ActionsRunning{0};
std::atomic<std::int32_t> ServiceRequestsRunning{0};
std::atomic<bool> ServiceMode{false};
std::atomic<double> ReloadAppRequestTime{0.0};
std::atomic<double> QuitRequestTime{0.0};
std::atomic<bool> StatusRefreshNeeded{false};

void SetShortString(std::uint8_t* field, std::size_t capacity, const std::string& text) {
  std::size_t n = text.size() < capacity ? text.size() : capacity;
  std::memset(field, 0, capacity + 1);
  field[0] = static_cast<std::uint8_t>(n);
  std::memcpy(field + 1, text.data(), n);
}

std::string GetShortString(const std::uint8_t* field, std::size_t capacity) {
  std::size_t n = field[0] < capacity ? field[0] : capacity;
  return std::string(reinterpret_cast<const char*>(field + 1), n);
}

TAgentStatusRec MakeAgentStatusRec(bool activeAgent) {
  TAgentStatusRec rec;
  std::memset(&rec, 0, sizeof rec);
  ORVIK_SHORTSTR_SET(rec, Signature, kSignature);
  rec.Reserved0 = 0;
  rec.Reserved1 = 1;
  ORVIK_SHORTSTR_SET(rec, AgentName, activeAgent ? "Active Orvik" : "Zt Orvik");
  ORVIK_SHORTSTR_SET(rec, Platform, "Windows");
  ORVIK_SHORTSTR_SET(rec, Version, std::string(kVersion) + kVersionSuffix);
  ORVIK_SHORTSTR_SET(rec, Developer, kDeveloper);
  rec.Active = 1;
  return rec;
}

std::mutex& AgentStatusLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Which agent the record describes (guarded by AgentStatusLock()): the active agent's first
// counter is its running work, the passive agent's its open connections, which its connection
// threads count themselves.
static bool gActiveAgentRecord = true;

TAgentStatusRec& AgentStatusRec() {
  static TAgentStatusRec* rec = new TAgentStatusRec(MakeAgentStatusRec(true));
  return *rec;
}

TAgentStatusRec AgentStatusSnapshot() {
  std::lock_guard<std::mutex> g(AgentStatusLock());
  return AgentStatusRec();
}

void InitAgentStatus(bool activeAgent) {
  std::lock_guard<std::mutex> g(AgentStatusLock());
  AgentStatusRec() = MakeAgentStatusRec(activeAgent);
  gActiveAgentRecord = activeAgent;
}

std::string InstanceId() {
  std::lock_guard<std::mutex> g(InstanceIdLock());
  return InstanceIdText();
}

void SetInstanceId(const std::string& id) {
  std::lock_guard<std::mutex> g(InstanceIdLock());
  InstanceIdText() = id;
}

std::string MakeInstanceId(double timeOfDay) {
  long long ms = std::llround(timeOfDay * 86400000.0);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(ms) & 0xFFFFFFFFull);
  return buf;
}

void SetConfigSender(TConfigSender sender) {
  std::lock_guard<std::mutex> g(ConfigSenderLock());
  ConfigSender() = std::move(sender);
}

bool SendStatusToConfig(int code) {
  TAgentStatusRec rec;
  {
    std::lock_guard<std::mutex> g(AgentStatusLock());
    auto& r = AgentStatusRec();
    if (gActiveAgentRecord) {
      r.Running = TestsRunning.load() + ActionsRunning.load() + ServiceRequestsRunning.load();
    }
    r.ServiceFlag = ServiceMode.load() ? 1 : 0;
    r.Active = 1;
    rec = r;
  }
  TConfigSender sender;
  {
    std::lock_guard<std::mutex> g(ConfigSenderLock());
    sender = ConfigSender();
  }
  if (!sender) return false;
  return sender(code, rec);
}

void TActivityMemo::AddLogLine(const std::string& text) { AddLogLine(linkutil::AnsiToUtf16(text)); }

void TActivityMemo::AddLogLine(const std::u16string& text) {
  if (ServiceMode.load()) return;
  std::function<bool(const std::u16string&)> show;
  std::u16string toShow;
  {
    std::lock_guard<std::mutex> g(FLock);
    // Keep five lines: cut at the fifth CR when the text holds six pieces or more.
    std::size_t crs = 0, fifth = std::u16string::npos;
    for (std::size_t i = 0; i < FText.size(); ++i) {
      if (FText[i] == u'\r' && ++crs == 5) fifth = i;
    }
    std::size_t pieces = crs + ((!FText.empty() && FText.back() == u'\r') ? 0 : 1);
    if (pieces >= 6 && fifth != std::u16string::npos) FText.erase(fifth);

    std::uint64_t tick = FTick ? FTick() : Tick10ms();
    if (tick != FTimeTick || FTimeText.empty()) {
      FTimeText = FormatTimeOfDay(FTimeOfDay ? FTimeOfDay() : LocalTimeOfDay());
      FTimeTick = tick;
    }
    FText = FTimeText + u"  " + text + u"\r\n" + FText;
    FDirty = true;
    if (tick != FShownTick) {
      FShownTick = tick;
      if (FShowNow) {
        show = FShowNow;
        toShow = FText;
      }
    }
  }
  if (show && show(toShow)) {
    std::lock_guard<std::mutex> g(FLock);
    if (FText == toShow) FDirty = false;
  }
}

std::u16string TActivityMemo::Text() const {
  std::lock_guard<std::mutex> g(FLock);
  return FText;
}

bool TActivityMemo::TakeIfDirty(std::u16string& text) {
  std::lock_guard<std::mutex> g(FLock);
  if (!FDirty) return false;
  FDirty = false;
  text = FText;
  return true;
}

void TActivityMemo::SetShowNow(std::function<bool(const std::u16string&)> show) {
  std::lock_guard<std::mutex> g(FLock);
  FShowNow = std::move(show);
}

void TActivityMemo::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  FText.clear();
  FDirty = false;
  FTimeText.clear();
  FTimeTick = FShownTick = ~std::uint64_t(0);
}

void TActivityMemo::SetClock(std::function<double()> timeOfDay,
                             std::function<std::uint64_t()> tick10ms) {
  std::lock_guard<std::mutex> g(FLock);
  FTimeOfDay = std::move(timeOfDay);
  FTick = std::move(tick10ms);
}

TActivityMemo& ActivityMemo() {
  static TActivityMemo* memo = new TActivityMemo();
  return *memo;
}

namespace linkutil {

std::u16string AnsiToUtf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x80 && c < 0xA0 && kCp1252High[c - 0x80] != 0) {
      out.push_back(kCp1252High[c - 0x80]);
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string Utf16ToAnsi(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char mapped = '?';
    for (int i = 0; i < 32; ++i) {
      if (kCp1252High[i] == c && c != 0) mapped = static_cast<char>(0x80 + i);
    }
    out.push_back(mapped);
  }
  return out;
}

double NowDateTime() {
  auto now = std::chrono::system_clock::now();
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm lt;
  localtime_r(&t, &lt);
  // Days from 1899-12-30 to the Unix epoch is 25569; take the local wall clock.
  double localSeconds = static_cast<double>(t) + lt.tm_gmtoff;
  double frac =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000 / 1e6;
  return 25569.0 + (localSeconds + frac) / 86400.0;
}

}  // namespace linkutil

}  // namespace orvik
