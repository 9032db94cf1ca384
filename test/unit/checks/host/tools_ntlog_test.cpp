#include "checks/host/tools_ntlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include "checks/host/cmp_event_log.h"
#include "common/vr_basic.h"
#include "common/zt_str.h"
#include "core/agent_log.h"
#include "core/orvik_wqa.h"
#include "core/settings.h"
#include "platform/event_store.h"
#include "platform/os_sid.h"
#include "platform/registry.h"
#include "support/proc.h"

namespace orvik {
namespace {

using platform::TEventRecord;

// Registry values of the event sources, as the tests set them.
class TFakeRegistry : public platform::TRegistryStore {
 public:
  std::map<std::string, std::string> Values;  // "path|name" in lower case
  bool KeyExists(platform::THKey, const std::string& path) const override {
    for (const auto& [key, value] : Values) {
      if (key.rfind(LocaleLower(path) + "|", 0) == 0) return true;
    }
    return false;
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
    ApplyEventStoreSettings();
  }
  void TearDown() override {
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
                             const std::string& source = "") {
    std::string f = filter.empty() ? "0\n\n0\n\n0\n\n0\n11111\n" : filter;
    return "\n" + log + "\n" + source + "\n\n\n" + std::to_string(mode) + "\n" + stamp + "\n" +
           std::to_string(position) + "\n" + f + "\n\n\n\n0\n0\n0\n0\n";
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
  std::string reply;
  TTestHostRec host;
  // Line 25 asks for the newer interface.
  std::string newer = Request("System", 1, Stamp(T0), 0, "0\n\n0\n\n0\n\n0\n111111\n") + "1\n";
  HandleNTLog2(reply, newer, host);
  EXPECT_EQ(reply.substr(0, 30), "301\nCannot load wevtapi.dll. T");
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

TEST_F(EventLogTest, ListQueries) {
  Write("System",
        {Event(T0, 1, {}, u"Disk"), Event(T0, 2, {}, u"Atapi"), Event(T0, 3, {}, u"Disk")});
  Write("Application", {});
  std::string reply;
  HandleGetEventLogFiles(reply, "\n\n\n\n\n\n0\n");
  EXPECT_EQ(reply, "200\nApplication%0D%0ASystem%0D%0A");
  HandleGetEventLogSources(reply, "\nsystem\n\n\n\n\n\n0\n");
  EXPECT_EQ(reply, "200\nAtapi%0D%0ADisk%0D%0A");
  HandleGetEventLogFiles(reply, "faraway\n\n\n\n\n\n0\n");
  EXPECT_EQ(reply, "301\nCannot connect to remote registry");
  HandleGetEventLogSources(reply, "\nNoSuchLog\n\n\n\n\n\n0\n");
  EXPECT_EQ(reply, "301\n");
}

}  // namespace
}  // namespace orvik
