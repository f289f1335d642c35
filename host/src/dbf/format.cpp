// The xBase layout of format.h, in one file of about a thousand lines by design: the header and
// field descriptors of the three families, the language driver's code pages and the code-page
// evidence, and the decoding and encoding of every field type are one format's rules, which a
// reader checks against the format's documentation top to bottom; each section is a namespace
// of its own and shares nothing with the others but the Field and Codec of format.h.
#include "dbf/format.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "fu/host/ascii.h"
#include "fu/host/bytes.h"
#include "fu/host/calendar.h"
#include "fu/host/text.h"
#include "fu/host/value_functions.h"

namespace fu::dbf {
namespace {

using text::in_quotes;

uint16_t u16le(std::string_view s, size_t at) { return load_le16(s.data() + at); }
uint32_t u32le(std::string_view s, size_t at) { return load_le32(s.data() + at); }
uint64_t u64le(std::string_view s, size_t at) { return load_le(s.data() + at, 8); }
void put_le(std::string& out, uint64_t v, int n) {
  char b[8];
  store_le(b, v, n);
  out.append(b, static_cast<size_t>(n));
}

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
  return b;
}

// The versions this driver reads, by the first header byte (public xBase version tables).
bool family_of(uint8_t version, Family& family) {
  switch (version) {
    case 0x03:
    case 0x83:
      family = Family::Level3;
      return true;
    case 0x04:
    case 0x05:
    case 0x43:
    case 0x63:
    case 0x7B:
    case 0x8B:
    case 0x8E:
    case 0xCB:
      family = Family::Level4;
      return true;
    case 0x30:
    case 0x31:
    case 0x32:
    case 0xF5:
    case 0xFB:
      family = Family::FoxPro;
      return true;
    default:
      return false;
  }
}

// Field bytes are padded with blanks or NULs.
constexpr bool pad(char c) { return c == ' ' || c == '\0'; }
std::string_view trim(std::string_view s) { return text::trim(s, pad); }

// A plain decimal number between pad bytes; `exponent` also allows an exponent part (F fields
// may hold one).
bool parse_number(std::string_view s, bool exponent, double& out) {
  return text::parse_decimal(trim(s), exponent, out) == text::Number::Ok;
}

std::string shortest(double v) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

Status refuse_type(const Field& f, const Value& v) {
  return Status::error("a " + std::string(v.dataType()) + " value cannot be stored in a " + f.info.fieldtype +
                       " field");
}

// The number a value stands for when it is stored into a numeric field: a number, or a text
// that reads cleanly as a plain decimal number.
Result<double> numeric_value(const Field& f, const Value& v) {
  double d = 0;
  if (v.is_numeric()) {
    d = v.number();
  } else if (v.is_text()) {
    if (!parse_number(v.text(), false, d)) return Status::error(in_quotes(v.text()) + " is not a number");
  } else {
    return refuse_type(f, v);
  }
  if (!std::isfinite(d)) return Status::error("the value is not a finite number");
  return d;
}

}  // namespace

