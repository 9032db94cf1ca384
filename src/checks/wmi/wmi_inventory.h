// Inventory engines over the management layer: Hyper-V states and loads, installed software,
// the system description and uptime, automatic services, starting and ending processes,
// security products and installed updates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/server_vocabulary.h"
#include "common/dates.h"

namespace orvik {

// --- Hyper-V ---

// status: 3 not read, 7 every examined system is fine, 8 one is not (its name in resultText).
bool HyperVStateTest(const std::string& host, const std::string& user, const std::string& password,
                     bool hostMode, const std::string& excludeList, bool allowState0,
                     bool requireRunning, uint8_t& status, std::string& resultText);
bool HyperVHostCpuLoad(const std::string& host, const std::string& user,
                       const std::string& password, double& load, std::string& errorText);
bool HyperVVmCpuLoad(const std::string& host, const std::string& user, const std::string& password,
                     const std::string& excludeList, std::string& name, double& load,
                     std::string& errorText);
bool HyperVMemoryPressure(const std::string& host, const std::string& user,
                          const std::string& password, const std::string& excludeList,
                          std::string& name, double& freeShare, std::string& errorText);

// --- Software, system description, services ---

// Lines "Description TAB yyyy/mm/dd TAB InstallState".
bool WmiInstalledSoftware(const std::string& host, const std::string& user,
                          const std::string& password, int32_t codePage,
                          std::vector<std::string>& lines, std::string& errorText);
bool WmiOsInfo(const std::string& host, const std::string& user, const std::string& password,
               int32_t& codePage, int64_t& uptime, std::string& description,
               std::string& errorText);
// Names of automatic services that are not running, CR LF separated, without the excluded
// ones (comma-separated names, "prefix*" patterns).
bool WmiAutoServicesStopped(const std::string& host, const std::string& user,
                            const std::string& password, const std::string& exclude,
                            std::string& names, std::string& errorText);
// Lines "Name TAB ServiceType TAB State TAB DisplayName".
bool WmiAutoServiceList(const std::string& host, const std::string& user,
                        const std::string& password, int32_t& codePage,
                        std::vector<std::string>& lines, std::string& errorText);

// --- IIS ---

struct TIISCacheRec {
  int32_t FileHits = 0, FileMisses = 0, MetadataHits = 0, MetadataMisses = 0;
  int32_t KernelUriHits = 0, KernelUriMisses = 0, UriHits = 0, UriMisses = 0;
  int32_t OutputHits = 0, OutputMisses = 0;
};

// The counters of one site ("total" reads "_Total"), from a cache of six sites kept 5 s.
bool IisSiteCounters(const std::string& host, const std::string& user,
                     const std::string& password, const std::string& site, TIISMainRec& rec,
                     std::string& errorText);
// The web service's cache counters, the last host's kept 5 s.
bool IisCacheCounters(const std::string& host, const std::string& user,
                      const std::string& password, TIISCacheRec& rec, std::string& errorText);
// Site names, CR LF separated.
bool IisSiteList(const std::string& host, const std::string& user, const std::string& password,
                 std::string& names, std::string& errorText);
// The list of hosts being read: a reader of a host waits (at most 16 s) while another reads it.
void IisBusyAdd(const std::string& host);
void IisBusyRemove(const std::string& host);
void IisBusyWait(const std::string& host);
// Forgets both caches (tests).
void IisClearCaches();

// --- Processes ---

std::string WmiMethodResultText(int64_t value);
bool WmiStartProcess(const std::string& host, const std::string& user, const std::string& password,
                     const std::string& commandLine, const std::string& folder, int32_t& pid,
                     std::string& errorText);
int32_t WmiKillProcesses(const std::string& host, const std::string& user,
                         const std::string& password, const std::string& condition,
                         std::string& errorText);

// --- Security products and updates ---

bool SecurityCenterProductStatus(const std::string& host, const std::string& user,
                                 const std::string& password, bool& noEnabledProduct,
                                 bool& outOfDate, std::string& productName,
                                 std::string& errorText);
bool DefenderStatus(const std::string& host, const std::string& user, const std::string& password,
                    std::string& stateText, int32_t& signatureAge, std::string& errorText);
bool KasperskyStatus(const std::string& host, const std::string& user,
                     const std::string& password, std::string& version, int32_t& baseAge,
                     int32_t& licenceDays, std::string& errorText);
bool EsetStatus(const std::string& host, const std::string& user, const std::string& password,
                std::string& version, std::string& statusText, int32_t& baseAge,
                int32_t& licenceDays, std::string& errorText);
// filter: 0 every update, 1 security updates, 2 hotfixes.
bool WindowsUpdatesStatus(const std::string& host, const std::string& user,
                          const std::string& password, uint8_t filter, std::string& hotfixId,
                          TDateTime& installedOn, std::string& errorText);

// Whether a registry key of a machine exists (64-bit view when view64). False with an error
// text when the machine's registry cannot be reached. This machine's keys come from the
// registry layer; other machines' registries cannot be reached here.
using TRegistryKeyProbe = std::function<bool(const std::string& host, uint32_t rootKey,
                                             const std::string& path, bool view64,
                                             std::string& errorText)>;
bool RegistryKeyExists(const std::string& host, uint32_t rootKey, const std::string& path,
                       bool view64, std::string& errorText);
// Replaces the probe (tests); nullptr restores the one above.
void SetRegistryKeyProbe(TRegistryKeyProbe probe);

// Kaspersky's database date "M/D/YYYY ..." as a day number; false when it is not a date.
bool KasperskyBaseDate(const std::string& text, int32_t& dayNumber);
// An update's InstalledOn "M/D/YYYY" as a date; false when it is not one.
bool UpdateInstallDate(const std::string& text, TDateTime& date);

}  // namespace orvik
