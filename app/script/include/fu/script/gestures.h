#pragma once
// The gesture script's lines, read without a form: a table of gestures says what words each
// gesture takes, the parser turns one line into a Gesture (or a Status saying why it cannot be
// read), and the runner (driver.h) carries it out. Adding a gesture is one row of the runner's
// table.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fu/host/status.h"

namespace fu::script {

// A double-quoted string with C escapes (\" \\ \n \t \r, other control bytes as \xHH);
// bytes of 0x80 and above (UTF-8) stand as they are.
std::string quote(std::string_view s);
// How an error line shows a word or a text of the script: the whole of it up to kBriefBytes,
// else its first kBriefBytes or fewer (whole characters) and "... (N bytes)". quote_brief()
// quotes the part shown.
inline constexpr size_t kBriefBytes = 40;
std::string brief(std::string_view s);
std::string quote_brief(std::string_view s);
// Reads a quoted string at the start of `s`; gives the text and sets `rest` past it.
Result<std::string> unquote(std::string_view s, std::string_view* rest);

// What follows a gesture's words on its line.
enum class Operands {
  None,      // nothing
  Name,      // NAME: one word (an object name, a dotted path, a table name)
  NameText,  // NAME TEXT: TEXT the rest of the line after the blanks, or one quoted string
  Text,      // TEXT alone (a table name that may hold blanks), read as NameText reads its TEXT
};

class Runner;
struct Gesture;
// Carries a gesture out; an error is a script error (status 2) naming why.
using GestureFn = Status (*)(Runner& runner, const Gesture& g);

// One row of the gesture table: its words ("press", or "show value": a first word that several
// rows share, then a word of its own), its operands, and what carries it out.
struct GestureRow {
  std::string_view words;
  Operands operands = Operands::None;
  GestureFn run = nullptr;
};

// One line read: its row, and the operands it names.
struct Gesture {
  const GestureRow* row = nullptr;
  std::string name;  // Operands::Name and NameText
  std::string text;  // Operands::NameText and Text
};

// Reads one line of a script against `table`. Blank lines and lines beginning with `#` (after
// blanks) give nullopt. A line whose words no row holds is refused as an unknown gesture naming
// the word; missing or extra operands and broken quoted strings are refused too.
Result<std::optional<Gesture>> parse_gesture(std::string_view line, std::span<const GestureRow> table);

}  // namespace fu::script
