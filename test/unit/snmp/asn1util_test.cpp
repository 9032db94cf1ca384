#include "snmp/asn1util.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace orvik {
namespace {

std::string Hex(const std::string& bytes) { return test::HexPairs(bytes, ' '); }

std::string Bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

TEST(Asn1Encode, LengthsIntegersAndSubIds) {
  struct {
    std::string got;
    const char* want;
  } cases[] = {
      {EncodeBerLength(0), "00"},
      {EncodeBerLength(127), "7F"},
      {EncodeBerLength(128), "81 80"},
      {EncodeBerLength(256), "82 01 00"},
      {EncodeBerLength(1048576), "83 10 00 00"},
      {EncodeBerInteger(0), "00"},
      {EncodeBerInteger(127), "7F"},
      {EncodeBerInteger(128), "00 80"},
      {EncodeBerInteger(255), "00 FF"},
      {EncodeBerInteger(65535), "00 FF FF"},
      {EncodeBerInteger(-1), "FF FF FF FF"},
      {EncodeBerInteger(-128), "FF FF FF 80"},
      {EncodeBerInteger(-2147483647 - 1), "80 00 00 00"},
      {EncodeBerUnsigned(0), "00"},
      {EncodeBerUnsigned(127), "7F"},
      {EncodeBerUnsigned(128), "00 80"},
      {EncodeBerUnsigned(200), "00 C8"},
      {EncodeBerUnsigned(4294967295u), "00 FF FF FF FF"},
      {EncodeBerUnsigned64(0xFFFFFFFFFFFFFFFFull), "00 FF FF FF FF FF FF FF FF"},
      {EncodeOidSubId(0), "00"},
      {EncodeOidSubId(311), "82 37"},
      {EncodeOidSubId(4294967295u), "8F FF FF FF 7F"},
      {BerObject("public", ASN1_OCTSTR), "04 06 70 75 62 6C 69 63"},
      {BerObject(std::string(200, 'x'), ASN1_OCTSTR).substr(0, 3), "04 81 C8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), c.want);
}

TEST(Asn1Decode, LengthReadsShortAndLongForms) {
  int32_t pos = 1;
  EXPECT_EQ(DecodeBerLength(pos, Bytes({0x82, 0x01, 0x00})), 256);
  EXPECT_EQ(pos, 4);
  pos = 1;
  EXPECT_EQ(DecodeBerLength(pos, Bytes({0x80})), 0);
  EXPECT_EQ(pos, 2);
  pos = 1;
  EXPECT_EQ(DecodeBerLength(pos, Bytes({0x05, 0xAA})), 5);
  EXPECT_EQ(pos, 2);
}

TEST(Asn1Decode, LengthErrorsCarryTheirNumbers) {
  int32_t pos = 1;
  try {
    DecodeBerLength(pos, Bytes({0x84, 0x00, 0x20, 0x00, 0x00}));
    FAIL() << "no exception";
  } catch (const EBerError& e) {
    EXPECT_STREQ(e.what(), "Invalid packet received. ASN len2: 6/5/2097152");
  }
  pos = 2;
  try {
    DecodeBerLength(pos, Bytes({0x30, 0x83, 0x01}));
    FAIL() << "no exception";
  } catch (const EBerError& e) {
    EXPECT_STREQ(e.what(), "Invalid packet received. ASN len1: 3/5/3");
  }
  // A length whose top bit is set reads as negative and is refused as well.
  pos = 1;
  EXPECT_THROW(DecodeBerLength(pos, Bytes({0x84, 0xFF, 0xFF, 0xFF, 0xF0})), EBerError);
}

TEST(Asn1Decode, ItemWalksIntoConstructedElements) {
  const std::string data = Bytes({0x30, 0x03, 0x02, 0x01, 0x05});
  int32_t pos = 1;
  int32_t type = 0;
  EXPECT_EQ(DecodeBerItem(pos, data, type), Bytes({0x02, 0x01, 0x05}));
  EXPECT_EQ(type, ASN1_SEQ);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(DecodeBerItem(pos, data, type), "5");
  EXPECT_EQ(type, ASN1_INT);
  EXPECT_EQ(pos, 6);
  // Fewer than two bytes left: empty NULL, position unchanged.
  EXPECT_EQ(DecodeBerItem(pos, data, type), "");
  EXPECT_EQ(type, ASN1_NULL);
  EXPECT_EQ(pos, 6);
}

TEST(Asn1Decode, ItemWithContentPastTheEndGivesEmpty) {
  const std::string data = Bytes({0x04, 0x10, 'a', 'b'});
  int32_t pos = 1;
  int32_t type = 0;
  EXPECT_EQ(DecodeBerItem(pos, data, type), "");
  EXPECT_EQ(type, ASN1_OCTSTR);
  EXPECT_EQ(pos, 3);
}

TEST(Asn1Text, ValuesByType) {
  struct {
    int32_t type;
    std::string content;
    const char* want;
  } cases[] = {
      {ASN1_INT, Bytes({0xFF}), "-1"},
      {ASN1_INT, Bytes({0x00, 0xFF}), "255"},
      {ASN1_INT, "", "0"},
      {ASN1_ENUM, Bytes({0x80, 0x00}), "-32768"},
      {ASN1_COUNTER, Bytes({0xFF}), "255"},
      {ASN1_GAUGE, Bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF}), "4294967295"},
      {ASN1_COUNTER64, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), "-2"},
      {ASN1_IPADDR, Bytes({0xC0, 0xA8, 0x01, 0x0A}), "192.168.1.10"},
      {ASN1_OCTSTR, Bytes({'a', 0, 'b'}), nullptr},
      {ASN1_OBJID, Bytes({0x2B, 0x06, 0x01}), "1.3.6.1"},
      {ASN1_UINT32, Bytes({0x01}), ""},
      {ASN1_NULL, Bytes({0x01, 0x02}), ""},
      {ASN1_NOSUCHOBJECT, "", ""},
  };
  for (const auto& c : cases) {
    const std::string want = c.want ? c.want : c.content;
    EXPECT_EQ(BerValueToText(c.type, c.content), want) << "type " << c.type;
  }
}

TEST(Asn1Oid, DottedTextAndBackAgain) {
  EXPECT_EQ(Hex(OidToBer("1.3.6.1.2.1.1.3.0")), "2B 06 01 02 01 01 03 00");
  EXPECT_EQ(Hex(OidToBer("1.3.6.1.4.1.311")), "2B 06 01 04 01 82 37");
  EXPECT_EQ(BerToOid(OidToBer("1.3.6.1.4.1.311")), "1.3.6.1.4.1.311");
  EXPECT_EQ(BerToOid(OidToBer("1.3.6.1.4.1.4294967295")), "1.3.6.1.4.1.4294967295");
  EXPECT_EQ(OidToBer("1.3.6.1."), OidToBer("1.3.6.1"));
  EXPECT_EQ(Hex(OidToBer("1.3..6")), "2B 00 06");
  EXPECT_EQ(Hex(OidToBer("1")), "28");
  EXPECT_EQ(Hex(OidToBer("1.3.x")), "2B 00");
  EXPECT_EQ(BerToOid(""), "");
  // A sub-identifier cut off by the end of the content ends there.
  EXPECT_EQ(BerToOid(Bytes({0x2B, 0x82})), "1.3.2");
}

}  // namespace
}  // namespace orvik
