// The vocabulary the agent shares with the Vireon server: host and test states with their display
// names, the names of the test kinds, the records in which several test families keep their
// settings and state, the server's data folder, and a few small conversions (time stamps, TLS
// protocol bits, test-kind role flags).
//
// Enumeration values travel on the link as decimal text, so their numbers never change. Each
// enumeration is stored in one byte; a set of one is a byte with bit n standing for member n.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.h"

namespace orvik {

enum THostStatus : uint8_t {
  hsNotTested = 0,
  hsAlive = 1,
  hsDead = 2,
  hsUnknown = 3,
  hsNotResolved = 4,
  hsChecking = 5,
  hsResolving = 6,
  hsOk = 7,
  hsBad = 8,
  hsDisabled = 9,
  hsBadContents = 10,
  hsWaitForMaster = 11,
  hsOutOfSchedule = 12,
  hsPaused = 13,
  hsWarning = 14,
  hsNormal = 15,
};

enum TTrapCheckMode : uint8_t { tcmAny = 0, tcmAnyFromList = 1, tcmExceptList = 2 };

enum TTrapType : uint8_t {
  ttColdStart = 0,
  ttWarmStart = 1,
  ttLinkDown = 2,
  ttLinkUp = 3,
  ttAuthFailure = 4,
  ttEGPLoss = 5,
  ttSpecific = 6,
};

enum TTextLogLookMode : uint8_t { tllString = 0, tllExpression = 1, tllExpr2 = 2 };

enum TEventCheckMode : uint8_t {
  ecmAny = 0,
  ecmAnyFromList = 1,
  ecmExceptList = 2,
  ecmAllFromList = 3,
};

enum TEventType : uint8_t {
  etError = 0,
  etWarning = 1,
  etInformation = 2,
  etSuccessAudit = 3,
  etFailureAudit = 4,
};

enum TEventOkMode : uint8_t { ermOkIfNoBad = 0, ermOkIfGood = 1, ermOkByAck = 2 };

// Member 5 is spelled "img" where its neighbours have "imf".
enum TIMAPFilter : uint8_t {
  imfAll = 0,
  imfRecent = 1,
  imfAnswered = 2,
  imfUnAnswered = 3,
  imfFlagged = 4,
  imgUnFlagged = 5,
  imfSeen = 6,
  imfUnSeen = 7,
};

enum TTableCheckMode : uint8_t {
  tacmRowCount = 0,
  tacmFirst = 1,
  tacmAny = 2,
  tacmEvery = 3,
  tacmAverage = 4,
  tacmSum = 5,
};

enum TMailRelayProtocol : uint8_t { mrpSMTP = 0, mrpPOP = 1, mrpIMAP = 2 };

enum TMailAlertMode : uint8_t { mamLastEvent = 0, mamAllEvents = 1 };

enum TMailShowMode : uint8_t {
  msmTestTime = 0,
  msmFrom = 1,
  msmTo = 2,
  msmSubj = 3,
  msm1stLine = 4,
  msmLastLine = 5,
  msmDetectedLine = 6,
  msmPrevLine = 7,
  msmNextLine = 8,
};

enum TMailCheckMode : uint8_t { mcmString = 0, mcmExpr = 1, mcmXML = 2 };

// A set of an enumeration with at most eight members: one byte, bit n for member n.
template <typename E>
struct TEnumSet8 {
  uint8_t FBits = 0;