namespace {

// Bytes 0 to 31: the version, record count, header and record lengths and language driver,
// checked against the file's size.
Status read_fixed_header(std::string_view head, uint64_t file_size, Header& h) {
  if (file_size == 0) return Status::error("the file is empty");
  if (file_size < 32 || head.size() < 32)
    return Status::error("the file is too short to be a table (" + std::to_string(file_size) + " bytes)");
  h.version = static_cast<uint8_t>(head[0]);
  if (!family_of(h.version, h.family))
    return Status::error("the file is not a DBF table of a known version (version byte " + hex2(h.version) + ")");
  h.record_count = u32le(head, 4);
  h.header_length = u16le(head, 8);
  h.record_length = u16le(head, 10);
  h.language_driver = static_cast<uint8_t>(head[29]);
  if (h.header_length < 33)
    return Status::error("the header length (" + std::to_string(h.header_length) + " bytes) is too small");
  if (h.header_length > file_size || h.header_length > head.size())
    return Status::error("the file is shorter than its header (" + std::to_string(file_size) + " of " +
                         std::to_string(h.header_length) + " bytes)");
  if (h.record_length == 0) return Status::error("the record length is 0");
  return Status::ok();
}

// The type, width and decimals of field descriptor d into f; `what` names the field in messages.
// A memo or binary field, or the null-flags field, is noted in h.
Status read_field_type(std::string_view d, const std::string& what, Header& h, Field& f) {
  const char type = d[11];
  const int len = static_cast<uint8_t>(d[16]);
  const int dec = static_cast<uint8_t>(d[17]);
  const uint8_t flags = h.family == Family::FoxPro ? static_cast<uint8_t>(d[18]) : 0;
  auto bad_width = [&](const std::string& allowed) {
    std::string text = what;
    text.append(" of type ").append(1, type).append(" has width ").append(std::to_string(len));
    text.append(" (allowed: ").append(allowed).append(")");
    return Status::error(text);
  };
  f.info.width = len;
  f.info.decimals = 0;
  switch (type) {
    case 'C':
      // Wide character fields keep the high byte of the width in the decimal count.
      f.info.width = len + 256 * dec;
      f.info.fieldtype = "ALPHA";
      f.info.data_type = DataType::String;
      if (f.info.width < 1) return bad_width("1 to 65535");
      break;
    case 'N':
    case 'F':
      f.info.decimals = dec;
      f.info.fieldtype = type == 'N' ? "NUMERIC" : "NUMERIC FLOAT";
      f.info.data_type = DataType::Number;
      // Writers of the format use up to 20; GIS tools write real numbers as N(24,15), so up to 32 reads.
      if (len < 1 || len > 32) return bad_width("1 to 32");
      if (dec > 0 && dec >= len)
        return Status::error(what + " has " + std::to_string(dec) + " decimals in a width of " + std::to_string(len));
      break;
    case 'D':
      f.info.fieldtype = "DATE";
      f.info.data_type = DataType::Date;
      if (len != 8) return bad_width("8");
      break;
    case 'L':
      f.info.fieldtype = "LOGICAL";
      f.info.data_type = DataType::Logical;
      if (len != 1) return bad_width("1");
      break;
    case 'I':
      f.info.fieldtype = "LONG";
      f.info.data_type = DataType::LongInt;
      if (len != 4) return bad_width("4");
      break;
    case 'Y':
      f.info.decimals = 4;
      f.info.fieldtype = "MONEY";
      f.info.data_type = DataType::Currency;
      if (len != 8) return bad_width("8");
      break;
    case 'T':
      f.info.fieldtype = "TIMESTAMP";
      f.info.data_type = DataType::DateTime;
      if (len != 8) return bad_width("8");
      break;
    case 'M':
      f.info.fieldtype = "MEMO";
      f.info.data_type = DataType::Memo;
      if (len != 10 && len != 4) return bad_width("4 or 10");
      h.needs_memo = true;
      break;
    case 'B':
      if (h.family == Family::FoxPro) {
        f.info.decimals = dec;
        f.info.fieldtype = "NUMERIC FLOAT";
        f.info.data_type = DataType::Number;
        if (len != 8) return bad_width("8");
      } else {
        f.info.fieldtype = "BINARY";
        f.info.data_type = DataType::Binary;
        if (len != 10) return bad_width("10");
        h.needs_memo = true;
      }
      break;
    case '0':
      // The FoxPro null-flags system field: one bit per nullable field.
      if (h.family != Family::FoxPro || !(flags & 0x01) || len < 1)
        return Status::error(what + " has type 0, which only a FoxPro system field may have");
      f.info.fieldtype = "BINARY";
      f.info.data_type = DataType::Binary;
      f.hidden = true;
      if (h.null_flags >= 0) return Status::error("the table has two null-flag fields");
      h.null_flags = static_cast<int>(h.fields.size());
      break;
    default: {
      unsigned char t = static_cast<unsigned char>(type);
      std::string shown = t >= 0x20 && t < 0x7F ? std::string(1, type) : hex2(t);
      return Status::error(std::string(what).append(" has type ").append(shown).append(", which is not supported"));
    }
  }
  return Status::ok();
}

// The descriptors against the rest of the header and the file: some field shown, a null-flags
// field long enough, the record length their sum (`record_bytes`), every record in the file.
Status check_layout(Header& h, uint32_t record_bytes, int nullable, uint64_t file_size) {
  const uint32_t offset = record_bytes;
  size_t shown_fields = 0;
  for (const auto& f : h.fields) shown_fields += f.hidden ? 0 : 1;
  if (shown_fields == 0) return Status::error("the table has no fields");
  if (h.null_flags >= 0 &&
      static_cast<uint32_t>(h.fields[h.null_flags].info.width) * 8 < static_cast<uint32_t>(nullable))
    return Status::error("the null-flag field is too short for the table's nullable fields");
  if (h.null_flags < 0) {
    for (auto& f : h.fields) f.null_bit = -1;
  }
  if (offset != h.record_length)
    return Status::error("the record length (" + std::to_string(h.record_length) +
                         " bytes) disagrees with the field descriptors (" + std::to_string(offset) + " bytes)");
  uint64_t need = h.header_length + static_cast<uint64_t>(h.record_count) * h.record_length;
  if (need > file_size) {
    uint64_t have = (file_size - h.header_length) / h.record_length;
    return Status::error("the file is shorter than its header says (" + std::to_string(have) + " of " +
                         std::to_string(h.record_count) + " records)");
  }
  return Status::ok();
}

}  // namespace

