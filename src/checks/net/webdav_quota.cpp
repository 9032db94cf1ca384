#include "checks/net/webdav_quota.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <optional>

#include "checks/net/net_util.h"
#include "checks/net/url_requests.h"
#include "common/server_vocabulary.h"
#include "common/text.h"
#include "core/request_text.h"
#include "core/settings.h"
#include "platform/xml_lib.h"

namespace orvik {

using namespace platform::xml_lib;

namespace {

const char* const kPropfindBody =
    "<?xml version=\"1.0\" ?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:quota-available-bytes/>"
    "<D:quota-used-bytes/></D:prop></D:propfind>";

struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// The text of the first element of the DAV: namespace with that local name (its text children
// only, entity references not expanded); nothing when there is no such element.
std::optional<std::string> DavElementText(xmlNode* n, const char* localName, int depth = 0) {
  for (; n && depth < 256; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (n->ns && n->ns->href && xmlStrEqual(n->ns->href, BAD_CAST "DAV:") &&
        xmlStrEqual(n->name, BAD_CAST localName)) {
      std::string text;
      for (xmlNode* c = n->children; c; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
          text += reinterpret_cast<const char*>(c->content);
        }
      }
      return text;
    }
    if (auto found = DavElementText(n->children, localName, depth + 1)) return found;
  }
  return std::nullopt;
}

// An answer that is not well-formed XML is read by the tags the usual prefix gives them.
std::string TagText(const std::string& answer, const char* localName) {
  return WideToAnsi(GetTagValue(AnsiToWide(answer), AnsiToWide(std::string("d:") + localName)));
}

// "HTTP/1.1 404 Not Found" without its protocol word.
std::string WithoutProtocolWord(std::string text) {
  text = TrimText(text);
  size_t blank = text.find(' ');
  if (text.rfind("HTTP", 0) == 0 && blank != std::string::npos) text = TrimText(text.substr(blank));
  return text;
}

}  // namespace

bool ReadQuotaAnswer(const std::string& answer, int64_t& used, int64_t& available,
                     std::string& error) {
  error.clear();
  std::unique_ptr<xmlDoc, DocDeleter> doc;
  if (answer.size() < static_cast<size_t>(INT32_MAX)) {
    doc.reset(xmlReadMemory(answer.data(), static_cast<int>(answer.size()), nullptr, nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  }
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  auto property = [&](const char* name) {
    return root ? DavElementText(root, name).value_or("") : TagText(answer, name);
  };
  auto read = [&](const char* name, int64_t& out) {
    std::string text = property(name);
    if (text.empty()) {
      error = "no data available";
    } else if (!StrToIntStrict(text, out) || out < 0) {
      error = "invalid number";
    }
  };
  read("quota-available-bytes", available);
  read("quota-used-bytes", used);
  if (error == "no data available") {
    std::string status = WithoutProtocolWord(property("status"));
    if (!status.empty()) {
      if (status.find("200 OK") != std::string::npos) {
        // The server knows the properties but leaves them empty.
        if (answer.find("quota-available-bytes/>") != std::string::npos) error = "no quota?";
      } else {
        error += " (" + status + ")";
      }
    }
  }
  return error.empty();
}

bool WebDavQuota(const std::string& url, const std::string& extraHeaders, const std::string& user,
                 const std::string& password, int32_t timeout, int64_t& used, int64_t& available,
                 std::string& error) {
  error.clear();
  TUrlFlagsRec flags;
  flags.Timeout = timeout > 0 ? timeout : 0;
  flags.is302Ok = true;
  flags.AgentName = AgentSettings()->DefAgentName;
  flags.URL_FLAG_SECURE = url.rfind("https:", 0) == 0;
  flags.IGNORE_CERT_DATE_INVALID = flags.IGNORE_CA_INVALID = flags.IGNORE_CERT_CN_INVALID = true;
  flags.UserName = user;
  flags.Password = password;
  flags.PostMethod = true;
  flags.MethodStr = "PROPFIND";
  flags.ssl_Protocols = kDefaultSslProtocols;
  flags.PostData = kPropfindBody;
  // Added lines start on a line of their own even when the extra headers do not end with one.
  std::string headers = extraHeaders;
  std::string lower = LocaleLower(headers);
  auto add = [&](const char* line) {
    if (!headers.empty() &&
        (headers.size() < 2 || headers.compare(headers.size() - 2, 2, "\r\n") != 0)) {
      headers += "\r\n";
    }
    headers += line;
  };
  if (lower.find("depth:") == std::string::npos) add("Depth: 0\r\n");
  if (lower.find("content-type:") == std::string::npos) add("Content-Type: text/xml\r\n");
  flags.OptHeaders = headers;

  std::string responseHeaders, answer;
  uint32_t errorCode = 0;
  uint8_t status = UrlRequestWinHttp(url, umBody, flags, responseHeaders, answer, errorCode);
  if (status == hsAlive) return ReadQuotaAnswer(answer, used, available, error);
  if (status == hsDead && errorCode != 0) {
    error = WinInetErrorText(errorCode);
  } else if (!responseHeaders.empty()) {
    error = WithoutProtocolWord(responseHeaders.substr(0, responseHeaders.find('\n')));
  }
  return false;
}

std::string HandleWDavSpace(const std::string& params) {
  int32_t timeout = 0;
  if (!IntField(GetLineN(params, 3, true), timeout)) return kWrongParamReply;
  if (!NetTestEnabled("WebDav")) return "600\ntest is not allowed";
  try {
    int64_t used = 0, available = 0;
    std::string error;
    if (WebDavQuota(GetLineN(params, 1, true), UnescapeCRLF(GetLineN(params, 2, true)),
                    GetLineN(params, 4, true), GetLineN(params, 5, true), timeout, used, available,
                    error)) {
      return "200\n" + std::to_string(available) + "\n" + std::to_string(used);
    }
    return "301\n" + error;
  } catch (const std::exception& e) {
    return "301\n" + EscapeCRLF(e.what());
  }
}

}  // namespace orvik
