// The main of every test program. When a global environment's set-up fails (a peer the program
// starts for its tests does not start), or a suite's SetUpTestSuite does, GoogleTest runs none of
// the tests concerned and prints each as "[  SKIPPED ]", a mark CTest takes for a deliberate
// skip, so that a broken set-up would count as skipped. The printer here prints those tests as
// failed instead; the program's exit status (1) is GoogleTest's own. When a global set-up skips
// (GTEST_SKIP), GoogleTest runs none of the tests either, reports none of them and ends with
// status 0, so that CTest would count them passed: the printer prints them as failed too, and
// main ends with status 1.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/program_folder.h"

namespace orvik {
// The agent code's program folder (core/agent_log.h), declared weak: it stays unresolved (null) in
// a test program that links none of the agent code that writes there.
void SetProgramFolder(const std::string& folder) __attribute__((weak));
}  // namespace orvik

namespace {

using ::testing::TestEventListener;
using ::testing::TestInfo;
using ::testing::TestPartResult;
using ::testing::TestSuite;
using ::testing::UnitTest;

// GoogleTest's own printer, but for the tests not run because a set-up failed.
class TSetUpFailurePrinter : public TestEventListener {
 public:
  explicit TSetUpFailurePrinter(TestEventListener* printer) : printer_(printer) {}

  void OnTestProgramStart(const UnitTest& u) override { printer_->OnTestProgramStart(u); }
  void OnTestIterationStart(const UnitTest& u, int iteration) override {
    notRun_.clear();
    printer_->OnTestIterationStart(u, iteration);
  }
  void OnEnvironmentsSetUpStart(const UnitTest& u) override {
    partsBefore_ = u.ad_hoc_test_result().total_part_count();
    globalSetUpFailed_ = false;
    globalSetUpSkipped_ = false;
    printer_->OnEnvironmentsSetUpStart(u);
  }
  void OnEnvironmentsSetUpEnd(const UnitTest& u) override {
    const auto& result = u.ad_hoc_test_result();
    for (int i = partsBefore_; i < result.total_part_count(); ++i) {
      if (result.GetTestPartResult(i).fatally_failed()) globalSetUpFailed_ = true;
    }
    // GoogleTest's own test for running no test after the set-up.
    globalSetUpSkipped_ = result.Skipped();
    printer_->OnEnvironmentsSetUpEnd(u);
  }
  void OnTestSuiteStart(const TestSuite& s) override {
    suite_ = &s;
    printer_->OnTestSuiteStart(s);
  }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseStart(const TestSuite& s) override { printer_->OnTestCaseStart(s); }
#endif
  void OnTestStart(const TestInfo& t) override { printer_->OnTestStart(t); }
  void OnTestDisabled(const TestInfo& t) override { printer_->OnTestDisabled(t); }
  void OnTestPartResult(const TestPartResult& r) override {
    // The mark GoogleTest gives each test it did not run says nothing of why.
    if (!(r.skipped() && SetUpFailed())) printer_->OnTestPartResult(r);
  }
  void OnTestEnd(const TestInfo& t) override {
    if (!(t.result()->Skipped() && SetUpFailed())) return printer_->OnTestEnd(t);
    notRun_.push_back(Name(t));
    std::printf("[  FAILED  ] %s: not run, %s set-up failed\n", notRun_.back().c_str(),
                globalSetUpFailed_ ? "the global" : "its suite's");
    std::fflush(stdout);
  }
  void OnTestSuiteEnd(const TestSuite& s) override {
    suite_ = nullptr;
    printer_->OnTestSuiteEnd(s);
  }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseEnd(const TestSuite& s) override { printer_->OnTestCaseEnd(s); }
#endif
  void OnEnvironmentsTearDownStart(const UnitTest& u) override {
    printer_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const UnitTest& u) override {
    printer_->OnEnvironmentsTearDownEnd(u);
  }
  void OnTestIterationEnd(const UnitTest& u, int iteration) override {
    if (globalSetUpSkipped_) {
      // No test started: each one that was to run is listed here.
      for (int i = 0; i < u.total_test_suite_count(); ++i) {
        const TestSuite& suite = *u.GetTestSuite(i);
        for (int k = 0; k < suite.total_test_count(); ++k) {
          const TestInfo& t = *suite.GetTestInfo(k);
          if (!t.should_run()) continue;
          notRun_.push_back(Name(t));
          std::printf("[  FAILED  ] %s: not run, the global set-up skipped\n",
                      notRun_.back().c_str());
        }
      }
      skippedAny_ = true;
    }
    if (notRun_.empty()) return printer_->OnTestIterationEnd(u, iteration);
    // GoogleTest's summary would list them as skipped.
    std::printf("[==========] A set-up %s: %zu %s not run, listed below:\n",
                globalSetUpSkipped_ ? "skipped" : "failed", notRun_.size(),
                notRun_.size() == 1 ? "test was" : "tests were");
    for (const std::string& name : notRun_) std::printf("[  FAILED  ] %s\n", name.c_str());
    std::printf("[  FAILED  ] %d further %s, listed below:\n", u.failed_test_count(),
                u.failed_test_count() == 1 ? "test failed" : "tests failed");
    for (int i = 0; i < u.total_test_suite_count(); ++i) {
      const TestSuite& suite = *u.GetTestSuite(i);
      for (int k = 0; k < suite.total_test_count(); ++k) {
        const TestInfo& t = *suite.GetTestInfo(k);
        if (t.result()->Failed()) std::printf("[  FAILED  ] %s\n", Name(t).c_str());
      }
    }
    std::fflush(stdout);
  }
  void OnTestProgramEnd(const UnitTest& u) override { printer_->OnTestProgramEnd(u); }

