// The "utf8" code page, a module found through the loader as "nls_utf8":
// names are UTF-8 strings, and nothing changes case (its case maps are
// all 0, so a filesystem that folds case through it stays case sensitive).
#include <quarn/nls.h>
#include <quarn/errno.h>
#include <quarn/module.h>

static const unsigned char no_case[256] = {};

// A character UTF-8 cannot write in boundlen bytes leaves '?' behind.
static int utf8_unicode_to_bytes(nls_wchar_t uni, unsigned char *out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	int n = utf8_wctomb(out, uni, boundlen);
	if (n == -1) {
		*out = '?';
		return -EINVAL;
	}
	return n;
}

// A sequence that does not decode leaves '?' as its character.
static int utf8_bytes_to_unicode(const unsigned char *raw, int boundlen, nls_wchar_t *uni)
{
	int n = utf8_mbtowc(uni, raw, boundlen);
	if (n == -1) {
		*uni = 0x003f;
		return -EINVAL;
	}
	return n;
}

static struct nls_table table = {
	.charset = "utf8",
	.alias = nullptr,
	.unicode_to_bytes = utf8_unicode_to_bytes,
	.bytes_to_unicode = utf8_bytes_to_unicode,
	.lowercase_map = no_case,
	.uppercase_map = no_case,
	.owner = THIS_MODULE,
	.next = nullptr,
};

static int __init init_nls_utf8(void) { return register_nls(&table); }

static void exit_nls_utf8(void) { (void)unregister_nls(&table); }

module_init(init_nls_utf8);
module_exit(exit_nls_utf8);
