#include "snmp/snmp_walk.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "common/text.h"
#include "snmp/asn1util.h"

namespace orvik {

bool IsNumericValueType(int32_t type) {
  if ((type & 0x30) == 0x30) type = (type - 0x30) | 0x40;
  if (type > 127) return false;
  switch (type) {
    case ASN1_INT:
    case ASN1_COUNTER:
    case ASN1_GAUGE:
    case ASN1_TIMETICKS:
    case ASN1_COUNTER64:
    case ASN1_UINT32:
      return true;
    default:
      return false;
  }
}

bool SnmpTextToFloat(const std::string& text, double& value) {
  std::string t = TrimText(text);
  if (t.empty()) return false;
  size_t start = 0;
  if (t[0] == '+') start = 1;
  if (start < t.size() && t[start] == '+') return false;
  const char* first = t.data() + start;
  const char* last = t.data() + t.size();
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec != std::errc() || ptr != last || !std::isfinite(v)) return false;
  value = v;
  return true;
}

int64_t SnmpIntValue(const std::string& text) {
  int64_t v = 0;
  if (!StrToIntStrict(text, v)) throw ESnmpError("\"" + text + "\" is not a valid integer value");
  return v;
}

bool OidInSubtree(const std::string& oid, const std::string& root) {
  return oid.compare(0, root.size(), root) == 0 &&
         (oid.size() == root.size() || oid[root.size()] == '.');
}

std::vector<std::string> SnmpSplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

std::string SnmpLineValue(const std::string& line) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return std::string();
  return TrimText(std::string_view(line).substr(eq + 1));
}

namespace {

// The error text of a version-3 report, read the way a missing variable reads.
std::u16string ReportError(const TSNMPRec& reply) {
  std::string oid, value;
  int32_t type = 0;
  std::u16string error;
  reply.ReadReplyVar(-1, oid, false, value, type, error, false);
  return error;
}

// Sends one request for one variable; raises ESnmpError when no answer came or the answer is a
// version-3 report.
void SendOneVariable(TSNMPSend& snmp, int32_t pduType, const std::string& oid) {
  snmp.ClearVars();
  snmp.FQuery.MIBAdd(oid, "", ASN1_NULL);
  snmp.FQuery.FPDUType = pduType;
  snmp.FQuery.FErrorStatus = 0;
  snmp.FQuery.FErrorIndex = 0;
  if (!snmp.SendRequest()) throw ESnmpError(WideToAnsi(snmp.FErrMsg));
  if (snmp.FReply.FPDUType == PDUReport) throw ESnmpError(WideToAnsi(ReportError(snmp.FReply)));
}

}  // namespace

std::string SnmpReadOne(TSNMPSend& snmp, int32_t pduType, std::string& oid, bool useFloat,
                        int32_t* valueType) {
  SendOneVariable(snmp, pduType, oid);
  std::string read = pduType == PDUGetRequest ? oid : std::string();
  std::string value;
  int32_t type = 0;
  std::u16string error;
  if (!snmp.FReply.GetReplyVar(read, useFloat, value, type, error)) {
    throw ESnmpError(WideToAnsi(error));
  }
  oid = read;
  if (valueType) *valueType = type;
  return value;
}

int64_t SnmpReadInt64(TSNMPSend& snmp, int32_t pduType, std::string& oid) {
  return SnmpIntValue(SnmpReadOne(snmp, pduType, oid));
}

int CompareOids(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t ea = a.find('.', i), eb = b.find('.', j);
    if (ea == std::string_view::npos) ea = a.size();
    if (eb == std::string_view::npos) eb = b.size();
    // Arcs are decimal numbers: without leading zeros the longer one is the larger.
    while (i + 1 < ea && a[i] == '0') ++i;
    while (j + 1 < eb && b[j] == '0') ++j;
    const std::string_view x = a.substr(i, ea - i), y = b.substr(j, eb - j);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (const int c = x.compare(y); c != 0) return c;
    i = ea + 1;
    j = eb + 1;
  }
  const bool aLeft = i < a.size(), bLeft = j < b.size();
  return aLeft == bLeft ? 0 : (aLeft ? 1 : -1);
}

std::string OidNotIncreasingText(const std::string& oid) {
  return "SNMP error: OID not increasing: " + oid;
}

TSnmpNext SnmpReadNext(TSNMPSend& snmp, const std::string& root, std::string& oid,
                       std::string& value, bool useFloat, bool rowsRead, int32_t* valueType) {
  constexpr int32_t kNoSuchName = 2;
  SendOneVariable(snmp, PDUGetNextRequest, oid);
  const TSNMPRec& reply = snmp.FReply;
  // Version 1 ends the view with an error status, later versions with a value.
  if (rowsRead && reply.FErrorStatus == kNoSuchName) return TSnmpNext::End;
  std::string read;
  int32_t type = 0;
  std::u16string error;
  const bool ok = reply.GetReplyVar(read, useFloat, value, type, error);
  if (ok && type == ASN1_ENDOFMIBVIEW) return TSnmpNext::End;
  if (!ok) {
    if (rowsRead && (type == ASN1_NOSUCHOBJECT || type == ASN1_NOSUCHINSTANCE)) {
      return TSnmpNext::End;
    }
    throw ESnmpError(WideToAnsi(error));
  }
  if (valueType) *valueType = type;
  if (!OidInSubtree(read, root)) {
    oid = std::move(read);
    return TSnmpNext::Outside;
  }
  if (CompareOids(read, oid) <= 0) throw ESnmpError(OidNotIncreasingText(read));
  oid = std::move(read);
  return TSnmpNext::Row;
}

