// The text-case utility: the three case changes, with its own order of checks and messages
// before the edit, and frame handlers of its own.
#include "fu/frame/form.h"
#include "fu/frame/utility.h"

namespace fu::casefmt {
namespace {

using namespace fu::frame;

// Defines a form whose three buttons change the case of one field in a chosen table. A push
// reaches press, which reads both pickers, deals with a missing choice itself and otherwise opens
// the table and hands over to run_edit. Between pushes the picker handlers guard the same choices:
// the field picker holds back the focus while no table is chosen, and box turns red or gray.
// make_definition ties handlers to the object names of kObjects, so a renamed object must change
// in both places.
constexpr std::optional<Rgb> kNone = std::nullopt;

// The object table, in the order each container keeps. Geometry in twips.
constexpr ObjectRow kObjects[] = {
    {"Utility_Form", ObjClass::Form, "", 0, 0, 10620, 4425, "Utility Form"},
    {"thePage", ObjClass::Page, "Utility_Form", 0, 0, 10650, 4425},
    {"Upercase", ObjClass::Button, "thePage", 322, 1455, 2490, 735},
    {"#TEXT4", ObjClass::Text, "Upercase", 780, 247, 930, 240, "Uppercase"},
    {"#BUTTON5", ObjClass::Button, "thePage", 9307, 3674, 1155, 570},
    {"#TEXT6", ObjClass::Text, "#BUTTON5", 405, 165, 345, 240, "Exit"},
    {"LowerCase", ObjClass::Button, "thePage", 322, 315, 2490, 735},
    {"#TEXT8", ObjClass::Text, "LowerCase", 780, 247, 930, 240, "Lowercase"},
    {"box", ObjClass::Box, "thePage", 3660, 255, 6885, 1080, "", kGray},
    {"tablelistbox", ObjClass::Field, "box", 120, 555, 3360, 330, "", kGray},
    {"tableList", ObjClass::List, "tablelistbox", 3090, 15, 255, 300},
    {"#TEXT12", ObjClass::Text, "box", 120, 165, 3345, 330, "Table that should be worked with:"},
    {"#TEXT13", ObjClass::Text, "box", 3810, 165, 2925, 330, "Field that should be worked with:"},
    {"fieldlistbox", ObjClass::Field, "box", 3810, 555, 2910, 330, "", kGray},
    {"fieldList", ObjClass::List, "fieldlistbox", 2640, 15, 255, 300},
    {"#BUTTON16", ObjClass::Button, "thePage", 7282, 3569, 1590, 735},
    {"#TEXT17", ObjClass::Text, "#BUTTON16", 82, 247, 1425, 240, "Formating Utility", kNone, kRed},
    {"LowerCase1", ObjClass::Button, "thePage", 322, 2595, 2490, 735},
    {"#TEXT19", ObjClass::Text, "LowerCase1", 135, 247, 2220, 240, "First character uppercase"},
};

struct CaseButton {
  ConversionButton edit;
  // The Lowercase button reports "Table and Field" only when both choices are missing, and
  // then ends; the other two report it for any missing choice and go on.
  bool reports_only_both_missing;
};

constexpr CaseButton kButtons[] = {
    {.edit = {.object = "Upercase",
              .cue_at = CueAt::EveryRecord,
              .cue = "\\upper.wav",
              .change = &change_upper,
              .in_place = {InPlaceChange::Kind::Upper}},
     .reports_only_both_missing = false},
    {.edit = {.object = "LowerCase",
              .cue_at = CueAt::EveryRecord,
              .cue = "\\lower.wav",
              .change = &change_lower,
              .in_place = {InPlaceChange::Kind::Lower}},
     .reports_only_both_missing = true},
    {.edit = {.object = "LowerCase1",
              .cue_at = CueAt::EveryRecord,
              .cue = "\\firstcha.wav",
              .change = &change_first_capital,
              .in_place = {InPlaceChange::Kind::Capitalize}},
     .reports_only_both_missing = false},
};

// Works from copies of the picker values taken at the start, so the messages and the list
// rebuilding below cannot change which table and field this push is about.
void press(Event& e, const CaseButton& b) {
  Form& f = e.form;
  Host& host = f.host();
  const std::string table = f["tablelistbox"].value();
  const std::string field = f["fieldlistbox"].value();

  if (table.empty() || field.empty()) {
    // The missing-choice path.
    const bool both_missing = table.empty() && field.empty();
    // False only for LowerCase with exactly one choice missing. With a table that opens but no
    // field, LowerCase skips this message and shows just the field message, while Upercase shows
    // both.
    if (!b.reports_only_both_missing || both_missing) {
      tell(f, kTableAndFieldMissing);
      if (b.reports_only_both_missing) return;
    }
    // LowerCase with nothing chosen has already returned, so that push leaves the list as it was.
    rebuild_table_list(f, "box.tablelistbox.tableList",
                       [&] { host.msgInfo("Error", "Could not add tables together of DB and DBF."); });
    if (table.empty()) {
      tell(f, kTableMissing);
      f["box"].set_color(kRed);
      return;
    }
    // The table is known to be chosen here, so it is the field that is empty and the colour comes
    // out red.
    f["box"].set_color(!table.empty() && !field.empty() ? kGray : kRed);
    // Opened although nothing is edited: a table that does not open is reported in place of the
    // field message.
    TCursor tc(host);
    if (!open_or_report(f, tc, table, "Error",
                        "You must have a valid table!  You have to select a table name.  Start over again!"))
      return;
    tell(f, {"\\field.wav", "Field", "You need to select the field you wish to use."});
    return;
  }

  // The complete path.
  f["box"].set_color(kGray);
  TCursor tc(host);
  if (!open_or_report(f, tc, table, "Error",
                      "You blew it!  You have to enter the table name and field name.  Start over again!"))
    return;
  // The same field is given twice because this form has no destination picker: source and
  // destination are one.
  run_edit(f, tc, table, field, field, b.edit);
}

void field_picker_can_arrive(Event& e) {
  Form& f = e.form;
  if (f["tablelistbox"].value().empty()) {
    // Called before the messages, so the default processing is already ruled out while they are on
    // screen.
    e.disabledefault();
    play_cue(f, "\\table.wav");
    f.host().msgInfo("Table", " You need to select a table to work with first.");
    f.host().msgInfo("No table selected", "You must first select a table before you can select fields.");
    // Takes effect only after this handler is done, so the focus moves once both messages have
    // been shown.
    f["tablelistbox"].moveto();
    return;
  }
  e.dodefault();
}

void field_picker_depart(Event& e) {
  Form& f = e.form;
  // Runs first so that the test below reads the picker's value as the default processing leaves
  // it.
  e.dodefault();
  if (f["fieldlistbox"].value().empty()) {
    f["box"].set_color(kRed);
    f.host().msgInfo("Field", "A field must be selected for some of the utilities to work.");
    return;
  }
  f["box"].set_color(kGray);
}

void field_list_arrive(Event& e) {
  Form& f = e.form;
  // With an empty picker the list keeps the entries it has; otherwise it is filled from the form's
  // shared fieldArray.
  if (!f["fieldlistbox"].value().empty()) fill_list(e.self, f.fieldArray(), false);
}

FormDefinition make_definition() {
  FormDefinition d{"casefmt", kObjects, {}};
  // No default processing first and no second message: the default open runs after the handler.
  d.on("thePage", EventName::Open, [](Event& e) { startup(e, {false, ""}); });
  d.on("tablelistbox", EventName::NewValue, [](Event& e) { table_picker_new_value(e, true); });
  d.on("tablelistbox.tableList", EventName::Arrive, table_list_arrive);
  d.on("tablelistbox.tableList", EventName::KeyChar, ignore_keys);
  d.on("fieldlistbox", EventName::CanArrive, field_picker_can_arrive);
  d.on("fieldlistbox", EventName::NewValue, [](Event& e) { picker_new_value(e, PickerForm::Field); });
  d.on("fieldlistbox", EventName::Depart, field_picker_depart);
  d.on("fieldlistbox.fieldList", EventName::KeyChar, ignore_keys);
  d.on("fieldlistbox.fieldList", EventName::Arrive, field_list_arrive);
  bind_exit_and_welcome(d, "#BUTTON16");
  // b must stay a reference to the kButtons element: a by-value loop variable would be gone before
  // the first push, and the handler would read a dead object.
  for (const CaseButton& b : kButtons) d.on(b.edit.object, EventName::PushButton, [&b](Event& e) { press(e, b); });
  return d;
}

}  // namespace
}  // namespace fu::casefmt

FU_FORM_PLUGIN("casefmt", fu::casefmt::make_definition)
