#include "checks/host/programs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/agent_log.h"
#include "core/settings.h"
#include "support/proc.h"
#include "support/shell_word.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// Settings with the program tests switched on; pipe or file collection as asked.
void UseSettings(bool pipe) {
  TAgentSettings s;
  s.Tests.External = true;
  s.Tests.ShellScript = true;
  s.SScript_UseWindowsPipe = pipe;
  PublishAgentSettings(s);
}

class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseSettings(true);
    SetProgramFolder(dir.Path());
  }
  void TearDown() override { PublishAgentSettings(TAgentSettings()); }

  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir.File(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // True once the process is gone or only its exit status is left.
  static bool ProcessEnded(const std::string& pidText) {
    std::ifstream stat("/proc/" + pidText + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
  }

  test::TempDir dir{"orvik-programs"};
  // What a script leaves running (a descendant it started, one that a time-out missed).
  test::ProgramsStartedHere started;
};

TEST(ScriptArgv, TokensAreReplacedInsideSplitArguments) {
  struct Case {
    const char* line;
    const char* script;
    const char* params;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"cmd /c %script% %params%", "/t/s.bat", "a \"b c\"", {"/t/s.bat", "a", "b c"}},
      {"CMD.EXE /C %SCRIPT% %Params%", "/t/s.bat", "", {"/t/s.bat"}},
      // Parameters never reach a shell: their characters stay one argument's text.
      {"cmd /c %script% %params%",
       "/t/s.bat",
       "x;rm -rf / $(id)",
       {"/t/s.bat", "x;rm", "-rf", "/", "$(id)"}},
      {"tool --in=%script% --args=%params%",
       "/t/s.bat",
       "p q",
       {"tool", "--in=/t/s.bat", "--args=p q"}},
      {"cmd /c echo scriptres:ok:fine %script%", "", "", {"echo", "scriptres:ok:fine"}},
      {"powershell.exe -File %script%", "/t/s.ps1", "", {"pwsh", "-File", "/t/s.ps1"}},
      {"cmd /k dir", "", "", {"cmd", "/k", "dir"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ScriptArgv(c.line, c.script, c.params), c.argv) << c.line;
}

TEST(ParseScriptResult, StatusWordsAndRefusals) {
  struct Case {
    const char* line;
    bool ok;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {"scriptres:Warning:slow", true, 14, "slow"},
      {"scriptres:ok:a:b", true, 7, "a:b"},
      {"scriptres:Host is alive:", true, 1, ""},
      {"scriptres:searching in dns..:x", true, 6, "x"},
      {"scriptres:fine:x", false, 0, ""},
      {"scriptres:ok", false, 0, ""},
      {"Scriptres:ok:x", false, 0, ""},
      {"ok:x", false, 0, ""},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string text;
    ASSERT_EQ(ParseScriptResult(c.line, status, text), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(status, c.status) << c.line;
      EXPECT_EQ(text, c.text) << c.line;
    }
  }
}

TEST(CollectPipeOutput, PiecesLinesAndResultLine) {
  const std::string filler(kScriptPieceSize - 6, 'x');
  struct Case {
    std::string output;
    int lines;
    std::string reply;
    std::string first;
  };
  const Case cases[] = {
      {"plain1\nscriptres:bad:disk full\nplain3\n", 1, "scriptres:bad:disk full", "plain1"},
      {"a\nb\nc", 0, "c", ""},  // no result line: last line
      {"a\nb\nxscriptres:ok:no\n", 5, "xscriptres:ok:no", "a\nb\nxscriptres:ok:no"},
      {"a\r\nscriptres:ok:crlf\r\n", 0, "scriptres:ok:crlf", ""},
      {"one\0hidden\nscriptres:ok:x\n", 1, "one", "one"},  // a piece ends at NUL
      // The result line in the second piece; first lines continue across pieces.
      {"l1\n" + filler + "\nl2\nscriptres:ok:second\n", 3, "scriptres:ok:second",
       "l1\n" + filler + "\nl2"},
      {"   \n\n", 2, "", ""},
  };
  for (const Case& c : cases) {
    std::string reply, first;
    CollectPipeOutput(c.output, c.lines, reply, first);
    EXPECT_EQ(reply, c.reply) << c.output.substr(0, 40);
    EXPECT_EQ(first, c.first) << c.output.substr(0, 40);
  }
}

TEST(CollectFileOutput, Utf16AndLineSelection) {
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("r\xE9sum\xE9\r\nscriptres:ok:x\r\n")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  struct Case {
    std::string contents;
    int lines;
    std::string reply;
    std::string first;
  };
  const Case cases[] = {
      {utf16, 1, "scriptres:ok:x", "r\xE9sum\xE9"},
      {"a\nb\nc\n", 2, "", "a\nb"},
      {"a\nb\n", 9, "", "a\nb"},  // fewer lines than asked for
      {"noise scriptres:warning:w\nz", 0, "scriptres:warning:w", ""},
  };
  for (const Case& c : cases) {
    std::string reply, first;
    CollectFileOutput(c.contents, c.lines, reply, first);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(first, c.first);
  }
}

TEST_F(ProgramsTest, ScriptFileExtensionFollowsTheCommandLine) {
  struct Case {
    const char* line;
    const char* ext;
  };
  const Case cases[] = {
      {"cmd /c echo powershell -File %script%", ".ps1"},
      {"echo PowerShell.exe -File %SCRIPT%", ".ps1"},
      {"cmd /c echo %script%", ".bat"},
      {"echo powershellx %script%", ".bat"},
  };
  for (const Case& c : cases) {
    std::string reply, first;
    ASSERT_TRUE(RunShellScript(c.line, dir.Path(), "exit 0", "", 10000, reply, first, 0, false))
        << reply;
    EXPECT_EQ(reply.substr(reply.size() - 4), c.ext) << c.line << ": " << reply;
  }
}

TEST_F(ProgramsTest, ShellScriptRepliesThroughThePipe) {
  struct Case {
    std::string params;
    std::string reply;
  };
  const Case cases[] = {
      // No script: the command line alone.
      {"cmd /c echo scriptres:ok:fine\n\n\n10\n0\n", "200\nscriptres:ok:fine\n"},
      // A script written with CR LF line ends, with its parameters.
      {"cmd /c %script% %params%\necho plain1%0D%0Aecho scriptres:bad:$1 $2%0D%0Aecho plain3\n"
       "disk \"full now\"\n10\n1\n",
       "200\nscriptres:bad:disk full now\nplain1"},
      // A script that closes its output at once and ends.
      {"%script%\nexec >&- 2>&-%0Aexit 3\n\n10\n2\n", "200\n\n"},
      {"%script%\necho \"$0\"\n\n10\n0\n", ""},
  };
  for (const Case& c : cases) {
    std::string reply;
    TTestHostRec host;
    HandleShellScript(reply, c.params, host);
    if (c.reply.empty()) {
      // The script's own path: a private temporary file, removed after the run.
      ASSERT_EQ(reply.substr(0, 4), "200\n") << reply;
      std::string path = reply.substr(4, reply.find('\n', 4) - 4);
      EXPECT_EQ(path.substr(path.size() - 4), ".bat");
      EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
    } else {
      EXPECT_EQ(reply, c.reply) << c.params;
    }
    EXPECT_TRUE(host.hostOk);
  }
}

TEST_F(ProgramsTest, FileModeCollectsTheOutputFile) {
  UseSettings(false);
  struct Case {
    std::string script;
    int lines;
    std::string reply;
  };
  const Case cases[] = {
      {"echo first%0Aecho scriptres:ok:file%0Aecho third 1>&2", 2,
       "200\nscriptres:ok:file\nfirst%0Ascriptres:ok:file"},
      // UTF-16 output with its mark, as PowerShell writes it.
      {"printf '\\377\\376s\\0c\\0r\\0i\\0p\\0t\\0r\\0e\\0s\\0:\\0o\\0k\\0:\\0w\\0\\n\\0'", 0,
       "200\nscriptres:ok:w\n"},
      {"head -c 1048576 /dev/zero", 0, "200\nscriptres:Unknown:script output too big\n"},
      {"printf ab", 0, "200\n\n"},
  };
  for (const Case& c : cases) {
    std::string reply;
    TTestHostRec host;
    HandleShellScript(reply, "%script%\n" + c.script + "\n\n10\n" + std::to_string(c.lines) + "\n",
                      host);
    EXPECT_EQ(reply, c.reply) << c.script;
  }
}

TEST_F(ProgramsTest, FloodedPipeNeverBlocksTheScript) {
  // Ten times the kept output and far beyond the pipe's buffer.
  std::string reply, first;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunShellScript("%script%", dir.Path(),
                             "echo scriptres:ok:start\nhead -c 10485760 /dev/zero | tr '\\0' a\n",
                             "", 60000, reply, first, 1, false))
      << reply;
  EXPECT_EQ(reply, "scriptres:ok:start");
  EXPECT_EQ(first, "scriptres:ok:start");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
}

TEST_F(ProgramsTest, ADescendantHoldingThePipeIsNotWaitedFor) {
  std::string reply, first;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunShellScript("%script%", dir.Path(), "sleep 20 &\necho scriptres:ok:quick\n", "",
                             60000, reply, first, 0, false));
  EXPECT_EQ(reply, "scriptres:ok:quick");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(ProgramsTest, TimeOutEndsTheScriptAndItsChildren) {
  const std::string pidFile = dir.File("child.pid");
  // The child ignores SIGTERM, so only the group's SIGKILL ends it. The pid file's path is the
  // script's $1, a word of the agent's parameter line.
  const std::string params =
      "%script% %params%\n(trap '' TERM; exec sleep 60) & echo $! > \"$1\"%0Asleep 60\n" +
      test::CommandLineWord(pidFile) + "\n1\n0\n";
  std::string reply;
  TTestHostRec host;
  auto start = std::chrono::steady_clock::now();
  HandleShellScript(reply, params, host);
  EXPECT_EQ(reply, "301\nError: script timed out");
  EXPECT_FALSE(host.hostOk);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  std::string pid = ReadFile("child.pid");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessEnded(pid); }, 10s)) << pid;
}

