// What the SNMP device checks share: reading walk rows, one GetRequest of several objects with
// the per-object reading rule, the request lines of the device handlers, elapsed times and the
// host record stamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"
#include "core/handlers.h"
#include "snmp/snmp_tool.h"
#include "snmp/snmp_walk.h"

namespace orvik {

// Raised inside a device check; its message becomes the check's error text.
class EDeviceError : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

// ---- walk rows ("oid = value" lines separated by CR LF)

// The value of a row: the text between its first and a possible second "=", trimmed.
std::string WalkRowValue(std::string_view line);
// The row's identifier: the trimmed text before the first "=".
std::string WalkRowOid(std::string_view line);
// The row index: the identifier cut after its last ".".
std::string WalkRowIndex(std::string_view line);
// A text as a 64-bit integer, or fallback when it is not one.
int64_t NumberOr(std::string_view text, int64_t fallback);
// The indexes of the rows as "(#1,#2)"; empty without rows.
std::string RowIndexList(const std::string& rows);
// The first blank-separated word of a text (leading blanks skipped).
std::string FirstWord(std::string_view text);

// A column walk without a stop test; errorText (8-bit) receives the walk's error.
bool WalkDeviceColumn(const TSnmpToolRec& rec, const std::string& oid, int32_t maxRows,
                      int32_t skipMode, const std::string& skipValue, int32_t bulkSize,
                      TSnmpWalkResult& result, std::string& errorText);

// ---- one GetRequest of several objects

class TDeviceGet {
 public:
  explicit TDeviceGet(const TSnmpToolRec& rec);
  // Sends one GetRequest of the objects in order; false with the request's error text.
  bool Send(const std::vector<std::string>& oids, std::string& errorText);
  // The reading rule: the variable with exactly this identifier as a 64-bit integer. Raises
  // EDeviceError with the SNMP error text, " (", the identifier's last seven characters and
  // ")" when the reply has no usable variable, or with a conversion error for a value that is
  // not an integer.
  int64_t Int(const std::string& oid) const;
  // The same for a text value.
  std::string Text(const std::string& oid) const;
  // The value of a variable the reply holds without an error or exception value.
  bool Find(const std::string& oid, std::string& value) const;
  TSNMPSend& Snmp() { return *snmp_; }

 private:
  std::unique_ptr<TSNMPSend> snmp_;
  bool useFloat_ = false;
};

// The last seven characters of an identifier (all of it when shorter).
std::string OidTail(const std::string& oid);

// ---- numbers and times

// Rounds to the nearest integer, halves to the even neighbour.
int64_t RoundEven(double value);

class TCheckClock {
 public:
  TCheckClock() : start_(std::chrono::steady_clock::now()) {}
  void Restart() { start_ = std::chrono::steady_clock::now(); }
  // Whole milliseconds since the start, halves to even.
  int64_t Ms() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

// ---- handler helpers

// An integer request line; false when the line is not an integer.
bool LineInt(const std::string& params, int n, int64_t& value);
// Only the low 8 bits of an integer line count (modes and metrics of several handlers).
bool LineByte(const std::string& params, int n, int& value);
// Fills the host record after a check: the query's host through ResolveTargetHost, the
// verdict, and the query's account texts.
void StampSnmpHost(TTestHostRec& host, const TSnmpToolRec& rec, bool ok);
// "301\n" and an exception's message with CR and LF escaped.
std::string ExceptionReply(const std::exception& e);
// Runs a check that builds the reply and returns its verdict, turns an exception into the
// "301" reply, and stamps the host record.
void RunDeviceCheck(std::string& reply, TTestHostRec& host, const TSnmpToolRec& rec,
                    const std::function<bool(std::string& reply)>& check);
// Reads the SNMP block from line n; false with the block's error reply. With
// conversionFailure a numeric line that is not an integer is answered as a failed conversion
// ("301\n'...' is not a valid integer value") instead of a wrong parameter.
bool ReadSnmpBlock(const std::string& params, int n, TSnmpToolRec& rec, int& lastLine,
                   std::string& reply, bool conversionFailure = false);
// "301\n" and the conversion error of a line that is not an integer.
std::string NotAnIntegerReply(const std::string& line);
// True when `mode` picks one of the test switches in `keys` and that switch is on; otherwise the
// reply says which of the two failed ("Unknown test mode" or "test is not allowed").
bool ModeSwitchOn(int64_t mode, std::initializer_list<const char*> keys, std::string& reply);
// "301\n" and a failed check's error text.
inline std::string FailReply(const std::string& error) { return "301\n" + error; }

inline constexpr const char* kNotAllowed = "600\ntest is not allowed";
inline constexpr const char* kUnknownMode = "501\nUnknown test mode";
inline constexpr const char* kWrongParameter = "501\nWrong parameter";

}  // namespace orvik
