#pragma once

// The part of a temporary file's name that stands for the table it belongs to.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace fu {

// `file_name` as it may stand inside the name of a temporary file whose other parts take `room`
// bytes, within the 255-byte limit of a file name (NAME_MAX on Linux file systems): the name
// itself when it fits; otherwise its first bytes (whole UTF-8 characters) followed by "~" and
// 16 hex digits of an FNV-1a hash of the whole name, so that tables whose long names begin
// alike still get temporary files of their own. The same name always gives the same result,
// so the files of a killed edit are found again by the next one.
inline std::string name_within(std::string_view file_name, size_t room) {
  constexpr size_t kNameMax = 255;
  constexpr size_t kMark = 17;  // "~" and 16 hex digits
  if (file_name.size() + room <= kNameMax) return std::string(file_name);
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : file_name) h = (h ^ c) * 1099511628211ull;
  size_t keep = room + kMark < kNameMax ? kNameMax - room - kMark : 0;
  while (keep > 0 && (static_cast<unsigned char>(file_name[keep]) & 0xC0) == 0x80) --keep;
  char hex[kMark];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string(file_name.substr(0, keep)) + "~" + hex;
}

}  // namespace fu