  constexpr bool Contains(E e) const { return (FBits >> static_cast<unsigned>(e)) & 1u; }
  constexpr void Include(E e) {
    FBits = static_cast<uint8_t>(FBits | (1u << static_cast<unsigned>(e)));
  }
  constexpr void Exclude(E e) {
    FBits = static_cast<uint8_t>(FBits & ~(1u << static_cast<unsigned>(e)));
  }
  constexpr bool Empty() const { return FBits == 0; }
  friend constexpr bool operator==(TEnumSet8 a, TEnumSet8 b) { return a.FBits == b.FBits; }
};

using TTrapTypeSet = TEnumSet8<TTrapType>;
using TEventTypeSet = TEnumSet8<TEventType>;

// Settings and match state of one SNMP trap sub-filter.
struct TTrapFilter {
  bool UseTimeout = false;
  int32_t Timeout = 0;
  TTrapCheckMode AgentCheck = tcmAny;
  std::string AgentList;
  TTrapCheckMode TypeCheck = tcmAny;
  TTrapTypeSet TypeList;
  TTrapCheckMode SpecCheck = tcmAny;
  std::string Speclist;
  TTrapCheckMode EntCheck = tcmAny;
  std::string EntList;
  bool CheckOID = false;
  std::string OID;
  int32_t CompareMode = 0;
  std::string CompareStr;
  bool CheckExpr = false;
  std::string Expression;
  std::string lastvalue;
  int32_t lasttime = 0;
  int32_t mibtype = 0;
  std::string usedOID;
  bool commCheck = false;
  std::string commStr;
  std::array<uint8_t, 16> reserved1{};  // nothing reads or writes it
  std::string reserved3;                // nothing reads or writes it
};

// One search of the text-log test.
struct TTextLogFilter {
  std::string LookFor;
  TTextLogLookMode LookMode = tllString;
  bool MatchCase = false;
  bool WholeWord = false;
  bool UseMacros = false;  // neither the request parser nor the search uses it
};

// One filter of the e-mail test.
struct TMailFilter {
  bool CheckFrom = false;
  bool CheckTo = false;
  bool CheckSubj = false;
  bool CheckBody = false;
  bool CheckPriority = false;
  bool CheckAttach = false;
  std::string ExprFrom;
  std::string ExprTo;
  std::string ExprSubj;
  std::string ExprBody;
  bool isString_From = false;
  bool isString_To = false;
  bool isString_Subj = false;
  TMailCheckMode BodyCheckMode = mcmString;
  std::string XPath;
  TTableCheckMode XMLRowMode = tacmRowCount;
  int32_t XMLCompareMode = 0;
  std::string XMLCompareVal;
  bool WholeWord_Subj = false;
  bool WholeWord_Body = false;
  std::array<uint8_t, 16> reserved{};  // nothing reads or writes it
};

// Settings and state of the e-mail search test.
struct TEmailTestRec {
  TMailRelayProtocol Proto = mrpSMTP;
  std::string Host;
  uint16_t Port = 0;
  uint8_t SSLMode = 0;
  uint16_t Timeout = 0;
  std::string Mailbox;
  std::string Username;
  std::string Password;
  TMailFilter BadFilter;
  TMailFilter GoodFilter;
  TEventOkMode OkMode = ermOkIfNoBad;
  TMailShowMode DisplayMode = msmTestTime;
  TMailAlertMode AlertMode = mamLastEvent;
  bool RemoveMail = false;
  std::array<uint8_t, 16> reserved{};  // nothing reads or writes it
  std::string MailFrom;
  std::string MailTo;
  std::string MailSubj;
  std::string MailBody;
  int32_t MailLineNo = 0;
  std::string MailIUD;
  TDateTime MailDate = 0;
  TDateTime LastMailDate = 0;
  THostStatus LastEventStatus = hsNotTested;
};

// S.M.A.R.T. summary of one disk. Each "_flag" is true when that attribute is failing.
struct TDiskSmartInfo {
  std::string diskname;
  bool StatusBad = false;
  int32_t reasonID = 0;
  int32_t reasonVal = 0;
  int32_t readerr = 0;
  bool readerr_flag = false;
  int32_t spinup = 0;
  bool spinup_flag = false;
  int32_t bsectors = 0;
  bool bsectors_flag = false;
  int32_t temp = 0;
  bool hours_flag = false;
  int32_t hours = 0;
  bool temp_flag = false;
  int32_t spinCnt = 0;
  int32_t timeoutCnt = 0;
  int32_t pendingCnt = 0;
  int32_t uncorrCnt = 0;
  std::array<uint8_t, 16> res0{};  // nothing reads or writes it
};

using TSmartArrEx = std::vector<TDiskSmartInfo>;

struct TCiscoTempRec {
  std::string name;
  int32_t temp = 0;
  int32_t limit_hi = 0;
  int32_t limit_lo = 0;
  uint8_t status = 0;
};

using TCiscoTempArray = std::vector<TCiscoTempRec>;

// Web-service counters of one IIS site; plain data, copied as a whole.
struct TIISMainRec {
  int32_t UpTime = 0;
  int32_t CurConnections = 0;
  int32_t CurRequests = 0;
  int32_t CurCGI = 0;
  int32_t CurISAPI = 0;
  int32_t CurAnonymous = 0;
  int32_t CurNonAnonymous = 0;
  int32_t CurBlockedAsyncIO = 0;
  int64_t Bytes = 0;
  int64_t BytesRec = 0;
  int64_t BytesSent = 0;
  int32_t Files = 0;
  int32_t FilesRec = 0;
  int32_t FilesSent = 0;
  int32_t Requests = 0;
  int32_t CGI = 0;
  int32_t ISAPI = 0;
  int32_t Anonymous = 0;
  int32_t NonAnonymous = 0;
  int32_t GET = 0;
  int32_t HEAD = 0;
  int32_t POST = 0;
  int32_t PUT = 0;
  int32_t OPTIONS = 0;
  int32_t DELETE = 0;
  int32_t COPY = 0;
  int32_t LOCK = 0;
  int32_t MKOL = 0;
  int32_t MOVE = 0;
  int32_t TRACE = 0;
  int32_t SEARCH = 0;
  int32_t e404cnt = 0;
  int32_t e423cnt = 0;
};

// Display names of the states (reply texts) and their lower-case forms (compared with a script's
// status word), indexed by THostStatus.
extern const std::array<std::string_view, 16> StatusNames;
extern const std::array<std::string_view, 16> StatusNamesLower;

// Display names of the test kinds 0-114 (the server's test codes 0-114).
inline constexpr int kTestKindCount = 115;
extern const std::array<std::string_view, kTestKindCount> TestKindNames;

// Indexed by TIMAPFilter; entries 2-7 are IMAP SEARCH keys sent as they stand.
extern const std::array<std::string_view, 8> IMAPFilterNames;

// Host-role flags of the test codes.
inline constexpr uint32_t kRoleWeb = 0x1;
inline constexpr uint32_t kRoleDns = 0x2;
inline constexpr uint32_t kRoleLdap = 0x4;
inline constexpr uint32_t kRoleNtp = 0x8;
inline constexpr uint32_t kRoleRadius = 0x10;
inline constexpr uint32_t kRoleDhcp = 0x20;
inline constexpr uint32_t kRoleMail = 0x40;
inline constexpr uint32_t kRoleSnmpDevice = 0x80;
inline constexpr uint32_t kRoleWindowsHost = 0x100;
inline constexpr uint32_t kRoleDriveWmi = 0x200;
inline constexpr uint32_t kRoleOpc = 0x400;
inline constexpr uint32_t kRoleSsh = 0x800;
inline constexpr uint32_t kRoleUnc = 0x1000;
inline constexpr uint32_t kRoleVireonMonitor = 0x4000;
inline constexpr uint32_t kRoleUps = 0x100080;  // includes the SNMP-device bit
inline constexpr uint32_t kRoleSip = 0x200000;

// TLS protocol bits of the settings (the secure-channel client flags).
inline constexpr uint32_t kSslProtoSsl2 = 0x8;
inline constexpr uint32_t kSslProtoSsl3 = 0x20;
inline constexpr uint32_t kSslProtoTls10 = 0x80;
inline constexpr uint32_t kSslProtoTls11 = 0x200;
inline constexpr uint32_t kSslProtoTls12 = 0x800;
inline constexpr uint32_t kSslProtoTls13 = 0x2000;
inline constexpr uint32_t kSslProtoDefault = 0x2A00;  // TLS 1.1, 1.2 and 1.3

// "DDMMYYYYHHNNSS", or its first eight characters alone, to a date-time. Each character counts
// as its code minus that of "0". Throws EOrvikError "invalid date" for a text shorter than
// eight characters and the date or time encoder's error for an impossible value; any length
// from 9 up other than 14 gives the date alone.
TDateTime StampToDateTime(std::string_view stamp);

// The host-role flags implied by a test code; 0 for codes not listed.
uint32_t TestKindFlag(int32_t testCode);

// The settings' TLS protocol bits to the protocol mask of the mail and FTP client components
// (each protocol's client and server bits); unknown bits are dropped.
uint32_t ToSslEnabledProtocols(uint32_t protocols);

// Bytes the program currently holds from its memory allocator, cut to 32 bits.
uint32_t GetHeapAllocated();

// `count` random decimal digits.
std::string RandomDigits(int count);

// The Vireon server's data folder (with a trailing "/") when the server is installed on this
// machine, else the program's folder. Empty before InitDataFolders.
const std::string& DataFolder();
// Sets DataFolder from the server's registry value "DataFilesPath", falling back to the folder
// of the running executable, or to `fallback` in the second form. Runs once at start-up.
void InitDataFolders();
void InitDataFolders(const std::string& fallback);

// The folder of the running executable with a trailing "/" (from /proc/self/exe).
std::string ExecutableFolder();

}  // namespace orvik
