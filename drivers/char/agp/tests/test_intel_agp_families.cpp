// The Intel families through the whole path: the probe picks the table, the
// backend sets the bridge up over faked configuration space, device
// registers and bus memory, blocks are bound and unbound, and removal
// undoes it all. Pages come from an arena placed at a known bus address so
// that table entries can be checked against it.
#include "../intel_agp.h"
#include "../intel_agp_regs.h"
#include <quarn/errno.h>
#include <quarn/pci.h>
#include <quarn/string.h>
#include <asm/page.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Pages are handed out from the front and not reused until reset() rewinds arena_next, so one case
// must fit its allocations into 32 MiB.
constexpr unsigned long ARENA_SIZE = 32ul << 20;
u8 *arena;
unsigned long arena_next;
long pages_live, uc_pages;

// Bus memory of the graphics device: register windows, GTTs, flush page.
constexpr unsigned long DEV_BASE = 0xfc000000, DEV_SIZE = 0x03000000;
// These three lie inside the 48 MiB from DEV_BASE, so the fake ioremap_nocache can map them and
// dev_words() can look at the same bytes.
constexpr unsigned long REGS = 0xfe000000, GTT_BAR = 0xfd000000, IFP_ALLOCATED = 0xfd800000;
// Neither address is backed by memory here: they are put into registers and expected back in logs
// and registers.
constexpr unsigned long APERTURE = 0xd0000000, BIOS_GTT = 0x1ff00000;
u8 *device_space;
int maps_live;
// A mapping that starts exactly at this address fails; the all-ones default matches none of the
// addresses used here.
unsigned long fail_map_at = ~0ul;
int resources_live;
bool claim_fails;

u8 cfg[2][256]; // the host bridge (00.0) and the graphics function (02.0)
std::vector<u32> agpctrl_writes;
int cache_flushes;
std::vector<struct pci_dev *> present;
int agp_cap;

// Any function other than 00.0 lands in the graphics function's space, so devfn 0 is the one value
// that selects the host bridge.
u8 *space(unsigned int devfn) { return cfg[devfn ? 1 : 0]; }
} // namespace

extern "C" {
unsigned long host_page_offset;
unsigned long totalram_pages = 262144; // 1 GiB
unsigned long pci_mem_start = 0xc0000000;
struct resource iomem_resource;
const char *dev_driver_string(struct device *) { return "agpgart-intel"; }
const char *dev_name(struct device *) { return "0000:00:00.0"; }
void *vmalloc(unsigned long size) { return calloc(1, size); }
void vfree(const void *p) { free((void *)p); }
unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	unsigned long size = 4096ul << order;
	// Blocks are aligned to their own size. With arena_next at 0x1000, an order 2 request of
	// 0x4000 bytes starts at 0x4000. The arena is aligned to 4 MiB, in memory and on the bus, so
	// the alignment holds for both addresses up to that size.
	arena_next = (arena_next + size - 1) & ~(size - 1);
	if (arena_next + size > ARENA_SIZE)
		return 0;
	u8 *p = arena + arena_next;
	arena_next += size;
	memset(p, 0, size);
	pages_live += 1l << order;
	return (unsigned long)p;
}
unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
// The memory is not recycled; just the count goes down. A freed table entry address can thus not
// turn up again in a later block of the same case.
void free_pages(unsigned long, unsigned int order) { pages_live -= 1l << order; }
// Counts pages made uncached, and set_memory_wb takes them off again. A page freed without being
// turned back leaves uc_pages above zero.
int set_memory_uc(unsigned long, int n)
{
	uc_pages += n;
	return 0;
}
int set_memory_wb(unsigned long, int n)
{
	uc_pages -= n;
	return 0;
}
int on_each_cpu(void (*func)(void *), void *info, int)
{
	// One call on the calling thread stands for all processors.
	cache_flushes++;
	func(info);
	return 0;
}
bool try_module_get(struct module *) { return true; }
void module_put(struct module *) {}
void __spin_lock_init(spinlock_t *, const char *, void *) {}
void panic(const char *, ...) { abort(); }
int agp_frontend_initialize(void) { return 0; }
void agp_frontend_cleanup(void) {}

void *ioremap_nocache(unsigned long phys, unsigned long size)
{
	if (phys == fail_map_at || phys < DEV_BASE || phys + size > DEV_BASE + DEV_SIZE)
		return nullptr;
	maps_live++;
	// The pointer leads into device_space, so what the driver writes through a mapping can be read
	// by the test through dev_words(), even after the mapping is gone.
	return device_space + (phys - DEV_BASE);
}
void iounmap(volatile void *) { maps_live--; }
int request_resource(struct resource *, struct resource *)
{
	// A refused claim is not counted, so resources_live tells whether the driver holds the range
	// or merely uses it.
	if (claim_fails)
		return -EBUSY;
	resources_live++;
	return 0;
}
int release_resource(struct resource *)
{
	resources_live--;
	return 0;
}
void pcibios_align_resource(void *, struct resource *, u64, u64) {}
int pci_bus_alloc_resource(struct pci_bus *, struct resource *res, u64 size, u64, u64, unsigned long, resource_align_fn,
			   void *)
{
	// Placement has one possible outcome, so a flush page at IFP_ALLOCATED proves that the driver
	// asked for a new range instead of taking the firmware's.
	res->start = IFP_ALLOCATED;
	res->end = IFP_ALLOCATED + size - 1;
	resources_live++;
	return 0;
}

