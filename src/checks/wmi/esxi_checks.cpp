#include "checks/wmi/esxi_checks.h"

#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "checks/net/url_requests.h"
#include "checks/wmi/wmi_grid.h"
#include "common/named_mutex.h"
#include "common/server_vocabulary.h"
#include "common/url_text.h"
#include "common/text.h"
#include "core/settings.h"

namespace orvik {

namespace {

constexpr int32_t kPagePauseMs = 1200;
constexpr int64_t kLockWaitMs = 60000;
// A free percentage no datastore or disk reaches: "nothing seen yet".
constexpr double kNoPercent = 900;

const char kLinkMarker[] = "<a href=\"/mob/?moid=";
const char kParentLink[] = "/mob/?moid=ha%2ddatacenter";
const char kDatastoreMarker[] = "type=\"DatastoreSummary\"";
const char kVmRuntimePath[] = "summary.runtime";
const char kVmRuntimeMarker[] = "type=\"VirtualMachineRuntimeInfo\"";
const char kSensorPath[] = "runtime%2ehealthSystemRuntime%2esystemHealthInfo%2enumericSensorInfo";

struct THooks {
  std::mutex Lock;
  std::function<void(int32_t)> Pause;
  uint16_t Port = 0;
};

THooks& Hooks() {
  static auto* hooks = new THooks();
  return *hooks;
}

void PagePause() {
  std::function<void(int32_t)> pause;
  {
    std::lock_guard<std::mutex> g(Hooks().Lock);
    pause = Hooks().Pause;
  }
  if (pause) {
    pause(kPagePauseMs);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPagePauseMs));
  }
}

std::string HostPart(const std::string& host) {
  std::lock_guard<std::mutex> g(Hooks().Lock);
  const bool hasPort = host.find(':', host.rfind(']') + 1) != std::string::npos;
  return Hooks().Port == 0 || hasPort ? host : host + ":" + std::to_string(Hooks().Port);
}

bool Contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// Cuts the page to the marker and undoes the HTML escapes; false without the marker.
bool CutAndUnescape(const std::string& marker, std::string& page) {
  if (!SkipToMarker(marker, page)) return false;
  page = HtmlUnescape(page);
  return true;
}

// The named lock of one host, held while the object lives. A wait that runs out lets the check
// go on without the lock.
class THostLock {
 public:
  explicit THostLock(const std::string& host) {
    uint32_t wait = 0;
    FHandle = LockNamedMutex(host, kLockWaitMs, wait);
  }
  ~THostLock() { UnlockNamedMutex(FHandle); }
  THostLock(const THostLock&) = delete;
  THostLock& operator=(const THostLock&) = delete;

 private:
  TMutexHandle FHandle;
};

// One page read: its status, header block and body, and the texts a failure is reported with.
struct TPage {
  uint8_t Status = hsUnknown;
  uint32_t ErrorCode = 0;
  std::string Headers, Body;
  std::string TrustText;  // set when the trust rule refused to send the credentials

  bool Ok() const { return Status == hsAlive; }
  // The status's display name, or why the server was not trusted.
  std::string DisplayName() const {
    if (!TrustText.empty()) return TrustText;
    return std::string(Status < StatusNames.size() ? StatusNames[Status] : StatusNames[3]);
  }
  // The failure text: the HTTP reason for a server's refusal, else the display name.
  std::string FailText() const {
    if (Status == hsBad) return EsxiStatusLine(Headers);
    return DisplayName();
  }
  // The body cut to the marker and unescaped into text; false without the marker.
  bool Cut(const std::string& marker, std::string& text) const {
    text = Body;
    return CutAndUnescape(marker, text);
  }
};

// A page a loop over datastores or machines cannot do without: false with the error text
// "<request> request failed. " and the page's display name.
bool Received(const TPage& page, const char* request, std::string& errorText) {
  if (page.Ok()) return true;
  errorText = std::string(request) + " request failed. " + page.DisplayName();
  return false;
}

