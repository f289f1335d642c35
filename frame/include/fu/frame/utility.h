#pragma once
// What the three forms share: cues, start-up, the Exit and welcome buttons, the table picker,
// the field pickers with the box, and the guarded table edit that every conversion button runs.
// A form's handlers are these procedures with the form's own parameters.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fu/frame/form.h"
#include "fu/host/cursor.h"
#include "fu/host/value.h"

namespace fu::frame {

// ---- Cues and tones ----
// Plays `cue` ("\backup.wav") from GetAliasPath("FmtHome"), looked up afresh each time.
void play_cue(Form& f, std::string_view cue);
// 880 Hz then 440 Hz, 75 ms each.
void open_failure_tones(Form& f);

// ---- Start-up ----
// BreakApart: the pieces between separators (empty pieces kept, so "/a/b" gives "", "a", "b").
std::vector<std::string> break_apart(std::string_view s, char separator);
// The directory of a form file: piece 1, then a separator and piece k for k = 2 .. n-1.
std::string home_directory(std::string_view file_name, char separator);
// The separator of this platform's paths.
inline constexpr char kPathSeparator = '/';

struct Startup {
  bool default_first = true;      // run the host's default open processing first
  std::string_view red_box_text;  // "" when the form shows no second message
};
void startup(Event& e, const Startup& s);

void exit_button(Event& e);
void welcome_button(Event& e);

// ---- Table picker ----
inline constexpr std::string_view kTableListSource = "[\":PRIV:answer.db\".Name]";
// Writes the .db and then the .dbf names of :WORK: into :PRIV:answer.db (by way of
// :PRIV:deleted.db) and binds the table list to them. `on_add_failure` runs when the
// append fails, before the list is bound; when only a listing failed (a working folder that
// cannot be read), the lists are empty and the host's error display says why.
void rebuild_table_list(Form& f, std::string_view list_path, const std::function<void()>& on_add_failure);
void table_list_arrive(Event& e);
void ignore_keys(Event& e);  // keyChar of a list: every key is dropped
// tablelistbox.newValue; with `fill_field_list` the field list is filled at once, the last
// entry current.
void table_picker_new_value(Event& e, bool fill_field_list);

// ---- Field pickers and the box ----
enum class PickerForm { Date, Field };
// Fills a list with `names` in order; with `select_first` the first entry ends current.
void fill_list(Object& list, const std::vector<std::string>& names, bool select_first);
void picker_can_arrive(Event& e);
void picker_list_can_arrive(Event& e);
void picker_key_char(Event& e);
void picker_new_value(Event& e, PickerForm form);
void picker_depart(Event& e, PickerForm form);

// ---- Case changes (shared by the field and text-case forms) ----
// A text value in upper case, in lower case, or with the first letter of each word capital;
// a blank stays blank and a value that is not text is left as it is.
Status change_upper(Value& v);
Status change_lower(Value& v);
Status change_first_capital(Value& v);

// ---- The guarded table edit ----
enum class Required { TableField, TableFieldDestination };
enum class CueAt { None, BeforeEdit, AfterEdit, EveryRecord };

struct TypeCheck {
  enum class Kind { None, DestinationDataType, SourceFieldType };
  Kind kind = Kind::None;
  std::string_view data_type = {};                     // DestinationDataType: "Date", "String"
  std::span<const std::string_view> field_types = {};  // SourceFieldType: accepted fieldtype names
  std::string_view title = {}, text = {};              // the message when the check fails
};

// The per-record change: turns the source value into the target field's new value, in place.
// A failure is a value the host refuses (reported when the cursor closes); v is then not stored.
using Change = Status (*)(Value& v);

// One conversion button: the variation points of the guarded edit.
struct ConversionButton {
  std::string_view object = {};
  Required required = Required::TableField;
  TypeCheck check = {};
  CueAt cue_at = CueAt::None;
  std::string_view cue = {};
  Change change = nullptr;
  // The same change as `change`, named for a driver that can make it on the record's bytes in
  // place (store.h); the records it does not take go through `change`.
  InPlaceChange in_place = {};
  std::string_view blank_title = {};  // non-empty: the blank-source skip with this message title
};

inline constexpr std::string_view kBlankSkipped =
    "This field was blank and the conversion of this record entry was skipped.";

// ---- What a press says when it cannot go on ----
// A cue and the message shown after it.
struct Notice {
  std::string_view cue, title, text;
};
// Plays the notice's cue, then shows its message.
void tell(Form& f, const Notice& n);
inline constexpr Notice kTableAndFieldMissing{"\\fie&tab.wav", "Table and Field",
                                              " You need to select a table and field to work with."};
inline constexpr Notice kTableMissing{"\\table.wav", "Table", "You must enter a table name."};
// Opens `table` on `tc`; when it does not open: the two failure tones, the message
// `title`/`text`, and false.
bool open_or_report(Form& f, TCursor& tc, const std::string& table, std::string_view title, std::string_view text);

// The whole press of a date or field form button.
void guarded_edit(Event& e, const ConversionButton& b);
// From the cue before the edit to the table view: `tc` is open on `table`; the target field is
// `target`, read from `source`. Used by guarded_edit and by the text-case form.
void run_edit(Form& f, TCursor& tc, std::string_view table, std::string_view source, std::string_view target,
              const ConversionButton& b);

// ---- Bindings the forms share ----
// The Exit button #BUTTON5 and the welcome button `welcome`.
void bind_exit_and_welcome(FormDefinition& d, std::string_view welcome);
// The table picker (its newValue; its list's arrive and keyChar) and the field pickers of the
// date and field forms (fieldlistbox, and Destination in the date form) with their lists.
void bind_pickers(FormDefinition& d, PickerForm form);
// Each button of `buttons` runs the guarded edit with its row.
void bind_conversion_buttons(FormDefinition& d, std::span<const ConversionButton> buttons);

}  // namespace fu::frame
