#include "sqlite_common.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "fu/host/ascii.h"
#include "fu/host/calendar.h"
#include "fu/host/failure.h"
#include "fu/host/text.h"
#include "temp_name.h"

namespace fu::sqlite {
namespace {

constexpr int kEditBusyMs = 250;                  // an edit waits this long for the write lock
constexpr int kCommitBusyMs = 5000;               // a commit waits this long for readers to finish (rollback journal)
constexpr double kExactInt = 9007199254740992.0;  // 2^53: integers a double holds exactly
constexpr int64_t kMsPerDay = 86400000;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ASCII only, whatever the C library's locale: SQLite folds identifiers and declared types so
// (sqlite3_stricmp, sqlite3AffinityType), and the C library's toupper would not under a Turkish
// locale ('i' is not the lower case of 'I' there).
using ascii::to_upper;
using calendar::civil_from_days;
using text::in_quotes;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string_view trim(std::string_view s) { return text::trim(s, is_space); }

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!is_digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// 'YYYY-MM-DD' optionally followed by [ T]HH:MM[:SS[.fff...]] and a 'Z'; the time forms of
// SQLite's date and time functions without time zone offsets.
bool parse_datetime_text(std::string_view s, DateTime& out, bool* had_time) {
  Date d;
  if (s.size() < 10 || !digits(s, 0, 4, d.year) || s[4] != '-' || !digits(s, 5, 2, d.month) || s[7] != '-' ||
      !digits(s, 8, 2, d.day) || !is_valid_date(d))
    return false;
  out = DateTime{d, 0};
  *had_time = false;
  if (s.size() == 10) return true;
  if (s[10] != ' ' && s[10] != 'T') return false;
  int hh = 0, mm = 0, ss = 0, ms = 0;
  if (!digits(s, 11, 2, hh) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, mm)) return false;
  size_t at = 16;
  if (at < s.size() && s[at] == ':') {
    if (!digits(s, at + 1, 2, ss)) return false;
    at += 3;
    if (at < s.size() && s[at] == '.') {
      ++at;
      int scale = 100;
      size_t start = at;
      for (; at < s.size() && is_digit(s[at]); ++at) {
        ms += (s[at] - '0') * scale;
        scale /= 10;
      }
      if (at == start) return false;
    }
  }
  if (at < s.size() && s[at] == 'Z') ++at;
  if (at != s.size() || hh > 23 || mm > 59 || ss > 59) return false;
  out.millis = ((hh * 60 + mm) * 60 + ss) * 1000LL + ms;
  *had_time = true;
  return true;
}

// A number in a date column, by the rule of SQLite's 'auto' modifier: 0 to 5373484.499999 is a
// julian day number, -210866760000 to 253402300799 a unix time in seconds.
bool datetime_from_number(double x, DateTime& out) {
  double ms;
  if (x >= 0 && x <= 5373484.499999) {
    ms = (x - 2440587.5) * 86400000.0;
  } else if (x >= -210866760000.0 && x <= 253402300799.0) {
    ms = x * 1000.0;
  } else {
    return false;
  }
  const int64_t total = std::llround(ms);
  int64_t days = total / kMsPerDay;
  int64_t rest = total % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  out = DateTime{civil_from_days(days), rest};
  return is_valid_date(out.date);
}

// A decimal number written as text: blanks around, an optional sign, digits with an optional
// fraction and exponent. Hexadecimal, "inf" and "nan" are not numbers here.
bool parse_number_text(std::string_view s, double& out) {
  return text::parse_decimal(trim(s), true, out) == text::Number::Ok && std::isfinite(out);
}

std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string date_text(const Date& d) {
  if (d.year < 0 || d.year > 9999 || d.month < 0 || d.month > 99 || d.day < 0 || d.day > 99) {
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", d.year, d.month, d.day);
    return b;
  }
  // YYYY-MM-DD, written digit by digit: a conversion writes one for every record.
  std::string out = "0000-00-00";
  const auto put = [&](size_t at, int v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  put(0, d.year / 100);
  put(2, d.year % 100);
  put(5, d.month);
  put(8, d.day);
  return out;
}

std::string article(std::string_view word) {
  return (!word.empty() && std::strchr("AEIOU", word.front())) ? "an " : "a ";
}

Status mismatch(const FieldInfo& f, const Value& v) {
  std::string vt(v.dataType());
  return Status::error(article(vt) + vt + " value cannot be stored in " + article(f.fieldtype) + f.fieldtype +
                       " field.");
}

Cell text_cell(std::string s) {
  Cell c;
  c.kind = SQLITE_TEXT;
  c.bytes = std::move(s);
  return c;
}

Cell int_cell(int64_t i) {
  Cell c;
  c.kind = SQLITE_INTEGER;
  c.i = i;
  return c;
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// A file opened through SQLite's default VFS. Closing it there, rather than with close(2), keeps
// the POSIX locks that this process's connections hold on the same file: the VFS defers the
// close until they are released.
class VfsFile {
 public:
  VfsFile()
      : vfs_(sqlite3_vfs_find(nullptr)),
        buf_((vfs_->szOsFile + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)) {}
  ~VfsFile() {
    if (open_) file()->pMethods->xClose(file());
    if (name_) sqlite3_free_filename(name_);
  }
  VfsFile(const VfsFile&) = delete;
  VfsFile& operator=(const VfsFile&) = delete;

  int open(const std::filesystem::path& path) {
    name_ = sqlite3_create_filename(std::filesystem::absolute(path).c_str(), "", "", 0, nullptr);
    if (!name_) return SQLITE_NOMEM;
    int out = 0;
    file()->pMethods = nullptr;
    int rc = vfs_->xOpen(vfs_, name_, file(), SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &out);
    open_ = file()->pMethods != nullptr;
    return rc;
  }
  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(buf_.data()); }
  int64_t size() {
    sqlite3_int64 n = 0;
    return file()->pMethods->xFileSize(file(), &n) == SQLITE_OK ? n : -1;
  }
  int read(void* to, int n, int64_t at) { return file()->pMethods->xRead(file(), to, n, at); }

 private:
  sqlite3_vfs* vfs_;
  std::vector<std::max_align_t> buf_;
  sqlite3_filename name_ = nullptr;
  bool open_ = false;
};

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

Status fsync_path(const std::filesystem::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno_failure(errno, "the file could not be opened");
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  return rc == 0 ? Status::ok() : errno_failure(err, "the file could not be written to disk");
}

// A table built anew only counts once install() has put it in place, so it needs no journal for
// durability. The defensive mode of harden() refuses journal_mode=OFF silently, so it is lifted
// for that one pragma.
void tune_for_bulk(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
  exec(db, "PRAGMA journal_mode=OFF");
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  exec(db, "PRAGMA synchronous=OFF");
  exec(db, "PRAGMA locking_mode=EXCLUSIVE");
  exec(db, "PRAGMA cache_size=-32768");
}

void harden(sqlite3* db) {
  sqlite3_extended_result_codes(db, 0);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // Without it a b-tree page whose cell offsets lie is read past its cells, and what a read
  // returns then depends on memory beyond the page; with it such a page is found damaged
  // when it is loaded (the count at open loads every page of the table).
  exec(db, "PRAGMA cell_size_check=ON");
}

}  // namespace

std::string quote(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

bool same_identifier(std::string_view a, std::string_view b) { return ascii::equal_fold(a, b); }

TypeRule type_of_declared(std::string_view declared) {
  const std::string t = to_upper(declared);
  if (contains(t, "INT")) {
    std::string base(trim(std::string_view(t).substr(0, t.find('('))));
    if (contains(base, "SMALLINT") || contains(base, "TINYINT") || base == "INT2") return {"SHORT", DataType::SmallInt};
    return {"LONG", DataType::LongInt};
  }
  if (contains(t, "CHAR") || contains(t, "CLOB") || contains(t, "TEXT")) return {"ALPHA", DataType::String};
  if (contains(t, "BLOB") || trim(t).empty()) return {"BINARY", DataType::Binary};
  if (contains(t, "REAL") || contains(t, "FLOA") || contains(t, "DOUB")) return {"NUMERIC FLOAT", DataType::Number};
  if (contains(t, "DATETIME") || contains(t, "TIMESTAMP")) return {"TIMESTAMP", DataType::DateTime};
  if (contains(t, "DATE")) return {"DATE", DataType::Date};
  if (contains(t, "BOOL")) return {"LOGICAL", DataType::Logical};
  if (contains(t, "MONEY") || contains(t, "CURRENCY")) return {"MONEY", DataType::Currency};
  return {"NUMERIC", DataType::Number};
}

std::string declared_for(const FieldInfo& f) {
  if (!f.declared.empty()) return f.declared;
  if (f.fieldtype == "ALPHA" || f.fieldtype == "MEMO") return "TEXT";
  if (f.fieldtype == "SHORT") return "SMALLINT";
  if (f.fieldtype == "LONG") return "INTEGER";
  if (f.fieldtype == "NUMERIC FLOAT") return "REAL";
  if (f.fieldtype == "MONEY") return "MONEY";
  if (f.fieldtype == "DATE") return "DATE";
  if (f.fieldtype == "TIMESTAMP") return "TIMESTAMP";
  if (f.fieldtype == "LOGICAL") return "BOOLEAN";
  if (f.fieldtype == "BINARY") return "BLOB";
  return "NUMERIC";
}

void read_cell(sqlite3_stmt* s, int col, Cell& out) {
  out.kind = sqlite3_column_type(s, col);
  switch (out.kind) {
    case SQLITE_INTEGER:
      out.i = sqlite3_column_int64(s, col);
      break;
    case SQLITE_FLOAT:
      out.d = sqlite3_column_double(s, col);
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p =
          out.kind == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(s, col)) : sqlite3_column_blob(s, col);
      const int n = sqlite3_column_bytes(s, col);
      out.bytes.assign(p ? static_cast<const char*>(p) : "", p ? static_cast<size_t>(n) : 0);
      break;
    }
    default:
      out.kind = SQLITE_NULL;
      break;
  }
}

