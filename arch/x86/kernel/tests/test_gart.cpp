// The GART over fake northbridges: the aperture check and repair at boot,
// the memory-map fix-up, and the IOMMU's mappings, flushes, resume and
// shutdown.
#include <quarn/agp_backend.h>
#include <quarn/dma-mapping.h>
#include <quarn/errno.h>
#include <quarn/ioport.h>
#include <quarn/mm.h>
#include <quarn/scatterlist.h>
#include <quarn/sysdev.h>
#include <asm/e820.h>
#include <asm/gart.h>
#include <quarn/slab.h>
#include <asm/page.h>
#include "fake_pci_config.h"
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {
constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;
// The default map set by SetUp leaves 3 GiB to 4 GiB free, so an aperture at 0xc0000000 is clear
// of RAM while one at 0x20000000 lies on it.
std::vector<std::pair<u64, u64>> ram; // [start, end) of E820 RAM
// Holds start and size, unlike ram above, which holds start and end.
std::vector<std::pair<u64, u64>> reserved_added;
std::vector<struct resource *> inserted;
u64 bootmem_next; // where the boot allocator's next block lies, 0: none
int flushes;	  // cache flushes started, all northbridges
int flush_reads;  // reads of a flushing northbridge before its bit clears
int sysdevs;
struct page pages[64];
// This page number is address 0x120000000, 4.5 GiB, beyond the 32-bit mask of the test devices, so
// buffers in pages[] need remapping.
constexpr unsigned long page_pfn0 = 0x120000; // pages[] sit above 4 GiB

// The alignment carries over to arrays of blocks. The table address is programmed as a page
// number, so a block that did not start on a page boundary would lose its low bits.
struct alignas(4096) PageBlock {
	u8 bytes[4096];
};
// Because free_pages does nothing, blocks live until the process ends. Growing the vector moves
// the owning pointers and not the blocks, so addresses handed out stay valid.
std::vector<std::unique_ptr<PageBlock[]>> page_blocks; // freed at exit

// Northbridge i is function 3 of device 24 + i on bus 0, so the first sits at 00:18.3.
u32 nb_fn(int i) { return fake_pci::key(0, 24 + i, 3); }
// All nodes get the same settings; a test that needs nodes to disagree overwrites one of them
// afterwards.
void add_northbridges(int n, u32 ctl, u32 base)
{
	for (int i = 0; i < n; i++) {
		fake_pci::add(0, 24 + i, 3, 0x1022, 0x1103);
		fake_pci::set32(nb_fn(i), GART_APERTURE_CTL, ctl);
		fake_pci::set32(nb_fn(i), GART_APERTURE_BASE, base);
	}
}
// An AGP bridge at 00:01.0 with its aperture registers.
void add_agp_bridge(u16 apsize, u32 bar0, u32 bar1 = 0)
{
	u32 fn = fake_pci::key(0, 1, 0);
	fake_pci::add(0, 1, 0, 0x1022, 0x7454, false);
	// The walk to the AGP registers needs three steps: this status bit says that a capability list
	// exists, the pointer at 0x34 leads to 0xa0, and the entry there has id 2 and no successor.
	// The size register is then at 0xa0 + 0x14.
	fake_pci::set32(fn, 0x04, 0x00100000); // capability list
	fake_pci::set32(fn, 0x08, 0x06000000); // host bridge
	fake_pci::set32(fn, 0x10, bar0);
	fake_pci::set32(fn, 0x14, bar1);
	fake_pci::set32(fn, 0x34, 0xa0);
	fake_pci::set32(fn, 0xa0, 0x00300002); // AGP, end of list
	fake_pci::set32(fn, 0xb4, apsize);
}
} // namespace

