// The systemd back end of the service layer: the service manager of systemd on the system bus.
// A service "name" is the unit "name.service"; its ActiveState gives the state (active running,
// activating start pending, deactivating stop pending, everything else stopped); a stop or
// start is a StopUnit or StartUnit job in "replace" mode.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/service_manager.h"
#include "platform/systemd_lib.h"

namespace orvik::platform {

using namespace systemd_lib;

namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kService = "org.freedesktop.systemd1.Service";

using TBus = std::shared_ptr<sd_bus>;

// Frees a bus error and a reply message at the end of one call.
struct TCall {
  sd_bus_error Error = SD_BUS_ERROR_NULL;
  sd_bus_message* Reply = nullptr;
  TCall() = default;
  TCall(const TCall&) = delete;
  TCall& operator=(const TCall&) = delete;
  ~TCall() {
    sd_bus_error_free(&Error);
    sd_bus_message_unref(Reply);
  }
  // The manager's error as one of the service layer's codes.
  uint32_t Code(int r) const {
    if (sd_bus_error_has_name(&Error, "org.freedesktop.systemd1.NoSuchUnit") ||
        sd_bus_error_has_name(&Error, SD_BUS_ERROR_INVALID_ARGS)) {
      return kSvcDoesNotExist;
    }
    if (sd_bus_error_has_name(&Error, SD_BUS_ERROR_ACCESS_DENIED) ||
        sd_bus_error_has_name(&Error, "org.freedesktop.systemd1.UnitMasked")) {
      return kSvcAccessDenied;
    }
    return static_cast<uint32_t>(r < 0 ? -r : EIO);
  }
};

uint32_t StateOfActive(const std::string& active) {
  if (active == "active" || active == "reloading") return SERVICE_RUNNING;
  if (active == "activating") return SERVICE_START_PENDING;
  if (active == "deactivating") return SERVICE_STOP_PENDING;
  return SERVICE_STOPPED;  // inactive, failed
}

std::string UnitName(const std::string& name) {
  static const std::string kSuffix = ".service";
  if (name.size() > kSuffix.size() &&
      name.compare(name.size() - kSuffix.size(), std::string::npos, kSuffix) == 0) {
    return name;
  }
  return name + kSuffix;
}

uint32_t ReadString(sd_bus* bus, const std::string& path, const char* iface, const char* prop,
                    std::string& value) {
  TCall call;
  char* text = nullptr;
  int r = sd_bus_get_property_string(bus, kDest, path.c_str(), iface, prop, &call.Error, &text);
  if (r < 0) return call.Code(r);
  value = text;
  std::free(text);
  return kSvcOk;
}

class TSystemdService final : public TServiceHandle {
 public:
  TSystemdService(TBus bus, std::string unit, std::string path)
      : FBus(std::move(bus)), FUnit(std::move(unit)), FPath(std::move(path)) {}

  uint32_t QueryStatus(TServiceStatus& status) override {
    status = TServiceStatus();
    std::string active;
    if (uint32_t rc = ReadString(FBus.get(), FPath, kUnit, "ActiveState", active)) return rc;
    status.FState = StateOfActive(active);
    if (status.FState == SERVICE_RUNNING) status.FControlsAccepted = 1;
    TCall call;
    uint32_t pid = 0;
    if (sd_bus_get_property_trivial(FBus.get(), kDest, FPath.c_str(), kService, "MainPID",
                                    &call.Error, 'u', &pid) >= 0) {
      status.FProcessId = pid;
    }
    return kSvcOk;
  }

  uint32_t Control(uint32_t control, TServiceStatus& status) override {
    if (uint32_t rc = QueryStatus(status)) return rc;
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE) return 87;
    if (status.FState == SERVICE_STOPPED) return kSvcNotActive;
    if (control == SERVICE_CONTROL_INTERROGATE) return kSvcOk;
    if (uint32_t rc = Job("StopUnit")) return rc;
    QueryStatus(status);
    return kSvcOk;
  }

