// SPDX-License-Identifier: MIT
// One pass of the progress reporter: the active downloads, their snapshot map, and the event
// as the line of text a host writes.

#include <benchmark/benchmark.h>

#include "BenchmarkPlugin.h"
#include "plugin/TaskSnapshot.h"

namespace nuvrel {
namespace {

void progressPass(benchmark::State& state) {
  BenchmarkPlugin bench;
  bench.registerDownloads(static_cast<size_t>(state.range(0)));
  auto manager = bench.plugin()->downloadManager();
  if (manager->getActiveDownloads().size() != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("the downloads did not all become active");
    return;
  }
  size_t before = bench.bytesSent();
  for (auto _ : state) {
    // As the reporter's pass does it.
    bench.plugin()->notifyListenersText("downloadProgress", TaskSnapshotMap::text(manager->getActiveDownloads()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["bytes_per_pass"] =
      static_cast<double>(bench.bytesSent() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(progressPass)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The parts of the pass alone, to see where its time goes.
void activeDownloads(benchmark::State& state) {
  BenchmarkPlugin bench;
  bench.registerDownloads(static_cast<size_t>(state.range(0)));
  auto manager = bench.plugin()->downloadManager();
  for (auto _ : state) benchmark::DoNotOptimize(manager->getActiveDownloads());
}
BENCHMARK(activeDownloads)->Arg(10000)->Unit(benchmark::kMicrosecond);

void snapshotMapText(benchmark::State& state) {
  BenchmarkPlugin bench;
  bench.registerDownloads(static_cast<size_t>(state.range(0)));
  auto tasks = bench.plugin()->downloadManager()->getActiveDownloads();
  for (auto _ : state) benchmark::DoNotOptimize(TaskSnapshotMap::text(tasks));
}
BENCHMARK(snapshotMapText)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same map as a tree of values, and that tree serialized: what a pass cost before it wrote
// its text directly, kept for comparison.
void snapshotMapTree(benchmark::State& state) {
  BenchmarkPlugin bench;
  bench.registerDownloads(static_cast<size_t>(state.range(0)));
  auto tasks = bench.plugin()->downloadManager()->getActiveDownloads();
  for (auto _ : state) benchmark::DoNotOptimize(TaskSnapshotMap::make(tasks));
}
BENCHMARK(snapshotMapTree)->Arg(10000)->Unit(benchmark::kMicrosecond);

void treeEventText(benchmark::State& state) {
  BenchmarkPlugin bench;
  bench.registerDownloads(static_cast<size_t>(state.range(0)));
  JSON message = {{"type", "event"},
                  {"plugin", "Nuvrel"},
                  {"event", "downloadProgress"},
                  {"data", TaskSnapshotMap::make(bench.plugin()->downloadManager()->getActiveDownloads())}};
  for (auto _ : state) benchmark::DoNotOptimize(BridgeRouter::serialize(message));
}
BENCHMARK(treeEventText)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nuvrel