extern "C" {
unsigned long host_page_offset = 0; // physical addresses are host addresses
unsigned long highest_ram_pfn;
struct resource iomem_resource = {.start = 0, .end = ~0ull, .name = "PCI mem", .flags = IORESOURCE_MEM};
struct dma_mapping_ops *dma_ops;
dma_addr_t bad_dma_address;
int dma_force_remap, dma_merge_sg, dma_overflow_panic, dma_remap_off, dma_hw_remap_found, dma_bounce_on;
int iommu_aperture_allowed, iommu_aperture_disabled;
struct agp_bridge_data *agp_bridge;
int agp_memory_reserved;
// Counts the pages touched, not just the length: offset 0x9a0 with 0x1800 bytes reaches 0x21a0 and
// takes three pages, although the length alone would fit in two.
unsigned long iommu_num_pages(unsigned long addr, unsigned long len) { return ((addr & 0xfff) + len + 4095) >> 12; }
// Both ranges are half open, so one that merely touches RAM does not count. The type is ignored
// because the list holds nothing but RAM.
int e820_any_mapped(u64 start, u64 end, u32 type)
{
	for (auto &r : ram)
		if (start < r.second && end > r.first)
			return 1;
	return 0;
}
void e820_add_region(u64 start, u64 size, u32 type) { reserved_added.push_back({start, size}); }
void e820_resanitize(void) {}
int insert_resource(struct resource *parent, struct resource *res)
{
	inserted.push_back(res);
	return 0;
}
// Hands out consecutive blocks and ignores align and goal, so a test must supply a start that is
// already aligned. A start of 0 stays 0 and makes each request fail with a null pointer.
void *bootmem_alloc_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	u64 p = bootmem_next;
	if (p)
		bootmem_next += size;
	return (void *)p;
}
void bootmem_free(unsigned long addr, unsigned long size) {}
void panic(const char *fmt, ...)
{
	// Death tests match what the dying child writes to stderr, so the log goes out first; a
	// message logged just before the panic can then be matched too.
	fputs(host_log.c_str(), stderr);
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	// make_unique zero-fills the array, which is what lets get_zeroed_page forward here without
	// clearing anything.
	page_blocks.push_back(std::make_unique<PageBlock[]>(1ul << order));
	return (unsigned long)page_blocks.back().get();
}
unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
void free_pages(unsigned long addr, unsigned int order) {}
int set_memory_uc(unsigned long addr, int numpages) { return 0; }
int set_memory_np(unsigned long addr, int numpages) { return 0; }
int on_each_cpu(void (*func)(void *info), void *info, int wait) { return 0; }
struct sys_device *gart_sysdev_seen;
int sysdev_class_register(struct sysdev_class *cls) { return 0; }
int sysdev_register(struct sys_device *dev)
{
	// The device is kept so that a test can later drive suspend and resume through its class, and
	// the counter shows whether one was registered at all.
	sysdevs++;
	gart_sysdev_seen = dev;
	return 0;
}
// An AGP driver holding the aperture, when a test starts one.
struct agp_bridge_data agp_driver_bridge;
bool agp_driver_present;
int amd64_agp_module_init(void)
{
	// Without a driver this fails and agp_bridge stays untouched. With one, agp_bridge must be set
	// before the success is returned, since the caller can then go on to ask for the aperture.
	if (!agp_driver_present)
		return -ENODEV;
	agp_bridge = &agp_driver_bridge;
	return 0;
}
int agp_copy_info(struct agp_bridge_data *bridge, struct agp_kern_info *info)
{
	if (!bridge)
		return -EIO;
	// The same 64 MB at 3 GiB that the tests program into the northbridges, so driver and hardware
	// agree on the aperture.
	info->aper_base = 0xc0000000;
	info->aper_size = 64;
	return 0;
}
const char *dev_driver_string(struct device *) { return "e1000"; }
const char *dev_name(struct device *) { return "0000:00:03.0"; }
// The pointer difference is the index, so pages[8] is page 0x120008.
unsigned long page_to_pfn(const struct page *page) { return page_pfn0 + (unsigned long)(page - pages); }
void *page_address(const struct page *page) { return nullptr; }
struct page *virt_to_page(const void *addr) { return nullptr; }
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
}

class Gart : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Pointer and count are reset together, so neither can describe devices that no longer
		// exist. kfree accepts the null pointer of the first run.
		kfree(k8_northbridges); // the previous test's devices are gone
		k8_northbridges = nullptr;
		num_k8_northbridges = 0;
		fake_pci::reset();
		host_log.clear();
		ram = {{0, 0x9f000}, {0x100000, 0xc0000000}, {4 * GiB, 6 * GiB}};
		reserved_added.clear();
		inserted.clear();
		bootmem_next = 0;
		highest_ram_pfn = (6 * GiB) >> 12;
		dma_force_remap = dma_merge_sg = dma_overflow_panic = dma_remap_off = 0;
		dma_hw_remap_found = dma_bounce_on = iommu_aperture_disabled = 0;
		gart_fix_aperture = gart_fallback_order = 1;
		gart_fallback_force = gart_aperture_present = gart_resume_fix = 0;
		gart_no_agp = 0;
		gart_full_flush = 1;
		gart_remap_size = 0;
		flushes = 0;
		flush_reads = 0;
		// The cache-control word's flush bit clears itself two reads on.
		fake_pci::on_write = [](u32 fn, int off, u32 v) {
			// Counts one flush per northbridge written, so flushing two northbridges once adds 2.
			// The countdown is shared by them and restarts with each flush.
			if (off == GART_CACHE_CTL && (v & GART_CACHE_FLUSH)) {
				flushes++;
				flush_reads = 2;
			}
		};
		fake_pci::on_read = [](u32 fn, int off, u32 v) {
			// The countdown starts at 2, so two reads still see the bit set and the third finds 0
			// and clears it. Code that did not poll would go on with the flush pending. The
			// counter moves only while a flush is pending, since the tests before it come first.
			if (off == GART_CACHE_CTL && (v & GART_CACHE_FLUSH) && flush_reads-- <= 0) {
				fake_pci::set32(fn, off, v & ~GART_CACHE_FLUSH);
				return v & ~GART_CACHE_FLUSH;
			}
			return v;
		};
	}
	bool logged(const char *s) { return host_log.find(s) != std::string::npos; }
};

