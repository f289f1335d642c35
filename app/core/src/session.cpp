/*
 * Turns the command line and the environment into Options, opens shared libraries with dlopen, and
 * joins the two into a session. The expected order is parse_options, check_options, then
 * start_session, which loads the plug-in, settles the private folder, builds the Session and
 * registers server aliases. Failures come back as a Result or Status whose message is ready to
 * show. Libraries must match kBuildIdentity before their objects are used. A plug-in is closed
 * along with its Plugin, while the sound and PostgreSQL modules stay open once they have delivered
 * an object.
 */
#include "fu/core/session.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "fu/host/text.h"

namespace fu::core {

Result<std::filesystem::path> Plugin::locate(const std::string& form, const std::filesystem::path& plugin_dir) {
  std::filesystem::path path = form;
  // Only a bare name is looked up among the installed forms: "datefmt" becomes
  // plugin_dir/datefmt.so. A slash or a .so extension makes it a path as given, so "datefmt.so" is
  // sought in the current directory, not in plugin_dir.
  if (form.find('/') == std::string::npos && path.extension() != ".so") path = plugin_dir / (form + ".so");
  std::error_code ec;
  // canonical() fails when the file does not exist, so it doubles as the existence test. It also
  // resolves symbolic links, which makes the result absolute.
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) {
    std::string why = "form \"" + form + "\" not found (" + path.string() + ")";
    const std::vector<std::string> forms = installed_forms(plugin_dir);
    if (forms.empty()) return Status::error(why + "; no forms are installed in " + plugin_dir.string());
    why += "; the forms installed:";
    // The separator depends on the index, giving "installed: casefmt, datefmt" without a trailing
    // comma.
    for (size_t i = 0; i < forms.size(); ++i) why += (i ? ", " : " ") + forms[i];
    return Status::error(why);
  }
  return real;
}

Result<std::unique_ptr<Plugin>> Plugin::load(const std::string& form, const std::filesystem::path& plugin_dir) {
  auto where = locate(form, plugin_dir);
  if (!where) return where.status();
  const std::filesystem::path& real = *where;
  // The constructor is private, so make_unique cannot reach it. From here on p owns the handle:
  // each early return below destroys p, and its destructor closes the library.
  std::unique_ptr<Plugin> p(new Plugin());
  // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of in the middle of a
  // run. RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded later.
  p->handle_ = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!p->handle_) return Status::error("form \"" + form + "\" does not load: " + dlerror());
  auto entry_fn = reinterpret_cast<frame::PluginEntryFn>(dlsym(p->handle_, frame::kPluginEntrySymbol));
  if (!entry_fn) return Status::error(real.string() + " is not a form plug-in (no entry point)");
  const frame::PluginEntry* entry = entry_fn();
  // The layout number is checked before the other fields are read, because it vouches for where
  // they lie. A null entry is reported as layout 0.
  if (!entry || entry->layout != frame::kPluginEntryLayout)
    return Status::error(real.string() + " was built for another version of fmtutil (plug-in entry layout " +
                         std::to_string(entry ? entry->layout : 0) + ", expected " +
                         std::to_string(frame::kPluginEntryLayout) + ")");
  // The definition is C++ data shared with this program, so entry->definition() is called only
  // after the build identity matches. A null identity is refused too and printed as an empty
  // string.
  if (!entry->build_identity || std::strcmp(entry->build_identity, kBuildIdentity) != 0)
    return Status::error(real.string() + " comes from another build (\"" +
                         (entry->build_identity ? entry->build_identity : "") + "\", this is \"" + kBuildIdentity +
                         "\"): a plug-in must come from the same build as fmtutil");
  if (!entry->definition) return Status::error(real.string() + " gave no form");
  // The pointer comes from the plug-in and is not freed here. It must not be used after the Plugin
  // is destroyed, since that closes the library.
  p->definition_ = entry->definition();
  if (!p->definition_) return Status::error(real.string() + " gave no form");
  p->file_name_ = real.string();
  return p;
}

Plugin::~Plugin() {
  // The handle is null when dlopen failed in load(), and then there is nothing to close.
  if (handle_) dlclose(handle_);
}

