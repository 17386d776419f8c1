// lmsview_bench: the micro-benchmarks of the project in one binary. Each bench/*_bench.cpp
// registers its own cases; this file adds the facts that decide how to read the numbers, the
// cases that need modules loaded first, and the summary against the goals.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "realtime_bench.h"
#include "vexel.h"

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("build_type", LMSVIEW_BUILD_TYPE);
  benchmark::AddCustomContext("openblas_procs", std::to_string(vexel_get_num_procs()));
  // What a program that never sets the thread count runs with (OPENBLAS_NUM_THREADS, else
  // OpenBLAS's own choice from the processor count).
  benchmark::AddCustomContext("openblas_threads_default", std::to_string(vexel_get_num_threads()));
  std::string error;
  if (!lmsview::bench::register_realtime_benchmarks(error)) {
    std::fprintf(stderr, "lmsview_bench: %s\n", error.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  // On stderr, beside the library's context block, so that --benchmark_format=json stays JSON.
  lmsview::bench::print_realtime_goals(stderr);
  benchmark::Shutdown();
  return 0;
}
