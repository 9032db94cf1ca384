#include "shell_word.h"

#include <chrono>

#include "proc.h"

namespace orvik::test {

std::optional<std::vector<std::string>> ShellWords(const std::string& text) {
  // What sh says on its standard error (a command a backtick ran, say) is no word of the text.
  ChildOptions options;
  options.MergeStderr = false;
  ChildProcess sh;
  if (!sh.Start({"sh", "-c", "set -- " + text + "\nfor word do printf '%s\\0' \"$word\"; done"},
                options) ||
      sh.Wait(std::chrono::seconds(30)) != 0) {
    return std::nullopt;
  }
  std::vector<std::string> words;
  const std::string output = sh.Output();
  for (size_t at = 0; at < output.size();) {
    const size_t end = output.find('\0', at);
    if (end == std::string::npos) return std::nullopt;
    words.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

::testing::AssertionResult HoldsText(const std::string& text, const std::string& expected,
                                     const std::string& path) {
  const std::string marker = kShellWord;
  // The pieces of expected around its markers; between two pieces stands a shell word.
  std::vector<std::string> pieces = {""};
  for (size_t at = 0;;) {
    const size_t next = expected.find(marker, at);
    pieces.back() += expected.substr(at, next - at);
    if (next == std::string::npos) break;
    pieces.emplace_back();
    at = next + marker.size();
  }
  const std::vector<std::string> alone = {path};
  for (size_t at = text.find(pieces[0]); at != std::string::npos;
       at = text.find(pieces[0], at + 1)) {
    size_t next = at + pieces[0].size();
    bool holds = true;
    for (size_t k = 1; holds && k < pieces.size(); ++k) {
      // A word at the end of expected runs to the end of the text.
      const bool last = k + 1 == pieces.size() && pieces[k].empty();
      const size_t end = last ? text.size() : text.find(pieces[k], next);
      holds = end != std::string::npos && ShellWords(text.substr(next, end - next)) == alone;
      next = end + pieces[k].size();
    }
    if (holds) return ::testing::AssertionSuccess();
  }
  std::string shown = expected;
  for (size_t at; (at = shown.find(marker)) != std::string::npos;) {
    shown.replace(at, marker.size(), "<" + path + " as a shell word>");
  }
  return ::testing::AssertionFailure() << "the text does not hold \"" << shown << "\":\n" << text;
}

std::string CommandLineWord(const std::string& path) {
  if (path.find('"') != std::string::npos) {
    ADD_FAILURE() << "a command line of the agents cannot name " << path;
  }
  return "\"" + path + "\"";
}

}  // namespace orvik::test
