/*
 * Keeps the alias table of the host and turns the table names and file patterns a user types into
 * paths or server references; the private folder's lock, the check of server URIs, the last error
 * and the sound cues live here too. An alias is either a folder or a server with its driver, and
 * name resolution looks it up without regard to case. File names go through resolve, which
 * resolve_table calls once it has ruled out a server alias. Nothing here removes an alias, so the
 * lookups of WORK and PRIV rely on the entries the constructor makes.
 */
#include "fu/host/host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "fu/host/ascii.h"
#include "fu/host/bytes.h"
#include "fu/host/text.h"

namespace fu {
namespace {

// GetAliasPath returns a reference, so the empty text for an unknown alias needs an object that
// outlives the call.
const std::string kNoAlias;

// Alias names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b) { return ascii::equal_fold(a, b); }

}  // namespace

Host::Host(Services& services, std::filesystem::path work, std::filesystem::path priv, HostSettings settings)
    : services_(services), store_memory_(new_store_memory()), settings_(std::move(settings)) {
  // A host-wide environment replaces the ones given separately for the stores and the undo, so
  // both see the same one.
  if (settings_.env) settings_.store.env = settings_.undo.env = settings_.env;
  // The texts are taken before the lines below move the paths away.
  std::string work_text = work.string(), priv_text = priv.string();
  aliases_.push_back({"WORK", std::move(work), std::move(work_text), nullptr});
  aliases_.push_back({"PRIV", std::move(priv), std::move(priv_text), nullptr});
}

// The result points into aliases_, so it holds only until the next alias is appended. Both add
// functions look a name up here before they append, so no two entries differ by case alone, and
// the exact pass never hides another match.
const Host::Alias* Host::find_alias(std::string_view name) const {
  for (const Alias& a : aliases_)  // the name as it was registered is the usual case
    if (a.name == name) return &a;
  for (const Alias& a : aliases_)
    if (same_name(a.name, name)) return &a;
  return nullptr;
}

bool Host::addAlias(std::string_view name, std::string_view type, std::string_view dir) {
  if (name.empty() || !same_name(type, "Standard")) return false;
  std::error_code ec;
  // An empty directory text is the root of the file system (the alias of a form file that
  // lies in "/").
  std::filesystem::path p = dir.empty() ? std::filesystem::path("/") : std::filesystem::path(dir);
  // With an error code passed in, a folder that is missing or cannot be looked at makes the call
  // return false instead of throwing.
  if (!std::filesystem::is_directory(p, ec)) return false;
  // The text stays as it was given: for an empty directory text, dir is "/" while GetAliasPath
  // still answers "".
  Alias entry{std::string(name), p, std::string(dir), nullptr};
  if (const Alias* a = find_alias(name)) {
    // A name registered again takes over its old place, new spelling and kind included.
    aliases_[static_cast<size_t>(a - aliases_.data())] = std::move(entry);
  } else {
    aliases_.push_back(std::move(entry));
  }
  return true;
}

Status Host::addServerAlias(std::string_view name, std::string_view uri, std::shared_ptr<ServerDriver> driver) {
  if (name.empty()) return Status::error("a server alias needs a name");
  if (Status s = check_server_uri(uri); !s) return s;
  if (!driver) return Status::error("no driver for the server alias " + text::in_quotes(name));
  // A server entry has no folder; its text is the URI, and the non-null driver is what marks it as
  // a server in the lookups below.
  Alias entry{std::string(name), {}, std::string(uri), std::move(driver)};
  if (const Alias* a = find_alias(name)) {
    aliases_[static_cast<size_t>(a - aliases_.data())] = std::move(entry);
  } else {
    aliases_.push_back(std::move(entry));
  }
  return Status::ok();
}

const std::string& Host::GetAliasPath(std::string_view name) const {
  const Alias* a = find_alias(name);
  return a ? a->text : kNoAlias;
}

// Example: for ":WORK:orders", end is 5, the alias is "WORK", rest is "orders", and the result is
// orders.db in the work folder. A name with an extension keeps it, and the file need not exist.
Result<std::filesystem::path> Host::resolve(std::string_view table_name) const {
  std::filesystem::path path;
  std::string_view rest = table_name;
  if (!table_name.empty() && table_name.front() == ':') {
    auto end = table_name.find(':', 1);
    if (end == std::string_view::npos) return Status::error(text::in_quotes(table_name) + " names no alias");
    const Alias* a = find_alias(table_name.substr(1, end - 1));
    if (!a) return Status::error("unknown alias \"" + std::string(table_name.substr(0, end + 1)) + "\"");
    rest = table_name.substr(end + 1);
    if (a->server) return Status::error(text::in_quotes(table_name) + " is a table on a server, not a table file");
    // Joining with an absolute path drops the left side, so ":WORK:/tmp/t" gives /tmp/t.db.
    path = a->dir / std::filesystem::path(std::string(rest));
  } else {
    std::filesystem::path p{std::string(rest)};
    path = p.is_absolute() ? p : find_alias("WORK")->dir / p;
  }
  // Tested before the extension is added, or ":WORK:" would become a file called ".db".
  if (rest.empty()) return Status::error("no table name given");
  if (!path.has_extension()) path += ".db";
  return path;
}

Result<TableRef> Host::resolve_table(std::string_view table_name) const {
  if (!table_name.empty() && table_name.front() == ':') {
    const auto end = table_name.find(':', 1);
    const Alias* a = end == std::string_view::npos ? nullptr : find_alias(table_name.substr(1, end - 1));
    // An unclosed or unknown alias falls through to resolve, which words the error.
    if (a && a->server) {
      auto name = a->server->resolve(a->text, table_name.substr(end + 1));
      if (!name) return name.status();
      TableRef ref;
      ref.server = a->server;
      ref.uri = a->text;
      ref.schema = std::move(name->first);
      ref.table = std::move(name->second);
      return ref;
    }
  }
  auto path = resolve(table_name);
  if (!path) return path.status();
  TableRef ref;
  ref.path = std::move(*path);
  return ref;
}

Result<std::pair<std::filesystem::path, std::string>> Host::resolve_pattern(std::string_view pattern) const {
  std::string_view rest = pattern;
  std::filesystem::path dir = find_alias("WORK")->dir;
  if (!pattern.empty() && pattern.front() == ':') {
    auto end = pattern.find(':', 1);
    if (end == std::string_view::npos) return Status::error(text::in_quotes(pattern) + " names no alias");
    const Alias* a = find_alias(pattern.substr(1, end - 1));
    if (!a) return Status::error("unknown alias in \"" + std::string(pattern) + "\"");
    if (a->server) return Status::error(text::in_quotes(pattern) + " names a server: only table files are listed");
    dir = a->dir;
    rest = pattern.substr(end + 1);
  }
  std::filesystem::path p{std::string(rest)};
  if (p.has_parent_path()) dir = p.is_absolute() ? p.parent_path() : dir / p.parent_path();
  return std::pair{dir, p.filename().string()};
}

namespace {

// mkdir -p, mode 0700: 0 or the errno of the failure.
int make_folders(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const std::filesystem::path parent = dir.parent_path();
  // The recursion ends at an existing folder, at the root (its own parent) or at the first part of
  // a relative path (empty parent).
  if (!parent.empty() && parent != dir && !dir.filename().empty())
    if (const int err = make_folders(parent); err != 0) return err;
  // EEXIST counts as success because another process may have made the folder since the stat
  // above.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

}  // namespace

// Mode 0700 is for folders made here; one that already exists keeps its mode.
Status make_private_folder(const std::filesystem::path& dir) {
  std::filesystem::path d = dir;  // "a/b/" is a/b
  while (d.has_relative_path() && !d.has_filename()) d = d.parent_path();
  if (const int err = make_folders(d); err != 0)
    return Status::error("the private folder " + dir.string() + " cannot be created: " + std::strerror(err) + ".");
  return Status::ok();
}

// A constructor returns nothing, so a failure is left in status_ for the holder to look at.
Host::PrivateLock::PrivateLock(const Host& host) {
  const std::filesystem::path dir = host.find_alias("PRIV")->dir;
  if (Status s = make_private_folder(dir); !s) {
    status_ = s;
    return;
  }
  // The lock is on the folder itself: it adds no file to it, and the tables in it are replaced
  // by renames, which a lock on one of them would not survive.
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    status_ = Status::error("the private folder " + dir.string() + " cannot be locked: " + std::strerror(errno) + ".");
    return;
  }
  // The call waits while another holder has the lock; a signal that cuts the wait short starts it
  // again.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

Host::PrivateLock::~PrivateLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

Status check_server_uri(std::string_view uri) {
  const std::string_view scheme = uri.substr(0, uri.find("://"));
  // Without "://" the scheme is the whole text, and the equal sizes refuse it before the substr
  // below could run past the end.
  if (scheme.size() == uri.size() ||
      !(ascii::equal_fold(scheme, "postgresql") || ascii::equal_fold(scheme, "postgres")))
    return Status::error("a server alias is a URI postgresql://[user@]host[:port]/database[?parameters]");
  const std::string_view rest = uri.substr(scheme.size() + 3);
  // The user part ends at the last '@' before the path; a ':' in it starts a password.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  // Example: in "user:pw@h:5432" the '@' is at 7 and the ':' before it marks a password; the one
  // before the port does not count.
  const size_t at = authority.rfind('@');
  bool password = at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
  const size_t query = rest.find('?');
  if (query != std::string_view::npos) {
    std::string_view params = rest.substr(query + 1);
    while (!params.empty()) {
      const std::string_view param = params.substr(0, params.find('&'));
      if (ascii::equal_fold(param.substr(0, param.find('=')), "password")) password = true;
      // The extra 1 skips the '&'; min covers the last parameter, which has none.
      params.remove_prefix(std::min(params.size(), param.size() + 1));
    }
  }
  if (password)
    return Status::error(
        "the URI holds a password, which a command line shows to every user of the machine: leave it out and put it "
        "in ~/.pgpass (or the file PGPASSFILE names), mode 0600");
  return Status::ok();
}

void Host::errorshow() {
  services_.error_show(last_error_.is_ok() ? std::string_view("No error.") : last_error_.message());
}

void Host::sndPlaySound(std::string_view path, int flags) { sndPlaySound(path, {}, flags); }

void Host::sndPlaySound(std::string_view dir, std::string_view file, int /*flags: always 1, asynchronous*/) {
  const std::string_view last = last_cue_text_;
  // The two parts are compared with the joined text of the last cue, so a repeat builds no string.
  // The size test comes first and keeps both substr calls in range.
  const bool repeats = !last_cue_path_.empty() && last.size() == dir.size() + file.size() &&
                       last.substr(0, dir.size()) == dir && last.substr(dir.size()) == file;
  if (repeats) {
    services_.replay_cue(last_cue_path_);
    return;
  }
  last_cue_text_.assign(dir).append(file);
  // The remembered text keeps its backslashes, as the next call will pass them; only the path is
  // rewritten.
  std::string p = last_cue_text_;
  std::replace(p.begin(), p.end(), '\\', '/');
  last_cue_path_ = std::filesystem::path(p);
  services_.play_cue(last_cue_path_);
}

}  // namespace fu
