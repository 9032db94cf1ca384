#include "checks/devices/snmp_host_tests.h"

#include <algorithm>
#include <vector>

#include "checks/devices/cisco.h"
#include "checks/devices/device_common.h"
#include "checks/devices/device_readers.h"
#include "checks/devices/synology.h"
#include "checks/devices/ups.h"
#include "checks/net/target_host.h"
#include "common/text.h"
#include "core/answer_watch.h"
#include "core/sync_socket.h"
#include "core/request_text.h"
#include "snmp/snmp_cpu.h"
#include "snmp/snmp_interfaces.h"
#include "snmp/snmp_params.h"
#include "snmp/snmp_processes.h"
#include "snmp/snmp_query.h"
#include "snmp/snmp_storage.h"
#include "snmp/snmp_traffic.h"
#include "snmp/snmp_vendor.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const char* const kOperationNotAllowed = "600\noperation is not allowed";

// Reads request lines as integers; the first malformed one makes Ok() false.
class TLineReader {
 public:
  explicit TLineReader(const std::string& params) : params_(params) {}
  int64_t Int(int n) {
    int64_t v = 0;
    if (ok_ && !LineInt(params_, n, v)) ok_ = false;
    return v;
  }
  std::string Text(int n) const { return GetLineN(params_, n, true); }
  bool Flag(int n) const { return FlagToBool(Text(n)); }
  bool Ok() const { return ok_; }

 private:
  const std::string& params_;
  bool ok_ = true;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TEST-SNMP3

void HandleSNMP3(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("SNMP")) {
    reply = kOperationNotAllowed;
    return;
  }
  TLineReader in(params);
  TSnmpToolRec rec;
  rec.Host = in.Text(1);
  rec.Port = static_cast<uint16_t>(in.Int(2));
  const int64_t timeout = in.Int(3);
  const int waitSec = static_cast<int>(std::clamp<int64_t>(timeout / 1000, 1, 3600));
  const int64_t retries = in.Int(4);
  const int size = static_cast<int>(std::min<int64_t>(in.Int(5), kSnmp3MaxAnswer));
  const bool prepared = in.Flag(6);
  rec.SnmpVer = static_cast<uint8_t>(in.Int(7));
  rec.Community = in.Text(8);
  std::string datagram;
  if (prepared) {
    datagram = HexUnescape(GetLineN(params, 9, false));
  } else {
    rec.AuthType = static_cast<uint8_t>(in.Int(9));
    rec.AuthPswd = in.Text(10);
    rec.PrivType = static_cast<uint8_t>(in.Int(11));
    if (rec.AuthType == 0) rec.PrivType = 0;
    rec.PrivPswd = in.Text(12);
    rec.context = in.Text(13);
    rec.OID = in.Text(14);
    rec.UseFloat = in.Flag(15);
    if (rec.SnmpVer > 1) {
      rec.AuthHash = HexUnescape(in.Text(16));
      rec.PrivHash = HexUnescape(in.Text(17));
    }
  }
  // Only no attempt at all is refused; a negative count makes none and reports the failure.
  if (!in.Ok() || retries == 0 || (prepared && datagram.empty())) {
    reply = kWrongParameter;
    return;
  }
  rec.Timeout = waitSec * 1000;
  rec.Retries = static_cast<int32_t>(std::min<int64_t>(retries, 1000));
  bool ok = false;
  try {
    if (prepared) {
      std::vector<char> answer(kSnmp3MaxAnswer);
      std::string error;
      int result = 0;
      bool gone = false;
      for (int64_t attempt = 0; attempt < rec.Retries; ++attempt) {
        // No further attempt goes out for a request whose caller has gone.
        if (AnswerGone()) {
          gone = true;
          break;
        }
        const TCheckClock clock;
        // At most the asked size is received: a longer answer is a receive error (-5), which
        // takes the next attempt.
        result = UdpRequest(rec.Host, rec.Port, waitSec, datagram.data(), answer.data(),
                            static_cast<int>(datagram.size()), size, error);
        if (result >= 1) {
          const size_t shown = size < 1 ? 0 : static_cast<size_t>(result);
          reply = "200\n" + std::to_string(clock.Ms()) + "\n" +
                  HexEscape(std::string_view(answer.data(), shown));
          ok = true;
          break;
        }
        if (result == -1 || result == -2 || result == -3) break;
      }
      if (gone) {
        reply = std::string("301\n") + kAnswerGoneAnsiText;
      } else if (!ok) {
        reply = "301\n" + error + "\n" + std::to_string(result);
      }
    } else {
      const TCheckClock clock;
      std::string value, raw;
      int32_t type = 0;
      std::u16string error;
      ok = GetFormula(rec, value, type, error, raw, true);
      if (ok) {
        reply = "200\n" + std::to_string(clock.Ms()) + "\n" + HexEscape(raw) + "\n" +
                std::to_string(rec.PrivType);
        if (rec.PrivType != 0) {
          reply += "\n" + std::to_string(rec.AuthType) + "\n" + EscapeCRLF(rec.PrivPswd);
        }
      } else {
        reply = "301\n" + WideToAnsi(error) + "\n0";
      }
    }
  } catch (const std::exception& e) {
    reply = "301\n" + EscapeCRLF(e.what()) + "\n0";
  }
  StampSnmpHost(host, rec, ok);
}

