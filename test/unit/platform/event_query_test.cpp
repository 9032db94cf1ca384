#include "platform/event_query.h"

#include <gtest/gtest.h>

#include "support/proc.h"

namespace orvik::platform {
namespace {

std::string Document(const std::string& condition, const std::string& path = "System") {
  return "<QueryList><Query Id=\"4711\" Path=\"" + path + "\"><Select Path=\"" + path +
         "\">*[System[" + condition + "]]</Select></Query></QueryList>";
}

TEventRecord Event(uint32_t id, uint16_t type, const std::u16string& source) {
  TEventRecord r;
  r.FTimeGenerated = 1700000000;
  r.FEventID = id;
  r.FEventType = type;
  r.FSource = source;
  r.FComputer = u"host1";
  return r;
}

TEST(EventQuery, AcceptsOnlyTheQueriesTheCheckWrites) {
  TEventQuery q;
  ASSERT_EQ(ParseEventQuery("*", q), kEvtOk);
  EXPECT_TRUE(q.All);
  ASSERT_EQ(ParseEventQuery(Document("Provider[@Name=\"A&amp;B &quot;x&quot;\"] and "
                                     "(EventRecordID >= 40) and (EventID=7036 or EventID=12) "
                                     "and (Level=1 or Level=2)",
                                     "Setup/Operational"),
                            q),
            kEvtOk);
  EXPECT_EQ(q.Path, "Setup/Operational");
  EXPECT_EQ(*q.Provider, u"A&B \"x\"");
  EXPECT_EQ(q.MinRecord, 40u);
  EXPECT_EQ(q.EventIds, (std::vector<std::vector<uint64_t>>{{7036, 12}}));
  EXPECT_EQ(q.Levels, (std::vector<std::vector<uint64_t>>{{1, 2}}));

  const char* const invalid[] = {
      "",
      "**",
      "*[System[Level=1]]",
      "<QueryList><Query Id=\"1\" Path=\"System\"><Select Path=\"Application\">*[System[(Level=1)"
      "]]</Select></Query></QueryList>",
      "<QueryList><Query Id=\"\" Path=\"System\"><Select Path=\"System\">*[System[(Level=1)]]"
      "</Select></Query></QueryList>",
      "(Task=1)",
      "(EventID=1 or Level=2)",
      "(EventID=)",
      "(EventID=99999999999999999999999)",
      "(Level=1) or (Level=2)",
      "(Level=1) and ",
      "Provider[@Name=\"a&nbsp;b\"]",
      "Provider[@Name=\"a\"] and Provider[@Name=\"b\"]",
      "(EventRecordID > 3)",
  };
  for (const char* text : invalid) {
    const std::string query =
        text[0] == '<' || text[0] == '*' || text[0] == '\0' ? std::string(text) : Document(text);
    EXPECT_EQ(ParseEventQuery(query, q), kEvtInvalidQuery) << query;
  }
  EXPECT_EQ(ParseEventQuery(Document("(Level=1)") + " ", q), kEvtInvalidQuery);
}

TEST(EventQuery, RunsOverAStoreLog) {
  test::TempDir dir("orvik-evquery");
  SetEventStoreFolder(dir.Path());
  std::vector<TEventRecord> records = {
      Event(1, EVENTLOG_ERROR_TYPE, u"Disk"), Event(0x40000002, EVENTLOG_WARNING_TYPE, u"disk"),
      Event(3, EVENTLOG_SUCCESS, u"Disk"), Event(4, EVENTLOG_AUDIT_FAILURE, u"Security"),
      Event(2, EVENTLOG_INFORMATION_TYPE, u"Diskette")};
  ASSERT_EQ(AppendEvents(dir.File("System.evt"), records), kEvtOk);

  auto numbers = [](const std::string& query, uint32_t flags) {
    std::unique_ptr<TEvtQuery> q;
    std::vector<uint32_t> found;
    uint32_t rc = TEvtQuery::Run(nullptr, "system", query, flags, q);
    if (rc != kEvtOk) return std::vector<uint32_t>{rc + 100000};
    TEvtEvent e;
    while (q->Next(e) == kEvtOk) {
      EXPECT_EQ(e.Channel, "System");
      found.push_back(e.Record.RecordNumber());
    }
    return found;
  };
  const uint32_t reverse = EvtQueryChannelPath | EvtQueryReverseDirection;
  EXPECT_EQ(numbers("*", reverse), (std::vector<uint32_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(numbers("*", EvtQueryChannelPath), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  // Providers without letter case; identifiers without their qualifier bits.
  EXPECT_EQ(numbers(Document("Provider[@Name=\"DISK\"] and (EventID=2 or EventID=3)"), reverse),
            (std::vector<uint32_t>{3, 2}));
  // Levels by the type table; an event without one (success) reads as level 4.
  EXPECT_EQ(numbers(Document("(Level=4)"), reverse), (std::vector<uint32_t>{5, 3}));
  EXPECT_EQ(numbers(Document("(Level=0 or Level=2)"), reverse), (std::vector<uint32_t>{4, 1}));
  EXPECT_EQ(numbers(Document("(EventRecordID >= 4)"), EvtQueryChannelPath),
            (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(numbers(Document("(EventRecordID >= 9)"), reverse), std::vector<uint32_t>{});
  EXPECT_EQ(numbers("*", 0), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(numbers(Document("(Level=1)", "Absent"), reverse),
            std::vector<uint32_t>{100000 + kEvtChannelNotFound});
  EXPECT_EQ(numbers("Level=1", reverse), std::vector<uint32_t>{100000 + kEvtInvalidQuery});
  SetEventStoreFolder("");
}

}  // namespace
}  // namespace orvik::platform