TEST_F(Gart, ApertureCheckWithoutNorthbridgeOrAgpChangesNothing)
{
	gart_aperture_check();
	EXPECT_TRUE(logged("<6>Checking aperture...\n"));
	EXPECT_TRUE(logged("<6>No AGP bridge found\n"));
	EXPECT_TRUE(inserted.empty()); // no "last northbridge" to claim
	EXPECT_EQ(fake_pci::writes, 0);
	EXPECT_FALSE(dma_hw_remap_found);

	host_log.clear();
	// With the check switched off not even the opening message may appear, which tells it apart
	// from a check that found nothing.
	gart_fix_aperture = 0; // "iommu=noaperture"
	gart_aperture_check();
	EXPECT_EQ(host_log, "");
}

// What each firmware aperture becomes: kept, taken from the AGP bridge,
// replaced by RAM, or left alone.
TEST_F(Gart, ApertureCheckKeepsRepairsOrAllocates)
{
	// The base register counts in units of 32 MiB, so 0xc0000000 is stored as 0x60. In the control
	// register bit 0 enables translation and the bits above it hold the size order: 0x0 means 32
	// MiB and 0x2 means 64 MiB.
	struct row {
		const char *what;
		int nodes;
		u32 ctl, base;		 // the firmware's northbridge settings
		u16 apsize;		 // 0: no AGP bridge
		u32 agp_bar;
		u64 top_pfn;		 // memory's end
		u64 boot_block;		 // the boot allocator's answer, 0: none
		bool rewritten;
		u32 want_ctl, want_base; // after, when rewritten
		const char *message;
	} rows[] = {
		{"64 MiB aperture at 3 GiB is kept", 2, 0x2, 0xc0000000u >> 25, 0, 0, (6 * GiB) >> 12, 0, false, 0, 0,
		 "Node 1: aperture @ c0000000 size 64 MB"},
		{"32 MiB BIOS aperture above 4 GiB of RAM becomes 64 MiB of RAM", 1, 0x0, 0xc0000000u >> 25, 0, 0,
		 (6 * GiB) >> 12, 0x24000000, true, 0x2, 0x24000000u >> 25, "This costs you 64 MB of RAM"},
		{"32 MiB BIOS aperture below 4 GiB of RAM is left", 1, 0x0, 0xc0000000u >> 25, 0, 0, (3 * GiB) >> 12, 0,
		 false, 0, 0, "Aperture too small (32 MB) than (64 MB)"},
		{"nodes that differ take the AGP bridge's aperture", 2, 0x2, 0xc0000000u >> 25, 0xf30, 0xd0000000u,
		 (6 * GiB) >> 12, 0, true, 0x2, 0xd0000000u >> 25, "Aperture from AGP @ d0000000 size 64 MB (APSIZE f30)"},
		{"an aperture over RAM is replaced", 1, 0x2, 0x20000000u >> 25, 0, 0, (6 * GiB) >> 12, 0x28000000, true,
		 0x2, 0x28000000u >> 25, "Aperture pointing to e820 RAM. Ignoring."},
		{"an AGP size reaching past 4 GiB falls back to 32 MiB", 1, 0x0, 0, 0x000, 0xf0000000u, (6 * GiB) >> 12,
		 0, true, 0x0, 0xf0000000u >> 25, "is not right, using settings from NB"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		SetUp();
		add_northbridges(r.nodes, r.ctl, r.base);
		// Moves the second node to 0xe0000000, so that the nodes no longer agree and the bridge's
		// aperture at 0xd0000000 has to decide.
		if (r.nodes == 2 && r.apsize) // the second node disagrees
			fake_pci::set32(nb_fn(1), GART_APERTURE_BASE, 0xe0000000u >> 25);
		// The last row pairs an APSIZE of 0 with a real base address, so either value being
		// nonzero adds the bridge; there is none only when both are 0.
		if (r.apsize || r.agp_bar)
			add_agp_bridge(r.apsize, r.agp_bar);
		highest_ram_pfn = r.top_pfn;
		bootmem_next = r.boot_block;
		gart_aperture_check();
		EXPECT_TRUE(logged(r.message)) << host_log;
		EXPECT_TRUE(dma_hw_remap_found && gart_aperture_present);
		// A rewritten aperture must be restored after sleep, so the flag is expected exactly in
		// the rows where the registers were changed.
		EXPECT_EQ(gart_resume_fix, r.rewritten);
		for (int i = 0; i < r.nodes; i++) {
			u32 ctl = fake_pci::get32(nb_fn(i), GART_APERTURE_CTL);
			u32 base = fake_pci::get32(nb_fn(i), GART_APERTURE_BASE);
			if (r.rewritten) {
				EXPECT_EQ(ctl, r.want_ctl); // translation stays off
				EXPECT_EQ(base, r.want_base);
			} else {
				EXPECT_EQ(ctl, r.ctl);
			}
		}
	}
}

TEST_F(Gart, ApertureCheckClaimsAKeptApertureAsGart)
{
	add_northbridges(1, 0x2, 0xc0000000u >> 25);
	gart_aperture_check();
	ASSERT_EQ(inserted.size(), 1u);
	EXPECT_STREQ(inserted[0]->name, "GART");
	EXPECT_EQ(inserted[0]->start, 0xc0000000ull);
	// Resource ends are inclusive: 64 MiB from 0xc0000000 ends at 0xc3ffffff.
	EXPECT_EQ(inserted[0]->end, 0xc0000000ull + 64 * MiB - 1);
}

TEST_F(Gart, ApertureCheckWithNoRoomForAnAperturePanics)
{
	// SetUp leaves the boot allocator empty and memory ends at 6 GiB, so a replacement aperture is
	// needed and cannot be had.
	add_northbridges(1, 0x0, 0);
	EXPECT_DEATH(gart_aperture_check(), "Not enough memory for aperture");
}

TEST_F(Gart, EarlyFixupReservesAnApertureOverRamOrSwitchesDisagreeingOnesOff)
{
	add_northbridges(1, 0x3, 0x20000000u >> 25); // enabled, 64 MiB at 512 MiB: RAM
	gart_e820_fixup();
	EXPECT_TRUE(logged("<6>update e820 for GART\n"));
	ASSERT_EQ(reserved_added.size(), 1u);
	EXPECT_EQ(reserved_added[0].first, 0x20000000ull);
	EXPECT_EQ(reserved_added[0].second, 64 * MiB);

	SetUp();
	// SetUp does not touch this switch, so the test turns it back on by hand after the check;
	// otherwise the cases below would run with the fix-up off.
	gart_e820_fix_on = 0;
	add_northbridges(1, 0x3, 0x20000000u >> 25);
	gart_e820_fixup();
	EXPECT_TRUE(reserved_added.empty());
	gart_e820_fix_on = 1;

	SetUp();
	add_northbridges(2, 0x3, 0xc0000000u >> 25);
	// Value 0x5 is order 2, 128 MiB, with translation on. Switching off clears bit 0 alone, so 0x3
	// becomes 0x2 and 0x5 becomes 0x4, each node keeping its own size.
	fake_pci::set32(nb_fn(1), GART_APERTURE_CTL, 0x5); // another order
	gart_e820_fixup();
	EXPECT_EQ(fake_pci::get32(nb_fn(0), GART_APERTURE_CTL), 0x2u);
	EXPECT_EQ(fake_pci::get32(nb_fn(1), GART_APERTURE_CTL), 0x4u);
	EXPECT_TRUE(reserved_added.empty());

	SetUp();
	// Nothing is enabled and the nodes agree, so the registers must not be written, not even with
	// the same values.
	add_northbridges(2, 0x2, 0xc0000000u >> 25); // off and agreeing
	gart_e820_fixup();
	EXPECT_EQ(fake_pci::writes, 0);
}

TEST_F(Gart, OptionWords)
{
	// Each row points at the variable its word changes, so one loop can check them all. The
	// negative order in memaper=-2 is refused and leaves the 1 from SetUp.
	struct row {
		const char *word;
		int *flag;
		int want;
	} rows[] = {
		{"nofullflush", &gart_full_flush, 0}, {"fullflush", &gart_full_flush, 1}, {"noagp", &gart_no_agp, 1},
		{"noaperture", &gart_fix_aperture, 0}, {"memaper", &gart_fallback_force, 1},
		{"memaper=3", &gart_fallback_order, 3}, {"memaper=-2", &gart_fallback_order, 1},
		{"allowed", &iommu_aperture_allowed, 1}, {"force", &iommu_aperture_allowed, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.word);
		SetUp();
		// This variable is not part of SetUp, so it is cleared here; without that the row for
		// force would pass on the value left by allowed.
		iommu_aperture_allowed = 0;
		// A copy gives the parser a writable buffer, which the string literal in the row is not.
		std::string w = r.word;
		gart_parse_option(w.data());
		EXPECT_EQ(*r.flag, r.want);
	}
	std::string n = "65536";
	gart_parse_option(n.data());
	EXPECT_EQ(gart_remap_size, 65536ul);
}

// A GART in use: two northbridges, a 64 MiB aperture at 3 GiB, no AGP
// driver, memory above 4 GiB.
class GartIommu : public Gart {
protected:
	void SetUp() override
	{
		// The order matters: the base SetUp wipes the fake devices, so the northbridges come after
		// it; the check then records the aperture that the setup builds its table for.
		Gart::SetUp();
		add_northbridges(2, 0x2, 0xc0000000u >> 25);
		gart_aperture_check();
		gart_iommu_setup();
		ASSERT_EQ(dma_ops, &gart_dma_ops) << host_log;
		// Setup may flush on its own, so the count is restarted and the tests see only flushes
		// caused by their mappings.
		flushes = 0;
		dev.dma_mask = &mask;
	}
	u64 mask = 0xffffffffull;
	struct device dev = {};
	static constexpr u64 base = 0xc0000000ull; // remapping covers all 64 MiB
	// Subtracting the aperture's start and dropping twelve bits gives the table index, so a bus
	// address with an offset in its page finds the same entry: 0xc0001123 is entry 1.
	u32 entry(u64 bus) { return agp_gatt_table[(bus - 0xc0000000ull) >> 12]; }
};

TEST_F(GartIommu, SetupEnablesTranslationOverAScratchedTable)
{
	EXPECT_TRUE(logged("<6>PCI-DMA: Disabling AGP.\n"));
	EXPECT_TRUE(logged("<6>PCI-DMA: aperture base @ c0000000 size 65536 KB\n"));
	EXPECT_TRUE(logged("<6>PCI-DMA: using GART IOMMU.\n"));
	EXPECT_TRUE(logged("<6>PCI-DMA: Reserving 64MB of IOMMU area in the AGP aperture\n"));
	// The failure value is the start of the remapped area and so falls in the emergency pages.
	// Mappings begin after those pages, so a valid address can never equal it.
	EXPECT_EQ(bad_dma_address, base);
	EXPECT_EQ(sysdevs, 1);
	for (int i = 0; i < 2; i++) {
		// The register takes the table's page number shifted left by 4, which leaves the low four
		// bits zero.
		EXPECT_EQ(fake_pci::get32(nb_fn(i), GART_TABLE_BASE), (u32)((__pa(agp_gatt_table) >> 12) << 4));
		EXPECT_EQ(fake_pci::get32(nb_fn(i), GART_APERTURE_CTL), 0x3u);
	}
	// The first entry past the emergency pages serves as the sample. A table of 16384 entries
	// times 4 KiB covers the full 64 MiB, and unused entries point to one scratch page instead of
	// being empty.
	u32 scratch = agp_gatt_table[GART_EMERGENCY_PAGES];
	EXPECT_EQ(scratch & 3, 3u);
	for (unsigned int i = GART_EMERGENCY_PAGES; i < 16384; i++)
		ASSERT_EQ(agp_gatt_table[i], scratch) << i;
	EXPECT_EQ(agp_gatt_table[0], 0u); // emergency pages stay unmapped
}

TEST_F(GartIommu, SingleBuffersRemapOnlyWhatTheDeviceCannotReachAndFlushEachTime)
{
	// Address and length fit below the 32-bit mask, so the buffer is passed through unchanged and
	// the table needs no flush.
	u64 low = 0x12345678;
	EXPECT_EQ(gart_dma_ops.map_single(&dev, low, 100, DMA_TO_DEVICE), low);
	EXPECT_EQ(flushes, 0);

	u64 high = 0x123456789a0ull; // beyond the mask, bits 32-39 in use
	dma_addr_t bus = gart_dma_ops.map_single(&dev, high, 0x1800, DMA_FROM_DEVICE);
	EXPECT_EQ(bus, base + GART_EMERGENCY_PAGES * 4096ull + 0x9a0);
	EXPECT_EQ(entry(bus), gart_pte_encode(high));
	// The entry keeps address bits 12-31 in place, moves bits 32-39 down to bits 4-11 and sets the
	// two low bits. Here that is 0x45678000 | 0x230 | 3, or 0x45678233.
	EXPECT_EQ(entry(bus), 0x45678000u | 0x23u << 4 | 3u);
	EXPECT_EQ(entry(bus + 4096), gart_pte_encode(high + 4096));
	EXPECT_EQ(flushes, 2); // full flush: both northbridges, each waited for
	EXPECT_EQ(fake_pci::get32(nb_fn(0), GART_CACHE_CTL) & 1, 0u);

	u32 scratch = agp_gatt_table[GART_EMERGENCY_PAGES + 10];
	// Freed entries must go back to the scratch value rather than to 0, so that a late access by
	// the device still lands on the scratch page.
	gart_dma_ops.unmap_single(&dev, bus, 0x1800, DMA_FROM_DEVICE);
	EXPECT_EQ(entry(bus), scratch);
	EXPECT_EQ(entry(bus + 4096), scratch);

	// The failure value and the emergency pages are never unmapped.
	agp_gatt_table[3] = 0x1234;
	gart_dma_ops.unmap_single(&dev, bad_dma_address, 4096, DMA_TO_DEVICE);
	gart_dma_ops.unmap_single(&dev, base + 3 * 4096, 4096, DMA_TO_DEVICE);
	// The marker written to entry 3 survives both calls, which shows that neither wrote anything
	// below the first usable entry.
	EXPECT_EQ(agp_gatt_table[3], 0x1234u);

	gart_full_flush = 0;
	flushes = 0;
	bus = gart_dma_ops.map_single(&dev, high, 4096, DMA_FROM_DEVICE);
	EXPECT_NE(bus, bad_dma_address);
	EXPECT_EQ(flushes, 0); // next search position moved on: nothing reused
}

TEST_F(GartIommu, ScatterRunsMergeOnlyFromPageBoundaries)
{
	// Merging works through the remapping table, so remapping is forced to be sure that the whole
	// list goes through it.
	dma_force_remap = 1;
	dma_merge_sg = 1;
	struct row {
		const char *what;
		unsigned int len0, off1, len1;
		int outputs;
	} rows[] = {
		{"first entry ends on a page boundary", 8192, 0, 4096, 1},
		{"first entry ends mid-page", 6000, 0, 4096, 2},
		{"second entry has an offset", 8192, 16, 4000, 2},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		struct scatterlist sg[3] = {};
		sg_init_table(sg, 3);
		sg_set_page(&sg[0], &pages[0], r.len0, 0);
		// The second entry starts at pages[8], which does not follow the first in memory, so a
		// merged run can be contiguous only on the bus.
		sg_set_page(&sg[1], &pages[8], r.len1, r.off1);
		sg_set_page(&sg[2], &pages[16], 0, 0);
		int n = gart_dma_ops.map_sg(&dev, sg, 2, DMA_TO_DEVICE);
		ASSERT_EQ(n, r.outputs);
		EXPECT_EQ(sg[0].dma_address & 0xfff, 0u);
		u64 p1 = (u64)(page_pfn0 + 8) << 12;
		if (n == 1) {
			EXPECT_EQ(sg[0].dma_length, r.len0 + r.len1);
			EXPECT_EQ(sg[1].dma_length, 0u); // ends the output list
			// In the merged run the second buffer starts 8192 bytes in, so the third table entry
			// must already point to its page.
			EXPECT_EQ(entry(sg[0].dma_address + r.len0), gart_pte_encode(p1));
		} else {
			EXPECT_EQ(sg[0].dma_length, r.len0);
			EXPECT_EQ(sg[1].dma_length, r.len1);
			EXPECT_EQ(sg[1].dma_address & 0xfff, r.off1);
			EXPECT_EQ(entry(sg[1].dma_address), gart_pte_encode(p1));
		}
		// Unmapping takes the number of entries that mapping returned, and it frees the space
		// before the next row.
		gart_dma_ops.unmap_sg(&dev, sg, n, DMA_TO_DEVICE);
	}
}

TEST_F(GartIommu, ResumeRestoresTheApertureAndTranslation)
{
	// Stands in for an aperture that was rewritten at boot: order 1 is 64 MiB, and the base
	// differs from the one now in the registers, so a restored value cannot be mistaken for a
	// leftover.
	gart_resume_fix = 1;
	gart_resume_order = 1;
	gart_resume_base = 0xd0000000ull;
	for (int i = 0; i < 2; i++) {
		// Bits 4 and 5 are set and the size order is 0. Resume has to clear these bits, put back
		// the order and enable translation, which gives 0x3.
		fake_pci::set32(nb_fn(i), GART_APERTURE_CTL, 0x30); // as firmware leaves it after sleep
		fake_pci::set32(nb_fn(i), GART_TABLE_BASE, 0);
	}
	host_log.clear();
	// Through the system device, as a resume from sleep would.
	ASSERT_NE(gart_sysdev_seen, nullptr);
	struct sysdev_class *cls = gart_sysdev_seen->cls;
	EXPECT_STREQ(cls->name, "gart");
	EXPECT_EQ(cls->suspend(gart_sysdev_seen, pm_message_t{}), 0);
	EXPECT_EQ(cls->resume(gart_sysdev_seen), 0);
	EXPECT_EQ(host_log, "<6>PCI-DMA: Resuming GART IOMMU\n<6>PCI-DMA: Restoring GART aperture settings\n");
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(fake_pci::get32(nb_fn(i), GART_APERTURE_CTL), 0x3u); // enabled, processor and I/O bits clear
		EXPECT_EQ(fake_pci::get32(nb_fn(i), GART_APERTURE_BASE), 0xd0000000u >> 25);
		EXPECT_EQ(fake_pci::get32(nb_fn(i), GART_TABLE_BASE), (u32)((__pa(agp_gatt_table) >> 12) << 4));
	}

	// Shutdown clears the enable bit alone, so 0x3 becomes 0x2 and the size stays readable.
	gart_disable_all();
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(fake_pci::get32(nb_fn(i), GART_APERTURE_CTL), 0x2u);
}