Result<std::unique_ptr<sound::Player>> load_player(sound::Backend b, const std::filesystem::path& wav_out,
                                                   const std::filesystem::path& plugin_dir) {
  const std::filesystem::path module = plugin_dir / "fmtutil-sound.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Status::error("the sound module does not load: " + std::string(dlerror()));
  // A Player crosses the module's boundary: the module must come from this build.
  using IdentityFn = const char* (*)();
  auto identity = reinterpret_cast<IdentityFn>(dlsym(handle, "fmtutil_sound_build_identity"));
  // The identity function is looked up and compared before the factory is touched, so a module of
  // another build never gets to make a player.
  if (!identity || std::strcmp(identity(), kBuildIdentity) != 0) {
    dlclose(handle);
    return Status::error(module.string() + " is not the sound module of this build");
  }
  using MakeFn = sound::Player* (*)(int, const char*);
  auto make = reinterpret_cast<MakeFn>(dlsym(handle, "fmtutil_sound_player"));
  // The factory hands over a raw pointer that the unique_ptr then owns. A missing factory and a
  // factory that returns null both leave player null; the branch below tells them apart by make.
  std::unique_ptr<sound::Player> player(make ? make(static_cast<int>(b), wav_out.c_str()) : nullptr);
  if (!player) {
    // Closing is possible here because no player exists. On success the handle is deliberately
    // left open, since closing it would unmap the code the player runs.
    dlclose(handle);
    if (!make) return Status::error(module.string() + " is not the sound module");
    return Status::error(b == sound::Backend::File ? wav_out.string() + " cannot be written"
                                                   : std::string("the sound module made no player"));
  }
  return player;
}

Result<std::shared_ptr<ServerDriver>> load_server_driver(const std::filesystem::path& plugin_dir,
                                                         const ServerSettings& settings) {
  const std::filesystem::path module = plugin_dir / "fmtutil-postgres.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Status::error("the PostgreSQL module does not load: " + std::string(dlerror()));
  // A ServerDriver crosses the module's boundary: the module must come from this build.
  using IdentityFn = const char* (*)();
  auto identity = reinterpret_cast<IdentityFn>(dlsym(handle, "fmtutil_postgres_build_identity"));
  if (!identity || std::strcmp(identity(), kBuildIdentity) != 0) {
    dlclose(handle);
    return Status::error(module.string() + " is not the PostgreSQL module of this build");
  }
  using MakeFn = ServerDriver* (*)(const ServerSettings*);
  auto make = reinterpret_cast<MakeFn>(dlsym(handle, "fmtutil_postgres_driver"));
  // Shared ownership lets start_session pass one driver to several aliases. The settings go in by
  // address, so they must be valid for the duration of this call.
  std::shared_ptr<ServerDriver> driver(make ? make(&settings) : nullptr);
  if (!driver) {
    dlclose(handle);
    // After dlclose, make is only tested for null, never called.
    return Status::error(make ? "the PostgreSQL module made no driver"
                              : module.string() + " is not the PostgreSQL module");
  }
  return driver;
}

std::vector<std::string> installed_forms(const std::filesystem::path& plugin_dir) {
  std::vector<std::string> forms;
  std::error_code ec;
  // A folder that cannot be opened sets ec and yields an empty range, so the result is an empty
  // list and locate() reports that no forms are installed.
  for (const auto& entry : std::filesystem::directory_iterator(plugin_dir, ec)) {
    const std::filesystem::path& p = entry.path();
    // The front ends' own modules (fmtutil-desktop.so, fmtutil-sound.so) and the private
    // library (libfu_host.so) lie beside the forms.
    const std::string stem = p.stem().string();
    if (p.extension() != ".so" || stem.starts_with("fmtutil-") || stem.starts_with("libfu_")) continue;
    if (entry.is_regular_file(ec)) forms.push_back(p.stem().string());
  }
  // Directory order is unspecified; sorting keeps the list in error messages stable.
  std::sort(forms.begin(), forms.end());
  return forms;
}

bool display_available() {
  auto set = [](const char* name) {
    // An empty variable counts as unset.
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform && *platform) {
    // The first of a list such as "wayland;xcb" that is named decides, as it does for Qt.
    const std::string_view p(platform);
    // Cuts at the first ';' or ':', so "wayland;xcb" gives "wayland" and "xcb:name=value" gives
    // "xcb". With neither sign, find_first_of returns npos and the whole text is kept.
    const std::string_view first = p.substr(0, p.find_first_of(";:"));
    if (first == "xcb") return set("DISPLAY");
    if (first.starts_with("wayland")) return set("WAYLAND_DISPLAY");
    return true;  // offscreen, minimal, vnc, eglfs, linuxfb...: no display server needed
  }
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

std::string version_line() { return "fmtutil " FU_VERSION "\n"; }

std::filesystem::path default_plugin_dir() {
  std::error_code ec;
  // The link names the executable's own file, so the result does not depend on the current
  // directory or on PATH. For /opt/app/bin/fmtutil it gives /opt/app/lib/fmtutil. If the link
  // cannot be read, the fallback is relative to the current directory.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "lib/fmtutil";
  return (exe.parent_path() / ".." / "lib" / "fmtutil").lexically_normal();
}

std::filesystem::path state_home() {
  // A relative XDG_STATE_HOME is ignored, not resolved, and HOME is tried next under the same
  // rule. Callers must handle the empty path returned when neither is absolute.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') return state;
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home) / ".local" / "state";
  return {};
}

