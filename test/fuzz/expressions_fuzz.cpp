// Fuzzes the condition and expression evaluator with server-written texts: conversion to
// reverse Polish order with each operator table, then evaluation as a text condition, an
// expression (cached and uncached) or a numeric formula; also the number and date readers
// that the evaluator and the mail and listing checks apply to outside text.
//
// Input: the first byte picks the mode; the rest is split at the first zero byte into the
// expression and a text to search or to stand in for an operand. Every byte becomes one
// UTF-16 code unit, and a 0xFF byte followed by two more bytes gives any code unit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/expressions.h"
#include "common/url_text.h"
#include "common/dates.h"

namespace {

std::u16string Widen(const uint8_t* data, size_t size) {
  std::u16string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 2 < size) {
      out += static_cast<char16_t>(data[i + 1] << 8 | data[i + 2]);
      i += 2;
    } else {
      out += static_cast<char16_t>(data[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvik;
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 8;
  ++data;
  --size;
  size_t split = 0;
  while (split < size && data[split] != 0) ++split;
  const std::u16string expression = Widen(data, split);
  const std::u16string text = split < size ? Widen(data + split + 1, size - split - 1) : u"";
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  switch (mode) {
    case 0: {
      int position = 0;
      EvalTextCondition(text, expression, (size & 1) != 0, (size & 2) != 0, position);
      break;
    }
    case 1:
    case 2: {
      TRpnList rpn;
      try {
        InfixToRpn(expression, &rpn, ExpressionPriorities);
      } catch (const EMathError&) {
        break;
      }
      // As the text-log check does: the text stands for every '%data%' operand.
      if (mode == 2) {
        for (TRpnItem& item : rpn) {
          if (!item.IsOperator) item.Text = text;
        }
      }
      std::u16string message;
      EvalExpression(rpn, message);
      break;
    }
    case 3: {
      std::u16string message;
      EvalConditionCached(expression, message);
      break;
    }
    case 4: {
      std::u16string result, error;
      EvalNumeric(expression, result, error);
      break;
    }
    case 5: {
      double v = 0;
      ParseValueWithUnit(expression, v, (size & 1) != 0);
      break;
    }
    case 6:
      ParseRfc822Date(bytes);
      ParseIsoDate(bytes);
      break;
    default:
      ParseListDate(bytes, size & 1 ? "MDY" : "YDM");
      break;
  }
  return 0;
}