// The pages of one host under one set of credentials.
class TMobReader {
 public:
  TMobReader(const std::string& host, const std::string& user, const std::string& password,
             int32_t timeoutMs)
      : FHost(host) {
    // Plain GETs with the host's credentials; ESXi hosts mostly carry self-signed
    // certificates, so the certificate checks are relaxed and UrlFetch's trust rule decides
    // whether the credentials may go out.
    FFlags.Timeout = timeoutMs;
    FFlags.is302Ok = false;
    FFlags.AgentName = "Vireon";
    FFlags.PostMethod = false;
    FFlags.UserName = user;
    FFlags.Password = password;
    FFlags.IGNORE_CA_INVALID = FFlags.IGNORE_CERT_CN_INVALID = FFlags.IGNORE_CERT_DATE_INVALID =
        true;
    FFlags.ssl_Protocols = static_cast<uint32_t>(AgentSettings()->sslProto_MWare);
  }

  // A page by object id and optional property path.
  TPage Object(const std::string& moid, const std::string& path = {}) {
    return Link("/mob/?moid=" + moid, path);
  }
  // A page by its link as the VM folder page gives it.
  TPage Link(const std::string& link, const std::string& path = {}) {
    std::string url = "https://" + HostPart(FHost) + link;
    if (!path.empty()) url += "&doPath=" + path;
    TPage page;
    TUrlFlagsRec flags = FFlags;
    flags.TrustRefusal = &page.TrustText;
    page.Status = UrlFetch(url, flags, page.Headers, page.Body, page.ErrorCode);
    return page;
  }

 private:
  std::string FHost;
  TUrlFlagsRec FFlags;
};

// A reader that holds the host's lock for its whole life; its first page may follow at once.
class TLockedReader : public TMobReader {
 public:
  TLockedReader(const std::string& host, const std::string& user, const std::string& password,
                int32_t timeoutMs)
      : TMobReader(host, user, password, timeoutMs), FLock(host) {
    PagePause();
  }

 private:
  THostLock FLock;
};

// The checks on the host text every engine starts with; false with the error text.
bool HostAccepted(const std::string& host, std::string& errorText) {
  if (host.empty()) {
    errorText = "Host not specified";
    return false;
  }
  if (!ValidEsxiHost(host)) {
    errorText = kInvalidHostText;
    return false;
  }
  return true;
}

