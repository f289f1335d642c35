// The desktop table view's first rows: opens a table through the host's store, builds the
// view's dialog on it and paints it once, as the user sees it open.
// usage: table_view_bench [benchmark flags] [--counted] TABLE
//   (QT_QPA_PLATFORM=offscreen without a display)
// --counted opens the table once before the clock, with the store memory a form keeps, so
// that each timed open finds the count made: the view a form opens on the table it has picked
// or edited. Without it every open counts the table, as the first open of a process does.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>
#include <QTableView>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "fu/host/store.h"
#include "fu/qt/table_view.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool counted = argc > 1 && std::strcmp(argv[1], "--counted") == 0;
  if (argc < (counted ? 3 : 2)) {
    std::fprintf(stderr, "usage: %s [benchmark flags] [--counted] TABLE\n", argv[0]);
    return 2;
  }
  const std::string table = argv[counted ? 2 : 1];
  std::shared_ptr<fu::StoreMemory> memory;
  if (counted) {
    memory = fu::new_store_memory();
    auto first = fu::open_store(table, memory);
    if (!first || !(*first)->record_count()) {
      std::fprintf(stderr, "%s does not open\n", table.c_str());
      return 1;
    }
  }
  QApplication app(argc, argv);
  const char* name = counted ? "TableViewFirstRowsCounted" : "TableViewFirstRows";
  benchmark::RegisterBenchmark(name, [&](benchmark::State& state) {
    for (auto _ : state) {
      auto store = fu::open_store(table, memory);
      if (!store) {
        state.SkipWithError(store.status().message().c_str());
        return;
      }
      // As the desktop does: a count still being taken is left to the dialog.
      std::optional<uint64_t> records;
      if ((*store)->record_count_ready()) {
        const fu::Result<uint64_t> n = (*store)->record_count();
        if (!n) {
          state.SkipWithError(n.status().message().c_str());
          return;
        }
        records = *n;
      }
      fu::qt::TableDialog dialog("bench", **store, records, nullptr);
      dialog.resize(800, 600);
      dialog.show();
      QPixmap shown = dialog.grab();  // paints the visible rows, reading them from the store
      benchmark::DoNotOptimize(shown);
      state.counters["rows_read"] = static_cast<double>(dialog.model()->records_read());
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
