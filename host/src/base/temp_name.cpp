/*
 * Builds and recognises the names of temporary files. temp_path joins the table's prefix, random
 * digits and the suffix; is_temp_name takes such a name apart again, so both must agree on lengths
 * and digits.
 */
#include "base/temp_name.h"

#include <cstdio>
#include <random>

namespace fu {
namespace {

constexpr size_t kNameMax = 255;  // NAME_MAX of Linux file systems

// Lower case only, as the "%016llx" formats here write it.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string hash_hex(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, which would
  // change the hash.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

std::string random_hex(size_t digits) {
  std::random_device rd;
  const uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(v));
  return std::string(hex, digits < 16 ? digits : 16);
}

std::string name_within(std::string_view file_name, size_t room) {
  constexpr size_t kMark = 17;  // "~" and 16 hex digits
  if (file_name.size() + room <= kNameMax) return std::string(file_name);
  // A 226-byte name with room 30 keeps 255 - 30 - 17 = 208 bytes; with the mark that makes 225,
  // and 255 with the room. The loop below then steps back while the first dropped byte continues a
  // UTF-8 character, so none is cut in half.
  size_t keep = room + kMark < kNameMax ? kNameMax - room - kMark : 0;
  while (keep > 0 && (static_cast<unsigned char>(file_name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(file_name.substr(0, keep)) + "~" + hash_hex(file_name);
}

std::string temp_prefix(const std::filesystem::path& table, size_t after) {
  // The rest of the name: the two dots, the random part, the suffix.
  return "." + name_within(table.filename().string(), 2 + kTempRandom + kTempSuffix.size() + after) + ".";
}

std::filesystem::path temp_path(const std::filesystem::path& table, size_t after) {
  return dir_of(table) / (temp_prefix(table, after) + random_hex() + std::string(kTempSuffix));
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  // With the length checked first, prefix and suffix cannot overlap, and what lies between them is
  // exactly the random part.
  if (name.size() != prefix.size() + kTempRandom + kTempSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kTempSuffix))
    return false;
  for (char c : name.substr(prefix.size(), kTempRandom))
    if (!is_hex(c)) return false;
  return true;
}

std::filesystem::path dir_of(const std::filesystem::path& p) {
  return p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
}

}  // namespace fu
