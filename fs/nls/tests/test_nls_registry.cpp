// The registry: start-up order, refusals, look-up by name and alias with
// the providing module held, the loader asked for what is missing, the
// default table, and the "utf8" module's table (its source built here as
// the module it is).
#include <gtest/gtest.h>
#include <host_shims.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/nls.h>
#include "../code_page.h"



#include <functional>
#include <map>
#include <string>
#include <vector>

// What the module's build would provide.
extern "C" struct module __this_module;
struct module __this_module{};
extern "C" int init_module(void);
extern "C" void cleanup_module(void);

namespace {

std::vector<std::string> requests;
int request_result = -ENOENT;
std::function<void()> on_request;
std::map<struct module *, int> refs;

} // namespace

extern "C" int request_module(const char *fmt, ...)
{
	char buf[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	requests.push_back(buf);
	if (on_request)
		on_request();
	return request_result;
}

extern "C" bool try_module_get(struct module *mod)
{
	if (!mod)
		return true;
	if (mod->state == MODULE_STATE_GOING)
		return false;
	refs[mod]++;
	return true;
}

extern "C" void module_put(struct module *mod)
{
	if (mod)
		refs[mod]--;
}

namespace {

int dummy_to_bytes(nls_wchar_t, unsigned char *, int) { return -EINVAL; }
int dummy_to_unicode(const unsigned char *, int, nls_wchar_t *) { return -EINVAL; }
const unsigned char no_case[256] = {};

struct nls_table make_table(const char *name, const char *alias, struct module *owner)
{
	return {name, alias, dummy_to_bytes, dummy_to_unicode, no_case, no_case, owner, nullptr};
}

class nls_registry : public testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(init_nls(), 0); }
	void SetUp() override
	{
		requests.clear();
		request_result = -ENOENT;
		on_request = nullptr;
		refs.clear();
		host_log.clear();
	}
};

// The three start in the registry, in their order: newest first means
// iso8859-1 leads and cp437 is last, its link empty.
TEST_F(nls_registry, start_up_registers_three_tables_in_order)
{
	EXPECT_EQ(nls_iso8859_1_table.next, &nls_ascii_table);
	EXPECT_EQ(nls_ascii_table.next, &nls_cp437_table);
	EXPECT_EQ(nls_cp437_table.next, nullptr);
	for (const char *name : {"cp437", "ascii", "iso8859-1"}) {
		struct nls_table *t = load_nls(name);
		ASSERT_NE(t, nullptr) << name;
		EXPECT_STREQ(t->charset, name);
		unload_nls(t);
	}
	EXPECT_TRUE(requests.empty());
	EXPECT_EQ(host_log, "");
}

TEST_F(nls_registry, names_match_exactly)
{
	for (const char *name : {"CP437", "cp43", "cp4377", "default", ""})
		EXPECT_EQ(load_nls(name), nullptr) << name;
	EXPECT_EQ(requests, (std::vector<std::string>{"nls_CP437", "nls_cp43", "nls_cp4377", "nls_default", "nls_"}));
}

// Twice is -EBUSY, also after unregistering when the link was not cleared;
// cp437 is last, its link empty, and still refused.
TEST_F(nls_registry, registering_twice_is_busy)
{
	struct nls_table t = make_table("x-twice", nullptr, nullptr);
	ASSERT_EQ(register_nls(&t), 0);
	EXPECT_EQ(register_nls(&t), -EBUSY);
	EXPECT_EQ(unregister_nls(&t), 0);
	EXPECT_EQ(register_nls(&t), -EBUSY);
	EXPECT_EQ(load_nls("x-twice"), nullptr);
	EXPECT_EQ(register_nls(&nls_cp437_table), -EBUSY);
	EXPECT_EQ(unregister_nls(&t), -EINVAL);
	struct nls_table never = make_table("x-never", nullptr, nullptr);
	EXPECT_EQ(unregister_nls(&never), -EINVAL);
	EXPECT_EQ(nls_iso8859_1_table.next, &nls_ascii_table);
}

// The newest table of a name wins, by alias too; unregistered, the older
// one serves again.
TEST_F(nls_registry, newest_first_and_aliases)
{
	struct module owner{};
	struct nls_table shadow = make_table("x-shadow", "cp437", &owner);
	ASSERT_EQ(register_nls(&shadow), 0);
	EXPECT_EQ(load_nls("cp437"), &shadow);
	EXPECT_EQ(load_nls("x-shadow"), &shadow);
	EXPECT_EQ(refs[&owner], 2);
	unload_nls(&shadow);
	unload_nls(&shadow);
	EXPECT_EQ(refs[&owner], 0);
	ASSERT_EQ(unregister_nls(&shadow), 0);
	struct nls_table *t = load_nls("cp437");
	EXPECT_EQ(t, &nls_cp437_table);
	unload_nls(t);
	unload_nls(nullptr);
	EXPECT_TRUE(requests.empty());
}

