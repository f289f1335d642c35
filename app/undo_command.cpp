// `fmtutil undo`: the shell's way to the kept states of undo.h.
#include "undo_command.h"

#include <cstdio>
#include <optional>
#include <string>

#include "fu/core/print.h"
#include "fu/core/session.h"
#include "fu/host/ascii.h"
#include "fu/host/server.h"
#include "fu/host/undo.h"

namespace fu::app {
namespace {

using core::print;

constexpr const char* kUsage =
    "usage: fmtutil undo [--work DIR] TABLE      undo (or redo) the last conversion of TABLE\n"
    "       fmtutil undo --list [--work DIR]     what is kept for undo, with its size\n"
    "       fmtutil undo --forget [--work DIR] TABLE  drop what is kept for TABLE\n"
    "  TABLE is named relative to DIR (default: the current directory); without an extension it is .db;\n"
    "  with --alias NAME=postgresql://... (any of the three, more than once), :NAME:TABLE is a server table,\n"
    "  and --list names that server's tables so\n";

std::string size_text(uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // The bound on u keeps the index inside units; larger values simply stay in TiB.
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  // Large enough for the longest text: the full uint64_t range ends near "16777216.0 TiB".
  char b[32];
  if (u == 0)
    std::snprintf(b, sizeof b, "%llu bytes", static_cast<unsigned long long>(bytes));
  else
    std::snprintf(b, sizeof b, "%.1f %s", v, units[u]);
  return b;
}

// As the host names tables: relative to the working directory, `.db` when there is no extension.
std::filesystem::path table_path(const std::filesystem::path& work, const std::string& name) {
  std::filesystem::path p = std::filesystem::path(name).is_absolute() ? std::filesystem::path(name) : work / name;
  // With work "data", "big" becomes data/big.db, while "big.dbf" keeps its own extension.
  if (!p.has_extension()) p += ".db";
  return p;
}

// Every line the command says begins with the same prefix; the listing itself and the usage do not.
template <typename... T>
void say(std::FILE* to, const T&... parts) {
  print(to, "fmtutil undo: ", parts..., "\n");
}

// Gives back the usage status, so a caller can report and leave in one return statement.
int usage_error(const std::string& why) {
  say(stderr, why);
  print(stderr, kUsage);
  return 2;
}

using Aliases = std::vector<std::pair<std::string, std::string>>;

// A kept state's table as the listing names it: a file by its path; a server table as
// `:ALIAS:schema.table` when an alias names its URI, else by the URI (which never holds a
// password) and schema.table.
std::string listed_name(const undo::Entry& e, const Aliases& aliases) {
  if (!e.on_server()) return e.table.string();
  // URIs are compared as exact text and the first match wins, so an alias spelling the same server
  // differently leaves the entry listed by its URI.
  for (const auto& [name, uri] : aliases)
    if (uri == e.uri) return ":" + name + ":" + e.schema + "." + e.name;
  return e.uri + " " + e.schema + "." + e.name;
}

// `:NAME:TABLE` with a server alias NAME: the table, found on its server; nothing when the name
// names no alias given.
std::optional<Result<TableRef>> server_table(const std::string& typed, const Aliases& aliases) {
  // The three results differ for the caller: nullopt means the text is not a server name and is to
  // be taken as a file, while an error inside the optional means the alias matched but the table
  // could not be reached, and must not fall back to a file.
  if (!typed.starts_with(':')) return std::nullopt;
  const size_t end = typed.find(':', 1);
  if (end == std::string::npos) return std::nullopt;
  // For ":pg:public.big" end is 3, the alias is "pg" and the rest, "public.big", goes to the
  // server to resolve.
  const std::string alias = typed.substr(1, end - 1);
  for (const auto& [name, uri] : aliases) {
    if (!ascii::equal_fold(name, alias)) continue;
    // Loaded only once an alias has matched, so undoing a file table needs no server module.
    auto driver = core::load_server_driver(core::default_plugin_dir(), ServerSettings{});
    if (!driver) return Result<TableRef>(driver.status());
    auto found = (*driver)->resolve(uri, std::string_view(typed).substr(end + 1));
    if (!found) return Result<TableRef>(found.status());
    TableRef ref;
    ref.server = *driver;
    ref.uri = uri;
    ref.schema = found->first;
    ref.table = found->second;
    return Result<TableRef>(std::move(ref));
  }
  return std::nullopt;
}

}  // namespace

int run_undo_command(const std::vector<std::string>& args) {
  std::filesystem::path work = ".";
  bool work_given = false, list = false, forget = false;
  std::vector<std::string> tables;
  Aliases aliases;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--work") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return usage_error("--work needs a folder");
      work = args[++i];
      // Remembered apart from the path, because the default "." is not checked below and
      // undo::list is told whether a folder was asked for.
      work_given = true;
    } else if (a == "--alias" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      const size_t eq = v.find('=');
      // The refusal names the alias, never the URI: it may hold a password.
      Status s = eq == std::string::npos || eq == 0 ? Status::error("--alias needs NAME=postgresql://...")
                                                    : check_server_uri(std::string_view(v).substr(eq + 1));
      if (!s) {
        return usage_error("--alias " + v.substr(0, v.find('=')) + ": " + s.message());
      }
      // Reached only with an '=' after at least one character, so both halves are well defined.
      // Repeated names are all kept; lookups take the first.
      aliases.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--list") {
      list = true;
    } else if (a == "--forget") {
      forget = true;
    } else if (a == "--help" || a == "-h") {
      // Answers at once, without looking at the arguments after it; a mistake before it has
      // already been refused.
      print(stdout, kUsage);
      return 0;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return usage_error("unknown option " + a);
    } else {
      // A lone "-" and an empty argument also count as table names.
      tables.push_back(a);
    }
  }
  // Combinations are checked after the whole line is read, so the order of the options does not
  // matter.
  if (list && forget) return usage_error("--list and --forget together");
  if (list && !tables.empty()) return usage_error("--list takes no table");
  if (!list && tables.size() != 1) return usage_error(tables.empty() ? "no table named" : "one table at a time");
  if (work_given) {
    // With an error code the checks do not throw; a path that cannot be examined is refused like
    // an absent one.
    std::error_code ec;
    if (!std::filesystem::exists(work, ec)) return usage_error("--work " + work.string() + ": no such folder");
    if (!std::filesystem::is_directory(work, ec)) return usage_error("--work " + work.string() + ": not a folder");
  }
  const undo::Settings settings = core::undo_settings_from_environment();
  if (list) {
    const undo::Listing all = undo::list(work, settings, work_given);
    // Goes to stderr, so that stdout carries the listing alone.
    if (!all.dropped.empty()) {
      std::string names;
      for (const undo::Entry& e : all.dropped) names += (names.empty() ? "" : ", ") + listed_name(e, aliases);
      say(stderr, "dropped what was kept for ", all.dropped.size() == 1 ? "a table that is" : "tables that are",
          " gone: ", names);
    }
    uint64_t total = 0;
    for (const undo::Entry& e : all.kept) {
      total += e.size;
      // An entry marked redo was kept by an undo, hence "undo of" before its label.
      print(stdout, undo::format_time(e.time), "  ", e.redo ? "undo of " : "", undo::label(e), "  ", size_text(e.size),
            "  ", listed_name(e, aliases), "\n");
    }
    print(stdout, std::to_string(all.kept.size()), all.kept.size() == 1 ? " kept state, " : " kept states, ",
          size_text(total), " (cap ", size_text(settings.cap), ")",
          settings.enabled ? "" : "; keeping is off (FMTUTIL_UNDO=off)", "\n");
    return 0;
  }
  TableRef table;
  if (auto server = server_table(tables[0], aliases)) {
    // The outer test asked whether the name is a server's; this one asks whether the table was
    // found there.
    if (!*server) {
      say(stderr, server->status().message());
      return 1;
    }
    table = std::move(**server);
  } else {
    table = TableRef::file(table_path(work, tables[0]));
  }
  if (forget) {
    if (Status s = undo::forget(table, settings, tables[0]); !s) {
      say(stderr, s.message());
      return 1;
    }
    say(stdout, "Forgot what was kept for table \"", tables[0], "\".");
    return 0;
  }
  undo::Outcome o = undo::undo(table, settings, tables[0]);
  // Only a refusal goes to stderr with status 1; every other outcome is reported on stdout with
  // status 0.
  say(o.kind == undo::Outcome::Refused ? stderr : stdout, o.message);
  return o.kind == undo::Outcome::Refused ? 1 : 0;
}

}  // namespace fu::app
