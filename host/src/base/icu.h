#pragma once
// ICU, loaded the first time a text needs it. Printable ASCII is read, written and case-mapped by
// the host itself, so a run on tables of ASCII text never maps libicuuc and its data (about
// 1.5 ms of every start-up). Only the functions the host calls are looked up, by the versioned
// names ICU's headers give them.
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

namespace fu::icu {

struct Functions {
  decltype(&::ucnv_open) open_converter;
  decltype(&::ucnv_close) close_converter;
  decltype(&::ucnv_getMaxCharSize) max_char_size;
  decltype(&::ucnv_setFromUCallBack) set_from_unicode_callback;
  decltype(&::UCNV_FROM_U_CALLBACK_STOP) from_unicode_stop;  // the callback that stops at an unmapped character
  decltype(&::ucnv_toUChars) to_uchars;
  decltype(&::ucnv_resetFromUnicode) reset_from_unicode;
  decltype(&::ucnv_fromUChars) from_uchars;
  decltype(&::u_strToUTF8WithSub) to_utf8;
  decltype(&::u_strFromUTF8) from_utf8;
  decltype(&::ucasemap_open) open_case_map;
  decltype(&::ucasemap_close) close_case_map;
  decltype(&::ucasemap_utf8ToUpper) to_upper;
  decltype(&::ucasemap_utf8ToLower) to_lower;
  decltype(&::ucasemap_utf8ToTitle) to_title;
  decltype(&::u_isalpha) is_alpha;
  decltype(&::u_isdigit) is_digit;
  decltype(&::u_charType) char_type;
};

// The functions, loaded on the first call (from any thread); nullptr when the library or one of
// them cannot be found, which the callers treat as ICU's own failure.
const Functions* get();

}  // namespace fu::icu