Result<Header> parse_header(std::string_view head, uint64_t file_size) {
  Header h;
  if (Status s = read_fixed_header(head, file_size, h); !s) return s;
  uint32_t offset = 1;
  int nullable = 0;
  for (size_t pos = 32;; pos += 32) {
    if (pos >= h.header_length)
      return Status::error("the field descriptors have no end marker (0x0D) within the header's " +
                           std::to_string(h.header_length) + " bytes");
    if (static_cast<uint8_t>(head[pos]) == 0x0D) break;
    if (pos + 32 > h.header_length) return Status::error("the field descriptors run past the end of the header");
    std::string_view d = head.substr(pos, 32);
    Field f;
    size_t name_len = 0;
    while (name_len < 11 && d[name_len] != '\0') ++name_len;
    f.info.name = std::string(d.substr(0, name_len));
    while (!f.info.name.empty() && f.info.name.back() == ' ') f.info.name.pop_back();
    const char type = d[11];
    f.info.dbf_type = type;
    const std::string what =
        "field " + std::to_string(h.fields.size() + 1) + (name_len ? " (" + f.info.name + ")" : std::string());
    if (name_len == 0 && type != '0') return Status::error(what + " has no name");
    if (Status s = read_field_type(d, what, h, f); !s) return s;
    const uint8_t flags = h.family == Family::FoxPro ? static_cast<uint8_t>(d[18]) : 0;
    if (type != '0' && (flags & 0x02)) f.null_bit = nullable++;
    f.offset = offset;
    offset += static_cast<uint32_t>(f.info.width);
    h.fields.push_back(std::move(f));
  }
  if (Status s = check_layout(h, offset, nullable, file_size); !s) return s;
  return h;
}

namespace {

struct DriverPages {
  CodePage page;
  std::initializer_list<uint8_t> ids;
};

// The code page of each language driver id (header byte 29), as public xBase and FoxPro code
// page tables list them; an id not listed has no known code page.
const DriverPages kDriverPages[] = {
    {{"ibm-437", "cp437"}, {0x01, 0x09, 0x0B, 0x0D, 0x0F, 0x11, 0x15, 0x18, 0x19, 0x1B}},
    {{"ibm-850", "cp850"}, {0x02, 0x0A, 0x0E, 0x10, 0x12, 0x14, 0x16, 0x1A, 0x1D, 0x25, 0x37}},
    {{"windows-1252", "cp1252"}, {0x03, 0x57, 0x58, 0x59}},
    {{"macintosh", "Mac Roman"}, {0x04}},
    {{"ibm-865", "cp865"}, {0x08, 0x17, 0x66}},
    {{"windows-932", "cp932"}, {0x13, 0x7B}},
    {{"ibm-863", "cp863"}, {0x1C, 0x6C}},
    {{"ibm-852", "cp852"}, {0x1F, 0x22, 0x23, 0x40, 0x64, 0x87}},
    {{"ibm-860", "cp860"}, {0x24}},
    {{"ibm-866", "cp866"}, {0x26, 0x65}},
    {{"windows-936", "cp936"}, {0x4D, 0x7A}},
    {{"windows-949", "cp949"}, {0x4E, 0x79}},
    {{"windows-950", "cp950"}, {0x4F, 0x78}},
    {{"windows-874", "cp874"}, {0x50, 0x7C}},
    {{"ibm-861", "cp861"}, {0x67}},
    {{"ibm-737", "cp737"}, {0x6A, 0x86}},
    {{"ibm-857", "cp857"}, {0x6B, 0x88}},
    {{"windows-1255", "cp1255"}, {0x7D}},
    {{"windows-1256", "cp1256"}, {0x7E}},
    {{"x-mac-cyrillic", "Mac Cyrillic"}, {0x96}},
    {{"x-mac-centraleurroman", "Mac Central European"}, {0x97}},
    {{"x-mac-greek", "Mac Greek"}, {0x98}},
    {{"windows-1250", "cp1250"}, {0xC8}},
    {{"windows-1251", "cp1251"}, {0xC9}},
    {{"windows-1254", "cp1254"}, {0xCA}},
    {{"windows-1253", "cp1253"}, {0xCB}},
    {{"windows-1257", "cp1257"}, {0xCC}},
    // Not in those lists: python3-dbf marks its tables of codepage 'utf8' so, and it is the only
    // writer known to use the id.
    {kUtf8, {0xF0}},
};

}  // namespace

CodePage code_page_of(uint8_t id) {
  for (const DriverPages& d : kDriverPages)
    if (std::find(d.ids.begin(), d.ids.end(), id) != d.ids.end()) return d.page;
  return {};
}

