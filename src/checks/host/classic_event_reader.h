// The classic event log reader: records of a machine's log, or of a saved log file, read by
// position (0 the oldest) from the event store, with a most-recently-used cache of raw records,
// message texts from the sources' message catalogs and user names through a SID cache.
//
// Message catalogs are text files of "<id>=<template>" lines (the id in decimal, the template
// with the inserts %1 to %99, "%n" for a line break and "%%" for "%"), named by the source's
// "EventMessageFile" and "ParameterMessageFile" values under
// SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>. A file of the same name in the
// folder "EventLogDlls" of the program folder is used in place of the one the value names.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/dates.h"
#include "common/exceptions.h"
#include "platform/event_store.h"

namespace orvik {

// An operating-system error of a log call: "System Error.  Code: <code>." CR LF and its text.
class EEventLogOsError : public EOrvikError {
 public:
  explicit EEventLogOsError(uint32_t code);
  uint32_t Code() const { return FCode; }

 private:
  uint32_t FCode;
};

// The system's text of an event log error code.
std::string EventLogErrorText(uint32_t code);

// Recently named accounts, most recently used last, at most 30.
class TSIDCache {
 public:
  bool Lookup(const std::string& sid, const std::string& server, std::string& domain,
              std::string& account, uint32_t& use);
  size_t Lookups() const { return FLookups; }  // lookups that missed the cache

 private:
  struct TItem {
    std::string Sid, Account, Domain;
    uint32_t Use = 0;
  };
  std::deque<TItem> FItems;
  size_t FCacheLen = 30;
  size_t FLookups = 0;
};

// One message catalog, loaded on first use.
struct TMessageCatalog {
  std::string Path;
  bool Loaded = false;
  std::map<uint32_t, std::u16string> Messages;
  // Loads the file (once); false when it cannot be read.
  bool Load(const std::string& path);
};

// The value of an event source's key under SYSTEM\CurrentControlSet\Services\EventLog.
std::optional<std::string> EventSourceValue(const std::string& log, const std::u16string& source,
                                            const std::string& name);
// Message n of the first catalog a parameter file value names, up to its first line break;
// empty when there is none. `catalog` keeps the file loaded between calls.
std::u16string CatalogParameterText(TMessageCatalog& catalog, const std::string& parameterFile,
                                    uint32_t n);
// Every "%%<digits>" token of a message replaced by `lookup` of its number, unless that is empty.
std::u16string ExpandParameterTokens(const std::u16string& text,
                                     const std::function<std::u16string(uint32_t)>& lookup);
// A record time (seconds since 1970 UTC) as local date-time, and as whole seconds since
// 1899-12-30 00:00 local time.
TDateTime EventTimeToLocal(uint32_t seconds);
int64_t EventTimeToLocalSeconds(uint32_t seconds);

// The message text of an event from its catalog template and insertion strings: "%1".."%99"
// inserted, "%n" a line break, "%%" a "%", "%r" CR, "%t" TAB. Exposed for tests.
std::u16string FormatCatalogMessage(const std::u16string& templ,
                                    const std::vector<std::u16string>& inserts);
// The highest insert number a template uses (one or two digits after "%"; "%%" skipped).
int HighestInsert(const std::u16string& templ);

class TNTEventLog {
 public:
  TNTEventLog();
  ~TNTEventLog();
  TNTEventLog(const TNTEventLog&) = delete;
  TNTEventLog& operator=(const TNTEventLog&) = delete;

  const std::string& Server() const { return fServer; }
  const std::string& Source() const { return fSource; }
  const std::string& Log() const { return fLog; }
  int CacheSize() const { return fCacheSize; }
  void SetServer(const std::string& value);
  void SetSource(const std::string& value);
  // "file:<path>" names a saved log file.
  void SetLog(const std::string& value);
  void SetCacheSize(int value);

  // Throw EEventLogOsError on failure.
  void Open();
  void Close();
  bool IsOpen() const { return fOpen; }
  uint32_t RecordCount() const;
  void ReadEvent(int64_t position);
  void ClearCache();
  // Records read from the file (not from the cache) since the reader was made.
  uint64_t RawReads() const { return fRawReads; }

  // The current record. Its fields are read from the record's bytes when asked for, so that a
  // walk over many records decodes only what it looks at.
  std::u16string SourceName() const { return fCurrent.Empty() ? u"" : fCurrent.Source(); }
  std::u16string ComputerName() const { return fCurrent.Empty() ? u"" : fCurrent.Computer(); }
  uint32_t EventNumber() const { return fCurrent.Empty() ? 0 : fCurrent.EventID(); }
  int InsertCount() const { return fCurrent.Empty() ? 0 : fCurrent.NumStrings(); }
  std::string_view UserSid() const { return fCurrent.Empty() ? "" : fCurrent.Sid(); }
  std::u16string GetEventString(int i) const;
  TDateTime TimeGenerated() const;
  // The same in whole seconds since 1899-12-30 00:00 local time.
  int64_t TimeGeneratedSeconds() const;
  uint32_t RecordNo() const { return fCurrent.Empty() ? 0 : fCurrent.RecordNumber(); }
  uint16_t CategoryNo() const { return fCurrent.Empty() ? 0 : fCurrent.Category(); }
  uint16_t EventKind() const { return fCurrent.Empty() ? 0 : fCurrent.EventType(); }
  int64_t CurrentPosition() const { return fCurrentRecordNo; }
  std::u16string MessageText();
  std::u16string UserName();

 private:
  void ReopenIfOpen(const std::function<void()>& change);
  bool FindCachedRecord(int64_t position);
  void ReadRecord(int64_t position);
  void CacheRecord();
  bool MessageFromFiles(const std::string& entry, std::u16string& text);

  std::unique_ptr<platform::TEventLogFile> fHandle;
  std::string fLog = "Application";
  std::string fServer;
  std::string fSource;
  bool fOpen = false;
  int64_t fCurrentRecordNo = -2;
  // The current record's bytes, inside the mapped log (valid while the log is open).
  platform::TEventRecordView fCurrent;
  // Recently read records by position, most recently used first, in a ring of fCacheSize
  // entries starting at fCacheHead: the bytes stay in the mapped log, so an entry is a
  // position and a view.
  std::vector<std::pair<int64_t, platform::TEventRecordView>> fCache;
  size_t fCacheHead = 0;
  size_t fCacheCount = 0;
  // How many cached positions fall into each bucket (position modulo its size): a position
  // whose bucket is empty is not cached, which spares a walk over many records the list search.
  std::array<uint32_t, 1024> fCacheBuckets{};
  int fCacheSize = 64;
  TMessageCatalog fCatalog;       // the event catalog last loaded
  TMessageCatalog fParamCatalog;  // the parameter catalog last loaded
  TSIDCache fSIDCache;
  std::string fComputerName;
  uint64_t fRawReads = 0;
};

// The logs of a machine and the sources of one log, as their registry lists them: the subkeys of
// the EventLog key and of the log's key. False with an error text when the machine's registry
// cannot be reached, false with an empty text when the key does not exist.
bool ListEventLogs(const std::string& machine, std::vector<std::string>* list, std::string& error);
bool ListEventSources(const std::string& machine, const std::string& log,
                      std::vector<std::string>& list, std::string& error);

// Environment variables written "%NAME%" replaced by their values (unknown ones stay).
std::string ExpandEnvironmentText(const std::string& text);

}  // namespace orvik
