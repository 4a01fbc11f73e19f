// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// ICU, opened on first use (see LazyLibrary.h): only short-name proposals need it. Call its
// functions as lazy::utrans_openU(...).
//
// ICU's headers rename every C function to carry the library's version (utrans_openU is
// utrans_openU_72), so each function is looked up by its name after that renaming.

#define U_SHOW_CPLUSPLUS_API 0
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/utrans.h>

#include "ostrel/platform/linux/lazy/LazyLibrary.h"

#define OSTREL_ICU_SYMBOL_TEXT(name) #name
// The renamed function's name as text: the argument is macro-expanded first.
#define OSTREL_ICU_SYMBOL(name) OSTREL_ICU_SYMBOL_TEXT(name)

namespace ostrel::platform::native::lazy {

extern LazyLibrary icuI18nLibrary;
extern LazyLibrary icuCommonLibrary;

#define OSTREL_LAZY_ICU(library, name) \
  inline constinit LazyFunction<decltype(&::name)> name{library, OSTREL_ICU_SYMBOL(name)};
OSTREL_LAZY_ICU(icuI18nLibrary, utrans_openU)
OSTREL_LAZY_ICU(icuI18nLibrary, utrans_transUChars)
OSTREL_LAZY_ICU(icuI18nLibrary, utrans_close)
OSTREL_LAZY_ICU(icuCommonLibrary, u_strFromUTF8WithSub)
OSTREL_LAZY_ICU(icuCommonLibrary, u_strToUTF8)
OSTREL_LAZY_ICU(icuCommonLibrary, uloc_forLanguageTag)
OSTREL_LAZY_ICU(icuCommonLibrary, uloc_getLanguage)
#undef OSTREL_LAZY_ICU

}  // namespace ostrel::platform::native::lazy
