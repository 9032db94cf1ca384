// The SNMP value test: one object, or an arithmetic formula over objects written "[" OID "]",
// read with a single GetRequest.
#pragma once

#include <cstdint>
#include <string>

#include "snmp/snmp_tool.h"

namespace orvik {

// Reads rec.OID (a plain identifier or a formula) and returns its value and type: the type as
// read for a plain identifier; for a formula 70 (integer result), 120 (float) or 4 (text).
// raw receives the reply datagram; with rawOnly the call ends after the exchange.
bool GetFormula(const TSnmpToolRec& rec, std::string& value, int32_t& valueType,
                std::u16string& errorText, std::string& raw, bool rawOnly);

// Whether formula is a formula (holds "[" or "]"). Checks its brackets, identifiers (ParseOid
// raises EOidError for a bad one) and, with 1 for every object, its arithmetic; adds the objects
// to query when given. errorText is empty when the formula is sound.
bool CollectFormulaOids(const std::u16string& formula, TSNMPRec* query, std::u16string& errorText);

// Puts the reply's values into the formula and evaluates it, or (no formula, or a reply with an
// error status) reads the variable named by text. Raises ESnmpError "Empty variable list" for a
// formula's reply without variables.
bool EvalFormulaReply(bool isFormula, bool useFloat, const std::u16string& text,
                      const TSNMPRec& reply, std::string& value, int32_t& valueType,
                      std::u16string& errorText);

}  // namespace orvik
