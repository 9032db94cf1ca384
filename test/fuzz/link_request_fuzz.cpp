// Request headers from the server: the test and action request parsers of the dispatcher.
#include <cstddef>
#include <cstdint>
#include <string>

#include "active/dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string params = input, name;
  std::int32_t id = 0, id2 = 0, id3 = 0;
  std::uint32_t host = 0;
  int code = orvik::ParseTestRequest(params, name, id, host);
  if (code == -2 && params != input) __builtin_trap();  // an unparsed header stays as it was
  if (code != -2 && params.size() > input.size()) __builtin_trap();
  params = input;
  bool flag = false;
  orvik::ParseActionRequest(params, id, id2, id3, name, flag);
  return 0;
}
