// SPDX-License-Identifier: MIT
// The router's handling of one call line: parse, route to the plugin, settle, answer as text.

#include <benchmark/benchmark.h>

#include <string>

#include "BenchmarkPlugin.h"

namespace nuvrel {
namespace {

void routerCall(benchmark::State& state, const std::string& line) {
  BenchmarkPlugin bench;
  size_t before = bench.bytesSent();
  for (auto _ : state) bench.router()->handleMessage(line);
  state.counters["answer_bytes"] =
      static_cast<double>(bench.bytesSent() - before) / static_cast<double>(state.iterations());
}

void getActiveDownloadsCall(benchmark::State& state) {
  routerCall(state, R"({"type":"call","callId":"c1","plugin":"Nuvrel","method":"getActiveDownloads"})");
}
BENCHMARK(getActiveDownloadsCall);

void cancelCall(benchmark::State& state) {
  routerCall(state, R"({"type":"call","callId":"c2","plugin":"Nuvrel","method":"cancel","options":{"id":42}})");
}
BENCHMARK(cancelCall);

void unknownMethodCall(benchmark::State& state) {
  routerCall(state, R"({"type":"call","callId":"c3","plugin":"Nuvrel","method":"nothing","options":{}})");
}
BENCHMARK(unknownMethodCall);

void saveVideoRejectedCall(benchmark::State& state) {
  // The fakes have no photo library: the call goes through its checks and is rejected.
  routerCall(state, R"({"type":"call","callId":"c4","plugin":"Nuvrel","method":"saveVideo",)"
                    R"("options":{"url":"http://127.0.0.1:9/a.mp4","album":"Bench","filename":"a.mp4"}})");
}
BENCHMARK(saveVideoRejectedCall);

}  // namespace
}  // namespace nuvrel