int bind_cell(sqlite3_stmt* s, int idx, const Cell& c, bool c_outlives_step) {
  auto keep = c_outlives_step ? SQLITE_STATIC : SQLITE_TRANSIENT;
  switch (c.kind) {
    case SQLITE_INTEGER:
      return sqlite3_bind_int64(s, idx, c.i);
    case SQLITE_FLOAT:
      return sqlite3_bind_double(s, idx, c.d);
    case SQLITE_TEXT:
      return sqlite3_bind_text64(s, idx, c.bytes.data(), c.bytes.size(), keep, SQLITE_UTF8);
    case SQLITE_BLOB:
      return sqlite3_bind_blob64(s, idx, c.bytes.data(), c.bytes.size(), keep);
    default:
      return sqlite3_bind_null(s, idx);
  }
}

Result<Value> decode(const FieldInfo& f, const Cell& c) {
  if (c.is_blank()) return Value::blank(f.data_type);
  switch (f.data_type) {
    case DataType::String:
    case DataType::Memo:
      if (c.kind == SQLITE_BLOB) return Status::error("the field holds binary data, not text.");
      if (c.kind == SQLITE_TEXT) return Value::string(c.bytes);
      return Status::error("the field holds a number, not text.");
    case DataType::Number:
    case DataType::SmallInt:
    case DataType::LongInt:
    case DataType::Currency: {
      double x = 0;
      if (c.kind == SQLITE_INTEGER) {
        if (std::fabs(static_cast<double>(c.i)) > kExactInt)
          return Status::error("the number " + std::to_string(c.i) + " is too large to be read exactly.");
        x = static_cast<double>(c.i);
      } else if (c.kind == SQLITE_FLOAT) {
        x = c.d;
      } else if (c.kind == SQLITE_TEXT && parse_number_text(c.bytes, x)) {
      } else {
        return Status::error(c.kind == SQLITE_TEXT ? "the text " + in_quotes(c.bytes) + " is not a number."
                                                   : std::string("the field holds binary data, not a number."));
      }
      return Value::number(x, f.data_type);
    }
    case DataType::Date:
    case DataType::DateTime: {
      DateTime dt;
      bool had_time = false;
      if (c.kind == SQLITE_TEXT) {
        if (!parse_datetime_text(c.bytes, dt, &had_time))
          return Status::error("the text " + in_quotes(c.bytes) + " is not a date.");
      } else if (c.kind == SQLITE_INTEGER || c.kind == SQLITE_FLOAT) {
        const double x = c.kind == SQLITE_INTEGER ? static_cast<double>(c.i) : c.d;
        if (!datetime_from_number(x, dt))
          return Status::error("the number " + (c.kind == SQLITE_INTEGER ? std::to_string(c.i) : std::to_string(c.d)) +
                               " is neither a julian day nor a unix time.");
      } else {
        return Status::error("the field holds binary data, not a date.");
      }
      if (f.data_type == DataType::Date) return Value::date(dt.date);
      return Value::datetime(dt);
    }
    case DataType::Logical: {
      if (c.kind == SQLITE_INTEGER) return Value::logical(c.i != 0);
      if (c.kind == SQLITE_FLOAT) return Value::logical(c.d != 0);
      if (c.kind == SQLITE_TEXT) {
        const std::string t = to_upper(trim(c.bytes));
        if (t == "1" || t == "TRUE" || t == "T" || t == "Y" || t == "YES") return Value::logical(true);
        if (t == "0" || t == "FALSE" || t == "F" || t == "N" || t == "NO") return Value::logical(false);
        return Status::error("the text " + in_quotes(c.bytes) + " is not a logical value.");
      }
      return Status::error("the field holds binary data, not a logical value.");
    }
    case DataType::Binary:
      if (c.kind == SQLITE_TEXT || c.kind == SQLITE_BLOB) return Value::binary(c.bytes);
      if (c.kind == SQLITE_INTEGER) return Value::binary(std::to_string(c.i));
      {
        char b[32];
        std::snprintf(b, sizeof b, "%.17g", c.d);
        return Value::binary(b);
      }
  }
  return Status::error("the field's type is unknown.");
}

