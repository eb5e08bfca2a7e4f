// Calgary over a fake firmware area, fake bridges and a fake register
// window: the table in the EBDA, the per-bus tables with their reserved
// entries, mappings, the two cache flushes and the watchdog.
#include <quarn/dma-mapping.h>
#include <quarn/errno.h>
#include <quarn/scatterlist.h>
#include <quarn/slab.h>
#include <quarn/timer.h>
#include <asm/calgary.h>
#include <asm/page.h>
#include <asm/processor.h>
#include "fake_pci_config.h"
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {
// Physical memory: the BIOS data area and EBDA, then tables and buffers.
constexpr u64 arena_phys = 0x10000000;
constexpr size_t arena_size = 8 << 20;
// Aligned to 1 MiB, as arena_phys is, so an offset aligned within the arena, up to that size, is
// aligned both as a virtual and as a physical address.
alignas(1 << 20) u8 arena[arena_size];
u64 arena_next;
u8 bios[1 << 20];     // physical 0 to 1 MiB
constexpr u64 ebda = 0x9fc00;
constexpr u64 window_phys = 0xfe000000;
alignas(4096) u8 window[CALGARY_WINDOW_SIZE]; // only its address is used
// A 64-bit write is one entry under its own offset, not two 32-bit halves, so a register must be
// read at the offset it was written at. Offsets not written read as 0.
std::map<unsigned long, u64> regs;	     // by offset in the window
int softstop_faults;			     // page-migration debug reads that report one
int entry_flushes, timers_armed;
unsigned long last_expiry;

unsigned long off_of(void *a) { return (unsigned long)((u8 *)a - window); }
// The register page of bridge n. Its low 12 bits are zero, so tests can add a register offset with
// an OR: phb(2) | 0x160 is 0xa160.
constexpr unsigned long phb(int n) { return 0x8000 + 0x1000ul * n; }

bool fake_read_phys(u64 phys, void *buf, size_t len)
{
	// Only the first MiB exists; a read that reaches past it fails instead of running off the
	// array.
	if (phys + len > sizeof(bios))
		return false;
	memcpy(buf, bios + phys, len);
	return true;
}
void *fake_map(u64 phys, unsigned long size) { return phys == window_phys ? window : nullptr; }
void fake_unmap(void *) {}
u32 fake_read32(void *a)
{
	unsigned long off = off_of(a);
	// Matches this register in whichever bridge page it is read. Each read uses up one pending
	// fault; once none is left the stored value is returned, so a test sets how many attempts
	// fail.
	if ((off & 0xfff) == 0xda0 && softstop_faults > 0) {
		softstop_faults--;
		return 0x40000000;
	}
	return (u32)regs[off];
}
void fake_write32(void *a, u32 v) { regs[off_of(a)] = v; }
u64 fake_read64(void *a) { return regs[off_of(a)]; }
void fake_write64(void *a, u64 v) { regs[off_of(a)] = v; }
void fake_flush(void *) { entry_flushes++; }
constexpr struct calgary_hw fake_hw = {fake_read_phys, fake_map,     fake_unmap,   fake_read32,
				       fake_write32,   fake_read64, fake_write64, fake_flush};

void put16(u64 at, u16 v) { memcpy(bios + at, &v, 2); }
// The chain's blocks: (offset, next, id); the Rio Grande table after the
// block with its id.
void ebda_chain(std::vector<std::array<u16, 3>> blocks, u8 version, u8 nscal, u8 attr = 4)
{
	memset(bios, 0, sizeof(bios));
	// The BIOS data area keeps the EBDA's segment at 0x40e, that is the physical address divided
	// by 16: 0x9fc00 is stored as 0x9fc0.
	put16(0x40e, (u16)(ebda >> 4));
	for (auto &b : blocks) {
		put16(ebda + b[0], b[1]);
		put16(ebda + b[0] + 2, b[2]);
		// Only the block with this id gets a table body, which begins 4 bytes in, after the next
		// offset and the id. The header takes 3 bytes; the window's address is at byte 4 and the
		// attribute at byte 8.
		if (b[2] == 0x4752) {
			u8 *t = bios + ebda + b[0] + 4;
			t[0] = version;
			t[1] = nscal;
			t[2] = 0;
			u32 cbar = (u32)window_phys;
			memcpy(t + 3 + 1, &cbar, 4);
			t[3 + 5] = attr;
		}
	}
}
void good_table(u8 version = 3) { ebda_chain({{0x180, 0x200, 0x1111}, {0x200, 0, 0x4752}}, version, 1); }
} // namespace

