// The DICOM echo probe: PDU layout, and scripted nodes that reject, abort, send strange PDUs,
// fail the echo or stay silent.
#include "checks/net/dicom_echo.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/handlers.h"
#include "support/proc.h"
#include "support/tcp_script.h"

namespace orvik {
namespace {

using test::TcpScript;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(DicomPdus, AssociateEchoAndReleaseAreLaidOutByteForByte) {
  TNetPacket rq = BuildAssociateRQ("CALLING", "A-CALLED-TITLE-LONGER-THAN-16");
  ASSERT_EQ(rq.Count, 205);
  const std::string b = rq.Bytes();
  EXPECT_EQ(b.substr(0, 10), Bytes({1, 0, 0, 0, 0, 199, 0, 1, 0, 0}));
  EXPECT_EQ(b.substr(10, 16), "A-CALLED-TITLE-L");
  EXPECT_EQ(b.substr(26, 16), "CALLING         ");
  EXPECT_EQ(b.substr(74, 4), Bytes({0x10, 0, 0, 21}));
  EXPECT_EQ(b.substr(78, 21), "1.2.840.10008.3.1.1.1");
  EXPECT_EQ(b.substr(99, 8), Bytes({0x20, 0, 0, 46, 1, 0, 0, 0}));
  EXPECT_EQ(b.substr(149, 12), Bytes({0x50, 0, 0, 52, 0x51, 0, 0, 4, 0, 0, 0x40, 0}));
  EXPECT_EQ(b.substr(181), Bytes({0x55, 0, 0, 20}) + "VIREON_DICOMER_0.0.1");
  EXPECT_EQ(PadAETitle("ABC"), "ABC             ");

  EXPECT_EQ(BuildReleaseRQ().Bytes(), Bytes({5, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
  const std::string echo = BuildEchoRequest().Bytes();
  ASSERT_EQ(echo.size(), 80u);
  EXPECT_EQ(echo.substr(0, 12), Bytes({4, 0, 0, 0, 0, 74, 0, 0, 0, 70, 1, 3}));
  EXPECT_EQ(echo.substr(12, 12), Bytes({0, 0, 0, 0, 4, 0, 0, 0, 56, 0, 0, 0}));
  EXPECT_EQ(echo.substr(24, 8), Bytes({0, 0, 2, 0, 18, 0, 0, 0}));
  EXPECT_EQ(echo.substr(50, 10), Bytes({0, 0, 0, 1, 2, 0, 0, 0, 0x30, 0}));
  EXPECT_EQ(echo.substr(70, 10), Bytes({0, 0, 0, 8, 2, 0, 0, 0, 1, 1}));

  TNetPacket full;
  std::string big(9000, 'x');
  full.AddText(big);
  EXPECT_EQ(full.Count, 8192);
  full.AddText("more");
  EXPECT_EQ(full.Count, 8192);
}

// PDUs a node sends.
std::string Pdu(int type, const std::string& data) {
  const size_t n = data.size();
  return Bytes({type, 0, static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF),
                static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)}) +
         data;
}
std::string Accept() { return Pdu(2, std::string(68, '\0')); }
std::string EchoResponse(int command, int status) {
  std::string cmd = Bytes({0, 0, 0, 1, 2, 0, 0, 0, command & 0xFF, command >> 8}) +
                    Bytes({0, 0, 0, 9, 2, 0, 0, 0, status & 0xFF, status >> 8});
  const size_t n = cmd.size() + 2;
  return Pdu(4, Bytes({0, 0, 0, static_cast<int>(n), 1, 3}) + cmd);
}

struct Scripted {
  const char* what;
  std::vector<std::string> pieces;
  int status;
  std::string detail;
};

TEST(DicomEcho, ScriptedNodesGiveTheirStatusAndText) {
  Scripted cases[] = {
      {"echo answered", {Accept(), EchoResponse(0x8030, 0), Pdu(6, std::string(4, '\0'))}, 1, ""},
      {"called AE title rejected", {Pdu(3, Bytes({0, 1, 1, 7}))}, 8,
       "ASSOCIATE_RJ service recieved; Reason: Called AE Title Not Recognized"},
      {"calling AE title rejected", {Pdu(3, Bytes({0, 1, 1, 3}))}, 8,
       "ASSOCIATE_RJ service recieved; Reason: Calling AE Title Not Recognized"},
      {"congestion", {Pdu(3, Bytes({0, 2, 3, 1}))}, 8,
       "ASSOCIATE_RJ service recieved; Reason: Temporary Congestion"},
      {"protocol version", {Pdu(3, Bytes({0, 1, 2, 2}))}, 8,
       "ASSOCIATE_RJ service recieved; Reason: Protocol Version Not Supported"},
      {"unknown reason", {Pdu(3, Bytes({0, 1, 1, 9}))}, 8,
       "ASSOCIATE_RJ service recieved; Reason: No reason"},
      {"abort", {Pdu(7, Bytes({0, 0, 2, 2}))}, 8,
       "A-ABORT service recieved; Reason: Unexpected PDU"},
      {"abort after the echo", {Accept(), Pdu(7, Bytes({0, 0, 0, 0}))}, 8,
       "A-ABORT service recieved; Reason: No reason"},
      {"type 9", {Pdu(9, "")}, 8, "Invalid packet retrieved"},
      {"type 9 after association", {Accept(), Pdu(9, "x")}, 8, "Invalid packet retrieved"},
      {"length over 8192", {Bytes({2, 0, 0, 1, 0, 0})}, 8, "Invalid packet retrieved"},
      {"length of 4 GB", {Bytes({4, 0, 0xFF, 0xFF, 0xFF, 0xFF})}, 8, "Invalid packet retrieved"},
      {"echo failed", {Accept(), EchoResponse(0x8030, 0x0110)}, 8,
       "DIMSE C-ECHO request has not been confirmed"},
      {"not an echo answer", {Accept(), EchoResponse(0x8001, 0)}, 8,
       "DIMSE C-ECHO request has not been confirmed"},
      {"empty P-DATA", {Accept(), Pdu(4, "")}, 8, "DIMSE C-ECHO request has not been confirmed"},
      {"silence after association", {Accept()}, 8, "Message has not been confirmed"},
  };
  SetFlagReader(nullptr);
  for (const auto& c : cases) {
    TcpScript node([&](const std::string&) { return TcpScript::Answer{c.pieces, false}; });
    TTestHostRec rec;
    std::string reply;
    HandleDICOM(reply, "127.0.0.1\n" + std::to_string(node.Port()) + "\n600\nNODE\nORVIK\n", rec);
    const std::string head = "200\n" + std::to_string(c.status) + "\n";
    ASSERT_EQ(reply.substr(0, head.size()), head) << c.what << ": " << reply;
    if (c.status == 1) {
      EXPECT_EQ(reply.substr(reply.size() - 3), " ms") << c.what;
    } else {
      EXPECT_EQ(reply.substr(head.size()), c.detail) << c.what;
    }
    EXPECT_TRUE(rec.hostOk) << c.what;
    EXPECT_EQ(rec.NewIP, 2130706433u);
  }
}

TEST(DicomEcho, NoNodeNoNameAndBadFields) {
  SetFlagReader(nullptr);
  TTestHostRec rec;
  std::string reply;
  const test::ClosedLoopbackPort closed(SOCK_STREAM);
  HandleDICOM(reply, "127.0.0.1\n" + std::to_string(closed.Port()) + "\n1000\nA\nB\n", rec);
  EXPECT_EQ(reply, "200\n2\n");
  EXPECT_FALSE(rec.hostOk);

  HandleDICOM(reply, "no-such-host.invalid\n104\n1000\nA\nB\n", rec);
  EXPECT_EQ(reply, "200\n4\n");

  for (const char* params : {"h\nx\n1000\nA\nB\n", "h\n104\n1.5\nA\nB\n"}) {
    TTestHostRec untouched;
    HandleDICOM(reply, params, untouched);
    EXPECT_EQ(reply, "501\nWrong parameter");
    EXPECT_EQ(untouched.NewIP, 0u);
  }
  SetFlagReader([](bool, const std::string& key) { return key != "DICOM"; });
  HandleDICOM(reply, "h\n104\n1000\nA\nB\n", rec);
  EXPECT_EQ(reply, "600\noperation is not allowed");
  SetFlagReader(nullptr);
}

}  // namespace
}  // namespace orvik
