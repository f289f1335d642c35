/* The floor for a conversion of a .db through SQLite's own file layer: the change made in one
 * pass, by one UPDATE of the table whose new values come from a C function, at the settings of a
 * fmtutil edit (synchronous=EXTRA, the edit's cache: 36 MiB with a rollback journal, 2 MiB with a
 * write-ahead log). No scan beside it, no per-record work beyond the change itself, no undo, and,
 * being a single statement, no transaction around it (so no statement journal): an edit through
 * SQLite's own UPDATE and its default VFS cannot be cheaper.
 *
 *   one_pass FILE OP
 *
 * OP on table big, as bench/run.py's sqlite3 statements make it:
 *   upper    NAME in ASCII upper case
 *   round2   AMOUNT rounded to 2 decimals, as round(AMOUNT, 2)
 *   trunc2   AMOUNT as CAST(AMOUNT * 100 + 0.5 AS INTEGER) / 100.00
 *   date     DDATE from the mmddyy text DSTR, YYYY-MM-DD (years 30-99 are 19xx), where DSTR <> ''
 *   zfill    ZSTR from ZIP, six digits with leading zeros
 */
#include <ctype.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void upper(sqlite3_context* c, int argc, sqlite3_value** v) {
  (void)argc;
  if (sqlite3_value_type(v[0]) != SQLITE_TEXT) {
    sqlite3_result_value(c, v[0]);
    return;
  }
  const int n = sqlite3_value_bytes(v[0]);
  const unsigned char* s = sqlite3_value_text(v[0]);
  char buf[256];
  char* out = n <= (int)sizeof buf ? buf : malloc((size_t)n);
  for (int i = 0; i < n; ++i) out[i] = (char)toupper(s[i]);
  sqlite3_result_text(c, out, n, SQLITE_TRANSIENT);
  if (out != buf) free(out);
}

static void round2(sqlite3_context* c, int argc, sqlite3_value** v) {
  (void)argc;
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) {
    sqlite3_result_null(c);
    return;
  }
  // As round() does it: SQLite's own printf rounds the decimal text.
  char* text = sqlite3_mprintf("%.2f", sqlite3_value_double(v[0]));
  sqlite3_result_double(c, text ? strtod(text, NULL) : 0.0);
  sqlite3_free(text);
}

static void trunc2(sqlite3_context* c, int argc, sqlite3_value** v) {
  (void)argc;
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) {
    sqlite3_result_null(c);
    return;
  }
  sqlite3_result_double(c, (double)(int64_t)(sqlite3_value_double(v[0]) * 100 + 0.5) / 100.00);
}

static void date(sqlite3_context* c, int argc, sqlite3_value** v) {
  (void)argc;
  const unsigned char* s = sqlite3_value_text(v[0]);
  if (s == NULL || sqlite3_value_bytes(v[0]) < 6) {
    sqlite3_result_null(c);
    return;
  }
  char out[11];
  memcpy(out, s[4] >= '3' ? "19" : "20", 2);  // the year's two digits from '30' on: 19xx
  out[2] = (char)s[4], out[3] = (char)s[5], out[4] = '-', out[5] = (char)s[0], out[6] = (char)s[1];
  out[7] = '-', out[8] = (char)s[2], out[9] = (char)s[3], out[10] = 0;
  sqlite3_result_text(c, out, 10, SQLITE_TRANSIENT);
}

static void zfill(sqlite3_context* c, int argc, sqlite3_value** v) {
  (void)argc;
  char out[32];
  const int n = snprintf(out, sizeof out, "%06lld", (long long)sqlite3_value_int64(v[0]));
  sqlite3_result_text(c, out, n, SQLITE_TRANSIENT);
}

static const struct {
  const char* op;
  void (*f)(sqlite3_context*, int, sqlite3_value**);
  const char* sql;
} kOps[] = {
    {"upper", upper, "UPDATE big SET NAME = fu_change(NAME)"},
    {"round2", round2, "UPDATE big SET AMOUNT = fu_change(AMOUNT)"},
    {"trunc2", trunc2, "UPDATE big SET AMOUNT = fu_change(AMOUNT)"},
    {"date", date, "UPDATE big SET DDATE = fu_change(DSTR) WHERE DSTR <> ''"},
    {"zfill", zfill, "UPDATE big SET ZSTR = fu_change(ZIP)"},
};

static int run(sqlite3* db, const char* sql) {
  char* err = NULL;
  if (sqlite3_exec(db, sql, NULL, NULL, &err) == SQLITE_OK) return 0;
  fprintf(stderr, "one_pass: %s: %s\n", sql, err ? err : "?");
  sqlite3_free(err);
  return 1;
}

int main(int argc, char** argv) {
  size_t k = 0;
  while (argc == 3 && k < sizeof kOps / sizeof kOps[0] && strcmp(kOps[k].op, argv[2]) != 0) ++k;
  if (argc != 3 || k == sizeof kOps / sizeof kOps[0]) {
    fprintf(stderr, "usage: one_pass FILE upper|round2|trunc2|date|zfill\n");
    return 2;
  }
  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) {
    fprintf(stderr, "one_pass: %s: %s\n", argv[1], sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* mode = NULL;
  int wal = 0;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, NULL) == SQLITE_OK && sqlite3_step(mode) == SQLITE_ROW)
    wal = strcmp((const char*)sqlite3_column_text(mode, 0), "wal") == 0;
  sqlite3_finalize(mode);
  sqlite3_create_function(db, "fu_change", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, NULL, kOps[k].f, NULL, NULL);
  const int failed = run(db, "PRAGMA synchronous=EXTRA") ||
                     run(db, wal ? "PRAGMA cache_size=-2048" : "PRAGMA cache_size=-36864") || run(db, kOps[k].sql);
  sqlite3_close(db);
  return failed;
}
