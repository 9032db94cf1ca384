// Texts of a device's rows as the SNMP engines take them apart: connection table lines, the
// alignment of storage columns, interface speeds, and formulas with the values put into them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_interfaces.h"
#include "snmp/snmp_processes.h"
#include "snmp/snmp_query.h"
#include "snmp/snmp_storage.h"
#include "snmp/snmp_texts.h"

namespace {

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size() && out.size() < 64) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string out;
  if (orvik::TcpConnectionLine(input, out) && out.size() > input.size() + 8) __builtin_trap();

  // Two column lists split at a "|"; the kept rows must pair up.
  const size_t bar = input.find('|');
  if (bar != std::string::npos) {
    std::vector<std::string> main = Lines(std::string_view(input).substr(0, bar));
    std::vector<std::string> column = Lines(std::string_view(input).substr(bar + 1));
    std::vector<int64_t> units(main.size(), 1);
    try {
      orvik::AlignRowLists(main, column, units);
      if (main.size() != column.size() || units.size() != main.size()) __builtin_trap();
    } catch (const orvik::ESnmpError&) {
    }
  }

  try {
    orvik::IfSpeedText(orvik::AnsiToWide(input), !input.empty() && input[0] & 1);
  } catch (const orvik::ESnmpError&) {
  }

  const std::u16string formula = orvik::AnsiToWide(input);
  orvik::TSNMPRec query;
  std::u16string error;
  try {
    if (orvik::CollectFormulaOids(formula, &query, error) && error.empty()) {
      orvik::TSNMPRec reply;
      for (const orvik::TSNMPMib& mib : query.FSNMPMibList) reply.MIBAdd(mib.FOID, "3", 2);
      std::string value;
      int32_t type = 0;
      orvik::EvalFormulaReply(true, true, formula, reply, value, type, error);
    }
  } catch (const orvik::EOidError&) {
  } catch (const orvik::ESnmpError&) {
  }
  return 0;
}
