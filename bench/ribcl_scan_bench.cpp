// RIBCL reply scans over growing replies: the time per block should stay flat (one pass over
// the text, nothing cut from its front).
#include <benchmark/benchmark.h>

#include <string>

#include "checks/devices/ilo.h"

namespace {

std::string FansReply(int64_t blocks) {
  std::string text = "<RIBCL VERSION=\"2.23\"><RESPONSE STATUS=\"0x0000\" MESSAGE='No error' />"
                     "<GET_EMBEDDED_HEALTH_DATA><FANS>";
  for (int64_t i = 0; i < blocks; ++i) {
    text += "<FAN><ZONE VALUE = \"System\"/><LABEL VALUE = \"Fan " + std::to_string(i) +
            "\"/><STATUS VALUE = \"OK\"/><SPEED VALUE = \"" + std::to_string(i % 90) +
            "\" UNIT=\"Percentage\"/></FAN>";
  }
  return text + "</FANS></GET_EMBEDDED_HEALTH_DATA></RIBCL>";
}

void BM_FansScan(benchmark::State& state) {
  const std::string reply = FansReply(state.range(0));
  for (auto _ : state) {
    int32_t speed = 0;
    std::string selected, problems, error;
    benchmark::DoNotOptimize(orvik::IloFansScan(reply, "", speed, selected, problems, error));
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_FansScan)->RangeMultiplier(8)->Range(64, 32768)->Complexity(benchmark::oN);

}  // namespace
