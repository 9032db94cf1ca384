#include "checks/host/event_log_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "checks/host/classic_event_reader.h"
#include "checks/host/host_config.h"
#include "checks/host/event_query_reader.h"
#include "common/server_vocabulary.h"
#include "common/name_resolution.h"
#include "common/text.h"
#include "core/agent_log.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "platform/event_query.h"
#include "platform/event_store.h"
#include "platform/host_paths.h"
#include "platform/os_sid.h"
#include "platform/registry.h"
#include "support/proc.h"
#include "../wmi/wmi_test_util.h"

namespace orvik {
namespace {

using platform::TEventRecord;

// Registry values of the event sources, as the tests set them.
class TFakeRegistry : public platform::TRegistryStore {
 public:
  std::map<std::string, std::string> Values;  // "path|name" in lower case
  std::vector<std::string> Keys;              // further keys, as written
  bool KeyExists(platform::THKey, const std::string& path) const override {
    for (const auto& [key, value] : Values) {
      if (key.rfind(LocaleLower(path) + "|", 0) == 0) return true;
    }
    for (const auto& key : Keys) {
      if (LocaleLower(key + "\\").rfind(LocaleLower(path) + "\\", 0) == 0) return true;
    }
    return false;
  }
  std::vector<std::string> SubKeys(platform::THKey, const std::string& path) const override {
    std::vector<std::string> names;
    const std::string prefix = LocaleLower(path) + "\\";
    for (const auto& key : Keys) {
      if (LocaleLower(key).rfind(prefix, 0) != 0) continue;
      std::string name = key.substr(prefix.size());
      name = name.substr(0, name.find('\\'));
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
  }
  std::optional<platform::TRegValue> ReadValue(platform::THKey, const std::string& path,
                                               const std::string& name) const override {
    auto it = Values.find(LocaleLower(path + "|" + name));
    if (it == Values.end()) return std::nullopt;
    platform::TRegValue v;
    v.FType = platform::TRegValueType::String;
    v.FText = it->second;
    return v;
  }
};

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAgentSettings s;
    s.EventStoreFolder = store.Path();
    PublishAgentSettings(s);
    SetProgramFolder(program.Path());
    registry = std::make_shared<TFakeRegistry>();
    platform::SetRegistryStore(registry);
    // As in the agent: this machine's other names reach its own registry through a connection.
    platform::SetRegistryConnector(
        [this](const std::string& machine) -> std::shared_ptr<const platform::TRegistryStore> {
          return IsLocalMachineName(machine) ? registry : nullptr;
        });
    platform::SetHostPathSource(HostPathConfigFromIni);  // this machine's names, as in the agent
    ApplyEventStoreSettings();
  }
  void TearDown() override {
    platform::SetHostPathSource(nullptr);
    platform::SetRegistryConnector(nullptr);
    platform::SetRegistryStore(nullptr);
    PublishAgentSettings(TAgentSettings());
  }

  void Source(const std::string& log, const std::string& source, const std::string& eventFile,
              const std::string& paramFile = "") {
    const std::string key = "system\\currentcontrolset\\services\\eventlog\\" + log + "\\" + source;
    registry->Values[LocaleLower(key + "|EventMessageFile")] = eventFile;
    if (!paramFile.empty())
      registry->Values[LocaleLower(key + "|ParameterMessageFile")] = paramFile;
  }

  static TEventRecord Event(uint32_t time, uint32_t id, std::vector<std::u16string> strings = {},
                            const std::u16string& source = u"Disk",
                            uint16_t type = platform::EVENTLOG_ERROR_TYPE) {
    TEventRecord r;
    r.FTimeGenerated = time;
    r.FTimeWritten = time;
    r.FEventID = id;
    r.FEventType = type;
    r.FSource = source;
    r.FComputer = u"HOST1";
    r.FStrings = std::move(strings);
    return r;
  }

  void Write(const std::string& log, std::vector<TEventRecord> records) {
    ASSERT_EQ(platform::AppendEvents(store.File(log + ".evt"), records), platform::kEvtOk);
  }

  // The local stamp of a time in seconds since 1970.
  static std::string Stamp(uint32_t time) {
    return DateTimeToStamp(UtcToLocal(25569.0 + time / 86400.0));
  }

  // A request of the classic interface with one filter (any event) unless told.
  static std::string Request(const std::string& log, int mode, const std::string& stamp,
                             int64_t position, const std::string& filter = "",
                             const std::string& source = "", bool newer = false) {
    std::string f = filter.empty() ? "0\n\n0\n\n0\n\n0\n111111\n" : filter;
    return "\n" + log + "\n" + source + "\n\n\n" + std::to_string(mode) + "\n" + stamp + "\n" +
           std::to_string(position) + "\n" + f + "\n\n\n\n0\n0\n0\n0\n" + (newer ? "1\n" : "0\n");
  }
  // The same through the newer interface.
  static std::string NewerRequest(const std::string& log, int mode, const std::string& stamp,
                                  int64_t position, const std::string& filter = "",
                                  const std::string& source = "") {
    return Request(log, mode, stamp, position, filter, source, true);
  }

