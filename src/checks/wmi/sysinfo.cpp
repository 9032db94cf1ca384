#include "checks/wmi/sysinfo.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

#include "checks/wmi/smart_data.h"
#include "checks/wmi/wmi_engines.h"
#include "checks/wmi/wmi_inventory.h"
#include "common/exceptions.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "common/system_helpers.h"
#include "core/request_text.h"
#include "snmp/snmp_cpu.h"
#include "snmp/snmp_interfaces.h"
#include "snmp/snmp_processes.h"
#include "snmp/snmp_storage.h"
#include "snmp/snmp_texts.h"
#include "snmp/snmp_vendor.h"

namespace orvik {

namespace {

struct TInventoryHolder {
  std::mutex Lock;
  TServiceInventory Inventory;
};

TInventoryHolder& InventoryHolder() {
  static auto* holder = new TInventoryHolder();
  return *holder;
}

TServiceInventory CurrentInventory() {
  std::lock_guard<std::mutex> g(InventoryHolder().Lock);
  TServiceInventory inventory = InventoryHolder().Inventory;
  if (!inventory.LoadApi) inventory.LoadApi = [] { return true; };
  if (!inventory.Connect) {
    inventory.Connect = [](const std::string&, const std::string&, const std::string&) {
      return uint32_t{0};
    };
  }
  if (!inventory.Enumerate) {
    inventory.Enumerate = [](const std::string&, std::vector<std::string>&) {
      return static_cast<uint32_t>(EOPNOTSUPP);
    };
  }
  return inventory;
}

int32_t DecimalField(const std::string& text) {
  int32_t value = 0;
  if (!StrToIntStrict(text, value)) {
    throw EOrvikError("'" + text + "' is not a valid integer value");
  }
  return value;
}

// The host texts both replies treat as this machine: "127.0." addresses (made "127.0.0.1")
// and the text of the machine's first IPv4 address. Queries of this machine run without
// credentials.
bool ApplyLocalHostRule(std::string& host, std::string& user, std::string& password) {
  bool local = false;
  if (host.rfind("127.0.", 0) == 0) {
    host = "127.0.0.1";
    local = true;
  } else if (host == IPToStr(GetLocalIP())) {
    local = true;
  }
  if (local) {
    user.clear();
    password.clear();
  }
  return local;
}

// Option texts are padded with "0" to 15 characters.
std::string PaddedOptions(std::string options) {
  if (options.size() < 15) options.append(15 - options.size(), '0');
  return options;
}

// List lines as one reply line: each ended by CR LF, then escaped.
std::string ListLine(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& line : list) text += line + "\r\n";
  return EscapeCRLF(text);
}

std::string ListLine(const std::vector<std::u16string>& list) {
  std::vector<std::string> ansi;
  ansi.reserve(list.size());
  for (const std::u16string& line : list) ansi.push_back(WideToAnsi(line));
  return ListLine(ansi);
}

std::string JoinReply(bool wmiFailed, const std::string& note, const std::string& flags,
                      const std::vector<std::string>& lines) {
  // The note is escaped like every other text, so that an error text with line breaks cannot
  // break the reply's lines.
  std::string reply = std::string("200\n") + (wmiFailed ? "1" : "0") + "\n" + EscapeCRLF(note) +
                      "\n" + flags;
  for (const std::string& line : lines) reply += "\n" + line;
  return reply;
}

}  // namespace

void SetServiceInventory(TServiceInventory inventory) {
  std::lock_guard<std::mutex> g(InventoryHolder().Lock);
  InventoryHolder().Inventory = std::move(inventory);
}

void ParseSnmpFields(std::string& text, TSnmpToolRec& rec) {
  auto line = [&](int n) { return GetLineN(text, n, true); };
  rec = TSnmpToolRec{};
  rec.Host = line(1);
  const int32_t port = DecimalField(line(2));
  if (port < 0 || port > 65535) throw EOrvikError("'" + line(2) + "' is not a valid port");
  rec.Port = static_cast<uint16_t>(port);
  rec.Timeout = DecimalField(line(3));
  if (rec.Timeout < 0) rec.Timeout = 1000;
  rec.Retries = DecimalField(line(4));
  if (rec.Retries < 0) rec.Retries = 1;
  rec.SnmpVer = static_cast<uint8_t>(DecimalField(line(5)));
  rec.Community = line(6);
  int count = 6;
  if (rec.SnmpVer >= 2) {
    rec.AuthType = static_cast<uint8_t>(DecimalField(line(7)));
    rec.AuthPswd = line(8);
    rec.PrivType = static_cast<uint8_t>(DecimalField(line(9)));
    rec.PrivPswd = line(10);
    rec.context = line(11);
    rec.AuthHash = HexUnescape(line(12));
    rec.PrivHash = HexUnescape(line(13));
    count = 13;
  }
  DeleteFirstLines(text, count);
}