  // Whether a global set-up skipped in some iteration, keeping the tests from running.
  bool SkippedAny() const { return skippedAny_; }

 private:
  static std::string Name(const TestInfo& t) {
    return std::string(t.test_suite_name()) + "." + t.name();
  }

  // Whether a set-up the running test needs failed: the program's global one, or its suite's
  // SetUpTestSuite (the suite's own result holds a failure only from there until its tests end).
  // (UnitTest's own accessors are not called here: GoogleTest holds its lock while it reports a
  // part result.)
  bool SetUpFailed() const {
    return globalSetUpFailed_ || (suite_ != nullptr && suite_->ad_hoc_test_result().Failed());
  }

  std::unique_ptr<TestEventListener> printer_;
  const TestSuite* suite_ = nullptr;
  int partsBefore_ = 0;
  bool globalSetUpFailed_ = false;
  bool globalSetUpSkipped_ = false;
  bool skippedAny_ = false;
  std::vector<std::string> notRun_;
};

// Agent code that runs inside a test program keeps its settings file and log in its program
// folder, by default the test program's own folder in the build tree, which every test program
// running at the same time would share: one's settings would be another's, and two saves could
// race. Each test program gets a folder of its own (a test may still set one), removed at its end.
class TProgramFolder {
 public:
  TProgramFolder() {
    if (&orvik::SetProgramFolder == nullptr) return;
    folder_.emplace("orvik-test-program-");
    if (folder_->Path().empty()) {
      std::fprintf(stderr, "%s\n", folder_->Error().c_str());
      std::exit(1);
    }
    orvik::SetProgramFolder(folder_->Path());
  }

 private:
  std::optional<orvik::test::TempProgramFolder> folder_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const TProgramFolder folder;
  auto& listeners = UnitTest::GetInstance()->listeners();
  TSetUpFailurePrinter* setUps = nullptr;
  if (TestEventListener* printer = listeners.Release(listeners.default_result_printer())) {
    setUps = new TSetUpFailurePrinter(printer);
    listeners.Append(setUps);
  }
  const int status = RUN_ALL_TESTS();
  return status == 0 && setUps != nullptr && setUps->SkippedAny() ? 1 : status;
}
