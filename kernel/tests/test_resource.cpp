// Resource trees: placing, conflicts, insertion that adopts children,
// allocation in gaps, in-place adjustment, busy regions and "reserve=".
#include <quarn/errno.h>
#include <quarn/ioport.h>
#include <quarn/kernel.h>
#include "host_shims.h"

// The formatter links symbol printing, which these tests never use.
extern "C" int sprint_symbol(char *buffer, unsigned long address)
{
	buffer[0] = '\0';
	return 0;
}

namespace {

// "name[start-end]{children}" for every node below root, in list order.
std::string tree(const resource *root)
{
	// Only descendants are printed, so an empty root yields an empty string. Recursion through r
	// nests each level in its own braces.
	std::string s;
	// Each node's own text is cut at 63 characters; children are appended outside the buffer, so
	// depth adds no limit.
	char buf[64];
	for (const resource *r = root->child; r; r = r->sibling) {
		snprintf(buf, sizeof(buf), "%s[%llx-%llx]", r->name ? r->name : "<BAD>",
			 (unsigned long long)r->start, (unsigned long long)r->end);
		s += buf;
		if (r->child)
			s += "{" + tree(r) + "}";
		if (r->sibling)
			s += " ";
	}
	return s;
}

// The end is inclusive: 0x100 to 0x1ff describes 0x100 addresses.
resource node(const char *name, u64 start, u64 end, unsigned long flags = IORESOURCE_MEM)
{
	// Zeroing leaves parent, sibling and child null, which the later checks for a null parent
	// after a refusal depend on.
	resource r = {};
	r.name = name;
	r.start = start;
	r.end = end;
	r.flags = flags;
	return r;
}

// Each test gets a fresh root, but the port and memory trees are globals that outlive it. Tests
// link nodes from their own stack into them, so SetUp must detach whatever the previous test left
// before anything walks those trees.
struct resource_fixture : ::testing::Test {
	resource root = node("root", 0, 0xffff);
	void SetUp() override
	{
		// Tests compare the whole log text, so leftovers from an earlier test would fail them.
		host_log.clear();
		ioport_resource.child = nullptr;
		iomem_resource.child = nullptr;
	}
};

TEST_F(resource_fixture, request_places_in_order_and_refuses_conflicts)
{
	resource a = node("a", 0x100, 0x1ff), b = node("b", 0x300, 0x3ff);
	// The higher range goes in first, so the order seen later must come from the addresses and not
	// from the order of the calls.
	ASSERT_EQ(request_resource(&root, &b), 0);
	ASSERT_EQ(request_resource(&root, &a), 0);
	struct {
		const char *what;
		u64 start, end;
	} refused[] = {
		{"inverted range", 0x50, 0x40},
		{"reaches past the root", 0xff00, 0x10000},
		{"overlaps the start of a child", 0x80, 0x100},
		{"overlaps the end of a child", 0x1ff, 0x250},
		{"inside a child", 0x320, 0x330},
		{"covers a child", 0x200, 0x400},
	};
	for (auto &r : refused) {
		// x dies at the end of each pass, so a refused request must not leave it linked. Ends
		// being inclusive, 0x80-0x100 clashes with a through the single address 0x100.
		resource x = node("x", r.start, r.end);
		EXPECT_EQ(request_resource(&root, &x), -EBUSY) << r.what;
		EXPECT_EQ(x.parent, nullptr) << r.what;
	}
	EXPECT_EQ(tree(&root), "a[100-1ff] b[300-3ff]");
	// Fills the hole exactly, touching both neighbours: adjacent ranges do not conflict.
	resource c = node("c", 0x200, 0x2ff);
	EXPECT_EQ(request_resource(&root, &c), 0);
	EXPECT_EQ(tree(&root), "a[100-1ff] c[200-2ff] b[300-3ff]");
	EXPECT_EQ(release_resource(&c), 0);
	// c is already out of the tree, so a second release finds nothing to unlink and must report
	// that.
	EXPECT_EQ(release_resource(&c), -EINVAL);
	EXPECT_EQ(tree(&root), "a[100-1ff] b[300-3ff]");
}

TEST_F(resource_fixture, insert_adopts_covered_children_and_descends)
{
	resource a = node("a", 0x100, 0x1ff), b = node("b", 0x200, 0x2ff), c = node("c", 0x800, 0x8ff);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	ASSERT_EQ(request_resource(&root, &c), 0);
	// Wholly covers a and b, sharing a's start, and stops short of c, so just the first two move
	// below it.
	resource ram = node("ram", 0x100, 0x3ff);
	ASSERT_EQ(insert_resource(&root, &ram), 0);
	EXPECT_EQ(tree(&root), "ram[100-3ff]{a[100-1ff] b[200-2ff]} c[800-8ff]");
	EXPECT_EQ(a.parent, &ram);
	EXPECT_EQ(b.parent, &ram);

	// Inside a node that covers it: goes below that node.
	resource inner = node("inner", 0x120, 0x12f);
	// The call starts at root but has to descend twice, through ram and then a.
	ASSERT_EQ(insert_resource(&root, &inner), 0);
	EXPECT_EQ(inner.parent, &a);

	// Partly over a child: refused, nothing moved.
	std::string before = tree(&root);
	// Cuts through the end of ram (0x3ff) and the start of c (0x800), covering neither, so it can
	// be neither parent, child nor sibling.
	resource part = node("part", 0x380, 0x880);
	EXPECT_EQ(insert_resource(&root, &part), -EBUSY);
	EXPECT_EQ(tree(&root), before);
	EXPECT_EQ(part.parent, nullptr);
}

TEST_F(resource_fixture, expand_to_fit_grows_over_conflicts)
{
	resource a = node("a", 0x100, 0x1ff);
	ASSERT_EQ(request_resource(&root, &a), 0);
	// Overlaps only the upper half of a. The start is pulled down to 0x100 so that a is fully
	// covered and can be adopted; the end stays at 0x2ff.
	resource r = node("win", 0x180, 0x2ff);
	insert_resource_expand_to_fit(&root, &r);
	EXPECT_EQ(tree(&root), "win[100-2ff]{a[100-1ff]}");
	EXPECT_EQ(host_log, "Expanded resource win due to conflict with a\n");
}

TEST_F(resource_fixture, allocate_takes_the_first_fitting_aligned_gap)
{
	resource a = node("a", 0x0, 0xff), b = node("b", 0x180, 0x1ff);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	struct {
		const char *what;
		u64 size, min, max, align, start;
		int result;
	} rows[] = {
		{"first gap after a child at 0", 0x40, 0, 0xffff, 1, 0x100, 0},
		{"alignment skips to the next gap", 0x40, 0, 0xffff, 0x400, 0x400, 0},
		{"too big for the first gap", 0x90, 0, 0xffff, 1, 0x200, 0},
		{"minimum clips the gap", 0x10, 0x150, 0xffff, 1, 0x150, 0},
		{"maximum leaves no room", 0x100, 0, 0x1ff, 1, 0, -EBUSY},
		{"larger than the root", 0x20000, 0, ~0ull, 1, 0, -EBUSY},
	};
	// Every row sees the same two gaps, 0x100-0x17f and 0x200-0xffff, because a success is
	// released before the next row. With alignment 0x400, 0x100 rounds up to 0x400, past the first
	// gap, and the second gap gives 0x400 as well.
	for (auto &r : rows) {
		resource x = node("x", 0, 0);
		int err = allocate_resource(&root, &x, r.size, r.min, r.max, r.align, nullptr, nullptr);
		EXPECT_EQ(err, r.result) << r.what;
		if (err == 0) {
			EXPECT_EQ(x.start, r.start) << r.what;
			EXPECT_EQ(x.end, r.start + r.size - 1) << r.what;
			EXPECT_EQ(release_resource(&x), 0);
		} else {
			EXPECT_EQ(x.parent, nullptr) << r.what;
		}
	}
	EXPECT_EQ(tree(&root), "a[0-ff] b[180-1ff]");
}

TEST_F(resource_fixture, allocate_rounding_past_the_top_is_no_candidate)
{
	resource top = node("top", 0, ~0ull);
	// Leaves 16 free addresses at the top, enough for the 8 requested, so only the rounding to
	// 0x100 can rule that gap out. The gap below 0x1000 is excluded by the minimum of 0x2000.
	resource a = node("a", 0x1000, ~0ull - 0x10);
	ASSERT_EQ(request_resource(&top, &a), 0);
	// The only gap above the minimum is the top one; aligning its start
	// wraps to 0, below the minimum, where nothing may go.
	resource x = node("x", 0, 0);
	EXPECT_EQ(allocate_resource(&top, &x, 8, 0x2000, ~0ull, 0x100, nullptr, nullptr), -EBUSY);
	EXPECT_EQ(x.parent, nullptr);
	EXPECT_EQ(tree(&top), "a[1000-ffffffffffffffef]");
}

TEST_F(resource_fixture, adjust_keeps_siblings_children_and_parent)
{
	resource a = node("a", 0x100, 0x1ff), b = node("b", 0x300, 0x3ff), kid = node("kid", 0x340, 0x34f);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	ASSERT_EQ(request_resource(&b, &kid), 0);
	struct {
		const char *what;
		u64 start, size;
		int result;
	} rows[] = {
		{"over the previous sibling", 0x1ff, 0x100, -EBUSY},
		{"no longer covers its child", 0x300, 0x40, -EBUSY},
		{"past the parent", 0xff00, 0x200, -EBUSY},
		{"grows into the free space", 0x200, 0x200, 0},
	};
	// The successful row must stay last, since it changes b and the refused rows expect the
	// original tree. It asks for start 0x200 and size 0x200, giving 0x200-0x3ff, which abuts a and
	// still covers kid.
	for (auto &r : rows) {
		EXPECT_EQ(adjust_resource(&b, r.start, r.size), r.result) << r.what;
		if (r.result) {
			EXPECT_EQ(tree(&root), "a[100-1ff] b[300-3ff]{kid[340-34f]}") << r.what;
		}
	}
	EXPECT_EQ(tree(&root), "a[100-1ff] b[200-3ff]{kid[340-34f]}");
	// Without an alignment flag the result is 0. With size alignment it is the current length,
	// 0x3ff - 0x200 + 1 = 0x200, so it reflects the adjustment above.
	EXPECT_EQ(resource_alignment(&b), 0u);
	b.flags |= IORESOURCE_SIZEALIGN;
	EXPECT_EQ(resource_alignment(&b), 0x200u);
}

TEST_F(resource_fixture, busy_region_is_claimed_once_and_released_exactly)
{
	// The counter is global, so the test compares against its value at entry instead of zero.
	long live = host_kmalloc_live;
	resource *r = request_region(0x3f8, 8, "serial");
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->flags, IORESOURCE_BUSY);
	EXPECT_EQ(request_region(0x3f8, 8, "serial"), nullptr);
	EXPECT_EQ(__check_region(&ioport_resource, 0x3fc, 2), -EBUSY);
	// One node is live for the successful claim; the refused request and the check must leave no
	// allocation behind.
	EXPECT_EQ(host_kmalloc_live, live + 1);

