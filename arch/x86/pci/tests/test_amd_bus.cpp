// Root-bus windows from a fake AMD northbridge's routing registers and
// machine registers, and the range arithmetic under them.
#include <quarn/pci.h>
#include <asm/amd_bus.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {
// Two maps play the northbridge's configuration registers and machine registers. The route helpers
// encode ranges into function 1, amd_bus_read_windows reads them back through the callbacks in
// src, and the tests compare the root_bus_info records and the log with what the routes should
// give. The maps and host_log are shared between tests, so SetUp empties them and then puts back
// the few registers that a plain two-link case needs.
std::map<u32, u32> cfg; // func << 8 | offset, on the northbridge at 00:18
std::map<u32, u64> msrs;

u32 read_cfg(u8 bus, u8 slot, u8 func, u8 off)
{
	// Other addresses read all ones, as an absent PCI function does. An unset register of the
	// northbridge reads zero instead, so routes a test did not write have their low enable bits
	// clear.
	if (bus != 0 || slot != 0x18)
		return 0xffffffffu;
	auto it = cfg.find((u32)func << 8 | off);
	return it == cfg.end() ? 0 : it->second;
}
u64 read_msr(u32 msr) { return msrs.count(msr) ? msrs[msr] : 0; }

// A route of buses [first, last] on (node, link).
void bus_route(int i, int first, int last, int node, int link)
{
	// bus_route(1, 0x80, 0xff, 1, 2) stores 0xff800213 at offset 0xe4: last bus, first bus, link,
	// node, and the two low bits set.
	cfg[1 << 8 | (0xe0 + 4 * i)] = (u32)last << 24 | (u32)first << 16 | (u32)link << 8 | (u32)node << 4 | 3;
}
void io_route(int i, u32 start, u32 end, int node, int link)
{
	cfg[1 << 8 | (0xc0 + 8 * i)] = start | 3;
	// The low twelve bits of the end are dropped, so 0xffffff on node 1, link 2 is stored as
	// 0xfff021 and the reader has to fill in the 0xfff again.
	cfg[1 << 8 | (0xc4 + 8 * i)] = (end & 0xfff000) | (u32)link << 4 | (u32)node;
}
void mem_route(int j, u64 start, u64 end, int node, int link)
{
	// Addresses are kept shifted right by 8: 0xa0000 becomes 0xa03 with the low bits set, and an
	// end of 0xbffff becomes 0xb00, which loses its low 16 bits.
	cfg[1 << 8 | (0x80 + 8 * j)] = (u32)(start >> 8) | 3;
	cfg[1 << 8 | (0x84 + 8 * j)] = (u32)((end >> 8) & 0xffffff00) | (u32)link << 4 | (u32)node;
}
} // namespace

class AmdBus : public ::testing::Test {
protected:
	struct amd_bus_source src = {read_cfg, read_msr, 0xf};
	void SetUp() override
	{
		cfg.clear();
		msrs.clear();
		host_log.clear();
		cfg[0] = 0x11001022; // K8 northbridge
		cfg[0x60] = 0;	     // default node 0
		cfg[0x64] = 0;	     // default link 0
		msrs[0xc001001a] = 0x80000000; // 2 GiB below 4 GiB
	}
	std::vector<std::pair<u64, u64>> windows(int rec, unsigned long flags)
	{
		// Record order is preserved, so the comparisons also check the order in which windows were
		// added.
		std::vector<std::pair<u64, u64>> v;
		for (int i = 0; i < root_bus_info[rec].res_num; i++)
			if (root_bus_info[rec].res[i].flags == flags)
				v.push_back({root_bus_info[rec].res[i].start, root_bus_info[rec].res[i].end});
		return v;
	}
};

