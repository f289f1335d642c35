#include "base/icu.h"

#include <dlfcn.h>
#include <unicode/uvernum.h>

namespace fu::icu {
namespace {

// The name a function has in the library: ICU's headers rename each one with its version
// (ucnv_open is ucnv_open_72), and so do they the names below.
#define FU_ICU_NAME_OF(f) #f
#define FU_ICU_NAME(f) FU_ICU_NAME_OF(f)

template <class F>
bool find(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

const Functions* load() {
  static Functions f;
  // The library of the version the host was built against (its headers name the functions).
  void* lib = ::dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  const bool all =
      find(lib, FU_ICU_NAME(ucnv_open), f.open_converter) && find(lib, FU_ICU_NAME(ucnv_close), f.close_converter) &&
      find(lib, FU_ICU_NAME(ucnv_getMaxCharSize), f.max_char_size) &&
      find(lib, FU_ICU_NAME(ucnv_setFromUCallBack), f.set_from_unicode_callback) &&
      find(lib, FU_ICU_NAME(UCNV_FROM_U_CALLBACK_STOP), f.from_unicode_stop) &&
      find(lib, FU_ICU_NAME(ucnv_toUChars), f.to_uchars) &&
      find(lib, FU_ICU_NAME(ucnv_resetFromUnicode), f.reset_from_unicode) &&
      find(lib, FU_ICU_NAME(ucnv_fromUChars), f.from_uchars) && find(lib, FU_ICU_NAME(u_strToUTF8WithSub), f.to_utf8) &&
      find(lib, FU_ICU_NAME(u_strFromUTF8), f.from_utf8) && find(lib, FU_ICU_NAME(ucasemap_open), f.open_case_map) &&
      find(lib, FU_ICU_NAME(ucasemap_close), f.close_case_map) &&
      find(lib, FU_ICU_NAME(ucasemap_utf8ToUpper), f.to_upper) &&
      find(lib, FU_ICU_NAME(ucasemap_utf8ToLower), f.to_lower) &&
      find(lib, FU_ICU_NAME(ucasemap_utf8ToTitle), f.to_title) && find(lib, FU_ICU_NAME(u_isalpha), f.is_alpha) &&
      find(lib, FU_ICU_NAME(u_isdigit), f.is_digit) && find(lib, FU_ICU_NAME(u_charType), f.char_type);
  // The library stays loaded for the process's life: converters and case maps outlive any caller.
  return all ? &f : nullptr;
}

}  // namespace

const Functions* get() {
  static const Functions* const f = load();
  return f;
}

}  // namespace fu::icu
