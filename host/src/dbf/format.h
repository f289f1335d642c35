#pragma once
// The xBase DBF file layout: header and field descriptors, the byte forms of field values, and
// the code page of a table's text. Pure functions over bytes; no file access here.
//
// Layout (public xBase documentation): a 32-byte header (version, date of last update YYMMDD
// with YY = year - 1900, or the year modulo 100 as some writers keep it; record count u32 LE
// at 4, header length u16 LE at 8, record length u16 LE at 10, language driver id at 29), then
// 32-byte field descriptors (name 11 bytes NUL padded, type at 11, length at 16, decimal count
// at 17, field flags at 18 in the FoxPro family) ended by 0x0D; records follow at the header
// length, each a deletion flag ('*' deleted, ' ' live) and the fields in descriptor order.
#include <unicode/ucnv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fu/host/status.h"
#include "fu/host/store.h"
#include "fu/host/value.h"

namespace fu::dbf {

enum class Family { Level3, Level4, FoxPro };

struct Field {
  FieldInfo info;
  uint32_t offset = 0;  // of the field within the record (the flag byte is offset 0)
  bool hidden = false;  // a FoxPro system field (_NullFlags): kept, never shown
  int null_bit = -1;    // FoxPro nullable field: its bit in the null-flag field, else -1
};

struct Header {
  uint8_t version = 0;
  Family family = Family::Level3;
  uint32_t record_count = 0;  // records in the file, deleted ones included
  uint32_t header_length = 0;
  uint32_t record_length = 0;
  uint8_t language_driver = 0;
  std::vector<Field> fields;  // every descriptor, hidden ones too
  bool needs_memo = false;    // a field's values live in the memo file
  int null_flags = -1;        // index of the FoxPro null-flag field, -1 when there is none
};

// Parses and checks a header. `head` holds the file's first bytes (at least the whole header
// when the file has one); `file_size` is the size of the whole file. Every inconsistency
// (see the checks in the .cpp) is an error in plain words.
Result<Header> parse_header(std::string_view head, uint64_t file_size);

// The ICU converter name and the name shown to users ("cp437") of a code page; nullptr when the
// code page is not known.
struct CodePage {
  const char* icu = nullptr;
  const char* label = nullptr;
};
// By language driver id (header byte 29). Id 0 (no language driver) gives nullptr here: the
// table's .cpg file or its text decides (see the driver).
CodePage code_page_of(uint8_t language_driver);
// By the name a .cpg file holds, as GIS and office tools write it: "UTF-8", "65001", "1252",
// "ANSI 1252", "CP1252", "88591", "ISO-8859-1", "437", "OEM 866", "KOI8-R", ... (case, blanks,
// '-' and '_' do not matter).
CodePage code_page_named(std::string_view name);
inline constexpr CodePage kCp1252{"windows-1252", "cp1252"};
inline constexpr CodePage kUtf8{"UTF-8", "UTF-8"};

// What a scan of a table's text tells about UTF-8: text that is not UTF-8 was seen, or text
// beyond ASCII (valid UTF-8 so far) was.
struct Utf8Evidence {
  bool invalid = false;
  bool non_ascii = false;
  // Adds one text (a character field's bytes, or a field name). A sequence that a field's end
  // cuts short (followed only by padding) counts as valid: writers cut text on a byte.
  void add(std::string_view bytes);
  [[nodiscard]] bool is_utf8() const { return !invalid && non_ascii; }
};

// The length of the longest prefix of s that ends on a UTF-8 character boundary, leaving out a
// last sequence that s cuts short.
size_t utf8_whole_prefix(std::string_view s);

// Converts between a code page and UTF-8. Decoding replaces bytes that the code page does not
// define with U+FFFD (a UTF-8 text cut short by its field drops the cut character); encoding
// fails on any character the code page cannot hold, and on any text whose bytes would not read
// back as the same text. Printable ASCII is the same bytes in every code page listed here and is
// converted by copying; the ICU converter is opened by the first text
// that needs it. With a converter that cannot be opened, such a text neither decodes (an error,
// never "") nor encodes.
class Codec {
 public:
  static Result<Codec> open(CodePage cp);
  // By language driver id; id 0 is cp1252. An unknown id is an error that names it.
  static Result<Codec> open(uint8_t language_driver);
  Result<std::string> decode(std::string_view bytes);
  Status decode_into(std::string_view bytes, std::string& out);
  Result<std::string> encode(std::string_view utf8);
  [[nodiscard]] const char* label() const { return label_; }
  [[nodiscard]] CodePage code_page() const { return {icu_, label_}; }
  [[nodiscard]] bool is_utf8() const { return utf8_; }
  // Whether a character may take more than one byte (UTF-8, the East Asian code pages).
  [[nodiscard]] bool is_multibyte();

 private:
  struct Close {
    void operator()(UConverter* c) const;
  };
  // The converter, opened on the first call; nullptr when it cannot be.
  UConverter* converter();
  std::unique_ptr<UConverter, Close> conv_;
  bool tried_ = false;  // converter() has tried to open it
  const char* icu_ = "";
  const char* label_ = "";
  bool utf8_ = false;
};

// True when the bytes are all spaces or NULs (the blank form of every field type).
bool is_blank(std::string_view bytes);
// True when the bytes are all asterisks: the NULL that GIS writers store in a numeric, float or
// date field (read as blank).
bool is_null_marker(std::string_view bytes);

// The value of one field from its bytes in a record. Memo fields (M, level 3/4 B) are not
// decoded here: memo_block() gives their block number (0: no memo).
Result<Value> decode_field(const Field& f, std::string_view bytes, Codec& codec);
// The same into `out`; a character field's text reuses the storage of the text out holds.
Status decode_field_into(const Field& f, std::string_view bytes, Codec& codec, Value& out);
Result<uint64_t> memo_block(const Field& f, std::string_view bytes);

// Writes the bytes that store v in field f (exactly f.info.width of them) to out, or says why v
// cannot be stored, leaving out as it was.
Status encode_field(const Field& f, const Value& v, Codec& codec, char* out);

// A finite double as fixed-point text with `decimals` digits after the point, rounded half
// away from zero on its shortest round-trip decimal form (2.675 -> "2.68"); no sign on zero.
std::string format_fixed(double v, int decimals);

}  // namespace fu::dbf
