// lmsview_bench: the micro-benchmarks of the project in one binary. Each bench/*_bench.cpp
// registers its own cases; this file only adds the facts that decide how to read the numbers.
#include <benchmark/benchmark.h>

#include <string>

#include "vexel.h"

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("build_type", LMSVIEW_BUILD_TYPE);
  benchmark::AddCustomContext("openblas_procs", std::to_string(vexel_get_num_procs()));
  // What a program that never sets the thread count runs with (OPENBLAS_NUM_THREADS, else
  // OpenBLAS's own choice from the processor count).
  benchmark::AddCustomContext("openblas_threads_default", std::to_string(vexel_get_num_threads()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
