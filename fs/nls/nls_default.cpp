// The table that serves when no other is asked for: each byte is the code
// point of the same value, and only the ASCII letters change case. It is
// never registered; load_nls_default hands it out.
#include "latin1_tables.h"

namespace {
constexpr nls::unicode_list default_unicode = nls::identity_up_to(0xFF);
constexpr auto default_page = nls::make_code_page<1>(default_unicode.v);
constexpr nls::case_maps default_cases = nls::ascii_letter_cases();
} // namespace

struct nls_table nls_default_table = {
	.charset = "default",
	.alias = nullptr,
	.unicode_to_bytes = nls::unicode_to_bytes<default_page>,
	.bytes_to_unicode = nls::bytes_to_unicode<default_page>,
	.lowercase_map = default_cases.lower,
	.uppercase_map = default_cases.upper,
	.owner = nullptr,
	.next = nullptr,
};