void keep_storage_class(Cell& c, const Cell& stored) {
  if (c.kind == SQLITE_FLOAT && stored.kind == SQLITE_INTEGER && std::trunc(c.d) == c.d &&
      std::fabs(c.d) <= kExactInt) {
    c.kind = SQLITE_INTEGER;
    c.i = static_cast<int64_t>(c.d);
    c.d = 0;
  } else if (c.kind == SQLITE_INTEGER && stored.kind == SQLITE_FLOAT &&
             std::fabs(static_cast<double>(c.i)) <= kExactInt) {
    c.kind = SQLITE_FLOAT;
    c.d = static_cast<double>(c.i);
    c.i = 0;
  }
}

Status encode_into(const FieldInfo& f, const Value& v, Cell& out) {
  if ((f.data_type == DataType::String || f.data_type == DataType::Memo) && !v.isblank() &&
      (v.type() == DataType::String || v.type() == DataType::Memo) && v.is_text()) {
    out.kind = SQLITE_TEXT;
    out.bytes.assign(v.text());
    return Status::ok();
  }
  auto c = encode(f, v);
  if (!c) return c.status();
  out = std::move(*c);
  return Status::ok();
}

Result<Cell> encode(const FieldInfo& f, const Value& v) {
  if (v.isblank()) return Cell{};
  switch (f.data_type) {
    case DataType::String:
    case DataType::Memo:
      if ((v.type() == DataType::String || v.type() == DataType::Memo) && v.is_text()) return text_cell(v.text());
      return mismatch(f, v);
    case DataType::SmallInt:
    case DataType::LongInt: {
      if (!v.is_numeric()) return mismatch(f, v);
      const double x = v.number();
      if (!std::isfinite(x) || std::trunc(x) != x)
        return Status::error("a " + f.fieldtype + " field holds whole numbers only.");
      const double limit = f.data_type == DataType::SmallInt ? 32767.0 : kExactInt;
      if (x > limit || x < -limit - (f.data_type == DataType::SmallInt ? 1 : 0))
        return Status::error("the number is too large for " + article(f.fieldtype) + f.fieldtype + " field.");
      return int_cell(static_cast<int64_t>(x));
    }
    case DataType::Number:
    case DataType::Currency: {
      if (!v.is_numeric()) return mismatch(f, v);
      if (!std::isfinite(v.number())) return Status::error("the value is not a finite number.");
      Cell c;
      c.kind = SQLITE_FLOAT;
      c.d = v.number();
      return c;
    }
    case DataType::Date:
      if (v.type() != DataType::Date) return mismatch(f, v);
      if (!is_valid_date(v.date())) return Status::error("the date is not a valid calendar date.");
      return text_cell(date_text(v.date()));
    case DataType::DateTime: {
      DateTime dt;
      if (v.type() == DataType::Date) {
        dt = DateTime{v.date(), 0};
      } else if (v.type() == DataType::DateTime) {
        dt = v.datetime();
      } else {
        return mismatch(f, v);
      }
      if (!is_valid_date(dt.date) || dt.millis < 0 || dt.millis >= kMsPerDay)
        return Status::error("the timestamp is not a valid date and time.");
      const int64_t s = dt.millis / 1000;
      std::string t = date_text(dt.date) + " " + two(static_cast<int>(s / 3600)) + ":" +
                      two(static_cast<int>(s / 60 % 60)) + ":" + two(static_cast<int>(s % 60));
      if (dt.millis % 1000 != 0) {
        char b[8];
        std::snprintf(b, sizeof b, ".%03d", static_cast<int>(dt.millis % 1000));
        t += b;
      }
      return text_cell(std::move(t));
    }
    case DataType::Logical:
      if (v.type() != DataType::Logical) return mismatch(f, v);
      return int_cell(v.logical() ? 1 : 0);
    case DataType::Binary: {
      if (v.type() != DataType::Binary || !v.is_text()) return mismatch(f, v);
      Cell c;
      c.kind = SQLITE_BLOB;
      c.bytes = v.text();
      return c;
    }
  }
  return mismatch(f, v);
}