namespace {

struct TWalkState {
  int32_t skipMode;
  const std::string& skipValue;
  bool skipNumberValid = false;
  double skipNumber = 0;
  bool stopOnMatch;
  int32_t stopMode;
  const std::string& stopValue;
  bool stopNumberValid = false;
  double stopNumber = 0;
  bool firstValue = true;
};

double RowNumber(const std::string& v) {
  double x = 0;
  if (!SnmpTextToFloat(v, x)) throw ESnmpError("\"" + v + "\" is not a valid floating point value");
  return x;
}

// Compares a row value with a text s (and its number n when valid) in one of the modes.
bool CompareRow(const std::string& v, int32_t t, int32_t mode, const std::string& s,
                bool numberValid, double n) {
  if (mode >= 0 && mode <= 3 && numberValid && IsNumericValueType(t)) {
    const double x = RowNumber(v);
    switch (mode) {
      case 0:
        return x < n;
      case 1:
        return x > n;
      case 2:
        return std::fabs(x - n) < 0.000001;
      default:
        return std::fabs(x - n) >= 0.000001;
    }
  }
  switch (mode) {
    case 0:
      return v < s;
    case 1:
      return v > s;
    case 2:
      return v == s;
    case 3:
      return v != s;
    case 4:
      return v.find(s) != std::string::npos;
    case 5:
      return v.find(s) == std::string::npos;
    default:
      // Modes above 5 pass the parameter check but never match.
      return false;
  }
}

// Appends the low 16 bits of a type code as 4 upper-case hexadecimal digits.
void AppendTypeHex(std::string& out, int32_t t) {
  char hex[4];
  ByteToHexChars(static_cast<uint8_t>(t >> 8), hex);
  ByteToHexChars(static_cast<uint8_t>(t), hex + 2);
  out.append(hex, sizeof hex);
}

}  // namespace

