#include "snmp/snmp_query.h"

#include <cstdio>
#include <exception>

#include "common/expressions.h"
#include "common/text.h"
#include "snmp/asn1util.h"
#include "snmp/snmp_texts.h"
#include "snmp/snmp_walk.h"

namespace orvik {

bool CollectFormulaOids(const std::u16string& formula, TSNMPRec* query, std::u16string& errorText) {
  errorText.clear();
  if (formula.find_first_of(u"[]") == std::u16string::npos) return false;
  std::u16string expression, oid;
  bool inside = false;
  for (char16_t ch : formula) {
    if (ch == u'[') {
      if (inside) {
        errorText = u"Missed ]";
        return true;
      }
      inside = true;
    } else if (ch == u']') {
      if (!inside) {
        errorText = u"Missed [";
        return true;
      }
      if (oid.empty()) {
        errorText = u"Missed OID in []";
        return true;
      }
      ParseOid(oid);
      if (query) query->MIBAdd(WideToAnsi(oid), "", ASN1_NULL);
      expression += u'1';
      oid.clear();
      inside = false;
    } else {
      (inside ? oid : expression) += ch;
    }
  }
  if (inside) {
    errorText = u"Missed ]";
    return true;
  }
  std::u16string result;
  EvalNumeric(expression, result, errorText);
  // The real values may differ from the 1s of this trial.
  if (errorText == u"Division by zero") errorText.clear();
  return true;
}

bool EvalFormulaReply(bool isFormula, bool useFloat, const std::u16string& text,
                      const TSNMPRec& reply, std::string& value, int32_t& valueType,
                      std::u16string& errorText) {
  if (!isFormula || reply.FErrorStatus != 0) {
    std::string oid = WideToAnsi(text);
    return reply.GetReplyVar(oid, useFloat, value, valueType, errorText);
  }
  if (reply.MIBCount() == 0) throw ESnmpError("Empty variable list");
  std::u16string formula = text;
  for (const TSNMPMib& mib : reply.FSNMPMibList) {
    std::string v = mib.FValue;
    double number = 0;
    if (mib.FValueType == ASN1_NULL) {
      v = "0";
    } else if (useFloat && mib.FValueType == ASN1_OPAQUE && DecodeOpaqueFloat(mib.FValue, number)) {
      char buf[400];
      std::snprintf(buf, sizeof buf, "%4.2f", number);
      v = buf;
    }
    const std::u16string name = u"[" + AnsiToWide(mib.FOID) + u"]";
    const std::u16string replacement = AnsiToWide(v);
    for (size_t at = formula.find(name); at != std::u16string::npos;
         at = formula.find(name, at + replacement.size())) {
      formula.replace(at, name.size(), replacement);
    }
  }
  std::u16string result;
  if (!EvalNumeric(formula, result, errorText)) {
    if (errorText.empty()) errorText = u"invalid expression";
    return false;
  }
  value = WideToAnsi(result);
  int64_t integer = 0;
  double real = 0;
  valueType = StrToIntStrict(value, integer) ? ASN1_COUNTER64
              : SnmpTextToFloat(value, real) ? kSnmpOpaqueFloatType
                                             : ASN1_OCTSTR;
  errorText.clear();
  return true;
}

bool GetFormula(const TSnmpToolRec& rec, std::string& value, int32_t& valueType,
                std::u16string& errorText, std::string& raw, bool rawOnly) {
  value.clear();
  errorText.clear();
  try {
    auto snmp = CreateSnmpSend(rec);
    snmp->FQuery.FPDUType = PDUGetRequest;
    const std::u16string text = AnsiToWide(rec.OID);
    const bool isFormula = CollectFormulaOids(text, &snmp->FQuery, errorText);
    if (isFormula && !errorText.empty()) return false;
    if (!isFormula) snmp->FQuery.MIBAdd(rec.OID, "", ASN1_NULL);
    if (!snmp->SendRequest()) {
      errorText = snmp->FErrMsg;
      return false;
    }
    raw = snmp->FBuffer;
    if (rawOnly) return true;
    return EvalFormulaReply(isFormula, rec.UseFloat, text, snmp->FReply, value, valueType,
                            errorText);
  } catch (const std::exception& e) {
    errorText = AnsiToWide(e.what());
    return false;
  }
}

}  // namespace orvik
