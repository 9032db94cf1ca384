// The test helpers' RunCommand, which starts the peer scripts: each word reaches the program as
// one argument, whatever it holds, from any folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/proc.h"

namespace orvik {
namespace {

TEST(RunCommand, EachWordReachesTheProgramAsOneArgument) {
  test::TempDir dir("orvik-run-command");
  const std::string listed = dir.File("words");
  // Words that a shell line would split, quote, expand or redirect.
  const std::vector<std::string> words = {
      "a b", "it's", "say \"hi\"", "back\\slash", "$HOME", "`id`", "*", "x;y", "> out", "", "\t"};
  std::vector<std::string> argv = {"/bin/sh", "-c", "printf '[%s]\\n' \"$@\" > \"$0\"", listed};
  argv.insert(argv.end(), words.begin(), words.end());
  ASSERT_EQ(test::RunCommand(argv), 0);
  std::string expected;
  for (const std::string& w : words) expected += "[" + w + "]\n";
  EXPECT_EQ(test::FileContents(listed), expected);
  EXPECT_EQ(test::EntriesIn(dir.Path()), 1u);  // nothing was written but the list
}

TEST(RunCommand, TheExitCodeOrMinusOne) {
  EXPECT_EQ(test::RunCommand({"/bin/sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(test::RunCommand({"/bin/sh", "-c", "kill -9 $$"}), -1);
  EXPECT_EQ(test::RunCommand({"/no/such/program"}), -1);
  EXPECT_EQ(test::RunCommand({}), -1);
}

}  // namespace
}  // namespace orvik
