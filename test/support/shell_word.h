// A path in a text an agent writes for a shell (a command in a log line) is checked the way the
// shell reads it, by asking sh, never against a copy of the agent's quoting. And a path a test
// writes into one of the agents' own command lines (the [Power] commands, ACT-ExternalCmd, a
// script's parameters), which they split themselves without a shell, goes there as one word.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvik::test {

// The words sh makes of text as the arguments of a command (quotes, expansions and all), or
// nothing when sh fails on it.
std::optional<std::vector<std::string>> ShellWords(const std::string& text);

// Stands in an expected text of HoldsText for a word that a shell reads as the path given.
inline constexpr char kShellWord[] = "\x01";

// Whether text holds expected, each kShellWord in expected a word that sh reads as path alone.
::testing::AssertionResult HoldsText(const std::string& text, const std::string& expected,
                                     const std::string& path);

// A path as one word of a command line the agents split themselves (platform::SplitCommandLine):
// in double quotes, which keep blanks and the characters a shell reads specially as they stand.
// Such a line has no way to write a double quote in a program's name, so a path that holds one
// fails the test.
std::string CommandLineWord(const std::string& path);

}  // namespace orvik::test
