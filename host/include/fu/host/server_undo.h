#pragma once
// Undo of the last conversion of a server table (server.h), beside undo.h's for table files. A
// server table keyed by one integer primary key keeps, in the user's undo folder, the old and
// new value of every record a conversion changed, in a file named by the hash of the alias's
// URI (never with a password) and schema.table; undo_server() puts the old values back as a
// compare-and-set in one locked transaction (only where a record still holds the new value: any
// miss refuses the whole undo), and keeps in turn what it replaced, so that a second undo redoes
// the conversion. Keeping never makes an edit fail: when it cannot be done, after_commit() says
// that this conversion cannot be undone.
#include <memory>
#include <string>
#include <string_view>

#include "fu/host/store.h"
#include "fu/host/undo.h"

namespace fu::undo {

class ServerRecorder {
 public:
  // Called before the store's begin_edit(). Nothing when keeping is off; otherwise a recorder,
  // which may already know that this edit cannot be kept (the table has no one-column integer
  // primary key, the undo folder cannot be made).
  // `caption` is the button's, as the user saw it (undo.h).
  static std::unique_ptr<ServerRecorder> start(TableStore& store, const TableRef& ref, const std::string& form,
                                               const std::string& button, const Settings& settings,
                                               const std::string& caption = {});
  ~ServerRecorder();
  ServerRecorder(const ServerRecorder&) = delete;
  ServerRecorder& operator=(const ServerRecorder&) = delete;

  // After a commit that succeeded: "" when the state was kept or nothing changed; otherwise the
  // text to show (`shown` names the table).
  std::string after_commit(std::string_view shown);

 private:
  struct Impl;
  explicit ServerRecorder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Undoes (or redoes) the last conversion of the server table `ref`; messages name it as `shown`.
Outcome undo_server(const TableRef& ref, const Settings& settings, std::string_view shown);

}  // namespace fu::undo