TEST_F(Gart, SetupWithoutNorthbridgeOrWithoutNeedLeavesTheOperations)
{
	gart_iommu_setup();
	EXPECT_EQ(host_log, "<6>PCI-GART: No AMD northbridge found.\n");
	EXPECT_EQ(dma_ops, nullptr);
}

TEST_F(GartIommu, FullRemappingSpaceFailsOrPassesReachableBuffers)
{
	u64 high = 0x200000000ull;
	// Forcing makes even reachable buffers ask for table space. That is what lets the next check
	// show that a reachable one is passed directly once the table is full.
	dma_force_remap = 1;
	// Everything but the emergency pages in one buffer.
	dma_addr_t all = gart_dma_ops.map_single(&dev, high, (16384 - GART_EMERGENCY_PAGES) * 4096ull, DMA_TO_DEVICE);
	ASSERT_EQ(all, base + GART_EMERGENCY_PAGES * 4096ull);
	host_log.clear();
	EXPECT_EQ(gart_dma_ops.map_single(&dev, 0x100000, 4096, DMA_TO_DEVICE), 0x100000u); // reachable: direct
	EXPECT_EQ(host_log, "");
	// Without forcing, a buffer at 8 GiB still lies beyond the 32-bit mask, so it has no direct
	// address to fall back on and the mapping must fail.
	dma_force_remap = 0;
	EXPECT_EQ(gart_dma_ops.map_single(&dev, high, 4096, DMA_TO_DEVICE), bad_dma_address);
	EXPECT_EQ(host_log, "<3>e1000 0000:00:03.0: PCI-DMA: Out of IOMMU space for 4096 bytes\n");
	// The 4096 bytes above merely got the failure value; 200 KiB panics although
	// dma_overflow_panic is 0. The message depends on whether the device would write memory or
	// read it. Both calls die in a child process, so the table here is unchanged.
	EXPECT_DEATH(gart_dma_ops.map_single(&dev, high, 200 * 1024, DMA_FROM_DEVICE), "Memory would be corrupted");
	EXPECT_DEATH(gart_dma_ops.map_single(&dev, high, 200 * 1024, DMA_TO_DEVICE), "Random memory would be DMAed");

	// A scatter list that finds no room either: every address is the failure value.
	struct scatterlist sg[2] = {};
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], &pages[0], 4096, 0);
	sg_set_page(&sg[1], &pages[1], 4096, 0);
	EXPECT_EQ(gart_dma_ops.map_sg(&dev, sg, 2, DMA_TO_DEVICE), 0);
	EXPECT_EQ(sg[0].dma_address, bad_dma_address);
	EXPECT_EQ(sg[1].dma_address, bad_dma_address);

	// Freed, the space serves again.
	gart_dma_ops.unmap_single(&dev, all, (16384 - GART_EMERGENCY_PAGES) * 4096ull, DMA_TO_DEVICE);
	EXPECT_EQ(gart_dma_ops.map_sg(&dev, sg, 2, DMA_TO_DEVICE), 2); // merging is off
	EXPECT_GE(sg[0].dma_address, base + GART_EMERGENCY_PAGES * 4096ull);
	EXPECT_EQ(entry(sg[1].dma_address), gart_pte_encode((u64)(page_pfn0 + 1) << 12));
}