	// A release must match the claimed range exactly. Freeing half of it logs a message and leaves
	// the whole region claimed.
	release_region(0x3f8, 4);
	EXPECT_EQ(host_log, "<4>Trying to free nonexistent resource <00000000000003f8-00000000000003fb>\n");
	EXPECT_EQ(tree(&ioport_resource), "serial[3f8-3ff]");

	release_region(0x3f8, 8);
	EXPECT_EQ(tree(&ioport_resource), "");
	EXPECT_EQ(host_kmalloc_live, live);
	// Claiming the same range again shows that the release really made it available.
	resource *again = request_region(0x3f8, 8, "serial");
	ASSERT_NE(again, nullptr);
	release_region(0x3f8, 8);
	EXPECT_EQ(__check_region(&ioport_resource, 0x3f8, 8), 0);
	EXPECT_EQ(host_kmalloc_live, live);
}

TEST_F(resource_fixture, region_inside_a_window_becomes_its_child)
{
	resource window = node("PCI window", 0xe0000000, 0xefffffff);
	ASSERT_EQ(request_resource(&iomem_resource, &window), 0);
	// The window is not marked busy, so the request descends into it instead of failing on the
	// overlap.
	resource *r = request_mem_region(0xe0001000, 0x1000, "dev");
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->parent, &window);
	// Inside a busy region nothing more can be claimed.
	EXPECT_EQ(request_mem_region(0xe0001100, 0x10, "inner"), nullptr);
	release_mem_region(0xe0001000, 0x1000);
	// Releasing from the top-level tree must also find the region one level down. The window
	// itself stays linked until the next SetUp.
	EXPECT_EQ(window.child, nullptr);
	EXPECT_EQ(host_log, "");
}

TEST_F(resource_fixture, reserve_option_splits_ports_from_memory)
{
	// The numbers are pairs of start and length, in hex or decimal: 0x300,32 becomes 0x300-0x31f
	// and 0xd0000,0x10000 becomes 0xd0000-0xdffff. The low range lands in the port tree, the high
	// one in the memory tree.
	char arg[] = "0x300,32,0xd0000,0x10000";
	EXPECT_EQ(reserve_setup(arg), 1);
	EXPECT_EQ(tree(&ioport_resource), "reserved[300-31f]");
	EXPECT_EQ(tree(&iomem_resource), "reserved[d0000-dffff]");
}

} // namespace
