// Trap messages: SNMPv1 encoding, decoding of v1 and v2c traps, and the one-call sender.
#include "snmp/snmp_trap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/text.h"
#include "snmp/asn1util.h"
#include "support/proc.h"
#include "support/test_util.h"

namespace orvik {
namespace {

using test::Hex;
using test::Unhex;

std::string Binding(const std::string& oid, const std::string& content, int type) {
  return BerObject(BerObject(OidToBer(oid), ASN1_OBJID) + BerObject(content, type), ASN1_SEQ);
}

// An SNMPv2c trap (or another PDU type) with the given bindings.
std::string V2Message(const std::string& bindings, int pduType = kTrapPduV2,
                      const std::string& community = "public") {
  const std::string pdu = BerObject(EncodeBerInteger(77), ASN1_INT) +
                          BerObject(EncodeBerInteger(0), ASN1_INT) +
                          BerObject(EncodeBerInteger(0), ASN1_INT) + BerObject(bindings, ASN1_SEQ);
  return BerObject(BerObject(EncodeBerInteger(1), ASN1_INT) + BerObject(community, ASN1_OCTSTR) +
                       BerObject(pdu, pduType),
                   ASN1_SEQ);
}

std::string V2Bindings(const std::string& trapOid, const std::string& extra = {}) {
  return Binding("1.3.6.1.2.1.1.3.0", EncodeBerUnsigned(4321), ASN1_TIMETICKS) +
         Binding("1.3.6.1.6.3.1.1.4.1.0", OidToBer(trapOid), ASN1_OBJID) + extra;
}

TEST(TrapPdu, EncodesV1TrapByteExact) {
  TTrapPDU trap;
  trap.FGenTrap = 6;
  trap.FSpecTrap = 1;
  trap.FEnterprise = "1.3.6.1.4.1.9";
  trap.FTrapHost = "10.0.0.1";
  trap.FTimeTicks = 100;
  trap.MIBAdd("1.3.6.1.4.1.9.1", "5", ASN1_INT);
  EXPECT_EQ(trap.EncodeTrap(), 1);
  EXPECT_EQ(Hex(trap.FBuffer),
            "303402010004067075626c6963a42706062b060104010940040a000001020106020101430164300e"
            "300c06072b060104010901020105");
}

TEST(TrapPdu, V1RoundTripKeepsFieldsAndBindings) {
  TTrapPDU out;
  out.FCommunity = "c0mm";
  out.FEnterprise = "1.3.6.1.4.1.8072.9";
  out.FTrapHost = "192.0.2.7";
  out.FGenTrap = 3;
  out.FSpecTrap = 0;
  out.FTimeTicks = 2147483647;
  const std::string bytes("a\0\x80\xff", 4);
  out.MIBAdd("1.3.6.1.2.1.2.2.1.1.3", "-5", ASN1_INT);
  out.MIBAdd("1.3.6.1.4.1.1.1", bytes, ASN1_OCTSTR);
  out.MIBAdd("1.3.6.1.4.1.1.2", "4000000000", ASN1_COUNTER64);
  out.MIBAdd("1.3.6.1.4.1.1.3", "198.51.100.9", ASN1_IPADDR);
  out.MIBAdd("1.3.6.1.4.1.1.4", "1.3.6.1.4.1.99", ASN1_OBJID);
  out.MIBAdd("1.3.6.1.4.1.1.5", "", ASN1_NULL);
  out.EncodeTrap();

  TTrapPDU in;
  ASSERT_TRUE(in.DecodeTrap(out.FBuffer.data(), static_cast<int>(out.FBuffer.size()), "1.1.1.1"));
  EXPECT_EQ(in.FVersion, 0);
  EXPECT_EQ(in.FPDUType, kTrapPduV1);
  EXPECT_EQ(in.FCommunity, "c0mm");
  EXPECT_EQ(in.FEnterprise, "1.3.6.1.4.1.8072.9");
  EXPECT_EQ(in.FTrapHost, "192.0.2.7");
  EXPECT_EQ(in.FGenTrap, 3);
  EXPECT_EQ(in.FTimeTicks, 2147483647);
  ASSERT_EQ(in.FSNMPMibList.size(), 6u);
  EXPECT_EQ(in.FSNMPMibList[0].Value, "-5");
  EXPECT_EQ(in.FSNMPMibList[1].Value, bytes);
  EXPECT_EQ(in.FSNMPMibList[1].ValueType, ASN1_OCTSTR);
  EXPECT_EQ(in.FSNMPMibList[2].Value, "4000000000");
  EXPECT_EQ(in.FSNMPMibList[3].Value, "198.51.100.9");
  EXPECT_EQ(in.FSNMPMibList[4].Value, "1.3.6.1.4.1.99");
  EXPECT_EQ(in.FSNMPMibList[5].OID, "1.3.6.1.4.1.1.5");
  EXPECT_EQ(in.FSNMPMibList[5].ValueType, ASN1_NULL);
}

TEST(TrapPdu, IpToBytes) {
  EXPECT_EQ(IpToBytes("10.0.0.1"), std::string("\x0a\x00\x00\x01", 4));
  EXPECT_EQ(IpToBytes("  192.168.1.5 "), "\xc0\xa8\x01\x05");
  for (const char* bad : {"10.0.0.256", "10.0.0", "1.2.3.4.5", "", "-1.0.0.0"}) {
    EXPECT_EQ(IpToBytes(bad), "") << bad;
  }
  EXPECT_THROW(IpToBytes("10.0.x.1"), EConvertError);
  EXPECT_THROW(IpToBytes("10..0.1"), EConvertError);
}

TEST(TrapPdu, V2TrapMapsOntoV1Fields) {
  struct Case {
    const char* trapOid;
    int generic, specific;
    const char* enterprise;
  } cases[] = {
      {"1.3.6.1.4.1.9.9.41.2.0.1", 6, 1, "1.3.6.1.4.1.9.9.41.2"},
      {"1.3.6.1.6.3.1.1.5.3", 2, 0, ""},
      {"1.3.6.1.6.3.1.1.5.1.0", 0, 0, ""},
      {"1.3.6.1.6.3.1.1.5.6", 5, 0, ""},
      {"1.3.6.1.6.3.1.1.5.7", 6, 7, "1.3.6.1.6.3.1.1.5"},
  };
  for (const Case& c : cases) {
    const std::string msg =
        V2Message(V2Bindings(c.trapOid, Binding("1.3.6.1.2.1.2.2.1.1.2", EncodeBerInteger(2), 2)));
    TTrapPDU trap;
    ASSERT_TRUE(trap.DecodeTrap(msg.data(), static_cast<int>(msg.size()), "192.168.1.5"));
    EXPECT_EQ(trap.FVersion, 1);
    EXPECT_EQ(trap.FPDUType, kTrapPduV2);
    EXPECT_EQ(trap.FGenTrap, c.generic) << c.trapOid;
    EXPECT_EQ(trap.FSpecTrap, c.specific) << c.trapOid;
    EXPECT_EQ(trap.FEnterprise, c.enterprise) << c.trapOid;
    EXPECT_EQ(trap.FTimeTicks, 4321);
    EXPECT_EQ(trap.FTrapHost, "192.168.1.5");
    // sysUpTime and snmpTrapOID are consumed; the other binding stays.
    ASSERT_EQ(trap.FSNMPMibList.size(), 1u);
    EXPECT_EQ(trap.FSNMPMibList[0].OID, "1.3.6.1.2.1.2.2.1.1.2");
  }
}

TEST(TrapPdu, V2EnterpriseBindingAndTrailingZero) {
  const std::string msg =
      V2Message(V2Bindings("1.3.6.1.4.1.9.0.5", Binding("1.3.6.1.6.3.1.1.4.3.0",
                                                        OidToBer("1.3.6.1.4.1.42"), ASN1_OBJID)));
  TTrapPDU trap;
  ASSERT_TRUE(trap.DecodeTrap(msg.data(), static_cast<int>(msg.size()), "10.1.1.1"));
  // The later snmpTrapEnterprise binding overrides what snmpTrapOID gave.
  EXPECT_EQ(trap.FEnterprise, "1.3.6.1.4.1.42");
  EXPECT_EQ(trap.FSpecTrap, 5);

  const std::string msg2 = V2Message(V2Bindings("1.3.6.1.4.1.9.0.5"));
  ASSERT_TRUE(trap.DecodeTrap(msg2.data(), static_cast<int>(msg2.size()), "10.1.1.1"));
  EXPECT_EQ(trap.FEnterprise, "1.3.6.1.4.1.9");
}

TEST(TrapPdu, NotATrapGivesFalseButKeepsSender) {
  TTrapPDU trap;
  for (int pdu : {0xA0, 0xA2, 0xA6}) {
    const std::string msg = V2Message(V2Bindings("1.3.6.1.6.3.1.1.5.1"), pdu);
    EXPECT_FALSE(trap.DecodeTrap(msg.data(), static_cast<int>(msg.size()), "10.9.9.9")) << pdu;
    EXPECT_EQ(trap.FTrapHost, "10.9.9.9");
  }
  const std::string prim = Unhex("0401ff");  // not a constructed element
  EXPECT_FALSE(trap.DecodeTrap(prim.data(), static_cast<int>(prim.size()), "10.9.9.9"));
  EXPECT_FALSE(trap.DecodeTrap("0", 1, "10.9.9.9"));
}

TEST(TrapPdu, TruncatedDatagramKeepsBindingsReadSoFar) {
  TTrapPDU out;
  out.FEnterprise = "1.3.6.1.4.1.9";
  out.FTrapHost = "10.0.0.1";
  out.MIBAdd("1.3.6.1.4.1.9.1", "1", ASN1_INT);
  out.MIBAdd("1.3.6.1.4.1.9.2", "a long enough text value", ASN1_OCTSTR);
  out.EncodeTrap();
  // Cut into the second binding's value: the outer length claims more than is there.
  const std::string cut = out.FBuffer.substr(0, out.FBuffer.size() - 6);
  TTrapPDU in;
  ASSERT_TRUE(in.DecodeTrap(cut.data(), static_cast<int>(cut.size()), "10.0.0.2"));
  ASSERT_GE(in.FSNMPMibList.size(), 1u);
  EXPECT_EQ(in.FSNMPMibList[0].Value, "1");
  EXPECT_EQ(in.FEnterprise, "1.3.6.1.4.1.9");
}

TEST(TrapPdu, BadLengthRaisesAndSenderIsKept) {
  // An outer length with more length octets than the datagram holds.
  const std::string bad = Unhex("3084ffff");
  TTrapPDU trap;
  EXPECT_THROW(trap.DecodeTrap(bad.data(), static_cast<int>(bad.size()), "10.0.0.3"), EBerError);
  EXPECT_EQ(trap.FTrapHost, "10.0.0.3");
}

TEST(TrapPdu, EachDecodeStartsFromEmptyFields) {
  TTrapPDU first;
  first.FEnterprise = "1.3.6.1.4.1.9";
  first.FTrapHost = "10.0.0.1";
  first.FTimeTicks = 500;
  first.MIBAdd("1.3.6.1.4.1.9.1", "1", ASN1_INT);
  first.EncodeTrap();
  const std::string v2 =
      V2Message(Binding("1.3.6.1.6.3.1.1.4.1.0", OidToBer("1.3.6.1.6.3.1.1.5.2"), ASN1_OBJID));
  TTrapPDU trap;
  ASSERT_TRUE(trap.DecodeTrap(first.FBuffer.data(), static_cast<int>(first.FBuffer.size()), "x"));
  ASSERT_TRUE(trap.DecodeTrap(v2.data(), static_cast<int>(v2.size()), "10.0.0.4"));
  EXPECT_EQ(trap.FEnterprise, "");
  EXPECT_EQ(trap.FTimeTicks, 0);
  EXPECT_EQ(trap.FTrapHost, "10.0.0.4");
  EXPECT_TRUE(trap.FSNMPMibList.empty());
}

TEST(TrapPdu, MibDeleteIgnoresOutOfRange) {
  TTrapPDU trap;
  trap.MIBAdd("1.3.6.1", "a", ASN1_OCTSTR);
  trap.MIBAdd("1.3.6.2", "b", ASN1_OCTSTR);
  trap.MIBDelete(5);
  trap.MIBDelete(-1);
  trap.MIBDelete(0);
  ASSERT_EQ(trap.FSNMPMibList.size(), 1u);
  EXPECT_EQ(trap.FSNMPMibList[0].OID, "1.3.6.2");
}

// A UDP socket on 127.0.0.1:port; -1 when it cannot be bound.
int BindUdp(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string ReceiveOne(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return {};
  char buf[2048];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SendTrap, SendsOneDatagramToTheGivenPort) {
  const int port = test::FreeLoopbackPort(SOCK_DGRAM);
  const int fd = BindUdp(port);
  ASSERT_GE(fd, 0);
  const int sent = SendTrap("127.0.0.1", "10.0.0.1", "1.3.6.1.4.1.9", "public", port, 6, 1, 100,
                            "1.3.6.1.4.1.9.1", "5", ASN1_INT);
  const std::string got = ReceiveOne(fd);
  close(fd);
  EXPECT_EQ(sent, 54);
  EXPECT_EQ(Hex(got),
            "303402010004067075626c6963a42706062b060104010940040a000001020106020101430164300e"
            "300c06072b060104010901020105");
}

TEST(SendTrap, PortZeroMeansStandardPort) {
  const int fd = BindUdp(162);
  // The port is privileged, and a trap receiver of the machine's own may hold it.
  if (fd < 0 && (errno == EACCES || errno == EADDRINUSE)) {
    GTEST_SKIP() << "127.0.0.1:162 cannot be bound here: " << std::strerror(errno);
  }
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const int sent = SendTrap("127.0.0.1", "10.0.0.1", "1.3.6.1.4.1.9", "public", 0, 0, 0, 0,
                            "1.3.6.1.4.1.9.1", "x", ASN1_OCTSTR);
  const std::string got = ReceiveOne(fd);
  close(fd);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(static_cast<int>(got.size()), sent);
}

TEST(SendTrap, MalformedAgentAddressRaisesToTheCaller) {
  EXPECT_THROW(SendTrap("127.0.0.1", "10.0.zz.1", "1.3.6.1.4.1.9", "public", 1162, 0, 0, 0,
                        "1.3.6.1", "1", ASN1_INT),
               EConvertError);
}

}  // namespace
}  // namespace orvik
