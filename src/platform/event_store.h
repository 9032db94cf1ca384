// The event store: the machine's event logs, one file per log in the store folder, each in the
// classic backup-log layout without wrapping: a 48-byte file header, then the records one after
// the other, oldest first. A record is an EVENTLOGRECORD: its length at both ends, the fixed
// fields, source and computer names as zero-terminated UTF-16 texts, the user's SID, the
// insertion strings (zero-terminated UTF-16) and the binary data, padded to 4 bytes.
//
// Writers append under a lock file beside the log; past a log's maximum count the oldest
// records are dropped by writing the kept ones to a new file that replaces the old one, so a
// reader that has a log open keeps reading the file as it was. Readers check every length,
// offset and string of a record against the record before they use it; a damaged record reads
// as error 1500.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// Result codes, in the system's numbering.
inline constexpr uint32_t kEvtOk = 0;
inline constexpr uint32_t kEvtFileNotFound = 2;
inline constexpr uint32_t kEvtInvalidParameter = 87;
inline constexpr uint32_t kEvtInvalidHandle = 6;
inline constexpr uint32_t kEvtNoMoreItems = 259;
inline constexpr uint32_t kEvtFileCorrupt = 1500;
inline constexpr uint32_t kEvtTimeout = 1460;
inline constexpr uint32_t kEvtRpcUnavailable = 1722;
inline constexpr uint32_t kEvtInvalidQuery = 15001;
inline constexpr uint32_t kEvtPublisherNotFound = 15002;
inline constexpr uint32_t kEvtChannelNotFound = 15007;
inline constexpr uint32_t kEvtMessageNotFound = 15027;
inline constexpr uint32_t kEvtUnresolvedInsert = 15029;

// The system's text for the codes above that have no errno meaning ("" for others).
std::string EventStoreErrorText(uint32_t code);

inline constexpr uint32_t kEvtFileSignature = 0x654C664Cu;  // "LfLe"
inline constexpr size_t kEvtFileHeaderSize = 48;
inline constexpr size_t kEvtRecordFixedSize = 56;
inline constexpr size_t kEvtMaxRecordSize = 256 * 1024;

// Event types.
inline constexpr uint16_t EVENTLOG_SUCCESS = 0;
inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;
inline constexpr uint16_t EVENTLOG_AUDIT_SUCCESS = 8;
inline constexpr uint16_t EVENTLOG_AUDIT_FAILURE = 16;

// One record's fields.
struct TEventRecord {
  uint32_t FRecordNumber = 0;
  uint32_t FTimeGenerated = 0;  // seconds since 1970-01-01 UTC
  uint32_t FTimeWritten = 0;
  uint32_t FEventID = 0;  // with the qualifier bits
  uint16_t FEventType = EVENTLOG_INFORMATION_TYPE;
  uint16_t FCategory = 0;
  std::u16string FSource;
  std::u16string FComputer;
  std::string FSid;  // binary SID; empty for none
  std::vector<std::u16string> FStrings;
  std::string FData;
};

// The record's bytes (its number as given). Throws std::length_error when it would exceed
// kEvtMaxRecordSize.
std::string EncodeEventRecord(const TEventRecord& record);
// Decodes one record's bytes (exactly one record, length at both ends). False when any length,
// offset or string does not fit.
bool DecodeEventRecord(std::string_view bytes, TEventRecord& record);
// The checks of DecodeEventRecord without copying anything out.
bool ValidateEventRecord(std::string_view bytes);

// The fields of one record read straight from its bytes, which ValidateEventRecord accepted:
// a reader walking many records decodes only the fields it looks at.
class TEventRecordView {
 public:
  TEventRecordView() = default;
  explicit TEventRecordView(std::string_view bytes) : FBytes(bytes) {}

  bool Empty() const { return FBytes.empty(); }
  std::string_view Bytes() const { return FBytes; }
  uint32_t RecordNumber() const { return Field32(8); }
  uint32_t TimeGenerated() const { return Field32(12); }
  uint32_t TimeWritten() const { return Field32(16); }
  uint32_t EventID() const { return Field32(20); }
  uint16_t EventType() const { return Field16(24); }
  uint16_t NumStrings() const { return Field16(26); }
  uint16_t Category() const { return Field16(28); }
  std::u16string Source() const;
  std::u16string Computer() const;
  std::string_view Sid() const;
  std::vector<std::u16string> Strings() const;
  // Whether the source name equals `name`, ASCII letters compared without case.
  bool SourceIs(std::u16string_view name) const;

