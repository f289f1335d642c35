// libFuzzer target: any bytes as a .dbf (the first byte chooses whether a memo file made of
// the tail lies beside it); open, scan every field of every record, read records at random.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fu/host/store.h"

namespace {

void write(const std::filesystem::path& p, const char* data, size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("dbf_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t table = size;
  std::filesystem::remove(dir / "t.dbt");
  std::filesystem::remove(dir / "t.fpt");
  // A memo file when the input carries a split marker: the bytes after "MEMO:" form it.
  std::string_view all(bytes, size);
  if (size_t at = all.rfind("MEMO:"); at != std::string_view::npos) {
    table = at;
    write(dir / ((size > 0 && (data[0] & 0xF0) == 0x30) || (size > 0 && data[0] >= 0xF0) ? "t.fpt" : "t.dbt"),
          bytes + at + 5, size - at - 5);
  }
  write(dir / "t.dbf", bytes, table);
  auto r = fu::open_dbf(dir / "t.dbf");
  if (!r) return 0;
  auto& t = **r;
  int steps = 0;
  for (fu::Status s = t.rewind(); s && !t.at_end() && steps < 100000; s = t.advance(), ++steps)
    for (size_t i = 0; i < t.fields().size(); ++i) (void)t.get(i);
  const fu::Result<uint64_t> counted = t.record_count();
  const uint64_t n = counted ? *counted : 0;
  for (uint64_t i : {uint64_t{0}, n / 2, n > 0 ? n - 1 : 0, n}) (void)t.read_record(i);
  return 0;
}
