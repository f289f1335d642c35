#pragma once
// One session of fmtutil: a loaded form plug-in, the host and the form, shared by both front
// ends. A front end supplies the Services and observes the form.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fu/frame/form.h"
#include "fu/host/host.h"
#include "fu/host/status.h"
#include "fu/sound/player.h"

namespace fu::core {

// A form plug-in loaded from its shared library; unloaded when destroyed.
class Plugin {
 public:
  // `form` is "datefmt", "fieldfmt", "casefmt" (found in `plugin_dir`) or the path of a
  // plug-in file. Refused when the file does not load, lacks the entry point, or comes from
  // another build (its build identity is not this one's; see the plug-in contract in form.h).
  static Result<std::unique_ptr<Plugin>> load(const std::string& form, const std::filesystem::path& plugin_dir);
  // The real path of the file load() would open, or why there is none (with the forms
  // installed in `plugin_dir`).
  static Result<std::filesystem::path> locate(const std::string& form, const std::filesystem::path& plugin_dir);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  [[nodiscard]] const frame::FormDefinition& definition() const { return *definition_; }
  // The plug-in file's real path (what the form's GetFileName gives).
  [[nodiscard]] const std::string& file_name() const { return file_name_; }

 private:
  Plugin() = default;
  void* handle_ = nullptr;
  const frame::FormDefinition* definition_ = nullptr;
  std::string file_name_;
};

// Where the plug-ins lie: <directory of the executable>/../lib/fmtutil.
std::filesystem::path default_plugin_dir();

// A player from the sound module in `plugin_dir` (fmtutil-sound.so; see sound::Player::create),
// so that only a process that plays sound loads the sound libraries. The module stays loaded:
// the players live in it. Refused when the module does not load or comes from another build
// (its build identity, as for a plug-in), and for File when the WAV file cannot be created.
Result<std::unique_ptr<sound::Player>> load_player(sound::Backend b, const std::filesystem::path& wav_out,
                                                   const std::filesystem::path& plugin_dir);

// The user's state folder: $XDG_STATE_HOME when it is an absolute path, else ~/.local/state;
// empty when neither is known.
std::filesystem::path state_home();

// The driver of server tables from the PostgreSQL module in `plugin_dir` (fmtutil-postgres.so;
// server.h), so that only a process that names a server alias loads the server's client
// library. The module stays loaded: the driver and its stores live in it. Refused when the
// module does not load or comes from another build (its build identity, as for a plug-in).
Result<std::shared_ptr<ServerDriver>> load_server_driver(const std::filesystem::path& plugin_dir,
                                                         const ServerSettings& settings);

// The user's private folder, created with mode 0700 when missing: STATE/fmtutil/priv.
Result<std::filesystem::path> default_private_dir();

// Where and whether conversions keep what they replaced: FMTUTIL_UNDO=off (or 0) keeps nothing;
// the folder is $FMTUTIL_UNDO_DIR, else STATE/fmtutil/undo; FMTUTIL_UNDO_CAP bytes at most.
undo::Settings undo_settings_from_environment();

struct Options {
  std::string form;
  std::filesystem::path work;  // default: the current directory
  std::optional<std::filesystem::path> priv;
  std::optional<std::string> batch;  // a script file, or "-" for standard input
  std::string audio;                 // "" (none), "device", or a .wav file to write
  std::string hold_message;          // headless: hold the message with this title open
  // The code page of .dbf tables that declare none (StoreSettings::dbf_code_page): --codepage,
  // else $FMTUTIL_DBF_CODEPAGE; codepage_from names the one it came from, for its message.
  std::string codepage;
  std::string codepage_from;
  undo::Settings undo;   // undo_settings_from_environment()
  bool in_place = true;  // FMTUTIL_IN_PLACE=off turns the drivers' in-place changes off
  // --alias NAME=URI: server aliases, in the order given (URIs checked: no password in them).
  std::vector<std::pair<std::string, std::string>> aliases;
  int statement_timeout_ms = 0;  // --statement-timeout SECONDS: a server table's statements (0: the server's)
  bool help = false;
  bool version = false;
};
// Parses the command line and reads the environment's settings, once, for the whole run
// (FMTUTIL_DBF_CODEPAGE when --codepage is not given, the undo settings, FMTUTIL_IN_PLACE); a
// failed Result explains the usage error.
Result<Options> parse_options(const std::vector<std::string>& args);
// What parse_options() does not look at: the working directory must be an existing folder (a
// file, or a path that cannot be reached, is refused with its reason), and a code page named
// must be one the DBF driver reads.
Status check_options(const Options& o);
// The settings of the tables a session's host opens, from the options.
StoreSettings store_settings(const Options& o);
// Everything a session's host is handed, from the options.
HostSettings host_settings(const Options& o);
std::string usage();
// "fmtutil VERSION", the version of the build.
std::string version_line();

// The forms installed in `plugin_dir`: the names of its plug-in files, sorted.
std::vector<std::string> installed_forms(const std::filesystem::path& plugin_dir);

// Whether a desktop window can open, judged from the environment alone (so that no windowing
// library is loaded to find out): a platform named in QT_QPA_PLATFORM that needs no display
// server, or DISPLAY / WAYLAND_DISPLAY for the one the desktop would use.
bool display_available();

class Session {
 public:
  // Throws what the form's construction throws (an object table that does not hold together).
  Session(const Plugin& plugin, Services& services, std::filesystem::path work, std::filesystem::path priv,
          HostSettings settings = {});
  Host& host() { return host_; }
  frame::Form& form() { return form_; }

 private:
  Host host_;
  frame::Form form_;
};

// A session as a front end starts it from its options: the plug-in stays loaded as long as the
// session on it lives (members are destroyed in reverse order).
struct Started {
  std::unique_ptr<Plugin> plugin;
  std::unique_ptr<Session> session;
};
// Loads the form's plug-in, finds the private folder (--priv, else default_private_dir()) and
// builds the session on `services`. Refused, with the message a front end shows before it
// exits with status 1, when the plug-in does not load, there is no private folder, or the form
// does not build.
Result<Started> start_session(const Options& options, Services& services);

}  // namespace fu::core