TEST_F(nls_registry, a_failed_request_prints_once)
{
	EXPECT_EQ(load_nls("koi8-r"), nullptr);
	EXPECT_EQ(requests, std::vector<std::string>{"nls_koi8-r"});
	EXPECT_EQ(host_log, "Unable to load NLS charset koi8-r\n");
}

// The loader ran but nothing of that name came: none, silently.
TEST_F(nls_registry, a_request_that_brings_nothing_is_silent)
{
	request_result = 0;
	EXPECT_EQ(load_nls("koi8-u"), nullptr);
	EXPECT_EQ(requests, std::vector<std::string>{"nls_koi8-u"});
	EXPECT_EQ(host_log, "");
}

// The table a request brings is found with its module held.
TEST_F(nls_registry, a_request_brings_the_module_table)
{
	struct module owner{};
	struct nls_table t = make_table("x-loaded", nullptr, &owner);
	request_result = 0;
	on_request = [&] { ASSERT_EQ(register_nls(&t), 0); };
	EXPECT_EQ(load_nls("x-loaded"), &t);
	EXPECT_EQ(refs[&owner], 1);
	on_request = nullptr;
	EXPECT_EQ(load_nls("x-loaded"), &t);
	EXPECT_EQ(requests.size(), 1u);
	unload_nls(&t);
	unload_nls(&t);
	EXPECT_EQ(refs[&owner], 0);
	EXPECT_EQ(unregister_nls(&t), 0);
}

// A module being unloaded gives its table to nobody.
TEST_F(nls_registry, a_going_module_is_not_found)
{
	struct module owner{};
	owner.state = MODULE_STATE_GOING;
	struct nls_table t = make_table("x-going", nullptr, &owner);
	ASSERT_EQ(register_nls(&t), 0);
	request_result = 0;
	EXPECT_EQ(load_nls("x-going"), nullptr);
	EXPECT_EQ(requests, std::vector<std::string>{"nls_x-going"});
	EXPECT_EQ(refs[&owner], 0);
	EXPECT_EQ(unregister_nls(&t), 0);
}

TEST_F(nls_registry, default_without_utf8_is_the_builtin)
{
	struct nls_table *t = load_nls_default();
	ASSERT_EQ(t, &nls_default_table);
	EXPECT_STREQ(t->charset, "default");
	EXPECT_EQ(requests, std::vector<std::string>{"nls_utf8"});
	EXPECT_EQ(host_log, "Unable to load NLS charset utf8\n");
	unload_nls(t);
}

// The module's table: registered by its init, held through its module,
// gone after its exit.
TEST_F(nls_registry, the_utf8_module_serves_the_default)
{
	ASSERT_EQ(init_module(), 0);
	struct nls_table *t = load_nls_default();
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(t->charset, "utf8");
	EXPECT_EQ(t->owner, &__this_module);
	EXPECT_EQ(refs[&__this_module], 1);
	EXPECT_TRUE(requests.empty());

	unsigned char out[4] = {};
	EXPECT_EQ(t->unicode_to_bytes(0x20AC, out, 4), 3);
	EXPECT_EQ(std::string((char *)out, 3), "\xE2\x82\xAC");
	EXPECT_EQ(t->unicode_to_bytes(0x20AC, out, 2), -EINVAL);
	EXPECT_EQ(out[0], '?');
	EXPECT_EQ(t->unicode_to_bytes('a', out, 0), -ENAMETOOLONG);
	nls_wchar_t w = 0;
	const unsigned char euro[] = {0xE2, 0x82, 0xAC};
	EXPECT_EQ(t->bytes_to_unicode(euro, 3, &w), 3);
	EXPECT_EQ(w, 0x20AC);
	const unsigned char overlong[] = {0xC0, 0x80};
	EXPECT_EQ(t->bytes_to_unicode(overlong, 2, &w), -EINVAL);
	EXPECT_EQ(w, '?');
	for (int b = 0; b < 256; b++) {
		EXPECT_EQ(nls_tolower(t, (unsigned char)b), b);
		EXPECT_EQ(nls_toupper(t, (unsigned char)b), b);
	}
	unload_nls(t);
	EXPECT_EQ(refs[&__this_module], 0);
	cleanup_module();
	EXPECT_EQ(load_nls("utf8"), nullptr);
}

} // namespace