namespace {

struct NamedPage {
  const char* key;  // the name normalized (see normalized_name)
  CodePage page;
};

// Code page names as .cpg files hold them, after normalized_name: the names GIS tools, office
// suites and the ESRI convention write (Windows code page numbers, ISO 8859 parts, IANA names).
constexpr NamedPage kNamedPages[] = {
    {"UTF8", kUtf8},
    {"65001", kUtf8},
    {"437", {"ibm-437", "cp437"}},
    {"737", {"ibm-737", "cp737"}},
    {"775", {"ibm-775", "cp775"}},
    {"850", {"ibm-850", "cp850"}},
    {"852", {"ibm-852", "cp852"}},
    {"855", {"ibm-855", "cp855"}},
    {"857", {"ibm-857", "cp857"}},
    {"860", {"ibm-860", "cp860"}},
    {"861", {"ibm-861", "cp861"}},
    {"862", {"ibm-862", "cp862"}},
    {"863", {"ibm-863", "cp863"}},
    {"864", {"ibm-864", "cp864"}},
    {"865", {"ibm-865", "cp865"}},
    {"866", {"ibm-866", "cp866"}},
    {"869", {"ibm-869", "cp869"}},
    {"874", {"windows-874", "cp874"}},
    {"932", {"windows-932", "cp932"}},
    {"SJIS", {"windows-932", "cp932"}},
    {"SHIFTJIS", {"windows-932", "cp932"}},
    {"936", {"windows-936", "cp936"}},
    {"GBK", {"windows-936", "cp936"}},
    {"GB2312", {"windows-936", "cp936"}},
    {"949", {"windows-949", "cp949"}},
    {"EUCKR", {"windows-949", "cp949"}},
    {"950", {"windows-950", "cp950"}},
    {"BIG5", {"windows-950", "cp950"}},
    {"1250", {"windows-1250", "cp1250"}},
    {"1251", {"windows-1251", "cp1251"}},
    {"1252", kCp1252},
    {"1253", {"windows-1253", "cp1253"}},
    {"1254", {"windows-1254", "cp1254"}},
    {"1255", {"windows-1255", "cp1255"}},
    {"1256", {"windows-1256", "cp1256"}},
    {"1257", {"windows-1257", "cp1257"}},
    {"1258", {"windows-1258", "cp1258"}},
    {"88591", {"ISO-8859-1", "ISO-8859-1"}},
    {"LATIN1", {"ISO-8859-1", "ISO-8859-1"}},
    {"88592", {"ISO-8859-2", "ISO-8859-2"}},
    {"88593", {"ISO-8859-3", "ISO-8859-3"}},
    {"88594", {"ISO-8859-4", "ISO-8859-4"}},
    {"88595", {"ISO-8859-5", "ISO-8859-5"}},
    {"88596", {"ISO-8859-6", "ISO-8859-6"}},
    {"88597", {"ISO-8859-7", "ISO-8859-7"}},
    {"88598", {"ISO-8859-8", "ISO-8859-8"}},
    {"88599", {"ISO-8859-9", "ISO-8859-9"}},
    {"885910", {"ISO-8859-10", "ISO-8859-10"}},
    {"885913", {"ISO-8859-13", "ISO-8859-13"}},
    {"885914", {"ISO-8859-14", "ISO-8859-14"}},
    {"885915", {"ISO-8859-15", "ISO-8859-15"}},
    {"LATIN9", {"ISO-8859-15", "ISO-8859-15"}},
    {"28591", {"ISO-8859-1", "ISO-8859-1"}},
    {"28592", {"ISO-8859-2", "ISO-8859-2"}},
    {"28595", {"ISO-8859-5", "ISO-8859-5"}},
    {"28597", {"ISO-8859-7", "ISO-8859-7"}},
    {"28599", {"ISO-8859-9", "ISO-8859-9"}},
    {"28605", {"ISO-8859-15", "ISO-8859-15"}},
    {"KOI8R", {"KOI8-R", "KOI8-R"}},
    {"20866", {"KOI8-R", "KOI8-R"}},
    {"KOI8U", {"KOI8-U", "KOI8-U"}},
    {"21866", {"KOI8-U", "KOI8-U"}},
    {"10000", {"macintosh", "Mac Roman"}},
    {"MACROMAN", {"macintosh", "Mac Roman"}},
    {"MACINTOSH", {"macintosh", "Mac Roman"}},
    {"ASCII", {"US-ASCII", "ASCII"}},
    {"USASCII", {"US-ASCII", "ASCII"}},
    {"20127", {"US-ASCII", "ASCII"}},
};

// Upper case, without blanks, '-', '_' and '.', and without a leading "WINDOWS", "ANSI", "CP",
// "IBM", "OEM", "MS", "DOS" or "ISO" before a digit: "ANSI 1252", "cp1252" and "Windows-1252"
// are all "1252"; "ISO-8859-1" and "ISO8859_1" are "88591".
std::string normalized_name(std::string_view name) {
  std::string s;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_' || c == '.' || c == '\t') continue;
    s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  for (const char* prefix : {"WINDOWS", "ANSI", "CP", "IBM", "OEM", "MS", "DOS", "ISO"}) {
    const size_t n = std::strlen(prefix);
    if (s.size() > n && s.compare(0, n, prefix) == 0 && s[n] >= '0' && s[n] <= '9') {
      s.erase(0, n);
      break;
    }
  }
  return s;
}

}  // namespace

