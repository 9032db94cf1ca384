// A condition on an XML document: nodes selected with an XPath expression, their values
// reduced to one result (count, first, any, every, average or sum) and compared with a value.
// The web-service tests run it on an answer, the mail filters on a message body.
//
// The document is parsed without network access, without entity substitution and without
// loading a DTD. Node values are those of text, attribute, comment, CDATA and processing-
// instruction nodes (blank-only text between elements has none); elements have no value of
// their own and are looked into. Namespace prefixes declared in the document can be used in
// the expression as written there ("//soap:Body/r").
#pragma once

#include <string>

#include "common/server_vocabulary.h"

namespace orvik {

// Compare modes.
enum TXmlCompareMode : int {
  xcmLess = 0,
  xcmGreater = 1,
  xcmEqual = 2,
  xcmNotEqual = 3,
  xcmContains = 4,
  xcmNotContains = 5,
};

// Evaluates the condition. The document must begin with "<?xml version"; with allowLeadingText
// anything before it is dropped. value receives the value found (the count, the node's text,
// or the sum or average); error is not empty when the check could not be made (then the result
// is false). Texts are 8-bit in the agent's ANSI code page; nothing throws.
bool RunXmlCheck(const std::string& document, const std::string& xpath, bool allowLeadingText,
                 int rowMode, int compareMode, const std::string& compareText, std::string& value,
                 std::string& error);

}  // namespace orvik
