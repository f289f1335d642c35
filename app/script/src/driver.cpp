/*
 * Plays a text script of user gestures on a form and writes what happens as transcript lines.
 * run_headless builds the player, the services and the session, connects the services to the form,
 * and hands the script to run_script. There each line is matched to a row of kGestures, whose
 * function drives the form through a Runner. What the form shows or sounds comes back through
 * HeadlessServices, which writes to the same Transcript as the Runner, so the lines keep the order
 * of events. That transcript is buffered and has to be flushed before a wait, an error message or
 * the end.
 */
#include "fu/script/driver.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fu/core/print.h"
#include "fu/host/bytes.h"
#include "fu/host/store.h"
#include "fu/host/undo.h"

namespace fu::script {
namespace {

// The transcript is written in pieces of this size (a conversion with a cue per record writes
// tens of megabytes); it is also flushed before anything that waits and at the end.
constexpr size_t kFlushAt = 1 << 20;

}  // namespace

void Transcript::line(std::string_view text) {
  buffer_.append(text);
  buffer_ += '\n';
  // Checked after the whole line is in, so a flush does not cut a line in two; the buffer may pass
  // the limit by the length of one text.
  if (buffer_.size() >= kFlushAt) flush();
}

void Transcript::lines(std::string_view text) {
  buffer_.append(text);
  if (buffer_.size() >= kFlushAt) flush();
}

// fflush follows the write so that a reader at the other end of a pipe gets the lines now, not
// when stdio's own buffer fills.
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
  // The test for an empty line tells "no message yet" from a first message whose title and text
  // are both empty, which would equal the initial strings.
  if (last_message_line_.empty() || title != last_title_ || text != last_text_) {
    last_title_ = title;
    last_text_ = text;
    last_message_line_ = "message " + quote(title) + " " + quote(text) + "\n";
  }
  t_.lines(last_message_line_);
  // An empty hold_message_ holds nothing, not even a message without a title.
  if (!hold_message_.empty() && title == hold_message_) {
    // Held open, as a user who has not closed it yet: only a signal ends the process.
    t_.flush();
    // pause() returns after a signal that was handled, hence the loop. No destructor runs from
    // here, which is why the flush comes first.
    for (;;) pause();
  }
}

void HeadlessServices::error_show(std::string_view text) { t_.line("error " + quote(text)); }

void HeadlessServices::beep() {
  t_.line("beep");
  // The player is null without --audio, or when the sound device could not be loaded; the
  // transcript line is written all the same.
  if (player_) player_->beep();
}

void HeadlessServices::sound(int hz, int ms) {
  t_.line("tone " + std::to_string(hz) + " " + std::to_string(ms));
  if (player_) player_->tone(hz, ms);
}

void HeadlessServices::play_cue(const std::filesystem::path& path) {
  last_cue_line_ = "sound " + quote(path.string()) + "\n";
  t_.lines(last_cue_line_);
  if (player_) player_->play_cue(path);
}

// The line is the last cue's and is not checked against `path`, so a caller must pass the path it
// last gave play_cue(). Before any cue there is no line to repeat, and this becomes a play_cue().
void HeadlessServices::replay_cue(const std::filesystem::path& path) {
  if (last_cue_line_.empty()) return play_cue(path);
  t_.lines(last_cue_line_);
  if (player_) player_->play_cue(path);
}

void HeadlessServices::show_table(std::string_view name, TableStore& table) {
  Result<uint64_t> n = table.record_count();
  // A failed count gives an error line in place of the view line.
  if (!n) return error_show(n.status().message());
  t_.line("view " + quote(name) + " " + std::to_string(*n));
}

void HeadlessServices::box_color(frame::Object& /*box*/, frame::Rgb c) { t_.line("box " + frame::color_name(c)); }

void HeadlessServices::focus_changed(frame::Object* now) {
  // With no object in focus the line names the page. The literal serves until set_form() has been
  // called.
  t_.line("focus " + (now ? now->path() : form_ ? form_->page()->name() : std::string("thePage")));
}

void HeadlessServices::closed() { t_.line("closed"); }

// ---- The script ----

// What a gesture is carried out on: the form, and the transcript that `show` prints to.
class Runner {
 public:
  Runner(frame::Form& f, Transcript& t) : form(f), out(t) {}
  frame::Form& form;
  Transcript& out;

  // The object a gesture names.
  Result<frame::Object*> object(const std::string& name) const {
    if (frame::Object* o = form.find(name)) return o;
    return Status::error("unknown object " + brief(name));
  }
  // The picker a gesture names: a picker, or the list of one.
  Result<frame::Object*> picker(const std::string& name) const {
    Result<frame::Object*> o = object(name);
    if (!o) return o;
    // A list stands for the picker that contains it, so a gesture may name either one. An object
    // that is neither ends in the error below.
    frame::Object* p = (*o)->is_list() ? (*o)->container() : *o;
    if (!p || !p->is_picker()) return Status::error(brief(name) + " is not a picker");
    return p;
  }
};

