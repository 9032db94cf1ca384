// Fuzzes the WQL reader with server-written queries: parsing, then evaluating the condition
// against an object holding values of every kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/wmi/wql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const orvik::TWmiObject object = [] {
    orvik::TWmiObject o;
    o.Set("Name", orvik::TVariant(u"Spooler"));
    o.Set("Id", orvik::TVariant(int64_t{42}));
    o.Set("Size", orvik::TVariant(u"123456789012"));
    o.Set("Load", orvik::TVariant(1.5));
    o.Set("On", orvik::TVariant(true));
    o.Set("Nothing", orvik::TVariant(orvik::TVarNull{}));
    o.Set("List", orvik::TVariant::Array1D({orvik::TVariant(u"a"), orvik::TVariant(int64_t{1})}));
    return o;
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  orvik::TWqlQuery query;
  std::string error;
  if (orvik::ParseWql(text, query, error) && query.FWhere) {
    (void)orvik::WqlMatches(*query.FWhere, object);
  }
  return 0;
}
