// Request lines, header completion and answer scanners of the SOAP, OPC and WebDAV quota tests;
// their requests against servers are in web_services_peer_test.cpp.
#include "checks/net/soap_check.h"

#include <gtest/gtest.h>

#include "checks/net/webdav_quota.h"

namespace orvik {
namespace {

TEST(CompleteSoapHeaders, ContentTypeAndAccept) {
  struct Case {
    std::string headers;
    bool post;
    uint8_t ver;
    std::string result;
  } cases[] = {
      {"", false, 0, "Accept: text/html;q=0.5, application/soap+xml"},
      {"X-A: 1\r\n", true, 0, "X-A: 1\r\nContent-Type: text/xml; charset=utf-8"},
      {"", true, 1, "Content-Type: application/soap+xml; charset=utf-8"},
      // Already named (an action parameter included): nothing is added.
      {"Content-Type: application/soap+xml; action=\"urn:x\"", true, 1,
       "Content-Type: application/soap+xml; action=\"urn:x\""},
      {"content-type: text/xml", true, 0, "content-type: text/xml"},
      {"Accept: application/soap+xml", false, 1, "Accept: application/soap+xml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompleteSoapHeaders(c.headers, c.post, c.ver), c.result) << c.headers;
  }
}

TEST(SoapAnswerScanners, FaultsAndOpcErrors) {
  struct Case {
    std::string answer;
    bool fault, opcError;
    std::string text;
  } cases[] = {
      {"<SOAP:Fault><FaultString>Bad item</FaultString></SOAP:Fault>", true, false, "Bad item"},
      {"<soap:Fault><faultstring>cut short", true, false, "cut short"},
      {"<soap:fault></soap:fault>", true, false, "Requst failed"},
      {"<Errors ID=\"E_UNKNOWNITEMNAME\"><Text>Unknown item</Text></Errors>", false, true,
       "Unknown item"},
      {"<Errors ID=\"E_FAIL\" x=\"1\"/>", false, true, "Errors ID=\"E_FAIL\" x=\"1\"/"},
      {"<Errors ID=\"E_FAIL\"", false, true, "Errors ID=\"E_FAIL\""},
      {"<Errors ID=\"S_OK\"/><r>ok</r>", false, false, ""},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_EQ(FindSoapFault(c.answer, text), c.fault) << c.answer;
    if (c.fault) {
      EXPECT_EQ(text, c.text) << c.answer;
    }
    text.clear();
    EXPECT_EQ(FindOpcError(c.answer, text), c.opcError) << c.answer;
    if (c.opcError) {
      EXPECT_EQ(text, c.text) << c.answer;
    }
  }
}

TEST(ParseSoapParams, OptionalBlocksAndWrongParameters) {
  const std::string head =
      "http://h/soap\nuser\npw\n1\n5000\n0\n0\n0\n0\n0\nagent\nX-A: 1\n1\n<e/>\n\n1\n0\n123\n";
  TXMLParams p;
  // Search block, then the XPath block.
  ASSERT_TRUE(ParseSoapParams(head + "1\nok%0Ab\n2\n1\n0\n1\n//r\n1\n2\nok", p));
  EXPECT_EQ(p.SOAPVer, 1);
  EXPECT_EQ(p.Flags.UserName, "user");
  EXPECT_TRUE(p.Flags.PostMethod && p.GetCRC && !p.CheckCRC && p.CheckText && p.checkXML);
  EXPECT_EQ(p.CRC, 123);
  EXPECT_EQ(p.SearchText, "ok\nb");
  EXPECT_EQ(p.compareMode, 2);
  EXPECT_EQ(p.XPath, "//r");
  EXPECT_EQ(p.XMLRowMode, 1);
  EXPECT_EQ(p.XMLCompareMode, 2);
  EXPECT_EQ(p.XMLCompareVal, "ok");
  // No search block: the XPath flag is line 20.
  ASSERT_TRUE(ParseSoapParams(head + "0\n1\n//r\n0\n1\n3", p));
  EXPECT_FALSE(p.CheckText);
  EXPECT_EQ(p.XPath, "//r");
  ASSERT_TRUE(ParseSoapParams(head + "0\n0", p));
  EXPECT_FALSE(p.checkXML);

  EXPECT_FALSE(ParseSoapParams(head + "0\n1\n//r\nx\n1\n3", p));  // row mode
  std::string v2 = head;
  v2.replace(v2.find("\n1\n5000"), 7, "\n2\n5000");
  EXPECT_FALSE(ParseSoapParams(v2 + "0\n0", p));  // SOAP version 2
  EXPECT_FALSE(
      ParseOpcParams("http://h/opc\n\n\n2\n5000\n0\n0\n0\n0\n0\n\n\n\n<r/>\n//r\n0\n0\n1", p));
  ASSERT_TRUE(
      ParseOpcParams("http://h/opc\n\n\n0\n5000\n0\n0\n0\n0\n0\n\n\n\n<r/>\n//r\n0\n0\n1", p));
  EXPECT_TRUE(p.Flags.PostMethod && p.checkXML);
  EXPECT_EQ(p.Flags.PostData, "<r/>");

  std::string reply;
  TTestHostRec host;
  HandleSOAP(reply, v2 + "0\n0", host);
  EXPECT_EQ(reply, "501\nWrong parameter");
}

TEST(ReadQuotaAnswer, PropertiesStatusesAndPrefixes) {
  auto answer = [](const std::string& prefix, const std::string& props, const std::string& status) {
    return "<?xml version=\"1.0\"?><" + prefix + ":multistatus xmlns:" + prefix + "=\"DAV:\"><" +
           prefix + ":response><" + prefix + ":propstat><" + prefix + ":prop>" + props + "</" +
           prefix + ":prop><" + prefix + ":status>" + status + "</" + prefix + ":status></" +
           prefix + ":propstat></" + prefix + ":response></" + prefix + ":multistatus>";
  };
  struct Case {
    std::string text;
    bool ok;
    int64_t available, used;
    std::string error;
  } cases[] = {
      {answer("d",
              "<d:quota-available-bytes>1000</d:quota-available-bytes>"
              "<d:quota-used-bytes>24</d:quota-used-bytes>",
              "HTTP/1.1 200 OK"),
       true, 1000, 24, ""},
      // Another prefix of the same namespace.
      {answer("lp1",
              "<lp1:quota-available-bytes>7</lp1:quota-available-bytes>"
              "<lp1:quota-used-bytes>0</lp1:quota-used-bytes>",
              "HTTP/1.1 200 OK"),
       true, 7, 0, ""},
      {answer("D", "<D:quota-available-bytes/><D:quota-used-bytes/>", "HTTP/1.1 200 OK"), false, 0,
       0, "no quota?"},
      {answer("D", "<D:quota-available-bytes/><D:quota-used-bytes/>", "HTTP/1.1 404 Not Found"),
       false, 0, 0, "no data available (404 Not Found)"},
      {answer("D", "", "HTTP/1.1 200 OK"), false, 0, 0, "no data available"},
      {answer("D",
              "<D:quota-available-bytes> 12 </D:quota-available-bytes>"
              "<D:quota-used-bytes>1</D:quota-used-bytes>",
              "HTTP/1.1 200 OK"),
       false, 0, 1, "invalid number"},
      {answer("D",
              "<D:quota-available-bytes>-5</D:quota-available-bytes>"
              "<D:quota-used-bytes>1</D:quota-used-bytes>",
              "HTTP/1.1 200 OK"),
       false, 0, 1, "invalid number"},
      // Not well-formed: read by the usual "d:" tags.
      {"<d:quota-available-bytes>5</d:quota-available-bytes><d:quota-used-bytes>6</"
       "d:quota-used-bytes><x>",
       true, 5, 6, ""},
      {"<x:quota-used-bytes>6</x:quota-used-bytes>", false, 0, 0, "no data available"},
  };
  for (const auto& c : cases) {
    int64_t used = 0, available = 0;
    std::string error;
    EXPECT_EQ(ReadQuotaAnswer(c.text, used, available, error), c.ok) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (c.ok) {
      EXPECT_EQ(available, c.available) << c.text;
      EXPECT_EQ(used, c.used) << c.text;
    }
  }
}

TEST(HandleWDavSpace, TimeOutLineComesBeforeTheFlag) {
  SetFlagReader([](bool, const std::string& key) { return key != "WebDav"; });
  EXPECT_EQ(HandleWDavSpace("http://h/dav/\n\nabc\nu\np"), "501\nWrong parameter");
  EXPECT_EQ(HandleWDavSpace("http://h/dav/\n\n1000\nu\np"), "600\ntest is not allowed");
  SetFlagReader(nullptr);
}

}  // namespace
}  // namespace orvik
