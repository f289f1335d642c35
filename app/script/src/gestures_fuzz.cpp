// libFuzzer target: any bytes as a gesture script, each line read by parse_gesture against the
// real gesture table. A line read must name a row of the table, and the operands the row takes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fu/script/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view script(reinterpret_cast<const char*>(data), size);
  const auto table = fu::script::gestures();
  while (!script.empty()) {
    const size_t end = script.find('\n');
    const std::string_view line = script.substr(0, end);
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    auto g = fu::script::parse_gesture(line, table);
    if (!g || !*g) continue;
    const fu::script::Gesture& gesture = **g;
    if (gesture.row < table.data() || gesture.row >= table.data() + table.size()) std::abort();
    using fu::script::Operands;
    const Operands o = gesture.row->operands;
    // NAME for the rows that take one; TEXT for NameText, and never empty for Text (a table name).
    if ((o == Operands::Name || o == Operands::NameText) == gesture.name.empty()) std::abort();
    if (o != Operands::NameText && o != Operands::Text && !gesture.text.empty()) std::abort();
    if (o == Operands::Text && gesture.text.empty()) std::abort();
    // What a quoted TEXT reads back as is what quote() writes for it.
    auto back = fu::script::unquote(fu::script::quote(gesture.text), nullptr);
    if (!back || *back != gesture.text) std::abort();
  }
  return 0;
}