int pci_bus_read_config_byte(struct pci_bus *, unsigned int devfn, int where, u8 *val)
{
	// Copying bytes lets accesses of different widths overlap in the same array, as they do in
	// real configuration space.
	memcpy(val, space(devfn) + where, 1);
	return 0;
}
int pci_bus_read_config_word(struct pci_bus *, unsigned int devfn, int where, u16 *val)
{
	memcpy(val, space(devfn) + where, 2);
	return 0;
}
int pci_bus_read_config_dword(struct pci_bus *, unsigned int devfn, int where, u32 *val)
{
	memcpy(val, space(devfn) + where, 4);
	return 0;
}
int pci_bus_write_config_byte(struct pci_bus *, unsigned int devfn, int where, u8 val)
{
	memcpy(space(devfn) + where, &val, 1);
	return 0;
}
int pci_bus_write_config_word(struct pci_bus *, unsigned int devfn, int where, u16 val)
{
	memcpy(space(devfn) + where, &val, 2);
	return 0;
}
int pci_bus_write_config_dword(struct pci_bus *, unsigned int devfn, int where, u32 val)
{
	// The sequence of values is kept because a table flush drops a bit and raises it again; the
	// final register content alone would look untouched.
	if (!devfn && where == INTEL_AGPCTRL)
		agpctrl_writes.push_back(val);
	memcpy(space(devfn) + where, &val, 4);
	return 0;
}

int pci_find_capability(struct pci_dev *, int cap) { return cap == PCI_CAP_ID_AGP ? agp_cap : 0; }
struct pci_dev *pci_get_class(unsigned int, struct pci_dev *) { return nullptr; }
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	// The search resumes after the given function, or starts at the front for null. References are
	// not counted in these tests.
	bool past = !from;
	for (struct pci_dev *d : present) {
		if (past && d->vendor == vendor && d->device == device)
			return d;
		if (d == from)
			past = true;
	}
	return nullptr;
}
void pci_dev_put(struct pci_dev *) {}
int pci_assign_resource(struct pci_dev *, int) { return -EBUSY; }
int pci_enable_device(struct pci_dev *) { return 0; }
void pci_disable_device(struct pci_dev *) {}
int pci_restore_state(struct pci_dev *) { return 0; }
int __pci_register_driver(struct pci_driver *, struct module *, const char *) { return 0; }
void pci_unregister_driver(struct pci_driver *) {}
}

namespace {

template <typename T> T cfg_get(int fn, int reg)
{
	T v;
	memcpy(&v, cfg[fn] + reg, sizeof(T));
	return v;
}
template <typename T> void cfg_set(int fn, int reg, T v) { memcpy(cfg[fn] + reg, &v, sizeof(T)); }
// Gives the test's view of a bus address; phys has to lie between DEV_BASE and its end, as nothing
// checks it here.
u32 *dev_words(unsigned long phys) { return (u32 *)(device_space + (phys - DEV_BASE)); }
unsigned long phys_of(const void *p) { return virt_to_phys(p); }

// Holds the two functions of the fake machine. A case runs reset(), sets registers, calls probe(),
// and ends with expect_all_released(); loops repeat that order for each row.
class IntelAgpFamilies : public ::testing::Test {
protected:
	struct pci_dev host = {}, gfx = {};

	void SetUp() override { reset(); }
	void TearDown() override
	{
		// The bridge has to go first, since removal still works on the table in the arena and on
		// the mapped registers.
		remove();
		free(arena);
		free(device_space);
		arena = device_space = nullptr;
	}

	// A fresh machine; the arena sits at bus address arena_bus.
	void reset(unsigned long arena_bus = 0x01000000)
	{
		// The buffers are allocated once per test and reused by later resets. The arena need not
		// be cleared, because __get_free_pages zeroes each block it hands out.
		if (!arena)
			arena = (u8 *)aligned_alloc(4 << 20, ARENA_SIZE);
		if (!device_space)
			device_space = (u8 *)calloc(1, DEV_SIZE);
		memset(device_space, 0, DEV_SIZE);
		// The difference between the two addresses makes virt_to_phys() turn the arena's first
		// byte into arena_bus.
		host_page_offset = (unsigned long)arena - arena_bus;
		arena_next = 0;
		pages_live = uc_pages = 0;
		maps_live = resources_live = cache_flushes = 0;
		fail_map_at = ~0ul;
		claim_fails = false;
		memset(cfg, 0, sizeof(cfg));
		agpctrl_writes.clear();
		// The 8xx flush page outlives a bridge; each case starts without.
		memset(&intel_private, 0, sizeof(intel_private));
		host_log.clear();
		agp_cap = 0;
		// Clearing the devices also drops the driver data that remove() goes by, so a bridge must
		// be removed before reset() is called again.
		host = {};
		gfx = {};
	}

	// Probes a host bridge, with its graphics function when gfx_id is set.
	int probe(u16 host_id, u16 gfx_id = 0)
	{
		host.vendor = PCI_VENDOR_ID_INTEL;
		host.device = host_id;
		host.dev_fn = PCI_DEVFN(0, 0);
		// The graphics function is filled in either way, but the search can find it only when it
		// is added to present below.
		gfx.vendor = PCI_VENDOR_ID_INTEL;
		gfx.device = gfx_id;
		gfx.dev_fn = PCI_DEVFN(2, 0);
		present = {&host};
		if (gfx_id)
			present.push_back(&gfx);
		return agp_intel_probe(&host, nullptr);
	}

	void remove()
	{
		// Without driver data there is nothing to remove, so this may be called after a failed
		// probe or a second time.
		if (dev_get_drvdata(&host.dev))
			agp_intel_remove(&host);
		// Kept by design across bridges: not a leak.
		if (intel_private.i8xx_page) {
			// The page is taken off both counters and its pointer cleared, so a repeated call does
			// not subtract it twice.
			pages_live--;
			uc_pages--;
			intel_private.i8xx_page = 0;
			intel_private.i8xx_flush_page = nullptr;
		}
	}

	// After removal nothing the bridge took is held.
	void expect_all_released(const char *what)
	{
		remove();
		EXPECT_EQ(pages_live, 0) << what << ": pages";
		EXPECT_EQ(uc_pages, 0) << what << ": uncached pages";
		EXPECT_EQ(maps_live, 0) << what << ": register mappings";
		EXPECT_EQ(resources_live, 0) << what << ": resources";
		EXPECT_EQ(agp_bridge, nullptr) << what;
	}

