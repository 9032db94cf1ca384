#include "checks/net/xml_condition.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/dates.h"
#include "common/text.h"
#include "platform/xml_lib.h"

namespace orvik {

using namespace platform::xml_lib;

namespace {

struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtDeleter {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct XPathCtxtDeleter {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjDeleter {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};

class EXmlCheck : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// XPath errors are kept in the context and reported as the check's error, not printed.
void SilentErrors(void*, xmlErrorPtr) {}

void InitLibxml() {
  static const bool done = [] {
    xmlInitParser();
    return true;
  }();
  (void)done;
}

std::string ErrorMessage(const xmlError& e, const char* fallback) {
  std::string text = e.message ? TrimText(std::string(e.message)) : std::string();
  return text.empty() ? std::string(fallback) : text;
}

std::string ToAnsi(const xmlChar* utf8) {
  if (!utf8) return {};
  return Utf8ToCodePage(reinterpret_cast<const char*>(utf8), kAnsiCodePage);
}

bool AllBlank(const xmlChar* s) {
  if (!s) return true;
  for (; *s; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
  }
  return true;
}

// The text content of an attribute without expanding entity references.
std::string AttributeText(xmlAttr* a) {
  std::string out;
  for (xmlNode* c = a->children; c; c = c->next) {
    if (c->type == XML_TEXT_NODE && c->content) out += ToAnsi(c->content);
  }
  return out;
}

// The value of a node: present for text, attribute, comment, CDATA and processing-instruction
// nodes and namespace declarations; nothing for elements, the document and blank-only text.
std::optional<std::string> NodeValue(xmlNode* n) {
  switch (n->type) {
    case XML_TEXT_NODE:
      if (AllBlank(n->content)) return std::nullopt;
      return ToAnsi(n->content);
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      return ToAnsi(n->content);
    case XML_ATTRIBUTE_NODE:
      return AttributeText(reinterpret_cast<xmlAttr*>(n));
    case XML_NAMESPACE_DECL:
      return ToAnsi(reinterpret_cast<xmlNs*>(n)->href);
    default:
      return std::nullopt;
  }
}

// The nodes looked into below a node. An attribute's value is the attribute itself, so its
// text child is not visited again; entity references are not expanded.
std::vector<xmlNode*> ChildNodes(xmlNode* n) {
  std::vector<xmlNode*> out;
  if (n->type != XML_ELEMENT_NODE && n->type != XML_DOCUMENT_NODE &&
      n->type != XML_DOCUMENT_FRAG_NODE) {
    return out;
  }
  for (xmlNode* c = n->children; c; c = c->next) {
    if (c->type != XML_ENTITY_REF_NODE && c->type != XML_DTD_NODE) out.push_back(c);
  }
  return out;
}

bool ReadNumber(const std::string& text, double& value) {
  auto parse = [&](const std::string& t) {
    std::string s = TrimText(t);
    if (s.empty()) return false;
    for (char c : s) {
      // Plain decimal numbers only: no hexadecimal, infinity or not-a-number words.
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.' &&
          c != 'e' && c != 'E') {
        return false;
      }
    }
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return false;
    value = v;
    return true;
  };
  if (parse(text)) return true;
  if (!IsNumberText(text)) return false;
  std::string dotted = text;
  for (char& c : dotted) {
    if (c == ',') c = '.';
  }
  return parse(dotted);
}

// A date in the agent's display form, month/day/year with an optional time ("3/14/2026",
// "3/14/2026 13:05:00", "3/14/2026 1:05 PM"), else an ISO 8601 text.
bool ReadDate(const std::string& text, TDateTime& value) {
  std::string s = TrimText(text);
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(s.c_str(), "%d/%d/%d%n", &month, &day, &year, &used) == 3) {
    std::string rest = TrimText(s.substr(static_cast<size_t>(used)));
    bool ok = true;
    if (!rest.empty()) {
      int timeUsed = 0;
      int fields = std::sscanf(rest.c_str(), "%d:%d:%d%n", &hour, &minute, &second, &timeUsed);
      if (fields < 3) {
        second = 0;
        fields = std::sscanf(rest.c_str(), "%d:%d%n", &hour, &minute, &timeUsed);
        ok = fields == 2;
      }
      std::string suffix = ok ? TrimText(rest.substr(static_cast<size_t>(timeUsed))) : "";
      if (ok && !suffix.empty()) {
        std::string lower = LocaleLower(suffix);
        if ((lower == "am" || lower == "pm") && hour >= 1 && hour <= 12) {
          hour = hour % 12 + (lower == "pm" ? 12 : 0);
        } else {
          ok = false;
        }
      }
    }
    if (ok && TryEncodeDateTime(year, month, day, hour, minute, second, 0, value)) return true;
  }
  TDateTime iso = ParseIsoDate(s);
  if (std::fabs(iso) > 1) {
    value = iso;
    return true;
  }
  return false;
}

class TXmlCheck {
 public:
  TXmlCheck(int rowMode, int compareMode, const std::string& compareText)
      : FRowMode(rowMode), FCompareMode(compareMode), FCompareText(compareText) {}

