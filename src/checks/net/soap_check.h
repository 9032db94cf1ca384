// The SOAP and OPC tests: an XML request posted to a web service and the answer judged by a
// CRC-32, a word search or expression, or an XPath condition ("TEST-SOAP"), and for OPC
// XML-DA servers also by SOAP faults and OPC error answers ("TEST-OPC").
#pragma once

#include <cstdint>
#include <string>

#include "checks/net/url_requests.h"
#include "core/handlers.h"

namespace orvik {

struct TXMLParams {
  std::string URL;
  TUrlFlagsRec Flags;
  uint8_t SOAPVer = 0;  // 0 SOAP 1.1, 1 SOAP 1.2
  bool GetCRC = false;
  bool CheckCRC = false;
  int64_t CRC = 0;
  bool CheckText = false;
  std::string SearchText;
  uint8_t compareMode = 0;  // 0 must contain, 1 must not contain, 2 word expression
  bool MatchCase = false, WholeWord = false;
  bool checkXML = false;
  std::string XPath;
  int XMLRowMode = 0;  // TTableCheckMode
  int32_t XMLCompareMode = 0;
  std::string XMLCompareVal;
};

void HandleSOAP(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleOPC(std::string& reply, const std::string& params, TTestHostRec& host);

// Request lines; false when an integer line does not parse or the SOAP version is not 0 or 1.
bool ParseSoapParams(const std::string& params, TXMLParams& p);
bool ParseOpcParams(const std::string& params, TXMLParams& p);

// The engines: the status, the CRC value (SOAP), headers, at most 32,768 bytes of the body and
// the fault text.
uint8_t SoapTest(const TXMLParams& p, int64_t& crc, std::string& headers, std::string& body,
                 std::string& fault, uint32_t& errorCode);
uint8_t OpcTest(const TXMLParams& p, std::string& headers, std::string& body, std::string& fault,
                uint32_t& errorCode);

// The extra headers completed with the content type of the SOAP version (posts) or the accepted
// types (other requests), unless they already name them.
std::string CompleteSoapHeaders(const std::string& headers, bool post, uint8_t soapVer);

// A SOAP fault in an answer: true with its fault string ("Requst failed" without one).
bool FindSoapFault(const std::string& answer, std::string& fault);
// An OPC error answer (an Errors element whose ID starts with "E_"): true with its text.
bool FindOpcError(const std::string& answer, std::string& fault);

}  // namespace orvik