  static std::string Run(const std::string& params) {
    std::string reply;
    TTestHostRec host;
    HandleNTLog2(reply, params, host);
    return reply;
  }

  // The reply without its elapsed-time line (line `msLine`).
  static std::string WithoutMs(const std::string& reply, int msLine) {
    std::string out;
    int line = 1;
    size_t at = 0;
    while (at <= reply.size()) {
      size_t lf = reply.find('\n', at);
      std::string part = reply.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
      out += line == msLine ? "<ms>" : part;
      if (lf == std::string::npos) break;
      out += "\n";
      at = lf + 1;
      ++line;
    }
    return out;
  }

  test::TempDir store{"orvik-evstore"}, program{"orvik-evprog"};
  std::shared_ptr<TFakeRegistry> registry;
};

constexpr uint32_t T0 = 1700000000;

TEST_F(EventLogTest, FirstCheckAndEmptyLog) {
  Write("System", {Event(T0, 1), Event(T0 + 10, 2)});
  EXPECT_EQ(WithoutMs(Run(Request("System", 1, "30121899000000", 0)), 5),
            "200\n0\n1\n" + Stamp(T0 + 10) + "\n<ms>\n0");
  Write("Empty", {});
  EXPECT_EQ(WithoutMs(Run(Request("Empty", 2, "01012024000000", 7)), 5),
            "200\n0\n0\n30121899000000\n<ms>\n0");
}

TEST_F(EventLogTest, ModesCountAndMoveThePosition) {
  Source("System", "Disk", program.Write("disk.cat", "11=Bad block on %1.\n"));
  Write("System", {Event(T0, 11, {u"d0"}), Event(T0 + 10, 11, {u"d1"}), Event(T0 + 20, 12),
                   Event(T0 + 30, 11, {u"d3"}), Event(T0 + 40, 11, {u"d4"})});
  const std::string idFilter = "0\n\n1\n%0D%0A11%0D%0A\n0\n\n0\n11111\n";
  const std::string since = Stamp(T0 + 5);
  auto details = [&](uint32_t time, const std::string& text) {
    return Stamp(time) + "\nDisk\nHOST1\n-\n1\n11\n" + text + "\n1";
  };
  // Mode 1: the oldest new match, one per check, the total telling how many wait.
  EXPECT_EQ(WithoutMs(Run(Request("System", 1, since, 0, idFilter)), 13),
            "200\n3\n1\n" + Stamp(T0 + 10) + "\n" + details(T0 + 10, "Bad block on d1.") +
                "\n<ms>\n0\n3\n0");
  EXPECT_EQ(WithoutMs(Run(Request("System", 1, Stamp(T0 + 10), 1, idFilter)), 13),
            "200\n2\n3\n" + Stamp(T0 + 30) + "\n" + details(T0 + 30, "Bad block on d3.") +
                "\n<ms>\n0\n2\n0");
  // Mode 2: the newest match's text; the total says 1, the counter the real number.
  EXPECT_EQ(WithoutMs(Run(Request("System", 2, since, 0, idFilter)), 13),
            "200\n1\n4\n" + Stamp(T0 + 40) + "\n" + details(T0 + 40, "Bad block on d4.") +
                "\n<ms>\n0\n3\n0");
  // Mode 0: the first match, counters untouched.
  EXPECT_EQ(WithoutMs(Run(Request("System", 0, since, 0, idFilter)), 13),
            "200\n1\n4\n" + Stamp(T0 + 40) + "\n" + details(T0 + 40, "Bad block on d4.") +
                "\n<ms>\n0\n0\n0");
  // Nothing new.
  EXPECT_EQ(WithoutMs(Run(Request("System", 2, Stamp(T0 + 40), 4, idFilter)), 5),
            "200\n0\n4\n" + Stamp(T0 + 40) + "\n<ms>\n0");
}

TEST_F(EventLogTest, EventTextShowsTheFullIdentifierAndTheUser) {
  TEventRecord e = Event(T0 + 10, 0x40001B7C, {u"Spooler", u"running"}, u"Service Control Manager",
                         platform::EVENTLOG_INFORMATION_TYPE);
  e.FSid = platform::UserSid(0);
  Write("System", {Event(T0, 1), e});
  const std::string filter = "0\n\n1\n%0D%0A7036%0D%0A\n0\n\n0\n11111\n";
  std::string reply = Run(Request("System", 2, Stamp(T0), 0, filter));
  EXPECT_NE(reply.find("\nService Control Manager\nHOST1\nSYSTEM\n4\n1073748860\n"
                       "Message not found.  Insertion strings:Spooler, running\n1\n"),
            std::string::npos)
      << reply;
}

// A message the catalogs lack comes from WMI when the request asks for it: with the account of
// the second block when line 4 is empty, and with the code page WMI found in the reply.
TEST_F(EventLogTest, WmiMessageFallbackTakesTheSecondAccountAndReportsItsCodePage) {
  test::TempDir far{"orvik-evfar"};
  platform::SetEventStoreMachine("winhost", far.Path());
  std::vector<TEventRecord> events = {Event(T0, 7, {u"d4"})};
  ASSERT_EQ(platform::AppendEvents(far.File("System.evt"), events), platform::kEvtOk);
  auto wmi = test::TWmiFixtureScope::Text(R"json({"hosts": {"winhost": {"namespaces": {
      "root\\cimv2": {"classes": {
        "Win32_OperatingSystem": {"instances": [{"CodeSet": "1251"}]},
        "Win32_NTLogEvent": {"instances": [
          {"Logfile": "System", "RecordNumber": 1, "Message": "Disk d4 failed (WMI)"},
          {"Logfile": "System", "RecordNumber": 2, "Message": "another"}]}}}}}}})json");
  for (const char* newer : {"0", "1"}) {
    SCOPED_TRACE(newer);
    // Line 1 machine, 2 log, 4-5 no account, 6 mode 2, 7-8 since before the event, 9-16 any
    // event, 17-21 the second account, 22 no second filter, 23 WMI on, 24 code page unknown.
    const std::string request = "winhost\nSystem\n\n\n\n2\n" + Stamp(T0 - 10) +
                                "\n0\n0\n\n0\n\n0\n\n0\n111111\nadmin\npw\n\n\n0\n0\n1\n0\n" +
                                newer + "\n";
    const std::string reply = Run(request);
    EXPECT_NE(reply.find("\nDisk d4 failed (WMI)\n1\n"), std::string::npos) << reply;
    const std::vector<std::string> lines = [&] {
      std::vector<std::string> out;
      for (size_t at = 0, lf; at <= reply.size(); at = lf + 1) {
        lf = reply.find('\n', at);
        out.push_back(reply.substr(at, lf == std::string::npos ? lf : lf - at));
        if (lf == std::string::npos) break;
      }
      return out;
    }();
    ASSERT_EQ(lines.size(), 16u) << reply;
    EXPECT_EQ(lines[13], "1251") << reply;
    ASSERT_FALSE(wmi.Backend().Connections().empty());
    EXPECT_EQ(wmi.Backend().Connections().back().FUser, "admin");
    EXPECT_EQ(wmi.Backend().Connections().back().FPassword, "pw");
  }
  platform::SetEventStoreMachine("winhost", "");
}

