#include "snmp/snmp_storage.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "common/text.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_walk.h"

namespace orvik {

namespace {

const std::string kStorageEntry = "1.3.6.1.2.1.25.2.3.1";
const std::string kStorageDescr = "1.3.6.1.2.1.25.2.3.1.3";
const std::string kStorageUnits = "1.3.6.1.2.1.25.2.3.1.4";
const std::string kStorageSize = "1.3.6.1.2.1.25.2.3.1.5";
const std::string kStorageUsed = "1.3.6.1.2.1.25.2.3.1.6";
const std::string kNetAppName = "1.3.6.1.4.1.789.1.5.4.1.10";
const std::string kNetAppTotal = "1.3.6.1.4.1.789.1.5.4.1.29";
const std::string kNetAppUsed = "1.3.6.1.4.1.789.1.5.4.1.30";

int64_t GetInt(TSNMPSend& snmp, const std::string& oid) {
  std::string asked = oid;
  return SnmpReadInt64(snmp, PDUGetRequest, asked);
}

// a * b, or an ESnmpError on a product beyond 64 bits (a device's counters that make no sense).
int64_t Mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw ESnmpError("Invalid data retrieved");
  return r;
}

int64_t IntOr(const std::string& text, int64_t fallback) {
  int64_t v = 0;
  return StrToIntStrict(text, v) ? v : fallback;
}

// The row index of a walk line: its identifier's last arc, cut at a "]".
std::string RowKey(const std::string& line) {
  std::string id = line.substr(0, line.find('='));
  const size_t dot = id.rfind('.');
  if (dot != std::string::npos) id = id.substr(dot + 1);
  const size_t bracket = id.find(']');
  if (bracket != std::string::npos) id.resize(bracket);
  return id;
}

bool UcdMemory(TSNMPSend& snmp, uint8_t kind, int64_t& total, int64_t& free) {
  try {
    switch (kind) {
      case 0:
        total = GetInt(snmp, "1.3.6.1.4.1.2021.4.5.0");
        free = GetInt(snmp, "1.3.6.1.4.1.2021.4.6.0");
        try {
          const int64_t cached = GetInt(snmp, "1.3.6.1.4.1.2021.4.15.0");
          const int64_t buffers = GetInt(snmp, "1.3.6.1.4.1.2021.4.14.0");
          if (free + cached + buffers < total) free = free + cached + buffers;
        } catch (const std::exception&) {
          // Without cache and buffer figures the available memory stands.
        }
        break;
      case 1:
        total = GetInt(snmp, "1.3.6.1.4.1.2021.4.3.0");
        free = GetInt(snmp, "1.3.6.1.4.1.2021.4.4.0");
        break;
      case 2:
        total = GetInt(snmp, "1.3.6.1.4.1.2021.4.5.0") + GetInt(snmp, "1.3.6.1.4.1.2021.4.3.0");
        free = GetInt(snmp, "1.3.6.1.4.1.2021.4.11.0");
        break;
      default:
        break;
    }
  } catch (const std::exception&) {
    // Not a UCD-SNMP agent: the storage table is read instead.
  }
  if (free < 0 || total <= 0 || total < free ||
      total > std::numeric_limits<int64_t>::max() / 1024) {
    total = 0;
    free = 0;
    return false;
  }
  total *= 1024;
  free *= 1024;
  return true;
}

}  // namespace

