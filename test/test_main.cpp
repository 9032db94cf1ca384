// The main of every test program. When a global environment's set-up fails (a peer the program
// starts for its tests does not start), GoogleTest runs none of the tests and prints each as
// "[  SKIPPED ]", a mark CTest takes for a deliberate skip, so that a broken set-up would count
// as skipped. The printer here prints those tests as failed instead; the program's exit status
// (1) is GoogleTest's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::TestEventListener;
using ::testing::TestInfo;
using ::testing::TestPartResult;
using ::testing::TestSuite;
using ::testing::UnitTest;

// GoogleTest's own printer, but for the tests of an iteration whose global set-up failed.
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
    setUpFailed_ = false;
    printer_->OnEnvironmentsSetUpStart(u);
  }
  void OnEnvironmentsSetUpEnd(const UnitTest& u) override {
    const auto& result = u.ad_hoc_test_result();
    for (int i = partsBefore_; i < result.total_part_count(); ++i) {
      if (result.GetTestPartResult(i).fatally_failed()) setUpFailed_ = true;
    }
    printer_->OnEnvironmentsSetUpEnd(u);
  }
  void OnTestSuiteStart(const TestSuite& s) override { printer_->OnTestSuiteStart(s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseStart(const TestSuite& s) override { printer_->OnTestCaseStart(s); }
#endif
  void OnTestStart(const TestInfo& t) override { printer_->OnTestStart(t); }
  void OnTestDisabled(const TestInfo& t) override { printer_->OnTestDisabled(t); }
  void OnTestPartResult(const TestPartResult& r) override {
    // The mark GoogleTest gives each test it did not run says nothing of why.
    if (!(setUpFailed_ && r.skipped())) printer_->OnTestPartResult(r);
  }
  void OnTestEnd(const TestInfo& t) override {
    if (!setUpFailed_) return printer_->OnTestEnd(t);
    notRun_.push_back(Name(t));
    std::printf("[  FAILED  ] %s: not run, the global set-up failed\n", notRun_.back().c_str());
    std::fflush(stdout);
  }
  void OnTestSuiteEnd(const TestSuite& s) override { printer_->OnTestSuiteEnd(s); }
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
    if (!setUpFailed_) return printer_->OnTestIterationEnd(u, iteration);
    std::printf("[==========] The global set-up failed: %zu %s not run, listed below:\n",
                notRun_.size(), notRun_.size() == 1 ? "test was" : "tests were");
    for (const std::string& name : notRun_) std::printf("[  FAILED  ] %s\n", name.c_str());
    std::fflush(stdout);
  }
  void OnTestProgramEnd(const UnitTest& u) override { printer_->OnTestProgramEnd(u); }

 private:
  static std::string Name(const TestInfo& t) {
    return std::string(t.test_suite_name()) + "." + t.name();
  }

  std::unique_ptr<TestEventListener> printer_;
  int partsBefore_ = 0;
  bool setUpFailed_ = false;
  std::vector<std::string> notRun_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto& listeners = UnitTest::GetInstance()->listeners();
  if (TestEventListener* printer = listeners.Release(listeners.default_result_printer())) {
    listeners.Append(new TSetUpFailurePrinter(printer));
  }
  return RUN_ALL_TESTS();
}
