#include "snmp/snmp_params.h"

#include "common/text.h"
#include "core/request_text.h"

namespace orvik {

bool ParseSnmpParams(TSnmpToolRec& rec, std::string_view params, int n, int& lastLine,
                     std::u16string& errorText, std::optional<std::string>* badNumber) {
  rec = TSnmpToolRec{};
  errorText.clear();
  auto line = [&](int k) { return GetLineN(params, n + k, true); };
  // A numeric line that is not an integer is a wrong parameter like a retry count of 0: the
  // handler answers it instead of failing without a reply.
  bool ok = true;
  auto number = [&](int k) {
    int32_t v = 0;
    if (ok && !StrToIntStrict(line(k), v)) {
      ok = false;
      if (badNumber) *badNumber = line(k);
    }
    return v;
  };
  auto wrong = [&errorText]() {
    errorText = u"501\nWrong parameter";
    return false;
  };

  rec.Host = line(0);
  rec.Port = static_cast<uint16_t>(number(1));
  if (!ok) return wrong();
  rec.Timeout = number(2);
  if (!ok) return wrong();
  if (rec.Timeout == 0) rec.Timeout = 1;
  rec.Retries = number(3);
  if (!ok || rec.Retries == 0) return wrong();
  rec.SnmpVer = static_cast<uint8_t>(number(4));
  if (!ok) return wrong();
  rec.Community = line(5);
  rec.AuthType = static_cast<uint8_t>(number(6));
  if (!ok) return wrong();
  rec.AuthPswd = line(7);
  rec.PrivType = static_cast<uint8_t>(number(8));
  if (!ok) return wrong();
  rec.PrivPswd = line(9);
  rec.context = line(10);
  rec.UseFloat = FlagToBool(line(11));
  lastLine = n + 11;
  if (rec.SnmpVer >= 2) {
    rec.AuthHash = HexUnescape(line(12));
    rec.PrivHash = HexUnescape(line(13));
    lastLine = n + 13;
  }
  return true;
}

void SnmpAuthStrings(const TSnmpToolRec& rec, std::string& user, std::string& password) {
  user = std::string(1, static_cast<char>(rec.SnmpVer)) + rec.Community;
  password.clear();
  if (rec.SnmpVer > 1) password = std::string(1, static_cast<char>(rec.AuthType)) + rec.AuthPswd;
}

}  // namespace orvik