Status failure(sqlite3* db, int rc, std::string_view what) {
  const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_FULL:
      return failure_status(Failure::DiskFull);
    case SQLITE_IOERR:
      // The system's own error, where SQLite kept it, says more than "disk I/O error": a file
      // size limit or a full disk is no fault of the disk.
      if (const int err = db ? sqlite3_system_errno(db) : 0; err == ENOSPC || err == EDQUOT || err == EFBIG)
        return errno_failure(err, what);
      return failure_status(Failure::IO);
    case SQLITE_CORRUPT:
      return Status::error(Failure::Damaged, "the file is damaged (" + msg + ").");
    case SQLITE_NOTADB:
      return Status::error(Failure::NotATable, "the file is damaged (" + msg + ").");
    case SQLITE_READONLY:
      return failure_status(Failure::ReadOnly);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return failure_status(Failure::Busy);
    case SQLITE_NOMEM:
      return Status::error("there is not enough memory.");
    default:
      return Status::error(std::string(what) + ": " + msg + ".");
  }
}

Status errno_failure(int err, std::string_view what) { return errno_status(err, what); }

Status check_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? Status::error("the file does not exist.")
                           : errno_failure(errno, "the file cannot be read");
  if (!S_ISREG(st.st_mode)) return Status::error("it is not a regular file.");
  if (st.st_size == 0) return Status::error("the file is empty, not an SQLite database.");
  VfsFile f;
  if (f.open(path) != SQLITE_OK) {
    const int err = errno;  // of the open(2) that the file layer made
    if (err == EACCES || err == EPERM) return Status::error("the file may not be read (permission denied).");
    return errno_failure(err != 0 ? err : EIO, "the file cannot be read");
  }
  const int64_t size = f.size();
  unsigned char h[100] = {};
  // A short read is a file too short to be a database; any other failed read is the disk's.
  const int read = size < 100 ? SQLITE_IOERR_SHORT_READ : f.read(h, 100, 0);
  if (read != SQLITE_OK && read != SQLITE_IOERR_SHORT_READ)
    return Status::error("the disk could not be read or written (" + std::string(sqlite3_errstr(read)) + ").");
  if (read != SQLITE_OK || std::memcmp(h, "SQLite format 3\0", 16) != 0)
    return Status::error("the file is not an SQLite database.");
  uint32_t page = (uint32_t{h[16]} << 8) | h[17];
  if (page == 1) page = 65536;
  if (page < 512 || (page & (page - 1)) != 0) return Status::error("the file is damaged (its page size is invalid).");
  const uint32_t pages = be32(h + 28);
  // The page count in the header is valid when the change counter matches "version-valid-for"
  // (file format, offsets 24 and 92).
  if (pages > 0 && be32(h + 24) == be32(h + 92) && static_cast<uint64_t>(size) < uint64_t{pages} * page)
    return Status::error("the file is damaged: it is truncated (" + std::to_string(size) + " of " +
                         std::to_string(uint64_t{pages} * page) + " bytes).");
  if (size % page != 0) return Status::error("the file is damaged: it is truncated.");
  return Status::ok();
}