// ---------------------------------------------------------------------------------------------
// TEST-ProcSNMP, TEST-CPUs, TEST-DiskSpaceS

void HandleProcSNMP(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("Process")) {
    reply = kNotAllowed;
    return;
  }
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 1, rec, last, reply)) return;
  const std::string name = GetLineN(params, last + 1, true);
  if (name.empty()) {
    reply = "501\nName of the process is not specified";
    return;
  }
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    std::u16string error;
    const int32_t count = ProcessCount(rec, 1024, name, error, 20);
    if (count >= 0) {
      out = "200\n" + std::to_string(count);
      return true;
    }
    out = error.empty() ? "301\nCannot retrieve information" : "301\n" + WideToAnsi(error);
    return false;
  });
}

void HandleCPUs(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("CPUUsage")) {
    reply = kNotAllowed;
    return;
  }
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 1, rec, last, reply)) return;
  int kind = 0;
  int64_t index = 0;
  if (!LineByte(params, last + 1, kind) || !LineInt(params, last + 2, index)) {
    reply = kWrongParameter;
    return;
  }
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    int32_t value = 0;
    std::u16string error;
    bool ok = false;
    switch (kind) {
      case 4:
      case 5:
      case 10:
      case 6:
      case 13: {
        int32_t count = 0, average = 0, maximum = 0;
        ok = SnmpCpuLoad(rec, kind, count, average, maximum, error);
        // A single load object gives both; a processor table its highest load for index 1.
        value = (kind == 6 || kind == 13 || index == 1) ? maximum : average;
        break;
      }
      case 7:
        ok = JuniperCpuLoad(rec, (index & 0xFF) != 0, value, error);
        break;
      case 8:
        ok = NetAppCpuLoad(rec, value, error);
        break;
      case 9:
        ok = QnapCpuLoad(rec, value, error);
        break;
      case 11:
        ok = BigIpCpuLoad(rec, static_cast<int>(index), value, error);
        break;
      case 12:
        ok = NetscalerCpuLoad(rec, index == 1, value, error);
        break;
      default:
        out = "301\nnot implemented";
        return false;
    }
    out = ok ? "200\n" + FloatToDotStr(value) : "301\n" + WideToAnsi(error);
    return ok;
  });
  // This test reports the host, not the account.
  host.FUser.clear();
  host.FPswd.clear();
}

