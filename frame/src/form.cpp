/*
 * Builds a form's objects from a definition and turns user actions (focus into a field, drop a
 * list, choose, type, press) into events for the bound handlers. Each action goes through raise,
 * which runs the handler and then the default processing unless the handler ran or disabled it.
 * Typed text waits in a picker's pending_ until a depart or a press takes it into value_. Handlers
 * can leave a new target in redirect_, which the action that raised the event picks up afterwards.
 * Because a handler can close the form, the actions test closed_ again after raising.
 */
#include "fu/frame/form.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "fu/host/ascii.h"
#include "fu/host/cursor.h"
#include "fu/host/text.h"

namespace fu::frame {
namespace {

// Names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b) { return ascii::equal_fold(a, b); }

// The result has at least one part, so callers may use back(): "a.b" gives "a", "b", and an empty
// path gives one empty part.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The length of the UTF-8 sequence that starts with byte b (1 for a stray continuation byte).
size_t utf8_length(unsigned char b) {
  // Tested from the longest lead byte down, since each bound also admits the longer sequences:
  // 0xE2 fails the first test and gives 3.
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// For events without default processing of their own; a handler may still call dodefault(), which
// then does nothing.
const std::function<void()> kNoDefault = [] {};

}  // namespace

std::string_view class_name(ObjClass c) {
  switch (c) {
    case ObjClass::Form:
      return "Form";
    case ObjClass::Page:
      return "Page";
    case ObjClass::Box:
      return "Box";
    case ObjClass::Field:
      return "Field";
    case ObjClass::List:
      return "List";
    case ObjClass::Button:
      return "Button";
    case ObjClass::Text:
      return "Text";
  }
  return "Text";
}

std::string_view event_name(EventName e) {
  switch (e) {
    case EventName::Open:
      return "open";
    case EventName::PushButton:
      return "pushButton";
    case EventName::CanArrive:
      return "canArrive";
    case EventName::Arrive:
      return "arrive";
    case EventName::Depart:
      return "depart";
    case EventName::NewValue:
      return "newValue";
    case EventName::KeyChar:
      return "keyChar";
  }
  return "open";
}

std::string color_name(Rgb c) {
  if (c == kRed) return "Red";
  if (c == kGray) return "Gray";
  if (c == kBlack) return "Black";
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// ---- Object ----

Object::Object(Form& form, const ObjectRow& row, Object* container)
    : form_(form),
      row_(row),
      name_(row.name),
      cls_(row.cls),
      container_(container),
      color_(row.color.value_or(kGray)) {}

// A list is named through its container because several pickers can hold lists of the same name,
// such as fieldlistbox.fieldList and Destination.fieldList.
std::string Object::path() const {
  if (cls_ == ObjClass::List && container_) return container_->name_ + "." + name_;
  return name_;
}

Object* Object::list() const {
  for (Object* c : children_)
    if (c->cls_ == ObjClass::List) return c;
  return nullptr;
}

std::string_view Object::caption() const {
  for (const Object* c : children_)
    if (c->cls_ == ObjClass::Text && !c->row_.text.empty()) return c->row_.text;
  return {};
}

void Object::set_value(std::string v) {
  // Typed text not yet taken is dropped, so a later depart cannot put it over the value set here.
  // No newValue is raised.
  pending_.reset();
  value_ = std::move(v);
  if (form_.observer_) form_.observer_->value_changed(*this);
}

void Object::set_color(Rgb c) {
  color_ = c;
  if (form_.observer_ && cls_ == ObjClass::Box) form_.observer_->box_color(*this, c);
}

// Keeps current_ within 0..count(), where 0 means no current entry. A negative n empties the list;
// growing an empty list makes entry 1 current.
void Object::set_count(int n) {
  entries_.resize(static_cast<size_t>(std::max(n, 0)));
  current_ = std::min(current_, count());
  if (n > 0 && current_ == 0) current_ = 1;
  if (form_.observer_) form_.observer_->list_changed(*this);
}

void Object::set_selection(int k) {
  // Selecting one past the end appends an empty entry and makes it current, which is how fill_list
  // grows a list: with 2 entries, k = 3 adds the third. Other values outside 1..count() leave the
  // selection as it is.
  if (k == count() + 1) entries_.emplace_back();
  if (k >= 1 && k <= count()) current_ = k;
  if (form_.observer_) form_.observer_->list_changed(*this);
}

std::string Object::list_value() const { return current_ >= 1 ? entries_[current_ - 1] : std::string(); }

void Object::set_list_value(std::string text) {
  if (current_ < 1) return;
  entries_[current_ - 1] = std::move(text);
  if (form_.observer_) form_.observer_->list_changed(*this);
}

void Object::set_data_source(std::string_view source) {
  data_source_ = source;
  // The old entries go first, so a malformed reference or a table that does not open leaves the
  // list empty with nothing current.
  entries_.clear();
  current_ = 0;
  // A column reference: [ "TABLE" . FIELD ]
  std::string_view s = source;
  auto quote_end = s.size() >= 4 && s.front() == '[' && s[1] == '"' ? s.find('"', 2) : std::string_view::npos;
  if (quote_end != std::string_view::npos && quote_end + 2 < s.size() && s[quote_end + 1] == '.' && s.back() == ']') {
    std::string_view table = s.substr(2, quote_end - 2);
    // The 3 covers the closing quote, the dot and the bracket. For [":PRIV:answer.db".Name], 24
    // characters with quote_end at 17, the table is the 15 characters from 2 and the field the 4
    // characters from 19.
    std::string_view field = s.substr(quote_end + 2, s.size() - quote_end - 3);
    TCursor tc(form_.host());
    if (tc.open(table)) {
      tc.scan([&] {
        auto v = tc.get(field);
        entries_.push_back(v ? v->display() : std::string());
      });
    }
  } else {
    form_.host().set_last_error(Status::error(text::in_quotes(source) + " is not a column reference"));
  }
  if (!entries_.empty()) current_ = 1;
  if (form_.observer_) form_.observer_->list_changed(*this);
}

void Object::moveto() { form_.request_move(*this); }

// ---- Event ----

void Event::dodefault() {
  // Lets raise call this after every handler: a default the handler already ran is not repeated,
  // and a disabled one stays off. done_ is set before the call, so the default cannot start itself
  // again through the same event.
  if (done_ || disabled_) return;
  done_ = true;
  default_();
}

void Event::disabledefault() { disabled_ = true; }

void report_handler_failure(Form& form, std::string_view what) {
  form.host().services().error_show("The form met an internal failure: " + std::string(what));
}

// ---- Form ----

Form::Form(const FormDefinition& def, Host& host, std::string file_name)
    : def_(def), host_(host), file_name_(std::move(file_name)) {
  // A container's row must come before the rows of what lies in it, since only objects already
  // made are searched. Objects are held by pointer, so the container and child links stay valid
  // while objects_ grows.
  for (const ObjectRow& row : def.objects) {
    Object* container = nullptr;
    if (!row.container.empty()) {
      for (auto& o : objects_)
        if (same_name(o->name(), row.container)) container = o.get();
      if (!container)
        throw std::invalid_argument("object " + std::string(row.name) + " lies in unknown container " +
                                    std::string(row.container));
    }
    objects_.push_back(std::make_unique<Object>(*this, row, container));
    if (container) container->children_.push_back(objects_.back().get());
  }
  if (objects_.empty()) throw std::invalid_argument("a form needs objects");
  for (const Binding& b : def.bindings) {
    Object* o = find(b.object);
    if (!o) throw std::invalid_argument("handler bound to unknown object " + std::string(b.object));
    // Points at the handler inside the definition, so the definition's bindings must stay in place
    // for as long as the form is used.
    bound_.push_back({o, b.event, &b.handler});
  }
}

Object* Form::page() {
  for (auto& o : objects_)
    if (o->cls() == ObjClass::Page) return o.get();
  return objects_.front().get();
}

// Matches the last part against the object's name and the earlier parts, right to left, against
// its containers outward. A path may start at any level, so a bare name works while it is unique;
// two matches give null.
Object* Form::find(std::string_view name_or_path) {
  auto parts = split_path(name_or_path);
  Object* found = nullptr;
  for (auto& o : objects_) {
    if (!same_name(o->name(), parts.back())) continue;
    Object* anc = o->container();
    bool ok = true;
    for (size_t i = parts.size() - 1; i-- > 0;) {
      if (!anc || !same_name(anc->name(), parts[i])) {
        ok = false;
        break;
      }
      anc = anc->container();
    }
    if (!ok) continue;
    if (found) return nullptr;  // ambiguous
    found = o.get();
  }
  return found;
}

// Throws where find gives null, so an ambiguous name fails in the same way as an unknown one.
Object& Form::operator[](std::string_view name_or_path) {
  Object* o = find(name_or_path);
  if (!o) throw std::invalid_argument("the form has no object " + std::string(name_or_path));
  return *o;
}

const Handler* Form::handler(const Object& obj, EventName e) const {
  for (const Bound& b : bound_)
    if (b.object == &obj && b.event == e) return b.handler;
  return nullptr;
}

// Returns the error code the handler left in info, which is how a canArrive handler refuses. A
// closed form raises nothing, and a handler that closes the form also stops the default that would
// follow.
ErrorCode Form::raise(Object& obj, EventInfo& info, const std::function<void()>& default_action) {
  if (closed_) return ErrorCode::None;
  Event ev(*this, obj, info, default_action);
  if (const Handler* h = handler(obj, info.name)) {
    ++depth_;
    (*h)(ev);
    --depth_;
  }
  if (!closed_) ev.dodefault();
  return info.error;
}

void Form::close() {
  if (closed_) return;
  closed_ = true;
  if (observer_) observer_->closed();
}

// Maps a list to the picker holding it, so that a picker and its open list count as one place when
// a move decides whether a picker is being left.
Object* Form::picker_of(Object* o) const {
  if (!o) return nullptr;
  if (o->is_list()) return o->container();
  return o->is_picker() ? o : nullptr;
}

// Changes the focus without raising events; the observer hears that a drop-down closed before it
// hears of the new focus.
void Form::set_focus(Object* o) {
  if (focus_ == o) return;
  if (focus_ && focus_->is_list() && observer_) observer_->dropdown(*focus_, false);
  focus_ = o;
  if (observer_) observer_->focus_changed(o);
}

// True only when the typed text differs from the value, so retyping the same text causes no
// newValue. Raising that event is left to the caller.
bool Form::commit_pending(Object& field) {
  if (!field.pending_) return false;
  bool changed = *field.pending_ != field.value_;
  if (changed) field.value_.swap(*field.pending_);
  field.pending_.reset();
  if (!changed) return false;
  if (observer_) observer_->value_changed(field);
  return true;
}

void Form::depart(Object& picker, Object* to) {
  // The default processing takes the typed text as the value; newValue follows at once, so a
  // depart handler that runs dodefault() first sees both.
  EventInfo info{EventName::Depart, &picker, &picker, to};
  raise(picker, info, [&] {
    if (!commit_pending(picker)) return;
    EventInfo nv{EventName::NewValue, &picker};
    raise(picker, nv, kNoDefault);
  });
  picker.pending_.reset();  // typed text whose taking was disabled is dropped
}

// The host's move: canArrive on the target (which may refuse it or send the focus elsewhere),
// depart on the picker left, then arrive where the focus ends.
void Form::move_focus(Object* target) {
  if (closed_ || focus_ == target) return;
  Object* from = focus_;
  Object* dest = target;
  redirect_ = nullptr;
  if (target) {
    EventInfo ca{EventName::CanArrive, target, from, target};
    raise(*target, ca, kNoDefault);
    if (closed_) return;
    Object* r = std::exchange(redirect_, nullptr);
    // Only this error code keeps the focus where it was; a handler that merely disables the
    // default does not refuse the move.
    if (ca.error == ErrorCode::CanNotArrive) return;
    if (r) dest = r;
  }
  Object* leaving = picker_of(from);
  // Moving between a picker and its own list is not a departure. The depart handler runs while the
  // focus is still on the old object, and its redirect overrides the destination.
  if (leaving && leaving != picker_of(dest)) {
    depart(*leaving, dest);
    if (closed_) return;
    if (Object* r = std::exchange(redirect_, nullptr)) dest = r;
  }
  if (dest == from) return;
  set_focus(dest);
  if (dest) {
    EventInfo ar{EventName::Arrive, dest, from, dest};
    raise(*dest, ar, kNoDefault);
    if (Object* r = std::exchange(redirect_, nullptr); r && !closed_ && depth_ == 0) move_focus(r);
  }
}

void Form::close_dropdown() {
  if (focus_ && focus_->is_list()) set_focus(focus_->container());
}

void Form::open() {
  EventInfo info{EventName::Open, page()};
  raise(*page(), info, kNoDefault);
}

void Form::focus_into(Object& field) {
  // Going back from the open list to its own field just closes the list, with no canArrive, depart
  // or arrive.
  if (focus_ && focus_->is_list() && focus_->container() == &field) {
    close_dropdown();
    return;
  }
  move_focus(&field);
}

void Form::leave() { move_focus(nullptr); }

void Form::drop(Object& field) {
  if (closed_) return;
  Object* list = field.list();
  if (!list || focus_ == list) return;
  if (focus_ != &field) {
    move_focus(&field);
    // The field's own handlers may have refused the focus or sent it elsewhere; the list then
    // stays closed.
    if (focus_ != &field) return;
  }
  redirect_ = nullptr;
  EventInfo ca{EventName::CanArrive, list, &field, list};
  // Raised before the list is shown, so the handler can fill it first, as picker_list_can_arrive
  // does when the picker has no value.
  raise(*list, ca, kNoDefault);
  if (closed_) return;
  Object* r = std::exchange(redirect_, nullptr);
  if (ca.error == ErrorCode::CanNotArrive) return;
  if (r) {
    move_focus(r);
    return;
  }
  focus_ = list;
  if (observer_) {
    observer_->dropdown(*list, true);
    observer_->focus_changed(list);
  }
  EventInfo ar{EventName::Arrive, list, &field, list};
  raise(*list, ar, kNoDefault);
}

// False means the field has no list or the list has no such entry. A closed form or a refused
// drop-down gives true, although nothing was chosen.
bool Form::choose(Object& field, std::string_view text) {
  if (closed_) return true;
  Object* list = field.list();
  if (!list) return false;
  if (focus_ != list) {
    drop(field);
    if (focus_ != list) return true;  // the drop-down was refused: nothing is chosen
  }
  auto it = std::find(list->entries_.begin(), list->entries_.end(), text);
  if (it == list->entries_.end()) return false;
  list->current_ = static_cast<int>(it - list->entries_.begin()) + 1;
  if (observer_) observer_->list_changed(*list);
  field.pending_.reset();
  // Set before newValue is raised, because the handlers read the field's value. The event follows
  // even when the same entry is chosen again.
  field.value_ = std::string(text);
  if (observer_) observer_->value_changed(field);
  redirect_ = nullptr;
  EventInfo nv{EventName::NewValue, &field};
  raise(field, nv, kNoDefault);
  if (closed_) return true;
  // The focus returns to the field only if the handler left it on the list.
  if (focus_ == list) set_focus(&field);
  if (Object* r = std::exchange(redirect_, nullptr)) move_focus(r);
  return true;
}

void Form::key(std::string ch) {
  Object* t = focus_;
  if (!t || closed_) return;
  redirect_ = nullptr;
  EventInfo info{EventName::KeyChar, t, t, t, ch};
  raise(*t, info, [&] {
    // Only a picker takes typed text. The first key continues from the value: with "AB", typing C
    // makes the pending text "ABC" while the value stays "AB" until it is taken.
    if (!t->is_picker()) return;
    // Appended in place: a long run of keys costs the length of its text, not its square.
    if (t->pending_)
      *t->pending_ += ch;
    else
      t->pending_ = t->value_ + ch;
    if (observer_) observer_->value_changed(*t);
  });
  if (Object* r = std::exchange(redirect_, nullptr); r && !closed_) move_focus(r);
}

void Form::type(Object& target, std::string_view text) {
  if (closed_) return;
  if (target.is_list()) {
    if (focus_ != &target && target.container()) drop(*target.container());
  } else if (focus_ != &target) {
    focus_into(target);
  }
  // Keys go where the focus is: a handler that moves the focus takes the rest of the text
  // there, as a keyboard would.
  for (size_t i = 0; i < text.size() && !closed_;) {
    // A whole UTF-8 character is sent as one key; the bound keeps a sequence cut off at the end of
    // the text from reading past it.
    size_t n = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
    key(std::string(text.substr(i, n)));
    i += n;
  }
}

void Form::clear(Object& field) {
  if (closed_) return;
  if (focus_ != &field) focus_into(field);
  if (focus_ != &field) return;
  // Only the pending text is emptied; the value follows when the field is departed or a button is
  // pressed.
  field.pending_ = std::string();
  if (observer_) observer_->value_changed(field);
}

void Form::press(Object& button) {
  if (closed_) return;
  // Closing the list first puts the focus back on its picker, so the next step finds any typed
  // text there. A press raises no depart, so that text is taken here, and newValue runs before the
  // button's handler reads the fields.
  close_dropdown();
  if (focus_ && focus_->is_picker() && commit_pending(*focus_)) {
    EventInfo nv{EventName::NewValue, focus_};
    raise(*focus_, nv, kNoDefault);
  }
  if (closed_) return;
  redirect_ = nullptr;
  host_.set_action(std::string(name()), button.name(), std::string(button.caption()));
  EventInfo info{EventName::PushButton, &button};
  raise(button, info, kNoDefault);
  if (Object* r = std::exchange(redirect_, nullptr); r && !closed_) move_focus(r);
}

}  // namespace fu::frame
