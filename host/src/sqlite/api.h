#pragma once
// SQLite, loaded the first time a database is touched. A run on .dbf tables never maps
// libsqlite3, whose loading binds some 1,600 symbols (1.4 M of the 3.9 M instructions a start-up
// took). The host calls SQLite through the table below, filled from the library by name; the
// names sqlite3_step and the rest stand for its entries, so the code reads as plain SQLite. A
// function not listed here does not link (fu_host is linked with --no-undefined and without
// libsqlite3).
//
// Only the two calls that come before any handle exists, sqlite3_open_v2 and sqlite3_vfs_find,
// load the library; every other function takes, or comes after, a connection, statement or file
// that one of them made, so it calls the table directly, as a linked call would go through the
// loader's table. The handle's passing (a return, a thread's start, a lock) orders the filling of
// the table before the call.
#include <sqlite3.h>

// clang-format off
#define FU_SQLITE_FUNCTIONS(X) \
  X(sqlite3_bind_blob) \
  X(sqlite3_bind_blob64) \
  X(sqlite3_bind_double) \
  X(sqlite3_bind_int64) \
  X(sqlite3_bind_null) \
  X(sqlite3_bind_text) \
  X(sqlite3_bind_text64) \
  X(sqlite3_blob_bytes) \
  X(sqlite3_blob_close) \
  X(sqlite3_blob_open) \
  X(sqlite3_blob_reopen) \
  X(sqlite3_blob_write) \
  X(sqlite3_busy_timeout) \
  X(sqlite3_clear_bindings) \
  X(sqlite3_close) \
  X(sqlite3_close_v2) \
  X(sqlite3_column_blob) \
  X(sqlite3_column_bytes) \
  X(sqlite3_column_double) \
  X(sqlite3_column_int) \
  X(sqlite3_column_int64) \
  X(sqlite3_column_text) \
  X(sqlite3_column_type) \
  X(sqlite3_create_filename) \
  X(sqlite3_create_function_v2) \
  X(sqlite3_db_config) \
  X(sqlite3_errmsg) \
  X(sqlite3_errstr) \
  X(sqlite3_exec) \
  X(sqlite3_extended_result_codes) \
  X(sqlite3_file_control) \
  X(sqlite3_finalize) \
  X(sqlite3_free_filename) \
  X(sqlite3_get_autocommit) \
  X(sqlite3_open_v2) \
  X(sqlite3_prepare_v2) \
  X(sqlite3_prepare_v3) \
  X(sqlite3_reset) \
  X(sqlite3_result_blob64) \
  X(sqlite3_result_double) \
  X(sqlite3_result_error) \
  X(sqlite3_result_int) \
  X(sqlite3_result_int64) \
  X(sqlite3_result_null) \
  X(sqlite3_result_text64) \
  X(sqlite3_step) \
  X(sqlite3_system_errno) \
  X(sqlite3_user_data) \
  X(sqlite3_value_int64) \
  X(sqlite3_vfs_find) \
  X(sqlite3_vfs_register) \
  X(sqlite3_wal_checkpoint_v2) \
  X(sqlite3_wal_hook)
// clang-format on

namespace fu::sqlite {

struct Api {
#define FU_SQLITE_ENTRY(f) decltype(&::f) f;  // NOLINT(bugprone-macro-parentheses): a member name
  FU_SQLITE_FUNCTIONS(FU_SQLITE_ENTRY)
#undef FU_SQLITE_ENTRY
};

// The functions, filled in by load_api().
__attribute__((visibility("hidden"))) extern Api loaded;

// Loads the library and fills `loaded` on the first call (from any thread, once). A library that
// cannot be loaded, or lacks one of the functions, ends the process with a message, as a missing
// library at start-up would: nothing has been opened through it yet.
const Api& load_api();

}  // namespace fu::sqlite

