// Global set-ups (gtest environments) whose failure fails the tests.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace orvik::test {

// Runs the set-up of a global environment so that its failure fails the tests rather than
// skipping them: after a fatal failure (ASSERT_*) in a global set-up GoogleTest skips every test,
// which CTest counts as no failure. The set-up's failures are caught and reported again as
// non-fatal ones, so the tests run (and fail on what they lack). True when it had none.
template <typename SetUpSteps>
bool SetUpOrFail(SetUpSteps steps) {
  ::testing::TestPartResultArray results;
  {
    const ::testing::ScopedFakeTestPartResultReporter catcher(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    steps();
  }
  bool passed = true;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    passed = false;
    ADD_FAILURE_AT(r.file_name() ? r.file_name() : "(set-up)", r.line_number()) << r.message();
  }
  return passed;
}

}  // namespace orvik::test
