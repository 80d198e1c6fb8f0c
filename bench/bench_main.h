#pragma once

// The main() of a benchmark whose work runs on a Qt event loop: BENCHMARK_MAIN() with an
// application object of class App (QCoreApplication, QGuiApplication) made first.
#include <benchmark/benchmark.h>

#define QUORVIX_BENCHMARK_MAIN(App)                                                                                    \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        App app(argc, argv);                                                                                           \
        benchmark::Initialize(&argc, argv);                                                                            \
        benchmark::RunSpecifiedBenchmarks();                                                                           \
        benchmark::Shutdown();                                                                                         \
        return 0;                                                                                                      \
    }