TEST_F(AmdBus, RangeCutShortensSplitsAndFrees)
{
	struct row {
		u64 start, end;
		std::vector<std::pair<u64, u64>> after;
	} rows[] = {
		{0x0, 0xffff, {}},			       // covers it: freed
		{0x0, 0x0fff, {{0x1000, 0xffff}}},	       // front
		{0xf000, 0x1ffff, {{0x100, 0xefff}}},	       // back
		{0x1000, 0x1fff, {{0x100, 0xfff}, {0x2000, 0xffff}}}, // split
		{0x20000, 0x2ffff, {{0x100, 0xffff}}},	       // elsewhere
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.start);
		struct window_range ranges[WINDOW_RANGES] = {};
		// Rows cutting from zero begin with a range at 0; the others begin at 0x100, which leaves
		// a lower piece to look for.
		ranges[0] = {r.start == 0 ? 0u : 0x100u, 0xffff};
		window_range_cut(ranges, r.start, r.end);
		std::vector<std::pair<u64, u64>> got;
		// An end of zero marks a free pair, so only pairs in use are collected.
		for (auto &x : ranges)
			if (x.end)
				got.push_back({x.start, x.end});
		EXPECT_EQ(got, r.after);
	}
	// A split with no free pair keeps the lower piece and says so.
	struct window_range full[WINDOW_RANGES];
	// Nonzero ends make every pair count as used. Cutting 0x100-0x1ff out of the first, [1,
	// 0xffff], leaves [1, 0xff] and no place for the piece from 0x200.
	for (int i = 0; i < WINDOW_RANGES; i++)
		full[i] = {(u64)i * 0x10000 + 1, (u64)i * 0x10000 + 0xffff};
	window_range_cut(full, 0x100, 0x1ff);
	EXPECT_EQ(full[0].end, 0xffu);
	EXPECT_NE(host_log.find("<3>run of slot in ranges\n"), std::string::npos);
}

TEST_F(AmdBus, AddWindowMergesTouchingRangesOfOneKindAndDropsTheSeventeenth)
{
	struct pci_root_info info = {};
	root_info_add_window(&info, 0xa0000, 0xbffff, IORESOURCE_MEM, 1);
	root_info_add_window(&info, 0xc0000, 0xdffff, IORESOURCE_MEM, 1);
	root_info_add_window(&info, 0xe0000, 0xeffff, IORESOURCE_IO, 1); // other kind
	root_info_add_window(&info, 0xf0000, 0xfffff, IORESOURCE_MEM, 0); // no merge
	ASSERT_EQ(info.res_num, 3);
	EXPECT_EQ(info.res[0].start, 0xa0000u);
	EXPECT_EQ(info.res[0].end, 0xdffffu);
	// These windows are 0x100 bytes long at 1 MiB steps. Three are already held, so the twenty
	// offered here run past the limit.
	for (int i = 0; i < 20; i++)
		root_info_add_window(&info, 0x100000ull * (i + 2), 0x100000ull * (i + 2) + 0xff, IORESOURCE_MEM, 0);
	EXPECT_EQ(info.res_num, PCI_ROOT_WINDOWS);
}

