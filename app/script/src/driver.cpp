#include "fu/script/driver.h"

#include <unistd.h>

#include <fstream>
#include <iostream>

#include "fu/host/bytes.h"
#include "fu/host/store.h"
#include "fu/host/undo.h"

namespace fu::script {
namespace {

// The transcript is written in pieces of this size (a conversion with a cue per record writes
// tens of megabytes); it is also flushed before anything that waits and at the end.
constexpr size_t kFlushAt = 1 << 20;

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The next blank-separated word of `s`; `s` is left after it.
std::string_view take_word(std::string_view& s) {
  s = trim_left(s);
  size_t end = s.find_first_of(" \t");
  std::string_view w = s.substr(0, end);
  s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  return w;
}

}  // namespace

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Result<std::string> unquote(std::string_view s, std::string_view* rest) {
  if (s.empty() || s.front() != '"') return Status::error("a quoted string must begin with \"");
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      if (rest) *rest = s.substr(i + 1);
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) break;
    switch (s[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '0':
        out += '\0';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      case 'x': {
        int v = 0, n = 0;
        while (n < 2 && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
          char h = s[++i];
          v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
          ++n;
        }
        if (n == 0) return Status::error("\\x needs hex digits");
        out += static_cast<char>(v);
        break;
      }
      default:
        return Status::error(std::string("unknown escape \\") + s[i]);
    }
  }
  return Status::error("the quoted string does not end");
}

void Transcript::line(std::string_view text) {
  buffer_.append(text);
  buffer_ += '\n';
  if (buffer_.size() >= kFlushAt) flush();
}

void Transcript::lines(std::string_view text) {
  buffer_.append(text);
  if (buffer_.size() >= kFlushAt) flush();
}

void Transcript::flush() {
  if (buffer_.empty()) return;
  std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
  std::fflush(out_);
  buffer_.clear();
}

// ---- HeadlessServices ----

HeadlessServices::HeadlessServices(Transcript& t, std::unique_ptr<sound::Player> player, std::string hold_message)
    : t_(t), player_(std::move(player)), hold_message_(std::move(hold_message)) {}

HeadlessServices::~HeadlessServices() = default;

void HeadlessServices::msg_info(std::string_view title, std::string_view text) {
  if (last_message_line_.empty() || !same_bytes(title, last_title_) || !same_bytes(text, last_text_)) {
    last_title_ = title;
    last_text_ = text;
    last_message_line_ = "message " + quote(title) + " " + quote(text) + "\n";
  }
  t_.lines(last_message_line_);
  if (!hold_message_.empty() && title == hold_message_) {
    // Held open, as a user who has not closed it yet: only a signal ends the process.
    t_.flush();
    for (;;) pause();
  }
}

void HeadlessServices::error_show(std::string_view text) { t_.line("error " + quote(text)); }

void HeadlessServices::beep() {
  t_.line("beep");
  if (player_) player_->beep();
}

void HeadlessServices::sound(int hz, int ms) {
  t_.line("tone " + std::to_string(hz) + " " + std::to_string(ms));
  if (player_) player_->tone(hz, ms);
}

void HeadlessServices::play_cue(const std::filesystem::path& path) {
  if (!same_bytes(path.native(), last_cue_) || last_cue_line_.empty()) {
    last_cue_ = path.native();
    last_cue_line_ = "sound " + quote(path.string()) + "\n";
  }
  t_.lines(last_cue_line_);
  if (player_) player_->play_cue(path);
}

void HeadlessServices::replay_cue(const std::filesystem::path& path) {
  if (last_cue_line_.empty()) return play_cue(path);
  t_.lines(last_cue_line_);
  if (player_) player_->play_cue(path);
}

void HeadlessServices::show_table(std::string_view name, TableStore& table) {
  t_.line("view " + quote(name) + " " + std::to_string(table.record_count()));
}

void HeadlessServices::box_color(frame::Object& /*box*/, frame::Rgb c) { t_.line("box " + frame::color_name(c)); }

void HeadlessServices::focus_changed(frame::Object* now) {
  t_.line("focus " + (now ? now->path() : form_ ? form_->page()->name() : std::string("thePage")));
}

void HeadlessServices::closed() { t_.line("closed"); }

// ---- The script ----

std::string undo_line(Host& host, std::string_view table) {
  auto path = host.resolve(table);
  undo::Outcome o;
  if (path) {
    o = undo::undo(*path, undo::Settings::from_environment(), table);
  } else {
    o.message = path.status().message();
  }
  switch (o.kind) {
    case undo::Outcome::Undone:
      return "undo " + quote(table) + " undone " + quote(o.button);
    case undo::Outcome::Redone:
      return "undo " + quote(table) + " redone " + quote(o.button);
    case undo::Outcome::Refused:
      break;
  }
  return "undo " + quote(table) + " refused " + quote(o.message);
}

