// Texts of nginx's configuration that the tests write (server blocks for scripts/peers/nginx).
#pragma once

#include <stdexcept>
#include <string>

namespace orvik::test {

// A path as a double-quoted string of nginx's configuration, in which \ and " are escaped.
// nginx has no escape for "$", which starts a variable in directives such as root: a path that
// holds one throws std::invalid_argument.
inline std::string NginxString(const std::string& path) {
  if (path.find('$') != std::string::npos) {
    throw std::invalid_argument("nginx's configuration cannot name " + path);
  }
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace orvik::test
