/*
 * Reads one script line into a row of the gesture table plus its operands, and holds the quoting
 * that scripts and transcripts share. parse_gesture works through the line with a view that
 * take_word shortens from the front; the row found then decides whether a name, a text, both or
 * nothing is read from what remains. Failures come back as a Status whose message shows unknown
 * words through quote_brief, so its length stays bounded. Nothing here keeps state between calls.
 */
#include "fu/script/gestures.h"

#include <cctype>
#include <utility>

#include "fu/host/ascii.h"
#include "fu/host/text.h"

namespace fu::script {
namespace {

using text::trim_left;

// The next blank-separated word of `s`; `s` is left after it.
std::string_view take_word(std::string_view& s) {
  s = trim_left(s);
  size_t end = s.find_first_of(" \t");
  std::string_view w = s.substr(0, end);
  // substr(npos) would throw, so the last word of a line needs its own case. For "  go now" the
  // word is "go" and " now" is left.
  s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  return w;
}

// TEXT: one quoted string with nothing after it, or else the rest of the line as it stands.
Result<std::string> text_of(std::string_view rest) {
  rest = trim_left(rest);
  if (rest.empty() || rest.front() != '"') return std::string(rest);
  std::string_view after;
  Result<std::string> q = unquote(rest, &after);
  // Blanks after the closing quote are allowed; anything else is refused rather than silently
  // dropped.
  if (q && !trim_left(after).empty()) return Status::error("text after the quoted string");
  return q;
}

const GestureRow* find_row(std::span<const GestureRow> table, std::string_view words) {
  for (const GestureRow& row : table)
    if (row.words == words) return &row;
  return nullptr;
}

// Whether some row's words begin with `first` and go on with a word of their own.
bool leads_rows(std::span<const GestureRow> table, std::string_view first) {
  // The blank must come right after `first`: "show" leads "show list", but "sho" does not. The
  // size test comes first because it keeps the index in range.
  for (const GestureRow& row : table)
    if (row.words.size() > first.size() && row.words.starts_with(first) && row.words[first.size()] == ' ') return true;
  return false;
}

}  // namespace

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not taken for control characters and the shift below
  // indexes kHex correctly.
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
        // Always two digits, because unquote reads at most two: a digit that follows in the text
        // is then not taken into the escape.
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

namespace {

// The part of `s` an error line shows, and what follows it there.
std::pair<std::string_view, std::string> cut_brief(std::string_view s) {
  if (s.size() <= kBriefBytes) return {s, {}};
  // `s` is longer than this, so s[n] exists: it is the first byte left out, and the cut moves back
  // while that byte continues a character.
  size_t n = kBriefBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // not inside a UTF-8 sequence
  return {s.substr(0, n), "... (" + std::to_string(s.size()) + " bytes)"};
}

}  // namespace

std::string brief(std::string_view s) {
  auto [shown, more] = cut_brief(s);
  return std::string(shown) + more;
}

// Cuts before quoting, so no escape is split and the limit counts raw bytes; the length note stays
// outside the quotes.
std::string quote_brief(std::string_view s) {
  auto [shown, more] = cut_brief(s);
  return quote(shown) + more;
}

// `rest` is set only on success, to what follows the closing quote; a caller passing null cannot
// tell whether anything followed.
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
    // A backslash as the last byte ends in the same error as a missing closing quote.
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
        // Takes one or two digits and leaves `i` on the last one, for the loop to step past.
        // "\x414" gives 4 * 16 + 1 = 65, "A", followed by a plain "4".
        while (n < 2 && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
          char h = s[++i];
          v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (fu::ascii::lower(h) - 'a' + 10));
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

Result<std::optional<Gesture>> parse_gesture(std::string_view line, std::span<const GestureRow> table) {
  line = trim_left(line);
  if (line.empty() || line.front() == '#') return std::optional<Gesture>();
  std::string_view rest = line;
  std::string words(take_word(rest));
  // A one-word row wins. Only if there is none, and the word begins longer rows, is a second word
  // taken: "show value pick" fails on "show", then matches "show value" and leaves " pick".
  const GestureRow* row = find_row(table, words);
  if (!row && leads_rows(table, words)) {
    const std::string_view second = take_word(rest);
    // Extends `words` itself, so the messages below name both words.
    if (!second.empty()) row = find_row(table, words += " " + std::string(second));
  }
  if (!row) return Status::error("unknown gesture " + quote_brief(words));

  Gesture g;
  g.row = row;
  if (row->operands == Operands::Text) {
    Result<std::string> text = text_of(rest);
    if (!text) return text.status();
    // Refuses a quoted empty string as well as a missing operand.
    if (text->empty()) return Status::error("\"" + words + "\" needs a table name");
    g.text = std::move(*text);
    return std::optional<Gesture>(std::move(g));
  }
  if (row->operands != Operands::None) {
    g.name = take_word(rest);
    if (g.name.empty()) return Status::error("\"" + words + "\" needs a name");
  }
  // The text may be empty here, unlike for Operands::Text: "choose pick" is accepted.
  if (row->operands == Operands::NameText) {
    Result<std::string> text = text_of(rest);
    if (!text) return text.status();
    g.text = std::move(*text);
  } else if (!trim_left(rest).empty()) {
    return Status::error("\"" + words +
                         (row->operands == Operands::None ? "\" takes nothing more" : "\" takes only a name"));
  }
  return std::optional<Gesture>(std::move(g));
}

}  // namespace fu::script