Result<uint32_t> change_counter(const std::filesystem::path& path) {
  VfsFile f;
  unsigned char h[4] = {};
  if (f.open(path) != SQLITE_OK || f.read(h, 4, 24) != SQLITE_OK) return Status::error("the file cannot be read.");
  return be32(h);
}

bool may_write(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) return false;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

Result<Db> open_existing(const std::filesystem::path& path, bool* read_only) {
  if (Status s = check_file(path); !s) return s;
  const bool writable = may_write(path);
  auto open = [&](int flags) -> Result<Db> {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) return failure(db.get(), rc, "the file cannot be opened");
    harden(db.get());
    sqlite3_busy_timeout(db.get(), kReadBusyMs);
    // The connection reads only: closing it must leave another program's write-ahead log as it is.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    int persist = 1;
    sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    return db;
  };
  // The first read takes the shared lock and finds out whether a journal must be rolled back.
  auto probe = [](sqlite3* db) { return exec(db, "SELECT 1 FROM main.sqlite_schema LIMIT 1"); };
  auto db = open(SQLITE_OPEN_READONLY);
  if (!db) return db.status();
  int rc = probe(db->get());
  if ((rc & 0xff) == SQLITE_READONLY && writable) {
    // A hot journal: a read-only connection cannot roll it back, a read-write one does so as it
    // reads (and writes nothing else).
    db->reset();
    auto rw = open(SQLITE_OPEN_READWRITE);
    if (!rw) return rw.status();
    if ((rc = probe(rw->get())) != SQLITE_OK) return failure(rw->get(), rc, "the file cannot be read");
    rw->reset();
    db = open(SQLITE_OPEN_READONLY);
    if (!db) return db.status();
    rc = probe(db->get());
  }
  if (rc != SQLITE_OK) return failure(db->get(), rc, "the file cannot be read");
  if (read_only) *read_only = !writable;
  return db;
}

Result<TableInfo> find_table(sqlite3* db, const std::filesystem::path& path) {
  const std::string stem = path.stem().string();
  std::vector<std::string> tables;
  {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA main.table_list", -1, &raw, nullptr);
    Stmt st(raw);
    if (rc != SQLITE_OK) return failure(db, rc, "the file cannot be read");
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
      const char* type = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 2));
      if (!name || !type || std::string_view(type) != "table") continue;
      if (std::string_view(name).size() >= 7 && same_identifier(std::string_view(name).substr(0, 7), "sqlite_"))
        continue;
      tables.emplace_back(name);
    }
    if (rc != SQLITE_DONE) return failure(db, rc, "the file cannot be read");
  }
  std::sort(tables.begin(), tables.end());
  TableInfo info;
  auto named =
      std::find_if(tables.begin(), tables.end(), [&](const std::string& t) { return same_identifier(t, stem); });
  if (named != tables.end()) {
    info.name = *named;
  } else if (tables.size() == 1) {
    info.name = tables.front();
  } else if (tables.empty()) {
    return Status::error("the database holds no table.");
  } else {
    return Status::error("the database holds " + std::to_string(tables.size()) + " tables and none is named " +
                         in_quotes(stem) + ".");
  }

  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT name, type, \"notnull\", hidden FROM pragma_table_xinfo(?1, 'main')", -1,
                              &raw, nullptr);
  Stmt cols(raw);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(cols.get(), 1, info.name.c_str(), -1, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return failure(db, rc, "the table's columns cannot be read");
  while ((rc = sqlite3_step(cols.get())) == SQLITE_ROW) {
    const int hidden = sqlite3_column_int(cols.get(), 3);
    if (hidden == 1) continue;  // a virtual table's hidden column
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(cols.get(), 0));
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(cols.get(), 1));
    FieldInfo f;
    f.name = name ? name : "";
    f.declared = type ? type : "";
    TypeRule rule = type_of_declared(f.declared);
    f.fieldtype = rule.fieldtype;
    f.data_type = rule.data_type;
    info.fields.push_back(std::move(f));
    info.writable.push_back(hidden == 0);
    info.not_null.push_back(sqlite3_column_int(cols.get(), 2) != 0);
  }
  if (rc != SQLITE_DONE) return failure(db, rc, "the table's columns cannot be read");
  if (info.fields.empty()) return Status::error("the table " + in_quotes(info.name) + " has no columns.");

  for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
    if (std::none_of(info.fields.begin(), info.fields.end(),
                     [&](const FieldInfo& f) { return same_identifier(f.name, candidate); })) {
      info.rowid = candidate;
      break;
    }
  }
  if (info.rowid.empty())
    return Status::error("the table " + in_quotes(info.name) +
                         " has columns named rowid, _rowid_ and oid, so its "
                         "records cannot be told apart.");
  const std::string probe = "SELECT " + info.rowid + " FROM " + quote(info.name) + " LIMIT 0";
  raw = nullptr;
  rc = sqlite3_prepare_v2(db, probe.c_str(), -1, &raw, nullptr);
  Stmt p(raw);
  if (rc != SQLITE_OK) {
    if ((rc & 0xff) == SQLITE_ERROR)
      return Status::error("the table " + in_quotes(info.name) +
                           " is a WITHOUT ROWID table, which this program does not open.");
    return failure(db, rc, "the table cannot be read");
  }
  return info;
}

