// Fuzzes what the script tests read from programs they run: the shell script's output as pipe
// pieces and as an output file (8-bit, or UTF-16 after an FF FE mark), the "scriptres:" line,
// and the report of the active-script runner.
//
// Input: the first byte picks the number of first lines to collect (0 to 15) and the reader;
// the rest is the output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks/host/active_scripts.h"
#include "checks/host/programs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int lines = data[0] & 0x0F;
  std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string reply, first;
  switch ((data[0] >> 4) & 0x03) {
    case 0:
      orvik::CollectPipeOutput(output, lines, reply, first);
      break;
    case 1:
      orvik::CollectFileOutput(output, lines, reply, first);
      break;
    case 2: {
      orvik::TScriptReport report;
      if (orvik::ParseScriptRunnerOutput(output, report)) {
        if (report.FOk) {
          (void)orvik::VariantToText(report.FValue, 0);
        } else {
          (void)orvik::ScriptErrorReport(report);
        }
      }
      return 0;
    }
    default:
      break;
  }
  int status = 0;
  std::string text;
  orvik::ParseScriptResult(reply.empty() ? output : std::string_view(reply), status, text);
  return 0;
}
