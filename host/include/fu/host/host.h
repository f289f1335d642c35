#pragma once
// The host environment the forms call: aliases, table names, the last failure and the services
// of the front end. One Host per session; nothing here is global.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fu/host/server.h"
#include "fu/host/services.h"
#include "fu/host/status.h"
#include "fu/host/store.h"
#include "fu/host/undo.h"

namespace fu {

// Makes `dir` and every folder above it that is missing, each with mode 0700 (a private
// folder's parents are the user's own too): ok, or why not.
Status make_private_folder(const std::filesystem::path& dir);

// What the user set for this host's tables, read once by the front end (from the command line and
// the environment: app/core); the host itself reads no setting.
struct HostSettings {
  StoreSettings store;   // how the drivers open tables (store.h)
  undo::Settings undo;   // where and whether conversions keep what they replaced (undo.h)
  bool in_place = true;  // whether cursors offer records to the drivers' in-place changes
  // The seam of every file write of this host's stores and undo (src/base/env.h), outliving the
  // host; the Host hands it on as store.env and undo.env. Null: the system (tests give another).
  Env* env = nullptr;
};

class Host {
 public:
  Host(Services& services, std::filesystem::path work, std::filesystem::path priv, HostSettings settings = {});

  Services& services() { return services_; }

  // addAlias(name, "Standard", dir): registers or replaces an alias (names match without
  // regard to case). False when the type is not "Standard" or dir is not a directory.
  bool addAlias(std::string_view name, std::string_view type, std::string_view dir);
  // A server alias: `uri` names a database on a server (server.h), whose tables `:NAME:table`
  // and `:NAME:schema.table` open through `driver`. Refused, without repeating it, when the URI
  // holds a password (check_server_uri).
  Status addServerAlias(std::string_view name, std::string_view uri, std::shared_ptr<ServerDriver> driver);
  // The alias's directory as it was registered (a server alias: its URI, which holds no
  // password); "" for an unknown alias. The reference stays valid until the next addAlias.
  const std::string& GetAliasPath(std::string_view name) const;

  // A table name to a path: ":ALIAS:rest" is rest in the alias's directory, any other
  // name is taken relative to :WORK: (an absolute name stays as it is). A last component
  // without an extension means ".db".
  Result<std::filesystem::path> resolve(std::string_view table_name) const;
  // A table name to the table it names: a path as resolve() gives it, or, after a server alias,
  // the schema and table its driver finds for the rest of the name (ServerDriver::resolve).
  Result<TableRef> resolve_table(std::string_view table_name) const;
  // A file pattern (":WORK:*.db") to its directory and the pattern of its last component.
  Result<std::pair<std::filesystem::path, std::string>> resolve_pattern(std::string_view pattern) const;

  // Holds the lock of the private folder (:PRIV:, flock on the folder) while it lives: forms that rebuild their
  // private tables at the same time (in this or another process) take it, so that none reads
  // a list that another has half written. The folder and the folders above it are created
  // (mode 0700) when they are missing.
  // Without the lock (a folder that cannot be made or locked) the holder still goes on; status()
  // says why.
  class PrivateLock {
   public:
    explicit PrivateLock(const Host& host);
    ~PrivateLock();
    PrivateLock(const PrivateLock&) = delete;
    PrivateLock& operator=(const PrivateLock&) = delete;
    [[nodiscard]] const Status& status() const { return status_; }

   private:
    int fd_ = -1;
    Status status_;
  };

  // The last failed operation, as errorshow() reports it.
  void set_last_error(Status s) { last_error_ = std::move(s); }
  const Status& last_error() const { return last_error_; }
  void errorshow();

  // sndPlaySound(path, 1): a backslash in `path` stands for the directory separator.
  void sndPlaySound(std::string_view path, int flags);
  // The same for the path `dir` followed by `file`, without building it when it repeats.
  void sndPlaySound(std::string_view dir, std::string_view file, int flags);
  void Beep() { services_.beep(); }
  void sound(int hz, int ms) { services_.sound(hz, ms); }
  void msgInfo(std::string_view title, std::string_view text) { services_.msg_info(title, text); }

  // The button being pressed, its caption and its form, which an edit's kept state names (undo.h).
  void set_action(std::string form, std::string button, std::string caption = {}) {
    action_form_ = std::move(form);
    action_button_ = std::move(button);
    action_caption_ = std::move(caption);
  }
  [[nodiscard]] const std::string& action_form() const { return action_form_; }
  [[nodiscard]] const std::string& action_button() const { return action_button_; }
  [[nodiscard]] const std::string& action_caption() const { return action_caption_; }

  // What the drivers remember between the tables this host opens (store.h).
  const std::shared_ptr<StoreMemory>& store_memory() const { return store_memory_; }
  [[nodiscard]] const StoreSettings& store_settings() const { return settings_.store; }
  [[nodiscard]] const undo::Settings& undo_settings() const { return settings_.undo; }
  [[nodiscard]] bool in_place() const { return settings_.in_place; }

 private:
  Services& services_;
  struct Alias {
    std::string name;  // matched without regard to (ASCII) case
    std::filesystem::path dir;
    std::string text;                      // the directory as it was registered; a server alias's URI
    std::shared_ptr<ServerDriver> server;  // a server alias's driver; null for a directory
  };
  const Alias* find_alias(std::string_view name) const;
  // A handful of aliases: a short list searched in order is the quickest look-up, and a cue
  // looks its alias up for every record.
  std::vector<Alias> aliases_;
  Status last_error_;
  std::string action_form_, action_button_, action_caption_;
  // The one "same cue as last time" test of the cue path, for a per-record cue, which gives the
  // same text for every record: comparing the text with the last costs a few instructions,
  // building the path again about 2,000 (separators converted, then std::filesystem::path's
  // parse into components; docs/performance.md, "The per-record cue"), and a repeat reaches the
  // front end as Services::replay_cue. Invariant: last_cue_path_ is the path made of
  // last_cue_text_, and it is the last cue its Services were given (empty: none yet), this host being
  // their only caller.
  std::string last_cue_text_;
  std::filesystem::path last_cue_path_;
  std::shared_ptr<StoreMemory> store_memory_;
  HostSettings settings_;
};

}  // namespace fu