int run_script(frame::Form& form, std::istream& script, Transcript& out, std::ostream& err) {
  form.open();
  std::string raw;
  for (int number = 1; !form.is_closed() && std::getline(script, raw); ++number) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string_view line = trim_left(raw);
    if (line.empty() || line.front() == '#') continue;
    auto fail = [&](const std::string& why) {
      out.flush();
      err << "script line " << number << ": " << why << "\n";
      return 2;
    };
    std::string_view rest = line;
    const std::string_view verb = take_word(rest);
    // TEXT: the rest of the line, or one quoted string.
    auto text_of = [&](std::string_view r, std::string& text) -> Status {
      r = trim_left(r);
      if (!r.empty() && r.front() == '"') {
        std::string_view after;
        auto q = unquote(r, &after);
        if (!q) return q.status();
        if (!trim_left(after).empty()) return Status::error("text after the quoted string");
        text = *q;
        return Status::ok();
      }
      text = std::string(r);
      return Status::ok();
    };
    auto object = [&](std::string_view name) -> frame::Object* { return name.empty() ? nullptr : form.find(name); };

    if (verb == "leave" || verb == "close") {
      if (!trim_left(rest).empty()) return fail("\"" + std::string(verb) + "\" takes nothing more");
      if (verb == "leave") {
        form.leave();
      } else {
        form.close();
      }
      continue;
    }
    if (verb == "show") {
      const std::string_view what = take_word(rest);
      const std::string_view name = take_word(rest);
      if (!trim_left(rest).empty()) return fail("unexpected text after show " + std::string(what));
      if (what == "box" && name.empty()) {
        frame::Object* box = form.find("box");
        out.line("= box " + (box ? frame::color_name(box->color()) : std::string("none")));
      } else if (what == "focus" && name.empty()) {
        out.line("= focus " + (form.focus() ? form.focus()->path() : form.page()->name()));
      } else if (what == "fieldArray" && name.empty()) {
        std::string l = "= fieldArray";
        for (const std::string& f : form.fieldArray()) l += " " + quote(f);
        out.line(l);
      } else if (what == "value") {
        frame::Object* o = object(name);
        if (!o || !o->is_picker()) return fail("unknown picker " + std::string(name));
        out.line("= value " + o->path() + " " + quote(o->shown()));
      } else if (what == "list") {
        frame::Object* o = object(name);
        if (o && o->is_picker()) o = o->list();
        if (!o || !o->is_list()) return fail("unknown list " + std::string(name));
        std::string l = "= list " + o->path() + " " + std::to_string(o->selection());
        for (const std::string& e : o->entries()) l += " " + quote(e);
        out.line(l);
      } else {
        return fail("unknown show " + std::string(what));
      }
      continue;
    }

    if (verb == "undo") {
      // The host's undo of the table's last conversion, outside the form: one line says what it did.
      std::string table;
      if (Status s = text_of(rest, table); !s) return fail(s.message());
      if (table.empty()) return fail("\"undo\" needs a table name");
      out.line(undo_line(form.host(), table));
      continue;
    }

    const std::string_view name = take_word(rest);
    frame::Object* o = object(name);
    if (!o) return fail("unknown object " + std::string(name));
    std::string text;
    if (Status s = text_of(rest, text); !s) return fail(s.message());
    const bool takes_text = verb == "choose" || verb == "type";
    if (!takes_text && !trim_left(rest).empty()) return fail("\"" + std::string(verb) + "\" takes only a name");

    if (verb == "press") {
      if (o->cls() != frame::ObjClass::Button) return fail(std::string(name) + " is not a button");
      form.press(*o);
    } else if (verb == "type") {
      if (!o->is_picker() && !o->is_list()) return fail(std::string(name) + " takes no typing");
      form.type(*o, text);
    } else {
      frame::Object* picker = o->is_list() ? o->container() : o;
      if (!picker || !picker->is_picker()) return fail(std::string(name) + " is not a picker");
      if (verb == "focus") {
        if (o->is_list()) {
          form.drop(*picker);
        } else {
          form.focus_into(*picker);
        }
      } else if (verb == "drop") {
        form.drop(*picker);
      } else if (verb == "choose") {
        if (!form.choose(*picker, text)) return fail("no entry " + quote(text) + " in " + picker->path());
      } else if (verb == "clear") {
        form.clear(*picker);
      } else {
        return fail("unknown gesture " + std::string(verb));
      }
    }
  }
  out.flush();
  return 0;
}

int run_headless(const core::Options& options) {
  Transcript transcript(stdout);
  std::unique_ptr<sound::Player> player;
  if (!options.audio.empty()) {
    const bool device = options.audio == "device";
    auto p = core::load_player(device ? sound::Backend::Device : sound::Backend::File,
                               device ? std::filesystem::path() : std::filesystem::path(options.audio),
                               core::default_plugin_dir());
    if (p) {
      player = std::move(*p);
    } else {
      std::cerr << "fmtutil: no sound: " << p.status().message() << "\n";
    }
  }
  HeadlessServices services(transcript, std::move(player), options.hold_message);

  auto plugin = core::Plugin::load(options.form, core::default_plugin_dir());
  if (!plugin) {
    std::cerr << "fmtutil: " << plugin.status().message() << "\n";
    return 1;
  }
  std::filesystem::path priv;
  if (options.priv) {
    priv = *options.priv;
  } else {
    auto p = core::default_private_dir();
    if (!p) {
      std::cerr << "fmtutil: " << p.status().message() << "\n";
      return 1;
    }
    priv = *p;
  }
  std::unique_ptr<core::Session> session;
  try {
    session = std::make_unique<core::Session>(**plugin, services, options.work, priv);
  } catch (const std::exception& e) {
    std::cerr << "fmtutil: the form does not load: " << e.what() << "\n";
    return 1;
  }
  services.set_form(&session->form());
  session->form().set_observer(&services);

  std::ifstream file;
  std::istream* in = &std::cin;
  if (*options.batch != "-") {
    file.open(*options.batch);
    if (!file) {
      std::cerr << "fmtutil: cannot read the script " << *options.batch << "\n";
      return 2;
    }
    in = &file;
  }
  int status = run_script(session->form(), *in, transcript, std::cerr);
  transcript.flush();
  return status;
}

}  // namespace fu::script