TEST_F(ProgramsTest, ShellScriptRefusals) {
  struct Case {
    const char* params;
    const char* reply;
  };
  const Case cases[] = {
      {"%script%\necho x\n\nabc\n0\n", "501\nWrong parameter"},
      {"%script%\necho x\n\n10\n\n", "501\nWrong parameter"},
      {"/nonexistent/runner %script%\necho x\n\n10\n0\n",
       "301\nError: unable to start script. No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string reply;
    TTestHostRec host;
    HandleShellScript(reply, c.params, host);
    EXPECT_EQ(reply, c.reply) << c.params;
  }
  TAgentSettings off;
  PublishAgentSettings(off);
  std::string reply;
  TTestHostRec host;
  HandleShellScript(reply, "%script%\necho x\n\n10\n0\n", host);
  EXPECT_EQ(reply, "600\noperation is not allowed");
  HandleExternalPrg(reply, "true\n\n0\n0\n", host);
  EXPECT_EQ(reply, "600\ntest is not allowed");
}

TEST_F(ProgramsTest, ExternalProgramExitCodesFoldersAndFailures) {
  dir.Write("marker", "x");
  struct Case {
    std::string params;
    std::string reply;
  };
  const Case cases[] = {
      {"/bin/sh -c \"exit 255\"\n\n0\n10000\n", "200\n255"},
      {"cmd /c /bin/sh -c \"exit 7\"\n\n0\n10000\n", "200\n7"},
      // A folder that does not exist: the program folder, where the marker lies.
      {"/bin/sh -c \"test -f marker\"\n/no/such/folder\n0\n10000\n", "200\n0"},
      {"/bin/sh -c \"test -f marker\"\n/\n0\n10000\n", "200\n1"},
      {"sleep 30\n\n0\n300\n", "301\nApplication did not terminate within specified time"},
      {"/nonexistent/program\n\n0\n0\n", "301\nNo such file or directory"},
      {"\n\n0\n0\n", "501\nCommand line to execute is not specified"},
      {"true\n\nx\n0\n", "501\nWrong parameter"},
      {"true\n\n0\n1.5\n", "501\nWrong parameter"},
  };
  for (const Case& c : cases) {
    std::string reply;
    TTestHostRec host;
    HandleExternalPrg(reply, c.params, host);
    EXPECT_EQ(reply, c.reply) << c.params;
  }
}

}  // namespace
}  // namespace orvik
