// The first screen of a table view, without a window: opens the table as the view does
// (fu::open_store), reads its record count and the first 50 records by index, and prints the
// elapsed times. The whole process is what bench/run.py times; the printed figures split it.
//
//   first_rows TABLE [ROWS]
//   first_rows --server URI NAME [ROWS]   the table NAME names on the server of URI (a URI
//                                          without a password), through the server module
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fu/core/session.h"
#include "fu/host/server.h"
#include "fu/host/store.h"

namespace {

fu::Result<std::unique_ptr<fu::TableStore>> open_server_table(const std::string& uri, std::string_view name) {
  auto driver = fu::core::load_server_driver(fu::core::default_plugin_dir(), fu::ServerSettings{});
  if (!driver) return driver.status();
  auto found = (*driver)->resolve(uri, name);
  if (!found) return found.status();
  fu::TableRef ref;
  ref.server = *driver;
  ref.uri = uri;
  ref.schema = found->first;
  ref.table = found->second;
  return fu::open_store(ref);
}

}  // namespace

int main(int argc, char** argv) {
  const bool server = argc > 1 && std::string_view(argv[1]) == "--server";
  const int first = server ? 3 : 1;
  if (argc <= first) {
    std::fprintf(stderr, "usage: first_rows TABLE [ROWS] | first_rows --server URI NAME [ROWS]\n");
    return 2;
  }
  const uint64_t rows = argc > first + 1 ? std::strtoull(argv[first + 1], nullptr, 10) : 50;
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto store = server ? open_server_table(argv[2], argv[3]) : fu::open_store(argv[1]);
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
