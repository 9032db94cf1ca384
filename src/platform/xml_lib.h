// libxml2 bound at run time (see lib_binding.h): a source file that says
// "using namespace platform::xml_lib;" inside namespace orvik calls these as it would call the
// library. The headers' types and constants are used as they are.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "platform/lib_binding.h"

#define ORVIK_XML_ENTRIES(X) \
  X(xmlInitParser)           \
  X(xmlNewParserCtxt)        \
  X(xmlFreeParserCtxt)       \
  X(xmlCtxtReadMemory)       \
  X(xmlReadMemory)           \
  X(xmlFreeDoc)              \
  X(xmlDocGetRootElement)    \
  X(xmlStrEqual)             \
  X(xmlXPathNewContext)      \
  X(xmlXPathFreeContext)     \
  X(xmlXPathRegisterNs)      \
  X(xmlXPathNsLookup)        \
  X(xmlXPathEvalExpression)  \
  X(xmlXPathFreeObject)

namespace orvik::platform {

TBoundLibrary& XmlLibrary();

namespace xml_lib {
ORVIK_BOUND_ENTRIES(ORVIK_XML_ENTRIES, XmlLibrary)
}  // namespace xml_lib

}  // namespace orvik::platform