TEST_F(EventLogTest, RequestErrors) {
  Write("System", {Event(T0, 1)});
  struct Case {
    std::string params;
    std::string reply;
  };
  std::string badFlags = Request("System", 1, Stamp(T0), 0, "0\n\n0\n\n0\n\n0\n1111\n");
  const Case cases[] = {
      {Request("System", 3, Stamp(T0), 0), "501\nWrong parameter"},
      {Request("System", 1, "3112", 0), "301\ninvalid date"},
      {Request("System", 1, "99999999", 0), "501\nWrong parameter"},
      {Request("System", 1, Stamp(T0), 0, "x\n\n0\n\n0\n\n0\n11111\n"), "501\nWrong parameter"},
      {badFlags, "501\nWrong parameter"},
      {Request("Absent", 1, Stamp(T0), 0),
       "301\nSystem Error.  Code: 2.%0D%0ANo such file or directory"},
      {Request("file:" + store.Write("junk.evt", std::string(100, 'x')), 1, Stamp(T0), 0),
       "301\nSystem Error.  Code: 1500.%0D%0AThe event log file is corrupted."},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.params), c.reply) << c.params;
}

TEST_F(EventLogTest, DamagedRecordGivesTheReadError) {
  Write("System", {Event(T0, 1), Event(T0 + 10, 2)});
  // The header counts a record the file does not hold.
  std::string path = store.File("System.evt");
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  fseek(f, 24, SEEK_SET);
  unsigned char next[4] = {4, 0, 0, 0};
  fwrite(next, 1, 4, f);
  fclose(f);
  EXPECT_EQ(Run(Request("System", 2, Stamp(T0), 0)),
            "301\nSystem Error.  Code: 1500.%0D%0AThe event log file is corrupted.");
}

TEST_F(EventLogTest, MessageTexts) {
  const std::string dlls = program.Path() + "/EventLogDlls";
  ASSERT_EQ(mkdir(dlls.c_str(), 0700), 0);
  program.Write("EventLogDlls/app.cat", "5=Local copy: %1 and %2%n\n");
  program.Write("params.cat", "1538=Enabled%nmore\n");
  Source("Application", "App", "/nowhere/app.cat");
  Source("Application", "Three", program.Path() + "/three.cat");
  program.Write("three.cat", "7=Needs %1, %2 and %3\n8=Access %1\n");
  Source("Application", "Param", program.Path() + "/three.cat", program.Path() + "/params.cat");
  Write("Application",
        {Event(T0, 5, {u"a", u"b"}, u"App"), Event(T0, 7, {u"x", u"y"}, u"Three"),
         Event(T0, 9, {u"p", u"q"}, u"Missing"), Event(T0, 8, {u"%%1538 and %%99"}, u"Param"),
         Event(T0, 9, {}, u"Missing")});
  TNTEventLog log;
  log.SetLog("Application");
  log.Open();
  const std::u16string expected[] = {
      u"Local copy: a and b\r\n",
      u"Not enough insertion data for the message (three.cat). Msg template \"Needs %1, %2 and "
      u"%3\"",
      u"Message not found.  Insertion strings:p, q",
      u"Access Enabled and %%99",
      u"",
  };
  for (int i = 0; i < 5; ++i) {
    log.ReadEvent(i);
    EXPECT_EQ(WideToUtf8(log.MessageText()), WideToUtf8(expected[i])) << i;
  }
}

