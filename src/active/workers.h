// Worker threads of the active agent: one thread per test, action or service request, started by
// the dispatcher. Each calls one handler, wraps its reply in a result message, queues it on the
// server link and ends. A test also reports what it learned about its host to network discovery.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace orvik {

class TAnswerWatch;

// The result messages (8-bit text). The test result counts the reply in bytes.
std::string TestResultMessage(std::int32_t requestId, const std::string& reply);
std::string ActionResultMessage(bool flag, std::int32_t id1, std::int32_t id2, std::int32_t id3,
                                const std::string& displayName, const std::string& reply);
std::string ServiceResultMessage(std::int32_t id, std::int32_t id2, const std::string& reply);

// Index into the test-kind display names for a test code, and whether a code's results go to
// network discovery.
int TestKindIndex(int code);
bool ReportsToDiscovery(int code);

// The three worker kinds. Each increments its counter, shows the status, copies its arguments
// and returns at once; the thread frees itself. The watch (of the link the request came on)
// ends the handler's device exchanges once nobody can receive the result.
void StartTestThread(int code, std::int32_t requestId, std::uint32_t host, const std::string& name,
                     const std::string& params,
                     std::shared_ptr<const TAnswerWatch> watch = nullptr);
void StartActionThread(std::int32_t id1, std::int32_t id2, std::int32_t id3, int code,
                       const std::string& displayName, bool flag, const std::string& params,
                       std::shared_ptr<const TAnswerWatch> watch = nullptr);
void StartServiceThread(std::int32_t id, std::int32_t id2, const std::string& request,
                        std::shared_ptr<const TAnswerWatch> watch = nullptr);

// Relays of the discovery events to the server link (main thread). A host result is relayed
// only when its record changed less than 5 seconds before `now` (date-times in days).
void RelayHostResult(const std::string& hostResultMessage, double changed, double now);
// Queues the LAN's status message and notes the scan in the activity memo.
void RelayLanScanned(const std::string& netStatusMessage, std::int32_t testTime,
                     std::int32_t threadsUsed);
// Asks the server for the next LAN to scan.
void RelayNextLan(std::int32_t lanId);

// Workers still running (started and not yet ended).
int LiveWorkers();
// At program end: waits up to `wait` for running workers; true when none is left.
bool WaitForWorkers(std::chrono::milliseconds wait);

}  // namespace orvik
