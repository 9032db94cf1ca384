#include "checks/wmi/wql.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(Wql, ParsesSelectListClassAndCondition) {
  TWqlQuery q;
  std::string error;
  ASSERT_TRUE(ParseWql("select DeviceID, Size FROM Win32_LogicalDisk WHERE (DriveType=3) or "
                       "(DeviceID=\"C:\")",
                       q, error));
  EXPECT_FALSE(q.FAllProps);
  EXPECT_EQ(q.FSelect, (std::vector<std::string>{"DeviceID", "Size"}));
  EXPECT_EQ(q.FClass, "Win32_LogicalDisk");
  ASSERT_TRUE(q.FWhere);
  EXPECT_EQ(q.FWhere->FKind, TWqlExpr::TKind::Or);

  ASSERT_TRUE(ParseWql("SELECT * FROM Win32_Process", q, error));
  EXPECT_TRUE(q.FAllProps);
  EXPECT_FALSE(q.FWhere);
}

TEST(Wql, RejectsWhatIsNotInTheSubset) {
  const char* const bad[] = {
      "",
      "select",
      "select * from",
      "select * from X WHERE",  // a condition must follow
      "select a,, b from X",
      "select * from X where a =",
      "select * from X where (a = 1",
      "select * from X where a = 1)",
      "select * from X where a = \"open",
      "select * from X where a = 'x\\",
      "select * from X where a == 1",
      "select * from X where a = b",
      "select * from X; drop",
      "delete from X",
      "select * from X where a like 5",
      "select * from X where a is 5",
      "select * from X where 1 = 1",
      "select * from X where a = 1 extra",
      "select * from X where a = 1e5",
      "select * from X where not",
  };
  for (const char* text : bad) {
    TWqlQuery q;
    std::string error;
    EXPECT_FALSE(ParseWql(text, q, error)) << text;
    EXPECT_EQ(error, "Invalid query") << text;
  }
}

TEST(Wql, DeepNestingIsRefusedNotRecursedWithoutEnd) {
  std::string text = "select * from X where " + std::string(5000, '(') + "a=1" +
                     std::string(5000, ')');
  TWqlQuery q;
  std::string error;
  EXPECT_FALSE(ParseWql(text, q, error));
  std::string notChain = "select * from X where ";
  for (int i = 0; i < 5000; ++i) notChain += "not ";
  EXPECT_FALSE(ParseWql(notChain + "a=1", q, error));
}

TEST(Wql, EvaluatesConditionsOnAnObject) {
  TWmiObject obj;
  obj.Set("Name", TVariant(u"Spooler"));
  obj.Set("State", TVariant(u"Stopped"));
  obj.Set("ProcessId", TVariant(int64_t{412}));
  obj.Set("Size", TVariant(u"1048576"));  // 64-bit counters come as text
  obj.Set("Started", TVariant(false));
  obj.Set("Path", TVariant(TVarNull{}));
  obj.Set("Load", TVariant(12.5));
  struct {
    const char* where;
    bool expected;
  } cases[] = {
      {"Name = 'spooler'", true},  // texts compare without regard to case
      {"Name <> \"Spooler\"", false},
      {"Name != 'x'", true},
      {"ProcessId = 412", true},
      {"ProcessId > 400 and ProcessId <= 412", true},
      {"400 < ProcessId", true},
      {"ProcessId >= -1", true},
      {"Size > 1000000", true},
      {"Size = '1048576'", true},
      {"Started = FALSE", true},
      {"Started = TRUE or State = 'Running'", false},
      {"not (State = 'Running')", true},
      {"Path IS NULL", true},
      {"Path IS NOT NULL", false},
      {"Path = NULL", true},
      {"Path = 'x'", false},
      {"Missing = 1", false},
      {"Missing IS NULL", true},
      {"Load < 12.75", true},
      {"Name LIKE 'spo%'", true},
      {"Name LIKE '%ool_r'", true},
      {"Name LIKE '[r-t]pooler'", true},
      {"Name LIKE '[^s]%'", false},
      {"Name LIKE 'Spool'", false},
      {"State = 'Stopped' and (Name = 'a' or Name = 'spooler')", true},
      {"Name = 'a' or Name = 'b' and State = 'Stopped'", false},  // and binds tighter
  };
  for (const auto& c : cases) {
    TWqlQuery q;
    std::string error;
    ASSERT_TRUE(ParseWql(std::string("select * from X where ") + c.where, q, error)) << c.where;
    EXPECT_EQ(WqlMatches(*q.FWhere, obj), c.expected) << c.where;
  }
}

TEST(Wql, SafeTextRefusesWhatEndsAQuotedLiteral) {
  EXPECT_TRUE(IsSafeWqlText("Application"));
  EXPECT_TRUE(IsSafeWqlText("C"));
  EXPECT_TRUE(IsSafeWqlText(""));
  EXPECT_FALSE(IsSafeWqlText("App\") or (1=1"));
  EXPECT_FALSE(IsSafeWqlText("C\\"));
  EXPECT_FALSE(IsSafeWqlText("a\nb"));
}

}  // namespace
}  // namespace orvik
