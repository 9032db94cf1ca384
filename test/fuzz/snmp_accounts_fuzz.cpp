// The server's SNMP accounts stream: signature, version, optional enciphered body and records.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "snmp/snmp_accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto memory = std::make_unique<orvik::TMemoryStream>();
  memory->Write(data, static_cast<std::int32_t>(size));
  memory->Seek(0, 0);
  orvik::TStreamEx stream(std::move(memory));
  orvik::TSnmpAccList list;
  try {
    list.LoadFromStream(stream, size % 2 ? "key" : "");
  } catch (const std::exception&) {
  }
  for (int i = 0; i < list.Count(); ++i) {
    if (list.GetIndexByName(list.GetAccRec(i).Name) != i) __builtin_trap();  // names unique
  }
  return 0;
}
