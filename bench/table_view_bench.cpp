// The desktop table view's first rows: opens a table through the host's store, builds the
// view's dialog on it and paints it once, as the user sees it open.
// usage: table_view_bench [benchmark flags] TABLE   (QT_QPA_PLATFORM=offscreen without a display)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>
#include <QTableView>
#include <cstdio>
#include <string>

#include "fu/host/store.h"
#include "fu/qt/table_view.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [benchmark flags] TABLE\n", argv[0]);
    return 2;
  }
  const std::string table = argv[1];
  QApplication app(argc, argv);
  benchmark::RegisterBenchmark("TableViewFirstRows", [&](benchmark::State& state) {
    for (auto _ : state) {
      auto store = fu::open_store(table);
      if (!store) {
        state.SkipWithError(store.status().message().c_str());
        return;
      }
      const fu::Result<uint64_t> records = (*store)->record_count();
      if (!records) {
        state.SkipWithError(records.status().message().c_str());
        return;
      }
      fu::qt::TableDialog dialog("bench", **store, *records, nullptr);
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
