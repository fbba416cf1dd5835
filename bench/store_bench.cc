// Writing settings.json as every settings change does: the whole record,
// through a temporary file, flushed to disk and renamed over the old one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/settings.h"

namespace {

void BM_SaveSettings(benchmark::State& state) {
  // Beside the build, so the disk measured is the one the build lives on
  // rather than a memory-backed /tmp.
  std::filesystem::path dir = std::filesystem::current_path() / "store_bench.tmp";
  std::filesystem::create_directories(dir);
  kestrelon::store::Settings s;
  s.PanelURL = "https://panel.example.net/prefix";
  bool on = false;
  for (auto _ : state) {
    s.MinimizeOnClose = (on = !on);
    if (!kestrelon::store::saveSettings(dir.string(), s).ok()) state.SkipWithError("not written");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveSettings)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