  uint32_t Start() override {
    TServiceStatus status;
    if (uint32_t rc = QueryStatus(status)) return rc;
    if (status.FState != SERVICE_STOPPED) return kSvcAlreadyRunning;
    return Job("StartUnit");
  }

 private:
  uint32_t Job(const char* method) {
    TCall call;
    int r = sd_bus_call_method(FBus.get(), kDest, kPath, kManager, method, &call.Error,
                               &call.Reply, "ss", FUnit.c_str(), "replace");
    return r < 0 ? call.Code(r) : kSvcOk;
  }

  TBus FBus;
  std::string FUnit;
  std::string FPath;
};

class TSystemdManager final : public TServiceManager {
 public:
  explicit TSystemdManager(TBus bus) : FBus(std::move(bus)) {}

  uint32_t OpenService(const std::string& name,
                       std::unique_ptr<TServiceHandle>& service) override {
    service.reset();
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos) {
      return kSvcDoesNotExist;
    }
    const std::string unit = UnitName(name);
    TCall call;
    int r = sd_bus_call_method(FBus.get(), kDest, kPath, kManager, "LoadUnit", &call.Error,
                               &call.Reply, "s", unit.c_str());
    if (r < 0) return call.Code(r);
    const char* path = nullptr;
    r = sd_bus_message_read(call.Reply, "o", &path);
    if (r < 0) return static_cast<uint32_t>(-r);
    std::string load;
    if (uint32_t rc = ReadString(FBus.get(), path, kUnit, "LoadState", load)) return rc;
    if (load == "not-found") return kSvcDoesNotExist;
    service = std::make_unique<TSystemdService>(FBus, unit, path);
    return kSvcOk;
  }

  uint32_t Enumerate(std::vector<TServiceInfo>& services) override {
    services.clear();
    TCall call;
    int r = sd_bus_call_method(FBus.get(), kDest, kPath, kManager, "ListUnits", &call.Error,
                               &call.Reply, "");
    if (r < 0) return call.Code(r);
    r = sd_bus_message_enter_container(call.Reply, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
    if (r < 0) return static_cast<uint32_t>(-r);
    const char *name, *description, *load, *active, *sub, *followed, *path, *jobType, *jobPath;
    uint32_t jobId = 0;
    while ((r = sd_bus_message_read(call.Reply, "(ssssssouso)", &name, &description, &load,
                                    &active, &sub, &followed, &path, &jobId, &jobType,
                                    &jobPath)) > 0) {
      std::string unit = name;
      static const std::string kSuffix = ".service";
      if (unit.size() <= kSuffix.size() ||
          unit.compare(unit.size() - kSuffix.size(), std::string::npos, kSuffix) != 0) {
        continue;
      }
      TServiceInfo info;
      info.FName = unit.substr(0, unit.size() - kSuffix.size());
      info.FDisplayName = description;
      info.FStatus.FState = StateOfActive(active);
      if (info.FStatus.FState == SERVICE_RUNNING) info.FStatus.FControlsAccepted = 1;
      services.push_back(std::move(info));
    }
    if (r < 0) return static_cast<uint32_t>(-r);
    for (TServiceInfo& info : services) {
      TCall state;
      const char* text = nullptr;
      if (sd_bus_call_method(FBus.get(), kDest, kPath, kManager, "GetUnitFileState", &state.Error,
                             &state.Reply, "s", UnitName(info.FName).c_str()) >= 0 &&
          sd_bus_message_read(state.Reply, "s", &text) > 0) {
        info.FAutoStart = std::strcmp(text, "enabled") == 0;
      }
    }
    return kSvcOk;
  }

 private:
  TBus FBus;
};

}  // namespace

std::unique_ptr<TServiceManager> CreateSystemdManager(uint32_t& error) {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) {
    error = static_cast<uint32_t>(-r);
    return nullptr;
  }
  error = kSvcOk;
  return std::make_unique<TSystemdManager>(TBus(raw, sd_bus_flush_close_unref));
}

}  // namespace orvik::platform
