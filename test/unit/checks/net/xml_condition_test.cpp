#include "checks/net/xml_condition.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

const std::string kDoc =
    "<?xml version=\"1.0\"?>\n"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
    "  <soap:Body>\n"
    "    <item id=\"a1\">5.0</item>\n"
    "    <item id=\"a2\">12,5</item>\n"
    "    <item id=\"a3\">NOT OK</item>\n"
    "    <when>2026-03-14T10:00:00Z</when>\n"
    "    <empty/>\n"
    "    <!-- note -->\n"
    "  </soap:Body>\n"
    "</soap:Envelope>";

TEST(RunXmlCheck, RowAndCompareModes) {
  struct Case {
    std::string xpath;
    int row, compare;
    std::string compareText;
    bool result;
    std::string value;
  } cases[] = {
      // Count: text nodes of the selected elements count, the elements themselves do not.
      {"//item", tacmRowCount, xcmEqual, "3", true, "3"},
      {"//item/@id", tacmRowCount, xcmEqual, "3", true, "3"},
      {"//soap:Body/*", tacmRowCount, xcmGreater, "3", true, "4"},
      {"//comment()", tacmRowCount, xcmEqual, "1", true, "1"},
      // First value: numbers compare as numbers, "five" as text.
      {"//item", tacmFirst, xcmEqual, "5", true, "5.0"},
      {"//item", tacmFirst, xcmEqual, "five", false, "5.0"},
      {"//item", tacmFirst, xcmLess, "10", true, "5.0"},
      // Any and every.
      {"//item", tacmAny, xcmContains, "OK", true, "NOT OK"},
      {"//item", tacmAny, xcmContains, "ok", false, "NOT OK"},
      {"//item", tacmEvery, xcmNotContains, "X", true, "NOT OK"},
      {"//item", tacmEvery, xcmLess, "100", false, "NOT OK"},
      // Dates: a later date than the compare text.
      {"//when", tacmFirst, xcmGreater, "2026-01-01T00:00:00Z", true, "2026-03-14T10:00:00Z"},
      {"//when", tacmFirst, xcmLess, "1/1/2026", false, "2026-03-14T10:00:00Z"},
      // Sum and average over the numeric values (12,5 reads as 12.5).
      {"//item", tacmSum, xcmEqual, "17.5", true, "17.50"},
      {"//item", tacmAverage, xcmGreater, "8", true, "8.75"},
      {"//item/@id", tacmSum, xcmEqual, "0", true, "0"},  // no numbers: the sum is 0
      // Unknown compare mode: every comparison is false.
      {"//item", tacmFirst, 9, "5", false, "5.0"},
  };
  for (const auto& c : cases) {
    std::string value, error;
    bool r = RunXmlCheck(kDoc, c.xpath, false, c.row, c.compare, c.compareText, value, error);
    EXPECT_EQ(error, "") << c.xpath;
    EXPECT_EQ(r, c.result) << c.xpath << " row " << c.row << " compare " << c.compare << " "
                           << c.compareText;
    EXPECT_EQ(value, c.value) << c.xpath << " row " << c.row;
  }
}

TEST(RunXmlCheck, ValueTextOfSums) {
  struct Case {
    std::string values, text;
  } cases[] = {{"<v>1234567.891</v>", "1234568"},
               {"<v>12.5</v>", "12.50"},
               {"<v>7</v><v>-2</v>", "5"},
               {"<v>0.25</v>", "0.25"}};
  for (const auto& c : cases) {
    std::string value, error;
    RunXmlCheck("<?xml version=\"1.0\"?><r>" + c.values + "</r>", "//v", false, tacmSum, xcmEqual,
                "0", value, error);
    EXPECT_EQ(value, c.text) << c.values;
  }
}

TEST(RunXmlCheck, ErrorsAndLeadingText) {
  struct Case {
    std::string doc, xpath;
    bool allowLeading;
    int row;
    std::string error;  // "*" for any non-empty text
  } cases[] = {
      {"\xEF\xBB\xBF" + kDoc, "//item", false, tacmFirst, "Non XML document"},
      {"<r>no declaration</r>", "//r", true, tacmFirst, "Non XML document"},
      {"<?xml version=\"1.0\"?><r><unclosed></r>", "//r", false, tacmFirst, "*"},
      {kDoc, "//item[", false, tacmFirst, "*"},
      {kDoc, "//undeclared:item", false, tacmFirst, "*"},
      {kDoc, "count(//item)", false, tacmFirst, "*"},
      {kDoc, "//nothing", false, tacmAverage, "Division by zero"},
  };
  for (const auto& c : cases) {
    std::string value, error;
    EXPECT_FALSE(RunXmlCheck(c.doc, c.xpath, c.allowLeading, c.row, xcmEqual, "5.0", value, error))
        << c.xpath;
    if (c.error == "*") {
      EXPECT_NE(error, "") << c.doc << " " << c.xpath;
    } else {
      EXPECT_EQ(error, c.error) << c.doc.substr(0, 20) << " " << c.xpath;
    }
  }
  // Leading text allowed: the check runs on what follows.
  std::string value, error;
  EXPECT_TRUE(
      RunXmlCheck("mail text\r\n" + kDoc, "//item", true, tacmFirst, xcmEqual, "5", value, error));
}

TEST(RunXmlCheck, EntitiesAreNeverExpandedOrFetched) {
  std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
      "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">"
      "]><r><v>&i;</v><v>&i;</v><w x=\"&i;\"/></r>";
  std::string value, error;
  RunXmlCheck(bomb, "//v | //@x", false, tacmRowCount, xcmEqual, "0", value, error);
  // Either refused by the parser or counted without the references' text.
  EXPECT_TRUE(!error.empty() || value == "0") << value << " " << error;

  std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
      "<r><v>&x;</v></r>";
  value.clear();
  RunXmlCheck(external, "//v", false, tacmFirst, xcmContains, "", value, error);
  EXPECT_EQ(value, "");
}

}  // namespace
}  // namespace orvik