TEST_F(AmdBus, TwoLinksSplitTheSpacesAndTheDefaultTakesTheRest)
{
	bus_route(0, 0x00, 0x7f, 0, 0);
	bus_route(1, 0x80, 0xff, 1, 2);
	io_route(0, 0x1000, 0xffffff, 1, 2); // clipped to 0xffff
	mem_route(0, 0xa0000, 0xbffff, 0, 0);
	mem_route(1, 0xc0000, 0xdffff, 0, 0);
	mem_route(2, 0xe0000000, 0xefffffff, 1, 2);
	// No record matches node 3, link 3, so the range stays with the unrouted space and falls into
	// record 0's last window.
	mem_route(3, 0xf0000000, 0xf0ffffff, 3, 3); // names no record
	ASSERT_EQ(amd_bus_read_windows(&src), 0);
	ASSERT_EQ(root_bus_info_count, 2);
	EXPECT_STREQ(root_bus_info[1].name, "PCI Bus #80");
	EXPECT_NE(host_log.find("<7>node 1 link 2: io port [1000, ffffff]\n"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("<6>TOM: 0000000080000000 aka 2048M\n"), std::string::npos);
	using W = std::vector<std::pair<u64, u64>>;
	EXPECT_EQ(windows(1, IORESOURCE_IO), (W{{0x1000, 0xffff}}));
	EXPECT_EQ(windows(0, IORESOURCE_IO), (W{{0x0, 0xfff}}));
	EXPECT_EQ(windows(1, IORESOURCE_MEM), (W{{0xe0000000, 0xefffffff}}));
	// Adjacent routes merge; what nobody routes above TOM goes to node 0 link 0.
	EXPECT_EQ(windows(0, IORESOURCE_MEM),
		  (W{{0xa0000, 0xdffff}, {0x80000000, 0xdfffffff}, {0xf0000000, 0xfcffffffffull}}));

	// Only the root bus a record starts at gets its windows.
	struct pci_bus bus = {};
	bus.number = 0x80;
	bus.resource[0] = &ioport_resource;
	bus.resource[1] = &iomem_resource;
	root_bus_apply_windows(&bus);
	EXPECT_EQ(bus.resource[0], &root_bus_info[1].res[0]);
	EXPECT_EQ(bus.resource[1], &root_bus_info[1].res[1]);
	EXPECT_EQ(root_bus_info[1].res[0].parent, &ioport_resource);
	EXPECT_EQ(root_bus_info[1].res[1].parent, &iomem_resource);
	struct pci_bus other = {};
	other.number = 0x40;
	root_bus_apply_windows(&other);
	EXPECT_EQ(other.resource[0], nullptr);
	// Applying the windows linked them into the global trees; they are released so later tests
	// find those trees as before.
	for (int k = 0; k < 2; k++)
		(void)release_resource(&root_bus_info[1].res[k]);
}

TEST_F(AmdBus, OneRouteChangesNoRootBus)
{
	bus_route(0, 0x00, 0xff, 0, 0);
	ASSERT_EQ(amd_bus_read_windows(&src), 0);
	ASSERT_EQ(root_bus_info_count, 1);
	struct pci_bus bus = {};
	bus.resource[0] = &ioport_resource;
	root_bus_apply_windows(&bus);
	EXPECT_EQ(bus.resource[0], &ioport_resource);
	EXPECT_EQ(root_bus_info[0].res[0].parent, nullptr);
}

TEST_F(AmdBus, Family10hConfigurationRegionIsKeptOutOfEveryWindow)
{
	src.family = 0x10;
	// 256 MiB of configuration space at 0xe0000000 (bus bits 8).
	msrs[0xc0010058] = 0xe0000000ull | 8 << 2 | 1;
	bus_route(0, 0x00, 0x7f, 0, 0);
	bus_route(1, 0x80, 0xff, 1, 0);
	mem_route(0, 0xe0000000, 0xe7ffffff, 1, 0); // wholly inside
	mem_route(1, 0xd0000000, 0xf7ffffff, 1, 0); // encloses it
	// Cut to start at 0xf0000000, this range overlaps the upper piece of the previous route, so
	// the two end as one window.
	mem_route(2, 0xe8000000, 0xf8ffffff, 1, 0); // starts inside
	ASSERT_EQ(amd_bus_read_windows(&src), 0);
	EXPECT_NE(host_log.find("<7>Fam 10h mmconf [e0000000, efffffff]\n"), std::string::npos);
	EXPECT_NE(host_log.find("mmio [e0000000, e7ffffff] ==> none\n"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("mmio [d0000000, f7ffffff] ==> [d0000000, dfffffff] and [f0000000, f7ffffff]\n"),
		  std::string::npos);
	EXPECT_NE(host_log.find("mmio [e8000000, f8ffffff] ==> [f0000000, f8ffffff]\n"), std::string::npos);
	using W = std::vector<std::pair<u64, u64>>;
	// The lower piece of the split is never merged; the upper ones are.
	EXPECT_EQ(windows(1, IORESOURCE_MEM), (W{{0xd0000000, 0xdfffffff}, {0xf0000000, 0xf8ffffff}}));
}

TEST_F(AmdBus, NoListedNorthbridgeBuildsNothing)
{
	cfg[0] = 0x12341022;
	// A count no read produced here: finding 3 afterwards shows the failure left the records'
	// count alone.
	root_bus_info_count = 3;
	EXPECT_EQ(amd_bus_read_windows(&src), -1);
	EXPECT_EQ(root_bus_info_count, 3);
}
