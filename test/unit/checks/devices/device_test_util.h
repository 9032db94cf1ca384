// Request texts of the SNMP device handlers for the tests.
#pragma once

#include <string>

#include "snmp/snmp_tool.h"

namespace orvik::test {

// The SNMP block of a handler's request lines (12 lines, 14 from version 2 on), each line
// followed by LF.
inline std::string SnmpBlock(const TSnmpToolRec& rec) {
  std::string text = rec.Host + "\n" + std::to_string(rec.Port) + "\n" +
                     std::to_string(rec.Timeout) + "\n" + std::to_string(rec.Retries) + "\n" +
                     std::to_string(rec.SnmpVer) + "\n" + rec.Community + "\n" +
                     std::to_string(rec.AuthType) + "\n" + rec.AuthPswd + "\n" +
                     std::to_string(rec.PrivType) + "\n" + rec.PrivPswd + "\n" + rec.context +
                     "\n" + (rec.UseFloat ? "1" : "0") + "\n";
  if (rec.SnmpVer >= 2) text += "\n\n";
  return text;
}

}  // namespace orvik::test
