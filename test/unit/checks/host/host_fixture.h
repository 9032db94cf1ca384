// A program folder of its own with an orvik.ini that maps drive letters to folders of the test,
// the host layers installed on it, and helpers to build trees of files with chosen sizes and
// times.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "checks/host/host_config.h"
#include "core/agent_log.h"
#include "core/settings.h"
#include "platform/host_paths.h"
#include "platform/registry.h"
#include "support/proc.h"

namespace orvik::test {

class HostFixture : public ::testing::Test {
 protected:
  // `ini` is appended to a [Drives] section mapping D: to Root().
  void Install(const std::string& ini = "", const std::string& drives = "") {
    SetProgramFolder(program_.Path());
    program_.Write("orvik.ini", "[Drives]\r\nD=" + Root() + "\r\n" + drives + ini);
    InstallHostPlatform();
  }
  void TearDown() override {
    platform::SetHostPathSource(nullptr);
    platform::SetRegistryStore(nullptr);
    platform::SetRegistryConnector(nullptr);
    platform::ClearShareConnections();
    PublishAgentSettings(TAgentSettings());
  }
  // The test's data folder, without a trailing "/".
  std::string Root() const { return data_.Path(); }
  std::string Dir(const std::string& rel) {
    std::string path = data_.File(rel);
    mkdir(path.c_str(), 0755);
    return path;
  }
  // A file of `size` bytes last written `ageSeconds` ago.
  std::string File(const std::string& rel, size_t size, std::time_t ageSeconds = 0) {
    std::string path = data_.Write(rel, std::string(size, 'x'));
    if (ageSeconds != 0) SetAge(path, ageSeconds);
    return path;
  }
  static void SetAge(const std::string& path, std::time_t ageSeconds) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - ageSeconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  static void SetTime(const std::string& path, std::time_t t) {
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  void SetFlag(bool TTestFlags::*flag, bool on) {
    TAgentSettings settings;
    settings.Tests.*flag = on;
    PublishAgentSettings(settings);
  }

  TempDir program_{"orvik-host-prog"};
  TempDir data_{"orvik-host-data"};
};

}  // namespace orvik::test
