#pragma once
// What the tables that map bytes to the same code points share.
#include "code_page.h"

namespace nls {

// Byte b is U+00b for every b in [1, last].
constexpr unicode_list identity_up_to(int last)
{
	unicode_list u{};
	for (int b = 1; b <= last; b++)
		u.v[b] = (nls_wchar_t)b;
	return u;
}

} // namespace nls
