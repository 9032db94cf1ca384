#include "snmp/snmp_processes.h"

#include <exception>

#include "common/text.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_texts.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kSysDescr = "1.3.6.1.2.1.1.1.0";
const std::string kSysUpTime = "1.3.6.1.2.1.1.3.0";
const std::string kHrSWRunName = "1.3.6.1.2.1.25.4.2.1.2";
const std::string kHrSWInstalledName = "1.3.6.1.2.1.25.6.3.1.2";
const std::string kHrSWInstalledDate = "1.3.6.1.2.1.25.6.3.1.5";
const std::string kTcpConnState = "1.3.6.1.2.1.6.13.1.1";

// The value of a walk line: the text after its first "=" up to any further "=", trimmed.
std::string RowValue(const std::string& line) { return TrimText(ExtractField(line, 2, '=')); }

// Position of the dot before field n of text split at ".", or npos when there is no field n.
size_t DotBeforeField(const std::string& text, int n) {
  size_t pos = std::string::npos;
  for (int f = 1; f < n; ++f) {
    pos = text.find('.', pos == std::string::npos ? 0 : pos + 1);
    if (pos == std::string::npos) return pos;
  }
  return pos;
}

// Bytes as UTF-16 code units of the same values, one per byte.
std::u16string BytesAsUnits(const std::string& bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) out += static_cast<char16_t>(c);
  return out;
}

}  // namespace

int32_t ProcessCount(const TSnmpToolRec& rec, int32_t rowLimit, const std::string& processName,
                     std::u16string& errorText, int32_t bulkSize) {
  errorText.clear();
  try {
    TSnmpWalkResult walk;
    if (!SnmpWalkColumn(rec, kHrSWRunName, rowLimit, 3, processName, bulkSize, walk)) {
      errorText = walk.ErrorText;
      return -1;
    }
    return walk.RowCount;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return -1;
  }
}

bool ProcessList(const TSnmpToolRec& rec, int32_t rowLimit, std::vector<std::u16string>& list,
                 std::u16string& errorText, int32_t bulkSize) {
  errorText.clear();
  list.clear();
  TSnmpWalkResult walk;
  if (!SnmpWalkColumn(rec, kHrSWRunName, rowLimit, -1, "", bulkSize, walk) || walk.RowCount == 0) {
    errorText = walk.ErrorText;
    return false;
  }
  for (const std::string& line : SnmpSplitLines(walk.AllRows)) {
    list.push_back(AnsiToWide(RowValue(line)));
  }
  return true;
}

bool SnmpInstalledSoftware(const TSnmpToolRec& rec, int32_t rowLimit,
                           std::vector<std::u16string>& list, std::u16string& errorText,
                           int32_t bulkSize) {
  errorText.clear();
  list.clear();
  try {
    TSnmpWalkResult names;
    if (!SnmpWalkColumn(rec, kHrSWInstalledName, rowLimit, 4, " (KB", bulkSize, names)) {
      errorText = names.ErrorText;
      return false;
    }
    const std::vector<std::string> nameLines = SnmpSplitLines(names.CountedRows);
    std::string flags = names.RowFlags;
    if (static_cast<int32_t>(nameLines.size()) > bulkSize) {
      bulkSize = static_cast<int32_t>(nameLines.size());
    }
    TSnmpWalkResult dates;
    std::vector<std::string> dateLines;
    if (SnmpWalkColumn(rec, kHrSWInstalledDate, rowLimit, -1, "", bulkSize, dates)) {
      dateLines = SnmpSplitLines(dates.AllRows);
      // Dates of the rows left out of the names go too, so the rest pair with the names.
      if (flags.find('0') != std::string::npos) {
        if (flags.size() > dateLines.size()) flags.resize(dateLines.size());
        for (size_t i = dateLines.size(); i-- > 0;) {
          if (i >= flags.size() || flags[i] == '0') {
            dateLines.erase(dateLines.begin() + static_cast<ptrdiff_t>(i));
          }
        }
      }
    } else {
      errorText = dates.ErrorText;
    }
    list.resize(nameLines.size());
    for (size_t i = nameLines.size(); i-- > 0;) {
      std::u16string line = AnsiToWide(RowValue(nameLines[i]));
      if (i < dateLines.size()) {
        line += u"\t" + DateAndTimeToText(BytesAsUnits(UrlDecode(RowValue(dateLines[i]))));
      }
      list[i] = std::move(line);
    }
    return true;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

bool TcpConnectionLine(const std::string& line, std::string& out) {
  if (line.compare(0, kTcpConnState.size(), kTcpConnState) != 0 ||
      line.size() <= kTcpConnState.size()) {
    return false;
  }
  std::string rest = line.substr(kTcpConnState.size() + 1);
  for (auto [field, ch] : {std::pair{5, '/'}, std::pair{5, '/'}, std::pair{8, '-'}}) {
    const size_t dot = DotBeforeField(rest, field);
    if (dot == std::string::npos) return false;
    rest[dot] = ch;
  }
  const size_t dash = rest.find('-');
  const std::string tail = rest.substr(dash + 1);
  std::string port = TrimText(ExtractField(tail, 1, '='));
  const std::string state = TrimText(ExtractField(tail, 2, '='));
  if (state == "2") port = "0";
  out = TrimText(rest.substr(0, dash)) + "/" + port + "/" + state;
  return true;
}

bool TcpConnections(const TSnmpToolRec& rec, int32_t rowLimit, std::vector<std::u16string>& list,
                    std::u16string& errorText, int32_t bulkSize) {
  errorText.clear();
  list.clear();
  TSnmpWalkResult walk;
  if (!SnmpWalkColumn(rec, kTcpConnState, rowLimit, -1, "", bulkSize, walk)) {
    errorText = walk.ErrorText;
    return false;
  }
  for (const std::string& line : SnmpSplitLines(walk.AllRows)) {
    std::string text;
    if (TcpConnectionLine(line, text)) list.push_back(AnsiToWide(text));
  }
  return true;
}

bool GetSysDescrUptime(TSNMPSend& snmp, int64_t& uptime, std::string& description,
                       std::u16string& errorText) {
  errorText.clear();
  try {
    snmp.FReply.Clear();
    snmp.ClearVars();
    snmp.FQuery.FPDUType = PDUGetRequest;
    snmp.FQuery.MIBAdd(kSysDescr, "", ASN1_NULL);
    snmp.FQuery.MIBAdd(kSysUpTime, "", ASN1_NULL);
    if (!snmp.SendRequest()) {
      errorText = snmp.FErrMsg;
      return false;
    }
    std::string oid = kSysUpTime, value;
    int32_t type = 0;
    if (snmp.FReply.GetReplyVar(oid, false, value, type, errorText)) uptime = SnmpIntValue(value);
    oid = kSysDescr;
    const bool ok = snmp.FReply.GetReplyVar(oid, false, value, type, errorText);
    if (ok) description = value;
    return ok;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

bool ProbeV2c(TSNMPSend& snmp) {
  if (snmp.FQuery.FVersion != 0) return false;
  snmp.FQuery.FVersion = 1;
  int64_t uptime = 0;
  std::string description;
  std::u16string error;
  const bool ok = GetSysDescrUptime(snmp, uptime, description, error);
  snmp.FQuery.FVersion = 0;
  return ok && uptime > 0 && !description.empty();
}

}  // namespace orvik