std::vector<bool> deferrable_fields(sqlite3* db, const TableInfo& t) {
  std::vector<bool> out(t.fields.size(), true);
  std::vector<bool> none(t.fields.size(), false);
  // Runs `sql` with ?1 bound to `arg` (when given) and calls row(statement) for each row; false
  // when the statement fails.
  auto each = [db](const char* sql, const std::string* arg, auto&& row) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    Stmt st(raw);
    if (rc == SQLITE_OK && arg) rc = sqlite3_bind_text(st.get(), 1, arg->c_str(), -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return false;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) row(st.get());
    return rc == SQLITE_DONE;
  };
  auto text = [](sqlite3_stmt* s, int col) {
    const unsigned char* p = sqlite3_column_text(s, col);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  };
  auto field_named = [&](const std::string& name) {
    for (size_t i = 0; i < t.fields.size(); ++i)
      if (same_identifier(t.fields[i].name, name)) return i;
    return t.fields.size();
  };

  bool whole_table = true;  // no rule of the table as a whole can refuse a record
  bool ok = each("PRAGMA main.foreign_keys", nullptr, [&](sqlite3_stmt* s) {
    if (sqlite3_column_int(s, 0) != 0) whole_table = false;
  });
  ok = ok && each("SELECT \"strict\" FROM pragma_table_list WHERE schema = 'main' AND name = ?1", &t.name,
                  [&](sqlite3_stmt* s) {
                    if (sqlite3_column_int(s, 0) != 0) whole_table = false;
                  });
  // A CHECK constraint may name any column (or none); the word anywhere in the table's
  // definition is taken as one.
  ok = ok &&
       each("SELECT sql FROM main.sqlite_schema WHERE type = 'table' AND name = ?1", &t.name, [&](sqlite3_stmt* s) {
         if (contains(to_upper(text(s, 0)), "CHECK")) whole_table = false;
       });
  ok = ok && each("SELECT 1 FROM main.sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 COLLATE NOCASE", &t.name,
                  [&](sqlite3_stmt*) { whole_table = false; });
  ok = ok && each("SELECT name, hidden, pk FROM pragma_table_xinfo(?1, 'main')", &t.name, [&](sqlite3_stmt* s) {
         const int hidden = sqlite3_column_int(s, 1);
         if (hidden == 2 || hidden == 3) whole_table = false;  // a generated column
         const size_t i = field_named(text(s, 0));
         if (sqlite3_column_int(s, 2) > 0 && i < out.size()) out[i] = false;
       });
  // An expression in any index may fail on a value; a UNIQUE index refuses duplicates.
  std::vector<std::pair<std::string, bool>> indexes;  // name, unique
  ok = ok && each("SELECT name, \"unique\", partial FROM pragma_index_list(?1, 'main')", &t.name, [&](sqlite3_stmt* s) {
         if (sqlite3_column_int(s, 2) != 0) whole_table = false;
         indexes.emplace_back(text(s, 0), sqlite3_column_int(s, 1) != 0);
       });
  for (const auto& [index, unique_index] : indexes) {
    const bool is_unique = unique_index;
    ok = ok && each("SELECT cid, name FROM pragma_index_info(?1, 'main')", &index, [&](sqlite3_stmt* s) {
           if (sqlite3_column_int(s, 0) == -2) whole_table = false;
           if (!is_unique || sqlite3_column_type(s, 1) == SQLITE_NULL) return;
           if (const size_t i = field_named(text(s, 1)); i < out.size()) out[i] = false;
         });
  }
  if (!ok || !whole_table) return none;
  return out;
}