  bool Run(const std::vector<xmlNode*>& nodes, std::string& value) {
    switch (FRowMode) {
      case tacmRowCount: {
        int64_t count = CountValues(nodes);
        value = std::to_string(count);
        return Compare(value, static_cast<double>(count));
      }
      case tacmFirst:
      case tacmAny:
      case tacmEvery: {
        TDateTime date = 0;
        FDateRule = ReadDate(FCompareText, date);
        FCompareDate = date;
        bool result = Walk(nodes);
        value = FValueText;
        return result;
      }
      default: {
        double sum = 0;
        int64_t count = 0;
        AddNumbers(nodes, sum, count);
        if (FRowMode == tacmAverage) {
          if (count == 0) throw EXmlCheck("Division by zero");
          sum /= static_cast<double>(count);
        }
        value = NumberText(sum);
        return Compare(value, sum);
      }
    }
  }

 private:
  static std::string NumberText(double v) {
    double a = std::fabs(v);
    char buf[64];
    if (a - std::floor(a) < 0.005 && a < 4.6116860141324206e18) {
      return std::to_string(std::llround(v));
    }
    std::snprintf(buf, sizeof buf, a > 999999 ? "%7.0f" : "%4.2f", v);
    return buf;
  }

  int64_t CountValues(const std::vector<xmlNode*>& nodes) {
    int64_t count = 0;
    for (xmlNode* n : nodes) {
      auto v = NodeValue(n);
      if (v && !v->empty()) ++count;
      count += CountValues(ChildNodes(n));
    }
    return count;
  }

  void AddNumbers(const std::vector<xmlNode*>& nodes, double& sum, int64_t& count) {
    for (xmlNode* n : nodes) {
      double number = 0;
      auto v = NodeValue(n);
      if (v && ReadNumber(*v, number)) {
        sum += number;
        ++count;
      }
      AddNumbers(ChildNodes(n), sum, count);
    }
  }

  bool Walk(const std::vector<xmlNode*>& nodes) {
    bool result = false;
    for (xmlNode* n : nodes) {
      auto v = NodeValue(n);
      if (v) {
        bool r = Compare(*v, std::nullopt);
        FFound = true;
        FValueText = *v;
        result = r;
        if (FRowMode == tacmFirst || (FRowMode == tacmAny && r) || (FRowMode == tacmEvery && !r)) {
          return result;
        }
      }
      auto children = ChildNodes(n);
      if (!children.empty()) result = Walk(children);
      bool goOn = FRowMode == tacmFirst ? !FFound
                  : FRowMode == tacmAny ? !result
                                        : (!FFound || result);
      if (!goOn) break;
    }
    return result;
  }

  bool CompareNumber(double& c) {
    if (!FCompareParsed) {
      FCompareParsed = true;
      FCompareIsNumber = ReadNumber(FCompareText, FCompareNumber);
    }
    c = FCompareNumber;
    return FCompareIsNumber;
  }

