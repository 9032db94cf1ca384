// Performance data blocks of arbitrary bytes: the process and processor parsers never read
// outside the block, and what they accept stays within their limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "checks/host/performance.h"

using namespace orvik;

namespace {

void Parse(const std::string& block) {
  std::string error;
  std::vector<std::u16string> list;
  if (ParseProcessBlock(block, &list, error) && list.size() > 131072) std::abort();
  TCpuSample sample;
  for (int i = 0; i < 2; ++i) {
    if (!ParseProcessorBlock(block, sample, error)) break;
    if (sample.FCount > 8096 || sample.FCurrent.size() != static_cast<size_t>(sample.FCount)) {
      std::abort();
    }
    double usage = 0;
    CpuSampleUsage(sample, sample.FCount - 1, usage, error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::string block(reinterpret_cast<const char*>(data), size);
  Parse(block);
  // The same bytes behind a valid signature, so that the walk past it is reached at once.
  if (block.size() >= 8) {
    block.replace(0, 8, std::string("P\0E\0R\0F\0", 8));
    Parse(block);
  }
  return 0;
}
