#include "checks/net/soap_check.h"

#include "checks/net/net_util.h"
#include "checks/net/url_check.h"
#include "checks/net/xml_condition.h"
#include "common/crc32.h"
#include "common/server_vocabulary.h"
#include "common/url_text.h"
#include "common/text.h"
#include "core/request_text.h"

namespace orvik {

namespace {

constexpr size_t kFaultReplyBytes = 1024;
constexpr size_t kReplyBytes = 2048;

std::string AddHeaderLine(const std::string& headers, const std::string& line) {
  return TrimText(TrimText(headers) + "\r\n" + line);
}

std::string ReplaceText(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The answer's body as the reply shows it: "&lt;" and "&gt;" written as "<" and ">".
std::string ShownBody(const std::string& body) {
  return ReplaceText(ReplaceText(body, "&lt;", "<"), "&gt;", ">");
}

// The text after an opening tag up to its closing tag (both found without regard to case),
// or to the end of the answer when the closing tag is missing.
std::string TextAfterTag(const std::string& answer, const std::string& lower, size_t from,
                         const std::string& open, const std::string& close, bool& found) {
  size_t start = lower.find(open, from);
  found = start != std::string::npos;
  if (!found) return {};
  start += open.size();
  size_t end = lower.find(close, start);
  return answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The search of the SOAP test: a word expression, or a text found with the search options.
bool SearchFails(const TXMLParams& p, const std::string& answer) {
  if (p.compareMode == 2)
    return !EvalContentExpression(answer, p.SearchText, p.MatchCase, p.WholeWord);
  bool hit = PosWord(answer, p.SearchText, p.MatchCase, p.WholeWord) > 0;
  return p.compareMode == 0 ? !hit : hit;
}

bool ReadCommonLines(const std::string& params, TXMLParams& p) {
  auto line = [&](int n) { return GetLineN(params, n, true); };
  int32_t soapVer = 0, timeout = 0;
  if (!IntField(line(4), soapVer) || !IntField(line(5), timeout)) return false;
  if (soapVer != 0 && soapVer != 1) return false;
  p = TXMLParams();
  p.URL = line(1);
  p.Flags.UserName = line(2);
  p.Flags.Password = line(3);
  p.SOAPVer = static_cast<uint8_t>(soapVer);
  p.Flags.Timeout = timeout;
  p.Flags.is302Ok = FlagToBool(line(6));
  p.Flags.IGNORE_CA_INVALID = FlagToBool(line(7));
  p.Flags.IGNORE_CERT_CN_INVALID = FlagToBool(line(8));
  p.Flags.IGNORE_CERT_DATE_INVALID = FlagToBool(line(9));
  p.Flags.URL_FLAG_SECURE = FlagToBool(line(10));
  p.Flags.AgentName = line(11);
  return true;
}

// The XPath block: the flag line, then expression, row mode, compare mode and compare text.
bool ReadXmlBlock(const std::string& params, int first, bool flagLine, TXMLParams& p) {
  auto line = [&](int n) { return GetLineN(params, n, true); };
  if (flagLine) {
    p.checkXML = FlagToBool(line(first));
    if (!p.checkXML) return true;
    ++first;
  }
  int32_t rowMode = 0, compareMode = 0;
  if (!IntField(line(first + 1), rowMode) || !IntField(line(first + 2), compareMode)) return false;
  p.XPath = UnescapeCRLF(line(first));
  p.XMLRowMode = rowMode;
  p.XMLCompareMode = compareMode;
  p.XMLCompareVal = line(first + 3);
  return true;
}

uint8_t RunXmlCondition(const TXMLParams& p, const std::string& answer, uint8_t onTrue,
                        uint8_t status, std::string& fault) {
  std::string value, error;
  bool holds = RunXmlCheck(answer, p.XPath, false, p.XMLRowMode, p.XMLCompareMode, p.XMLCompareVal,
                           value, error);
  if (!error.empty()) {
    fault = error;
    return hsUnknown;
  }
  fault = value;
  return holds ? onTrue : status;
}

void FillHost(TTestHostRec& host, const TXMLParams& p, uint8_t status) {
  host.FUser = p.Flags.UserName;
  host.FPswd = p.Flags.Password;
  SetTestHost(host, UrlHost(p.URL),
              status == hsAlive || status == hsOk || status == hsBad || status == hsBadContents);
}

std::string Cut(const std::string& text, size_t n) {
  return EscapeCRLF(std::string_view(text).substr(0, n));
}

}  // namespace

std::string CompleteSoapHeaders(const std::string& headers, bool post, uint8_t soapVer) {
  std::string lower = LocaleLower(headers);
  if (!post) {
    if (lower.find("application/soap") == std::string::npos) {
      return AddHeaderLine(headers, "Accept: text/html;q=0.5, application/soap+xml");
    }
  } else if (soapVer == 1) {
    if (lower.find("content-type: application/soap") == std::string::npos) {
      return AddHeaderLine(headers, "Content-Type: application/soap+xml; charset=utf-8");
    }
  } else if (lower.find("content-type: text/xml") == std::string::npos) {
    return AddHeaderLine(headers, "Content-Type: text/xml; charset=utf-8");
  }
  return headers;
}

bool FindSoapFault(const std::string& answer, std::string& fault) {
  std::string lower = LocaleLower(answer);
  if (lower.find("<soap:fault>") == std::string::npos) return false;
  bool found = false;
  fault = TextAfterTag(answer, lower, 0, "<faultstring>", "</faultstring>", found);
  if (!found) fault = "Requst failed";
  return true;
}

bool FindOpcError(const std::string& answer, std::string& fault) {
  std::string lower = LocaleLower(answer);
  size_t at = lower.find("<errors id=\"e_");
  if (at == std::string::npos) return false;
  bool found = false;
  fault = TextAfterTag(answer, lower, at, "<text>", "</text>", found);
  if (!found) {
    // The inside of the Errors tag itself: from "errors id=" up to its ">".
    size_t start = at + 1;
    size_t end = answer.find('>', start);
    fault = answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return true;
}

bool ParseSoapParams(const std::string& params, TXMLParams& p) {
  if (!ReadCommonLines(params, p)) return false;
  auto line = [&](int n) { return GetLineN(params, n, true); };
  p.Flags.OptHeaders = UnescapeCRLF(line(12));
  p.Flags.PostMethod = FlagToBool(line(13));
  p.Flags.PostData = UnescapeCRLF(line(14));
  p.Flags.CertHash = HexUnescape(line(15));
  p.GetCRC = FlagToBool(line(16));
  p.CheckCRC = FlagToBool(line(17));
  if (!StrToIntStrict(line(18), p.CRC)) return false;
  p.CheckText = line(19) == "1";
  int next = 20;
  if (p.CheckText) {
    int32_t compareMode = 0;
    if (!IntField(line(21), compareMode)) return false;
    p.SearchText = UnescapeCRLF(line(20));
    p.compareMode = static_cast<uint8_t>(compareMode);
    p.MatchCase = FlagToBool(line(22));
    p.WholeWord = FlagToBool(line(23));
    next = 24;
  }
  return ReadXmlBlock(params, next, true, p);
}

bool ParseOpcParams(const std::string& params, TXMLParams& p) {
  if (!ReadCommonLines(params, p)) return false;
  auto line = [&](int n) { return GetLineN(params, n, true); };
  p.Flags.CertHash = HexUnescape(line(12));
  p.Flags.OptHeaders = UnescapeCRLF(line(13));
  p.Flags.PostData = UnescapeCRLF(line(14));
  p.Flags.PostMethod = true;
  p.checkXML = true;
  return ReadXmlBlock(params, 15, false, p);
}

uint8_t SoapTest(const TXMLParams& p, int64_t& crc, std::string& headers, std::string& body,
                 std::string& fault, uint32_t& errorCode) {
  fault.clear();
  body.clear();
  TUrlFlagsRec flags = p.Flags;
  flags.OptHeaders = CompleteSoapHeaders(flags.OptHeaders, flags.PostMethod, p.SOAPVer);
  // A request refused on this side (a certificate or a library) says why in the fault text.
  flags.TrustRefusal = &fault;
  crc = p.CRC;
  std::string answer;
  uint8_t status = UrlRequest(p.URL, umBody, flags, headers, answer, errorCode);
  if (status != hsAlive) return status;
  body = ShownBody(answer.substr(0, kUrlTestBodyLimit));
  int64_t computed = Crc32OfText(answer);
  if (p.CheckCRC || p.GetCRC) crc = computed;
  // One check decides: the search, else the CRC, else the XPath condition.
  if (p.CheckText) {
    if (SearchFails(p, answer)) status = hsBadContents;
  } else if (p.CheckCRC) {
    if (computed != p.CRC) status = hsBadContents;
  } else if (p.checkXML) {
    status = RunXmlCondition(p, answer, hsBadContents, status, fault);
  }
  return status;
}

uint8_t OpcTest(const TXMLParams& p, std::string& headers, std::string& body, std::string& fault,
                uint32_t& errorCode) {
  fault.clear();
  TUrlFlagsRec flags = p.Flags;
  flags.OptHeaders = CompleteSoapHeaders(flags.OptHeaders, flags.PostMethod, 0);
  flags.TrustRefusal = &fault;
  std::string answer;
  uint8_t status = UrlRequest(p.URL, umBody, flags, headers, answer, errorCode);
  body = ShownBody(answer.substr(0, kUrlTestBodyLimit));
  if (status == hsAlive) {
    if (FindSoapFault(answer, fault) || FindOpcError(answer, fault)) {
      status = hsUnknown;
    } else {
      status = RunXmlCondition(p, answer, hsBad, status, fault);
    }
  } else if (status == hsBad) {
    // The server did not accept the request: its status line tells why.
    status = hsUnknown;
    fault = "HTTP code: " + TrimText(headers.substr(0, headers.find('\n')));
  }
  return status;
}

void HandleSOAP(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("SOAP")) {
    reply = kNotAllowedReply;
    return;
  }
  TXMLParams p;
  if (!ParseSoapParams(params, p)) {
    reply = kWrongParamReply;
    return;
  }
  int64_t crc = 0;
  std::string headers, body, fault;
  uint32_t errorCode = 0;
  TElapsed elapsed;
  uint8_t status = SoapTest(p, crc, headers, body, fault, errorCode);
  reply = "200\n" + std::to_string(status) + "\n" + std::to_string(elapsed.Ms()) + "\n" +
          std::to_string(crc) + "\n" + Cut(fault, kFaultReplyBytes) + "\n" +
          Cut(headers, kReplyBytes) + "\n" + Cut(body, kReplyBytes);
  FillHost(host, p, status);
}

void HandleOPC(std::string& reply, const std::string& params, TTestHostRec& host) {
  if (!NetTestEnabled("OPC")) {
    reply = kNotAllowedReply;
    return;
  }
  TXMLParams p;
  if (!ParseOpcParams(params, p)) {
    reply = kWrongParamReply;
    return;
  }
  std::string headers, body, fault;
  uint32_t errorCode = 0;
  TElapsed elapsed;
  uint8_t status = OpcTest(p, headers, body, fault, errorCode);
  reply = "200\n" + std::to_string(status) + "\n" + std::to_string(elapsed.Ms()) + "\n" +
          Cut(fault, kFaultReplyBytes) + "\n" + Cut(headers, kReplyBytes) + "\n" +
          Cut(body, kReplyBytes);
  FillHost(host, p, status);
}

}  // namespace orvik
