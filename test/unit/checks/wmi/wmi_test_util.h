// Installing recorded management data as the backend for other hosts, for one test at a time.
#pragma once

#include <memory>
#include <string>

#include "checks/wmi/wmi_fixture.h"

namespace orvik::test {

inline std::string WmiFixturePath(const std::string& name) {
  return std::string(ORVIK_FIXTURES_DIR) + "/wmi/" + name;
}

// Installs the backend for as long as the object lives.
class TWmiFixtureScope {
 public:
  explicit TWmiFixtureScope(std::shared_ptr<TWmiFixtureBackend> backend)
      : FBackend(std::move(backend)) {
    SetRemoteWmiBackend(FBackend);
  }
  static TWmiFixtureScope File(const std::string& name) {
    return TWmiFixtureScope(TWmiFixtureBackend::FromFile(WmiFixturePath(name)));
  }
  static TWmiFixtureScope Text(const std::string& json) {
    return TWmiFixtureScope(TWmiFixtureBackend::FromText(json));
  }
  ~TWmiFixtureScope() { SetRemoteWmiBackend(nullptr); }
  TWmiFixtureScope(const TWmiFixtureScope&) = delete;
  TWmiFixtureScope(TWmiFixtureScope&& other) noexcept : FBackend(std::move(other.FBackend)) {}

  TWmiFixtureBackend& Backend() { return *FBackend; }

 private:
  std::shared_ptr<TWmiFixtureBackend> FBackend;
};

}  // namespace orvik::test
