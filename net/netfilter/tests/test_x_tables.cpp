// The rule tables core on its own: registries and revisions, the checks of
// an extension against a rule, rule-set allocation and swaps, and the
// 32-bit offset records.
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <quarn/x_tables.h>
#include <net/net_namespace.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include "fake_kmod.h"
#include "host_shims.h"
#include "netfilter_fakes.h"

// Runs the rule tables core in a host process, with the kernel globals and allocators it needs
// defined here. The fixture allocates the family registries once for the suite, and each test
// starts with an empty log, no recorded module requests and no pending interruption. Registries
// outlive a test, so the one that registers matches removes them again. The processor map, the
// processor count and the count of virtual allocations are shared too: the rule-set test changes
// the first two and restores them, and compares the third with its value at the start.
cpumask_t cpu_possible_map = {{1}};
int nr_cpu_ids = 1;
// 1 << 18 pages of 4096 bytes make 2^30 bytes, so the full memory size still fits the unsigned int
// argument of xt_alloc_table_info.
unsigned long num_physpages = 1 << 18;
static int vmallocs;

extern "C" {
// Declared by hand because it comes from x_tables_internal.h, which this test does not include.
int xt_families_alloc(void);
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
// Counts the virtual allocations, so a test can tell which allocator a rule set came from. The
// memory is from malloc, which is why vfree can hand it to free.
void *__vmalloc(unsigned long size, gfp_t gfp, pgprot_t prot)
{
	vmallocs++;
	return malloc(size);
}
void vfree(const void *p) { free((void *)p); }
}

namespace {

class XTables : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(xt_families_alloc(), 0); }
	void SetUp() override
	{
		host_log.clear();
		module_requests.clear();
		fake_interrupted = 0;
	}
};

// Fields not set here are zero, which the checks read as no restriction on table, hooks or
// protocol.
struct xt_match rec(const char *name, u8 revision, u16 family = 2)
{
	struct xt_match m = {};
	strcpy(m.name, name);
	m.revision = revision;
	m.family = family;
	return m;
}

TEST_F(XTables, LookupsByNameAndRevision)
{
	// Revision 1 is left out on purpose, and revision 2 is present twice. New records go to the
	// head of the list, so twin is met before new_rev.
	static struct xt_match old_rev = rec("probe", 0), new_rev = rec("probe", 2), twin = rec("probe", 2);
	ASSERT_EQ(xt_register_match(&old_rev), 0);
	ASSERT_EQ(xt_register_match(&new_rev), 0);
	ASSERT_EQ(xt_register_match(&twin), 0);
	EXPECT_EQ(xt_find_match(2, "probe", 2), &twin); // the newer of two equal records
	EXPECT_EQ(xt_find_match(2, "probe", 0), &old_rev);
	// A known name with the wrong revision gives -EPROTOTYPE, while an unknown name, or a name
	// known only in another family, gives null.
	EXPECT_EQ(xt_find_match(2, "probe", 1), ERR_PTR(-EPROTOTYPE));
	EXPECT_EQ(xt_find_match(2, "nobody", 0), nullptr);
	EXPECT_EQ(xt_find_match(10, "probe", 0), nullptr);
	int err;
	// The return value says whether the name exists; err carries the answer about the revision.
	// Revision 1 is unsupported although the name is known.
	EXPECT_EQ(xt_find_revision(2, "probe", 1, 0, &err), 1);
	EXPECT_EQ(err, -EPROTONOSUPPORT);
	EXPECT_EQ(xt_find_revision(2, "probe", 0, 0, &err), 1);
	// For a supported revision, err is the highest one registered, here 2, and not the revision
	// asked for.
	EXPECT_EQ(err, 2);
	EXPECT_EQ(xt_find_revision(2, "nobody", 0, 0, &err), 0);
	EXPECT_EQ(err, -ENOENT);
	EXPECT_EQ(xt_find_revision(2, "probe", 0, 1, &err), 0); // no target of that name
	fake_interrupted = 1;
	EXPECT_EQ(xt_find_match(2, "probe", 0), ERR_PTR(-EINTR));
	// An interrupted query returns 1, as if the name existed, and only err tells the two cases
	// apart.
	EXPECT_EQ(xt_find_revision(2, "probe", 0, 0, &err), 1);
	EXPECT_EQ(err, -EINTR);
	fake_interrupted = 0;
	struct xt_match *all[] = {&old_rev, &new_rev, &twin};
	for (auto *m : all)
		xt_unregister_match(m);
	EXPECT_EQ(xt_find_match(2, "probe", 0), nullptr);
}

