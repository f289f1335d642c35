// The field-formatting utility: upper case, lower case, a capital first letter in each word,
// and two ways of rounding a numeric field to two decimals.
#include "fu/frame/form.h"
#include "fu/frame/utility.h"
#include "fu/host/value_functions.h"

namespace fu::fieldfmt {
namespace {

using namespace fu::frame;

// Offers five edits of one field: three case changes and two roundings. kButtons gives each button
// its sound, the moment it plays, the function that changes a value and, for the roundings, the
// field types accepted; the frame's shared binders connect the rows and the pickers to the form.
// Both roundings go through the template rounded, which deals with blanks, other types and
// failures, and differ there only in the arithmetic passed to it.
constexpr std::optional<Rgb> kNone = std::nullopt;

// The object table, in the order each container keeps. Geometry in twips.
constexpr ObjectRow kObjects[] = {
    {"Utility_Form", ObjClass::Form, "", 0, 0, 10644, 4428, "Utility Form"},
    {"thePage", ObjClass::Page, "Utility_Form", 0, 0, 10650, 4425},
    {"Upercase", ObjClass::Button, "thePage", 142, 1022, 2490, 507},
    {"#TEXT4", ObjClass::Text, "Upercase", 783, 145, 924, 216, "Uppercase"},
    {"#BUTTON5", ObjClass::Button, "thePage", 9307, 3674, 1155, 570},
    {"#TEXT6", ObjClass::Text, "#BUTTON5", 421, 177, 312, 216, "Exit"},
    {"LowerCase", ObjClass::Button, "thePage", 142, 183, 2490, 507},
    {"#TEXT8", ObjClass::Text, "LowerCase", 783, 145, 924, 216, "Lowercase"},
    {"box", ObjClass::Box, "thePage", 3660, 255, 6885, 1080, "", kGray},
    {"tablelistbox", ObjClass::Field, "box", 120, 555, 3360, 330, "", kGray},
    {"tableList", ObjClass::List, "tablelistbox", 3093, 12, 255, 306},
    {"#TEXT28", ObjClass::Text, "box", 120, 165, 3345, 330, "Table that should be worked with:"},
    {"#TEXT29", ObjClass::Text, "box", 3810, 165, 2925, 330, "Field that should be worked with:"},
    {"fieldlistbox", ObjClass::Field, "box", 3810, 555, 2910, 330, "", kGray},
    {"fieldList", ObjClass::List, "fieldlistbox", 2643, 12, 255, 306},
    {"#BUTTON11", ObjClass::Button, "thePage", 7282, 3569, 1590, 735},
    {"#TEXT15", ObjClass::Text, "#BUTTON11", 123, 259, 1344, 216, "Formating Utility", kNone, kRed},
    {"LowerCase1", ObjClass::Button, "thePage", 142, 1861, 2490, 507},
    {"#TEXT19", ObjClass::Text, "LowerCase1", 177, 145, 2136, 216, "First character uppercase"},
    {"LowerCase2", ObjClass::Button, "thePage", 142, 2700, 2490, 507},
    {"#TEXT21", ObjClass::Text, "LowerCase2", 543, 145, 1404, 216, "Round to 2 digits"},
    {"LowerCase3", ObjClass::Button, "thePage", 142, 3539, 2490, 507},
    {"#TEXT23", ObjClass::Text, "LowerCase3", 261, 145, 1968, 216, "int ((x*100)+0.5)/100.00"},
};

// A number keeps its blank and its type; the result is the exact decimal, stored with the
// field's own decimals by the host.
template <Result<double> (*Rounding)(double)>
Status rounded(Value& v) {
  // Counts as success, so a blank or non-numeric value passes through unchanged instead of being
  // reported as a failure.
  if (v.isblank() || !v.is_numeric()) return Status::ok();
  // Rounding is a template argument, so each instance is an ordinary function whose address fits
  // the change member.
  Result<double> r = Rounding(v.number());
  if (!r) return r.status();
  // The type is read from the old value before the assignment replaces it; without it the rounded
  // number would lose, for example, its being money.
  v = Value::number(*r, v.type());
  return Status::ok();
}

// Fixes the decimals at two, because rounded expects a function of one argument: 3.14159 becomes
// 3.14.
Result<double> round_two(double x) { return fu::round(x, 2); }

// Differs from the next list by SHORT alone: LowerCase2 accepts such a field, LowerCase3 does not.
constexpr std::string_view kNumericOrMoney[] = {"NUMERIC", "SHORT", "NUMERIC FLOAT", "MONEY"};
constexpr std::string_view kNumeric[] = {"NUMERIC", "NUMERIC FLOAT", "MONEY"};

// Concerns the type of the source field in the table, while rounded tests each value it is given.
constexpr TypeCheck kMustBeNumericOrMoney{
    .kind = TypeCheck::Kind::SourceFieldType,
    .field_types = kNumericOrMoney,
    .title = "Wrong type",
    .text = "Your field is of the wrong type.  It must be numeric or curency for this button to work."};
constexpr TypeCheck kMustBeNumeric{
    .kind = TypeCheck::Kind::SourceFieldType,
    .field_types = kNumeric,
    .title = "Wrong type",
    .text = "Your field is of the wrong type.  It must be numeric for this button to work."};

// The sound goes with every record for the case changes, before the edit for LowerCase2 and after
// it for LowerCase3. By the formula on LowerCase3's caption, 1.237 gives 123.7, then 124.2, cut to
// 124, so 1.24. LowerCase2 names no in_place change and gives its rounding through change alone.
constexpr ConversionButton kButtons[] = {
    {.object = "Upercase",
     .cue_at = CueAt::EveryRecord,
     .cue = "\\upper.wav",
     .change = &change_upper,
     .in_place = {InPlaceChange::Kind::Upper}},
    {.object = "LowerCase",
     .cue_at = CueAt::EveryRecord,
     .cue = "\\lower.wav",
     .change = &change_lower,
     .in_place = {InPlaceChange::Kind::Lower}},
    {.object = "LowerCase1",
     .cue_at = CueAt::EveryRecord,
     .cue = "\\firstcha.wav",
     .change = &change_first_capital,
     .in_place = {InPlaceChange::Kind::Capitalize}},
    {.object = "LowerCase2",
     .check = kMustBeNumericOrMoney,
     .cue_at = CueAt::BeforeEdit,
     .cue = "\\round.wav",
     .change = &rounded<&round_two>},
    {.object = "LowerCase3",
     .check = kMustBeNumeric,
     .cue_at = CueAt::AfterEdit,
     .cue = "\\roundf.wav",
     .change = &rounded<&round_half_up_formula>,
     .in_place = {InPlaceChange::Kind::RoundHalfUp}},
};

FormDefinition make_definition() {
  FormDefinition d{"fieldfmt", kObjects, {}};
  d.on("thePage", EventName::Open, [](Event& e) {
    startup(e,
            {true, "Please fill in the appropriate information in the RED BOX before any of the buttons can be used."});
  });
  bind_exit_and_welcome(d, "#BUTTON11");
  bind_pickers(d, PickerForm::Field);
  // Rows are tied to buttons by object name, so each must be spelled as in kObjects, Upercase
  // included.
  bind_conversion_buttons(d, kButtons);
  return d;
}

}  // namespace
}  // namespace fu::fieldfmt

FU_FORM_PLUGIN("fieldfmt", fu::fieldfmt::make_definition)