void HandleDiskSpaceS(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("FreeSpace")) {
    reply = kNotAllowed;
    return;
  }
  int64_t kind = 0;
  if (!LineInt(params, 1, kind)) {
    reply = NotAnIntegerReply(GetLineN(params, 1, true));
    return;
  }
  TSnmpToolRec rec;
  int last = 0;
  // A number in the block that does not convert fails like line 1, not as a wrong parameter.
  if (!ReadSnmpBlock(params, 2, rec, last, reply, true)) return;
  TLineReader in(params);
  const bool percent = in.Flag(last + 1);
  const bool fixed = in.Flag(last + 2), removable = in.Flag(last + 3), network = in.Flag(last + 4);
  const bool named = in.Flag(last + 5);
  const std::string names = in.Text(last + 6);
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    std::string name, description;
    int64_t value = 0, freePercent = 0, freeKB = 0;
    std::u16string error;
    const bool ok =
        kind == 8 ? NetAppVolumeSpace(rec, fixed, removable, named, names, percent, name, value,
                                      freePercent, freeKB, error, 16)
                  : SnmpDiskSpace(rec, fixed, removable, network, named, names, percent, name,
                                  description, value, freePercent, freeKB, error, 42);
    out = ok ? "200\n" + std::to_string(value) + "\n" + (percent ? "1" : "0") + "\n" + name +
                   "\n" + EscapeCRLF(description) + "\n" + std::to_string(freeKB) + "\n" +
                   std::to_string(freePercent)
             : "301\n" + EscapeCRLF(WideToAnsi(error));
    return ok;
  });
}

// ---------------------------------------------------------------------------------------------
// TEST-Traffic, TEST-NIS, TEST-SNMPTable, TEST-DhcpPool

void HandleTraffic(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("Traffic")) {
    reply = kOperationNotAllowed;
    return;
  }
  TLineReader in(params);
  TSnmpToolRec rec;
  rec.Host = in.Text(1);
  rec.Port = static_cast<uint16_t>(in.Int(2));
  rec.Community = in.Text(3);
  const int64_t timeout = in.Int(4);
  const int64_t retries = in.Int(5);
  const int64_t index = in.Int(6);
  const int64_t kind = in.Int(7);
  rec.SnmpVer = static_cast<uint8_t>(in.Int(8));
  if (rec.SnmpVer != 0) {
    rec.AuthType = static_cast<uint8_t>(in.Int(9));
    rec.AuthPswd = in.Text(10);
    rec.PrivType = static_cast<uint8_t>(in.Int(11));
    rec.PrivPswd = in.Text(12);
    rec.context = in.Text(13);
  }
  if (rec.SnmpVer > 1) {
    rec.AuthHash = HexUnescape(in.Text(14));
    rec.PrivHash = HexUnescape(in.Text(15));
  }
  if (!in.Ok() || timeout < 1 || retries < 1 || kind < 0 || kind > 7 || timeout > INT32_MAX ||
      retries > INT32_MAX || index < INT32_MIN || index > INT32_MAX) {
    reply = kWrongParameter;
    return;
  }
  rec.Timeout = static_cast<int32_t>(timeout);
  rec.Retries = static_cast<int32_t>(retries);
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    int64_t total = 0, upTime = 0;
    std::u16string error;
    const bool ok = InterfaceCounters(rec, static_cast<uint8_t>(kind),
                                      static_cast<int32_t>(index), total, upTime, error);
    out = ok ? "200\n" + std::to_string(total) + "\n" + std::to_string(upTime)
             : "301\n" + WideToAnsi(error);
    return ok;
  });
}

void HandleNIS(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("NIS")) {
    reply = kOperationNotAllowed;
    return;
  }
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 1, rec, last, reply)) return;
  const bool allBut = FlagToBool(GetLineN(params, last + 1, true));
  // One index a line: the escaped line breaks come back as LF alone.
  std::string list = UnescapeCRLF(GetLineN(params, last + 2, true));
  list.erase(std::remove(list.begin(), list.end(), '\r'), list.end());
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    std::string admin, oper, indexes, descriptions;
    std::u16string error;
    bool ok = false;
    if (allBut) {
      ok = SnmpInterfaceByName(rec, list, indexes, descriptions, admin, oper, error);
      if (ok) {
        out = "200\n" + admin + "\n" + oper + "\n1\n" + EscapeCRLF(indexes) + "\n" +
              EscapeCRLF(descriptions);
      }
    } else {
      ok = SnmpInterfaceStatus(rec, list, admin, oper, error);
      if (ok) out = "200\n" + admin + "\n" + oper;
    }
    if (!ok) out = "301\n" + WideToAnsi(error) + "\n0";
    return ok;
  });
}

