// libFuzzer target: any bytes as a table of one driver (FU_FUZZ_TABLE: "t.dbf" or "t.db"; for a
// .dbf, the bytes after a last "MEMO:" form its memo file, as for dbf_read_fuzz), edited the
// way a conversion button edits it: open, begin the edit, change one field of every record
// (the field chosen by the input's last byte), commit. A table that opens and commits must open
// again afterwards with as many records: anything else is a fault, and aborts. An SQLite file
// that opens but fails SQLite's own integrity check is left out of that promise: an UPDATE of
// a damaged b-tree may damage it further, whoever runs it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#ifdef FU_FUZZ_SQLITE
#include <sqlite3.h>
#endif

#include "fu/host/store.h"
#include "fu/host/value_functions.h"

namespace {

#ifdef FU_FUZZ_SQLITE
// Whether SQLite finds the database file intact (PRAGMA integrity_check says "ok").
bool intact(const std::filesystem::path& p) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* r = sqlite3_column_text(st, 0);
      ok = r && std::string_view(reinterpret_cast<const char*>(r)) == "ok";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return ok;
}
#endif

void write(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The new value of record `n` from its old one: text changes case and grows a character that
// not every code page holds, numbers grow past some widths, dates move, logicals flip.
fu::Value changed(fu::Value v, uint64_t n) {
  if (v.isblank()) return n % 2 ? fu::Value::string("x") : v;
  switch (v.type()) {
    case fu::DataType::String:
    case fu::DataType::Memo:
      fu::upper_in_place(v.text_to_change());
      if (n % 3 == 0) v.text_to_change() += "\xc3\xa9";
      return v;
    case fu::DataType::Number:
    case fu::DataType::SmallInt:
    case fu::DataType::LongInt:
    case fu::DataType::Currency:
      return fu::Value::number(v.number() * -10.5 + static_cast<double>(n), v.type());
    case fu::DataType::Date:
      return fu::Value::date({1930 + static_cast<int>(n % 100), 1 + static_cast<int>(n % 12), 29});
    case fu::DataType::Logical:
      return fu::Value::logical(!v.logical());
    default:
      return v;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("edit_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("edit_fuzz_" + std::to_string(::getpid())),
                                  ec);
    });
    return d;
  }();
  const std::filesystem::path table = dir / FU_FUZZ_TABLE;
  std::error_code ec;
  for (const char* leftover : {"t.dbt", "t.fpt", FU_FUZZ_TABLE}) std::filesystem::remove(dir / leftover, ec);
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view bytes = all;
  if (table.extension() == ".dbf") {
    if (size_t at = all.rfind("MEMO:"); at != std::string_view::npos) {
      bytes = all.substr(0, at);
      const bool foxpro = size > 0 && ((data[0] & 0xF0) == 0x30 || data[0] >= 0xF0);
      write(dir / (foxpro ? "t.fpt" : "t.dbt"), all.substr(at + 5));
    }
  }
  write(table, bytes);
#ifdef FU_FUZZ_SQLITE
  if (!intact(table)) return 0;
#endif

  auto opened = fu::open_store(table);
  if (!opened) return 0;
  fu::TableStore& t = **opened;
  if (t.fields().empty() || !t.begin_edit()) return 0;
  const size_t field = size > 0 ? data[size - 1] % t.fields().size() : 0;
  uint64_t records = 0;
  for (fu::Status s = t.rewind(); s && !t.at_end() && records < 100000; s = t.advance(), ++records) {
    fu::Result<fu::Value> v = t.get(field);
    if (v) (void)t.set(field, changed(std::move(*v), records));
  }
  const fu::Result<uint64_t> count = t.record_count();
  if (!count || !t.commit()) return 0;
  opened->reset();

  auto again = fu::open_store(table);
  if (!again) std::abort();
  const fu::Result<uint64_t> recount = (*again)->record_count();
  if (!recount || *recount != *count) std::abort();
  for (fu::Status s = (*again)->rewind(); s && !(*again)->at_end(); s = (*again)->advance())
    for (size_t i = 0; i < (*again)->fields().size(); ++i) (void)(*again)->get(i);
  return 0;
}