namespace {

Status run_focus(Runner& r, const Gesture& g) {
  // Looked up twice on purpose: the object as named decides between dropping the list and plain
  // focus, while the picker is what both calls act on.
  Result<frame::Object*> o = r.object(g.name);
  if (!o) return o.status();
  Result<frame::Object*> p = r.picker(g.name);
  if (!p) return p.status();
  // Focus into a list opens its drop-down.
  if ((*o)->is_list()) {
    r.form.drop(**p);
  } else {
    r.form.focus_into(**p);
  }
  return Status::ok();
}

Status run_drop(Runner& r, const Gesture& g) {
  Result<frame::Object*> p = r.picker(g.name);
  if (p) r.form.drop(**p);
  return p.status();
}

Status run_choose(Runner& r, const Gesture& g) {
  Result<frame::Object*> p = r.picker(g.name);
  if (!p) return p.status();
  // The error shows the entry cut to a brief length and the picker's full path, which may differ
  // from the name the script used.
  if (!r.form.choose(**p, g.text)) return Status::error("no entry " + quote_brief(g.text) + " in " + (*p)->path());
  return Status::ok();
}

Status run_clear(Runner& r, const Gesture& g) {
  Result<frame::Object*> p = r.picker(g.name);
  if (p) r.form.clear(**p);
  return p.status();
}

Status run_type(Runner& r, const Gesture& g) {
  Result<frame::Object*> o = r.object(g.name);
  if (!o) return o.status();
  // The object goes to type() as named, list or picker, and is not mapped to its picker as in the
  // gestures above.
  if (!(*o)->is_picker() && !(*o)->is_list()) return Status::error(brief(g.name) + " takes no typing");
  r.form.type(**o, g.text);
  return Status::ok();
}

Status run_press(Runner& r, const Gesture& g) {
  Result<frame::Object*> o = r.object(g.name);
  if (!o) return o.status();
  if ((*o)->cls() != frame::ObjClass::Button) return Status::error(brief(g.name) + " is not a button");
  r.form.press(**o);
  return Status::ok();
}

Status run_leave(Runner& r, const Gesture& /*g*/) {
  r.form.leave();
  return Status::ok();
}

Status run_close(Runner& r, const Gesture& /*g*/) {
  r.form.close();
  return Status::ok();
}

// A conversion is undone, and an undone one redone, so the same gesture twice can give "undone"
// and then "redone". A table that cannot be resolved sets the message alone and relies on a new
// Outcome being of kind Refused.
std::string undo_line(Host& host, std::string_view table) {
  // A table file or a server table (`:ALIAS:table`), as the table picker names it.
  auto ref = host.resolve_table(table);
  undo::Outcome o;
  if (ref) {
    o = undo::undo(*ref, host.undo_settings(), table);
  } else {
    o.message = ref.status().message();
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

// The host's undo of a table's last conversion, outside the form: one line says what it did.
Status run_undo(Runner& r, const Gesture& g) {
  // A refusal is a transcript line, not a script error, so the script goes on after it.
  r.out.line(undo_line(r.form.host(), g.text));
  return Status::ok();
}

Status show_box(Runner& r, const Gesture& /*g*/) {
  frame::Object* box = r.form.find("box");
  // The leading "= " marks an answer to a `show` gesture, apart from the "box" line that
  // box_color() writes when the event happens.
  r.out.line("= box " + (box ? frame::color_name(box->color()) : std::string("none")));
  return Status::ok();
}

Status show_focus(Runner& r, const Gesture& /*g*/) {
  r.out.line("= focus " + (r.form.focus() ? r.form.focus()->path() : r.form.page()->name()));
  return Status::ok();
}

Status show_field_array(Runner& r, const Gesture& /*g*/) {
  std::string l = "= fieldArray";
  // Each name is quoted, so one that holds blanks still reads as a single entry.
  for (const std::string& f : r.form.fieldArray()) l += " " + quote(f);
  r.out.line(l);
  return Status::ok();
}

Status show_value(Runner& r, const Gesture& g) {
  frame::Object* o = r.form.find(g.name);
  // Only the picker itself will do here; unlike Runner::picker(), this refuses the name of its
  // list.
  if (!o || !o->is_picker()) return Status::error("unknown picker " + brief(g.name));
  r.out.line("= value " + o->path() + " " + quote(o->shown()));
  return Status::ok();
}

Status show_list(Runner& r, const Gesture& g) {
  frame::Object* o = r.form.find(g.name);
  // A picker is replaced by its list, which may be null, so the check comes after this step. The
  // number printed first is the selection, then come the entries.
  if (o && o->is_picker()) o = o->list();
  if (!o || !o->is_list()) return Status::error("unknown list " + brief(g.name));
  std::string l = "= list " + o->path() + " " + std::to_string(o->selection());
  for (const std::string& e : o->entries()) l += " " + quote(e);
  r.out.line(l);
  return Status::ok();
}

// The gestures of docs/gestures.md.
constexpr GestureRow kGestures[] = {
    {"focus", Operands::Name, run_focus},
    {"leave", Operands::None, run_leave},
    {"drop", Operands::Name, run_drop},
    {"choose", Operands::NameText, run_choose},
    {"type", Operands::NameText, run_type},
    {"clear", Operands::Name, run_clear},
    {"press", Operands::Name, run_press},
    {"close", Operands::None, run_close},
    {"show box", Operands::None, show_box},
    {"show focus", Operands::None, show_focus},
    {"show value", Operands::Name, show_value},
    {"show list", Operands::Name, show_list},
    {"show fieldArray", Operands::None, show_field_array},
    {"undo", Operands::Text, run_undo},
};

}  // namespace

std::span<const GestureRow> gestures() { return kGestures; }

// The form is opened before the first line is read, so what opening prints heads the transcript
// even for an empty script.
int run_script(frame::Form& form, std::FILE* script, Transcript& out, std::FILE* err, std::string_view label) {
  form.open();
  Runner runner(form, out);
  // One line at a time, each carried out before the next is read (a script may come from a pipe
  // that waits on what the last line printed).
  struct Line {
    char* text = nullptr;
    size_t capacity = 0;
    // getline allocates and grows `text`; freeing it here covers each way out of the function.
    ~Line() { std::free(text); }
  } line;
  // Blank and comment lines count too, so the number in an error is the line's place in the
  // script.
  for (int number = 1; !form.is_closed(); ++number) {
    const ssize_t n = ::getline(&line.text, &line.capacity, script);
    if (n < 0) break;
    std::string_view raw(line.text, static_cast<size_t>(n));
    // The '\n' goes first and then a '\r', so scripts with CRLF line ends read the same; a last
    // line without a line end is accepted. `raw` points into the getline buffer and is good only
    // until the next read.
    if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    Result<std::optional<Gesture>> g = parse_gesture(raw, kGestures);
    // A line that cannot be read says why; one that fails names its gesture first.
    std::string why;
    if (!g) {
      why = g.status().message();
    } else if (*g) {
      if (Status s = (*g)->row->run(runner, **g); !s) why = std::string((*g)->row->words) + ": " + s.message();
    }
    if (!why.empty()) {
      // Flushed first so that the lines printed before the failure come ahead of the error when
      // both streams go to one place.
      out.flush();
      if (label.empty())
        core::print(err, "script line ", std::to_string(number), ": ", why, "\n");
      else
        core::print(err, label, ": ", why, "\n");
      return 2;
    }
  }
  out.flush();
  return 0;
}

int run_headless(const core::Options& options, std::FILE* script, std::string_view label) {
  // Declared before the services and the session, so it is destroyed after them and can still take
  // lines while they end.
  Transcript transcript(stdout);
  std::unique_ptr<sound::Player> player;
  if (!options.audio.empty()) {
    const bool device = options.audio == "device";
    auto p = core::load_player(device ? sound::Backend::Device : sound::Backend::File,
                               device ? std::filesystem::path() : std::filesystem::path(options.audio),
                               core::default_plugin_dir());
    if (p) {
      // A missing device costs only the sound: the run goes on with a null player after the
      // warning.
      player = std::move(*p);
    } else if (device) {
      core::print(stderr, "fmtutil: no sound: ", p.status().message(), "\n");
    } else {
      // The file asked for would not be written: nothing runs.
      core::print(stderr, "fmtutil: --audio: ", p.status().message(), "\n");
      return 1;
    }
  }
  HeadlessServices services(transcript, std::move(player), options.hold_message);

  auto started = core::start_session(options, services);
  if (!started) {
    core::print(stderr, "fmtutil: ", started.status().message(), "\n");
    return 1;
  }
  core::Session* session = started->session.get();
  // Both calls come before run_script opens the form, so that the events of opening reach the
  // transcript with the page's own name.
  services.set_form(&session->form());
  session->form().set_observer(&services);

  std::FILE* in = script ? script : stdin;
  // options.batch must hold a value when no stream is passed, since it is read here without a
  // check.
  if (!script && *options.batch != "-") {
    in = std::fopen(options.batch->c_str(), "re");
    if (!in) {
      core::print(stderr, "fmtutil: cannot read the script ", *options.batch, "\n");
      return 2;
    }
  }
  int status = run_script(session->form(), in, transcript, stderr, label);
  // Closes only a file opened above; standard input and the caller's stream stay open.
  if (in != stdin && in != script) std::fclose(in);
  transcript.flush();
  return status;
}

}  // namespace fu::script