bool UsageIsSane(int64_t total, int64_t& second) {
  if (second <= total && total != 0) return true;
  if (total < 1) return false;
  const double share = static_cast<double>(second) / static_cast<double>(total) * 100;
  if (share > 100 && share < 103) {
    second = total;
    return true;
  }
  return false;
}

std::string HostInfoReply(const std::string& params) {
  std::string text = params;
  bool useSnmp = false;
  TSnmpToolRec rec;
  std::string host, user, password, options;
  try {
    useSnmp = GetLineN(text, 1, true) == "1";
    DeleteFirstLine(text);
    if (useSnmp) {
      ParseSnmpFields(text, rec);
      host = rec.Host;
    } else {
      host = GetLineN(text, 1, true);
      DeleteFirstLine(text);
    }
    user = UnescapeCRLF(GetLineN(text, 1, true));
    password = UnescapeCRLF(GetLineN(text, 2, true));
    options = PaddedOptions(GetLineN(text, 5, true));
  } catch (const std::exception& e) {
    return "501\n" + EscapeCRLF(e.what());
  }

  try {
    const bool local = ApplyLocalHostRule(host, user, password);
    std::unique_ptr<TSNMPSend> snmp;
    if (useSnmp) snmp = CreateSnmpSend(rec);
    auto on = [&](size_t n) { return options[n - 1] == '1'; };

    std::string flags(16, '0');
    std::string note, error, osText, family;
    bool wmiFailed = false;
    int wmiFailures = 0;
    int64_t uptime = 0;
    std::vector<std::string> lines;
    // A management-layer failure of sections 5, 6 and 8: the second one gives up on the layer.
    auto wmiFailure = [&](const std::string& text) {
      note = text;
      error = text;
      if (++wmiFailures >= 2) wmiFailed = true;
    };

    // 1: operating system and uptime.
    if (on(1)) {
      error.clear();
      if (useSnmp) {
        int64_t ticks = 0;
        std::string description;
        std::u16string wideError;
        if (GetSysDescrUptime(*snmp, ticks, description, wideError)) {
          osText = description;
          flags[0] = '1';
          uptime = ticks / 100;
          if (ProbeV2c(*snmp)) flags[9] = '1';
        } else {
          useSnmp = false;
          error = WideToAnsi(wideError);
        }
      }
      // A device that does not describe itself as Windows is not asked over the management
      // layer unless a user is given, so that its time-outs do not slow the reply.
      if (!wmiFailed && !local && user.empty() && !osText.empty() &&
          osText.find("Windows") == std::string::npos) {
        wmiFailed = true;
      }
      if (!useSnmp && !wmiFailed) {
        int32_t codePage = 0;
        std::string description, wmiError;
        if (WmiOsInfo(host, user, password, codePage, uptime, description, wmiError)) {
          osText = description;
          flags[0] = '1';
        } else {
          wmiFailed = true;
          note = wmiError;
          error = wmiError;
        }
      }
      if (flags[0] == '1') {
        lines.push_back(std::to_string(uptime));
        lines.push_back(EscapeCRLF(osText));
      } else {
        lines.push_back(EscapeCRLF(error));
      }
      if (!osText.empty()) {
        family = LocaleLower(ExtractWord(WideToAnsi(OsNameFromSysDescr(AnsiToWide(osText))), 1, ' '));
      }
    }

    // 2 to 4: interfaces, TCP connections and installed software, over SNMP only.
    for (int n = 2; n <= 4; ++n) {
      if (!useSnmp || !on(n) || flags[0] != '1') {
        lines.emplace_back();
        continue;
      }
      std::vector<std::u16string> list;
      std::u16string wideError;
      bool ok = false;
      if (n == 2) {
        ok = SnmpInterfaceList(rec, list, wideError);
        if (ok && !list.empty()) {
          if (size_t cr = list.front().find(u"%0D"); cr != std::u16string::npos) {
            list.front().resize(cr);
          }
        }
      } else if (n == 3) {
        ok = TcpConnections(rec, 500, list, wideError, 20);
      } else {
        ok = SnmpInstalledSoftware(rec, 300, list, wideError, 40);
      }
      if (ok) flags[n - 1] = '1';
      lines.push_back(ok ? ListLine(list) : EscapeCRLF(WideToAnsi(wideError)));
    }

    const bool memoryOn = (on(5) || on(6)) && flags[0] == '1';
    // 5: physical memory, swap or page files, virtual memory or commit charge.
    error.clear();
    if (memoryOn) {
      std::array<std::pair<int64_t, int64_t>, 3> pairs{};
      int successes = 0;
      for (uint8_t kind = 0; kind < 3; ++kind) {
        int64_t total = 0, free = 0;
        bool have = false;
        if (useSnmp) {
          std::u16string wideError;
          if (SnmpMemoryCounters(rec, kind, total, free, wideError)) {
            if (UsageIsSane(total, free)) {
              have = true;
            } else {
              error = "invalid results";
            }
          } else {
            error = WideToAnsi(wideError);
            int64_t pt = 0, pf = 0, it = 0, itFree = 0;
            std::u16string poolError;
            if (family == "cisco" && CiscoMemoryPool(*snmp, pt, pf, it, itFree, poolError)) {
              flags[8] = 'c';
              successes = 2;
              pairs[0] = {pt, pf};
              pairs[1] = {it, itFree};
              break;
            }
          }
        }
        if (!have && !wmiFailed) {
          std::string wmiError;
          if (!WmiMemoryUsage(host, user, password, kind, total, free, wmiError)) {
            wmiFailure(wmiError);
            if (wmiFailed) break;
          } else if (UsageIsSane(total, free)) {
            have = true;
          } else {
            error = "invalid results";
          }
        }
        if (have) {
          ++successes;
          pairs[kind] = {total, free};
        }
      }
      if (successes >= 2) {
        flags[4] = '1';
        for (const auto& [total, free] : pairs) {
          lines.push_back(std::to_string(total));
          lines.push_back(std::to_string(free));
        }
      } else {
        lines.push_back(EscapeCRLF(error));
      }
    } else {
      lines.emplace_back();
    }

    // 6: storage.
    error.clear();
    if (memoryOn) {
      std::vector<std::string> list;
      bool ok = false;
      if (useSnmp) {
        std::vector<std::u16string> rows;
        std::u16string wideError;
        if (SnmpStorageList(rec, 5, rows, wideError, false, 10, 4)) {
          ok = true;
          if (rows.size() > 5) rows.resize(5);
          for (const std::u16string& row : rows) list.push_back(WideToAnsi(row));
        } else {
          error = WideToAnsi(wideError);
        }
      }
      if (!ok && !wmiFailed) {
        int32_t count = 0;
        TDriveSpaceTable drives;
        std::string wmiError;
        if (WmiDriveList(host, user, password, true, true, true, count, drives, wmiError)) {
          ok = true;
          for (int32_t i = 0; i < count && i < static_cast<int32_t>(drives.size()); ++i) {
            const TDriveSpaceRec& d = drives[i];
            list.push_back(d.DriveID + " " + d.DriveName + "\t" + std::to_string(d.Size * 1024) +
                           "\t" + std::to_string((d.Size - d.FreeSpace) * 1024));
          }
        } else {
          wmiFailure(wmiError);
        }
      }
      if (ok) flags[5] = '1';
      lines.push_back(ok ? ListLine(list) : EscapeCRLF(error));
    } else {
      lines.emplace_back();
    }

    // 7: processor load, over SNMP only.
    if (useSnmp && on(5) && flags[0] == '1') {
      int32_t a = 0, b = 0, c = 0, count = 0;
      std::u16string wideError;
      const bool cisco = flags[8] == 'c';
      const bool ok = cisco ? CiscoCpuLoad(*snmp, a, b, c, wideError)
                            : UcdLoadAverage(rec, count, a, b, c, wideError);
      if (ok) {
        flags[6] = '1';
        for (int32_t v : {a, b, c, cisco ? 1 : count}) lines.push_back(std::to_string(v));
      } else {
        lines.push_back(EscapeCRLF(WideToAnsi(wideError)));
      }
    } else {
      lines.emplace_back();
    }

    // 8: the processes that use most resources.
    if (on(7) && !wmiFailed) {
      TTopProcessTable top;
      std::string wmiError;
      if (FindTopProcesses(host, user, password, top, wmiError)) {
        flags[7] = '1';
        for (const TTopProcessRec& r : top) {
          lines.push_back(r.procname);
          lines.push_back(std::to_string(r.procID));
          lines.push_back(FloatToDotStr(r.value));
        }
      } else {
        wmiFailure(wmiError);
        lines.push_back(EscapeCRLF(wmiError));
      }
    } else {
      lines.emplace_back();
    }
    return JoinReply(wmiFailed, note, flags, lines);
  } catch (const std::exception& e) {
    return "301\n" + EscapeCRLF(e.what());
  }
}