void HandleSNMPTable(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("SNMPTable")) {
    reply = kOperationNotAllowed;
    return;
  }
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 1, rec, last, reply)) return;
  TLineReader in(params);
  const std::string column = in.Text(last + 2);
  const int64_t rowLimit = in.Int(last + 3);
  const int64_t filterMode = in.Int(last + 4);
  const std::string filterText = in.Text(last + 5);
  if (!in.Ok() || rowLimit < 1 || rowLimit > INT32_MAX || filterMode < INT32_MIN ||
      filterMode > INT32_MAX) {
    reply = kWrongParameter;
    return;
  }
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    const TCheckClock clock;
    TSnmpWalkResult r;
    const bool ok =
        SnmpTableWalk(rec, column, static_cast<int32_t>(rowLimit), static_cast<int32_t>(filterMode),
                      filterText, false, 0, "", r.FoundValue, r.MinValue, r.MaxValue, r.AvgValue,
                      r.SumValue, r.RowCount, r.AllRows, r.CountedRows, r.RowFlags, r.RowTypes,
                      r.ErrorText, 20);
    if (!ok) {
      out = "301\n" + WideToAnsi(r.ErrorText) + "\n0";
      return false;
    }
    // The row texts run to megabytes: the reply is built once in a buffer of its final size
    // (and room for the line break the link adds), escaping the rows straight into it.
    const std::string head = "200\n" + std::to_string(clock.Ms()) + "\n" +
                             EscapeCRLF(r.FoundValue) + "\n" + std::to_string(r.RowCount) +
                             "\n" + FloatToDotStr(r.MinValue) + "\n" +
                             FloatToDotStr(r.MaxValue) + "\n" + FloatToDotStr(r.AvgValue) +
                             "\n" + FloatToDotStr(r.SumValue) + "\n";
    out.clear();
    out.reserve(head.size() + EscapedCRLFSize(r.AllRows) + EscapedCRLFSize(r.CountedRows) +
                r.RowFlags.size() + r.RowTypes.size() + 5);
    out += head;
    AppendEscapedCRLF(out, r.AllRows);
    out += '\n';
    AppendEscapedCRLF(out, r.CountedRows);
    out.append("\n").append(r.RowFlags).append("\n").append(r.RowTypes);
    return true;
  });
}

void HandleDhcpPool(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!TestFlagOn("DhcpPool")) {
    reply = kOperationNotAllowed;
    return;
  }
  TSnmpToolRec rec;
  int last = 0;
  if (!ReadSnmpBlock(params, 1, rec, last, reply)) return;
  int64_t os = 0;
  if (!LineInt(params, last + 1, os)) {
    reply = kWrongParameter;
    return;
  }
  if (os != 5) {
    reply = "501\nNot supported OS";
    return;
  }
  const bool all = FlagToBool(GetLineN(params, last + 2, true));
  const std::string scope = all ? std::string() : GetLineN(params, last + 3, true);
  RunDeviceCheck(reply, host, rec, [&](std::string& out) {
    std::string found;
    int32_t inUse = 0, free = 0;
    std::u16string error;
    const bool ok = DhcpPoolStats(rec, scope, found, inUse, free, error, 12);
    out = ok ? "200\n" + found + "\n" + std::to_string(inUse) + "\n" + std::to_string(free)
             : "301\n" + WideToAnsi(error);
    return ok;
  });
}

void RegisterSnmpTestHandlers() {
  const std::pair<const char*, TTestHandler> handlers[] = {
      {"TEST-SNMP3", HandleSNMP3},         {"TEST-ProcSNMP", HandleProcSNMP},
      {"TEST-CPUs", HandleCPUs},           {"TEST-DiskSpaceS", HandleDiskSpaceS},
      {"TEST-Traffic", HandleTraffic},     {"TEST-NIS", HandleNIS},
      {"TEST-SNMPTable", HandleSNMPTable}, {"TEST-DhcpPool", HandleDhcpPool},
      {"TEST_UPS", HandleUPS},             {"TEST-SYN", HandleSYN},
      {"TEST_CISCO", HandleCisco},
  };
  for (const auto& [name, handler] : handlers) RegisterTestHandler(TestCodeByName(name), handler);
}

}  // namespace orvik