CodePage code_page_named(std::string_view name) {
  const std::string key = normalized_name(name);
  for (const NamedPage& p : kNamedPages)
    if (key == p.key) return p.page;
  return {};
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF); 0 when it is ill-formed; kCut when it is well-formed as
// far as s goes but s ends before it does.
constexpr size_t kCut = SIZE_MAX;
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return kCut;
    const unsigned char x = b(i + k);
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return 0;
  }
  return n;
}

}  // namespace

size_t utf8_whole_prefix(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence(s, i);
    if (n == kCut) return i;
    i += n == 0 ? 1 : n;
  }
  return s.size();
}

void Utf8Evidence::add(std::string_view s) {
  if (invalid || ascii::is_ascii(s)) return;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence(s, i);
    if (n == kCut) return;  // cut by the field's end (only padding follows)
    if (n == 0) {
      invalid = true;
      return;
    }
    non_ascii = non_ascii || n > 1;
    i += n;
  }
}

Result<Codec> Codec::open(uint8_t language_driver) {
  CodePage cp = language_driver == 0 ? kCp1252 : code_page_of(language_driver);
  if (!cp.icu)
    return Status::error("the table's language driver " + hex2(language_driver) +
                         " names a code page that is not known; a .cpg file beside the table can name its code page");
  return open(cp);
}

Result<Codec> Codec::open(CodePage cp) {
  Codec codec;
  codec.icu_ = cp.icu;
  codec.label_ = cp.label;
  codec.utf8_ = std::strcmp(cp.icu, kUtf8.icu) == 0;
  return codec;
}

void Codec::Close::operator()(UConverter* c) const { ucnv_close(c); }

UConverter* Codec::converter() {
  if (tried_) return conv_.get();
  tried_ = true;
  UErrorCode err = U_ZERO_ERROR;
  UConverter* c = ucnv_open(icu_, &err);
  if (U_FAILURE(err) || !c) return nullptr;
  conv_.reset(c);
  err = U_ZERO_ERROR;
  ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  return c;
}

bool Codec::is_multibyte() {
  if (utf8_) return true;
  UConverter* c = converter();
  return c && ucnv_getMaxCharSize(c) > 1;
}

Status Codec::decode_into(std::string_view bytes, std::string& out) {
  // Every supported code page maps printable ASCII to itself.
  if (ascii::is_printable(bytes)) {
    // clear and append: assign() would go through the general replace, which allows for bytes
    // that alias the string's own.
    out.clear();
    out.append(bytes);
    return Status::ok();
  }
  Result<std::string> text = decode(bytes);
  if (!text) return text.status();
  out = std::move(*text);
  return Status::ok();
}

Result<std::string> Codec::decode(std::string_view bytes) {
  if (ascii::is_printable(bytes)) return std::string(bytes);
  // A text that cannot be read must not pass for a blank one: an edit would write it back so.
  const auto unreadable = [&] {
    return Status::error(std::string("text in code page ") + label_ +
                         " cannot be read: the converter for it is not available.");
  };
  // A writer that cut a text on a byte of the field's width left part of its last character.
  if (utf8_) bytes = bytes.substr(0, utf8_whole_prefix(bytes));
  UConverter* const conv = converter();
  if (!conv) return unreadable();
  std::vector<UChar> u(bytes.size() * 2 + 2);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv, u.data(), static_cast<int32_t>(u.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &err);
  if (U_FAILURE(err)) return unreadable();
  std::string out(static_cast<size_t>(n) * 3 + 1, '\0');
  int32_t len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, u.data(), n, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return unreadable();
  out.resize(static_cast<size_t>(len));
  return out;
}

Result<std::string> Codec::encode(std::string_view utf8) {
  // Printable ASCII is the same bytes in every supported code page (see decode).
  if (ascii::is_printable(utf8)) return std::string(utf8);
  const Status refused = Status::error(in_quotes(utf8) + " cannot be written in code page " + label_);
  UConverter* const conv = converter();
  if (!conv) return refused;
  std::vector<UChar> u(utf8.size() + 1);
  int32_t n = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8(u.data(), static_cast<int32_t>(u.size()), &n, utf8.data(), static_cast<int32_t>(utf8.size()), &err);
  if (U_FAILURE(err)) return Status::error("the text is not valid UTF-8");
  std::string out(static_cast<size_t>(n) * 4 + 4, '\0');
  err = U_ZERO_ERROR;
  ucnv_resetFromUnicode(conv);
  int32_t len = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size()), u.data(), n, &err);
  if (U_FAILURE(err)) return refused;
  // U+FFFD stands for bytes that did not decode; in UTF-8 it could be written, and the bytes it
  // stands for would be lost.
  if (utf8_ && utf8.find("\xEF\xBF\xBD") != std::string_view::npos) return refused;
  out.resize(static_cast<size_t>(len));
  // A mapping that does not come back (a best fit, a character the code page reads otherwise)
  // would change the text: what is written must read back as what was assigned.
  if (Result<std::string> back = decode(out); !back || *back != utf8) return refused;
  return out;
}

bool is_null_marker(std::string_view bytes) {
  if (bytes.empty()) return false;
  for (char c : bytes)
    if (c != '*') return false;
  return true;
}

