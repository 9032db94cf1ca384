#include "snmp/trap_filter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/ip_list.h"
#include "common/expressions.h"
#include "common/text.h"
#include "core/request_text.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_texts.h"

namespace orvik {

namespace {

bool IsNumericType(int32_t type) {
  switch (type) {
    case ASN1_INT:
    case ASN1_COUNTER:
    case ASN1_GAUGE:
    case ASN1_TIMETICKS:
    case ASN1_COUNTER64:
    case ASN1_UINT32:
      return true;
    default:
      return false;
  }
}

int64_t ToInt64(const std::string& text) {
  int64_t v = 0;
  if (!StrToIntStrict(text, v)) {
    throw EConvertError("'" + text + "' is not a valid integer value");
  }
  return v;
}

// Text of a computed change: whole numbers for the absolute changes and for large values,
// two decimals otherwise.
std::string ChangeText(double d, int32_t mode) {
  std::string text;
  if ((mode >= 6 && mode <= 8) || std::fabs(d) >= 10) {
    text = std::to_string(static_cast<long long>(std::nearbyint(d)));
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%4.2f", d);
    text = buf;
  }
  if (mode >= 9 && mode <= 11) text += " %";
  return text;
}

void CompareNumeric(const std::string& value, int32_t mode, const std::string& compareStr,
                    int& state, std::string& text, const std::string& lastValue, int64_t seconds) {
  double threshold = 0;
  int64_t v = 0;
  try {
    threshold = DotStrToFloat(compareStr);
    v = ToInt64(value);
  } catch (const EConvertError& e) {
    state = kTrapCondUnknown;
    text = e.what();
    return;
  }
  const double dv = static_cast<double>(v);
  switch (mode) {
    case 0:
      if (threshold <= dv) state = kTrapCondNotMet;
      return;
    case 1:
      if (dv <= threshold) state = kTrapCondNotMet;
      return;
    case 2:
    case 3: {
      // Halves round to even, as the default rounding mode does.
      const double rounded = std::nearbyint(threshold);
      const bool equal =
          rounded >= -9.2e18 && rounded <= 9.2e18 && v == static_cast<int64_t>(rounded);
      if (mode == 2 ? !equal : equal) state = kTrapCondNotMet;
      return;
    }
    default:
      break;
  }
  if (mode < 6 || mode > 14) return;
  text.clear();
  if (seconds < 1) {
    state = kTrapCondNotMet;
    return;
  }
  int64_t last = 0;
  if (!StrToIntStrict(lastValue, last)) {
    state = kTrapCondNotMet;
    return;
  }
  const double dl = static_cast<double>(last);
  if (mode >= 9 && mode <= 11 && last == 0) {
    state = kTrapCondNotMet;
    return;
  }
  double d = 0;
  switch (mode) {
    case 6:
      d = dv - dl;
      break;
    case 7:
      d = dl - dv;
      break;
    case 8:
      d = std::fabs(dv - dl);
      break;
    case 9:
      d = (dv - dl) * 100 / dl;
      break;
    case 10:
      d = (dl - dv) * 100 / dl;
      break;
    case 11:
      d = std::fabs(dv - dl) * 100 / dl;
      break;
    case 12:
      d = (dv - dl) / static_cast<double>(seconds);
      break;
    case 13:
      d = (dl - dv) / static_cast<double>(seconds);
      break;
    default:
      d = std::fabs(dv - dl) / static_cast<double>(seconds);
      break;
  }
  if (d < threshold) state = kTrapCondNotMet;
  text = ChangeText(d, mode);
}

bool Contains(const std::string& text, const std::string& item) {
  return text.find(item) != std::string::npos;
}

bool ListCheck(TTrapCheckMode mode, const std::string& list, const std::string& item) {
  if (mode == tcmAnyFromList) return Contains(list, item);
  if (mode == tcmExceptList) return !Contains(list, item);
  return true;
}

// Replaces every %OID% with the value of the first binding of that OID.
std::string ExpandExpression(const std::string& expression, const TTrapPDU& trap) {
  std::string result;
  size_t pos = 0;
  for (;;) {
    const size_t open = expression.find('%', pos);
    const size_t close = open == std::string::npos ? open : expression.find('%', open + 1);
    if (close == std::string::npos) {
      result.append(expression, pos, std::string::npos);
      return result;
    }
    result.append(expression, pos, open - pos);
    const std::string name = expression.substr(open + 1, close - open - 1);
    if (name.empty()) {
      result += "%%";
      pos = close + 1;
    } else if (IsValidOid(AnsiToWide(name))) {
      for (const TMibRec& mib : trap.FSNMPMibList) {
        if (mib.OID == name) {
          result += mib.Value;
          break;
        }
      }
      pos = close + 1;
    } else {
      // The closing "%" stays and opens the next pair.
      result += '%';
      result += name;
      pos = close;
    }
  }
}

bool MatchBindings(const TTrapPDU& trap, TTrapFilter& filter, int& state, std::string& text) {
  const std::string& oid = filter.OID;
  const bool any = oid == "any";
  const bool prefix = !any && oid.size() >= 2 && oid.back() == '*';
  const std::string_view stem = prefix ? std::string_view(oid).substr(0, oid.size() - 1) : "";
  for (const TMibRec& mib : trap.FSNMPMibList) {
    const bool selected =
        any || (prefix ? mib.OID.compare(0, stem.size(), stem) == 0 && mib.OID.size() >= stem.size()
                       : mib.OID == oid);
    if (!selected) continue;
    const int64_t seconds = filter.lasttime < trap.FTimeTicks
                                ? (static_cast<int64_t>(trap.FTimeTicks) - filter.lasttime) / 100
                                : 0;
    CompareTrapValue(mib.Value, mib.ValueType, filter.CompareMode, filter.CompareStr, state, text,
                     filter.lastvalue, seconds);
    if (state != kTrapCondUnknown) {
      filter.lastvalue = mib.Value;
      filter.lasttime = trap.FTimeTicks;
      filter.mibtype = mib.ValueType;
      filter.usedOID = mib.OID;
    }
    if (state == kTrapCondMet) return true;
    if (!any && !prefix) return false;
  }
  return false;
}

}  // namespace

void CompareTrapValue(const std::string& value, int32_t valueType, int32_t mode,
                      const std::string& compareStr, int& state, std::string& text,
                      const std::string& lastValue, int64_t seconds) {
  text = value;
  state = kTrapCondMet;
  if (IsNumericType(valueType) && mode != 4 && mode != 5) {
    CompareNumeric(value, mode, compareStr, state, text, lastValue, seconds);
    return;
  }
  const int cmp = value.compare(compareStr);
  bool notMet = false;
  switch (mode) {
    case 0:
      notMet = cmp >= 0;
      break;
    case 1:
      notMet = cmp <= 0;
      break;
    case 2:
      notMet = cmp != 0;
      break;
    case 3:
      notMet = cmp == 0;
      break;
    case 4:
      notMet = !Contains(value, compareStr);
      break;
    case 5:
      notMet = Contains(value, compareStr);
      break;
    default:
      break;
  }
  if (notMet) state = kTrapCondNotMet;
}

bool MatchAgentRange(const std::string& agentAddress, const std::string& agentList) {
  std::u16string error;
  return IPInList(agentAddress, agentList, error);
}

bool TrapMatchesFilter(const TTrapPDU& trap, const std::string& agentItem,
                       const std::string& specItem, const std::string& entItem, TTrapFilter& filter,
                       int& state, std::string& text) {
  state = kTrapCondMet;
  text.clear();
  if (filter.TypeCheck == tcmAnyFromList) {
    if (trap.FGenTrap < 0 || trap.FGenTrap > 7 ||
        !filter.TypeList.Contains(static_cast<TTrapType>(trap.FGenTrap))) {
      return false;
    }
  }
  if (filter.commCheck && filter.commStr != trap.FCommunity) return false;

  if (filter.AgentCheck == tcmAnyFromList || filter.AgentCheck == tcmExceptList) {
    const bool listed =
        Contains(filter.AgentList, agentItem) ||
        (Contains(filter.AgentList, "-") && MatchAgentRange(trap.FTrapHost, filter.AgentList));
    if (listed != (filter.AgentCheck == tcmAnyFromList)) return false;
  }
  if (!ListCheck(filter.SpecCheck, filter.Speclist, specItem)) return false;
  if (!ListCheck(filter.EntCheck, filter.EntList, entItem)) return false;

  if (filter.CheckOID) return MatchBindings(trap, filter, state, text);
  if (filter.CheckExpr) {
    std::u16string message;
    const bool ok =
        EvalConditionCached(AnsiToWide(ExpandExpression(filter.Expression, trap)), message);
    state = ok ? kTrapCondMet : kTrapCondNotMet;
    if (!ok && !message.empty()) text = WideToAnsi(message);
    return ok;
  }
  return true;
}

}  // namespace orvik