	bool logged(const std::string &text) { return host_log.find(text) != std::string::npos; }
};

// ---- host bridges with the GATT in system memory ----

struct reg_value {
	int reg, width; // width in bytes
	u32 value;
};

// Each row follows one bridge through set-up, a bind at entry 5, an unbind and removal. The
// registers are compared after set-up and again after removal.
TEST_F(IntelAgpFamilies, HostBridgesProgramTheirRegistersBindThroughTheGattAndRestoreOnRemoval)
{
	// The writes to INTEL_AGPCTRL that one bind is expected to cause.
	enum tlb { TLB_440, TLB_8XX, TLB_NONE };
	struct row {
		const char *name;
		u16 host;
		const struct agp_bridge_driver *ops;
		// The 440BX row has its size register written as two bytes, the others as one, so that
		// neighbouring bytes stay as they were.
		int apsize_width;
		u16 apsize; // as the firmware left it
		int size_mb;
		// Register contents expected after the probe, and those expected once the bridge is
		// removed.
		std::vector<reg_value> configured, cleaned;
		tlb flush;
	} rows[] = {
		{"440BX", 0x7190, &intel_440_driver, 2, 48, 64,
		 {{INTEL_AGPCTRL, 4, 0x2280}, {INTEL_NBXCFG, 2, 0x0200}, {INTEL_440_ERRSTS_HI, 1, 0x07}},
		 {{INTEL_NBXCFG, 2, 0}, {INTEL_APSIZE, 2, 48}}, TLB_440},
		{"i815", 0x1130, &intel_815_driver, 1, 0xf8, 32,
		 {{INTEL_AGPCTRL, 4, 0}, {INTEL_8XX_AGPM, 1, 0x02}}, {{INTEL_APSIZE, 1, 0x08}}, TLB_8XX},
		{"i820", 0x2500, &intel_820_driver, 1, 48, 64, {{INTEL_8XX_AGPM, 1, 0x02}, {INTEL_8XX_ERRSTS, 2, 0x001c}},
		 {{INTEL_8XX_AGPM, 1, 0}, {INTEL_APSIZE, 1, 48}}, TLB_NONE},
		{"830M", 0x3575, &intel_830_driver, 1, 56, 32, {{INTEL_NBXCFG, 2, 0x0200}, {INTEL_830MP_ERRSTS, 2, 0x001c}},
		 {{INTEL_NBXCFG, 2, 0}, {INTEL_APSIZE, 1, 56}}, TLB_8XX},
		{"i840", 0x1a21, &intel_840_driver, 1, 32, 128, {{INTEL_NBXCFG, 2, 0x0200}, {INTEL_8XX_ERRSTS, 2, 0xc000}},
		 {{INTEL_NBXCFG, 2, 0}, {INTEL_APSIZE, 1, 32}}, TLB_8XX},
		{"845G", 0x1a30, &intel_845_driver, 1, 0, 256, {{INTEL_8XX_AGPM, 1, 0x02}, {INTEL_8XX_ERRSTS, 2, 0x001c}},
		 {{INTEL_APSIZE, 1, 0}}, TLB_8XX},
		{"i850", 0x2530, &intel_850_driver, 1, 60, 16, {{INTEL_NBXCFG, 2, 0x0200}, {INTEL_8XX_ERRSTS, 2, 0x001c}},
		 {{INTEL_NBXCFG, 2, 0}}, TLB_8XX},
		{"i860", 0x2531, &intel_860_driver, 1, 62, 8, {{INTEL_NBXCFG, 2, 0x0200}, {INTEL_8XX_ERRSTS, 2, 0xf700}},
		 {{INTEL_NBXCFG, 2, 0}}, TLB_8XX},
		{"E7505", 0x2550, &intel_7505_driver, 1, 63, 4, {{INTEL_NBXCFG, 2, 0x0200}, {INTEL_8XX_ERRSTS, 2, 0}},
		 {{INTEL_NBXCFG, 2, 0}, {INTEL_APSIZE, 1, 63}}, TLB_8XX},
	};
	for (const row &r : rows) {
		reset();
		agp_cap = 0xa0;
		// The low bits of a PCI base register are flags, 0x8 marking it prefetchable. The logged
		// aperture address 0xd0000000 shows that they are masked off.
		cfg_set<u32>(0, INTEL_APBASE, APERTURE | 0x8);
		if (r.apsize_width == 2)
			cfg_set<u16>(0, INTEL_APSIZE, r.apsize);
		else
			cfg_set<u8>(0, INTEL_APSIZE, (u8)r.apsize);
		// The 440BX starts with these bits set and must end up at exactly 0x0200, so set-up has to
		// clear what it does not want as well as set its own bit. The others start from 0.
		cfg_set<u16>(0, INTEL_NBXCFG, INTEL_440_NBXCFG_SYNC_OFF & (r.ops == &intel_440_driver ? 0xffff : 0));
		cfg_set<u32>(0, INTEL_ATTBASE, 0xe0000000); // bits only the 815 keeps
		ASSERT_EQ(probe(r.host), 0) << r.name << ": " << host_log;
		struct agp_bridge_data *b = agp_bridge;
		EXPECT_EQ(b->driver, r.ops) << r.name;
		EXPECT_TRUE(logged("AGP aperture is " + std::to_string(r.size_mb) + "M @ 0xd0000000\n"))
			<< r.name << ": " << host_log;
		u32 attbase = cfg_get<u32>(0, INTEL_ATTBASE);
		// The arena ends at 0x03000000, so the table's address leaves the top three bits free. The
		// i815 keeps what was there and yields 0xe0000000 plus the address; the others write the
		// address alone.
		EXPECT_EQ(attbase, (u32)b->gatt_bus_addr | (r.ops == &intel_815_driver ? 0xe0000000u : 0)) << r.name;
		EXPECT_EQ(b->gatt_bus_addr, phys_of(b->gatt_table)) << r.name;
		for (const reg_value &v : r.configured) {
			u32 got = v.width == 1 ? cfg_get<u8>(0, v.reg) : v.width == 2 ? cfg_get<u16>(0, v.reg) : cfg_get<u32>(0, v.reg);
			EXPECT_EQ(got, v.value) << r.name << ": register " << std::hex << v.reg;
		}

		// Two pages bound at entry 5 appear there with the bridge's bits.
		struct agp_memory *mem = agp_allocate_memory(b, 2, 0);
		ASSERT_NE(mem, nullptr) << r.name;
		// Set-up has written this register too; clearing the record leaves just the writes of the
		// bind.
		agpctrl_writes.clear();
		ASSERT_EQ(agp_bind_memory(mem, 5), 0) << r.name;
		// On these bridges an unused entry is 0, unlike the graphics tables further down, where it
		// holds the scratch page.
		EXPECT_EQ(b->gatt_table[4], 0u) << r.name;
		EXPECT_EQ(b->gatt_table[5], (u32)mem->memory[0] | 0x17) << r.name;
		EXPECT_EQ(b->gatt_table[6], (u32)mem->memory[1] | 0x17) << r.name;
		// Both kinds of flush lower bit 0x80 and raise it again: 0x2200 then 0x2280 on the 440BX,
		// 0x00 then 0x80 on most 8xx bridges. The i820 row expects no write at all.
		std::vector<u32> flush = r.flush == TLB_440   ? std::vector<u32>{0x2200, 0x2280}
					 : r.flush == TLB_8XX ? std::vector<u32>{0x00, 0x80}
							      : std::vector<u32>{};
		EXPECT_EQ(agpctrl_writes, flush) << r.name;
		// A block that is already bound cannot be bound a second time, not even at the same place.
		EXPECT_EQ(agp_bind_memory(mem, 5), -EINVAL) << r.name;
		ASSERT_EQ(agp_unbind_memory(mem), 0) << r.name;
		EXPECT_EQ(b->gatt_table[5], 0u) << r.name;
		agp_free_memory(mem);

		// Removed here because the registers are read right after; the removal inside
		// expect_all_released() then finds nothing left to do.
		remove();
		for (const reg_value &v : r.cleaned) {
			u32 got = v.width == 1 ? cfg_get<u8>(0, v.reg) : cfg_get<u16>(0, v.reg);
			EXPECT_EQ(got, v.value) << r.name << ": after removal, register " << std::hex << v.reg;
		}
		expect_all_released(r.name);
	}
}

TEST_F(IntelAgpFamilies, I815RefusesATableAbove512MiBBeforeTouchingTheBridge)
{
	// 512 MiB is 0x20000000, the lowest of the three top bits that the i815 preserves in its table
	// base register, so such an address cannot be written there.
	reset(0x20000000); // the arena, and so the GATT, at 512 MiB
	cfg_set<u8>(0, INTEL_APSIZE, 0x08);
	cfg_set<u32>(0, INTEL_ATTBASE, 0x12345000);
	EXPECT_EQ(probe(0x1130), -EINVAL);
	EXPECT_TRUE(logged("<0>agpgart-intel 0000:00:00.0: gatt bus addr too high")) << host_log;
	EXPECT_TRUE(logged("error configuring host chipset")) << host_log;
	// The refusal comes before the first write: the table base, the enable bit and the control
	// register are as the test left them.
	EXPECT_EQ(cfg_get<u32>(0, INTEL_ATTBASE), 0x12345000u);
	EXPECT_EQ(cfg_get<u8>(0, INTEL_8XX_AGPM), 0);
	EXPECT_TRUE(agpctrl_writes.empty());
	expect_all_released("815");
}

TEST_F(IntelAgpFamilies, I845KeepsItsApertureBaseForResumeAndFlushesThroughItsPage)
{
	cfg_set<u32>(0, INTEL_APBASE, APERTURE | 0x8);
	cfg_set<u8>(0, INTEL_APSIZE, 48);
	ASSERT_EQ(probe(0x2570), 0) << host_log; // the 865 without its graphics
	EXPECT_EQ(agp_bridge->driver, &intel_845_driver);
	// Lost over a suspend, written back by the set-up that follows.
	cfg_set<u32>(0, INTEL_APBASE, 0);
	// Calling configure again plays the part of a resume. The register reads 0 by now, so the
	// address written back has to come from what the first set-up remembered.
	ASSERT_EQ(agp_bridge->driver->configure(), 0);
	EXPECT_EQ(cfg_get<u32>(0, INTEL_APBASE), APERTURE | 0x8);
	EXPECT_EQ(agp_bridge->gart_bus_addr, APERTURE);
	ASSERT_NE(intel_private.i8xx_flush_page, nullptr);
	agp_flush_chipset(agp_bridge);
	const u32 *pg = intel_private.i8xx_flush_page;
	// The flush stores its own index in every second word: word 2 holds 2 and word 254 holds 254,
	// while the odd word 3 and word 256, past the first KiB, stay 0.
	EXPECT_EQ(pg[2], 2u);
	EXPECT_EQ(pg[254], 254u);
	EXPECT_EQ(pg[3], 0u);
	EXPECT_EQ(pg[256], 0u);
	// A second set-up keeps the page it has.
	u32 *page = intel_private.i8xx_flush_page;
	ASSERT_EQ(agp_bridge->driver->configure(), 0);
	EXPECT_EQ(intel_private.i8xx_flush_page, page);
	expect_all_released("845");
}

// ---- integrated graphics ----

enum gfx_kind { K810, K830, K915, K965, KG4X };

// The graphics function and registers as the firmware leaves them.
void place_graphics(struct pci_dev &gfx, gfx_kind kind, int aperture_mb, u32 pgetbl_size_bits = 0)
{
	int fn = 1;
	if (kind == K810 || kind == K830) {
		cfg_set<u32>(fn, I810_GMADDR, APERTURE | 0x8);
		cfg_set<u32>(fn, I810_MMADDR, REGS);
	} else {
		// Flag bits again: 0x4 marks a 64-bit base register, and 0xc adds the prefetchable bit.
		cfg_set<u32>(fn, I915_MMADDR, REGS | 0x4);
		cfg_set<u32>(fn, I915_GMADDR, APERTURE | 0xc);
		cfg_set<u32>(fn, I915_PTEADDR, GTT_BAR);
	}
	gfx.resource[2].start = APERTURE;
	// The end is inclusive: 256 MiB at 0xd0000000 ends at 0xdfffffff. The i810 case shows its
	// aperture coming from elsewhere, as it places 64 MiB here and still reports 32M.
	gfx.resource[2].end = APERTURE + ((u64)aperture_mb << 20) - 1;
	// Bit 0 is left clear, so finding it set after the probe shows that the driver enabled the
	// table.
	dev_words(REGS + I810_PGETBL_CTL)[0] = (u32)BIOS_GTT | pgetbl_size_bits;
}

unsigned long gtt_of(gfx_kind kind)
{
	switch (kind) {
	case K810:
	case K830: return REGS + I810_PTE_BASE;
	case K915: return GTT_BAR;
	// The 965 table sits 512 KiB into the register window, at 0xfe080000, and the G4x one 2 MiB
	// in, at 0xfe200000; the 915 has a base register of its own for it.
	case K965: return REGS + (512 << 10);
	case KG4X: return REGS + (2 << 20);
	}
	return 0;
}

// From the stolen memory the driver takes off the table and one more 4 KiB page, and the rest
// divided by 4 KiB is the number of entries to leave alone. For 32 MiB with a 512 KiB table that
// is (32768 - 516) / 4 = 8063. The G45 takes off just the 4 KiB, and the 845G's local memory is
// counted whole.
TEST_F(IntelAgpFamilies, StolenMemoryIsCountedPerFamilyAndKeptOutOfReach)
{
	struct row {
		const char *what;
		u16 host, gfx;
		gfx_kind kind;
		u16 gmch;
		u32 pgetbl; // size bits of PGETBL_CTL
		int aperture_mb;
		u32 rdram; // channel type register
		// The number of stolen entries, which is also the index of the first entry that may be
		// bound.
		int entries;
		const char *log;
	} rows[] = {
		{"965G, 512 KiB table, 32 MiB stolen", 0x29a0, 0x29a2, K965, 0x50, 0x0, 256, 0, 8063,
		 "<6>agpgart-intel 0000:00:00.0: detected 32252K stolen memory\n"},
		{"965G, 1.5 MiB table, 352 MiB", 0x29a0, 0x29a2, K965, 0xd0, 0xa, 512, 0, (360448 - 1540) / 4,
		 "detected 358908K stolen memory"},
		{"965G, unknown table size", 0x2a00, 0x2a02, K965, 0x10, 0xc, 256, 0, (1024 - 516) / 4,
		 "<6>agpgart-intel 0000:00:00.0: unknown page table size, assuming 512KB\n"},
		{"G33, 96 MiB is a 965 code", 0x29c0, 0x29c2, K915, 0x1a0, 0, 256, 0, 0,
		 "<6>agpgart-intel 0000:00:00.0: no pre-allocated video memory detected\n"},
		{"G33, 2 MiB table, 128 MiB", 0x29c0, 0x29c2, K915, 0x280, 0, 256, 0, (131072 - 2052) / 4,
		 "detected 129020K stolen memory"},
		{"Q35, unknown table size", 0x29b0, 0x29b2, K915, 0x350, 0, 256, 0, (32768 - 516) / 4,
		 "unknown page table size 0x300, assuming 512KB\n"},
		{"G45: the table is apart", 0x2e20, 0x2e22, KG4X, 0x90, 0, 512, 0, (262144 - 4) / 4,
		 "detected 262140K stolen memory"},
		{"915G, 256 MiB aperture, 64 MiB", 0x2580, 0x2582, K915, 0x70, 0, 256, 0, (65536 - 260) / 4,
		 "detected 65276K stolen memory"},
		{"915G, 128 MiB is a G33 code", 0x2580, 0x2582, K915, 0x80, 0, 256, 0, 0, "no pre-allocated video memory"},
		{"855GM, 128 MiB aperture, 32 MiB", 0x3580, 0x3582, K830, 0x50, 0, 128, 0, (32768 - 132) / 4,
		 "detected 32636K stolen memory"},
		{"855GM, 48 MiB is an i915 code", 0x3580, 0x3582, K830, 0x60, 0, 128, 0, 0, "no pre-allocated video memory"},
		{"830M, 64 MiB aperture, 512 KiB", 0x3575, 0x3577, K830, 0x21, 0, 64, 0, (512 - 68) / 4,
		 "detected 444K stolen memory"},
		{"830M, 8 MiB stolen", 0x3575, 0x3577, K830, 0x40, 0, 128, 0, (8192 - 132) / 4, "detected 8060K stolen memory"},
		{"845G, local memory on two channels", 0x2560, 0x2562, K830, 0x10, 0, 128, 0x30, 2 * 32 * 256,
		 "detected 65536K local memory"},
		{"845G, reserved exceeds stolen", 0x2560, 0x2562, K830, 0x00, 0, 128, 0, 0, "no pre-allocated video memory"},
	};
	for (const row &r : rows) {
		reset();
		place_graphics(gfx, r.kind, r.aperture_mb, r.pgetbl);
		cfg_set<u16>(0, I830_GMCH_CTRL, r.gmch);
		dev_words(REGS + I830_RDRAM_CHANNEL_TYPE)[0] = r.rdram;
		ASSERT_EQ(probe(r.host, r.gfx), 0) << r.what << ": " << host_log;
		EXPECT_EQ(intel_private.gtt_entries, r.entries) << r.what;
		EXPECT_TRUE(logged(r.log)) << r.what << ": " << host_log;
		EXPECT_TRUE(logged("AGP aperture is " + std::to_string(r.aperture_mb) + "M @ 0xd0000000\n"))
			<< r.what << ": " << host_log;

		// The entries from the first free one on hold the scratch page; the
		// stolen ones are left as the firmware set them.
		u32 *gtt = dev_words(gtt_of(r.kind));
		// One MiB holds 256 pages of 4 KiB, so a 256 MiB aperture has 65536 entries.
		int total = r.aperture_mb * 256;
		if (r.entries) {
			// The reset zeroed the device memory, so a 0 here means that filling in the scratch
			// page did not reach back into the stolen entries.
			EXPECT_EQ(gtt[r.entries - 1], 0u) << r.what;
		}
		EXPECT_EQ(gtt[r.entries], (u32)agp_bridge->scratch_page) << r.what;
		EXPECT_EQ(gtt[total - 1], (u32)agp_bridge->scratch_page) << r.what;
		// The firmware's table address is kept, but size bits such as 0xa do not survive; just the
		// enable bit is added.
		EXPECT_EQ(dev_words(REGS + I810_PGETBL_CTL)[0], (u32)BIOS_GTT | 1) << r.what;
		EXPECT_EQ(cfg_get<u16>(0, I830_GMCH_CTRL), r.gmch | I830_GMCH_ENABLED) << r.what;

		struct agp_memory *mem = agp_allocate_memory(agp_bridge, 1, 0);
		ASSERT_NE(mem, nullptr);
		if (r.entries) {
			host_log.clear();
			// One entry too low is refused, and the bind at r.entries below succeeds, which pins
			// the boundary from both sides.
			EXPECT_EQ(agp_bind_memory(mem, r.entries - 1), -EINVAL) << r.what;
			EXPECT_TRUE(logged("<6>agpgart-intel 0000:00:00.0: trying to insert into local/stolen memory\n"))
				<< r.what;
			EXPECT_EQ(gtt[r.entries - 1], 0u) << r.what;
		}
		ASSERT_EQ(agp_bind_memory(mem, r.entries), 0) << r.what;
		EXPECT_EQ(gtt[r.entries], (u32)mem->memory[0] | I810_PTE_VALID) << r.what;
		ASSERT_EQ(agp_unbind_memory(mem), 0) << r.what;
		// Unbinding puts the scratch page back instead of 0, so the entry still points at memory
		// the bridge owns.
		EXPECT_EQ(gtt[r.entries], (u32)agp_bridge->scratch_page) << r.what;
		agp_free_memory(mem);
		expect_all_released(r.what);
	}
}

TEST_F(IntelAgpFamilies, GraphicsTablesRefuseEntriesOutsideTheTableOrOfTheWrongType)
{
	place_graphics(gfx, K965, 256);
	cfg_set<u16>(0, I830_GMCH_CTRL, 0x10); // 1 MiB stolen: 127 entries
	ASSERT_EQ(probe(0x29a0, 0x29a2), 0) << host_log;
	ASSERT_EQ(intel_private.gtt_entries, 127);
	u32 *gtt = dev_words(gtt_of(K965));
	struct agp_memory *mem = agp_allocate_memory(agp_bridge, 2, 0);
	ASSERT_NE(mem, nullptr);
	const u32 scratch = (u32)agp_bridge->scratch_page;
	struct row {
		const char *what;
		// A long, as the refused starts include -1 and the largest value, where adding the block's
		// two pages would overflow.
		long pg_start;
		int type;
	} refused[] = {
		{"past the end", 65535, 0},
		{"a negative start", -1, 0},
		{"a start so large the end wraps", 0x7fffffffffffffffl, 0},
		{"another type than the block's", 200, AGP_PHYS_MEMORY},
	};
	for (const row &r : refused) {
		// The backend's operation is called directly, so its own range and type checks are the
		// ones that answer. The table has 65536 entries, so two pages from 65535 would need an
		// entry 65536.
		EXPECT_EQ(agp_bridge->driver->insert_memory(mem, r.pg_start, r.type), -EINVAL) << r.what;
		EXPECT_EQ(gtt[65534], scratch) << r.what;
		EXPECT_EQ(gtt[65535], scratch) << r.what;
		EXPECT_EQ(gtt[200], scratch) << r.what;
	}
	// Entry 126 is the last stolen one, so removal is barred from it just as insertion is.
	EXPECT_EQ(agp_bridge->driver->remove_memory(mem, 126, 0), -EINVAL);
	EXPECT_TRUE(logged("trying to disable local/stolen memory\n"));
	// The highest start that fits: the two pages take entries 65534 and 65535.
	ASSERT_EQ(agp_bind_memory(mem, 65534), 0);
	EXPECT_EQ(gtt[65535], (u32)mem->memory[1] | 1);
	agp_free_memory(mem); // unbinds first
	EXPECT_EQ(gtt[65535], scratch);

	// Four contiguous uncached pages, and a single one, of the physical type.
	struct agp_memory *four = agp_allocate_memory(agp_bridge, 4, AGP_PHYS_MEMORY);
	ASSERT_NE(four, nullptr);
	// The block is one contiguous run, so its fourth page lies 0x3000 after the first, and the
	// address in physical covers it whole.
	EXPECT_EQ(four->memory[3], four->memory[0] + 3 * 4096);
	EXPECT_EQ(four->physical, (u32)four->memory[0]);
	EXPECT_EQ(atomic_read(&agp_bridge->current_memory_agp), 1 + 4) << "the scratch page and the block";
	ASSERT_EQ(agp_bind_memory(four, 300), 0);
	EXPECT_EQ(gtt[303], (u32)four->memory[3] | 1);
	// Three pages are refused, while four above and one below are granted.
	EXPECT_EQ(agp_allocate_memory(agp_bridge, 3, AGP_PHYS_MEMORY), nullptr);
	struct agp_memory *one = agp_allocate_memory(agp_bridge, 1, AGP_PHYS_MEMORY);
	ASSERT_NE(one, nullptr);
	// The user's cached type binds with the cached bits.
	struct agp_memory *user = agp_allocate_memory(agp_bridge, 1, AGP_USER_CACHED_MEMORY);
	ASSERT_NE(user, nullptr);
	EXPECT_EQ(agp_bridge->driver->agp_type_to_mask_type(agp_bridge, AGP_USER_CACHED_MEMORY), INTEL_AGP_CACHED_MEMORY);
	EXPECT_EQ(agp_bridge->driver->agp_type_to_mask_type(agp_bridge, AGP_USER_MEMORY), 0);
	// Cached memory gets the bits 0x7, where an ordinary entry carries just the valid bit 0x1.
	EXPECT_EQ(agp_bridge->driver->mask_memory(agp_bridge, 0x1000, INTEL_AGP_CACHED_MEMORY), 0x1007ul);
	// Address bits 32-35 move into entry bits 4-7.
	EXPECT_EQ((u32)agp_bridge->driver->mask_memory(agp_bridge, 0x323456000ul, 0), 0x23456031u);
	agp_free_memory(user);
	agp_free_memory(one);
	agp_free_memory(four);
	EXPECT_EQ(atomic_read(&agp_bridge->current_memory_agp), 1);
	expect_all_released("965 errors");
}

TEST_F(IntelAgpFamilies, I810MapsItsRegistersChecksOccupiedEntriesAndBindsDedicatedMemory)
{
	place_graphics(gfx, K810, 64);
	// Bit 0x40 is what keeps the probe from reporting a disabled i810, as the second half of this
	// test shows by leaving it out.
	cfg_set<u32>(0, I810_SMRAM_MISCC, 0x40 | I810_GFX_MEM_WIN_32M);
	dev_words(REGS + I810_DRAM_CTL)[0] = I810_DRAM_ROW_0_SDRAM;
	ASSERT_EQ(probe(0x7122, 0x7123), 0) << host_log;
	EXPECT_TRUE(logged("AGP aperture is 32M @ 0xd0000000\n")) << host_log;
	EXPECT_TRUE(logged("<6>agpgart-intel 0000:00:00.0: detected 4MB dedicated video ram\n")) << host_log;
	struct agp_bridge_data *b = agp_bridge;
	// Here the driver installs a table of its own in system memory, whereas the later families
	// keep the firmware's address.
	EXPECT_EQ(dev_words(REGS + I810_PGETBL_CTL)[0], (u32)b->gatt_bus_addr | 1);
	u32 *pte = dev_words(REGS + I810_PTE_BASE);
	const u32 scratch = (u32)b->scratch_page;
	EXPECT_EQ(pte[0], scratch);
	// A 32 MiB aperture has 8192 entries, so 8191 is the last to receive the scratch page.
	EXPECT_EQ(pte[8191], scratch);
	EXPECT_EQ(pte[8192], 0u) << "past the 32 MiB table";

	struct agp_memory *mem = agp_allocate_memory(b, 2, 0), *other = agp_allocate_memory(b, 1, 0);
	ASSERT_TRUE(mem && other);
	ASSERT_EQ(agp_bind_memory(mem, 10), 0);
	EXPECT_EQ(pte[10], (u32)mem->memory[0] | 1);
	// The first block covers entries 10 and 11, so this start hits its second page. The check
	// below makes sure that the refused bind did not overwrite it.
	EXPECT_EQ(agp_bind_memory(other, 11), -EBUSY);
	EXPECT_EQ(pte[11], (u32)mem->memory[1] | 1);
	EXPECT_EQ(agp_bind_memory(other, 8191), 0);
	EXPECT_EQ(agp_unbind_memory(other), 0);
	EXPECT_EQ(agp_bind_memory(other, 8192), -EINVAL);
	EXPECT_EQ(agp_bind_memory(other, -2), -EINVAL);

	// The dedicated memory comes whole or not at all, and is named by
	// aperture offset.
	EXPECT_EQ(agp_allocate_memory(b, 1023, AGP_DCACHE_MEMORY), nullptr);
	struct agp_memory *dcache = agp_allocate_memory(b, 1024, AGP_DCACHE_MEMORY);
	ASSERT_NE(dcache, nullptr);
	// There are no system pages behind this block, so it has no page list to walk or free.
	EXPECT_EQ(dcache->memory, nullptr);
	ASSERT_EQ(agp_bind_memory(dcache, 4096), 0);
	// The entry holds its own offset in the aperture: 4096 pages of 4096 bytes give 0x01000000,
	// with the bits 0x3 added. The last of the 1024 entries is 5119, giving 0x013ff003.
	EXPECT_EQ(pte[4096], (4096u * 4096) | 0x3);
	EXPECT_EQ(pte[5119], (5119u * 4096) | 0x3);
	EXPECT_EQ(agp_allocate_memory(b, 1, INTEL_AGP_CACHED_MEMORY), nullptr) << "no such block on the i810";
	agp_free_memory(dcache);
	EXPECT_EQ(pte[4096], scratch);
	agp_free_memory(mem);
	agp_free_memory(other);
	remove();
	// Removal switches the table off before its memory is given back, so the register must no
	// longer name it.
	EXPECT_EQ(dev_words(REGS + I810_PGETBL_CTL)[0], 0u);
	expect_all_released("i810");

	reset();
	place_graphics(gfx, K810, 64);
	// With the register at 0 the size lookup fails, and the probe has to release what it had
	// already set up.
	cfg_set<u32>(0, I810_SMRAM_MISCC, 0);
	EXPECT_EQ(probe(0x7120, 0x7121), -EINVAL);
	EXPECT_TRUE(logged("<4>agpgart-intel 0000:00:00.0: i810 is disabled\n")) << host_log;
	EXPECT_TRUE(logged("can't determine aperture size")) << host_log;
	expect_all_released("i810 disabled");
}

// An address left by the firmware is claimed and used as it is; without one the driver has a page
// placed, writes it back with the enable bit 0x1, and flushes by writing to it.
TEST_F(IntelAgpFamilies, FlushPageIsClaimedWhereTheFirmwarePutItOrPlacedAndEnabled)
{
	struct row {
		const char *what;
		u16 host, gfx;
		gfx_kind kind;
		int reg; // the page's register: 64-bit at I965_IFPADDR, else 32-bit
		u64 firmware;
		bool claim_fails;
		u64 page; // where the flush writes
		u64 reg_after;
		int resources; // held while bound
	} rows[] = {
		{"965: placed and enabled", 0x2990, 0x2992, K965, I965_IFPADDR, 0, false, IFP_ALLOCATED, IFP_ALLOCATED | 1, 1},
		{"965: the firmware's page", 0x2990, 0x2992, K965, I965_IFPADDR, 0xfd900001, false, 0xfd900000, 0xfd900001, 1},
		{"G33: firmware reserved it already", 0x29c0, 0x29c2, K915, I965_IFPADDR, 0xfd900001, true, 0xfd900000,
		 0xfd900001, 0},
		{"G41: enabled at address 0 is placed anew", 0x2e30, 0x2e32, KG4X, I965_IFPADDR, 0x1, false, IFP_ALLOCATED,
		 IFP_ALLOCATED | 1, 1},
		{"945G: the 32-bit register", 0x2770, 0x2772, K915, I915_IFPADDR, 0, false, IFP_ALLOCATED, IFP_ALLOCATED | 1, 1},
		{"915GM: the firmware's page", 0x2590, 0x2592, K915, I915_IFPADDR, 0xfd900001, false, 0xfd900000, 0xfd900001, 1},
	};
	for (const row &r : rows) {
		reset();
		place_graphics(gfx, r.kind, 256);
		if (r.reg == I965_IFPADDR) {
			// The 64-bit register is written as two halves, low word first, and is read back the
			// same way below.
			cfg_set<u32>(0, I965_IFPADDR, (u32)r.firmware);
			cfg_set<u32>(0, I965_IFPADDR + 4, (u32)(r.firmware >> 32));
		} else {
			cfg_set<u32>(0, I915_IFPADDR, (u32)r.firmware);
		}
		// Set after reset(), which turns it off again for each row.
		claim_fails = r.claim_fails;
		ASSERT_EQ(probe(r.host, r.gfx), 0) << r.what << ": " << host_log;
		u64 reg = r.reg == I965_IFPADDR
				  ? cfg_get<u32>(0, I965_IFPADDR) | (u64)cfg_get<u32>(0, I965_IFPADDR + 4) << 32
				  : cfg_get<u32>(0, I915_IFPADDR);
		EXPECT_EQ(reg, r.reg_after) << r.what;
		// When the claim is refused, the firmware's page is still mapped and used, but the driver
		// holds no resource and so must not release one.
		EXPECT_EQ(resources_live, r.resources) << r.what;
		// The fake mapping keeps offsets, so the page at 0xfd900000 must appear 0x01900000 bytes
		// into device_space.
		ASSERT_EQ(intel_private.i9xx_flush_page, device_space + (r.page - DEV_BASE)) << r.what;
		agp_flush_chipset(agp_bridge);
		EXPECT_EQ(dev_words(r.page)[0], 1u) << r.what;
		expect_all_released(r.what);
	}
}

TEST_F(IntelAgpFamilies, FailedMappingsLeaveNothingMapped)
{
	struct row {
		const char *what;
		u16 host, gfx;
		gfx_kind kind;
		// The address whose mapping fails. Where the registers come after the table, the table is
		// already mapped by then and has to be unmapped again.
		unsigned long fail;
		const char *log;
	} rows[] = {
		{"i810 registers", 0x7124, 0x7125, K810, REGS, "<3>agpgart-intel 0000:00:00.0: can't remap memory\n"},
		{"830 registers", 0x3580, 0x3582, K830, REGS, "can't get memory for graphics translation table"},
		{"915 GTT", 0x27a0, 0x27a2, K915, GTT_BAR, "can't get memory for graphics translation table"},
		{"915 registers after its GTT", 0x27a0, 0x27a2, K915, REGS, "can't get memory for graphics translation table"},
		{"965 GTT", 0x2980, 0x2982, K965, REGS + (512 << 10), "can't get memory for graphics translation table"},
		{"G45 registers after its GTT", 0x2e10, 0x2e12, KG4X, REGS, "can't get memory for graphics translation table"},
	};
	for (const row &r : rows) {
		reset();
		place_graphics(gfx, r.kind, 128);
		// Needed by the i810 row, which would otherwise stop at the disabled check before trying
		// to map anything.
		cfg_set<u32>(0, I810_SMRAM_MISCC, 0x40);
		fail_map_at = r.fail;
		EXPECT_LT(probe(r.host, r.gfx), 0) << r.what;
		EXPECT_TRUE(logged(r.log)) << r.what << ": " << host_log;
		// Both pointers must be null again, so that later clean-up does not unmap them a second
		// time; maps_live would show that as a negative count.
		EXPECT_EQ(intel_private.registers, nullptr) << r.what;
		EXPECT_EQ(intel_private.gtt, nullptr) << r.what;
		expect_all_released(r.what);
	}

	// A graphics BAR larger than the 915's table can map is refused.
	reset();
	place_graphics(gfx, K915, 512);
	// 512 MiB need 131072 entries, twice the 65536 that the table holds, so accepting the aperture
	// would let binds run past its end.
	EXPECT_EQ(probe(0x2580, 0x2582), -ENOMEM);
	EXPECT_TRUE(logged("GTT of 65536 entries can't map a 512M aperture")) << host_log;
	expect_all_released("915 with a 512 MiB aperture");
}

} // namespace