bool is_blank(std::string_view bytes) {
  for (char c : bytes)
    if (c != ' ' && c != '\0') return false;
  return true;
}

Result<uint64_t> memo_block(const Field& f, std::string_view bytes) {
  if (f.info.width == 4) return static_cast<uint64_t>(u32le(bytes, 0));
  std::string_view s = trim(bytes);
  uint64_t v = 0;
  if (s.empty()) return v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size())
    return Status::error("the memo reference " + in_quotes(s) + " is not a block number");
  return v;
}

namespace {

// A character field's bytes less the trailing blanks (and NULs) that pad them.
std::string_view unpadded(std::string_view bytes) {
  size_t n = bytes.size();
  constexpr uint64_t kBlanks = 0x2020202020202020ull;
  while (n >= 8 && load_word(bytes.data() + n - 8) == kBlanks) n -= 8;
  while (n > 0 && (bytes[n - 1] == ' ' || bytes[n - 1] == '\0')) --n;
  return bytes.substr(0, n);
}

// A character field's text into out, in the storage of out's text when it holds one.
Status decode_text_into(const Field& f, std::string_view bytes, Codec& codec, Value& out) {
  const std::string_view text = unpadded(bytes);
  if (text.empty()) {
    out = Value::blank(f.info.data_type);
    return Status::ok();
  }
  return codec.decode_into(text, out.reuse_text(DataType::String));
}

}  // namespace

Status decode_field_into(const Field& f, std::string_view bytes, Codec& codec, Value& out) {
  if (f.info.dbf_type == 'C') return decode_text_into(f, bytes, codec, out);
  Result<Value> v = decode_field(f, bytes, codec);
  if (!v) return v.status();
  out = std::move(*v);
  return Status::ok();
}

Result<Value> decode_field(const Field& f, std::string_view bytes, Codec& codec) {
  const DataType t = f.info.data_type;
  switch (f.info.dbf_type) {
    case 'C': {
      Value v;
      if (Status s = decode_text_into(f, bytes, codec, v); !s) return s;
      return v;
    }
    case 'N':
    case 'F': {
      if (is_blank(bytes) || is_null_marker(bytes)) return Value::blank(t);
      double v = 0;
      if (!parse_number(bytes, true, v)) return Status::error(in_quotes(trim(bytes)) + " is not a number");
      return Value::number(v);
    }
    case 'D': {
      if (is_blank(bytes) || bytes == "00000000" || is_null_marker(bytes)) return Value::blank(t);
      Date d;
      bool digits = true;
      for (char c : bytes) digits = digits && c >= '0' && c <= '9';
      if (digits) {
        d.year = std::stoi(std::string(bytes.substr(0, 4)));
        d.month = std::stoi(std::string(bytes.substr(4, 2)));
        d.day = std::stoi(std::string(bytes.substr(6, 2)));
      }
      if (!digits || !is_valid_date(d)) return Status::error(in_quotes(bytes) + " is not a valid date");
      return Value::date(d);
    }
    case 'L':
      switch (bytes[0]) {
        case 'T':
        case 't':
        case 'Y':
        case 'y':
          return Value::logical(true);
        case 'F':
        case 'f':
        case 'N':
        case 'n':
          return Value::logical(false);
        case '?':
        case ' ':
        case '\0':
          return Value::blank(t);
        default:
          return Status::error(in_quotes(bytes) + " is not a logical value");
      }
    case 'I':
      if (bytes == "    ") return Value::blank(t);
      return Value::number(static_cast<double>(static_cast<int32_t>(u32le(bytes, 0))), DataType::LongInt);
    case 'Y':
      if (bytes == "        ") return Value::blank(t);
      return Value::number(static_cast<double>(static_cast<int64_t>(u64le(bytes, 0))) / 10000.0, DataType::Currency);
    case 'B': {
      if (bytes == "        ") return Value::blank(t);
      uint64_t bits = u64le(bytes, 0);
      double v = 0;
      std::memcpy(&v, &bits, sizeof v);
      return Value::number(v);
    }
    case 'T': {
      int64_t jdn = static_cast<int32_t>(u32le(bytes, 0));
      int64_t ms = static_cast<int32_t>(u32le(bytes, 4));
      if (bytes == "        " || (jdn == 0 && ms == 0)) return Value::blank(t);
      // 1721426 is 0001-01-01, 5373484 is 9999-12-31.
      if (jdn < 1721426 || jdn > 5373484 || ms < 0 || ms >= 86400000)
        return Status::error("the timestamp (day " + std::to_string(jdn) + ", " + std::to_string(ms) +
                             " ms) is not a valid date and time");
      return Value::datetime(DateTime{calendar::date_of_julian_day(jdn), ms});
    }
    default:
      return Status::error("field " + f.info.name + " is not read by value");
  }
}