bool SnmpTableWalk(const TSnmpToolRec& rec, const std::string& tableOid, int32_t maxRows,
                   int32_t skipMode, const std::string& skipValue, bool stopOnMatch,
                   int32_t stopMode, const std::string& stopValue, std::string& foundValue,
                   double& minValue, double& maxValue, double& avgValue, double& sumValue,
                   int32_t& rowCount, std::string& allRows, std::string& countedRows,
                   std::string& rowFlags, std::string& rowTypes, std::u16string& errorText,
                   int32_t bulkSize) {
  foundValue.clear();
  minValue = maxValue = avgValue = sumValue = 0;
  rowCount = 0;
  allRows.clear();
  countedRows.clear();
  rowFlags.clear();
  rowTypes.clear();
  errorText.clear();
  if (skipMode < -1 || skipMode > 5 || stopMode < 0 || stopMode > 14) {
    errorText = u"Invalid parameter specified";
    return false;
  }
  TWalkState st{skipMode, skipValue, false, 0, stopOnMatch, stopMode, stopValue};
  if (skipMode != -1) st.skipNumberValid = SnmpTextToFloat(skipValue, st.skipNumber);
  if (stopOnMatch) st.stopNumberValid = SnmpTextToFloat(stopValue, st.stopNumber);

  // Without an exclusion test every row is counted: the counted rows are then the all-rows
  // text, copied once when the walk ends instead of grown line by line beside it.
  const bool countEvery = skipMode == -1;

  // Room for the rows the limit still allows, sized from the first line (at most the text
  // bound): the texts of a large table then grow in place instead of being copied to a new
  // block at every doubling. Pages of the room that no row reaches are never touched.
  auto reserveRowTexts = [&](size_t lineSize) {
    const size_t rowsAllowed = static_cast<size_t>(std::max(maxRows, 1));
    const size_t room = std::min(
        kSnmpWalkTextLimit / (countEvery ? 2 : 1),
        rowsAllowed > kSnmpWalkTextLimit / lineSize ? kSnmpWalkTextLimit : rowsAllowed * lineSize);
    allRows.reserve(room + lineSize);
    rowTypes.reserve(std::min(rowsAllowed, room / lineSize + 1) * 4);
    rowFlags.reserve(std::min(rowsAllowed, room / lineSize + 1));
  };

  // Processes one row; true when the stop test matched.
  auto processRow = [&](const std::string& value, int32_t t, const std::string& o) {
    // A request's row limit may be huge: the row texts stop growing at their cap.
    const size_t countedSize = countEvery ? allRows.size() : countedRows.size();
    if (allRows.size() + countedSize >= kSnmpWalkTextLimit) return true;
    std::string escaped;
    if (value.find('\r') != std::string::npos) {
      escaped = value;
      for (size_t cr = escaped.find('\r'); cr != std::string::npos; cr = escaped.find('\r', cr)) {
        escaped.replace(cr, 1, "%0D");
      }
    }
    const std::string& v = escaped.empty() ? value : escaped;
    const size_t lineStart = allRows.size();
    if (lineStart == 0) reserveRowTexts(o.size() + v.size() + 5);
    allRows.append(o).append(" = ").append(v).append("\r\n");
    AppendTypeHex(rowTypes, t);
    if (st.skipMode != -1 &&
        CompareRow(v, t, st.skipMode, st.skipValue, st.skipNumberValid, st.skipNumber)) {
      rowFlags += '0';
      return false;
    }
    ++rowCount;
    rowFlags += '1';
    if (!countEvery) countedRows.append(allRows, lineStart, std::string::npos);
    if (IsNumericValueType(t)) {
      const double x = RowNumber(v);
      if (st.firstValue || x > maxValue) maxValue = x;
      if (st.firstValue || minValue > x) minValue = x;
      st.firstValue = false;
      sumValue += x;
    }
    if (st.stopOnMatch &&
        CompareRow(v, t, st.stopMode, st.stopValue, st.stopNumberValid, st.stopNumber)) {
      foundValue = v;
      return true;
    }
    return false;
  };

  const bool ok = [&]() -> bool {
    try {
      auto snmp = CreateSnmpSend(rec);
      std::string current = tableOid;
      int64_t rows = 0;  // rows processed, excluded ones included
      std::string oid, value;
      std::u16string readError;
      if (rec.SnmpVer != 0 && bulkSize >= 2) {
        bool finished = false;
        while (!finished) {
          snmp->ClearVars();
          snmp->FQuery.MIBAdd(current, "", ASN1_NULL);
          snmp->FQuery.FPDUType = PDUGetBulkRequest;
          snmp->FQuery.FErrorStatus = 0;
          snmp->FQuery.FErrorIndex = bulkSize;
          if (!snmp->SendRequest()) {
            if (snmp->FErrMsg == u"Timeout" && bulkSize > kSnmpBulkSizeAfterTimeout) {
              bulkSize = kSnmpBulkSizeAfterTimeout;
              if (snmp->FRetries > 2) snmp->FRetries = 2;
              continue;
            }
            errorText = snmp->FErrMsg;
            return false;
          }
          const TSNMPRec& reply = snmp->FReply;
          if (reply.MIBCount() == 0 || reply.FPDUType == PDUReport) {
            if (rows > 0) break;
            errorText = reply.FPDUType == PDUReport ? ReportError(reply)
                        : reply.FErrorStatus != 0   ? SnmpErrorStatusText(reply.FErrorStatus)
                                                    : u"SNMP error: no value returned";
            return false;
          }
          for (int i = 0; i < reply.MIBCount(); ++i) {
            int32_t type = 0;
            if (!reply.ReadReplyVar(i, oid, rec.UseFloat, value, type, readError, false)) {
              if (rows == 0) {
                errorText = readError;
                return false;
              }
              finished = true;
              break;
            }
            if (!OidInSubtree(oid, tableOid)) {
              finished = true;
              break;
            }
            if (oid == tableOid) {
              if (rows == 0) {
                errorText = u"No data(XP)";
                return false;
              }
              finished = true;
              break;
            }
            // The end of the agent's view carries the last name again: no further row.
            if (type == ASN1_ENDOFMIBVIEW && rows > 0) {
              finished = true;
              break;
            }
            if (CompareOids(oid, current) <= 0) {
              errorText = AnsiToWide(OidNotIncreasingText(oid));
              return false;
            }
            current = oid;
            if (++rows > maxRows || processRow(value, type, oid)) {
              finished = true;
              break;
            }
          }
        }
      } else {
        for (;;) {
          int32_t type = 0;
          const TSnmpNext next =
              SnmpReadNext(*snmp, tableOid, current, value, rec.UseFloat, rows > 0, &type);
          if (next == TSnmpNext::End && rows == 0) {
            // The first answer is the end of the view: the table has nothing for this name.
            errorText = u"No data(XP)";
            return false;
          }
          if (next != TSnmpNext::Row) break;
          if (++rows > maxRows || processRow(value, type, current)) break;
        }
      }
      if (rowCount >= 1) avgValue = sumValue / rowCount;
      return true;
    } catch (const std::exception& e) {
      errorText = AnsiToWide(e.what());
      return false;
    }
  }();
  if (countEvery) countedRows = allRows;
  return ok;
}

bool SnmpWalkColumn(const TSnmpToolRec& rec, const std::string& tableOid, int32_t maxRows,
                    int32_t skipMode, const std::string& skipValue, int32_t bulkSize,
                    TSnmpWalkResult& r) {
  return SnmpTableWalk(rec, tableOid, maxRows, skipMode, skipValue, false, 0, "", r.FoundValue,
                       r.MinValue, r.MaxValue, r.AvgValue, r.SumValue, r.RowCount, r.AllRows,
                       r.CountedRows, r.RowFlags, r.RowTypes, r.ErrorText, bulkSize);
}

}  // namespace orvik