TEST_F(EventLogTest, RecordCacheAndUserNames) {
  std::vector<TEventRecord> records;
  for (uint32_t i = 0; i < 70; ++i) records.push_back(Event(T0 + i, i));
  records[1].FSid = platform::UserSid(getuid());
  records[2].FSid = platform::UserSid(0);
  records[3].FSid = std::string("\x01\x01\x00\x00\x00\x00\x00\x05\x07\x00\x00\x00", 12);
  Write("Big", records);
  TNTEventLog log;
  log.SetLog("Big");
  log.Open();
  log.ReadEvent(5);
  log.ReadEvent(5);
  EXPECT_EQ(log.RawReads(), 1u);
  for (int i = 6; i < 69; ++i) log.ReadEvent(i);  // 64 positions in all
  log.ReadEvent(5);
  EXPECT_EQ(log.RawReads(), 64u);  // position 5 is still cached
  log.ReadEvent(69);               // the 65th evicts the least recently used
  log.ReadEvent(6);
  EXPECT_EQ(log.RawReads(), 66u);

  log.ReadEvent(0);
  EXPECT_EQ(log.UserName(), u"-");
  log.ReadEvent(1);
  EXPECT_FALSE(log.UserName().empty());
  EXPECT_EQ(log.UserName().find(u'\\'), std::u16string::npos);  // a local account alone
  log.ReadEvent(2);
  EXPECT_EQ(log.UserName(), u"SYSTEM");
  log.ReadEvent(3);
  EXPECT_EQ(log.UserName(), u"n/a");
}

TEST(EventFilter, QueryTexts) {
  TNTLogFilter f1, f2;
  f1.CheckEventType = ecmAnyFromList;
  f1.EvTypeList = 0x06;  // levels 1 and 2
  const std::string query = BuildEventQueryXml("", "System", 0, f1, false, f2);
  const size_t at = query.find("Id=\"") + 4;
  const std::string id = query.substr(at, query.find('"', at) - at);
  EXPECT_EQ(query, "<QueryList><Query Id=\"" + id +
                       "\" Path=\"System\"><Select Path=\"System\">*[System[(Level=1 or "
                       "Level=2)]]</Select></Query></QueryList>");
  EXPECT_EQ(BuildEventQueryXml("", "System", 0, TNTLogFilter(), false, f2), "*");
  EXPECT_EQ(BuildEventQueryXml("App*", "System", 0, TNTLogFilter(), false, f2), "*");

  TNTLogFilter ids;
  ids.CheckEventID = ecmAnyFromList;
  ids.EvIDList = "\r\n7036\r\nx1\r\n12\r\n";
  std::string q = BuildEventQueryXml("A\"<b", "Sys", 40, ids, false, f2);
  EXPECT_NE(q.find("*[System[Provider[@Name=\"A&quot;&lt;b\"] and (EventRecordID >= 40) and "
                   "(EventID=7036 or EventID=12)]]"),
            std::string::npos)
      << q;
  // A second filter without an identifier condition leaves the identifiers to the agent.
  f2.CheckEventID = ecmAny;
  EXPECT_EQ(BuildEventQueryXml("", "Sys", 0, ids, true, f2), "*");
}