std::string HostInfoReply2(const std::string& params) {
  std::string host, user, password, serviceUser, servicePassword, options;
  try {
    host = GetLineN(params, 1, true);
    user = UnescapeCRLF(GetLineN(params, 2, true));
    password = UnescapeCRLF(GetLineN(params, 3, true));
    serviceUser = UnescapeCRLF(GetLineN(params, 4, true));
    servicePassword = UnescapeCRLF(GetLineN(params, 5, true));
    options = PaddedOptions(GetLineN(params, 6, true));
  } catch (const std::exception& e) {
    return "501\n" + EscapeCRLF(e.what());
  }
  try {
    const bool local = ApplyLocalHostRule(host, user, password);
    std::string flags(16, '0');
    std::string note;
    bool wmiFailed = false;
    std::vector<std::string> lines;
    // A management-layer failure: its text is the section's line and the note that the later
    // management-layer sections give.
    auto wmiFailure = [&](const std::string& error) {
      wmiFailed = true;
      note = error;
      lines.push_back(EscapeCRLF(error));
    };

    // Services.
    if (options[0] == '1') {
      const TServiceInventory services = CurrentInventory();
      if (!services.LoadApi()) {
        lines.push_back(EscapeCRLF("Cannot load advapi32.dll"));
      } else {
        if (!local && !serviceUser.empty()) services.Connect(host, serviceUser, servicePassword);
        std::vector<std::string> list;
        const uint32_t code = services.Enumerate(host, list);
        if (code == 0) {
          flags[0] = '1';
          lines.push_back(ListLine(list));
        } else {
          lines.push_back(EscapeCRLF(GetSysErrorTextA(code)));
        }
      }
    } else {
      lines.emplace_back();
    }

    // Installed software.
    if (options[2] == '1' && !wmiFailed) {
      std::vector<std::string> list;
      std::string error;
      if (WmiInstalledSoftware(host, user, password, 0, list, error)) {
        flags[1] = '1';
        lines.push_back(ListLine(list));
      } else {
        wmiFailure(error);
      }
    } else {
      lines.push_back(EscapeCRLF(note));
    }

    // S.M.A.R.T. data of the first three disks.
    if (options[1] == '1' && !wmiFailed) {
      int32_t count = 0;
      std::array<TDiskSmartInfo, 3> disks;
      std::string error;
      if (SmartInventory(host, user, password, count, disks, error)) {
        flags[2] = '1';
        lines.push_back(std::to_string(count));
        for (const TDiskSmartInfo& d : disks) {
          lines.push_back(d.diskname);
          lines.push_back(d.StatusBad ? "1" : "0");
          for (int32_t v : {d.readerr, d.spinup, d.bsectors, d.temp, d.hours}) {
            lines.push_back(std::to_string(v));
          }
          std::string bits;
          for (bool f : {d.readerr_flag, d.spinup_flag, d.bsectors_flag, d.hours_flag, d.temp_flag}) {
            bits += f ? '1' : '0';
          }
          lines.push_back(bits);
        }
      } else {
        wmiFailure(error);
      }
    } else {
      lines.push_back(EscapeCRLF(note));
    }
    return JoinReply(wmiFailed, note, flags, lines);
  } catch (const std::exception& e) {
    return "301\n" + EscapeCRLF(e.what());
  }
}

}  // namespace orvik