namespace {

// v's exact decimal (its shortest text's value) rounded half away from zero, as text with exactly
// `decimals` decimals; false when the digits do not fit in 64 bits.
bool fixed_from_decimal(double v, int decimals, std::string& out) {
  Result<Decimal> d = Decimal::of(v);
  if (!d || decimals < 0 || decimals > 18) return false;
  const Decimal r = d->round(decimals);
  int64_t m = r.mantissa();
  for (int scale = r.scale(); scale != decimals; ++scale) {
    if (scale > decimals || m > INT64_MAX / 10 || m < INT64_MIN / 10) return false;
    m *= 10;
  }
  const uint64_t magnitude = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
  char digits[24];
  const auto n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  const auto places = static_cast<size_t>(decimals);
  out.clear();
  if (m < 0) out += '-';
  if (n > places) {
    out.append(digits, n - places);
  } else {
    out += '0';
  }
  if (places == 0) return true;
  out += '.';
  if (n < places) out.append(places - n, '0');
  out.append(digits + (n > places ? n - places : 0), std::min(n, places));
  return true;
}

}  // namespace

std::string format_fixed(double v, int decimals) {
  if (std::string out; fixed_from_decimal(v, decimals, out)) return out;
  // Beyond what a Decimal holds (more than 18 decimals, or more digits than 64 bits hold): the
  // same rounding on the digits of v's shortest text.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::stoi(std::string(s.substr(e + 1)));
  int point = exp + 1;  // digits before the decimal point
  std::string int_part, frac;
  int len = static_cast<int>(digits.size());
  if (point <= 0) {
    int_part = "0";
    frac = std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= len) {
    int_part = digits + std::string(static_cast<size_t>(point - len), '0');
  } else {
    int_part = digits.substr(0, static_cast<size_t>(point));
    frac = digits.substr(static_cast<size_t>(point));
  }
  bool up = frac.size() > static_cast<size_t>(decimals) && frac[static_cast<size_t>(decimals)] >= '5';
  frac.resize(static_cast<size_t>(decimals), '0');
  std::string all = int_part + frac;
  if (up) {
    size_t i = all.size();
    while (i > 0) {
      --i;
      if (all[i] == '9') {
        all[i] = '0';
      } else {
        ++all[i];
        break;
      }
      if (i == 0) all.insert(all.begin(), '1');
    }
  }
  int_part = all.substr(0, all.size() - static_cast<size_t>(decimals));
  frac = all.substr(all.size() - static_cast<size_t>(decimals));
  size_t nz = int_part.find_first_not_of('0');
  int_part = nz == std::string::npos ? "0" : int_part.substr(nz);
  bool zero = all.find_first_not_of('0') == std::string::npos;
  std::string out = (v < 0 && !zero) ? "-" : "";
  out += int_part;
  if (decimals > 0) out += "." + frac;
  return out;
}

