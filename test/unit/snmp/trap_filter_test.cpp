// Matching of decoded traps against trap sub-filters.
#include "snmp/trap_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "snmp/asn1util.h"

namespace orvik {
namespace {

struct ValueCase {
  const char* value;
  int type;
  int mode;
  const char* compare;
  const char* last;
  int64_t seconds;
  int state;
  const char* text;
};

TEST(CompareTrapValue, ModesOnNumbersAndTexts) {
  const ValueCase cases[] = {
      // plain comparisons of numbers
      {"5", ASN1_INT, 0, "10", "", 0, kTrapCondMet, "5"},
      {"10", ASN1_INT, 0, "10", "", 0, kTrapCondNotMet, "10"},
      {"95", ASN1_INT, 1, "80", "", 0, kTrapCondMet, "95"},
      {"80", ASN1_GAUGE, 1, "80", "", 0, kTrapCondNotMet, "80"},
      {"2", ASN1_INT, 2, "2.5", "", 0, kTrapCondMet, "2"},  // halves round to even
      {"3", ASN1_INT, 2, "2.5", "", 0, kTrapCondNotMet, "3"},
      {"4", ASN1_COUNTER, 3, "4", "", 0, kTrapCondNotMet, "4"},
      {"-7", ASN1_INT, 0, "-6.5", "", 0, kTrapCondMet, "-7"},
      // changes since the last value
      {"160", ASN1_INT, 6, "50", "100", 5, kTrapCondMet, "60"},
      {"160", ASN1_INT, 9, "50", "100", 5, kTrapCondMet, "60 %"},
      {"160", ASN1_INT, 6, "50", "100", 0, kTrapCondNotMet, ""},  // less than a second
      {"120", ASN1_INT, 6, "50", "100", 5, kTrapCondNotMet, "20"},
      {"40", ASN1_INT, 7, "50", "100", 5, kTrapCondMet, "60"},
      {"40", ASN1_INT, 8, "50", "100", 5, kTrapCondMet, "60"},
      {"95", ASN1_INT, 10, "5", "100", 5, kTrapCondMet, "5.00 %"},
      {"105", ASN1_COUNTER, 12, "0.3", "100", 10, kTrapCondMet, "0.50"},
      {"95", ASN1_COUNTER, 13, "0.3", "100", 10, kTrapCondMet, "0.50"},
      {"95", ASN1_COUNTER, 14, "1", "100", 10, kTrapCondNotMet, "0.50"},
      {"160", ASN1_INT, 11, "50", "0", 5, kTrapCondNotMet, ""},    // percent of 0
      {"160", ASN1_INT, 6, "50", "none", 5, kTrapCondNotMet, ""},  // last value not a number
      // bad numbers
      {"abc", ASN1_INT, 1, "5", "", 0, kTrapCondUnknown, "'abc' is not a valid integer value"},
      {"5", ASN1_INT, 1, "x", "", 0, kTrapCondUnknown, "'x' is not a valid floating point value"},
      // modes outside 0-14 on numbers count as met
      {"5", ASN1_INT, 15, "1", "", 0, kTrapCondMet, "5"},
      // texts: byte-wise and case-sensitive
      {"up", ASN1_OCTSTR, 2, "up", "", 0, kTrapCondMet, "up"},
      {"Up", ASN1_OCTSTR, 2, "up", "", 0, kTrapCondNotMet, "Up"},
      {"abc", ASN1_OCTSTR, 0, "abd", "", 0, kTrapCondMet, "abc"},
      {"\xe9", ASN1_OCTSTR, 1, "z", "", 0, kTrapCondMet, "\xe9"},  // bytes compare unsigned
      {"link down", ASN1_OCTSTR, 4, "down", "", 0, kTrapCondMet, "link down"},
      {"link down", ASN1_OCTSTR, 5, "down", "", 0, kTrapCondNotMet, "link down"},
      {"12345", ASN1_INT, 4, "234", "", 0, kTrapCondMet, "12345"},  // contains: text path
      {"x", ASN1_OCTSTR, 9, "1", "", 0, kTrapCondMet, "x"},
  };
  for (const ValueCase& c : cases) {
    int state = 0;
    std::string text;
    CompareTrapValue(c.value, c.type, c.mode, c.compare, state, text, c.last, c.seconds);
    EXPECT_EQ(state, c.state) << c.value << " mode " << c.mode << " " << c.compare;
    EXPECT_EQ(text, c.text) << c.value << " mode " << c.mode << " " << c.compare;
  }
}

TTrapPDU SampleTrap() {
  TTrapPDU trap;
  trap.FCommunity = "public";
  trap.FTrapHost = "10.0.0.11";
  trap.FEnterprise = "1.3.6.1.4.1.9";
  trap.FGenTrap = 6;
  trap.FSpecTrap = 17;
  trap.FTimeTicks = 5000;
  return trap;
}

bool Match(const TTrapPDU& trap, TTrapFilter& filter, int* stateOut = nullptr,
           std::string* textOut = nullptr) {
  int state = 0;
  std::string text;
  const bool r = TrapMatchesFilter(trap, "\r\n" + trap.FTrapHost + "\r\n",
                                   "\r\n" + std::to_string(trap.FSpecTrap) + "\r\n",
                                   "\r\n" + trap.FEnterprise + "\r\n", filter, state, text);
  if (stateOut) *stateOut = state;
  if (textOut) *textOut = text;
  return r;
}

TEST(TrapMatchesFilter, HeaderChecks) {
  const TTrapPDU trap = SampleTrap();
  TTrapFilter f;
  EXPECT_TRUE(Match(trap, f));  // nothing checked

  f.TypeCheck = tcmAnyFromList;
  f.TypeList.Include(ttLinkDown);
  EXPECT_FALSE(Match(trap, f));
  f.TypeCheck = tcmExceptList;  // accepts every type
  EXPECT_TRUE(Match(trap, f));
  f.TypeCheck = tcmAnyFromList;
  f.TypeList.Include(ttSpecific);
  EXPECT_TRUE(Match(trap, f));

  f.commCheck = true;
  f.commStr = "Public";
  EXPECT_FALSE(Match(trap, f));
  f.commStr = "public";
  EXPECT_TRUE(Match(trap, f));

  f.SpecCheck = tcmAnyFromList;
  f.Speclist = "\r\n1\r\n7\r\n";  // 17 is not an item although "7" occurs in it
  EXPECT_FALSE(Match(trap, f));
  f.Speclist = "\r\n1\r\n17\r\n";
  EXPECT_TRUE(Match(trap, f));
  f.SpecCheck = tcmExceptList;
  EXPECT_FALSE(Match(trap, f));
  f.SpecCheck = tcmAny;

  f.EntCheck = tcmAnyFromList;
  f.EntList = "\r\n1.3.6.1.4.1.9.1\r\n";
  EXPECT_FALSE(Match(trap, f));
  f.EntList = "\r\n1.3.6.1.4.1.9\r\n";
  EXPECT_TRUE(Match(trap, f));
}

TEST(TrapMatchesFilter, GenericNumberOutsideSetNeverMatches) {
  TTrapPDU trap = SampleTrap();
  trap.FGenTrap = 8;
  TTrapFilter f;
  f.TypeCheck = tcmAnyFromList;
  f.TypeList.FBits = 0xFF;
  EXPECT_FALSE(Match(trap, f));
}

TEST(TrapMatchesFilter, AgentListsAndRanges) {
  struct Case {
    const char* agent;
    TTrapCheckMode mode;
    const char* list;
    bool match;
  } cases[] = {
      {"10.0.0.1", tcmAnyFromList, "\r\n10.0.0.1\r\n", true},
      {"10.0.0.11", tcmAnyFromList, "\r\n10.0.0.1\r\n", false},
      {"10.0.0.11", tcmAnyFromList, "\r\n10.0.0.1-10.0.0.20\r\n", true},
      {"10.0.0.21", tcmAnyFromList, "\r\n10.0.0.1-10.0.0.20\r\n", false},
      {"10.0.0.11", tcmExceptList, "\r\n10.0.0.1-10.0.0.20\r\n", false},
      {"10.0.0.11", tcmExceptList, "\r\n10.0.0.1\r\n", true},
      {"10.0.0.1", tcmExceptList, "\r\n10.0.0.1\r\n", false},
  };
  for (const Case& c : cases) {
    TTrapPDU trap = SampleTrap();
    trap.FTrapHost = c.agent;
    TTrapFilter f;
    f.AgentCheck = c.mode;
    f.AgentList = c.list;
    EXPECT_EQ(Match(trap, f), c.match) << c.agent << " in " << c.list << " mode " << +c.mode;
  }
}

TEST(TrapMatchesFilter, BindingPrefixTakesEachBindingAndUpdatesFilter) {
  TTrapPDU trap = SampleTrap();
  trap.MIBAdd("1.3.6.1.2.1.1.5.0", "999", ASN1_INT);  // outside the prefix
  trap.MIBAdd("1.3.6.1.4.1.9.2.1", "20", ASN1_INT);
  trap.MIBAdd("1.3.6.1.4.1.9.2.2", "95", ASN1_INT);
  trap.MIBAdd("1.3.6.1.4.1.9.2.3", "99", ASN1_INT);
  TTrapFilter f;
  f.CheckOID = true;
  f.OID = "1.3.6.1.4.1.9.*";
  f.CompareMode = 1;
  f.CompareStr = "80";
  int state = 0;
  std::string text;
  EXPECT_TRUE(Match(trap, f, &state, &text));
  EXPECT_EQ(state, kTrapCondMet);
  EXPECT_EQ(text, "95");
  EXPECT_EQ(f.lastvalue, "95");
  EXPECT_EQ(f.usedOID, "1.3.6.1.4.1.9.2.2");
  EXPECT_EQ(f.lasttime, 5000);
  EXPECT_EQ(f.mibtype, ASN1_INT);

  // "any" also goes on past a binding that does not meet the condition.
  TTrapFilter any = f;
  any.OID = "any";
  any.CompareStr = "990";
  EXPECT_TRUE(Match(trap, any));
  EXPECT_EQ(any.usedOID, "1.3.6.1.2.1.1.5.0");

  // An exact OID stops at its first binding.
  TTrapPDU twice = SampleTrap();
  twice.MIBAdd("1.3.6.1.4.1.9.2.1", "20", ASN1_INT);
  twice.MIBAdd("1.3.6.1.4.1.9.2.1", "95", ASN1_INT);
  TTrapFilter exact = f;
  exact.OID = "1.3.6.1.4.1.9.2.1";
  EXPECT_FALSE(Match(twice, exact));
  EXPECT_EQ(exact.lastvalue, "20");

  // No selected binding: no match, nothing updated.
  TTrapFilter none = f;
  none.OID = "1.3.6.1.4.1.8.*";
  none.lastvalue = "kept";
  EXPECT_FALSE(Match(trap, none));
  EXPECT_EQ(none.lastvalue, "kept");
}

TEST(TrapMatchesFilter, ChangeModesUseTheTrapClock) {
  TTrapPDU trap = SampleTrap();  // time stamp 5000
  trap.MIBAdd("1.3.6.1.4.1.9.9", "160", ASN1_INT);
  TTrapFilter f;
  f.CheckOID = true;
  f.OID = "1.3.6.1.4.1.9.9";
  f.CompareMode = 6;
  f.CompareStr = "50";
  f.lastvalue = "100";
  f.lasttime = 4000;  // ten seconds before
  std::string text;
  EXPECT_TRUE(Match(trap, f, nullptr, &text));
  EXPECT_EQ(text, "60");
  EXPECT_EQ(f.lasttime, 5000);

  f.lastvalue = "100";
  f.lasttime = 4950;  // half a second before
  EXPECT_FALSE(Match(trap, f));

  // A bad compare value leaves the filter record as it was.
  TTrapFilter bad = f;
  bad.CompareStr = "fifty";
  bad.lastvalue = "100";
  bad.lasttime = 1;
  int state = 0;
  EXPECT_FALSE(Match(trap, bad, &state));
  EXPECT_EQ(state, kTrapCondUnknown);
  EXPECT_EQ(bad.lastvalue, "100");
  EXPECT_EQ(bad.lasttime, 1);
}

TEST(TrapMatchesFilter, Expressions) {
  TTrapPDU trap = SampleTrap();
  trap.MIBAdd("1.3.6.1.2.1.1.3.0", "250", ASN1_TIMETICKS);
  trap.MIBAdd("1.3", "7", ASN1_INT);
  struct Case {
    const char* expr;
    bool match;
  } cases[] = {
      {"%1.3.6.1.2.1.1.3.0% > 100", true}, {"%1.3.6.1.2.1.1.3.0% > 300", false},
      {"%1.3.6.1.9.9% == 0", false},  // no such binding: nothing is put in
      {"'%abc%1.3%' == '%abc7'", true},     {"'a%%b' == 'a%%b'", true},
  };
  for (const Case& c : cases) {
    TTrapFilter f;
    f.CheckExpr = true;
    f.Expression = c.expr;
    EXPECT_EQ(Match(trap, f), c.match) << c.expr;
  }
  // CheckOID takes precedence over the expression.
  TTrapFilter both;
  both.CheckExpr = true;
  both.Expression = "1 == 1";
  both.CheckOID = true;
  both.OID = "1.3.6.1.9";
  EXPECT_FALSE(Match(trap, both));
}

TEST(TrapMatchesFilter, ExpressionErrorGivesMessage) {
  const TTrapPDU trap = SampleTrap();
  TTrapFilter f;
  f.CheckExpr = true;
  f.Expression = "(1 = ";
  std::string text;
  EXPECT_FALSE(Match(trap, f, nullptr, &text));
  EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace orvik