TEST_F(XTables, MissingTargetAsksForItsModule)
{
	// The module name is the family prefix "ip", then "t_", then the target name. Nothing
	// registers the target in response, so the second look-up fails as well.
	EXPECT_EQ(xt_request_find_target(2, "NOPE", 0), nullptr);
	EXPECT_EQ(module_requests, std::vector<std::string>{"ipt_NOPE"});
}

TEST_F(XTables, ChecksAndTheirMessages)
{
	struct check_case {
		const char *what;
		unsigned int size, hook_mask;
		const char *table;
		u16 proto;
		int inv;
		const char *log;
	};
	struct xt_match m = rec("probe", 0);
	m.size = 10;
	m.table = "nat";
	// 0x19 is 25, bits 0, 3 and 4. The mask 0x11 stays within it, while 0x3 brings in bit 1 and is
	// refused with 3/25 in the message.
	m.hooks = 0x19;
	m.proto = 6;
	const check_case cases[] = {
		{"fits", 16, 0x11, "nat", 6, 0, ""},
		{"size 10 takes 16", 12, 0x11, "nat", 6, 0, "ip_tables: probe match: invalid size 16 != 12\n"},
		{"other table", 16, 0x11, "acltest", 6, 0, "ip_tables: probe match: only valid in nat table, not acltest\n"},
		{"hook outside", 16, 0x3, "nat", 6, 0, "ip_tables: probe match: bad hook_mask 3/25\n"},
		{"other protocol", 16, 0x1, "nat", 17, 0, "ip_tables: probe match: only valid for protocol 6\n"},
		{"inverted protocol", 16, 0x1, "nat", 6, 1, "ip_tables: probe match: only valid for protocol 6\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		host_log.clear();
		// Each refused case breaks one condition only, so its message identifies the check that
		// caught it. An empty expected log stands for success.
		EXPECT_EQ(xt_check_match(&m, 2, c.size, c.table, c.hook_mask, c.proto, c.inv), *c.log ? -EINVAL : 0);
		EXPECT_EQ(host_log, c.log);
	}
	// Size 0 and a null table pass the first two checks, so the hook mask decides: bit 0 is asked
	// for and only bit 4, value 16, is allowed.
	struct xt_target t = {};
	strcpy(t.name, "SNAT");
	t.hooks = 1 << 4;
	host_log.clear();
	EXPECT_EQ(xt_check_target(&t, 2, 0, "nat", 1, 0, 0), -EINVAL);
	EXPECT_EQ(host_log, "ip_tables: SNAT target: bad hook_mask 1/16\n");
}

TEST_F(XTables, RuleSetCopiesAndSwaps)
{
	// 4096 bytes is the largest copy that does not use __vmalloc; one byte more does. The count is
	// taken as a difference because other allocations may have come before.
	int before = vmallocs;
	struct xt_table_info *small = xt_alloc_table_info(4096), *big = xt_alloc_table_info(4097);
	ASSERT_TRUE(small && big);
	EXPECT_EQ(vmallocs, before + 1); // only the 4097-byte copy is virtual
	EXPECT_EQ(xt_alloc_table_info((unsigned int)(num_physpages * 4096)), nullptr);
	// Half the memory fits once, not once for each of two processors.
	cpu_possible_map = {{3}};
	// Mask 3 stands for processors 0 and 1. Half of the 2^30 bytes for each of them would take all
	// of the memory.
	nr_cpu_ids = 2;
	EXPECT_EQ(xt_alloc_table_info((unsigned int)(num_physpages / 2 * 4096)), nullptr);
	// The unchanged count shows that the refusal came without any virtual allocation.
	EXPECT_EQ(vmallocs, before + 1);
	cpu_possible_map = {{1}};
	nr_cpu_ids = 1;

	// The lists are prepared by hand here, the work that xt_net_init does for a real namespace.
	static struct net_namespace net;
	for (auto &l : net.xt_tables)
		INIT_LIST_HEAD(&l);
	static struct xt_table_info bootstrap;
	struct xt_table tmpl = {};
	strcpy(tmpl.name, "probe");
	tmpl.family = 2;
	// The set's rule count at registration becomes its initial_rules.
	small->number = 3;
	struct xt_table *t = xt_register_table(&net, &tmpl, &bootstrap, small);
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_EQ(small->initial_rules, 3u);
	EXPECT_EQ(xt_register_table(&net, &tmpl, &bootstrap, big), ERR_PTR(-EEXIST));
	int err = 0;
	big->number = 5;
	// The caller states how many rules it believes are in place. 2 does not match the current 3,
	// so the swap fails with -EAGAIN and the table keeps its old set.
	EXPECT_EQ(xt_replace_table(t, 2, big, &err), nullptr);
	EXPECT_EQ(err, -EAGAIN);
	EXPECT_EQ(t->rules, small);
	EXPECT_EQ(xt_replace_table(t, 3, big, &err), small);
	// The new set inherits the initial count of 3 from the old one, although it holds 5 rules
	// itself.
	EXPECT_EQ(big->initial_rules, 3u);
	EXPECT_EQ(xt_find_table_lock(&net, 2, "probe"), t);
	xt_table_unlock(t);
	EXPECT_EQ(xt_find_table_lock(&net, 2, "other"), nullptr);
	// Unregistering returns the set in use, and the swap returned the earlier one. Both belong to
	// the test again, which frees them below.
	EXPECT_EQ(xt_unregister_table(t), big);
	EXPECT_EQ(xt_find_table_lock(&net, 2, "probe"), nullptr);
	xt_free_table_info(small);
	xt_free_table_info(big);
}

TEST_F(XTables, CompatOffsets)
{
	xt_compat_lock(2);
	// Three records with growths of 8, 4 and 4 bytes. An offset's shift is the sum over the
	// records strictly before it: 8 + 4 = 12 at 217 and 8 + 4 + 4 = 16 at 1000.
	ASSERT_EQ(xt_compat_add_offset(2, 0, 8), 0);
	ASSERT_EQ(xt_compat_add_offset(2, 216, 4), 0);
	ASSERT_EQ(xt_compat_add_offset(2, 388, 4), 0);
	EXPECT_EQ(xt_compat_calc_jump(2, 0), 0);
	EXPECT_EQ(xt_compat_calc_jump(2, 216), 8); // a record at the offset itself does not count
	EXPECT_EQ(xt_compat_calc_jump(2, 217), 12);
	EXPECT_EQ(xt_compat_calc_jump(2, 1000), 16);
	xt_compat_flush_offsets(2);
	EXPECT_EQ(xt_compat_calc_jump(2, 1000), 0);
	xt_compat_unlock(2);
	struct xt_match m = rec("probe", 0);
	// Size 12 takes 16 bytes in the 64-bit layout and 12 in the 32-bit one, a growth of 4. Size 30
	// rounds to 32 in both, and an explicit compat_size of 4 against 8 gives 4 again.
	m.size = 12;
	EXPECT_EQ(xt_compat_match_offset(&m), 4);
	m.size = 30;
	EXPECT_EQ(xt_compat_match_offset(&m), 0);
	m.size = 8, m.compat_size = 4;
	EXPECT_EQ(xt_compat_match_offset(&m), 4);
}

} // namespace