namespace {

// The bytes of one field of a record being written.
struct FieldOut {
  char* out;
  size_t width;
  // Right-aligned (or, with `left`, left-aligned) in the field, blank-padded.
  Status put(std::string_view bytes, bool left) const {
    const size_t pad = width - bytes.size();
    if (pad > 0) std::memset(left ? out + bytes.size() : out, ' ', pad);
    if (!bytes.empty()) std::memcpy(left ? out : out + pad, bytes.data(), bytes.size());
    return Status::ok();
  }
};

// C: text (or a number as its shortest text) in the code page, left-aligned.
Status encode_character(const Field& f, const Value& v, Codec& codec, const FieldOut& o) {
  std::string number_text;
  std::string_view text;
  if (v.is_text()) {
    text = v.text();
  } else if (v.is_numeric() && std::isfinite(v.number())) {
    number_text = shortest(v.number());
    text = number_text;
  } else {
    return refuse_type(f, v);
  }
  // Trailing blanks are not part of a character value (they are padding).
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const auto too_long = [&] {
    // In a code page of more than one byte a character, the width counts bytes, and says so.
    return Status::error(in_quotes(text) + " does not fit the field's " + std::to_string(o.width) +
                         (codec.is_multibyte() ? " bytes" : " characters"));
  };
  // Printable ASCII is the same bytes in every supported code page (see Codec::decode).
  if (ascii::is_printable(text)) {
    if (text.size() > o.width) return too_long();
    return o.put(text, true);
  }
  auto bytes = codec.encode(text);
  if (!bytes) return bytes.status();
  if (bytes->size() > o.width) return too_long();
  return o.put(*bytes, true);
}

// N and F: the number in fixed point with the field's decimals, right-aligned.
Status encode_numeric(const Field& f, const Value& v, const FieldOut& o) {
  auto d = numeric_value(f, v);
  if (!d) return d.status();
  std::string text = format_fixed(*d, f.info.decimals);
  if (text.size() > o.width && text.rfind("0.", 0) == 0) text.erase(0, 1);
  if (text.size() > o.width && text.rfind("-0.", 0) == 0) text.erase(1, 1);
  if (text.size() > o.width)
    return Status::error(shortest(*d) + " does not fit the field's " + std::to_string(o.width) + " characters" +
                         (f.info.decimals ? " with " + std::to_string(f.info.decimals) + " decimals" : ""));
  return o.put(text, false);
}

// D: YYYYMMDD.
Status encode_date(const Field& f, const Value& v, const FieldOut& o) {
  if (v.type() != DataType::Date || v.is_text() || v.is_numeric()) return refuse_type(f, v);
  Date d = v.date();
  if (!is_valid_date(d) || d.year < 1 || d.year > 9999) return Status::error("the date is not a valid date");
  // YYYYMMDD; the checks above hold every part to its digits.
  char text[8];
  const int parts[] = {d.year / 100, d.year % 100, d.month, d.day};
  for (size_t k = 0; k < 4; ++k) {
    text[2 * k] = static_cast<char>('0' + parts[k] / 10);
    text[2 * k + 1] = static_cast<char>('0' + parts[k] % 10);
  }
  return o.put({text, sizeof text}, true);
}

// I: a whole number as int32 LE.
Status encode_long(const Field& f, const Value& v, const FieldOut& o) {
  auto d = numeric_value(f, v);
  if (!d) return d.status();
  if (*d != std::trunc(*d)) return Status::error(shortest(*d) + " is not a whole number");
  if (*d < -2147483648.0 || *d > 2147483647.0)
    return Status::error(shortest(*d) + " does not fit a LONG field (-2147483648 to 2147483647)");
  std::string bytes;
  put_le(bytes, static_cast<uint32_t>(static_cast<int32_t>(*d)), 4);
  return o.put(bytes, true);
}

// Y: ten-thousandths as int64 LE.
Status encode_money(const Field& f, const Value& v, const FieldOut& o) {
  auto d = numeric_value(f, v);
  if (!d) return d.status();
  std::string text = format_fixed(*d, 4);
  bool neg = text[0] == '-';
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  // int64 holds 19 digits up to 9223372036854775807.
  if (digits.size() > 19 || (digits.size() == 19 && digits > "9223372036854775807"))
    return Status::error(shortest(*d) + " does not fit a MONEY field");
  uint64_t mag = std::stoull(digits);
  int64_t units = neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
  std::string bytes;
  put_le(bytes, static_cast<uint64_t>(units), 8);
  return o.put(bytes, true);
}

// B in FoxPro tables: a double.
Status encode_double(const Field& f, const Value& v, const FieldOut& o) {
  // FoxPro double: the IEEE 754 binary64 bits, little-endian.
  auto d = numeric_value(f, v);
  if (!d) return d.status();
  uint64_t bits = 0;
  std::memcpy(&bits, &*d, sizeof bits);
  std::string bytes;
  put_le(bytes, bits, 8);
  return o.put(bytes, true);
}

// T: a date and time.
Status encode_timestamp(const Field& f, const Value& v, const FieldOut& o) {
  // Julian day and milliseconds since midnight, each int32 LE; a Date is its midnight.
  if (v.is_text() || v.is_numeric() || (v.type() != DataType::DateTime && v.type() != DataType::Date))
    return refuse_type(f, v);
  const DateTime t = v.type() == DataType::Date ? DateTime{v.date(), 0} : v.datetime();
  if (!is_valid_date(t.date) || t.date.year < 1 || t.date.year > 9999 || t.millis < 0 || t.millis >= 86400000)
    return Status::error("the date and time is not valid");
  std::string bytes;
  put_le(bytes, static_cast<uint32_t>(calendar::julian_day(t.date)), 4);
  put_le(bytes, static_cast<uint32_t>(t.millis), 4);
  return o.put(bytes, true);
}

}  // namespace

Status encode_field(const Field& f, const Value& v, Codec& codec, char* out) {
  const size_t width = static_cast<size_t>(f.info.width);
  if (f.hidden) return Status::error("system fields cannot be changed");
  switch (f.info.dbf_type) {
    case 'M':
      return Status::error("memo fields are written through the memo file");
    case 'B':
      if (f.info.data_type == DataType::Binary) return Status::error("binary fields cannot be changed");
      break;
    default:
      break;
  }
  const FieldOut o{out, width};
  if (v.isblank()) return o.put({}, true);
  switch (f.info.dbf_type) {
    case 'C':
      return encode_character(f, v, codec, o);
    case 'N':
    case 'F':
      return encode_numeric(f, v, o);
    case 'D':
      return encode_date(f, v, o);
    case 'L':
      if (v.type() != DataType::Logical) return refuse_type(f, v);
      return o.put(v.logical() ? "T" : "F", true);
    case 'I':
      return encode_long(f, v, o);
    case 'Y':
      return encode_money(f, v, o);
    case 'B':
      return encode_double(f, v, o);
    case 'T':
      return encode_timestamp(f, v, o);
    default:
      return Status::error("fields of type " + std::string(1, f.info.dbf_type) + " cannot be changed");
  }
}

}  // namespace fu::dbf