namespace {

constexpr std::string_view kTempSuffix = ".fmtutil-tmp";
constexpr size_t kRandomHex = 16;
constexpr size_t kNameMax = 255;  // NAME_MAX of Linux file systems

// ".<name>." before the random part of a temporary file's name. SQLite looks for "<file>-journal"
// beside every database it opens (and fails on a name it cannot form), so the name leaves room
// for those 8 bytes too.
std::string temp_prefix(const std::filesystem::path& path) {
  constexpr size_t kJournal = 8;
  return "." + name_within(path.filename().string(), 2 + kRandomHex + kTempSuffix.size() + kJournal) + ".";
}

std::string random_hex() {
  std::random_device rd;
  const uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char b[kRandomHex + 1];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

std::filesystem::path dir_of(const std::filesystem::path& p) {
  return p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  return dir_of(path) / (temp_prefix(path) + random_hex() + std::string(kTempSuffix));
}

void remove_stale_temps(const std::filesystem::path& path) {
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_of(path), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kRandomHex + kTempSuffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - kTempSuffix.size(), std::string::npos, kTempSuffix) != 0)
      continue;
    // The builder holds flock(LOCK_EX) on its file until it has renamed or removed it; a file
    // whose lock can be taken has no builder left. The name is random, so no new builder can
    // come to use it.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat by_fd {
      }, by_name{};
      // Only the file that was locked, and never a file the rename has just put in place.
      if (::fstat(fd, &by_fd) == 0 && ::lstat(it->path().c_str(), &by_name) == 0 && by_fd.st_ino == by_name.st_ino &&
          by_fd.st_dev == by_name.st_dev) {
        ::unlink(it->path().c_str());
        ::unlink((it->path().string() + "-journal").c_str());
      }
    }
    ::close(fd);
  }
}

Status install(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  if (Status s = fsync_path(tmp, O_RDONLY); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Status s = errno_failure(errno, "the new table could not be put in place");
    ::unlink(tmp.c_str());
    return s;
  }
  // The rename is only durable once the directory is.
  if (Status s = fsync_path(dir_of(path), O_RDONLY | O_DIRECTORY); !s)
    return Status::error("the new table is in place, but may not survive a crash: " + s.message());
  return Status::ok();
}

TempDb::TempDb(TempDb&& o) noexcept
    : db(std::move(o.db)), path(std::move(o.path)), lock_fd(std::exchange(o.lock_fd, -1)) {}

TempDb::~TempDb() {
  db.reset();
  if (lock_fd >= 0) ::close(lock_fd);
}

Result<TempDb> create_temp_db(const std::filesystem::path& path) {
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0666;
  TempDb t;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; ++i) {
    t.path = temp_path_for(path);
    fd = ::open(t.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return errno_failure(errno, "the temporary file could not be created");
  ::flock(fd, LOCK_EX);
  if (mode != 0666) ::fchmod(fd, mode);
  t.lock_fd = fd;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(t.path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  t.db.reset(raw);
  if (rc != SQLITE_OK) {
    Status s = failure(t.db.get(), rc, "the new table could not be created");
    t.db.reset();
    ::unlink(t.path.c_str());
    return s;
  }
  harden(t.db.get());
  tune_for_bulk(t.db.get());
  return t;
}

std::pair<uint64_t, uint64_t> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool is_wal(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(db, "PRAGMA main.journal_mode", -1, &raw, nullptr) == SQLITE_OK &&
      sqlite3_step(raw) == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(raw, 0);
    wal = mode && same_identifier(reinterpret_cast<const char*>(mode), "wal");
  }
  sqlite3_finalize(raw);
  return wal;
}

// A thread that flushes the journal or the write-ahead log of an edit every few tens of
// milliseconds while it is written (a disk flushes in time proportional to what it was given since
// its last flush). The file is opened on the thread's first look after SQLite has made it,
// through a descriptor of its own: SQLite keeps no lock on these files, so closing it releases
// none of SQLite's, and a write error shows in one of its flushes (stop() returns it).
class JournalFlusher {
 public:
  static constexpr std::chrono::milliseconds kEvery{40};
  explicit JournalFlusher(std::filesystem::path db) : db_(std::move(db)), thread_([this] { run(); }) {}
  JournalFlusher(const JournalFlusher&) = delete;
  JournalFlusher& operator=(const JournalFlusher&) = delete;
  ~JournalFlusher() { (void)stop(); }

  // Stops flushing; 0, or the errno of the first flush that failed.
  int stop() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (int& fd : fds_)
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
    return err_;
  }

 private:
  void run() {
    const std::string names[2] = {db_.string() + "-journal", db_.string() + "-wal"};
    std::unique_lock lock(m_);
    while (!wake_.wait_for(lock, kEvery, [&] { return stop_; })) {
      lock.unlock();
      int err = 0;
      for (int k = 0; k < 2; ++k) {
        if (fds_[k] < 0) fds_[k] = ::open(names[k].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fds_[k] >= 0 && ::fdatasync(fds_[k]) != 0 && err == 0) err = errno;
      }
      lock.lock();
      if (err != 0 && err_ == 0) err_ = err;
    }
  }

  const std::filesystem::path db_;
  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  int err_ = 0;
  int fds_[2] = {-1, -1};
  std::thread thread_;  // last: it starts once everything above is in place
};