Result<std::filesystem::path> default_private_dir() {
  const std::filesystem::path base = state_home();
  if (base.empty()) return Status::error("no home directory for the private folder: give --priv DIR");
  std::filesystem::path dir = base / "fmtutil" / "priv";
  if (Status s = make_private_folder(dir); !s) return s;
  return dir;
}

undo::Settings undo_settings_from_environment() {
  undo::Settings s;
  if (const char* v = std::getenv("FMTUTIL_UNDO"); v && (std::string_view(v) == "off" || std::string_view(v) == "0"))
    s.enabled = false;
  if (const char* v = std::getenv("FMTUTIL_UNDO_DIR"); v && *v) {
    // Made absolute now, so a relative value is fixed against the directory the process is in at
    // this moment.
    s.user_dir = std::filesystem::absolute(v);
  } else if (std::filesystem::path state = state_home(); !state.empty()) {
    s.user_dir = state / "fmtutil" / "undo";
  }
  if (const char* v = std::getenv("FMTUTIL_UNDO_CAP"); v && *v) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    // The cap is taken only when the whole value was read as a number: "5000" leaves end at the
    // terminator, while "10M" stops at the M and keeps the default.
    if (end && *end == '\0') s.cap = n;
  }
  return s;
}

std::string usage() {
  return "usage: fmtutil FORM [--work DIR] [--priv DIR] [--batch SCRIPT] [--audio device|FILE.wav]\n"
         "               [--codepage NAME] [--alias NAME=URI]\n"
         "       fmtutil --version | --help\n"
         "  FORM     datefmt, fieldfmt, casefmt, or the path of a form plug-in\n"
         "  --work   the working directory whose tables the form offers (default: the current directory)\n"
         "  --priv   the private directory for the form's own tables (default: a folder of your own)\n"
         "  --batch  replay a gesture script (a file, or - for standard input) and print what the user\n"
         "           would see and hear; without it the desktop window opens\n"
         "  --audio  play sound on the device, or write it to FILE.wav (headless default: silent)\n"
         "  --codepage NAME  the code page of .dbf tables that name none (no language driver, no .cpg\n"
         "           file), as a .cpg file names it: 437, 850, 1252, UTF-8, ISO-8859-1, ... (default:\n"
         "           $FMTUTIL_DBF_CODEPAGE; without either, cp1252 is assumed and only ASCII text changes)\n"
         "  --hold-message TITLE  headless: keep the first message with this title open (for tests)\n"
         "  --alias NAME=postgresql://[user@]host[:port]/database[?sslmode=...]\n"
         "           a server alias: :NAME:table and :NAME:schema.table are tables of that database\n"
         "           (no password in the URI: libpq reads it from ~/.pgpass or PGPASSFILE)\n"
         "  --statement-timeout SECONDS  end a server table's statement that runs longer (default: the server's)\n"
         "       fmtutil run FORM TABLE FIELD BUTTON [--dest FIELD] [--work DIR] | FORM --list  (fmtutil run --help)\n"
         "       fmtutil undo [--work DIR] TABLE | --list | --forget TABLE  (fmtutil undo --help)\n";
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument whatever it looks like and moves i past it, so the loop does
    // not see it again. This is how "--batch -" gets its "-". At the end of the line it fails and
    // leaves i alone.
    auto next = [&](std::string& out) -> Status {
      if (i + 1 >= args.size()) return Status::error(a + " needs a value");
      out = args[++i];
      return Status::ok();
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--work" || a == "--priv" || a == "--batch" || a == "--audio" || a == "--hold-message" ||
               a == "--codepage") {
      if (Status s = next(v); !s) return s;
      // Only --hold-message may be given an empty value. Repeating one of these options replaces
      // the earlier value, unlike --alias, which accumulates.
      if (v.empty() && a != "--hold-message") return Status::error(a + " needs a value");
      if (a == "--work") o.work = v;
      if (a == "--priv") o.priv = v;
      if (a == "--batch") o.batch = v;
      if (a == "--audio") o.audio = v;
      if (a == "--hold-message") o.hold_message = v;
      if (a == "--codepage") {
        o.codepage = v;
        o.codepage_from = a;
      }
    } else if (a == "--statement-timeout") {
      if (Status s = next(v); !s) return s;
      double secs = 0;
      // The upper bound is one day. It also keeps the conversion below in range: 86400 seconds is
      // 86,400,000 ms, which fits an int. A value of 2.5 becomes 2500.
      if (text::parse_decimal(v, false, secs) != text::Number::Ok || secs < 0 || secs > 86400)
        return Status::error("--statement-timeout needs a number of seconds");
      o.statement_timeout_ms = static_cast<int>(secs * 1000);
    } else if (a == "--alias") {
      if (Status s = next(v); !s) return s;
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return Status::error("--alias needs NAME=postgresql://...");
      // The refusal names the alias, never the URI: it may hold a password.
      if (Status s = check_server_uri(std::string_view(v).substr(eq + 1)); !s)
        return Status::error("--alias " + v.substr(0, eq) + ": " + s.message());
      o.aliases.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return Status::error("unknown option " + a);
    } else if (o.form.empty()) {
      o.form = a;
    } else {
      return Status::error("unexpected argument " + a);
    }
  }
  if (o.version && (o.help || !o.form.empty() || args.size() > 1))
    return Status::error("--version takes no other argument");
  // Returns before the form is required and the environment is read, so work and undo keep their
  // defaults here. check_options() skips its tests for the same two flags.
  if (o.help || o.version) return o;
  if (o.form.empty()) return Status::error("no form named");
  // An empty codepage_from means that --codepage was not given, so the option wins over the
  // environment.
  if (o.codepage_from.empty())
    if (const char* v = std::getenv("FMTUTIL_DBF_CODEPAGE"); v && *v) {
      o.codepage = v;
      o.codepage_from = "FMTUTIL_DBF_CODEPAGE";
    }
  if (o.work.empty()) o.work = std::filesystem::current_path();
  o.undo = undo_settings_from_environment();
  // Only the exact text "off" turns this off; any other value, even an empty one, leaves it on.
  if (const char* v = std::getenv("FMTUTIL_IN_PLACE")) o.in_place = std::string_view(v) != "off";
  return o;
}

