#include "fu/frame/utility.h"

#include <algorithm>
#include <initializer_list>

#include "fu/host/value_functions.h"

namespace fu::frame {

// ---- Cues and tones ----

void play_cue(Form& f, std::string_view cue) { f.host().sndPlaySound(f.host().GetAliasPath("FmtHome"), cue, 1); }

void open_failure_tones(Form& f) {
  f.host().sound(880, 75);
  f.host().sound(440, 75);
}

// ---- Start-up ----

std::vector<std::string> break_apart(std::string_view s, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t at = s.find(separator, start);
    pieces.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

std::string home_directory(std::string_view file_name, char separator) {
  // Without a separator the loop runs no times: the whole name.
  std::vector<std::string> parts = break_apart(file_name, separator);
  std::string dir = parts[0];
  for (size_t k = 1; k + 1 < parts.size(); ++k) dir += separator + parts[k];
  return dir;
}

void startup(Event& e, const Startup& s) {
  Form& f = e.form;
  if (s.default_first) e.dodefault();
  if (!f.host().addAlias("FmtHome", "Standard", home_directory(f.GetFileName(), kPathSeparator))) f.host().Beep();
  play_cue(f, "\\backup.wav");
  f.host().msgInfo(":Please backup your table:",
                   "Be sure you want to make the changes to table you select.  The table you select will be modified "
                   "directly.  You will get no further messages!");
  if (!s.red_box_text.empty()) f.host().msgInfo("RED BOX", s.red_box_text);
}

void exit_button(Event& e) {
  e.form["box"].set_color(kGray);
  play_cue(e.form, "\\exit.wav");
  e.form.close();
}

void welcome_button(Event& e) {
  play_cue(e.form, "\\wformat.wav");
  e.form.host().msgInfo("Welcome", "This is a sample field formating utility.");
}

// ---- Table picker ----

void rebuild_table_list(Form& f, std::string_view list_path, const std::function<void()>& on_add_failure) {
  Host& host = f.host();
  bool added = false, report = false;
  {
    // Other forms rebuild the same private tables: the lists are written, and read below, under
    // the private folder's lock. The failure handler (a message) runs without it.
    Host::PrivateLock lock(host);
    FileSystem fs(host);
    Status first = fs.enumFileList(":WORK:*.db", ":PRIV:answer.db");
    Status second = fs.enumFileList(":WORK:*.dbf", ":PRIV:deleted.db");
    Table t(host);
    t.attach(":PRIV:deleted.db");
    added = t.add(":PRIV:answer", true, false).is_ok();
    // The error display tells the first failure, which the others follow from (a private
    // folder that cannot be written, rather than a deleted.db that is not there; a working
    // folder that cannot be read, which both listings meet).
    for (const Status* s : std::initializer_list<const Status*>{&lock.status(), &first, &second})
      if (!s->is_ok()) {
        host.set_last_error(*s);
        report = added;
        break;
      }
  }
  if (!added) {
    on_add_failure();
    // Without the private tables (a private folder that cannot be made or written) the list
    // still offers the working folder's tables, in the order the private tables hold them.
    FileSystem fs(host);
    std::vector<std::string> names;
    for (const char* pattern : {":WORK:*.db", ":WORK:*.dbf"})
      if (auto found = fs.file_names(pattern)) names.insert(names.end(), found->begin(), found->end());
    fill_list(f[list_path], names, !names.empty());
    return;
  }
  // The lists were made, empty, from a working folder that cannot be read: the host's report.
  if (report) host.errorshow();
  Host::PrivateLock lock(host);
  f[list_path].set_data_source(kTableListSource);
}

void table_list_arrive(Event& e) {
  Form& f = e.form;
  Object& table = f["tablelistbox"];
  Object& field = f["fieldlistbox"];
  if (!field.value().empty() && !table.value().empty()) return;
  rebuild_table_list(f, "tablelistbox.tableList", [&] { f.host().errorshow(); });
  f["box"].set_color(!table.value().empty() && !field.value().empty() ? kGray : kRed);
}

void ignore_keys(Event& e) { e.disabledefault(); }

void table_picker_new_value(Event& e, bool fill_field_list) {
  Form& f = e.form;
  e.dodefault();
  Object& list = f["fieldlistbox.fieldList"];
  list.set_count(0);
  const std::string table = f["tablelistbox"].value();
  TCursor tc(f.host());
  if (!table.empty()) {
    if (tc.open(table)) {
      tc.enumFieldNames(f.fieldArray());
      f["fieldlistbox"].set_value("");
    } else {
      // The host's report of a chosen table that does not open: the reason, once, through the
      // error display (the field list stays empty, as the form's own handlers expect).
      f.host().errorshow();
    }
  }
  if (fill_field_list) fill_list(list, f.fieldArray(), false);
}

// ---- Field pickers and the box ----

void fill_list(Object& list, const std::vector<std::string>& names, bool select_first) {
  list.set_count(0);
  for (size_t x = 1; x <= names.size(); ++x) {
    list.set_selection(static_cast<int>(x));
    list.set_list_value(names[x - 1]);
  }
  if (select_first) list.set_selection(1);
}

void picker_can_arrive(Event& e) {
  if (e.form["tablelistbox"].value().empty()) {
    e.disabledefault();
    return;
  }
  e.dodefault();
}

void picker_list_can_arrive(Event& e) {
  Form& f = e.form;
  if (f["tablelistbox"].value().empty()) {
    e.disabledefault();
    e.eventInfo.setErrorCode(ErrorCode::CanNotArrive);
    play_cue(f, "\\table.wav");
    f.host().msgInfo("No table selected", "You must first select a table before you can select fields.");
    return;
  }
  e.dodefault();
  if (e.self.container() && e.self.container()->value().empty()) fill_list(e.self, f.fieldArray(), true);
}

void picker_key_char(Event& e) {
  Form& f = e.form;
  e.disabledefault();
  if (f["tablelistbox"].value().empty()) {
    f.host().msgInfo("A table name is required", "You must enter a table name before you try to select a field.");
    f["tablelistbox"].moveto();
    return;
  }
  f.host().msgInfo("Field selection", "You must select a field from those listed.");
}

namespace {

// Whether a required field choice is missing, as the date form (field and destination) or
// the field form (field alone) counts it.
bool field_choice_missing(Form& f, PickerForm form) {
  if (f["fieldlistbox"].value().empty()) return true;
  return form == PickerForm::Date && f["Destination"].value().empty();
}

}  // namespace

void picker_new_value(Event& e, PickerForm form) {
  e.form["box"].set_color(field_choice_missing(e.form, form) ? kRed : kGray);
}

void picker_depart(Event& e, PickerForm form) {
  Form& f = e.form;
  e.dodefault();
  const bool is_destination = &e.self == f.find("Destination");
  const bool missing = is_destination ? field_choice_missing(f, form) : e.self.value().empty();
  if (!missing) {
    f["box"].set_color(kGray);
    return;
  }
  f["box"].set_color(kRed);
  if (f["tablelistbox"].value().empty()) {
    if (form == PickerForm::Date && !is_destination) f["tablelistbox"].moveto();
    return;
  }
  play_cue(f, "\\field.wav");
  f.host().msgInfo("Field", form == PickerForm::Date ? "All fields must be completed for some of the utilities to work."
                                                     : "A field must be selected for some of the utilities to work.");
}

// ---- Case changes ----

namespace {

// A text value's text through `map`, in place; anything else as it is, save binary data, which
// is refused as the first-character change refuses it: its bytes are no text to change the case
// of (a BLOB holding "\x89PNG" would become "\x89png").
Status map_text(Value& v, void (*map)(std::string&)) {
  if (v.isblank()) return Status::ok();
  if (v.type() == DataType::Binary) return Status::error("changing the case needs a text, not a Binary value");
  if (v.is_text()) map(v.text_to_change());
  return Status::ok();
}

}  // namespace

Status change_upper(Value& v) { return map_text(v, upper_in_place); }

Status change_lower(Value& v) { return map_text(v, lower_in_place); }

Status change_first_capital(Value& v) {
  if (v.isblank() || !v.is_text()) return Status::ok();
  if (v.type() == DataType::Binary) return format("CC", v).status();  // refused, as format says why
  return capitalize_in_place(v.text_to_change());                     // a String stays a String, a Memo a Memo
}

// ---- The guarded table edit ----

namespace {

// The type check of a button on the opened cursor; true when the edit may go on.
bool type_check_passes(TCursor& tc, const TypeCheck& check, std::string_view source, std::string_view target) {
  switch (check.kind) {
    case TypeCheck::Kind::None:
      return true;
    case TypeCheck::Kind::DestinationDataType: {
      // The destination's value in the record the cursor stands on after opening; a blank
      // value, and a table without records, answer with the field's own type.
      auto v = tc.get(target);
      return v && v->dataType() == check.data_type;
    }
    case TypeCheck::Kind::SourceFieldType: {
      std::string type = tc.fieldtype(source);
      return std::find(check.field_types.begin(), check.field_types.end(), type) != check.field_types.end();
    }
  }
  return false;
}

}  // namespace

void tell(Form& f, const Notice& n) {
  play_cue(f, n.cue);
  f.host().msgInfo(n.title, n.text);
}

bool open_or_report(Form& f, TCursor& tc, const std::string& table, std::string_view title, std::string_view text) {
  if (tc.open(table)) return true;
  open_failure_tones(f);
  f.host().msgInfo(title, text);
  return false;
}

void guarded_edit(Event& e, const ConversionButton& b) {
  Form& f = e.form;
  Host& host = f.host();
  const std::string table = f["tablelistbox"].value();
  const std::string field = f["fieldlistbox"].value();
  const bool with_destination = b.required == Required::TableFieldDestination;
  const std::string destination = with_destination ? f["Destination"].value() : std::string();

  // The completeness guard: the first report that applies, and nothing else happens.
  if (field.empty() && table.empty()) return tell(f, kTableAndFieldMissing);
  if (table.empty()) {
    f["box"].set_color(kRed);
    return tell(f, kTableMissing);
  }
  if (field.empty()) return tell(f, {"\\field.wav", "Field", "You need to select the Field you wish to use."});
  // Only the destination is missing: said in the same way as a missing field.
  if (with_destination && destination.empty())
    return tell(f, {"\\field.wav", "Destination", "You need to select the destination field you wish to change."});

  // Every choice is made: the box says so before the table is tried.
  f["box"].set_color(kGray);
  TCursor tc(host);
  if (!open_or_report(f, tc, table, "Could not open TABLE", "You have to enter a valid table name.  Start over again!"))
    return;
  // The button's type check runs on the opened table, before anything is changed.
  const std::string& target = with_destination ? destination : field;
  if (!type_check_passes(tc, b.check, field, target)) {
    host.msgInfo(b.check.title, b.check.text);
    return;
  }
  run_edit(f, tc, table, field, target, b);
}

void run_edit(Form& f, TCursor& tc, std::string_view table, std::string_view source, std::string_view target,
              const ConversionButton& b) {
  Host& host = f.host();
  if (b.cue_at == CueAt::BeforeEdit) play_cue(f, b.cue);
  tc.edit();
  if (b.cue_at == CueAt::AfterEdit) play_cue(f, b.cue);
  // Looked up once for the whole scan: the fields by position (an unknown one keeps its name,
  // so that each record reports it) and the cue's folder.
  const Result<size_t> from = tc.field_number(source);
  const Result<size_t> to = tc.field_number(target);
  const std::string& home = host.GetAliasPath("FmtHome");
  const bool in_place = b.in_place.kind != InPlaceChange::Kind::None && from && to;
  Value v;  // read into record after record, so that its text keeps its storage
  tc.scan([&] {
    if (b.cue_at == CueAt::EveryRecord) host.sndPlaySound(home, b.cue, 1);
    // The records the driver can change in place (most of them, in a table of ASCII text) skip
    // the Value path below; everything else (a blank, a refusal, other text) takes it.
    if (in_place && tc.change_in_place(b.in_place, *from, *to)) return;
    Status s = from ? tc.read(*from, v) : tc.get(source).status();
    if (!b.blank_title.empty() && s && v.isblank()) {
      host.msgInfo(b.blank_title, kBlankSkipped);
      return;
    }
    if (!s && from) {
      // The source could not be read: the refusal names the field whose value it is.
      tc.set(*from, Result<Value>(std::move(s)));
      return;
    }
    if (s) s = b.change(v);
    if (!to) {
      tc.set(target, s ? Result<Value>(v) : Result<Value>(std::move(s)));  // refused by name
    } else if (s) {
      tc.set(*to, v);
    } else {
      tc.set(*to, Result<Value>(std::move(s)));
    }
  });
  tc.close();
  // A scan the user stopped (or that could not read on) has said so and left the table as it
  // was: there is no changed table to show.
  if (tc.stopped()) return;
  TableView view(host);
  if (view.open(table)) {
    view.mark(target);
    view.wait();
    view.close();
  }
}

// ---- Bindings the forms share ----

void bind_exit_and_welcome(FormDefinition& d, std::string_view welcome) {
  d.on("#BUTTON5", EventName::PushButton, exit_button);
  d.on(welcome, EventName::PushButton, welcome_button);
}

void bind_pickers(FormDefinition& d, PickerForm form) {
  d.on("tablelistbox", EventName::NewValue, [](Event& e) { table_picker_new_value(e, false); });
  d.on("tablelistbox.tableList", EventName::KeyChar, ignore_keys);
  d.on("tablelistbox.tableList", EventName::Arrive, table_list_arrive);
  const std::string_view date_pickers[] = {"fieldlistbox", "Destination"};
  const std::span<const std::string_view> pickers(date_pickers, form == PickerForm::Date ? 2 : 1);
  for (std::string_view picker : pickers) {
    d.on(picker, EventName::Depart, [form](Event& e) { picker_depart(e, form); });
    d.on(picker, EventName::NewValue, [form](Event& e) { picker_new_value(e, form); });
    d.on(picker, EventName::CanArrive, picker_can_arrive);
    d.on(picker, EventName::KeyChar, picker_key_char);
  }
  d.on("fieldlistbox.fieldList", EventName::KeyChar, ignore_keys);
  d.on("fieldlistbox.fieldList", EventName::CanArrive, picker_list_can_arrive);
  if (form == PickerForm::Date) {
    d.on("Destination.fieldList", EventName::KeyChar, ignore_keys);
    d.on("Destination.fieldList", EventName::CanArrive, picker_list_can_arrive);
  }
}

void bind_conversion_buttons(FormDefinition& d, std::span<const ConversionButton> buttons) {
  for (const ConversionButton& b : buttons)
    d.on(b.object, EventName::PushButton, [&b](Event& e) { guarded_edit(e, b); });
}

}  // namespace fu::frame