TEST_F(Gart, WithAnAgpDriverTheIommuTakesTheUpperHalfOfItsTable)
{
	add_northbridges(1, 0x2, 0xc0000000u >> 25);
	gart_aperture_check();
	// Static storage starts as zeros, so the halves can be compared with 0 below, and it outlives
	// the test, since agp_gatt_table still points to it afterwards.
	static u32 agp_table[16384];
	agp_driver_bridge.gatt_table_real = agp_table;
	agp_driver_present = true;
	gart_iommu_setup();
	// SetUp resets neither the switch nor the bridge pointer, so both are put back here for the
	// tests that expect no AGP driver.
	agp_driver_present = false;
	agp_bridge = nullptr;
	ASSERT_EQ(dma_ops, &gart_dma_ops);
	EXPECT_FALSE(logged("Disabling AGP"));
	EXPECT_TRUE(logged("<6>PCI-DMA: Reserving 32MB of IOMMU area in the AGP aperture\n"));
	EXPECT_TRUE(logged("<4>PCI-DMA: Warning: Small IOMMU 32MB. Consider increasing the AGP aperture in BIOS\n"));
	EXPECT_EQ(agp_gatt_table, agp_table);
	EXPECT_EQ(agp_memory_reserved, 32 << 20);
	// The driver keeps the lower 32 MiB, entries 0-8191, so the remapped area starts at 0xc0000000
	// + 8192 * 4096, which is 0xc2000000.
	EXPECT_EQ(bad_dma_address, 0xc2000000ull);
	EXPECT_EQ(sysdevs, 0); // the AGP driver resumes its own table
	EXPECT_EQ(agp_table[8191], 0u); // the AGP half untouched
	EXPECT_EQ(agp_table[8192], 0u); // emergency pages
	EXPECT_NE(agp_table[8192 + GART_EMERGENCY_PAGES], 0u);
	EXPECT_EQ(fake_pci::get32(nb_fn(0), GART_TABLE_BASE), (u32)((__pa(agp_table) >> 12) << 4));
	u64 m = 0xffffffff;
	struct device d = {};
	d.dma_mask = &m;
	EXPECT_EQ(gart_dma_ops.map_single(&d, 0x300000000ull, 4096, DMA_TO_DEVICE),
		  0xc2000000ull + GART_EMERGENCY_PAGES * 4096ull);
}

