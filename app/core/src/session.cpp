#include "fu/core/session.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace fu::core {

Result<std::unique_ptr<Plugin>> Plugin::load(const std::string& form, const std::filesystem::path& plugin_dir) {
  std::filesystem::path path = form;
  if (form.find('/') == std::string::npos && path.extension() != ".so") path = plugin_dir / (form + ".so");
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return Status::error("form \"" + form + "\" not found (" + path.string() + ")");
  std::unique_ptr<Plugin> p(new Plugin());
  p->handle_ = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!p->handle_) return Status::error("form \"" + form + "\" does not load: " + dlerror());
  auto entry_fn = reinterpret_cast<frame::PluginEntryFn>(dlsym(p->handle_, frame::kPluginEntrySymbol));
  if (!entry_fn) return Status::error(real.string() + " is not a form plug-in (no entry point)");
  const frame::PluginEntry* entry = entry_fn();
  if (!entry || entry->abi_version != frame::kPluginAbiVersion)
    return Status::error(real.string() + " was built for another version of fmtutil (plug-in ABI " +
                         std::to_string(entry ? entry->abi_version : 0) + ", expected " +
                         std::to_string(frame::kPluginAbiVersion) + ")");
  p->definition_ = entry->definition();
  if (!p->definition_) return Status::error(real.string() + " gave no form");
  p->file_name_ = real.string();
  return p;
}

Plugin::~Plugin() {
  if (handle_) dlclose(handle_);
}

Result<std::unique_ptr<sound::Player>> load_player(sound::Backend b, const std::filesystem::path& wav_out,
                                                   const std::filesystem::path& plugin_dir) {
  const std::filesystem::path module = plugin_dir / "fmtutil-sound.so";
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Status::error("the sound module does not load: " + std::string(dlerror()));
  using MakeFn = sound::Player* (*)(int, const char*);
  auto make = reinterpret_cast<MakeFn>(dlsym(handle, "fmtutil_sound_player"));
  std::unique_ptr<sound::Player> player(make ? make(static_cast<int>(b), wav_out.c_str()) : nullptr);
  if (!player) {
    dlclose(handle);
    return Status::error(make ? "the sound module made no player" : module.string() + " is not the sound module");
  }
  return player;
}

std::filesystem::path default_plugin_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "lib/fmtutil";
  return (exe.parent_path() / ".." / "lib" / "fmtutil").lexically_normal();
}

Result<std::filesystem::path> default_private_dir() {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    return Status::error("no home directory for the private folder: give --priv DIR");
  }
  std::filesystem::path dir = base / "fmtutil" / "priv";
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Status::error("cannot create the private folder " + dir.string());
  return dir;
}

std::string usage() {
  return "usage: fmtutil FORM [--work DIR] [--priv DIR] [--batch SCRIPT] [--audio device|FILE.wav]\n"
         "  FORM     datefmt, fieldfmt, casefmt, or the path of a form plug-in\n"
         "  --work   the working directory whose tables the form offers (default: the current directory)\n"
         "  --priv   the private directory for the form's own tables (default: a folder of your own)\n"
         "  --batch  replay a gesture script (a file, or - for standard input) and print what the user\n"
         "           would see and hear; without it the desktop window opens\n"
         "  --audio  play sound on the device, or write it to FILE.wav (headless default: silent)\n"
         "  --hold-message TITLE  headless: keep the first message with this title open (for tests)\n"
         "       fmtutil undo [--work DIR] TABLE | --list | --forget TABLE  (fmtutil undo --help)\n";
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&](std::string& out) -> Status {
      if (i + 1 >= args.size()) return Status::error(a + " needs a value");
      out = args[++i];
      return Status::ok();
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--work" || a == "--priv" || a == "--batch" || a == "--audio" || a == "--hold-message") {
      if (Status s = next(v); !s) return s;
      if (a == "--work") o.work = v;
      if (a == "--priv") o.priv = v;
      if (a == "--batch") o.batch = v;
      if (a == "--audio") o.audio = v;
      if (a == "--hold-message") o.hold_message = v;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return Status::error("unknown option " + a);
    } else if (o.form.empty()) {
      o.form = a;
    } else {
      return Status::error("unexpected argument " + a);
    }
  }
  if (o.form.empty() && !o.help) return Status::error("no form named");
  if (o.work.empty()) o.work = std::filesystem::current_path();
  return o;
}

Session::Session(const Plugin& plugin, Services& services, std::filesystem::path work, std::filesystem::path priv)
    : host_(services, std::move(work), std::move(priv)), form_(plugin.definition(), host_, plugin.file_name()) {}

}  // namespace fu::core