 private:
  uint32_t Field32(size_t at) const;
  uint16_t Field16(size_t at) const;
  std::string_view FBytes;
};

// One log file, opened for reading: the header and the mapped bytes as they were at open.
class TEventLogFile {
 public:
  ~TEventLogFile();
  TEventLogFile(const TEventLogFile&) = delete;
  TEventLogFile& operator=(const TEventLogFile&) = delete;

  // Opens a file of the store's layout. kEvtOk, kEvtFileNotFound or another errno value, or
  // kEvtFileCorrupt for a file whose header is not one.
  static uint32_t Open(const std::string& path, std::unique_ptr<TEventLogFile>& file);

  uint32_t Count() const { return FCount; }    // as the header tells
  uint32_t Oldest() const { return FOldest; }  // number of the oldest record
  // The raw bytes of the record with this number: kEvtOk, kEvtInvalidParameter outside the log,
  // or kEvtFileCorrupt when the record is damaged or missing from the file.
  uint32_t ReadRaw(uint32_t number, std::string_view& raw) const;

 private:
  TEventLogFile() = default;
  bool StepBack() const;
  void IndexForward() const;
  const unsigned char* FMap = nullptr;
  size_t FSize = 0;
  uint32_t FCount = 0;
  uint32_t FOldest = 0;
  size_t FEnd = 0;  // where the newest record ends, as the header tells
  // Record offsets found so far (ReadRaw finds them as it goes, so a file is read by one thread
  // at a time): from the newest backwards, and, once that chain broke, from the oldest forwards.
  mutable std::vector<uint64_t> FBackward;
  mutable bool FBackBroken = false;
  mutable std::vector<uint64_t> FForward;
  mutable bool FForwardDone = false;
};

// Folder of the local machine's logs, ending in "/": the one set, else "eventlogs/" in the
// data folder the agent gives at start-up.
std::string EventStoreFolder();
void SetEventStoreFolder(const std::string& folder);
// Another machine whose logs live in a folder of their own (tests, collected logs). Without a
// mapping another machine cannot be reached (1722). An empty folder removes the mapping.
void SetEventStoreMachine(const std::string& machine, const std::string& folder);
// The folder of a machine's logs: the store folder for the local machine (empty text,
// "localhost", "127.0.0.1", "<local computer>", this machine's name, or any other name the host
// path configuration's FIsLocalName takes for this machine; letter case ignored, with or without
// leading "\\"); kEvtRpcUnavailable for an unknown machine.
uint32_t EventStoreMachineFolder(const std::string& machine, std::string& folder);

// The path of a log in a folder: "<log>.evt", matched without letter case against the files
// there; a "/" of the name (channels such as "Setup/Operational") is "%2F" in the file name.
// Empty for a name that cannot be a file name.
std::string EventLogPath(const std::string& folder, const std::string& log);
// The logs of a folder (the files' names without ".evt"), in name order.
std::vector<std::string> EventLogNames(const std::string& folder);
// The name of the log a path holds: the name of the file it leads to (a log kept under another
// name through a symbolic link names its target), without ".evt".
std::string EventLogNameOf(const std::string& path);

// Opens a machine's log by name, or a backup file by path (any file of this layout).
uint32_t OpenEventLog(const std::string& machine, const std::string& log,
                      std::unique_ptr<TEventLogFile>& file);
uint32_t OpenBackupEventLog(const std::string& machine, const std::string& path,
                            std::unique_ptr<TEventLogFile>& file);

// Appends records to the log file at path (created when missing); each gets the next record
// number, which is written back into the records. With maxCount above 0 the oldest records
// are dropped so that at most maxCount remain. kEvtOk or an errno value.
uint32_t AppendEvents(const std::string& path, std::vector<TEventRecord>& records,
                      uint32_t maxCount = 0);

}  // namespace orvik::platform