// Merged runs that find no room are mapped again entry by entry.
TEST_F(GartIommu, AMergedRunWithoutRoomFallsBackToSinglePages)
{
	dma_force_remap = 1;
	dma_merge_sg = 1;
	u64 high = 0x200000000ull;
	// Filling all the usable space with one buffer lets the test punch holes at known places.
	const u64 rest = (16384 - GART_EMERGENCY_PAGES) * 4096ull;
	dma_addr_t all = gart_dma_ops.map_single(&dev, high, rest, DMA_TO_DEVICE);
	ASSERT_NE(all, bad_dma_address);
	// Two holes a page each, apart.
	gart_dma_ops.unmap_single(&dev, all + 10 * 4096, 4096, DMA_TO_DEVICE);
	// The holes are pages 10 and 20, not neighbours, so a merged run of two pages fits in neither,
	// while single pages fit in both.
	gart_dma_ops.unmap_single(&dev, all + 20 * 4096, 4096, DMA_TO_DEVICE);
	struct scatterlist sg[2] = {};
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], &pages[0], 4096, 0);
	sg_set_page(&sg[1], &pages[1], 4096, 0);
	ASSERT_EQ(gart_dma_ops.map_sg(&dev, sg, 2, DMA_TO_DEVICE), 2);
	EXPECT_EQ(sg[0].dma_address, all + 10 * 4096);
	EXPECT_EQ(sg[1].dma_address, all + 20 * 4096);
	// The length is that of one page, not of the merged run that was tried first.
	EXPECT_EQ(sg[0].dma_length, 4096u);
	EXPECT_EQ(entry(sg[1].dma_address), gart_pte_encode((u64)(page_pfn0 + 1) << 12));

	// One hole for two entries: the first is undone, nothing stays mapped.
	gart_dma_ops.unmap_sg(&dev, sg, 2, DMA_TO_DEVICE);
	(void)gart_dma_ops.map_single(&dev, high, 4096, DMA_TO_DEVICE); // fills hole 10
	// Entry 20 is free at this point, so this reads the scratch value. The first list entry then
	// takes that hole, the second finds none, and the value must be back after the failure.
	u32 scratch = entry(all + 20 * 4096);
	EXPECT_EQ(gart_dma_ops.map_sg(&dev, sg, 2, DMA_TO_DEVICE), 0);
	EXPECT_EQ(sg[0].dma_address, bad_dma_address);
	EXPECT_EQ(entry(all + 20 * 4096), scratch);
}