TEST_F(EventLogTest, FiltersOnTheCurrentEvent) {
  Source("Application", "MyApp", program.Write("my.cat", "100=Disk full on %1\n"));
  TEventRecord e = Event(T0, 100, {u"C:"}, u"MyApp", platform::EVENTLOG_WARNING_TYPE);
  TEventRecord success = Event(T0, 100, {u"C:"}, u"MyApp", platform::EVENTLOG_SUCCESS);
  Write("Application", {e, success});
  TNTEventLog log;
  log.SetLog("Application");
  log.Open();
  struct Case {
    const char* what;
    std::string source;
    TNTLogFilter filter;
    int position;
    bool match;
  };
  auto filter = [](auto set) {
    TNTLogFilter f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"prefix source", "mya*", {}, 0, true},
      {"other prefix", "app*", {}, 0, false},
      {"whole source in any case", "MYAPP", {}, 0, true},
      {"computer between CR LF", "", filter([](TNTLogFilter& f) {
         f.CheckEventComp = ecmAnyFromList;
         f.EvCompList = "\r\nhost1\r\n";
       }),
       0, true},
      {"computer without CR LF", "", filter([](TNTLogFilter& f) {
         f.CheckEventComp = ecmAnyFromList;
         f.EvCompList = "HOST1";
       }),
       0, false},
      {"type warning", "", filter([](TNTLogFilter& f) {
         f.CheckEventType = ecmAnyFromList;
         f.EvTypeList = 0x02;
       }),
       0, true},
      {"success never passes a type check", "", filter([](TNTLogFilter& f) {
         f.CheckEventType = ecmAnyFromList;
         f.EvTypeList = 0x1F;
       }),
       1, false},
      {"all phrases, same case", "", filter([](TNTLogFilter& f) {
         f.CheckEventDescr = ecmAllFromList;
         f.EvDescrList = "Disk full\r\nC:";
       }),
       0, true},
      {"all phrases, one missing", "", filter([](TNTLogFilter& f) {
         f.CheckEventDescr = ecmAllFromList;
         f.EvDescrList = "Disk full\r\ndisk";
       }),
       0, false},
      {"except a phrase", "", filter([](TNTLogFilter& f) {
         f.CheckEventDescr = ecmExceptList;
         f.EvDescrList = "full";
       }),
       0, false},
      {"phrases keep their blanks", "", filter([](TNTLogFilter& f) {
         f.CheckEventDescr = ecmAnyFromList;
         f.EvDescrList = " Disk\r\nC: \r\n";
       }),
       0, false},
      {"a blank inside the text", "", filter([](TNTLogFilter& f) {
         f.CheckEventDescr = ecmAnyFromList;
         f.EvDescrList = "\r\n on C:";
       }),
       0, true},
  };
  for (const Case& c : cases) {
    log.ReadEvent(c.position);
    bool wmiFailed = false;
    EXPECT_EQ(EventMatchesFilter(c.filter, "", c.source, "Application", "", "", &log, nullptr, 0,
                                 false, wmiFailed),
              c.match)
        << c.what;
  }
}

// The classic list queries read the registry's EventLog keys, not the event store: a log of the
// store without a key is not listed, and a source that never wrote an event is.
TEST_F(EventLogTest, ClassicListQueriesReadTheRegistry) {
  Write("System",
        {Event(T0, 1, {}, u"Disk"), Event(T0, 2, {}, u"Atapi"), Event(T0, 3, {}, u"Disk")});
  Write("Scratch", {Event(T0, 1, {}, u"Disk")});
  const std::string root = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  registry->Keys = {root + "Application", root + "System\\Disk", root + "System\\Quiet",
                    root + "Security"};
  std::string reply;
  HandleGetEventLogFiles(reply, "\n\n\n\n\n\n0\n");
  EXPECT_EQ(reply, "200\nApplication%0D%0ASystem%0D%0ASecurity%0D%0A");
  HandleGetEventLogSources(reply, "\nsystem\n\n\n\n\n\n0\n");
  EXPECT_EQ(reply, "200\nDisk%0D%0AQuiet%0D%0A");
  HandleGetEventLogSources(reply, "\nApplication\n\n\n\n\n\n0\n");
  EXPECT_EQ(reply, "200\n");
  HandleGetEventLogSources(reply, "\nScratch\n\n\n\n\n\n0\n");
  EXPECT_EQ(reply, "301\n");
  // Other machines go through a registry connection: none here, then one to this store.
  HandleGetEventLogFiles(reply, "faraway\n\n\n\n\n\n0\n");
  EXPECT_EQ(reply, "301\nCannot connect to remote registry");
  platform::SetRegistryConnector(
      [this](const std::string& machine) -> std::shared_ptr<const platform::TRegistryStore> {
        return machine == "faraway" ? registry : nullptr;
      });
  HandleGetEventLogSources(reply, "\\\\faraway\nSystem\n\n\n\n\n\n0\n");
  EXPECT_EQ(reply, "200\nDisk%0D%0AQuiet%0D%0A");
  // "127.0.0.1" reads the sources through a connection too, which this connector refuses.
  HandleGetEventLogSources(reply, "127.0.0.1\nSystem\n\n\n\n\n\n0\n");
  EXPECT_EQ(reply, "301\nCannot connect to remote registry");
  HandleGetEventLogFiles(reply, "127.0.0.1\n\n\n\n\n\n0\n");
  EXPECT_EQ(reply, "200\nApplication%0D%0ASystem%0D%0ASecurity%0D%0A");
}

