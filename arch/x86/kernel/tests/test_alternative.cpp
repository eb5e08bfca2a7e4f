// Patch records and lock-prefix areas applied to buffers standing in for
// kernel text.
#include <quarn/string.h>
#include <quarn/cpumask.h>
#include <asm/alternative.h>
#include <asm/processor.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "host_shims.h"

extern "C" {
// The code under test refers to these two objects by name, so the host build has to define them.
struct cpu_info boot_cpu_data;
struct cpu_info cpu_info_of[64];
}

using bytes = std::vector<u8>;

struct alt_fixture : ::testing::Test {
	void SetUp() override
	{
		boot_cpu_data = {};
		cpu_data(0) = {};
		// Later tests set no_lock_patching and patch_once to 1; without this reset the setting
		// would leak into the tests run after them.
		patch_once = debug_patching = no_lock_patching = 0;
		host_log.clear();
	}
};

TEST_F(alt_fixture, short_replacement_is_padded_with_the_vendors_nops)
{
	const struct {
		const char *name;
		int vendor;
		bytes expect;
	} rows[] = {
		{"Intel: replacement then the 8-byte long NOP", X86_VENDOR_INTEL,
		 {0x0f, 0x77, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}},
		{"AMD: replacement then prefix NOPs", X86_VENDOR_AMD,
		 {0x0f, 0x77, 0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		SetUp();
		boot_cpu_data.x86_vendor = (u8)r.vendor;
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_FXSAVE_LEAK);
		// The 10-byte site takes the 2-byte replacement and 8 bytes of padding: one 8-byte NOP for
		// Intel, two 4-byte NOPs for AMD.
		u8 site[10], untouched[4] = {1, 2, 3, 4};
		memset(site, 0xcc, sizeof(site));
		u8 repl[2] = {0x0f, 0x77};
		patch_record recs[] = {
			{site, repl, X86_FEATURE_FXSAVE_LEAK, 10, 2, {}},
			{untouched, repl, X86_FEATURE_REP_GOOD, 4, 2, {}}, // capability absent
		};
		apply_alternatives(recs, recs + 2);
		EXPECT_EQ(bytes(site, site + 10), r.expect);
		EXPECT_EQ(bytes(untouched, untouched + 4), (bytes{1, 2, 3, 4}));
	}
}

TEST_F(alt_fixture, add_nops_of_every_length)
{
	boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
	for (unsigned len = 0; len <= 20; len++) {
		u8 buf[24];
		memset(buf, 0xcc, sizeof(buf));
		add_nops(buf, len);
		// Every NOP of the Intel table opens with 0x90, 0x66 or 0x0f.
		for (unsigned i = 0; i < len; i++)
			if (i % 8 == 0) {
				// Only offsets 0, 8 and 16 are checked because padding is expected in 8-byte NOPs
				// with the rest last: length 20 gives 8, 8 and 4.
				EXPECT_TRUE(buf[i] == 0x90 || buf[i] == 0x66 || buf[i] == 0x0f) << len << " " << i;
			}
		// The byte just past the padding must keep its fill value; the 24-byte buffer leaves room
		// for that even at length 20.
		EXPECT_EQ(buf[len], 0xcc) << len;
	}
	u8 one[1];
	add_nops(one, 1);
	EXPECT_EQ(one[0], 0x90);
}

struct lock_text {
	u8 text[8] = {0xf0, 0x90, 0xf0, 0x90, 0xf0, 0x90, 0x90, 0xf0};
	// These point into the object's own text, so a copied lock_text would still refer to the
	// original's bytes.
	u8 *locks[4];
	lock_text() { locks[0] = &text[0], locks[1] = &text[2], locks[2] = &text[4], locks[3] = &text[7]; }
	int lock_count() const
	{
		int n = 0;
		for (u8 b : text)
			n += b == 0xf0;
		return n;
	}
};

static void online(int n)
{
	cpus_clear(cpu_online_map);
	for (int i = 0; i < n; i++)
		cpu_set(i, cpu_online_map);
}

TEST_F(alt_fixture, switching_follows_the_processor_count)
{
	static lock_text t;
	online(1);
	// The address of t is only a key that the later removal matches. The last lock sits at text +
	// 7, the end address passed, and must be patched too, so that end is inclusive.
	alternatives_smp_module_add((struct module *)&t, "fake", t.locks, t.locks + 4, t.text, t.text + 7);
	EXPECT_EQ(t.lock_count(), 4);
	alternatives_smp_switch(0);
	EXPECT_EQ(t.lock_count(), 0);
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_UP));
	EXPECT_TRUE(cpu_has(&cpu_data(0), X86_FEATURE_UP));
	online(2);
	host_log.clear();
	alternatives_smp_switch(1);
	alternatives_smp_switch(1);
	// One line for two calls: a switch to the mode already in force does nothing.
	EXPECT_EQ(host_log, "<6>SMP alternatives: switching to SMP code\n");
	EXPECT_EQ(t.lock_count(), 4);
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_UP));
	long before = host_kmalloc_live;
	alternatives_smp_module_del((struct module *)&t);
	// Removal frees the one record allocated for the area.
	EXPECT_EQ(host_kmalloc_live, before - 1);
	// A removed area is never touched again.
	online(1);
	alternatives_smp_switch(0);
	EXPECT_EQ(t.lock_count(), 4);
	online(2);
	alternatives_smp_switch(1);
}

TEST_F(alt_fixture, noreplace_smp_never_changes_a_lock_prefix)
{
	static lock_text t;
	no_lock_patching = 1;
	online(1);
	// With the uniprocessor capability already set, adding the module could itself patch the
	// prefixes, so the option has to hold there as well as in the switch.
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
	long before = host_kmalloc_live;
	alternatives_smp_module_add((struct module *)&t, "fake", t.locks, t.locks + 4, t.text, t.text + 7);
	alternatives_smp_switch(0);
	EXPECT_EQ(t.lock_count(), 4);
	EXPECT_EQ(host_kmalloc_live, before);
}

TEST_F(alt_fixture, smp_alt_boot_registers_nothing_and_never_switches)
{
	static lock_text t;
	patch_once = 1;
	online(1);
	long before = host_kmalloc_live;
	alternatives_smp_module_add((struct module *)&t, "fake", t.locks, t.locks + 4, t.text, t.text + 7);
	// An unchanged allocation count shows that no area was recorded, which leaves the switch below
	// nothing to patch.
	EXPECT_EQ(host_kmalloc_live, before);
	alternatives_smp_switch(0);
	EXPECT_EQ(t.lock_count(), 4);
	EXPECT_EQ(host_log, "");
}
