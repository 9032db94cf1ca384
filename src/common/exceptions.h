// The project's base exception. Every E... exception of the agents derives from EOrvikError,
// so that a worker can catch one type, turn it into its reply or status text and end cleanly.
#pragma once

#include <stdexcept>
#include <string>

namespace orvik {

class EOrvikError : public std::runtime_error {
 public:
  explicit EOrvikError(const std::string& message) : std::runtime_error(message) {}
  explicit EOrvikError(const char* message) : std::runtime_error(message) {}

  // The message text (8-bit, ANSI code page), as the Delphi-style Message property.
  std::string Message() const { return what(); }
};

}  // namespace orvik
