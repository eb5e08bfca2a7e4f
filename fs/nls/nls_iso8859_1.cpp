// ISO 8859-1 (Latin-1): each byte is the code point of the same value.
#include "latin1_tables.h"

namespace {
constexpr nls::unicode_list latin1_unicode = nls::identity_up_to(0xFF);
constexpr auto latin1_page = nls::make_code_page<1>(latin1_unicode.v);

// The accented capitals 0xC0-0xDE pair with 0xE0-0xFE, the signs 0xD7 and
// 0xF7 excepted; 0xDF (sharp s) stays; µ and ÿ have no capital here.
constexpr nls::case_maps make_latin1_cases()
{
	nls::case_maps m = nls::ascii_letter_cases();
	for (int b = 0xC0; b <= 0xDE; b++) {
		if (b == 0xD7)
			continue;
		m.lower[b] = (unsigned char)(b + 0x20);
		m.upper[b + 0x20] = (unsigned char)b;
	}
	m.upper[0xB5] = m.upper[0xFF] = 0;
	return m;
}
constexpr nls::case_maps latin1_cases = make_latin1_cases();
} // namespace

struct nls_table nls_iso8859_1_table = {
	.charset = "iso8859-1",
	.alias = nullptr,
	.unicode_to_bytes = nls::unicode_to_bytes<latin1_page>,
	.bytes_to_unicode = nls::bytes_to_unicode<latin1_page>,
	.lowercase_map = latin1_cases.lower,
	.uppercase_map = latin1_cases.upper,
	.owner = nullptr,
	.next = nullptr,
};
