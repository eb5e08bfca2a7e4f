// Seven-bit ASCII: bytes from 0x80 up are no character and have no case.
#include "latin1_tables.h"

namespace {
// Builds at compile time a table that converts 0x01 to 0x7F to the same value both ways and
// answers -EINVAL for byte 0.
constexpr nls::unicode_list ascii_unicode = nls::identity_up_to(0x7F);
constexpr auto ascii_page = nls::make_code_page<1>(ascii_unicode.v);

constexpr nls::case_maps make_ascii_cases()
{
	nls::case_maps m = nls::ascii_letter_cases();
	// ascii_letter_cases maps these bytes to themselves; without this loop 0x80 would fold to 0x80
	// instead of 0.
	for (int b = 0x80; b < 0x100; b++)
		m.lower[b] = m.upper[b] = 0;
	return m;
}
constexpr nls::case_maps ascii_cases = make_ascii_cases();
} // namespace

struct nls_table nls_ascii_table = {
	.charset = "ascii",
	.alias = nullptr,
	.unicode_to_bytes = nls::unicode_to_bytes<ascii_page>,
	.bytes_to_unicode = nls::bytes_to_unicode<ascii_page>,
	.lowercase_map = ascii_cases.lower,
	.uppercase_map = ascii_cases.upper,
	.owner = nullptr,
	.next = nullptr,
};
