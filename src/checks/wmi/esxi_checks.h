// Checks of a VMware ESXi host through its managed-object browser: the pages an ESXi host
// serves under "/mob/" are read over HTTPS with UrlFetch and the values are cut out of the page
// text. No VMware library is involved.
//
// Every engine reads its pages one after another, pauses before each page so that the host's
// browser is not flooded, and holds a per-host named lock (shared with other processes) while
// it reads. The engines never raise: every failure is their result text and a false result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/exceptions.h"

namespace orvik {

// A page value that is missing or malformed; the message names the tag.
class EEsxiPage : public EOrvikError {
 public:
  using EOrvikError::EOrvikError;
};

// One virtual machine of the VM folder page.
struct TGuestLink {
  std::string link;  // "/mob/?moid=" and the machine's id as the page writes it
  std::string name;  // display name
};
using TGuestList = std::vector<TGuestLink>;

// --- Page readers (8-bit page text) ---

// The text between the first "<tag>" and the first "</tag>". Raises "<tag>: not found".
std::string HtmlTagText(const std::string& tag, const std::string& page);
// HtmlTagText as a decimal integer; -1 and non-numbers raise "<tag>: invalid value".
int64_t HtmlTagNumber(const std::string& tag, const std::string& page);
// The text between the last ">" before the first "</tag>" and that closing tag: the value of an
// element whose opening tag carries attributes. Raises "<tag>: not found".
std::string HtmlClosingTagText(const std::string& tag, const std::string& page);
// Cuts the page so that it starts at the marker; false (page unchanged) without the marker.
bool SkipToMarker(const std::string& marker, std::string& page);
// The virtual machines listed on the VM folder page, in page order.
void ParseMobLinks(const std::string& page, TGuestList& machines);
// The worst health key among the numeric sensor rows of a sensor page: 8 (red), 14 (yellow) or
// 0 (none); for 8 and 14 name is the sensor's name ("unknown numeric sensor" when the page
// does not say).
uint8_t ScanSensorRows(const std::string& page, std::string& name);
// The datastore ids the data-centre page refers to, in page order; form is 'A' (an array of
// references) or 'B' (single datastore elements), 0 when the page has none.
std::vector<std::string> DatastoreIds(const std::string& page, char& form);
// The reason text of an HTTP failure from the response's header block.
std::string EsxiStatusLine(const std::string& headers);
// Kilobytes as "<n> KB", "MB", "GB" or "TB" (truncated).
std::string FormatByteSize(int64_t kilobytes);
// Whether the host text is a host name, an IPv4 address or a bracketed IPv6 address, with an
// optional ":port", the only texts that may be put in front of "/mob/" in a URL that carries
// credentials (ValidHostText).
bool ValidEsxiHost(const std::string& host);

// --- Engines ---

// Overall health as a host status (3 unknown, 7 ok, 8 bad, 14 warning), optionally refined by
// the numeric sensors.
bool EsxiHealthStatus(const std::string& host, const std::string& user, const std::string& password,
                      int32_t timeoutMs, bool checkSensors, uint8_t& status, std::string& text);
bool EsxiHostUsage(const std::string& host, const std::string& user, const std::string& password,
                   int32_t timeoutMs, double& cpuPercent, double& memoryPercent,
                   std::string& errorText);
// The datastore with the least free space (percent), among all ("all", "*" or empty) or the
// comma-separated ids of the list.
bool EsxiDatastoreTest(const std::string& host, const std::string& user,
                       const std::string& password, const std::string& list, int32_t timeoutMs,
                       double& lowestFree, std::string& name, std::string& url,
                       std::string& errorText);
// One line per datastore: the id and its display text, or with details id, name, size and
// free percent, TAB-separated.
bool EsxiDatastoreList(const std::string& host, const std::string& user,
                       const std::string& password, bool details, int32_t timeoutMs,
                       std::vector<std::string>& lines, std::string& errorText);
// skipList: display names to leave out, each framed by LF, compared without case.
bool EsxiVmState(const std::string& host, const std::string& user, const std::string& password,
                 int32_t timeoutMs, const std::string& skipList, bool grayIsOk, bool checkPower,
                 std::string& vmName, uint8_t& status, std::string& errorText);
bool EsxiVmUsage(const std::string& host, const std::string& user, const std::string& password,
                 int32_t timeoutMs, const std::string& skipList, bool byCpu, std::string& vmName,
                 double& cpuPercent, double& memoryPercent, std::string& errorText);
bool EsxiVmDisks(const std::string& host, const std::string& user, const std::string& password,
                 int32_t timeoutMs, const std::string& skipList, std::string& vmName,
                 double& lowestFree, std::string& diskPath, std::string& errorText);

// --- Test hooks ---

// The pause before each page (nullptr restores the 1200 ms sleep).
void SetEsxiPagePause(std::function<void(int32_t ms)> pause);
// Reads the pages from this HTTPS port instead of the scheme's own (0 restores it), so that a
// test server on a free port can stand in for a host.
void SetEsxiTestPort(uint16_t port);

}  // namespace orvik