extern "C" {
// Chosen so that the start of the arena translates to arena_phys, which lets tests compare __pa()
// of a table or buffer with what the code writes into registers and entries.
unsigned long host_page_offset = (unsigned long)arena - arena_phys;
volatile unsigned long jiffies = 1000;
struct cpu_info boot_cpu_data;
unsigned long highest_ram_pfn = 0x20000; // 512 MiB
struct dma_mapping_ops *dma_ops;
struct dma_mapping_ops nommu_dma_ops;
dma_addr_t bad_dma_address;
int dma_force_remap, dma_overflow_panic, dma_remap_off, dma_hw_remap_found, dma_bounce_on;
int dma_calgary_wanted = 1;
// Counts the pages touched, not just the length: an offset of 0x123 with 0x1000 bytes gives 0x2122
// >> 12, or 2 pages.
unsigned long iommu_num_pages(unsigned long addr, unsigned long len) { return ((addr & 0xfff) + len + 4095) >> 12; }
void *bootmem_alloc_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	// Rounds up to the alignment, which must be a power of two. Memory is handed out in sequence
	// and not given back; SetUp rewinds the arena, so a reused block has to be cleared again
	// below.
	arena_next = (arena_next + align - 1) & ~(u64)(align - 1);
	if (arena_next + size > arena_size)
		return nullptr;
	void *p = arena + arena_next;
	arena_next += size;
	memset(p, 0, size);
	return p;
}
void bootmem_free(unsigned long addr, unsigned long size) {}
// A negative value sets no limit. With 2, two calls succeed and the third returns 0.
int page_allocs_left = -1; // fail when it reaches 0
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	if (page_allocs_left == 0)
		return 0;
	if (page_allocs_left > 0)
		page_allocs_left--;
	return (unsigned long)bootmem_alloc_nopanic(4096ul << order, 4096, 0);
}
void free_pages(unsigned long addr, unsigned int order) {}
void init_timer(struct wheel_timer *t) { t->function = nullptr; }
int mod_timer(struct wheel_timer *t, unsigned long expires)
{
	// Only notes that a timer was armed and for when. Nothing fires by itself, so tests call the
	// watchdog function directly.
	timers_armed++;
	last_expiry = expires;
	return 0;
}
int del_timer_sync(struct wheel_timer *t) { return 0; }
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
unsigned long page_to_pfn(const struct page *page) { return 0; }
void *page_address(const struct page *page) { return nullptr; }
struct page *virt_to_page(const void *addr) { return nullptr; }
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
}