Transaction::Transaction(Db db, const std::filesystem::path& path)
    : db_(std::move(db)), flusher_(std::make_unique<JournalFlusher>(path)) {}

Result<std::unique_ptr<Transaction>> Transaction::begin(const std::filesystem::path& path,
                                                        std::pair<uint64_t, uint64_t> opened, bool* replaced) {
  if (replaced) *replaced = false;
  if (!may_write(path)) return Status::error("the table is read-only.");
  // SQLite keeps its journal (or log) in "<file>-journal" ("<file>-wal") beside the table.
  if (path.filename().string().size() + std::strlen("-journal") > kNameMax)
    return Status::error("the file name is too long for the journal that SQLite keeps beside the table.");
  for (int attempt = 0;; ++attempt) {
    const auto before = file_identity(path);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) return failure(db.get(), rc, "the table cannot be opened for editing");
    harden(db.get());
    // EXTRA: in the rollback-journal modes the directory is flushed once the journal is deleted,
    // so that the commit survives a crash; in a write-ahead log the same as FULL.
    exec(db.get(), "PRAGMA synchronous=EXTRA");
    // With a rollback journal the pages written stay in memory until the commit, rather than
    // going to the file (with a flush of the journal, and the file locked against readers) each
    // time a smaller cache fills up. A write-ahead log takes pages as the cache fills at no such
    // cost, and the log is flushed as it grows (JournalFlusher).
    exec(db.get(), is_wal(db.get()) ? "PRAGMA cache_size=-8192" : "PRAGMA cache_size=-40960");
    sqlite3_busy_timeout(db.get(), kEditBusyMs);
    rc = exec(db.get(), "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return failure(db.get(), rc, "the table cannot be locked");
    // The path names the file that was locked when it names the same file before and after.
    if (file_identity(path) != before) {
      if (attempt < 3) continue;
      return Status::error("the table is being replaced by another program.");
    }
    if (replaced) *replaced = before != opened;
    return std::unique_ptr<Transaction>(new Transaction(std::move(db), path));
  }
}

Transaction::~Transaction() { rollback(); }

bool Transaction::active() const { return open_ && db_ && sqlite3_get_autocommit(db_.get()) == 0; }

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  flusher_.reset();
  if (db_ && sqlite3_get_autocommit(db_.get()) == 0) exec(db_.get(), "ROLLBACK");
  db_.reset();
}

Status Transaction::commit() {
  if (!open_) return Status::error("the table is not being edited.");
  if (!active()) {
    rollback();
    return Status::error("the changes were dropped by the database.");
  }
  // The journal is closed (or deleted) by the commit: the flushing stops first. A write error
  // that one of its flushes saw means the journal cannot be trusted.
  if (const int err = flusher_->stop(); err != 0) {
    rollback();
    return errno_failure(err, "the changes could not be written to disk");
  }
  // In a rollback-journal database the commit waits for the readers of the moment to finish.
  sqlite3_busy_timeout(db_.get(), kCommitBusyMs);
  int rc = exec(db_.get(), "COMMIT");
  if (rc != SQLITE_OK) {
    Status s = failure(db_.get(), rc, "the changes could not be written");
    rollback();
    return s;
  }
  open_ = false;
  db_.reset();
  return Status::ok();
}

void cell_bytes(const Cell& c, std::string& out) {
  out.assign(1, static_cast<char>(c.kind));
  if (c.kind == SQLITE_INTEGER) out.append(reinterpret_cast<const char*>(&c.i), 8);
  if (c.kind == SQLITE_FLOAT) out.append(reinterpret_cast<const char*>(&c.d), 8);
  if (c.kind == SQLITE_TEXT || c.kind == SQLITE_BLOB) out += c.bytes;
}

Result<Cell> cell_from_bytes(std::string_view b) {
  Cell c;
  if (b.empty()) return Status::error("a kept value is damaged.");
  c.kind = static_cast<unsigned char>(b[0]);
  b.remove_prefix(1);
  switch (c.kind) {
    case SQLITE_NULL:
      return b.empty() ? Result<Cell>(std::move(c)) : Status::error("a kept value is damaged.");
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      if (b.size() != 8) return Status::error("a kept value is damaged.");
      std::memcpy(c.kind == SQLITE_INTEGER ? static_cast<void*>(&c.i) : static_cast<void*>(&c.d), b.data(), 8);
      return c;
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      c.bytes = b;
      return c;
    default:
      return Status::error("a kept value is damaged.");
  }
}

}  // namespace fu::sqlite
