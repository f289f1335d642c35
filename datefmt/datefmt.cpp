// The date utility: builds dates from six- or eight-character text in six layouts, and fills
// numbers with leading zeros into a six-character text field.
#include <string>

#include "fu/frame/form.h"
#include "fu/frame/utility.h"
#include "fu/host/value_functions.h"

namespace fu::datefmt {
namespace {

using namespace fu::frame;

// Fills a destination field from a source field, either with a date cut out of text or with a
// six-character number padded with zeros. Each row of kButtons pairs a button with the type its
// destination must have and with a function that replaces one Value by its converted form. The
// frame's shared binders attach the pickers and buttons, so this code supplies only data tables
// and the two conversions. Either conversion returns a failed status before it touches the value.
constexpr std::optional<Rgb> kNone = std::nullopt;

// The object table, in the order each container keeps. Geometry in twips.
constexpr ObjectRow kObjects[] = {
    {"Utility_Form", ObjClass::Form, "", 0, 0, 10644, 4428, "Utility Form"},
    {"thePage", ObjClass::Page, "Utility_Form", 0, 0, 10650, 4425},
    {"#BUTTON5", ObjClass::Button, "thePage", 9307, 3674, 1155, 570},
    {"#TEXT6", ObjClass::Text, "#BUTTON5", 421, 177, 312, 216, "Exit", kNone, kRed},
    {"DateConversion", ObjClass::Button, "thePage", 118, 399, 2490, 507},
    {"#TEXT8", ObjClass::Text, "DateConversion", 129, 145, 2232, 216, "Date from String (mmddyy)"},
    {"box", ObjClass::Box, "thePage", 3708, 207, 6885, 1992, "", kGray},
    {"tablelistbox", ObjClass::Field, "box", 120, 555, 3360, 330, "", kGray},
    {"tableList", ObjClass::List, "tablelistbox", 3093, 12, 255, 306},
    {"#TEXT28", ObjClass::Text, "box", 120, 165, 3345, 330, "Table that should be worked with:"},
    {"#TEXT29", ObjClass::Text, "box", 3810, 165, 2925, 330, "Field1 that should be worked with:"},
    {"fieldlistbox", ObjClass::Field, "box", 3810, 555, 2910, 330, "", kGray},
    {"fieldList", ObjClass::List, "fieldlistbox", 2643, 12, 255, 306},
    {"#TEXT9", ObjClass::Text, "box", 3810, 1155, 2925, 330, "Destination field of modification:"},
    {"Destination", ObjClass::Field, "box", 3810, 1545, 2910, 330, "", kGray},
    {"fieldList", ObjClass::List, "Destination", 2643, 12, 255, 306},
    {"#BUTTON11", ObjClass::Button, "thePage", 7282, 3569, 1590, 735},
    {"#TEXT15", ObjClass::Text, "#BUTTON11", 123, 259, 1344, 216, "Formating Utility", kNone, kBlack, kGray},
    {"DateConversion1", ObjClass::Button, "thePage", 118, 906, 2490, 507},
    {"#TEXT13", ObjClass::Text, "DateConversion1", 129, 145, 2232, 216, "Date from String (ddmmyy)"},
    {"DateConversion2", ObjClass::Button, "thePage", 118, 1413, 2490, 507},
    {"#TEXT14", ObjClass::Text, "DateConversion2", 129, 145, 2232, 216, "Date from String (yymmdd)"},
    {"DateConversion3", ObjClass::Button, "thePage", 118, 1920, 2490, 507},
    {"#TEXT19", ObjClass::Text, "DateConversion3", 129, 145, 2232, 216, "Date from String (yyddmm)"},
    {"DateConversion4", ObjClass::Button, "thePage", 118, 2427, 2490, 507},
    {"#TEXT21", ObjClass::Text, "DateConversion4", 81, 145, 2328, 216, "Date from String (yy/dd/mm)"},
    {"DateConversion5", ObjClass::Button, "thePage", 118, 2934, 2490, 507},
    {"#TEXT23", ObjClass::Text, "DateConversion5", 81, 145, 2328, 216, "Date from String (yy/mm/dd)"},
    {"FillWithZeros", ObjClass::Button, "thePage", 118, 3441, 3486, 507},
    {"#TEXT25", ObjClass::Text, "FillWithZeros", 291, 145, 2904, 216, "Fill with leading zeros(6 digits total)"},
};

// datestring is always month/day/year; each layout takes the two characters of each part
// from its own positions of the source text.
template <int Month, int Day, int Year>
Status date_from_string(Value& v) {
  // Declared outside the choice below because text may point into it; a temporary string would be
  // gone before date_from_parts reads it.
  const std::string shown = v.is_text() ? std::string() : v.display();
  // For a text value this is a view into v itself, so v may be overwritten only after the parts
  // have been read.
  const std::string_view text = v.is_text() ? std::string_view(v.text()) : std::string_view(shown);
  // Positions count from 1 and each part is two characters wide: with 7, 4, 1 the text 99/31/12
  // gives month 12, day 31 and year 99.
  Result<Date> d = date_from_parts(text, Month, Day, Year);
  if (!d) return d.status();
  v = Value::date(*d);
  return Status::ok();
}

// Pads the number to seven characters and keeps the last six, so 42 ends as 000042. The result is
// text, which is why the button asks for a String destination.
Status fill_with_zeros(Value& v) {
  // numval of a number is that number: only text needs reading.
  Result<double> n = v.is_numeric() ? Result<double>(v.number()) : numval(v.display());
  // Text that numval cannot read ends here, with v still holding the source value.
  if (!n) return n.status();
  Result<std::string> seven = format("W7,EZ", Value::number(*n));
  if (!seven) return seven.status();
  v = Value::string(substr(*seven, 2, 6));
  return Status::ok();
}

// Looks at the destination only. The source needs no type check of its own, because
// date_from_string takes text as it is and other values through their display form.
constexpr TypeCheck kMustBeDate{.kind = TypeCheck::Kind::DestinationDataType,
                                .data_type = "Date",
                                .title = "Destination data type error",
                                .text = "Destination field is not of type Date."};
// data_type holds the type name to test for, String, while the message gives the user the table's
// word for it, Alpha.
constexpr TypeCheck kMustBeString{.kind = TypeCheck::Kind::DestinationDataType,
                                  .data_type = "String",
                                  .title = "Destination data type error",
                                  .text = "Destination field is not of type Alpha."};

// Passes one set of positions to both change and in_place, so the two descriptions of an edit
// cannot drift apart. They are template arguments because change holds only a function's address,
// with nowhere to keep them.
template <int Month, int Day, int Year>
constexpr ConversionButton date_button(std::string_view object) {
  return {.object = object,
          .required = Required::TableFieldDestination,
          .check = kMustBeDate,
          .change = &date_from_string<Month, Day, Year>,
          .in_place = {InPlaceChange::Kind::DateFromParts, Month, Day, Year},
          .blank_title = "Date error"};
}

// The arguments run month, day, year whatever the layout: yymmdd has its month at 3, its day at 5
// and its year at 1. The slashed layouts start their parts at 1, 4 and 7, stepping over the
// separators.
constexpr ConversionButton kButtons[] = {
    date_button<1, 3, 5>("DateConversion"),   // mmddyy
    date_button<3, 1, 5>("DateConversion1"),  // ddmmyy
    date_button<3, 5, 1>("DateConversion2"),  // yymmdd
    date_button<5, 3, 1>("DateConversion3"),  // yyddmm
    date_button<7, 4, 1>("DateConversion4"),  // yy/dd/mm
    date_button<4, 7, 1>("DateConversion5"),  // yy/mm/dd
    {.object = "FillWithZeros",
     .required = Required::TableFieldDestination,
     .check = kMustBeString,
     .change = &fill_with_zeros,
     .in_place = {InPlaceChange::Kind::ZeroFill},
     .blank_title = "Data error"},
};

FormDefinition make_definition() {
  FormDefinition d{"datefmt", kObjects, {}};
  d.on("thePage", EventName::Open, [](Event& e) {
    startup(e, {true,
                "Please fill in the appropriate information in the RED BOX before any of the buttons can be used to "
                "convert the data in your table."});
  });
  bind_exit_and_welcome(d, "#BUTTON11");
  // Two lists are named fieldList here, one in fieldlistbox and one in Destination, so a lookup
  // reaches either only by its dotted path.
  bind_pickers(d, PickerForm::Date);
  bind_conversion_buttons(d, kButtons);
  return d;
}

}  // namespace
}  // namespace fu::datefmt

FU_FORM_PLUGIN("datefmt", fu::datefmt::make_definition)
