#pragma once
// The names of the temporary files that the host writes beside a table (an edit's copy of a
// `.dbf`, an SQLite table built anew): ".<file name>.<16 random hex digits>.fmtutil-tmp", the
// file name shortened where the whole would not fit a file name; and the hex forms the undo
// folder names its files with.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace fu {

inline constexpr std::string_view kTempSuffix = ".fmtutil-tmp";
inline constexpr size_t kTempRandom = 16;  // hex digits of a temporary name's random part

// The 16 hex digits of the FNV-1a hash of s: the same text always gives the same digits.
std::string hash_hex(std::string_view s);
// `digits` (at most 16) random hex digits.
std::string random_hex(size_t digits = kTempRandom);

// `file_name` as it may stand inside the name of a temporary file whose other parts take `room`
// bytes, within the 255-byte limit of a file name (NAME_MAX on Linux file systems): the name
// itself when it fits; otherwise its first bytes (whole UTF-8 characters) followed by "~" and
// 16 hex digits of an FNV-1a hash of the whole name, so that tables whose long names begin
// alike still get temporary files of their own. The same name always gives the same result,
// so the files of a killed edit are found again by the next one.
std::string name_within(std::string_view file_name, size_t room);

// ".<file name>.", the start of the names of `table`'s temporary files, leaving room for the
// random part, the suffix and `after` more bytes that something may add to a whole name (SQLite
// adds "-journal" to a database's).
std::string temp_prefix(const std::filesystem::path& table, size_t after = 0);
// A fresh temporary name for `table`, in the table's folder.
std::filesystem::path temp_path(const std::filesystem::path& table, size_t after = 0);
// Whether `name` (a file name) is one that temp_path() gives for the table whose temp_prefix() is
// `prefix`.
bool is_temp_name(std::string_view name, std::string_view prefix);

// The folder of `p`: its parent, "." for a bare name.
std::filesystem::path dir_of(const std::filesystem::path& p);

}  // namespace fu