// "iommu=SIZE" outside what the aperture holds must not place entries
// before the table: too large is cut to the aperture, too small for the
// padding is the default.
TEST_F(Gart, ARemappingSizeTheApertureCannotHoldIsCut)
{
	struct row {
		unsigned long asked;
		const char *reserving;
	} rows[] = {
		{1ul << 30, "Reserving 64MB of IOMMU area"},
		{4096, "Reserving 64MB of IOMMU area"},
		{32ul << 20, "Reserving 32MB of IOMMU area"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.asked);
		SetUp();
		add_northbridges(1, 0x2, 0xc0000000u >> 25);
		gart_aperture_check();
		// Keeps the AGP side out of it, so the whole 64 MiB aperture is available to the
		// remapping.
		gart_no_agp = 1;
		gart_remap_size = r.asked;
		gart_iommu_setup();
		EXPECT_TRUE(logged(r.reserving)) << host_log;
		EXPECT_GE(bad_dma_address, 0xc0000000ull);
		// The area always ends at the aperture's end, so its size fixes its start: 32 MiB gives
		// 0xc2000000, and 64 MiB gives 0xc0000000 itself.
		EXPECT_EQ(bad_dma_address + gart_remap_size, 0xc4000000ull);
	}
	// An unmap running past the range frees only what lies inside it (a
	// write past the table's end is the sanitizer's to catch).
	gart_dma_ops.unmap_single(nullptr, 0xc4000000ull - 4096, 1 << 20, DMA_TO_DEVICE);
	// The length is 256 pages but only the last page of the aperture lies inside. Its entry,
	// number 16383, must still hold the scratch value and not be 0.
	EXPECT_NE(agp_gatt_table[16383], 0u);
}
