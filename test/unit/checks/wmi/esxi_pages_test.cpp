// The readers of the ESXi managed-object pages on small page texts.
#include <gtest/gtest.h>

#include "checks/wmi/esxi_checks.h"

namespace orvik {
namespace {

TEST(EsxiPageReaders, TagTexts) {
  const std::string page = "<a x=\"1\">7</a><n>42</n><m>-1</m><e></e><b>x</b><c>1</c></b>";
  EXPECT_EQ(HtmlTagText("n", page), "42");
  EXPECT_EQ(HtmlTagNumber("n", page), 42);
  EXPECT_EQ(HtmlClosingTagText("a", page), "7");
  EXPECT_EQ(HtmlTagText("e", page), "");
  struct Bad {
    const char* tag;
    bool number;
    const char* message;
  };
  for (const Bad& b : {Bad{"q", false, "q: not found"}, Bad{"m", true, "m: invalid value"},
                       Bad{"e", true, "e: invalid value"}, Bad{"b", true, "b: invalid value"}}) {
    try {
      b.number ? (void)HtmlTagNumber(b.tag, page) : (void)HtmlTagText(b.tag, page);
      ADD_FAILURE() << b.tag;
    } catch (const EEsxiPage& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  // A closing tag before the opening one, and a closing tag with nothing before it.
  EXPECT_THROW(HtmlTagText("t", "</t><t>"), EEsxiPage);
  EXPECT_THROW(HtmlClosingTagText("t", "</t>"), EEsxiPage);
  std::string cut = "abc<mark>def";
  EXPECT_FALSE(SkipToMarker("<none>", cut));
  EXPECT_TRUE(SkipToMarker("<mark>", cut));
  EXPECT_EQ(cut, "<mark>def");
}

TEST(EsxiPageReaders, MachineLinks) {
  TGuestList vms;
  ParseMobLinks(
      "<table><tr><td><a href=\"/mob/?moid=vm-1\">vm-1</a> ( web ) </td></tr>"
      "<li><a href=\"/mob/?moid=vm-2\">vm-2</a>(db)</li>"
      "<li><a href=\"/mob/?moid=ha%2ddatacenter\">dc</a></li>"
      "<li><a href=\"/mob/?moid=vm-3\">vm-3</a>never</li></table>",
      vms);
  ASSERT_EQ(vms.size(), 2u);
  EXPECT_EQ(vms[0].link, "/mob/?moid=vm-1");
  EXPECT_EQ(vms[0].name, " web ");
  EXPECT_EQ(vms[1].name, "db");

  // No table end, the parent first, and an entry without its closing cell.
  for (const char* page :
       {"<a href=\"/mob/?moid=vm-1\">vm-1</a>x</td>",
        "<a href=\"/mob/?moid=ha%2ddatacenter\">dc</a></td><a href=\"/mob/?moid=vm-1\">v</a>"
        "x</td></table>",
        "<a href=\"/mob/?moid=vm-1\">vm-1</td></a></table>"}) {
    ParseMobLinks(page, vms);
    EXPECT_TRUE(vms.empty()) << page;
  }
}

TEST(EsxiPageReaders, SensorRows) {
  const std::string key = "<td class=\"c2\">key</td><td class=\"c1\">string</td><td>";
  const std::string nameRow = "<tr><td class=\"c2\">name</td><td class=\"c1\">string</td><td>";
  std::string name;
  EXPECT_EQ(ScanSensorRows(key + "&quot;green&quot;</td></tr>", name), 0);
  EXPECT_EQ(ScanSensorRows(key + "&quot;yellow&quot;</td></tr>" + nameRow + "&quot;Fan&quot;</td>" +
                               key + "\"red\"</td></tr>" + nameRow + "&quot;PSU &amp; 2&quot;</td>",
                           name),
            8);
  EXPECT_EQ(name, "PSU & 2");
  EXPECT_EQ(ScanSensorRows(key + "\"yellow\"</td></tr>", name), 14);
  EXPECT_EQ(name, "unknown numeric sensor");
  EXPECT_EQ(ScanSensorRows(key + "\"red\"</td></tr>" + nameRow + std::string(80, 'x'), name), 8);
  EXPECT_EQ(name, std::string(60, 'x'));
}

TEST(EsxiPageReaders, DatastoreReferences) {
  char form = 0;
  EXPECT_EQ(
      DatastoreIds("<datastore type=\"ArrayOfManagedObjectReference\"><ManagedObjectReference "
                   "type=\"Datastore\" xsi:type=\"x\">ds-1</ManagedObjectReference>"
                   "<ManagedObjectReference type=\"Datastore\">ds-2</ManagedObjectReference>"
                   "</datastore><ManagedObjectReference>no</ManagedObjectReference>",
                   form),
      (std::vector<std::string>{"ds-1", "ds-2"}));
  EXPECT_EQ(form, 'A');
  EXPECT_EQ(DatastoreIds("<datastore type=\"Datastore\" xsi:type=\"ManagedObjectReference\">d1"
                         "</datastore><datastore type=\"Datastore\">d2</datastore>",
                         form),
            (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(form, 'B');
  EXPECT_TRUE(DatastoreIds("<datastore>d1</datastore>", form).empty());
  EXPECT_EQ(form, 0);
}

TEST(EsxiPageReaders, StatusLinesAndSizes) {
  EXPECT_EQ(EsxiStatusLine("HTTP/1.1 503 Service Unavailable\r\nServer: x\r\n"),
            "Service Unavailable\r");
  EXPECT_EQ(EsxiStatusLine("HTTP/1.1 503\r\n"), "HTTP/1.1 503\r");
  EXPECT_EQ(EsxiStatusLine("XTTP/1.1 503 Busy"), "XTTP/1.1 503 Busy");
  EXPECT_EQ(EsxiStatusLine("HTTP/1.1\t401  " + std::string(300, 'r')), std::string(255, 'r'));

  struct Size {
    int64_t kb;
    const char* text;
  };
  for (const Size& s : {Size{9216, "9216 KB"}, Size{9217, "9 MB"}, Size{9437185, "9 GB"},
                        Size{9663676417, "9 TB"}, Size{0, "0 KB"}}) {
    EXPECT_EQ(FormatByteSize(s.kb), s.text);
  }
}

TEST(EsxiPageReaders, HostTexts) {
  for (const char* good : {"esxi01", "esxi01.lab.example", "esxi01.lab.", "10.0.0.7", "[::1]",
                           "[fe80::1:2]", "host_2", "host:443", "10.0.0.7:8443", "[::1]:443"}) {
    EXPECT_TRUE(ValidEsxiHost(good)) << good;
  }
  for (const char* bad : {"",         "a/b",   "user@host", "h?x",      "h#x",     "h x",
                          "h\tx",     "::1",   "[::1",      "[not-v6]", "a..b",    ".a",
                          "-a",       "h\\x",  "h%2f",      "host:",    "host:0",  "host:65536",
                          "host:44a", "h:1:2", "[::1]x",    "[::1]:",   "a@b:443", "a:443/x"}) {
    EXPECT_FALSE(ValidEsxiHost(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvik
