#pragma once
// The form model: objects built from a form's object table, the values of its pickers and
// lists, the focus, and the event model that runs handlers around the host's default
// processing. Front ends turn a person's gestures into the gesture calls at the end of Form;
// both front ends share them, so both raise the same events in the same order.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fu/build_identity.h"
#include "fu/host/host.h"

namespace fu::frame {

enum class ObjClass { Form, Page, Box, Field, List, Button, Text };
std::string_view class_name(ObjClass c);  // "Form", "Page", ...

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
inline constexpr Rgb kGray{192, 192, 192};
inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kBlack{0, 0, 0};
// "Red", "Gray", "Black", or "(r, g, b)".
std::string color_name(Rgb c);

// One row of a form's object table. Geometry in twips (1440 an inch), relative to the
// container; the container is named by its name, which is unique among containers.
struct ObjectRow {
  std::string_view name;
  ObjClass cls = ObjClass::Text;
  std::string_view container;  // "" for the form itself
  int x = 0, y = 0, width = 0, height = 0;
  std::string_view text = {};          // a caption or label; the form's title
  std::optional<Rgb> color = {};       // Box and Field colour
  Rgb text_color = kBlack;             // Text
  std::optional<Rgb> background = {};  // Text; none is transparent
};

enum class EventName { Open, PushButton, CanArrive, Arrive, Depart, NewValue, KeyChar };
std::string_view event_name(EventName e);
enum class ErrorCode { None, CanNotArrive };

class Form;

class Object {
 public:
  Object(Form& form, const ObjectRow& row, Object* container);

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] ObjClass cls() const { return cls_; }
  [[nodiscard]] Object* container() const { return container_; }
  [[nodiscard]] const std::vector<Object*>& children() const { return children_; }
  [[nodiscard]] const ObjectRow& row() const { return row_; }
  // The name a person would use: a list is "picker.list", everything else its own name.
  [[nodiscard]] std::string path() const;
  [[nodiscard]] bool is_picker() const { return cls_ == ObjClass::Field; }
  [[nodiscard]] bool is_list() const { return cls_ == ObjClass::List; }

  // Field: the picker's value ("" when nothing is chosen). Assigning clears typed text that
  // was not yet taken, and raises no newValue.
  [[nodiscard]] const std::string& value() const { return value_; }
  void set_value(std::string v);
  // Field: what it shows, typed text included.
  [[nodiscard]] const std::string& shown() const { return pending_ ? *pending_ : value_; }
  [[nodiscard]] bool has_pending() const { return pending_.has_value(); }
  // Field: its one list.
  [[nodiscard]] Object* list() const;
  // Button: the text on it, as the user sees it ("Date from String (mmddyy)"); "" for none.
  [[nodiscard]] std::string_view caption() const;

  // Box, Field.
  [[nodiscard]] Rgb color() const { return color_; }
  void set_color(Rgb c);

  // List properties (entries count from 1; current 0 means none).
  [[nodiscard]] int count() const { return static_cast<int>(entries_.size()); }
  void set_count(int n);  // 0 removes every entry
  [[nodiscard]] int selection() const { return current_; }
  void set_selection(int k);  // k = count+1 first adds an empty entry at the end
  [[nodiscard]] std::string list_value() const;
  void set_list_value(std::string text);  // the text of the current entry
  [[nodiscard]] const std::vector<std::string>& entries() const { return entries_; }
  // `[\"TABLE\".FIELD]`: the entries become that field's values, one per record in table order.
  void set_data_source(std::string_view source);
  [[nodiscard]] const std::string& data_source() const { return data_source_; }

  // Gives the focus to this object once the event being handled is done.
  void moveto();

 private:
  friend class Form;
  Form& form_;
  const ObjectRow& row_;
  std::string name_;
  ObjClass cls_;
  Object* container_;
  std::vector<Object*> children_;
  Rgb color_ = kGray;
  std::string value_;
  std::optional<std::string> pending_;
  std::vector<std::string> entries_;
  int current_ = 0;
  std::string data_source_;
};

// The event record a handler gets as eventInfo.
struct EventInfo {
  explicit EventInfo(EventName n, Object* t = nullptr, Object* f = nullptr, Object* dest = nullptr, std::string c = {})
      : name(n), target(t), from(f), to(dest), ch(std::move(c)) {}
  EventName name = EventName::Open;
  Object* target = nullptr;
  Object* from = nullptr;  // MoveEvent: where the focus is (nullptr: the page)
  Object* to = nullptr;    // MoveEvent: where the user is going
  std::string ch;          // KeyEvent: the typed character (UTF-8)
  ErrorCode error = ErrorCode::None;
  void setErrorCode(ErrorCode c) { error = c; }
};

// What a handler is handed: its form, its object, the event record, and the two statements
// that steer the host's default processing.
class Event {
 public:
  Event(Form& f, Object& obj, EventInfo& info, const std::function<void()>& default_action)
      : form(f), self(obj), eventInfo(info), default_(default_action) {}
  Form& form;
  Object& self;
  EventInfo& eventInfo;

  // Runs the default processing now (once); what follows sees its result.
  void dodefault();
  // The default processing does not run at all; in keyChar this drops the character.
  void disabledefault();
  [[nodiscard]] bool default_done() const { return done_; }
  [[nodiscard]] bool default_disabled() const { return disabled_; }

 private:
  const std::function<void()>& default_;
  bool done_ = false;
  bool disabled_ = false;
};

using Handler = std::function<void(Event&)>;

struct Binding {
  std::string_view object;  // a name or dotted path
  EventName event;
  Handler handler;
};

// A form as a plug-in defines it: its object table and its handlers.
struct FormDefinition {
  std::string_view name;  // "datefmt"
  std::span<const ObjectRow> objects;
  std::vector<Binding> bindings;

  // Binds a handler. Handlers are wrapped so that no exception leaves the plug-in: one that
  // escapes a handler is shown through the error display and the handler ends.
  template <class F>
  void on(std::string_view object, EventName event, F&& f);
};

// Sees what the user would see: every colour assignment, every focus move, values, lists,
// drop-downs and the closing of the form.
class FormObserver {
 public:
  virtual ~FormObserver() = default;
  virtual void box_color(Object& /*box*/, Rgb /*c*/) {}
  virtual void focus_changed(Object* /*now: nullptr is the page*/) {}
  virtual void value_changed(Object& /*field*/) {}
  virtual void list_changed(Object& /*list*/) {}
  virtual void dropdown(Object& /*list*/, bool /*open*/) {}
  virtual void closed() {}
};

class Form {
 public:
  // `file_name` is the form's own file (GetFileName).
  Form(const FormDefinition& def, Host& host, std::string file_name);
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  Host& host() { return host_; }
  [[nodiscard]] std::string_view name() const { return def_.name; }
  [[nodiscard]] const std::string& GetFileName() const { return file_name_; }
  std::vector<std::string>& fieldArray() { return field_array_; }
  void set_observer(FormObserver* o) { observer_ = o; }
  FormObserver* observer() { return observer_; }

  // An object by name or dotted path ("tablelistbox.tableList"), without regard to case;
  // nullptr when none or more than one object matches.
  Object* find(std::string_view name_or_path);
  // Same, for handlers: the object must exist (a form's own names); aborts the handler otherwise.
  Object& operator[](std::string_view name_or_path);
  [[nodiscard]] const std::vector<std::unique_ptr<Object>>& objects() const { return objects_; }
  Object& root() { return *objects_.front(); }
  Object* page();

  [[nodiscard]] Object* focus() const { return focus_; }  // nullptr: the page
  [[nodiscard]] bool is_closed() const { return closed_; }
  // close(): the form closes; its handlers run no more.
  void close();

  // ---- Gestures: each is one user action, run through the event model. ----
  void open();                     // the form opens: the page's open event
  void focus_into(Object& field);  // moves the focus into a picker
  void leave();                    // moves the focus out, to the page
  void drop(Object& field);        // opens the picker's drop-down
  // Chooses an entry of the picker's drop-down (opening it first). False when no entry
  // holds `text`; true also when the drop-down was refused (nothing is chosen then).
  bool choose(Object& field, std::string_view text);
  void type(Object& target, std::string_view utf8_text);  // one keyChar per character
  void clear(Object& field);                              // deletes the picker's whole text
  void press(Object& button);

  // Raises `e` on `obj`: the handler (if any) and the default processing around it.
  ErrorCode raise(Object& obj, EventInfo& info, const std::function<void()>& default_action);

 private:
  friend class Object;
  Object* picker_of(Object* o) const;
  void set_focus(Object* o);
  void request_move(Object& o) { redirect_ = &o; }
  void move_focus(Object* target);
  void depart(Object& picker, Object* to);
  void close_dropdown();
  bool commit_pending(Object& field);
  void key(std::string ch);
  const Handler* handler(const Object& obj, EventName e) const;

  const FormDefinition& def_;
  Host& host_;
  std::string file_name_;
  std::vector<std::unique_ptr<Object>> objects_;
  struct Bound {
    const Object* object;
    EventName event;
    const Handler* handler;
  };
  std::vector<Bound> bound_;
  std::vector<std::string> field_array_;
  FormObserver* observer_ = nullptr;
  Object* focus_ = nullptr;
  Object* redirect_ = nullptr;
  bool closed_ = false;
  int depth_ = 0;
};

// ---- The plug-in contract ----
// A plug-in is a shared library that the host dlopens; its definition hands the host
// std::span, std::vector, std::function and std::string_view, and its handlers take the
// frame's classes by reference. That is C++ across a library boundary, with no stable ABI: a
// plug-in must come from the same build as the host (the same compiler, standard library,
// project version and options; see build_identity.h). The entry point says which build made it,
// and the host refuses a plug-in of any other build.
//
// The entry itself is plain C, so that any plug-in's entry can be read: `layout` names the shape
// of PluginEntry and changes only when its members do (3: the build identity replaced the
// hand-counted ABI version of layout 2).
inline constexpr uint32_t kPluginEntryLayout = 3;
struct PluginEntry {
  uint32_t layout;
  const char* build_identity;  // kBuildIdentity of the build that made the plug-in
  const char* name;
  // The form's definition; lives as long as the plug-in is loaded.
  const FormDefinition* (*definition)();
};
// Every form plug-in exports this one function.
using PluginEntryFn = const PluginEntry* (*)();
inline constexpr const char* kPluginEntrySymbol = "fmtutil_form_plugin";

void report_handler_failure(Form& form, std::string_view what);

// Defines a plug-in's entry point for the form that `make` (a function giving its
// FormDefinition) defines; the definition is made once, when the host first asks for it.
#define FU_FORM_PLUGIN(form_name, make)                                                                                \
  extern "C" __attribute__((visibility("default"))) const ::fu::frame::PluginEntry* fmtutil_form_plugin() {            \
    static const ::fu::frame::PluginEntry entry{::fu::frame::kPluginEntryLayout, ::fu::kBuildIdentity, form_name, [] { \
                                                  static const ::fu::frame::FormDefinition definition = make();        \
                                                  return &definition;                                                  \
                                                }};                                                                    \
    return &entry;                                                                                                     \
  }

template <class F>
void FormDefinition::on(std::string_view object, EventName event, F&& f) {
  bindings.push_back({object, event, [fn = std::forward<F>(f)](Event& e) {
                        try {
                          fn(e);
                        } catch (const std::exception& ex) {
                          report_handler_failure(e.form, ex.what());
                        } catch (...) {
                          report_handler_failure(e.form, "unknown failure");
                        }
                      }});
}

}  // namespace fu::frame