  // The node value against the compare text: as dates, as numbers, else as texts.
  bool Compare(const std::string& v, std::optional<double> number) {
    if (v.empty()) return false;
    TDateTime date = 0;
    if (FDateRule && (FCompareMode == xcmLess || FCompareMode == xcmGreater) && ReadDate(v, date)) {
      return FCompareMode == xcmLess ? date < FCompareDate : date > FCompareDate;
    }
    double n = 0, c = 0;
    if (FCompareMode >= xcmLess && FCompareMode <= xcmNotEqual &&
        (number ? (n = *number, true) : ReadNumber(v, n)) && CompareNumber(c)) {
      switch (FCompareMode) {
        case xcmLess:
          return n < c;
        case xcmGreater:
          return n > c;
        case xcmEqual:
          return std::fabs(n - c) < 0.00001;
        default:
          return std::fabs(n - c) >= 0.00001;
      }
    }
    int order = v.compare(FCompareText);
    switch (FCompareMode) {
      case xcmLess:
        return order < 0;
      case xcmGreater:
        return order > 0;
      case xcmEqual:
        return order == 0;
      case xcmNotEqual:
        return order != 0;
      case xcmContains:
        return v.find(FCompareText) != std::string::npos;
      case xcmNotContains:
        return v.find(FCompareText) == std::string::npos;
      default:
        return false;
    }
  }

  int FRowMode, FCompareMode;
  std::string FCompareText;
  bool FDateRule = false;
  TDateTime FCompareDate = 0;
  bool FCompareParsed = false, FCompareIsNumber = false;
  double FCompareNumber = 0;
  bool FFound = false;
  std::string FValueText;
};

// Every namespace declared in the document, by its prefix (the first declaration wins), so that
// the expression can name elements as the document writes them.
void RegisterDocumentNamespaces(xmlNode* n, xmlXPathContext* ctx, int depth) {
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (xmlNs* ns = n->nsDef; ns; ns = ns->next) {
      if (ns->prefix && !xmlXPathNsLookup(ctx, ns->prefix)) {
        xmlXPathRegisterNs(ctx, ns->prefix, ns->href);
      }
    }
    if (depth < 256) RegisterDocumentNamespaces(n->children, ctx, depth + 1);
  }
}

}  // namespace

bool RunXmlCheck(const std::string& document, const std::string& xpath, bool allowLeadingText,
                 int rowMode, int compareMode, const std::string& compareText, std::string& value,
                 std::string& error) {
  value.clear();
  error.clear();
  size_t start = document.find("<?xml version");
  if (start == std::string::npos || (start > 0 && !allowLeadingText)) {
    error = "Non XML document";
    return false;
  }
  try {
    InitLibxml();
    std::unique_ptr<xmlParserCtxt, CtxtDeleter> parser(xmlNewParserCtxt());
    if (!parser) throw EXmlCheck("Cannot create the XML parser");
    std::string_view text(document);
    text.remove_prefix(start);
    if (text.size() > static_cast<size_t>(INT32_MAX)) throw EXmlCheck("Document too large");
    std::unique_ptr<xmlDoc, DocDeleter> doc(
        xmlCtxtReadMemory(parser.get(), text.data(), static_cast<int>(text.size()), nullptr,
                          nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc || parser->lastError.code != XML_ERR_OK) {
      error = ErrorMessage(parser->lastError, "Invalid XML document");
      return false;
    }
    std::unique_ptr<xmlXPathContext, XPathCtxtDeleter> ctx(xmlXPathNewContext(doc.get()));
    if (!ctx) throw EXmlCheck("Cannot create the XPath context");
    ctx->error = &SilentErrors;
    RegisterDocumentNamespaces(xmlDocGetRootElement(doc.get()), ctx.get(), 0);
    std::unique_ptr<xmlXPathObject, XPathObjDeleter> found(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), ctx.get()));
    if (!found) {
      error = ErrorMessage(ctx->lastError, "Invalid XPath expression");
      return false;
    }
    if (found->type != XPATH_NODESET) throw EXmlCheck("Expression does not select nodes");
    std::vector<xmlNode*> nodes;
    if (found->nodesetval) {
      for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
        nodes.push_back(found->nodesetval->nodeTab[i]);
      }
    }
    TXmlCheck check(rowMode, compareMode, compareText);
    return check.Run(nodes, value);
  } catch (const std::exception& e) {
    value.clear();
    error = e.what();
    return false;
  }
}

}  // namespace orvik