#ifndef FU_SQLITE_NO_STAND_INS
#define sqlite3_bind_blob ::fu::sqlite::loaded.sqlite3_bind_blob
#define sqlite3_bind_blob64 ::fu::sqlite::loaded.sqlite3_bind_blob64
#define sqlite3_bind_double ::fu::sqlite::loaded.sqlite3_bind_double
#define sqlite3_bind_int64 ::fu::sqlite::loaded.sqlite3_bind_int64
#define sqlite3_bind_null ::fu::sqlite::loaded.sqlite3_bind_null
#define sqlite3_bind_text ::fu::sqlite::loaded.sqlite3_bind_text
#define sqlite3_bind_text64 ::fu::sqlite::loaded.sqlite3_bind_text64
#define sqlite3_blob_bytes ::fu::sqlite::loaded.sqlite3_blob_bytes
#define sqlite3_blob_close ::fu::sqlite::loaded.sqlite3_blob_close
#define sqlite3_blob_open ::fu::sqlite::loaded.sqlite3_blob_open
#define sqlite3_blob_reopen ::fu::sqlite::loaded.sqlite3_blob_reopen
#define sqlite3_blob_write ::fu::sqlite::loaded.sqlite3_blob_write
#define sqlite3_busy_timeout ::fu::sqlite::loaded.sqlite3_busy_timeout
#define sqlite3_clear_bindings ::fu::sqlite::loaded.sqlite3_clear_bindings
#define sqlite3_close ::fu::sqlite::loaded.sqlite3_close
#define sqlite3_close_v2 ::fu::sqlite::loaded.sqlite3_close_v2
#define sqlite3_column_blob ::fu::sqlite::loaded.sqlite3_column_blob
#define sqlite3_column_bytes ::fu::sqlite::loaded.sqlite3_column_bytes
#define sqlite3_column_double ::fu::sqlite::loaded.sqlite3_column_double
#define sqlite3_column_int ::fu::sqlite::loaded.sqlite3_column_int
#define sqlite3_column_int64 ::fu::sqlite::loaded.sqlite3_column_int64
#define sqlite3_column_text ::fu::sqlite::loaded.sqlite3_column_text
#define sqlite3_column_type ::fu::sqlite::loaded.sqlite3_column_type
#define sqlite3_create_filename ::fu::sqlite::loaded.sqlite3_create_filename
#define sqlite3_create_function_v2 ::fu::sqlite::loaded.sqlite3_create_function_v2
#define sqlite3_db_config ::fu::sqlite::loaded.sqlite3_db_config
#define sqlite3_errmsg ::fu::sqlite::loaded.sqlite3_errmsg
#define sqlite3_errstr ::fu::sqlite::loaded.sqlite3_errstr
#define sqlite3_exec ::fu::sqlite::loaded.sqlite3_exec
#define sqlite3_extended_result_codes ::fu::sqlite::loaded.sqlite3_extended_result_codes
#define sqlite3_file_control ::fu::sqlite::loaded.sqlite3_file_control
#define sqlite3_finalize ::fu::sqlite::loaded.sqlite3_finalize
#define sqlite3_free_filename ::fu::sqlite::loaded.sqlite3_free_filename
#define sqlite3_get_autocommit ::fu::sqlite::loaded.sqlite3_get_autocommit
#define sqlite3_open_v2 ::fu::sqlite::load_api().sqlite3_open_v2
#define sqlite3_prepare_v2 ::fu::sqlite::loaded.sqlite3_prepare_v2
#define sqlite3_prepare_v3 ::fu::sqlite::loaded.sqlite3_prepare_v3
#define sqlite3_reset ::fu::sqlite::loaded.sqlite3_reset
#define sqlite3_result_blob64 ::fu::sqlite::loaded.sqlite3_result_blob64
#define sqlite3_result_double ::fu::sqlite::loaded.sqlite3_result_double
#define sqlite3_result_error ::fu::sqlite::loaded.sqlite3_result_error
#define sqlite3_result_int ::fu::sqlite::loaded.sqlite3_result_int
#define sqlite3_result_int64 ::fu::sqlite::loaded.sqlite3_result_int64
#define sqlite3_result_null ::fu::sqlite::loaded.sqlite3_result_null
#define sqlite3_result_text64 ::fu::sqlite::loaded.sqlite3_result_text64
#define sqlite3_step ::fu::sqlite::loaded.sqlite3_step
#define sqlite3_system_errno ::fu::sqlite::loaded.sqlite3_system_errno
#define sqlite3_user_data ::fu::sqlite::loaded.sqlite3_user_data
#define sqlite3_value_int64 ::fu::sqlite::loaded.sqlite3_value_int64
#define sqlite3_vfs_find ::fu::sqlite::load_api().sqlite3_vfs_find
#define sqlite3_vfs_register ::fu::sqlite::loaded.sqlite3_vfs_register
#define sqlite3_wal_checkpoint_v2 ::fu::sqlite::loaded.sqlite3_wal_checkpoint_v2
#define sqlite3_wal_hook ::fu::sqlite::loaded.sqlite3_wal_hook
#endif