// Runs an engine's work on an accepted host; false with the error text, also with the text of
// an exception.
template <typename TWork>
bool RunEngine(const std::string& host, std::string& errorText, TWork&& work) {
  errorText.clear();
  if (!HostAccepted(host, errorText)) return false;
  try {
    return work();
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool Skipped(const std::string& skipList, const std::string& name) {
  if (skipList.empty()) return false;
  return Contains(LocaleLower(skipList), LocaleLower("\n" + name + "\n"));
}

// Reads the VM folder page into its machine list; false with the error text.
bool ReadMachines(TMobReader& reader, TGuestList& machines, std::string& errorText) {
  TPage folder = reader.Object("ha-folder-vm");
  if (!folder.Ok()) {
    errorText = folder.FailText();
    return false;
  }
  ParseMobLinks(folder.Body, machines);
  if (machines.empty()) {
    errorText = "no VM systems";
    return false;
  }
  return true;
}

// Reads the datacenter page and the ids of its datastores; false with the error text.
bool ReadDatastores(TMobReader& reader, TPage& centre, std::vector<std::string>& ids, char& form,
                    std::string& errorText) {
  centre = reader.Object("ha-datacenter");
  if (!centre.Ok()) {
    errorText = centre.FailText();
    return false;
  }
  ids = DatastoreIds(centre.Body, form);
  if (form == 0) {
    errorText = "no Datastores";
    return false;
  }
  return true;
}

// A tag's number, or 0 where the tag is missing or holds no number.
int64_t TagNumberOrZero(const std::string& tag, const std::string& page) {
  try {
    return HtmlTagNumber(tag, page);
  } catch (const EEsxiPage&) {
    return 0;
  }
}

// The end of an engine that picks one VM: false with the error text when none was seen.
bool VmSeen(const std::string& vmName, std::string& errorText) {
  if (!vmName.empty()) return true;
  errorText = "no VM info";
  return false;
}

// The free share in percent of a page's "capacity" and "freeSpace" tags; 0 for no capacity,
// negative values are an error.
double FreePercent(const std::string& page) {
  const int64_t capacity = HtmlTagNumber("capacity", page);
  const int64_t freeSpace = HtmlTagNumber("freeSpace", page);
  if (capacity == 0) return 0;
  const double percent = static_cast<double>(freeSpace) / static_cast<double>(capacity) * 100;
  if (percent < 0) throw EEsxiPage("negative free space");
  return percent;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Page readers

std::string HtmlTagText(const std::string& tag, const std::string& page) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const size_t start = page.find(open);
  const size_t end = page.find(close);
  if (start == std::string::npos || end == std::string::npos || end < start + open.size()) {
    throw EEsxiPage(tag + ": not found");
  }
  return page.substr(start + open.size(), end - start - open.size());
}

int64_t HtmlTagNumber(const std::string& tag, const std::string& page) {
  int64_t value = -1;
  if (!StrToIntStrict(HtmlTagText(tag, page), value) || value == -1) {
    throw EEsxiPage(tag + ": invalid value");
  }
  return value;
}

std::string HtmlClosingTagText(const std::string& tag, const std::string& page) {
  const size_t end = page.find("</" + tag + ">");
  const size_t gt =
      end == std::string::npos || end == 0 ? std::string::npos : page.rfind('>', end - 1);
  if (gt == std::string::npos) throw EEsxiPage(tag + ": not found");
  return page.substr(gt + 1, end - gt - 1);
}

bool SkipToMarker(const std::string& marker, std::string& page) {
  const size_t pos = page.find(marker);
  if (pos == std::string::npos) return false;
  page.erase(0, pos);
  return true;
}

void ParseMobLinks(const std::string& page, TGuestList& machines) {
  machines.clear();
  const std::string marker = kLinkMarker;
  size_t first = page.find(marker);
  if (first == std::string::npos) return;
  std::string text = page.substr(first);
  const size_t table = text.find("</table>");
  if (table == std::string::npos) return;
  text.resize(table);
  const size_t hrefLen = std::char_traits<char>::length("<a href=\"");

  while (!text.empty()) {
    const size_t m = text.find(marker);
    const size_t gt = text.find('>');
    if (m == std::string::npos || gt == std::string::npos || gt <= m + hrefLen) break;
    // Up to the attribute's closing quote, which stands just before ">".
    std::string link = text.substr(m + hrefLen, gt - 1 - (m + hrefLen));
    if (link == kParentLink) break;
    const size_t a = text.find("</a>");
    const size_t td = text.find("</td>"), li = text.find("</li>");
    const size_t close = std::min(td, li);
    if (a == std::string::npos || close == std::string::npos || close < a) break;
    std::string name = TrimText(std::string_view(text).substr(a + 4, close - a - 4));
    if (name.size() >= 2 && name.front() == '(' && name.back() == ')') {
      name = name.substr(1, name.size() - 2);
    }
    machines.push_back({std::move(link), std::move(name)});
    text.erase(0, close + 4);
    SkipToMarker(marker, text);
  }
}

uint8_t ScanSensorRows(const std::string& page, std::string& name) {
  name.clear();
  auto row = [&](const std::string& colour) {
    const std::string head = "<td class=\"c2\">key</td><td class=\"c1\">string</td><td>";
    const size_t escaped = page.find(head + "&quot;" + colour + "&quot;</td></tr>");
    const size_t plain = page.find(head + "\"" + colour + "\"</td></tr>");
    return std::min(escaped, plain);
  };
  uint8_t status = 0;
  size_t found = row("red");
  if (found != std::string::npos) {
    status = hsBad;
  } else if ((found = row("yellow")) != std::string::npos) {
    status = hsWarning;
  }
  if (status == 0) return 0;
  name = "unknown numeric sensor";
  const std::string nameRow = "<tr><td class=\"c2\">name</td><td class=\"c1\">string</td><td>";
  const size_t at = page.find(nameRow, found + 1);
  if (at != std::string::npos) {
    const size_t start = at + nameRow.size();
    const size_t end = page.find("</td>", start);
    const std::string raw =
        end == std::string::npos ? page.substr(start, 60) : page.substr(start, end - start);
    name = StripQuotes(HtmlUnescape(raw));
  }
  return status;
}

std::vector<std::string> DatastoreIds(const std::string& page, char& form) {
  std::vector<std::string> ids;
  std::string refs = page;
  std::string element;
  form = 0;
  if (SkipToMarker("type=\"ArrayOfManagedObjectReference\"><ManagedObjectReference "
                   "type=\"Datastore\"",
                   refs)) {
    const size_t end = refs.find("</datastore>");
    if (end != std::string::npos) refs.resize(end);
    form = 'A';
    element = "ManagedObjectReference";
  } else if (SkipToMarker("<datastore type=\"Datastore\" xsi:type=\"ManagedObjectReference\">",
                          refs)) {
    form = 'B';
    element = "datastore";
  } else {
    return ids;
  }
  const std::string close = "</" + element + ">";
  while (!refs.empty()) {
    try {
      ids.push_back(HtmlClosingTagText(element, refs));
    } catch (const EEsxiPage&) {
      break;
    }
    const size_t next = refs.find(close);
    if (next == std::string::npos) {
      refs.clear();
    } else {
      refs.erase(0, next + close.size());
    }
  }
  return ids;
}

std::string EsxiStatusLine(const std::string& headers) {
  const std::string line = headers.substr(0, headers.find('\n'));
  // Words are runs of characters other than blank and TAB.
  auto isBlank = [](char ch) { return ch == ' ' || ch == '\t'; };
  size_t pos = 0, third = std::string::npos;
  int words = 0;
  while (pos < line.size()) {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    if (pos >= line.size()) break;
    if (++words == 3) third = pos;
    while (pos < line.size() && !isBlank(line[pos])) ++pos;
  }
  if (words >= 3 && line.rfind("HTTP", 0) == 0) return line.substr(third, 255);
  return line;
}

std::string FormatByteSize(int64_t kb) {
  constexpr int64_t k = 1024;
  if (kb > 9 * k * k * k) return std::to_string(kb / (k * k * k)) + " TB";
  if (kb > 9 * k * k) return std::to_string(kb / (k * k)) + " GB";
  if (kb > 9 * k) return std::to_string(kb / k) + " MB";
  return std::to_string(kb) + " KB";
}

bool ValidEsxiHost(const std::string& host) { return ValidHostText(host); }

// ---------------------------------------------------------------------------------------------
// Engines

bool EsxiHealthStatus(const std::string& host, const std::string& user, const std::string& password,
                      int32_t timeoutMs, bool checkSensors, uint8_t& status, std::string& text) {
  status = hsUnknown;
  text.clear();
  if (!HostAccepted(host, text)) return false;
  try {
    TLockedReader reader(host, user, password, timeoutMs);
    TPage folder = reader.Object("ha-folder-vm");
    if (!folder.Ok()) {
      status = folder.Status == hsBad ? static_cast<uint8_t>(hsUnknown) : folder.Status;
      text = folder.Status == hsBad                                ? EsxiStatusLine(folder.Headers)
             : folder.Status == hsDead && folder.TrustText.empty() ? std::string()
                                                                   : folder.DisplayName();
      return false;
    }
    std::string page = folder.Body;
    if (!SkipToMarker("type=\"ManagedObjectReference\"", page)) {
      text = "MO counters not found";
      return false;
    }
    std::string config, overall;
    try {
      config = HtmlClosingTagText("configStatus", page);
      overall = HtmlClosingTagText("overallStatus", page);
    } catch (const EEsxiPage&) {
      text = "Counters not found (no VM installed?)";
      return false;
    }
    auto source = [&](const std::string& colour) -> std::string {
      if (overall == colour && config == colour) return "overall status, config status";
      if (overall == colour) return "overall status";
      if (config == colour) return "config status";
      return {};
    };
    if (overall == "red" || config == "red") {
      status = hsBad;
      text = source("red");
    } else if (overall == "yellow" || config == "yellow") {
      status = hsWarning;
      text = source("yellow");
    } else if (overall != "green" || config != "green") {
      status = hsUnknown;
      text = source("gray");
    } else {
      status = hsOk;
      if (checkSensors) {
        PagePause();
        TPage sensors = reader.Object("ha-host", kSensorPath);
        std::string name;
        if (sensors.Ok()) {
          if (uint8_t worst = ScanSensorRows(sensors.Body, name); worst != 0) {
            status = worst;
            text = name;
          }
        }
      }
    }
    return true;
  } catch (const std::exception& e) {
    status = hsUnknown;
    text = e.what();
    return false;
  }
}

bool EsxiHostUsage(const std::string& host, const std::string& user, const std::string& password,
                   int32_t timeoutMs, double& cpuPercent, double& memoryPercent,
                   std::string& errorText) {
  return RunEngine(host, errorText, [&] {
    TLockedReader reader(host, user, password, timeoutMs);
    // One summary page of the host cut to its type's marker; false with the error text.
    auto summary = [&](const char* path, const std::string& type, std::string& page) {
      TPage got = reader.Object("ha-host", path);
      if (!got.Ok()) {
        errorText = got.FailText();
        return false;
      }
      if (got.Cut("type=\"" + type + "\"", page)) return true;
      errorText = type + " not found";
      return false;
    };
    std::string page;
    if (!summary("summary.hardware", "HostHardwareSummary", page)) return false;
    const int64_t memorySize = HtmlTagNumber("memorySize", page);
    const int64_t cpuMhz = static_cast<int32_t>(HtmlTagNumber("cpuMhz", page));
    const int64_t threads = static_cast<int32_t>(HtmlTagNumber("numCpuThreads", page));

    PagePause();
    if (!summary("summary.quickStats", "HostListSummaryQuickStats", page)) return false;
    const int64_t memoryUsage = HtmlTagNumber("overallMemoryUsage", page);
    const int64_t cpuUsage = HtmlTagNumber("overallCpuUsage", page);
    if (memorySize == 0 || threads * cpuMhz == 0) {
      errorText = "Floating point division by zero";
      return false;
    }
    // In doubles: the usage in MiB times 2^20 can pass 64 bits on a page with an absurd value.
    memoryPercent =
        static_cast<double>(memoryUsage) * 1048576.0 / static_cast<double>(memorySize) * 100;
    cpuPercent = static_cast<double>(cpuUsage) / static_cast<double>(threads * cpuMhz) * 100;
    return true;
  });
}

bool EsxiDatastoreTest(const std::string& host, const std::string& user,
                       const std::string& password, const std::string& listText, int32_t timeoutMs,
                       double& lowestFree, std::string& name, std::string& url,
                       std::string& errorText) {
  name.clear();
  url.clear();
  return RunEngine(host, errorText, [&] {
    std::string list = listText;
    if (LocaleLower(list) == "all" || list == "*") list.clear();
    if (!list.empty()) list += ",";
    TLockedReader reader(host, user, password, timeoutMs);
    TPage centre;
    std::vector<std::string> ids;
    char form = 0;
    if (!ReadDatastores(reader, centre, ids, form, errorText)) return false;
    double lowest = kNoPercent;
    for (const std::string& id : ids) {
      if (!list.empty() && !Contains(list, id + ",")) continue;
      PagePause();
      TPage summary = reader.Object(id, "summary");
      if (!Received(summary, "Datastore", errorText)) return false;
      std::string page;
      if (summary.Cut(kDatastoreMarker, page)) {
        std::string dsName, dsUrl;
        double free = 0;
        try {
          dsName = Utf8ToCodePage(HtmlTagText("name", page), kCpAcp);
          dsUrl = HtmlTagText("url", page);
          free = FreePercent(page);
        } catch (const std::exception&) {
          errorText = "Invalid DataStore counters";
          return false;
        }
        if (free < lowest) {
          lowest = free;
          name = dsName;
          url = dsUrl;
        }
      }
      if (!list.empty()) {
        for (size_t at = list.find(id + ","); at != std::string::npos;
             at = list.find(id + ",", at)) {
          list.erase(at, id.size() + 1);
        }
        list = TrimText(list);
        if (list.empty()) break;
      }
    }
    bool ok = lowest != kNoPercent;
    if (ok) {
      lowestFree = lowest;
    } else {
      errorText = "no Datastore info";
    }
    if (list.find_first_not_of(", ") != std::string::npos) {
      ok = false;
      errorText = "Datastore not found (" + list.substr(0, list.size() - 1) + ")";
    }
    return ok;
  });
}

bool EsxiDatastoreList(const std::string& host, const std::string& user,
                       const std::string& password, bool details, int32_t timeoutMs,
                       std::vector<std::string>& lines, std::string& errorText) {
  lines.clear();
  return RunEngine(host, errorText, [&] {
    TLockedReader reader(host, user, password, timeoutMs);
    TPage centre;
    std::vector<std::string> ids;
    char form = 0;
    if (!ReadDatastores(reader, centre, ids, form, errorText)) return false;
    for (const std::string& id : ids) {
      if (details) {
        PagePause();
        TPage summary = reader.Object(id, "summary");
        if (!Received(summary, "Datastore", errorText)) return false;
        std::string page;
        if (!summary.Cut(kDatastoreMarker, page)) continue;
        std::string dsName;
        try {
          dsName = Utf8ToCodePage(HtmlTagText("name", page), kCpAcp);
          const int64_t capacityKb = HtmlTagNumber("capacity", page) / 1024;
          const int64_t freeSpace = HtmlTagNumber("freeSpace", page);
          const double free = capacityKb == 0 ? 0
                                              : static_cast<double>(freeSpace) / 1024 /
                                                    static_cast<double>(capacityKb) * 100;
          const std::string percent = capacityKb == 0 || free < 0
                                          ? std::string("???")
                                          : std::to_string(RoundHalfEven(free)) + "%";
          lines.push_back(id + "\t" + dsName + "\t" + FormatByteSize(capacityKb) + "\t" + percent);
        } catch (const std::exception&) {
          lines.push_back(id + "\t" + dsName + "\t???\t???");
        }
      } else {
        const std::string search = ">" + id + "</a>";
        std::string line = id;
        const size_t at = centre.Body.find(search);
        if (at != std::string::npos) {
          const std::string window = centre.Body.substr(at, 240);
          const size_t close = window.find(form == 'B' ? "</li>" : "</td>");
          if (close != std::string::npos && close >= search.size()) {
            std::string shown = Utf8ToCodePage(
                TrimText(std::string_view(window).substr(search.size(), close - search.size())),
                kCpAcp);
            if (shown.size() > 2 && shown.front() == '(' && shown.back() == ')') {
              shown = shown.substr(1, shown.size() - 2);
            }
            line += "\t" + shown;
          }
        }
        lines.push_back(line);
      }
    }
    if (lines.empty()) {
      errorText = "no Datastore info";
      return false;
    }
    return true;
  });
}

bool EsxiVmState(const std::string& host, const std::string& user, const std::string& password,
                 int32_t timeoutMs, const std::string& skipList, bool grayIsOk, bool checkPower,
                 std::string& vmName, uint8_t& status, std::string& errorText) {
  vmName.clear();
  status = hsUnknown;
  return RunEngine(host, errorText, [&] {
    TLockedReader reader(host, user, password, timeoutMs);
    TGuestList machines;
    if (!ReadMachines(reader, machines, errorText)) return false;
    std::string worst;
    for (const TGuestLink& vm : machines) {
      if (Skipped(skipList, vm.name)) continue;
      PagePause();
      TPage own = reader.Link(vm.link);
      if (!Received(own, "VMCapability", errorText)) return false;
      std::string page = own.Body;
      if (!SkipToMarker("type=\"VirtualMachineCapability\"", page)) continue;
      std::string heartbeat;
      try {
        heartbeat = HtmlClosingTagText("guestHeartbeatStatus", page);
      } catch (const EEsxiPage&) {
        errorText = "Invalid VM status";
        return false;
      }
      if (heartbeat == "red") {
        worst = "red";
        vmName = vm.name;
        break;
      }
      if (heartbeat == "yellow") {
        worst = "yellow";
        vmName = vm.name;
      } else if (heartbeat == "gray" && worst != "yellow") {
        worst = "gray";
        vmName = vm.name;
      } else if (vmName.empty()) {
        vmName = vm.name;
      }
      if (checkPower && heartbeat != "gray") {
        PagePause();
        TPage runtime = reader.Link(vm.link, kVmRuntimePath);
        std::string info;
        if (runtime.Ok() && runtime.Cut(kVmRuntimeMarker, info)) {
          try {
            if (HtmlTagText("powerState", info) != "poweredOn") {
              worst = "red";
              vmName = vm.name;
              break;
            }
          } catch (const EEsxiPage&) {
            // A runtime page without a power state leaves the heartbeat's verdict.
          }
        }
      }
    }
    if (!VmSeen(vmName, errorText)) return false;
    status = worst == "red"                 ? hsBad
             : worst == "yellow"            ? hsWarning
             : worst == "gray" && !grayIsOk ? hsUnknown
                                            : hsOk;
    return true;
  });
}

bool EsxiVmUsage(const std::string& host, const std::string& user, const std::string& password,
                 int32_t timeoutMs, const std::string& skipList, bool byCpu, std::string& vmName,
                 double& cpuPercent, double& memoryPercent, std::string& errorText) {
  vmName.clear();
  return RunEngine(host, errorText, [&] {
    TMobReader reader(host, user, password, timeoutMs);
    TGuestList machines;
    {
      // This check holds the host's lock around each page only, so that other checks of the
      // host can go on between the many pages of a large host.
      THostLock lock(host);
      PagePause();
      if (!ReadMachines(reader, machines, errorText)) return false;
    }
    auto page = [&](const TGuestLink& vm, const std::string& path) {
      PagePause();
      THostLock lock(host);
      return reader.Link(vm.link, path);
    };
    double bestCpu = -1.0, bestMemory = -1.0;
    for (const TGuestLink& vm : machines) {
      if (Skipped(skipList, vm.name)) continue;
      std::string text;
      TPage config = page(vm, "summary.config");
      if (!Received(config, "VMConfig", errorText)) return false;
      if (!config.Cut("type=\"VirtualMachineConfigSummary\"", text)) continue;
      const int64_t memorySize = TagNumberOrZero("memorySizeMB", text);
      if (memorySize <= 0) {
        errorText = "Invalid memory size";
        return false;
      }
      TPage runtime = page(vm, kVmRuntimePath);
      if (!Received(runtime, "VMruntime", errorText)) return false;
      if (!runtime.Cut(kVmRuntimeMarker, text)) continue;
      const int64_t cpuLimit = TagNumberOrZero("maxCpuUsage", text);
      if (cpuLimit <= 0) {
        errorText = "Invalid CPU limit";
        return false;
      }
      TPage stats = page(vm, "summary.quickStats");
      if (!Received(stats, "quickStats", errorText)) return false;
      if (!stats.Cut("type=\"VirtualMachineQuickStats\"", text)) continue;
      double memory = 0, cpu = 0;
      try {
        memory = static_cast<double>(HtmlTagNumber("guestMemoryUsage", text)) /
                 static_cast<double>(memorySize) * 100;
        cpu = static_cast<double>(HtmlTagNumber("overallCpuUsage", text)) /
              static_cast<double>(cpuLimit) * 100;
      } catch (const EEsxiPage&) {
        continue;
      }
      if ((!byCpu && memory > bestMemory) || (byCpu && cpu > bestCpu)) {
        bestMemory = memory;
        bestCpu = cpu;
        vmName = vm.name;
      }
    }
    if (!VmSeen(vmName, errorText)) return false;
    cpuPercent = bestCpu;
    memoryPercent = bestMemory;
    return true;
  });
}

bool EsxiVmDisks(const std::string& host, const std::string& user, const std::string& password,
                 int32_t timeoutMs, const std::string& skipList, std::string& vmName,
                 double& lowestFree, std::string& diskPath, std::string& errorText) {
  vmName.clear();
  diskPath.clear();
  return RunEngine(host, errorText, [&] {
    TLockedReader reader(host, user, password, timeoutMs);
    TGuestList machines;
    if (!ReadMachines(reader, machines, errorText)) return false;
    double lowest = kNoPercent;
    for (const TGuestLink& vm : machines) {
      if (Skipped(skipList, vm.name)) continue;
      PagePause();
      TPage disks = reader.Link(vm.link, "guest%2edisk");
      if (!Received(disks, "GuestDisk", errorText)) return false;
      std::string page = disks.Body;
      while (CutAndUnescape("type=\"GuestDiskInfo\"", page)) {
        std::string disk;
        double free = 0;
        try {
          disk = HtmlTagText("diskPath", page);
          free = FreePercent(page);
        } catch (const std::exception&) {
          errorText = "Invalid DiskInfo counters";
          return false;
        }
        if (free < lowest) {
          lowest = free;
          diskPath = disk;
          vmName = vm.name;
        }
        // On to the next disk: past the first character of this one's path tag.
        page.erase(0, page.find("diskPath") + 1);
      }
    }
    if (!VmSeen(vmName, errorText)) return false;
    lowestFree = lowest;
    return true;
  });
}

void SetEsxiPagePause(std::function<void(int32_t ms)> pause) {
  std::lock_guard<std::mutex> g(Hooks().Lock);
  Hooks().Pause = std::move(pause);
}

void SetEsxiTestPort(uint16_t port) {
  std::lock_guard<std::mutex> g(Hooks().Lock);
  Hooks().Port = port;
}

}  // namespace orvik
