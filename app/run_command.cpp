// `fmtutil run`: one conversion from the shell, as the gesture script of its four gestures.
#include "run_command.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "fu/core/print.h"
#include "fu/core/session.h"
#include "fu/host/ascii.h"
#include "fu/script/driver.h"
#include "fu/script/gestures.h"

namespace fu::app {
namespace {

using core::print;

constexpr const char* kUsage =
    "usage: fmtutil run FORM TABLE FIELD BUTTON [--dest FIELD] [--work DIR] [--priv DIR] [--audio device|FILE.wav]\n"
    "                   [--codepage NAME] [--alias NAME=postgresql://...]\n"
    "       fmtutil run FORM --list    the buttons of FORM: their names and captions\n"
    "  chooses TABLE and FIELD (and the destination FIELD) in the form's pickers and presses BUTTON\n"
    "  (its name or its caption), printing the transcript of a gesture script; with --alias (more than\n"
    "  once, as the forms take it), TABLE may be :NAME:table on that server\n";

int usage_error(const std::string& why) {
  print(stderr, "fmtutil run: ", why, "\n", kUsage);
  return 2;
}

struct Button {
  std::string name, caption;
};

// The buttons of a form in the order of its object table; a caption is the text of the button's
// labels, one space apart.
std::vector<Button> buttons_of(const frame::FormDefinition& form) {
  // The buttons are gathered first because a label's row may stand before its button's. Two labels
  // "Lower" and "case" in one button make the caption "Lower case"; a text whose container is no
  // button is dropped.
  std::vector<Button> out;
  for (const frame::ObjectRow& row : form.objects)
    if (row.cls == frame::ObjClass::Button) out.push_back({std::string(row.name), {}});
  for (const frame::ObjectRow& row : form.objects) {
    if (row.cls != frame::ObjClass::Text || row.text.empty()) continue;
    for (Button& b : out)
      if (b.name == row.container) b.caption += (b.caption.empty() ? "" : " ") + std::string(row.text);
  }
  return out;
}

bool has_object(const frame::FormDefinition& form, std::string_view name) {
  return std::any_of(form.objects.begin(), form.objects.end(),
                     [&](const frame::ObjectRow& row) { return ascii::equal_fold(row.name, name); });
}

}  // namespace

// Sorts the arguments into words and options, loads the form to check the button and the
// destination, then writes the gestures as a script in memory and has run_headless play it.
int run_run_command(const std::vector<std::string>& args) {
  // Slot 0 waits for the form's name. "--batch" "-" names standard input as the script, but
  // run_headless prefers the stream it is passed below and leaves standard input unread.
  std::vector<std::string> words, options{"", "--batch", "-"};
  std::optional<std::string> dest;
  std::vector<std::string> server_aliases;  // the names --alias gives
  bool list = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      print(stdout, kUsage);
      return 0;
    }
    if (a == "--list") {
      list = true;
    } else if (a == "--dest" || a == "--work" || a == "--priv" || a == "--audio" || a == "--codepage" ||
               a == "--alias") {
      // The next argument is taken as the value even when it begins with '-'.
      if (i + 1 >= args.size() || args[i + 1].empty()) return usage_error(a + " needs a value");
      if (a == "--dest") {
        dest = args[++i];
      } else {
        if (a == "--alias") server_aliases.push_back(args[i + 1].substr(0, args[i + 1].find('=')));
        options.push_back(a);
        options.push_back(args[++i]);
      }
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return usage_error("no form named");
  // More than the three preset entries means that an option with a value was given.
  if (list && (words.size() != 1 || dest || options.size() > 3)) return usage_error("--list takes the form alone");
  if (!list && words.size() != 4) return usage_error("a form, a table, a field and a button are needed");

  auto plugin = core::Plugin::load(words[0], core::default_plugin_dir());
  if (!plugin) {
    print(stderr, "fmtutil run: ", plugin.status().message(), "\n");
    return 1;
  }
  const frame::FormDefinition& form = (*plugin)->definition();
  const std::vector<Button> buttons = buttons_of(form);
  if (list) {
    // With a longest name of 9 characters, one of 5 is followed by 6 blanks, so the captions line
    // up with at least 2 blanks before them.
    size_t width = 0;
    for (const Button& b : buttons) width = std::max(width, b.name.size());
    for (const Button& b : buttons)
      print(stdout, b.name, std::string(width + 2 - b.name.size(), ' '), script::quote(b.caption), "\n");
    return 0;
  }
  const std::string& wanted = words[3];
  // Of several matches the first in the object table wins.
  auto button = std::find_if(buttons.begin(), buttons.end(), [&](const Button& b) {
    return ascii::equal_fold(b.name, wanted) || ascii::equal_fold(b.caption, wanted);
  });
  if (button == buttons.end())
    return usage_error(words[0] + " has no button " + script::quote_brief(wanted) + " (fmtutil run " + words[0] +
                       " --list names them)");
  if (dest && !has_object(form, "Destination")) return usage_error(words[0] + " has no destination field");

  options[0] = words[0];
  auto parsed = core::parse_options(options);
  if (!parsed) return usage_error(parsed.status().message());
  if (Status s = core::check_options(*parsed); !s) {
    print(stderr, "fmtutil run: ", s.message(), "\n");
    return 2;
  }
  // A server table is not in the table list (it lists the working folder's files): it is typed
  // into the picker, as a user names it.
  const std::string& table = words[1];
  // For :PG:fu_menu.t the second colon is at 3 and the alias is PG. A name with a colon in front
  // whose alias was not given is chosen from the list, as a file's is.
  const size_t alias_end = table.starts_with(':') ? table.find(':', 1) : std::string::npos;
  const bool on_server = alias_end != std::string::npos &&
                         std::any_of(server_aliases.begin(), server_aliases.end(), [&](const std::string& a) {
                           return ascii::equal_fold(a, table.substr(1, alias_end - 1));
                         });
  // For names.dbf, NAME and the button LowerCase the lines are: choose tablelistbox "names.dbf",
  // choose fieldlistbox "NAME", press LowerCase. quote() escapes line ends, so a name cannot split
  // into two gestures.
  std::string script = on_server ? "clear tablelistbox\ntype tablelistbox " + script::quote(table) + "\nleave\n"
                                 : "choose tablelistbox " + script::quote(table) + "\n";
  script += "choose fieldlistbox " + script::quote(words[2]) + "\n";
  if (dest) script += "choose Destination " + script::quote(*dest) + "\n";
  // The object's name even when a caption was given, since `press` looks objects up by name.
  script += "press " + button->name + "\n";
  // The stream reads the string's own buffer, so `script` must stay unchanged until fclose.
  std::FILE* in = ::fmemopen(script.data(), script.size(), "r");
  if (!in) {
    print(stderr, "fmtutil run: no memory for the gestures\n");
    return 1;
  }
  const int status = script::run_headless(*parsed, in, "fmtutil run");
  // run_headless leaves open a stream it was given.
  std::fclose(in);
  return status;
}

}  // namespace fu::app
