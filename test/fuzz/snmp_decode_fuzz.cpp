// Decoding of received SNMP datagrams: BER elements, version 1/2c and version 3 messages
// (with digests checked and scoped PDUs decrypted), and the reading of reply values.
//
// The first byte picks the reader's security settings; the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <string>

#include "snmp/asn1util.h"
#include "snmp/snmp_tool.h"
#include "snmp/snmpsend.h"

namespace {

// Password digests are cached so that an input costs no 1 MB of hashing.
const std::string& Ku(orvik::TV3Auth mode) {
  static const std::string md5 = orvik::SnmpPasswordDigest("fuzzpass1", orvik::TV3Auth::AuthMD5);
  static const std::string sha = orvik::SnmpPasswordDigest("fuzzpass1", orvik::TV3Auth::AuthSHA1);
  return mode == orvik::TV3Auth::AuthMD5 ? md5 : sha;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string buffer(reinterpret_cast<const char*>(data + 1), size - 1);

  // Elements one after another, as the trap and message readers walk them.
  int32_t pos = 1;
  for (int i = 0; i < 64; ++i) {
    const int32_t before = pos;
    int32_t type = 0;
    try {
      orvik::DecodeBerItem(pos, buffer, type);
    } catch (const orvik::EBerError&) {
      break;
    }
    if (pos == before) break;
  }
  orvik::BerToOid(buffer);

  orvik::TSNMPRec rec;
  if (mode & 1) {
    rec.FAuthMode = (mode & 2) ? orvik::TV3Auth::AuthSHA1 : orvik::TV3Auth::AuthMD5;
    rec.FPrivMode = static_cast<orvik::TV3Priv>((mode >> 2) % 3);
    rec.FPassword = "fuzzpass1";
    rec.FPrivPassword = "fuzzpass1";
    rec.FAuthHash = Ku(rec.FAuthMode);
    rec.FPrivHash = Ku(rec.FAuthMode);
  }
  try {
    if (!rec.DecodeBuf(buffer)) return 0;
  } catch (const orvik::ESnmpError&) {
    return 0;
  } catch (const orvik::EBerError&) {
    return 0;
  }
  for (int i = -1; i <= rec.MIBCount(); ++i) {
    std::string oid;
    std::string value;
    int32_t type = 0;
    std::u16string error;
    rec.ReadReplyVar(i, oid, (mode & 0x80) != 0, value, type, error, (mode & 0x40) != 0);
  }
  return 0;
}
