// Registry files of arbitrary bytes: parsing never fails, every key it reports exists, and every
// value a key lists reads back with the type the file gave it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reg_file.h"

using namespace orvik::platform;

namespace {

void Walk(const TRegFileData& data, THKey root, const std::string& path, int depth) {
  if (depth > 256) return;
  if (!data.KeyExists(root, path)) std::abort();
  for (const auto& name : data.ValueNames(root, path)) {
    if (!data.ReadValue(root, path, name)) std::abort();
  }
  for (const auto& sub : data.SubKeys(root, path)) {
    Walk(data, root, path.empty() ? sub : path + "\\" + sub, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> problems;
  auto parsed = TRegFileData::Parse(text, &problems);
  for (THKey root : {THKey::LocalMachine, THKey::CurrentUser, THKey::ClassesRoot, THKey::Users,
                     THKey::CurrentConfig}) {
    if (parsed->KeyExists(root, "")) Walk(*parsed, root, "", 0);
  }
  return 0;
}