// Records the calls of the newer interface and fails those it is told to.
class TEvtCalls {
 public:
  TEvtCalls() {
    platform::SetEvtFaultHook([this](std::string_view call) -> uint32_t {
      std::lock_guard<std::mutex> g(lock);
      calls.emplace_back(call);
      auto it = faults.find(std::string(call));
      if (it == faults.end() || it->second.empty()) return 0;
      uint32_t code = it->second.front();
      if (it->second.size() > 1 || !sticky) it->second.erase(it->second.begin());
      return code;
    });
  }
  ~TEvtCalls() {
    platform::SetEvtFaultHook(nullptr);
    UnloadEventApi();
  }
  size_t Count(const std::string& call) {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
  std::mutex lock;
  std::vector<std::string> calls;
  std::map<std::string, std::vector<uint32_t>> faults;  // the codes of the next calls
  bool sticky = false;                                  // the last code stays
};

// Every name the host tests take for this machine reaches its logs through both interfaces and
// the list query, also "127." addresses other than 127.0.0.1, "." and the machine's address.
TEST_F(EventLogTest, OtherNamesOfThisMachineReachItsLogs) {
  Write("System", {Event(T0, 1)});
  registry->Keys = {"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System"};
  TEvtCalls evt;
  for (const std::string& machine : {std::string("127.0.0.5"), std::string("."),
                                     std::string("\\\\127.0.0.5"), IPToStr(GetLocalIP())}) {
    SCOPED_TRACE(machine);
    ASSERT_TRUE(IsLocalMachineName(machine));
    EXPECT_EQ(WithoutMs(Run(machine + Request("System", 1, "30121899000000", 0)), 5),
              "200\n0\n0\n" + Stamp(T0) + "\n<ms>\n0");
    EXPECT_EQ(WithoutMs(Run(machine + NewerRequest("System", 1, "30121899000000", 0)), 5),
              "200\n0\n2\n" + Stamp(T0) + "\n<ms>\n0");
    for (const char* newer : {"0", "1"}) {
      std::string reply;
      HandleGetEventLogFiles(reply, machine + "\n\n\n\n\n\n" + newer + "\n");
      EXPECT_EQ(reply, "200\nSystem%0D%0A") << newer;
    }
  }
}

TEST_F(EventLogTest, NewerReaderSessionsAndRetries) {
  Write("System", {Event(T0, 1)});
  TEvtCalls evt;
  TVistaEventLog log;
  log.SetChannel("System");
  std::vector<int> pauses;
  log.Pause = [&](int ms) { pauses.push_back(ms); };
  // This machine's names open no session; the same name in capitals does.
  for (const char* local : {"", "localhost", "127.0.0.1", "\\\\localhost"}) {
    log.SetServer(local);
    EXPECT_EQ(log.NextRecordNo(), 2u) << local;
  }
  EXPECT_EQ(evt.Count("EvtOpenSession"), 0u);
  log.SetServer("\\\\LOCALHOST");
  EXPECT_EQ(log.Server(), "LOCALHOST");
  EXPECT_EQ(log.NextRecordNo(), 2u);
  log.SetServer("LOCALHOST");
  log.SetServer("\\\\LOCALHOST");
  EXPECT_EQ(log.NextRecordNo(), 2u);
  EXPECT_EQ(evt.Count("EvtOpenSession"), 1u);
  log.SetUser("admin");  // a new account opens the session again
  EXPECT_EQ(log.NextRecordNo(), 2u);
  EXPECT_EQ(evt.Count("EvtOpenSession"), 2u);
  log.SetServer("faraway");
  try {
    log.NextRecordNo();
    ADD_FAILURE() << "no error";
  } catch (const EVistaEvtError& e) {
    EXPECT_EQ(e.WinErrorCode, 1722u);
    EXPECT_STREQ(e.what(), "Cannot open session. The RPC server is unavailable.");
  }

  // A stale handle: Retries attempts, 20 ms before and after each new session.
  struct Case {
    int retries;
    size_t attempts;
    std::vector<int> pauses;
  };
  log.SetServer("");
  evt.sticky = true;
  for (const Case& c : {Case{2, 2, {20, 20}}, Case{0, 1, {}}, Case{3, 3, {20, 20, 20, 20}}}) {
    const size_t before = evt.Count("EvtQuery");
    pauses.clear();
    evt.faults["EvtQuery"] = {6};
    log.Retries = c.retries;
    try {
      log.QueryLog("*", 0);
      ADD_FAILURE() << "no error";
    } catch (const EVistaEvtError& e) {
      EXPECT_STREQ(e.what(), "Cannot query log. The handle is invalid.");
      EXPECT_EQ(e.WinErrorCode, 6u);
    }
    EXPECT_EQ(evt.Count("EvtQuery") - before, c.attempts) << c.retries;
    EXPECT_EQ(pauses, c.pauses) << c.retries;
  }
  // A stale handle that heals on the second attempt; one time-out of EvtNext is tried again.
  evt.sticky = false;
  evt.faults["EvtQuery"] = {6};
  evt.faults["EvtNext"] = {platform::kEvtTimeout};
  log.Retries = 2;
  log.QueryLog("*", 0);
  EXPECT_TRUE(log.NextEvent());
  EXPECT_EQ(log.RecordNumber(), 1u);
  evt.faults["EvtNext"] = {platform::kEvtTimeout, platform::kEvtTimeout};
  EXPECT_THROW(log.NextEvent(), EVistaEvtError);
  // Only the queries the check writes.
  try {
    log.QueryLog("*[System[Level=1]]", 0);
    ADD_FAILURE() << "no error";
  } catch (const EVistaEvtError& e) {
    EXPECT_STREQ(e.what(), "Cannot query log. The specified query is invalid.");
    EXPECT_EQ(e.WinErrorCode, 15001u);
  }
}

TEST_F(EventLogTest, NewerReaderRendersEvents) {
  Source("System", "Disk",
         program.Write("disk.cat", "1073741835=Bad block on %1.%n\n12=Needs %1 and %2\n"));
  TEventRecord audit = Event(T0 + 2, 4625, {}, u"Security", platform::EVENTLOG_AUDIT_FAILURE);
  audit.FSid = platform::UserSid(0);
  TEventRecord success = Event(T0 + 3, 12, {u"one"}, u"Disk", platform::EVENTLOG_SUCCESS);
  Write("System",
        {Event(T0, 0x4000000B, {u"d\u00e9v\u4e00"}), Event(T0 + 1, 99, {u"x"}), audit, success});
  TEvtCalls evt;
  TVistaEventLog log;
  log.SetChannel("System");
  log.SetLastEventsOnTop(true);
  log.QueryLog("*", 0);
  struct Expected {
    uint64_t record;
    uint32_t id;
    int level;
    const char* user;
    std::u16string message;
  };
  const Expected expected[] = {
      {4, 12, 4, "-", u"Message not found.  Insertion strings:"},         // too few inserts
      {3, 4625, 0, "SYSTEM", u"Message not found.  Insertion strings:"},  // no publisher
      {2, 99, 2, "-", u"Message not found.  Insertion strings:"},         // no such message
      {1, 11, 2, "-", u"Bad block on d\u00e9v?.\r\n"},
  };
  for (const Expected& e : expected) {
    ASSERT_TRUE(log.NextEvent());
    EXPECT_EQ(log.RecordNumber(), e.record);
    EXPECT_EQ(log.EventID(), e.id);
    EXPECT_EQ(log.EventType(), e.level);
    EXPECT_EQ(log.RecChannel(), "System");
    EXPECT_EQ(WideToUtf8(log.UserName()), e.user);
    EXPECT_EQ(WideToUtf8(log.MessageText()), WideToUtf8(e.message)) << e.record;
    if (e.record == 3) {
      EXPECT_EQ(log.LastErrorMsg(),
                "Cannot get publisher metadata for publisher \"Security\". The publisher "
                "metadata cannot be found in the resource.");
    }
    if (e.record == 2) {
      EXPECT_EQ(log.LastErrorMsg().rfind("Cannot get event description. ", 0), 0u);
    }
  }
  EXPECT_FALSE(log.NextEvent());
  EXPECT_EQ(log.NextRecordNo(), 5u);
  Write("Empty", {});
  log.SetChannel("Empty");
  EXPECT_EQ(log.NextRecordNo(), 0u);

  // A log kept under an old name through a link reports the channel it really is.
  std::filesystem::create_symlink(store.File("System.evt"), store.File("Old.evt"));
  log.SetChannel("Old");
  try {
    log.NextRecordNo();
    ADD_FAILURE() << "no error";
  } catch (const EVistaEvtError& e) {
    EXPECT_STREQ(e.what(), "System provedes data from wrong log (System instead of Old");
  }
  log.SetChannel("");
  EXPECT_THROW(log.QueryLog("*", 0), EVistaEvtError);
}

TEST_F(EventLogTest, NewerInterfaceChecks) {
  Source("App", "Tape", program.Write("tape.cat", "42=Tape %1 failed\n"));
  Write("App", {Event(T0, 1, {u"a"}, u"Tape")});
  const std::string idFilter = "0\n\n1\n%0D%0A42%0D%0A\n0\n\n1\n001000\n";  // 42, level 2
  TEvtCalls evt;
  // The first check reports where the channel stands: the next record number.
  EXPECT_EQ(WithoutMs(Run(NewerRequest("App", 1, "30121899000000", 0, idFilter)), 5),
            "200\n0\n2\n" + Stamp(T0) + "\n<ms>\n0");
  Write("App", {Event(T0 + 10, 42, {u"1"}, u"Tape"), Event(T0 + 20, 42, {u"x"}, u"Other"),
                Event(T0 + 30, 42, {u"2"}, u"Tape", platform::EVENTLOG_WARNING_TYPE),
                Event(T0 + 40, 42, {u"3"}, u"Tape"), Event(T0 + 50, 42, {u"4"}, u"Tape")});
  auto details = [&](uint32_t time, const std::string& n) {
    return Stamp(time) + "\nTape\nHOST1\n-\n2\n42\nTape " + n + " failed\n1";
  };
  // Mode 1: the oldest match, one per check; the next position follows it.
  std::string stamp = Stamp(T0), position = "2";
  const char* tapes[] = {"1", "3", "4"};
  for (int check = 0; check < 3; ++check) {
    std::string reply = Run(NewerRequest("App", 1, stamp, std::stoll(position), idFilter, "Tape"));
    ASSERT_EQ(GetLineN(reply, 1, false), "200") << reply;
    EXPECT_EQ(GetLineN(reply, 2, false), std::to_string(3 - check)) << reply;
    EXPECT_EQ(GetLineN(reply, 11, false), std::string("Tape ") + tapes[check] + " failed");
    position = GetLineN(reply, 3, false);
    stamp = GetLineN(reply, 4, false);
  }
  EXPECT_EQ(position, "7");
  EXPECT_EQ(WithoutMs(Run(NewerRequest("App", 1, stamp, 7, idFilter, "Tape")), 5),
            "200\n0\n7\n" + Stamp(T0 + 50) + "\n<ms>\n0");
  // Mode 2: the newest match's text, the counters the real numbers, the position past the newest.
  EXPECT_EQ(WithoutMs(Run(NewerRequest("App", 2, Stamp(T0 + 5), 2, idFilter, "Tape*")), 13),
            "200\n1\n7\n" + Stamp(T0 + 10) + "\n" + details(T0 + 50, "4") + "\n<ms>\n0\n3\n0");
  // Mode 0: the first (newest) match; counters untouched.
  EXPECT_EQ(WithoutMs(Run(NewerRequest("App", 0, Stamp(T0 + 5), 2, idFilter, "Tape")), 13),
            "200\n1\n7\n" + Stamp(T0 + 50) + "\n" + details(T0 + 50, "4") + "\n<ms>\n0\n0\n0");
  // A query that brings events older than the last check.
  EXPECT_EQ(Run(NewerRequest("App", 2, Stamp(T0 + 45), 2, idFilter)),
            "301\nSystem query returns old events (" +
                ShortDateText(UtcToLocal(25569.0 + (T0 + 40) / 86400.0)) + " - " +
                ShortDateText(UtcToLocal(25569.0 + (T0 + 45) / 86400.0)) + ")");
  // Wrong channel, unknown channel, no binding.
  std::filesystem::create_symlink(store.File("App.evt"), store.File("Alias.evt"));
  EXPECT_EQ(Run(NewerRequest("Alias", 2, Stamp(T0), 2)),
            "301\nSystem provedes data from wrong log (App instead of Alias");
  EXPECT_EQ(Run(NewerRequest("Absent", 2, Stamp(T0), 2)),
            "301\nCannot query log. The specified channel could not be found.");
  UnloadEventApi();
  evt.faults["LoadLibrary"] = {126};
  EXPECT_EQ(Run(NewerRequest("App", 2, Stamp(T0), 2)).rfind("301\nCannot load wevtapi.dll. ", 0),
            0u);
  evt.faults["bind:EvtGetQueryInfo"] = {127};  // an entry point missing: no text
  EXPECT_EQ(Run(NewerRequest("App", 2, Stamp(T0), 2)), "301\nCannot load wevtapi.dll. ");
  EXPECT_EQ(WithoutMs(Run(NewerRequest("App", 1, "30121899000000", 0)), 5),
            "200\n0\n7\n" + Stamp(T0 + 50) + "\n<ms>\n0");
}

TEST_F(EventLogTest, NewerInterfaceListQueries) {
  std::vector<TEventRecord> many;
  for (int i = 0; i < 400; ++i) {
    char name[16];
    snprintf(name, sizeof name, "P%03d", i);
    many.push_back(Event(T0, 1, {}, Utf8ToWide(name)));
  }
  Write("Busy", many);
  Write("Internet Explorer", {Event(T0, 1, {}, u"IE")});
  std::vector<TEventRecord> setup = {Event(T0, 1, {}, u"Setup")};
  ASSERT_EQ(platform::AppendEvents(platform::EventLogPath(store.Path() + "/", "Setup/Operational"),
                                   setup),
            platform::kEvtOk);
  store.Write("Broken.evt", "not a log");
  registry->Values[LocaleLower(
      "system\\currentcontrolset\\services\\eventlog\\Internet Explorer|OwningPublisher")] = "IE";
  TEvtCalls evt;
  std::string reply;
  HandleGetEventLogFiles(reply, "\n\n\n\n\n\n1\n");
  EXPECT_EQ(reply, "200\nBusy%0D%0AInternet Explorer%0D%0ASetup/Operational%0D%0A");
  HandleGetEventLogSources(reply, "\nBusy\n\n\n\n\n\n1\n");
  std::string expected = "200\n";
  for (size_t i = 0; i < 302; ++i) expected += WideToUtf8(many[i].FSource) + "%0D%0A";
  EXPECT_EQ(reply, expected + "EventLog%0D%0A");
  HandleGetEventLogSources(reply, "\nInternet Explorer\n\n\n\n\n\n1\n");
  EXPECT_EQ(reply, "200\nIE%0D%0A");
  HandleGetEventLogSources(reply, "\nAbsent\n\n\n\n\n\n1\n");
  EXPECT_EQ(reply, "301\n");
  HandleGetEventLogFiles(reply, "faraway\n\n\n\n\n\n1\n");
  EXPECT_EQ(reply, "301\nCannot open session. The RPC server is unavailable.");
  evt.faults["EvtOpenChannelEnum"] = {5};
  HandleGetEventLogFiles(reply, "\n\n\n\n\n\n1\n");
  EXPECT_EQ(reply.rfind("301\nCannot open channel list. ", 0), 0u);
}

TEST(EventLogLock, NamesPerMachineOrOne) {
  TAgentSettings s;
  for (int mode : {1, 2}) {
    s.VistaEvLogMode = mode;
    PublishAgentSettings(s);
    EXPECT_EQ(EventLogLockName("\\\\host1\\share"), mode == 2 ? "const" : "host1");
  }
  PublishAgentSettings(TAgentSettings());
}

}  // namespace
}  // namespace orvik