class Calgary : public ::testing::Test {
protected:
	struct pci_dev *nic = nullptr, *disabled_nic = nullptr;
	void SetUp() override
	{
		// The tables must be freed before the memset below wipes the only pointers to them. Some
		// tests also call SetUp again between their rows.
		for (auto &b : calgary_bus_info)
			kfree(b.tbl);
		memset(calgary_bus_info, 0, sizeof(calgary_bus_info));
		calgary_detected = calgary_translate_empty_slots = 0;
		// Stands for no size given; detection then picks one from the amount of memory.
		calgary_table_size_code = -1;
		dma_ops = nullptr;
		dma_force_remap = dma_hw_remap_found = dma_bounce_on = dma_remap_off = 0;
		arena_next = 0;
		regs.clear();
		softstop_faults = entry_flushes = timers_armed = 0;
		page_allocs_left = -1;
		host_log.clear();
		calgary_hw = &fake_hw;
		fake_pci::reset();
		// Calgary on buses 0, 1 and 3, CalIOC2 on bus 2; a NIC behind 0 and 3.
		fake_pci::add(0, 0, 0, CALGARY_VENDOR_ID, CALGARY_DEVICE_ID);
		nic = fake_pci::add(0, 1, 0, 0x8086, 0x100e);
		fake_pci::add(1, 0, 0, CALGARY_VENDOR_ID, CALGARY_DEVICE_ID);
		fake_pci::add(1, 2, 0, 0x1000, 0x0030);
		fake_pci::add(2, 0, 0, CALGARY_VENDOR_ID, CALIOC2_DEVICE_ID);
		fake_pci::add(3, 0, 0, CALGARY_VENDOR_ID, CALGARY_DEVICE_ID);
		disabled_nic = fake_pci::add(3, 1, 0, 0x8086, 0x100e);
		for (int n = 0; n < 4; n++) {
			regs[0x4020 + 0x1000ul * n] = (u32)n << 16; // PHB n: bus n
			regs[0x4870 + 0x1000ul * n] = 0xff;	    // split queue idle
			// A recognisable value in the table address register: the test of the reserved entries
			// checks that 0xabcd at the top survives and that the lowest four bits are cleared.
			regs[0x580 + 8ul * n] = 0xabcd00000000000full;
		}
		// Peripheral memory 1 of bus 0 at 2 MiB, 64 KiB: inside the table.
		regs[phb(0) | 0x190] = 0x200000;
		// With 4 KiB entries, 0x200000 is entry 512 and 64 KiB covers 16 of them, so 512 to 527
		// must be reserved on bus 0.
		regs[phb(0) | 0x1c0] = 0x10000;
		good_table();
	}
	bool logged(const char *s) { return host_log.find(s) != std::string::npos; }
	void set_up(const char *options)
	{
		// The parser takes writable text, hence the copy. Options come before detection, which
		// uses the size and the disabled buses, and detection before set-up.
		std::string o = options;
		calgary_parse_options(o.data());
		calgary_detect();
		// A failed assertion leaves only this helper; the calling test carries on.
		ASSERT_EQ(calgary_iommu_setup(), 0) << host_log;
	}
	struct calgary_table *table(int bus) { return calgary_bus_info[bus].tbl; }
	bool reserved(int bus, unsigned long e) { return test_bit(e, table(bus)->it_map); }
};

