// The walker of one SNMP table column (or any subtree) that every SNMP engine stands on, and
// the small reading helpers the engines share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/snmp_tool.h"

namespace orvik {

// Max-repetitions a GetBulk walk falls back to after a time-out with a larger size.
inline constexpr int32_t kSnmpBulkSizeAfterTimeout = 12;

// The most bytes the all-rows and counted-rows texts of one walk hold together: a walk whose
// texts reach it ends there with the rows read, as at its row limit. Together with the row
// limit it bounds an agent that keeps inventing increasing names (the texts of a table of
// 100,000 rows of 40-byte lines stay below it). A walk has no overall clock: while answers
// come within the time-out and retries, a slow agent is read to the end of its table.
inline constexpr size_t kSnmpWalkTextLimit = size_t{8} << 20;

// Whether an ASN.1 type code carries a number: INTEGER, Counter32, Gauge32, TimeTicks,
// Counter64, UInteger32, also with both 0x30 bits set (folded to the 0x40 range).
bool IsNumericValueType(int32_t type);

// Reads one column or subtree row by row (GetBulk for v2c/v3 with bulkSize >= 2, else
// GetNext). skipMode -1 or 0..5 excludes matching rows; stopMode 0..14 with stopOnMatch ends
// the walk at the first counted row that matches. Numbers are gathered over counted rows of a
// numeric type. Returns true when the walk completed; false with errorText otherwise (the
// outputs keep what was gathered).
bool SnmpTableWalk(const TSnmpToolRec& rec, const std::string& tableOid, int32_t maxRows,
                   int32_t skipMode, const std::string& skipValue, bool stopOnMatch,
                   int32_t stopMode, const std::string& stopValue, std::string& foundValue,
                   double& minValue, double& maxValue, double& avgValue, double& sumValue,
                   int32_t& rowCount, std::string& allRows, std::string& countedRows,
                   std::string& rowFlags, std::string& rowTypes, std::u16string& errorText,
                   int32_t bulkSize);

// What a walk gathers, for the engines that only need a few of the outputs.
struct TSnmpWalkResult {
  std::string FoundValue;
  double MinValue = 0, MaxValue = 0, AvgValue = 0, SumValue = 0;
  int32_t RowCount = 0;
  std::string AllRows, CountedRows, RowFlags, RowTypes;
  std::u16string ErrorText;
};

// SnmpTableWalk without a stop test into one result record.
bool SnmpWalkColumn(const TSnmpToolRec& rec, const std::string& tableOid, int32_t maxRows,
                    int32_t skipMode, const std::string& skipValue, int32_t bulkSize,
                    TSnmpWalkResult& result);

// A text as a float in the agents' number format ("." decimal point, optional sign and
// exponent, blanks around allowed). False when it is not a number.
bool SnmpTextToFloat(const std::string& text, double& value);

// One variable exchanged on snmp with a GetRequest (oid as asked) or a GetNext (oid becomes
// the returned identifier). Raises ESnmpError with the last error text of a failed send or the
// error text of a failed read (error status, exception value, version-3 report).
std::string SnmpReadOne(TSNMPSend& snmp, int32_t pduType, std::string& oid, bool useFloat = false,
                        int32_t* valueType = nullptr);
// SnmpReadOne whose value must be an integer text; raises ESnmpError when it is not.
int64_t SnmpReadInt64(TSNMPSend& snmp, int32_t pduType, std::string& oid);

// A value that must be a 64-bit integer text; raises ESnmpError ("..." is not a valid integer
// value) when it is not.
int64_t SnmpIntValue(const std::string& text);

// What one step of a GetNext walk found.
enum class TSnmpNext {
  Row,      // a variable under the walked root, after the one asked for
  Outside,  // the first variable after the root's subtree
  End,      // the agent's view ends: no further variable
};

// One step of a GetNext walk below root: oid becomes the identifier returned, with its value
// and type. End for an end-of-MIB-view value, and once rows were read (rowsRead) also for the
// version-1 status noSuchName or a no-such-object/instance value. Raises ESnmpError with the
// error text of any other failure (those two included before any row) and when an identifier
// under the root does not follow the one asked for (an agent that would loop the walk).
TSnmpNext SnmpReadNext(TSNMPSend& snmp, const std::string& root, std::string& oid,
                       std::string& value, bool useFloat, bool rowsRead,
                       int32_t* valueType = nullptr);

// Orders two dotted identifiers arc by arc as numbers: negative, 0 or positive.
int CompareOids(std::string_view a, std::string_view b);

// The failure text of a walk whose agent answered an identifier that is not after the last.
std::string OidNotIncreasingText(const std::string& oid);

// Whether oid is root or lies below it ("1.3.6.1.2.1.2.2.1.20" is not below "...1.2").
bool OidInSubtree(const std::string& oid, const std::string& root);

// The lines of a CR LF separated text (no empty last line).
std::vector<std::string> SnmpSplitLines(const std::string& text);

// The value of a walk line "oid = value": the text after its first "=", trimmed.
std::string SnmpLineValue(const std::string& line);

}  // namespace orvik
