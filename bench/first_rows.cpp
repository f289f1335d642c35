// The first screen of a table view, without a window: opens the table as the view does
// (fu::open_store), reads its record count and the first 50 records by index, and prints the
// elapsed times. The whole process is what bench/run.py times; the printed figures split it.
//
//   first_rows TABLE [ROWS]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "fu/host/store.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: first_rows TABLE [ROWS]\n");
    return 2;
  }
  const uint64_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto store = fu::open_store(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.status().message().c_str());
    return 1;
  }
  const fu::Result<uint64_t> counted = (*store)->record_count();
  if (!counted) {
    std::fprintf(stderr, "%s\n", counted.status().message().c_str());
    return 1;
  }
  const uint64_t count = *counted;
  const auto t1 = Clock::now();
  size_t cells = 0;
  for (uint64_t i = 0; i < rows && i < count; ++i) {
    auto rec = (*store)->read_record(i);
    if (!rec) {
      std::fprintf(stderr, "record %llu: %s\n", static_cast<unsigned long long>(i), rec.status().message().c_str());
      return 1;
    }
    for (const fu::Value& v : *rec) cells += v.display().size();
  }
  const auto t2 = Clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("records %llu open_ms %.3f rows_ms %.3f chars %zu\n", static_cast<unsigned long long>(count), ms(t1 - t0),
              ms(t2 - t1), cells);
  return 0;
}
