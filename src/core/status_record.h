// Process-wide agent status: the 368-byte status record that the configuration program reads,
// the counters of running work, the ReloadApp and QUIT request times, the status-refresh flag,
// the instance id and the activity memo (the newest six lines of the status window).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace orvik {

#pragma pack(push, 1)
// Raw layout as sent to the configuration program: little-endian, no gaps but the padding shown.
struct TAgentStatusRec {
  std::uint8_t Signature[12];  // short string of up to 11 characters
  std::int32_t Reserved0;
  std::int32_t Reserved1;
  std::uint8_t AgentName[81];  // short strings of up to 80 characters
  std::uint8_t Platform[81];
  std::uint8_t Version[81];
  std::uint8_t Developer[81];
  std::uint8_t ServiceFlag;
  std::uint8_t Active;
  std::uint8_t Padding[2];
  std::int32_t Running;
  std::int32_t Connected;
  std::int32_t Failed;
  double ConnectTime;
};
#pragma pack(pop)
static_assert(sizeof(TAgentStatusRec) == 368, "the status record is 368 bytes");
static_assert(offsetof(TAgentStatusRec, ServiceFlag) == 344);
static_assert(offsetof(TAgentStatusRec, ConnectTime) == 360);

// Short strings: a length byte, the characters, zero bytes up to the field's size.
void SetShortString(std::uint8_t* field, std::size_t capacity, const std::string& text);
std::string GetShortString(const std::uint8_t* field, std::size_t capacity);
#define ORVIK_SHORTSTR_SET(rec, field, text) \
  ::orvik::SetShortString((rec).field, sizeof((rec).field) - 1, (text))
#define ORVIK_SHORTSTR_GET(rec, field) ::orvik::GetShortString((rec).field, sizeof((rec).field) - 1)

// Fills a record with the identity of the active agent ("Active Orvik") or the passive one
// ("Zt Orvik"), the version with its " (x64)" suffix, and zero counters.
TAgentStatusRec MakeAgentStatusRec(bool activeAgent);

// The process-wide record. Link threads write its connection fields, the main thread the rest;
// every access goes through this lock (a leaf lock: nothing else is taken while it is held).
std::mutex& AgentStatusLock();
TAgentStatusRec& AgentStatusRec();  // hold AgentStatusLock() while touching it
TAgentStatusRec AgentStatusSnapshot();
// Chooses the identity once at start-up (the active agent's is the default).
void InitAgentStatus(bool activeAgent);

// Counters of running work, changed only by atomic increments and decrements.
extern std::atomic<std::int32_t> TestsRunning;
extern std::atomic<std::int32_t> ActionsRunning;
extern std::atomic<std::int32_t> ServiceRequestsRunning;

// The agent runs as a service: the activity memo is not kept and the record says so.
extern std::atomic<bool> ServiceMode;
// Date-times at which "ReloadApp" and "QUIT" were asked for; a time above 1.0 is pending.
extern std::atomic<double> ReloadAppRequestTime;
extern std::atomic<double> QuitRequestTime;
inline bool QuitPending() { return QuitRequestTime.load() > 1.0; }
// Set when the status panels should be redrawn at the window's next timer tick.
extern std::atomic<bool> StatusRefreshNeeded;

// The 8-digit instance id sent in the login message; made when the status window is created.
std::string InstanceId();
void SetInstanceId(const std::string& id);
// Milliseconds since midnight of the given local time of day (fraction of a day) as 8 upper-case
// hex digits.
std::string MakeInstanceId(double timeOfDay);

// Sends the record to the configuration program's window with data identifier `code` when that
// window is known. The active agent's record first takes the sum of the running-work counters as
// its first counter; the passive agent's keeps its count of open connections. The sender is
// installed by the window-message layer; without one, nothing is sent.
using TConfigSender = std::function<bool(int code, const TAgentStatusRec& rec)>;
void SetConfigSender(TConfigSender sender);
bool SendStatusToConfig(int code);

// The activity memo: at most six lines, newest first, "hh:nn:ss.zzz", two blanks, the text,
// each line ending CR LF (the oldest may lose its line end when pushed to the sixth place).
class TActivityMemo {
 public:
  // Main thread. Does nothing in service mode.
  void AddLogLine(const std::u16string& text);
  void AddLogLine(const std::string& text);  // 8-bit text in the ANSI code page
  std::u16string Text() const;
  // Returns the text and clears the dirty flag when it was set (the window's timer).
  bool TakeIfDirty(std::u16string& text);
  // When set and returning true, the text is shown at once instead of at the next timer tick.
  void SetShowNow(std::function<bool(const std::u16string&)> show);
  void Clear();

  // For tests: the clock the memo reads (local time of day as a fraction, and a 10 ms tick).
  void SetClock(std::function<double()> timeOfDay, std::function<std::uint64_t()> tick10ms);

 private:
  mutable std::mutex FLock;
  std::u16string FText;
  bool FDirty = false;
  std::u16string FTimeText;
  std::uint64_t FTimeTick = ~std::uint64_t(0);
  std::uint64_t FShownTick = ~std::uint64_t(0);
  std::function<bool(const std::u16string&)> FShowNow;
  std::function<double()> FTimeOfDay;
  std::function<std::uint64_t()> FTick;
};

TActivityMemo& ActivityMemo();

namespace linkutil {
// Windows-1252 to UTF-16 and back (unmappable characters become '?').
std::u16string AnsiToUtf16(const std::string& text);
std::string Utf16ToAnsi(const std::u16string& text);
// Local time as a date-time (days since 1899-12-30 with the time as the fraction).
double NowDateTime();
}  // namespace linkutil

}  // namespace orvik