bool SnmpMemoryCounters(const TSnmpToolRec& rec, uint8_t kind, int64_t& total, int64_t& free,
                        std::u16string& errorText) {
  errorText.clear();
  total = 0;
  free = 0;
  try {
    auto snmp = CreateSnmpSend(rec);
    if (UcdMemory(*snmp, kind, total, free)) return true;

    const std::string prefix = kStorageDescr + ".";
    std::string physical, swap, virt, buffers, cached;
    std::string oid = prefix + "0", value;
    for (int n = 0; n < 255; ++n) {
      if (SnmpReadNext(*snmp, kStorageDescr, oid, value, false, n > 0) != TSnmpNext::Row) break;
      const std::string descr = LocaleLower(value);
      const std::string index = oid.substr(prefix.size(), 55);
      if (descr == "physical memory") physical = index;
      if (descr == "real memory" && physical.empty()) physical = index;
      if (descr == "swap space") swap = index;
      if (descr == "virtual memory") virt = index;
      if (descr == "memory buffers") buffers = index;
      if (descr == "cached memory") cached = index;
    }
    auto units = [&](const std::string& i) { return GetInt(*snmp, kStorageUnits + "." + i); };
    auto size = [&](const std::string& i) { return GetInt(*snmp, kStorageSize + "." + i); };
    auto used = [&](const std::string& i) { return GetInt(*snmp, kStorageUsed + "." + i); };
    auto usedBytes = [&](const std::string& i) { return Mul(used(i), units(i)); };
    int64_t buffered = 0;
    auto bufferedBytes = [&]() {
      if (!buffers.empty()) buffered += usedBytes(buffers);
      if (!cached.empty()) buffered += usedBytes(cached);
    };
    const std::string& needed = kind == 0 ? physical : kind == 1 ? swap : virt;
    if (kind > 2 || needed.empty()) {
      errorText = u"Memory counters not found";
      return false;
    }
    total = Mul(size(needed), units(needed));
    if (kind == 0) {
      bufferedBytes();
      free = total - usedBytes(needed);
      if (free + buffered < total) free += buffered;
    } else if (kind == 1) {
      free = total - usedBytes(needed);
    } else {
      bufferedBytes();
      free = total + buffered - usedBytes(needed);
    }
    if (free < 0 || total <= 0 || total < free) errorText = u"Invalid data retrieved";
    return errorText.empty();
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

void AlignRowLists(std::vector<std::string>& mainList, std::vector<std::string>& column,
                   std::vector<int64_t>& units) {
  // Only rows whose index occurs in both lists stay, in their order; the units follow the main
  // list's rows.
  auto keys = [](const std::vector<std::string>& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const std::string& row : rows) out.push_back(RowKey(row));
    return out;
  };
  const std::vector<std::string> mainKeys = keys(mainList);
  const std::vector<std::string> columnKeys = keys(column);
  auto contains = [](const std::vector<std::string>& list, const std::string& key) {
    return std::find(list.begin(), list.end(), key) != list.end();
  };
  std::vector<std::string> keptMain, keptColumn;
  std::vector<int64_t> keptUnits;
  for (size_t i = 0; i < mainList.size(); ++i) {
    if (!contains(columnKeys, mainKeys[i])) continue;
    keptMain.push_back(mainList[i]);
    if (i < units.size()) keptUnits.push_back(units[i]);
  }
  for (size_t j = 0; j < column.size(); ++j) {
    if (contains(mainKeys, columnKeys[j])) keptColumn.push_back(column[j]);
  }
  mainList = std::move(keptMain);
  column = std::move(keptColumn);
  if (!units.empty()) units = std::move(keptUnits);
  if (mainList.empty()) throw ESnmpError("no consistent items");
  if (mainList.size() != column.size()) throw ESnmpError("inconsistent data");
}

bool SnmpStorageList(const TSnmpToolRec& rec, int32_t rowLimit, std::vector<std::u16string>& list,
                     std::u16string& errorText, bool includeMemory, int32_t bulkSize,
                     uint8_t deviceKind) {
  errorText.clear();
  list.clear();
  try {
    const bool netApp = deviceKind == 8;
    const int32_t maxRows = rowLimit > std::numeric_limits<int32_t>::max() - 15
                                ? std::numeric_limits<int32_t>::max()
                                : rowLimit + 15;
    TSnmpWalkResult walk;
    if (!SnmpWalkColumn(rec, netApp ? kNetAppName : kStorageDescr, maxRows, -1, "", bulkSize,
                        walk) ||
        walk.RowCount == 0) {
      errorText = walk.ErrorText;
      return false;
    }
    const int32_t bulk = walk.RowCount;
    std::vector<std::string> lines = SnmpSplitLines(walk.AllRows);
    for (std::string& line : lines) {
      for (char& c : line) c = c == '\t' ? ' ' : c;
    }
    auto column = [&](const std::string& oid) {
      TSnmpWalkResult w;
      if (!SnmpWalkColumn(rec, oid, maxRows, -1, "", bulk, w))
        throw ESnmpError(WideToAnsi(w.ErrorText));
      return SnmpSplitLines(w.AllRows);
    };
    std::vector<int64_t> units;
    if (netApp) {
      units.assign(lines.size(), 1024);
    } else {
      std::vector<std::string> unitRows = column(kStorageUnits);
      AlignRowLists(lines, unitRows, units);
      for (const std::string& row : unitRows) units.push_back(IntOr(SnmpLineValue(row), 0));
    }
    auto appendColumn = [&](std::vector<std::string>& rows) {
      for (size_t i = 0; i < lines.size() && i < rows.size(); ++i) {
        if (i < units.size() && units[i] > 0) {
          const __int128 kb =
              static_cast<__int128>(IntOr(SnmpLineValue(rows[i]), 0)) * units[i] / 1024;
          lines[i] += "\t" + std::to_string(static_cast<int64_t>(kb));
        }
      }
    };
    std::vector<std::string> sizes = column(netApp ? kNetAppTotal : kStorageSize);
    if (sizes.size() < lines.size()) {
      for (size_t i = lines.size(); i-- > 0;) {
        const std::string v = LocaleLower(SnmpLineValue(lines[i]));
        if (v == "memory buffers" || v == "memory buffer") {
          lines.erase(lines.begin() + static_cast<ptrdiff_t>(i));
          if (i < units.size()) units.erase(units.begin() + static_cast<ptrdiff_t>(i));
          break;
        }
      }
    }
    AlignRowLists(lines, sizes, units);
    appendColumn(sizes);
    std::vector<std::string> used = column(netApp ? kNetAppUsed : kStorageUsed);
    AlignRowLists(lines, used, units);
    appendColumn(used);

    for (size_t i = lines.size(); i-- > 0;) {
      const std::string value = SnmpLineValue(lines[i]);
      const std::string descr = ExtractField(LocaleLower(value), 1, '\t');
      const bool memory = descr == "memory buffers" || descr == "memory buffer" ||
                          descr == "swap space" || descr == "physical ram" ||
                          ExtractWord(descr, CountWords(descr, ' '), ' ') == "memory";
      const int64_t u = i < units.size() ? units[i] : 0;
      if (u != 0 && descr != "/dev" && (includeMemory || !memory)) {
        lines[i] = value;
      } else {
        lines.erase(lines.begin() + static_cast<ptrdiff_t>(i));
      }
    }
    if (rowLimit >= 0 && lines.size() > static_cast<size_t>(rowLimit)) lines.resize(rowLimit);
    for (const std::string& line : lines) list.push_back(AnsiToWide(line));
    return true;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

bool DiskNameMatches(const std::string& name, const std::string& namesLower) {
  const std::string lower = LocaleLower(name);
  if (namesLower.find(lower + " ") != std::string::npos) return true;
  if (namesLower.find('*') == std::string::npos) return false;
  const int words = CountWords(namesLower, ' ');
  for (int w = 1; w <= words; ++w) {
    const std::string word = ExtractWord(namesLower, w, ' ');
    if (word.empty() || word.back() != '*') continue;
    const std::string stem = word.substr(0, word.size() - 1);
    if (lower.compare(0, stem.size(), stem) == 0) return true;
  }
  return false;
}

bool SnmpDiskSpace(const TSnmpToolRec& rec, bool fixedDisks, bool removableDisks, bool networkDisks,
                   bool nameMode, const std::string& diskNames, bool percentMode,
                   std::string& diskName, std::string& description, int64_t& value,
                   int64_t& freePercent, int64_t& freeKB, std::u16string& errorText,
                   int32_t bulkSize) {
  diskName.clear();
  description.clear();
  value = -1;
  freePercent = 0;
  freeKB = 0;
  errorText.clear();
  try {
    TSnmpWalkResult walk;
    if (!SnmpWalkColumn(rec, kStorageEntry, 768, -1, "", bulkSize, walk)) {
      errorText = walk.ErrorText;
      return false;
    }
    if (walk.RowCount == 0) {
      errorText = u"no disk";
      return false;
    }
    const std::string& text = walk.AllRows;
    // The value of one identifier's line in the walk text; empty when absent.
    auto walkValue = [&text](const std::string& oid) {
      const size_t at = text.find(oid + " = ");
      if (at == std::string::npos) return std::string();
      const size_t end = text.find("\r\n", at);
      return SnmpLineValue(text.substr(at, end == std::string::npos ? end : end - at));
    };
    const std::string names = LocaleLower(diskNames) + " ";
    const std::string indexPrefix = kStorageEntry + ".1";
    double best = -1;
    bool found = false;
    const std::vector<std::string> lines = SnmpSplitLines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
      const std::string& line = lines[n];
      if (line.compare(0, indexPrefix.size(), indexPrefix) != 0) break;
      const std::string i = SnmpLineValue(line);
      const std::string type = walkValue(kStorageEntry + ".2." + i);
      const std::string descr = walkValue(kStorageEntry + ".3." + i);
      std::string name = ExtractWord(descr, 1, ' ');
      std::string rest;
      const size_t nameAt = descr.find(name);
      if (!name.empty() && nameAt != std::string::npos) {
        rest = TrimText(std::string_view(descr).substr(nameAt + name.size())).substr(0, 128);
      }
      if (name.size() > 1) {
        const unsigned char last = static_cast<unsigned char>(name.back());
        const bool alnum = (last >= '0' && last <= '9') || (last >= 'A' && last <= 'Z') ||
                           (last >= 'a' && last <= 'z');
        if (!alnum) name.pop_back();
      }
      if (name.empty()) name = i;
      if (name.empty()) name = std::to_string(n + 2);

      bool byName = false;
      if (nameMode && !diskNames.empty()) {
        if (!DiskNameMatches(name, names)) continue;
        byName = true;
      } else {
        const bool selected = (fixedDisks && type == "1.3.6.1.2.1.25.2.1.4") ||
                              (removableDisks && type == "1.3.6.1.2.1.25.2.1.5") ||
                              (networkDisks && type == "1.3.6.1.2.1.25.2.1.10");
        if (!selected) continue;
      }
      const int64_t units = IntOr(walkValue(kStorageUnits + "." + i), -1);
      const int64_t size = IntOr(walkValue(kStorageSize + "." + i), -1);
      const int64_t used = IntOr(walkValue(kStorageUsed + "." + i), -1);
      if (!byName && (units == -1 || size == -1 || used == -1)) continue;
      if (units < 0 || size < 0 || used < 0) {
        throw ESnmpError("Device " + name + ": invalid counters");
      }
      if (units > 0 && size > 0) {
        const double freeShare = static_cast<double>(size - used) / static_cast<double>(size) * 100;
        const double metric =
            percentMode ? freeShare : static_cast<double>(size - used) * static_cast<double>(units);
        if (metric >= 0 && (best < 0 || metric < best)) {
          best = metric;
          found = true;
          diskName = name;
          description = rest;
          freeKB = static_cast<int64_t>(static_cast<__int128>(size - used) * units / 1024);
          freePercent = std::llrint(freeShare);
          value = percentMode ? std::llrint(best * 1000) : std::llrint(best / 1024);
        }
      } else if (byName) {
        found = true;
        diskName = name;
        description = rest;
        value = 0;
        freePercent = 0;
        freeKB = 0;
      }
    }
    if (!found) {
      errorText = u"no disk";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

}  // namespace orvik
