#pragma once
// Helpers for the host's tests that work on real table files: temporary directories, the
// sqlite3 shell and other commands, the SQLite fixtures and whole-file reads and comparisons.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fu::testing {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fu-host-XXXXXX").string();
    if (char* p = ::mkdtemp(tmpl.data())) path_ = p;
  }
  // Removes the folder with all it holds, also after a test took away its write permission.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What a shell command prints on its standard output (the command's own redirections apply).
inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Runs the sqlite3 shell on `db` with `sql` and gives what it printed (list mode, "|" between
// columns, one line per row).
inline std::string sqlite3_shell(const std::filesystem::path& db, const std::string& sql) {
  return command_output("sqlite3 -batch " + shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1");
}

// Builds the fixture tables (tests/fixtures/sqlite/make_fixtures.sh) into `dir`.
inline bool make_sqlite_fixtures(const std::filesystem::path& dir) {
  std::string script = std::string(FU_SOURCE_DIR) + "/tests/fixtures/sqlite/make_fixtures.sh";
  return std::system(("sh " + shell_quote(script) + " " + shell_quote(dir.string())).c_str()) == 0;
}

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// The names in `dir` other than `keep` (temporary files an edit may have left behind).
inline std::string stray_files(const std::filesystem::path& dir, const std::filesystem::path& keep) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != keep.filename()) out += e.path().filename().string() + " ";
  return out;
}

}  // namespace fu::testing
