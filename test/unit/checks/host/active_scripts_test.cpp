#include "checks/host/active_scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/settings.h"
#include "support/proc.h"

namespace orvik {
namespace {

class ActiveScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetScriptRunnerPath(std::string(ORVIK_BIN_DIR) + "/orvik_script");
    TAgentSettings s;
    s.Tests.Script = true;
    PublishAgentSettings(s);
  }
  void TearDown() override { PublishAgentSettings(TAgentSettings()); }

  static std::string Run(const std::string& script, const std::string& language = "JScript",
                         const std::string& timeout = "10000") {
    std::string reply;
    TTestHostRec host;
    HandleScript(reply, script + "\n" + language + "\n" + timeout + "\n", host);
    return reply;
  }
};

TEST_F(ActiveScriptTest, ResultsBecomeText) {
  struct Case {
    const char* body;
    const char* reply;
  };
  const Case cases[] = {
      {"return 42;", "200\n42"},
      {"return 'ok';", "200\nok"},
      {"return '';", "200\n"},
      {"return;", "200\n"},
      {"return null;", "200\n"},
      {"return 1.5;", "200\n1.5"},
      {"return true;", "200\nTrue"},
      {"return 'a\\r\\nb';", "200\na%0D%0Ab"},
      {"return 'caf\\u00e9';", "200\ncaf\xE9"},
      {"return [1,2];", "200\n1,2"},
      {"return 0/0;", "200\nNaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(std::string("function performtest() {%0D%0A  ") + c.body + "%0D%0A}"), c.reply)
        << c.body;
  }
  EXPECT_EQ(Run("function performtest(){return 42}", "javascript"), "200\n42");
}

TEST_F(ActiveScriptTest, ScriptErrorsGiveTheReport) {
  EXPECT_EQ(Run("var x = 1;%0Athrow new TypeError('bad thing');%0A"),
            "301\nError in script:%0D%0AError number\t:3%0D%0ASource      \t:TypeError%0D%0A"
            "Description \t:bad thing%0D%0AText        \t:throw new TypeError('bad thing');%0D%0A"
            "Line        \t:2%0D%0AColumn      \t:0");
  // Every kind of error has a number of its own, never 0.
  std::string missing = Run("function other() { return 1; }");
  EXPECT_NE(missing.find("301\nError in script:%0D%0AError number\t:2%0D%0A"), std::string::npos)
      << missing;
  EXPECT_NE(missing.find("performtest"), std::string::npos) << missing;
  std::string syntax = Run("function performtest() {%0A  return (;%0A}");
  EXPECT_NE(syntax.find("Error number\t:1%0D%0ASource      \t:SyntaxError"), std::string::npos)
      << syntax;
  EXPECT_NE(syntax.find("Line        \t:2"), std::string::npos) << syntax;
  std::string thrown = Run("function performtest() { throw 'plain'; }");
  EXPECT_NE(thrown.find("Error number\t:8%0D%0A"), std::string::npos) << thrown;
  // The heap is capped: a script that grows without end fails instead of exhausting memory.
  std::string memory = Run("function performtest() { var s = 'x'; while (true) s = s + s; }");
  EXPECT_NE(memory.find("301\nError in script:"), std::string::npos) << memory;
  EXPECT_EQ(memory.find("Error number\t:0%0D%0A"), std::string::npos) << memory;
  EXPECT_EQ(Run("Function performtest%0A  performtest = 42%0AEnd Function", "VBScript"),
            "301\nScript language \"VBScript\" is not supported on this platform");
}

// An error report without a number gives its message alone, not the report.
TEST_F(ActiveScriptTest, AnErrorWithoutNumberGivesItsMessage) {
  test::TempDir dir{"orvik-script-runner"};
  const std::string runner =
      dir.Write("runner.sh",
                "#!/bin/sh\ncat >/dev/null\nprintf 'error\\nnumber 1\\n0\\nsource 5\\nError\\n"
                "description 9\\nno number\\ntext 0\\n\\nline 1\\n0\\ncolumn 1\\n0\\n'\n");
  ASSERT_EQ(chmod(runner.c_str(), 0700), 0);
  SetScriptRunnerPath(runner);
  EXPECT_EQ(Run("function performtest() { return 1; }"), "301\nno number");
}

TEST_F(ActiveScriptTest, TimeOutEndsTheScript) {
  EXPECT_EQ(Run("function performtest() { while (true) {} }", "JScript", "300"),
            "301\nThe script did not finish within 300 ms");
}

TEST_F(ActiveScriptTest, ScriptsRunOneAtATime) {
  // Each script spins for a while and returns when it started and ended.
  const std::string script =
      "function performtest() { var s = Date.now(); while (Date.now() - s < 300) {} "
      "return s + ',' + Date.now(); }";
  std::string replies[2];
  std::thread first([&] { replies[0] = Run(script); });
  std::thread second([&] { replies[1] = Run(script); });
  first.join();
  second.join();
  double spans[2][2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(replies[i].substr(0, 4), "200\n") << replies[i];
    size_t comma = replies[i].find(',');
    spans[i][0] = std::stod(replies[i].substr(4, comma - 4));
    spans[i][1] = std::stod(replies[i].substr(comma + 1));
  }
  EXPECT_TRUE(spans[0][1] <= spans[1][0] || spans[1][1] <= spans[0][0])
      << replies[0] << " / " << replies[1];
}

TEST_F(ActiveScriptTest, RequestChecksInOrder) {
  struct Case {
    const char* params;
    const char* reply;
  };
  const Case cases[] = {
      {"\n\nabc\n", "501\nScript to execute is not specified"},
      {"function performtest(){}\n\nabc\n", "501\nLanguage of the script is not specified"},
      {"function performtest(){}\nJScript\nabc\n", "501\nWrong timeout value"},
  };
  for (const Case& c : cases) {
    std::string reply;
    TTestHostRec host;
    HandleScript(reply, c.params, host);
    EXPECT_EQ(reply, c.reply) << c.params;
  }
  PublishAgentSettings(TAgentSettings());
  EXPECT_EQ(Run("function performtest(){return 1}"), "600\ntest is not allowed");
}

TEST(ScriptRunnerOutput, DecodesReportsAndRefusesDamagedOnes) {
  TScriptReport report;
  ASSERT_TRUE(ParseScriptRunnerOutput("result\ntype 6\nstring\nvalue 3\na\nb\n", report));
  EXPECT_TRUE(report.FOk);
  EXPECT_EQ(VariantToText(report.FValue, 0), u"a\nb");
  ASSERT_TRUE(ParseScriptRunnerOutput(
      "error\nnumber 1\n0\nsource 5\nError\ndescription 1\nd\ntext 0\n\nline 1\n3\ncolumn 1\n0\n",
      report));
  EXPECT_FALSE(report.FOk);
  EXPECT_EQ(report.FLine, 3);
  const char* damaged[] = {
      "",
      "result\n",
      "result\ntype 6\nstring\n",                // no value
      "result\ntype 6\nstring\nvalue 9\nab\n",   // length beyond the end
      "result\ntype 6\nstring\nvalue 1\nab\n",   // no LF after the value
      "result\ntype 7\nunknown\nvalue 0\n\n",    // unknown type
      "result\ntype 6\nnumber\nvalue 3\nabc\n",  // not a number
      "result\ntype 6\nstring\nvalue 99999999999\nx\n",
      "error\nnumber 1\n0\n",  // missing fields
      "other\ntype 6\nstring\nvalue 0\n\n",
  };
  for (const char* d : damaged) EXPECT_FALSE(ParseScriptRunnerOutput(d, report)) << d;
}

}  // namespace
}  // namespace orvik
