// The code pages in the running kernel: the built-in tables as start-up
// left them, and "utf8" brought in through the loader as its module, held
// while a caller has it.
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/module.h>
#include <quarn/nls.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include "../code_page.h"

namespace {

long remove_module(const char *name)
{
	kernel_limit_guard guard;
	return sys_delete_module(as_user{name}, O_NONBLOCK);
}

// Newest first: iso8859-1, ascii, cp437; none of them asks the loader.
void builtin_tables_in_start_up_order(struct ktest *t)
{
	KEXPECT(t, nls_iso8859_1_table.next == &nls_ascii_table);
	KEXPECT(t, nls_ascii_table.next == &nls_cp437_table);
	struct nls_table *cp = load_nls("cp437");
	KEXPECT(t, cp == &nls_cp437_table);
	nls_wchar_t w = 0;
	const unsigned char b = 0x80;
	KEXPECT_EQ(t, cp ? cp->bytes_to_unicode(&b, 1, &w) : 0, 1);
	KEXPECT_EQ(t, (int)w, 0xC7);
	unload_nls(cp);
}

// The module comes on the first request, stays while held, and goes once
// every holder let go.
void utf8_comes_from_its_module(struct ktest *t)
{
	if (module_find("nls_utf8"))
		(void)remove_module("nls_utf8");
	struct nls_table *u = load_nls("utf8");
	KEXPECT(t, u != nullptr);
	if (!u)
		return;
	struct module *mod = module_find("nls_utf8");
	KEXPECT(t, mod && u->owner == mod);
	KEXPECT(t, !strcmp(u->charset, "utf8"));
	struct nls_table *d = load_nls_default();
	KEXPECT(t, d == u);
	KEXPECT_EQ(t, mod ? module_refcount(mod) : 0u, 2u);
	unsigned char out[NLS_MAX_CHARSET_SIZE] = {};
	KEXPECT_EQ(t, u->unicode_to_bytes(0x20AC, out, sizeof(out)), 3);
	KEXPECT(t, out[0] == 0xE2 && out[1] == 0x82 && out[2] == 0xAC);
	KEXPECT_EQ(t, remove_module("nls_utf8"), (long)-EAGAIN);
	unload_nls(d);
	unload_nls(u);
	KEXPECT_EQ(t, remove_module("nls_utf8"), 0l);
	KEXPECT(t, !module_find("nls_utf8"));
}

} // namespace

KTEST_SUITE(nls, "nls", KTEST_LATE, {"builtin_tables_in_start_up_order", builtin_tables_in_start_up_order},
	    {"utf8_comes_from_its_module", utf8_comes_from_its_module});
