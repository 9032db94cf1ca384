// Checking a unit file that "/service INSTALL" wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/service_mode.h"
#include "support/proc.h"

namespace orvik::test {

// Expects the file to hold the text of the unit (its program and folder written as systemd reads
// them, whatever characters their paths hold), and systemd to accept it without a word about it.
inline void ExpectUnitFile(const std::string& file, const TServiceUnit& unit) {
  const std::string text = FileContents(file);
  EXPECT_EQ(text, ServiceUnitText(unit));
  std::string verify;
  EXPECT_EQ(RunProgram({"systemd-analyze", "verify", file}, std::chrono::seconds(60), &verify), 0)
      << verify << text;
  EXPECT_EQ(verify.find(unit.Name), std::string::npos) << verify;
}

}  // namespace orvik::test
