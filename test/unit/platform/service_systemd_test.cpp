// The systemd back end of the service layer against a stand-in of systemd's manager on a
// private message bus (a dbus-daemon of the test, reached as the system bus through
// DBUS_SYSTEM_BUS_ADDRESS). The stand-in answers the calls the back end makes with the
// interface names, signatures and states systemd uses; it cannot show that a real systemd
// answers the same, only that the back end reads those answers right.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/service_manager.h"
#include "support/proc.h"

using namespace orvik;
using namespace orvik::platform;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";

struct TFakeUnit {
  std::string Description;
  std::string Active;  // ActiveState
  std::string FileState;
  uint32_t MainPid = 0;
};

// systemd's manager as far as the back end uses it.
class FakeSystemd {
 public:
  explicit FakeSystemd(const std::string& address) {
    units_["web.service"] = {"Web server", "active", "enabled", 4242};
    units_["db.service"] = {"Database", "inactive", "disabled", 0};
    units_["boot.service"] = {"Starting", "activating", "enabled", 0};
    units_["locked.service"] = {"Masked", "inactive", "masked", 0};
    units_["other.timer"] = {"Not a service", "active", "enabled", 0};
    ok_ = sd_bus_new(&bus_) >= 0 && sd_bus_set_address(bus_, address.c_str()) >= 0 &&
          sd_bus_set_bus_client(bus_, 1) >= 0 && sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager", kManager, this) >= 0 &&
          sd_bus_add_fallback_vtable(bus_, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit",
                                     kUnit, FindUnit, this) >= 0 &&
          sd_bus_add_fallback_vtable(bus_, nullptr, kUnitPrefix,
                                     "org.freedesktop.systemd1.Service", kService, FindUnit,
                                     this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0) >= 0;
    if (ok_) thread_ = std::thread([this] { Loop(); });
  }
  ~FakeSystemd() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool Ok() const { return ok_; }
  std::string Active(const std::string& unit) {
    std::lock_guard<std::mutex> g(mu_);
    return units_[unit].Active;
  }

 private:
  void Loop() {
    while (!stop_) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) break;
      if (r == 0) sd_bus_wait(bus_, 100000);
    }
  }

  static FakeSystemd* Self(void* data) { return static_cast<FakeSystemd*>(data); }

  static std::string PathOf(const std::string& unit) {
    char* path = nullptr;
    sd_bus_path_encode(kUnitPrefix, unit.c_str(), &path);
    std::string out = path;
    free(path);
    return out;
  }
  static std::string UnitOf(const char* path) {
    char* unit = nullptr;
    if (sd_bus_path_decode(path, kUnitPrefix, &unit) <= 0) return {};
    std::string out = unit;
    free(unit);
    return out;
  }

  static int FindUnit(sd_bus*, const char* path, const char*, void* data, void** found,
                      sd_bus_error*) {
    *found = data;
    return UnitOf(path).empty() ? 0 : 1;
  }

  static int LoadUnit(sd_bus_message* m, void*, sd_bus_error*) {
    const char* name = nullptr;
    if (int r = sd_bus_message_read(m, "s", &name); r < 0) return r;
    return sd_bus_reply_method_return(m, "o", PathOf(name).c_str());
  }

  static int ListUnits(sd_bus_message* m, void* data, sd_bus_error*) {
    FakeSystemd* self = Self(data);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    {
      std::lock_guard<std::mutex> g(self->mu_);
      for (const auto& [name, u] : self->units_) {
        if (r < 0) break;
        if (u.FileState == "masked") continue;
        r = sd_bus_message_append(reply, "(ssssssouso)", name.c_str(), u.Description.c_str(),
                                  "loaded", u.Active.c_str(), "running", "",
                                  PathOf(name).c_str(), 0u, "", "/");
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int Job(sd_bus_message* m, void* data, sd_bus_error* error, const char* state) {
    FakeSystemd* self = Self(data);
    const char *name = nullptr, *mode = nullptr;
    if (int r = sd_bus_message_read(m, "ss", &name, &mode); r < 0) return r;
    std::lock_guard<std::mutex> g(self->mu_);
    auto it = self->units_.find(name);
    if (it == self->units_.end()) {
      return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.",
                               name);
    }
    if (it->second.FileState == "masked") {
      return sd_bus_error_setf(error, "org.freedesktop.systemd1.UnitMasked", "Unit %s is masked.",
                               name);
    }
    if (std::string(mode) != "replace") {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "mode");
    }
    it->second.Active = state;
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
  }
  static int StartUnit(sd_bus_message* m, void* data, sd_bus_error* error) {
    return Job(m, data, error, "active");
  }
  static int StopUnit(sd_bus_message* m, void* data, sd_bus_error* error) {
    return Job(m, data, error, "inactive");
  }

  static int GetUnitFileState(sd_bus_message* m, void* data, sd_bus_error*) {
    FakeSystemd* self = Self(data);
    const char* name = nullptr;
    if (int r = sd_bus_message_read(m, "s", &name); r < 0) return r;
    std::lock_guard<std::mutex> g(self->mu_);
    auto it = self->units_.find(name);
    return sd_bus_reply_method_return(m, "s",
                                      it == self->units_.end() ? "" : it->second.FileState.c_str());
  }

  static int UnitProperty(sd_bus*, const char* path, const char*, const char* property,
                          sd_bus_message* reply, void* data, sd_bus_error*) {
    FakeSystemd* self = Self(data);
    std::lock_guard<std::mutex> g(self->mu_);
    auto it = self->units_.find(UnitOf(path));
    const bool known = it != self->units_.end();
    std::string p = property;
    if (p == "LoadState") {
      return sd_bus_message_append(reply, "s",
                                   !known ? "not-found"
                                   : it->second.FileState == "masked" ? "masked"
                                                                      : "loaded");
    }
    if (p == "ActiveState") {
      return sd_bus_message_append(reply, "s", known ? it->second.Active.c_str() : "inactive");
    }
    return sd_bus_message_append(reply, "u", known ? it->second.MainPid : 0u);
  }

  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, 0),
      SD_BUS_METHOD("ListUnits", "", "a(ssssssouso)", ListUnits, 0),
      SD_BUS_METHOD("StartUnit", "ss", "o", StartUnit, 0),
      SD_BUS_METHOD("StopUnit", "ss", "o", StopUnit, 0),
      SD_BUS_METHOD("GetUnitFileState", "s", "s", GetUnitFileState, 0),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kUnit[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LoadState", "s", UnitProperty, 0, 0),
      SD_BUS_PROPERTY("ActiveState", "s", UnitProperty, 0, 0),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kService[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("MainPID", "u", UnitProperty, 0, 0),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, TFakeUnit> units_;
};

// A value of a D-Bus address: each byte outside [-0-9A-Za-z_/.\*] as %XX.
std::string AddressValue(const std::string& text) {
  std::string value;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_/.\\*", c) != nullptr) {
      value += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      value += hex;
    }
  }
  return value;
}

class SystemdBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string address = "unix:path=" + AddressValue(dir.File("bus"));
    ASSERT_TRUE(daemon.Start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                              "--address=" + address, "--print-address"}))
        << daemon.Error();
    // The daemon prints its address once it listens, at the path it read from ours.
    ASSERT_TRUE(daemon.WaitForOutput(",guid=", 20s)) << daemon.Output();
    ASSERT_TRUE(std::filesystem::is_socket(dir.File("bus"))) << daemon.Output();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    fake = std::make_unique<FakeSystemd>(address);
    ASSERT_TRUE(fake->Ok());
    TServiceConfig config;
    config.FUseSystemd = true;
    SetServiceConfig(config);
    ASSERT_EQ(OpenServiceManager("", manager), kSvcOk);
  }
  void TearDown() override {
    manager.reset();
    fake.reset();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    SetServiceConfig(TServiceConfig());
  }

  test::TempDir dir{"orvik-sdbus"};
  test::ChildProcess daemon;
  std::unique_ptr<FakeSystemd> fake;
  std::unique_ptr<TServiceManager> manager;
};

TEST_F(SystemdBackendTest, StatesControlsAndTheList) {
  struct {
    const char* name;
    uint32_t open, state;
  } cases[] = {
      {"web", kSvcOk, SERVICE_RUNNING},  {"web.service", kSvcOk, SERVICE_RUNNING},
      {"db", kSvcOk, SERVICE_STOPPED},   {"boot", kSvcOk, SERVICE_START_PENDING},
      {"nosuch", kSvcDoesNotExist, 0},   {"../web", kSvcDoesNotExist, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<TServiceHandle> s;
    ASSERT_EQ(manager->OpenService(c.name, s), c.open) << c.name;
    if (!s) continue;
    TServiceStatus status;
    ASSERT_EQ(s->QueryStatus(status), kSvcOk) << c.name;
    EXPECT_EQ(status.FState, c.state) << c.name;
  }

  std::unique_ptr<TServiceHandle> web, db, locked;
  ASSERT_EQ(manager->OpenService("web", web), kSvcOk);
  ASSERT_EQ(manager->OpenService("db", db), kSvcOk);
  ASSERT_EQ(manager->OpenService("locked", locked), kSvcOk);
  TServiceStatus status;
  EXPECT_EQ(web->Control(SERVICE_CONTROL_INTERROGATE, status), kSvcOk);
  EXPECT_EQ(status.FProcessId, 4242u);
  EXPECT_EQ(web->Start(), kSvcAlreadyRunning);
  EXPECT_EQ(db->Control(SERVICE_CONTROL_STOP, status), kSvcNotActive);
  EXPECT_EQ(db->Start(), kSvcOk);
  EXPECT_EQ(fake->Active("db.service"), "active");
  EXPECT_EQ(web->Control(SERVICE_CONTROL_STOP, status), kSvcOk);
  EXPECT_EQ(fake->Active("web.service"), "inactive");
  EXPECT_EQ(locked->Start(), kSvcAccessDenied);

  std::vector<TServiceInfo> list;
  ASSERT_EQ(manager->Enumerate(list), kSvcOk);
  std::vector<std::string> lines;
  for (const auto& s : list) {
    lines.push_back(s.FName + "|" + s.FDisplayName + "|" + std::to_string(s.FStatus.FState) + "|" +
                    (s.FAutoStart ? "auto" : "manual"));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"boot|Starting|2|auto", "db|Database|4|manual",
                                             "web|Web server|1|auto"}));
}

}  // namespace