TEST_F(Calgary, FirmwareTableIsFoundOnlyInAGrowingChain)
{
	struct row {
		const char *what;
		std::function<void()> fill;
		const char *message;
		bool found;
	} rows[] = {
		{"version 2", [] { good_table(2); }, "Calgary: finished detection, Calgary found\n", true},
		{"version 3", [] { good_table(3); }, "<6>PCI-DMA: Calgary IOMMU detected.\n", true},
		{"a cyclic chain", [] { ebda_chain({{0x180, 0x200, 0x1111}, {0x200, 0x180, 0x2222}}, 3, 1); },
		 "<7>Calgary: Unable to locate Rio Grande table in EBDA - bailing!\n", false},
		{"no EBDA", [] { memset(bios, 0, sizeof(bios)); },
		 "<7>Calgary: Unable to locate Rio Grande table in EBDA - bailing!\n", false},
		{"version 4", [] { ebda_chain({{0x180, 0, 0x4752}}, 4, 1); },
		 "<4>Calgary: Invalid Rio Grande Table Version: 4\n<7>Calgary: build_detail_arrays ret -71\n", false},
		{"two nodes", [] { ebda_chain({{0x180, 0, 0x4752}}, 3, 2); },
		 "<4>Calgary: MAX_NUMNODES too low! Defined as 1, but system has 2 nodes.\n"
		 "<7>Calgary: build_detail_arrays ret -19\n",
		 false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// Starts each row from a good table and clean state, which fill() then overwrites with its
		// own firmware area.
		SetUp();
		r.fill();
		calgary_detect();
		EXPECT_TRUE(logged("<7>Calgary: detecting Calgary via BIOS EBDA area\n"));
		EXPECT_TRUE(logged(r.message)) << host_log;
		EXPECT_EQ(calgary_detected, r.found);
		EXPECT_EQ(dma_hw_remap_found, r.found);
	}
}

TEST_F(Calgary, DetectionTakesATablePerPopulatedBusLeftTranslated)
{
	std::string o = "disable=3,64k";
	calgary_parse_options(o.data());
	EXPECT_TRUE(logged("<6>Calgary: disabling translation for PHB 0x3\n"));
	calgary_detect();
	EXPECT_TRUE(logged("Calgary TCE table spec is 0, CONFIG_IOMMU_DEBUG is disabled."));
	for (int bus : {0, 1, 2})
		EXPECT_NE(calgary_bus_info[bus].tce_space, nullptr) << bus;
	// A disabled bus gets no table space at detection, although a bridge is present there.
	EXPECT_EQ(calgary_bus_info[3].tce_space, nullptr);
	EXPECT_EQ(dma_bounce_on, 0); // memory ends below 4 GiB

	// Unspecified, the size follows memory: 512 MiB gives 1 MiB tables.
	SetUp();
	calgary_detect();
	EXPECT_EQ(calgary_table_size_code, 4);
	EXPECT_TRUE(logged("<7>Calgary: finished detection, Calgary found\n"));

	SetUp();
	highest_ram_pfn = 0x200000; // 8 GiB: devices elsewhere bounce
	o = "64k";
	calgary_parse_options(o.data());
	calgary_detect();
	EXPECT_EQ(dma_bounce_on, 1);
	// SetUp does not restore the memory size, so it is put back here for the tests that follow.
	highest_ram_pfn = 0x20000;

	// Sizes by option, and buses past 127 never disabled.
	struct row {
		const char *option;
		// The size is 64 KiB shifted left by the code: 128k is 1, 1M is 4 and 8M is 7.
		int code;
	} rows[] = {{"128k", 1}, {"1M", 4}, {"8M", 7}, {"disable=200,256k", 2}};
	for (const row &r : rows) {
		SetUp();
		std::string w = r.option;
		calgary_parse_options(w.data());
		EXPECT_EQ(calgary_table_size_code, r.code) << r.option;
		EXPECT_FALSE(calgary_bus_info[200].translation_disabled);
	}
}

TEST_F(Calgary, TablesReserveLowMemoryFailureValueAndPeripheralWindows)
{
	set_up("disable=3,64k");
	EXPECT_TRUE(logged("<6>PCI-DMA: Using Calgary IOMMU\n"));
	EXPECT_TRUE(logged("<6>Calgary: enabling translation on Calgary PHB 0x1\n"));
	EXPECT_TRUE(logged("<6>Calgary: enabling translation on CalIOC2 PHB 0x2\n"));
	for (int bus : {0, 1, 2}) {
		SCOPED_TRACE(bus);
		ASSERT_NE(table(bus), nullptr);
		// 64 KiB of 8-byte entries, which together map 32 MiB of bus addresses.
		EXPECT_EQ(table(bus)->it_size, 8192u);
		for (unsigned long e = 0; e < 8192; e++) {
			// The first 32 entries cover 128 KiB and include address 0, the failure value. Entries
			// 160 to 255 are the range from 640 KiB to 1 MiB. CalIOC2 on bus 2 reserves the whole
			// first MiB, and bus 0 adds its peripheral window.
			bool want = e < 32 || (e >= 160 && e < 256) || (bus == 2 && e < 256) || (bus == 0 && e >= 512 && e < 528);
			ASSERT_EQ(reserved(bus, e), want) << e;
		}
		// The address register keeps the hardware's bits and names the table.
		u64 tar = regs[0x580 + 8ul * bus];
		EXPECT_EQ(tar, (0xabcd00000000000full & 0xffff000000007ff0ull) | __pa(table(bus)->it_base));
		EXPECT_EQ(regs[phb(bus) | 0x160] & 0x21100000, 0x21100000u);
	}
	EXPECT_EQ(table(3), nullptr);
	EXPECT_EQ(regs[0x108] >> 40 & 0xf, 0xeu); // bus 1's split-completion timeout
	EXPECT_EQ(nic->dev.archdata.dma_ops, &calgary_dma_ops);
	EXPECT_EQ(disabled_nic->dev.archdata.dma_ops, nullptr);
	// The general operations do no translation; devices behind a translated bus carry their own.
	// The NIC on disabled bus 3 has none set and so falls under the general ones.
	EXPECT_EQ(dma_ops, &nommu_dma_ops);
	EXPECT_EQ(dma_force_remap, 1);
	// One watchdog timer for each of the three translated buses.
	EXPECT_EQ(timers_armed, 3);
	EXPECT_EQ(last_expiry, jiffies); // the watchdog looks at once
}

TEST_F(Calgary, MappingsWriteBigEndianEntriesAndFreeThem)
{
	set_up("64k");
	entry_flushes = 0;
	struct device *dev = &nic->dev;
	// The buffer starts 0x123 into a page, so its 0x1000 bytes cross into a second page and need
	// entries 32 and 33. The bus address keeps the offset: 0x20123.
	u64 phys = arena_phys + 0x300000 + 0x123;
	dma_addr_t bus = calgary_dma_ops.map_single(dev, phys, 0x1000, DMA_FROM_DEVICE);
	EXPECT_EQ(bus, (32ull << 12) | 0x123); // first free entry
	u64 *tce = table(0)->it_base;
	// The entries lie in memory in big-endian order, so they are swapped before comparing.
	EXPECT_EQ(__builtin_bswap64(tce[32]), (phys & ~0xfffull) | TCE_READ | TCE_WRITE);
	EXPECT_EQ(__builtin_bswap64(tce[33]), (phys & ~0xfffull) + 0x1000 + (TCE_READ | TCE_WRITE));
	EXPECT_EQ(entry_flushes, 2);

	dma_addr_t out = calgary_dma_ops.map_single(dev, phys, 16, DMA_TO_DEVICE);
	// A buffer the device only reads gets no write permission.
	EXPECT_EQ(__builtin_bswap64(tce[out >> 12]) & 3, TCE_READ);

	calgary_dma_ops.unmap_single(dev, bus, 0x1000, DMA_FROM_DEVICE);
	EXPECT_EQ(tce[32], 0u);
	EXPECT_EQ(tce[33], 0u);
	EXPECT_FALSE(reserved(0, 32));

	host_log.clear();
	calgary_dma_ops.unmap_single(dev, 0, 0x1000, DMA_FROM_DEVICE); // the failure value
	EXPECT_TRUE(logged("Calgary: driver tried unmapping bad DMA address 0x0\n"));
	// Refusing the address must also leave entry 0 reserved; if it were freed, a later mapping
	// could be handed the failure value as its address.
	EXPECT_TRUE(reserved(0, 0));

	dma_addr_t handle = 0;
	void *buf = calgary_dma_ops.alloc_coherent(dev, 5000, &handle, 0);
	ASSERT_NE(buf, nullptr);
	EXPECT_EQ(__builtin_bswap64(tce[handle >> 12]) & TCE_RPN_MASK, __pa(buf));
}

// Full tables: the chip's cache flush runs before the search starts over.
TEST_F(Calgary, CalIOC2BlastsItsCacheThroughSoftStopFaults)
{
	set_up("64k");
	struct calgary_table *t = table(2);
	// The first 256 entries of bus 2 are reserved and the rest form one run, so this single
	// request fills the table.
	EXPECT_NE(calgary_range_alloc(&nic->dev, t, 8192 - 256), 0ul);
	host_log.clear();
	regs[0x590] = 0;
	// Two faults spoil the first two attempts, so the sequence must get through on the third, the
	// count 3 in the list below.
	softstop_faults = 2;
	EXPECT_EQ(calgary_range_alloc(&nic->dev, t, 1), 0ul);
	const char *lines[] = {
		"<7>Calgary: CalIOC2 bus 0x2 entering tce cache blast sequence - count 1\n",
		"<7>1a. read 0x0 [LE] from ",
		"<7>1b. writing 0x80000000 [LE] to ",
		"<7>2a. starting to poll split queues\n",
		"<7>3. read 0x40000000 [LE] from ",
		"<7>Calgary: CalIOC2 bus 0x2 entering tce cache blast sequence - count 3\n",
		"<7>3. read 0x0 [LE] from ",
		"<7>5a. slamming into HardStop by reading ",
		"<7>5b. read 0x80000000 [LE] from ",
		"<7>5c. read 0x0 [LE] from ",
		"<7>6. invalidating TCE cache\n",
		"<7>7a. Re-reading PMCR\n",
		"<7>8a. removing HardStop from PMCR\n",
		"<7>8b. writing 0x0 [LE] to ",
		"<7>8c. read 0x0 [LE] from ",
		"<4>Calgary: IOMMU full.\n",
	};
	size_t at = 0;
	for (const char *l : lines) {
		// Each search starts at the previous match, so the lines must appear in this order, though
		// others may come between them.
		size_t next = host_log.find(l, at);
		ASSERT_NE(next, std::string::npos) << l << "\n" << host_log;
		at = next;
	}
	// The test cleared this register beforehand, so the value can only come from the flush.
	EXPECT_EQ(regs[0x590], t->tar_val); // the table address rewritten
	EXPECT_EQ(regs[phb(2) | 0xda8], 0u); // hard stop removed

	host_log.clear();
	regs[0x590] = 0;
	// More faults than the flush will sit through: it gives up after attempt 99 and leaves the
	// table address unwritten, which the zero at the end shows.
	softstop_faults = 1000;
	EXPECT_EQ(calgary_range_alloc(&nic->dev, t, 1), 0ul);
	EXPECT_TRUE(logged("count 99\n"));
	EXPECT_FALSE(logged("count 100\n"));
	EXPECT_TRUE(logged("<4>CalIOC2: too many SoftStopFaults, aborting TCE cache flush sequence!\n"));
	EXPECT_EQ(regs[0x590], 0u);
}

TEST_F(Calgary, CalgaryFlushQuiescesTheBusAndRestoresArbitration)
{
	set_up("64k");
	struct calgary_table *t = table(0);
	regs[phb(0) | 0x200] = 0x1234;
	// With the split queue not reading as idle, the wait for a quiet bus has to run out. The flush
	// then warns and goes on, and must still restore the arbitration value set above.
	regs[0x4870] = 0; // never idle
	// The free runs around the reserved entries, in search order.
	for (unsigned int run : {128u, 256u, 8192u - 528})
		EXPECT_NE(calgary_range_alloc(&nic->dev, t, run), 0ul);
	// The table is now full: the runs took entries 32 to 159, 256 to 511 and 528 to 8191. Clearing
	// the register makes the flush's rewrite visible.
	regs[0x580] = 0;
	host_log.clear();
	EXPECT_EQ(calgary_range_alloc(&nic->dev, t, 1), 0ul);
	EXPECT_TRUE(logged("<4>Calgary: PCI bus not quiesced, continuing anyway\n<4>Calgary: IOMMU full.\n"));
	EXPECT_EQ(regs[0x580], t->tar_val);
	EXPECT_EQ(regs[phb(0) | 0x200], 0x1234u);
}

TEST_F(Calgary, WatchdogShutsABusThatReportsAnError)
{
	set_up("64k");
	struct calgary_table *t = table(2);
	// Set-up armed a timer for each bus already, so the count starts again here.
	timers_armed = 0;
	calgary_watchdog_check((unsigned long)t);
	EXPECT_EQ(timers_armed, 1);
	EXPECT_EQ(last_expiry, jiffies + 2000);

	// A non-zero status makes the watchdog report the error, clear the status and shut the bus
	// instead of arming the timer again.
	regs[phb(2) | 0x110] = 0x00010001; // agent bits
	regs[phb(2) | 0x810] = 0xdead;
	calgary_watchdog_check((unsigned long)t);
	EXPECT_EQ(timers_armed, 1); // not re-armed
	EXPECT_TRUE(logged("<0>Calgary: DMA error on CalIOC2 PHB 0x2\n"));
	EXPECT_TRUE(logged("<0>Calgary: 0x00010001@CSR 0x00000000@PLSSR 0x00000000@CSMR 0x00000000@MCK\n"));
	EXPECT_TRUE(logged("0x0000dead@0x810 "));
	EXPECT_TRUE(logged("0x00000000@0x870 "));
	EXPECT_EQ(regs[phb(2) | 0x110], 0u);
	EXPECT_EQ(regs[phb(2) | 0x160] & 0x1c000000, 0x1c000000u);

	regs[phb(0) | 0x110] = 0x80000000;
	calgary_watchdog_check((unsigned long)table(0));
	// The report for a Calgary bridge is a single line with two registers, unlike the longer
	// CalIOC2 dump above.
	EXPECT_TRUE(logged("<0>Calgary: DMA error on Calgary PHB 0x0, 0x80000000@CSR 0x00000000@PLSSR\n"));
}

TEST_F(Calgary, WithoutDetectionOrWithRemappingOffNothingIsSetUp)
{
	EXPECT_EQ(calgary_iommu_setup(), -ENODEV);
	dma_remap_off = 1;
	calgary_detect();
	// Still empty, so neither the refused set-up nor the switched-off detection printed anything.
	EXPECT_EQ(host_log, "");
	EXPECT_EQ(calgary_reserve_bridge_windows(), -ENODEV);
}

TEST_F(Calgary, BridgeWindowsAreReservedLater)
{
	set_up("64k");
	// The first device SetUp added, the bridge on bus 0.
	struct pci_dev *chip = fake_pci::devices[0].get();
	chip->resource[PCI_BRIDGE_RESOURCES].flags = IORESOURCE_MEM;
	chip->resource[PCI_BRIDGE_RESOURCES].start = 0x400000;
	// The end is inclusive: 0x400000 to 0x401fff is two pages, entries 1024 and 1025, and 1026
	// stays free.
	chip->resource[PCI_BRIDGE_RESOURCES].end = 0x401fff;
	chip->resource[PCI_BRIDGE_RESOURCES + 1].flags = IORESOURCE_IO;
	chip->resource[PCI_BRIDGE_RESOURCES + 1].start = 0x600000;
	chip->resource[PCI_BRIDGE_RESOURCES + 1].end = 0x600fff;
	EXPECT_EQ(calgary_reserve_bridge_windows(), 0);
	EXPECT_TRUE(logged("<7>Calgary: fixing up tce spaces\n"));
	EXPECT_TRUE(reserved(0, 1024) && reserved(0, 1025));
	EXPECT_FALSE(reserved(0, 1026));
	EXPECT_FALSE(reserved(0, 1536)); // an I/O window reserves nothing
}

TEST_F(Calgary, AFailedTableUndoesTheBusesSetUpBefore)
{
	std::string o = "64k";
	calgary_parse_options(o.data());
	calgary_detect();
	// Set after detection so that it limits set-up alone. Each bus takes one allocation for its
	// bitmap: buses 0 and 1 succeed and bus 2 fails.
	page_allocs_left = 2; // bus 2's bitmap cannot be had
	EXPECT_EQ(calgary_iommu_setup(), -ENOMEM);
	EXPECT_TRUE(logged("<3>Calgary: cannot allocate bitmap\n"));
	EXPECT_TRUE(logged("<6>Calgary: disabling translation on PHB 0!\n"));
	EXPECT_TRUE(logged("<6>Calgary: disabling translation on PHB 0x1!\n"));
	EXPECT_TRUE(logged("<3>PCI-DMA: Calgary init failed -12, falling back to no_iommu\n"));
	// Bus 2 never got as far as translation, while 0 and 1 were already running; all three must
	// end with no table and the enabling bits clear.
	for (int bus : {0, 1, 2}) {
		EXPECT_EQ(table(bus), nullptr) << bus;
		EXPECT_EQ(regs[phb(bus) | 0x160] & 0x21100000, 0u) << bus;
	}
	for (int bus : {0, 1}) // no table named any more
		EXPECT_EQ(regs[0x580 + 8ul * bus] & ~0xffff000000007ff0ull, 0u) << bus;
	EXPECT_EQ(nic->dev.archdata.dma_ops, nullptr);
	// Still the null that SetUp stored: a failed set-up installs no operations, neither general
	// ones nor those of a device.
	EXPECT_EQ(dma_ops, nullptr);
}
