#pragma once
// A DBF file for the DBF driver's tests, built byte by byte from the published layout.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fu::testing {

// One field descriptor: its name (raw bytes, up to 10), type, width and decimals.
struct DbfField {
  std::string name;
  char type;
  int len;
  int dec = 0;
};

// The header (version, year byte, today's month and day as 1 and 2, the record count, header and
// record lengths, language driver id), the descriptors, their 0x0D terminator, the records
// (each given whole, deletion flag first, padded with blanks to the record length) and 0x1A.
inline std::string dbf_bytes(uint8_t version, uint8_t ldid, uint8_t year, const std::vector<DbfField>& fields,
                             const std::vector<std::string>& records) {
  uint32_t reclen = 1;
  for (const auto& f : fields) reclen += static_cast<uint32_t>(f.len);
  const uint32_t hlen = 32 + 32 * static_cast<uint32_t>(fields.size()) + 1;
  std::string h(32, '\0');
  h[0] = static_cast<char>(version);
  h[1] = static_cast<char>(year);
  h[2] = 1;
  h[3] = 2;
  const auto n = static_cast<uint32_t>(records.size());
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  h[8] = static_cast<char>(hlen & 0xFF);
  h[9] = static_cast<char>(hlen >> 8);
  h[10] = static_cast<char>(reclen & 0xFF);
  h[11] = static_cast<char>(reclen >> 8);
  h[29] = static_cast<char>(ldid);
  for (const auto& f : fields) {
    std::string d(32, '\0');
    std::memcpy(d.data(), f.name.data(), std::min<size_t>(f.name.size(), 10));
    d[11] = f.type;
    d[16] = static_cast<char>(f.len);
    d[17] = static_cast<char>(f.dec);
    h += d;
  }
  h += '\x0D';
  for (const auto& r : records) {
    std::string rec = r;
    rec.resize(reclen, ' ');
    h += rec;
  }
  h += '\x1A';
  return h;
}

}  // namespace fu::testing
