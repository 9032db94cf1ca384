// Network temperature sensor units read over plain HTTP: the "TEST-TempMon" test (one probe or
// the lowest and highest of all probes) and the "GetTempProbes" list (the unit's model and its
// temperature probes).
//
// Model kinds: 0 E4/E8/E16 ("/temp"), 1 EM1 ("/config", "/data"), 2 CM16 ("/temp"), 3 U16
// ("/temp"), 4 Senturion ("/xmlconfig", "/xmldata"), 5 unknown (found by the list query).
// Results are THostStatus numbers: 7 read, 8 a page said "not found" (or the kind is unknown),
// 10 bad contents, or the fetch's own status when a page could not be fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/handlers.h"

namespace orvik {

// Pages larger than this are refused as bad contents.
inline constexpr size_t kSensorPageLimit = 16u << 20;

// Fetches one page: returns the fetch status (1 when read) and the body. Tests put page texts
// in place of the network.
using TSensorFetch =
    std::function<uint8_t(const std::string& url, int32_t timeoutMs, std::string& body)>;
// The plain-HTTP GET used by the handlers.
uint8_t HttpSensorFetch(const std::string& url, int32_t timeoutMs, std::string& body);

struct TSensorUnit {
  std::string Host;
  int32_t Port = 80;
  int32_t Timeout = 5000;
  TSensorFetch Fetch = HttpSensorFetch;
};

std::string SensorLowMarker(int kind);
std::string SensorHighMarker(int kind);

// The unit's temperature probes; for kind 5 the detected kind is stored in kind.
uint8_t ListSensorProbes(const TSensorUnit& unit, std::vector<std::string>& list, int& kind);
// Probe number n (from 1): its value text and, for the "/temp" kinds, its name.
uint8_t ReadSensorProbe(const TSensorUnit& unit, int probe, std::string& value,
                        std::string& name, int kind);
// The lowest and highest value over all probes, and whether any probe showed a marker.
uint8_t ReadSensorRange(const TSensorUnit& unit, double& lowest, double& highest, bool& lowFlag,
                        bool& highFlag, int kind);

void HandleTempMon(std::string& reply, const std::string& params, TTestHostRec& host);
void HandleGetTempProbes(std::string& reply, const std::string& params);

// The same handlers over a fetch of the caller's.
void HandleTempMonWith(std::string& reply, const std::string& params, TTestHostRec& host,
                       const TSensorFetch& fetch);
void HandleGetTempProbesWith(std::string& reply, const std::string& params,
                             const TSensorFetch& fetch);

}  // namespace orvik