Status check_options(const Options& o) {
  if (o.help || o.version) return Status::ok();
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(o.work, ec);
  // A missing path and a path running through a plain file are let through here, so that the next
  // test can report them as "no such folder". Other errors, such as denied permission, are
  // reported with the system's reason.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return Status::error("--work " + o.work.string() + ": " + ec.message());
  if (!std::filesystem::exists(st)) return Status::error("--work " + o.work.string() + ": no such folder");
  if (!std::filesystem::is_directory(st)) return Status::error("--work " + o.work.string() + ": not a folder");
  if (!o.codepage_from.empty() && !dbf_code_page_known(o.codepage))
    return Status::error(o.codepage_from + (o.codepage_from == "--codepage" ? " " : "=") + o.codepage +
                         ": not a code page known (names as a .cpg file holds them: 437, 850, 1252, UTF-8, "
                         "ISO-8859-1, ...)");
  return Status::ok();
}

StoreSettings store_settings(const Options& o) { return StoreSettings{o.codepage}; }

// The values are positional, so their order must follow that of HostSettings.
HostSettings host_settings(const Options& o) { return HostSettings{store_settings(o), o.undo, o.in_place}; }

Session::Session(const Plugin& plugin, Services& services, std::filesystem::path work, std::filesystem::path priv,
                 HostSettings settings)
    : host_(services, std::move(work), std::move(priv), std::move(settings)),
      form_(plugin.definition(), host_, plugin.file_name()) {}

Result<Started> start_session(const Options& options, Services& services) {
  Started started;
  // The plug-in comes first, so a form that does not load is refused before a private folder is
  // created.
  auto plugin = Plugin::load(options.form, default_plugin_dir());
  if (!plugin) return plugin.status();
  started.plugin = std::move(*plugin);
  std::filesystem::path priv;
  // A folder given with --priv is passed on as it is; only the default one is created here.
  if (options.priv) {
    priv = *options.priv;
  } else {
    auto p = default_private_dir();
    if (!p) return p.status();
    priv = *p;
  }
  try {
    started.session = std::make_unique<Session>(*started.plugin, services, options.work, priv, host_settings(options));
  } catch (const std::exception& e) {
    // The text of the exception is copied into the message while the plug-in is still loaded;
    // returning then destroys started, which closes it.
    return Status::error(std::string("the form does not load: ") + e.what());
  }
  // Without an alias the PostgreSQL module is not loaded, and the statement timeout has no effect.
  // One driver serves the aliases, which are added in command-line order; the first that is
  // refused ends the start, and the session built above is destroyed before its plug-in.
  if (!options.aliases.empty()) {
    ServerSettings settings;
    settings.statement_timeout_ms = options.statement_timeout_ms;
    auto driver = load_server_driver(default_plugin_dir(), settings);
    if (!driver) return driver.status();
    for (const auto& [name, uri] : options.aliases)
      if (Status s = started.session->host().addServerAlias(name, uri, *driver); !s)
        return Status::error("--alias " + name + ": " + s.message());
  }
  return started;
}

}  // namespace fu::core
