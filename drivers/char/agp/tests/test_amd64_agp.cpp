// The AMD64 bridges over fake northbridges and bridges, registered with
// the real AGP core: the aperture taken from the bridge when the
// northbridge's is unusable, sizes, the GART programmed as the GATT, and
// what insertion refuses.
#include <quarn/agp_backend.h>
#include <quarn/errno.h>
#include <quarn/ioport.h>
#include <quarn/moduleparam.h>
#include <quarn/pci.h>
#include <quarn/slab.h>
#include <asm/gart.h>
#include <asm/page.h>
#include "fake_pci_config.h"
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

// The generic AGP 3.0 set-up writes words too, which the shared fake
// leaves to each test.
extern "C" int pci_bus_write_config_word(struct pci_bus *b, unsigned int devfn, int where, u16 val)
{
	// Bit 1 of the offset picks the half of the dword: a write at 0x52 becomes a read of 0x50, a
	// shift of 16 and a write back with the low half unchanged.
	u32 fn = fake_pci::fn_of(b, devfn), shift = 8 * (where & 2);
	u32 v = fake_pci::get32(fn, where & ~3);
	fake_pci::put32(fn, where & ~3, (v & ~(0xffffu << shift)) | ((u32)val << shift));
	return 0;
}

namespace {
constexpr u64 MiB = 1ull << 20;
std::vector<std::pair<u64, u64>> ram; // [start, end) of E820 RAM
// Start and length of every region request, refused ones included; unlike ram, the second number
// is not an end address.
std::vector<std::pair<u64, u64>> claims;
bool claim_conflicts;
// The one resource that granted requests hand out, so it describes the latest grant only.
struct resource claimed;
// Counted by the write hook that SetUp() installs; tests zero it just before the step they
// measure.
int flushes;
struct pci_dev *agp_dev; // the function whose AGP capability is at 0xa0

u32 nb_fn(int i) { return fake_pci::key(0, 24 + i, 3); }
// Set this before add_bridge() and after SetUp(), which puts it back to 0. The ULi case needs slot
// 1 because another device takes slot 0.
unsigned int bridge_slot;
u32 bridge_fn() { return fake_pci::key(0, bridge_slot, 0); }
// The base register counts in units of 32 MiB, hence the >> 25 at the callers: 0xc0000000 becomes
// 0x60. In ctl, bit 0 enables and the order starts at bit 1, so 0x2 means order 1, 64 MiB.
void add_northbridges(int n, u32 ctl, u32 base)
{
	for (int i = 0; i < n; i++) {
		fake_pci::add(0, 24 + i, 3, 0x1022, 0x1103);
		fake_pci::set32(nb_fn(i), GART_APERTURE_CTL, ctl);
		fake_pci::set32(nb_fn(i), GART_APERTURE_BASE, base);
	}
}
// Setting agp_dev here is what makes pci_find_capability() report an AGP capability, and for this
// function alone. The registers at 0xa4 and 0xb4 are the status and aperture size inside that
// capability at 0xa0.
struct pci_dev *add_bridge(u16 vendor, u16 device, u8 rev, u16 apsize, u32 bar0)
{
	agp_dev = fake_pci::add(0, bridge_slot, 0, vendor, device);
	agp_dev->revision = rev;
	fake_pci::set32(bridge_fn(), 0x10, bar0);
	fake_pci::set32(bridge_fn(), 0xa4, 0x1f000217); // status: 3.0 signalling off
	fake_pci::set32(bridge_fn(), 0xb4, apsize);
	return agp_dev;
}
} // namespace

extern "C" {
unsigned long host_page_offset = 0;
unsigned long totalram_pages = 262144;
const char *dev_driver_string(struct device *) { return "agpgart-amd64"; }
const char *dev_name(struct device *) { return "0000:00:00.0"; }
void *vmalloc(unsigned long size) { return calloc(1, size); }
void vfree(const void *p) { free((void *)p); }
unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	// Page alignment matters because the northbridge's table base register keeps only the address
	// bits from 12 up. The memory is cleared here, which get_zeroed_page() relies on.
	void *p = aligned_alloc(4096, 4096ul << order);
	memset(p, 0, 4096ul << order);
	return (unsigned long)p;
}
unsigned long get_zeroed_page(gfp_t) { return __get_free_pages(0, 0); }
void free_pages(unsigned long addr, unsigned int) { free((void *)addr); }
int set_memory_uc(unsigned long, int) { return 0; }
int set_memory_wb(unsigned long, int) { return 0; }
int on_each_cpu(void (*)(void *), void *, int) { return 0; }
bool try_module_get(struct module *) { return true; }
void module_put(struct module *) {}
void __spin_lock_init(spinlock_t *, const char *, void *) {}
void panic(const char *fmt, ...) { abort(); }
int agp_frontend_initialize(void) { return 0; }
void agp_frontend_cleanup(void) {}
struct pci_dev *pci_get_class(unsigned int, struct pci_dev *) { return nullptr; }
int pci_find_capability(struct pci_dev *dev, int cap) { return dev == agp_dev && cap == PCI_CAP_ID_AGP ? 0xa0 : 0; }
int pci_dev_present(const struct pci_id_entry *ids)
{
	// An entry with vendor 0 ends the table.
	for (; ids->vendor; ids++)
		if (pci_get_device(ids->vendor, ids->device, nullptr))
			return 1;
	return 0;
}
int param_set_bool(char *, const struct kernel_param *) { return 0; }
int param_get_bool(char *, const struct kernel_param *) { return 0; }
int pci_save_state(struct pci_dev *) { return 0; }
int pci_restore_state(struct pci_dev *) { return 0; }
int pci_set_power_state(struct pci_dev *, int) { return 0; }
// Kept so that tests can reach the driver's remove and resume callbacks, and can see whether an
// exit unregistered it.
struct pci_driver *test_registered_driver;
void pci_unregister_driver(struct pci_driver *drv)
{
	if (test_registered_driver == drv)
		test_registered_driver = nullptr;
}
int __pci_register_driver(struct pci_driver *drv, struct module *, const char *)
{
	// Recorded before probing, so the driver counts as registered even when each probe fails.
	test_registered_driver = drv;
	// The bus binds what the table matches.
	for (auto &d : fake_pci::devices)
		for (const struct pci_id_entry *id = drv->id_list; id->vendor; id++)
			if (d->vendor == id->vendor && d->device == id->device)
				(void)drv->probe(d.get(), id);
	// Registration succeeds whatever the probes returned, so a module init that reports -ENODEV
	// must learn of the failure in some other way.
	return 0;
}
int e820_any_mapped(u64 start, u64 end, u32)
{
	// Both ranges are half open: 64 MiB at 0x30000000 overlaps the RAM that ends at 0x40000000,
	// while a range starting at 0x40000000 would not.
	for (auto &r : ram)
		if (start < r.second && end > r.first)
			return 1;
	return 0;
}
struct resource iomem_resource;
struct resource *__request_region(struct resource *, u64 start, u64 n, const char *name)
{
	// Recorded before the conflict check, so an empty list proves that nothing was even requested.
	claims.push_back({start, n});
	if (claim_conflicts)
		return nullptr;
	claimed.start = start;
	// Resource ends are inclusive: 64 MiB at 0xe0000000 ends at 0xe3ffffff.
	claimed.end = start + n - 1;
	claimed.name = name;
	return &claimed;
}
std::vector<std::pair<u64, u64>> releases;
void __release_region(struct resource *, u64 start, u64 n) { releases.push_back({start, n}); }
}

// The driver and the AGP core keep their state in globals, so the fixture's main work is to undo
// what the previous case left. Table-driven tests call SetUp() again for each row, which makes it
// a reset that must cope with a bound driver, a failed probe and a first run alike.
class Amd64Agp : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Removal lets go of the bridge and of the aperture claim, which
		// outlives a failed probe.
		static struct pci_dev unbound;
		// Must come before fake_pci::reset(), since agp_dev points at a device the fakes own. When
		// no bridge was added, the static stand-alone device is passed so that remove never gets
		// null.
		if (test_registered_driver)
			test_registered_driver->remove(agp_dev ? agp_dev : &unbound);
		// Pointer and count go back together, so the next init cannot find entries for
		// northbridges that the reset below removes.
		kfree(k8_northbridges);
		k8_northbridges = nullptr;
		num_k8_northbridges = 0;
		// Unlinks whatever bridge is still registered with the core; the list head is read afresh
		// each time because removal changes the list.
		while (!list_empty(&agp_bridges)) {
			auto *b = list_first_entry(&agp_bridges, struct agp_bridge_data, list);
			agp_remove_bridge(b);
			agp_put_bridge(b);
		}
		fake_pci::reset();
		host_log.clear();
		// Low memory and 1 MiB to 1 GiB. Bases such as 0x20000000 and 0x30000000 therefore fall in
		// RAM, and those from 0x80000000 up are clear of it.
		ram = {{0, 0x9f000}, {0x100000, 0x40000000}};
		claims.clear();
		releases.clear();
		claim_conflicts = false;
		amd64_agp_bridges_found = 0;
		agp_off = agp_try_unsupported_boot = 0;
		agp_memory_reserved = 0;
		agp_dev = nullptr;
		bridge_slot = 0;
		flushes = 0;
		// A flush bit clears at its first read.
		fake_pci::on_write = [](u32 fn, int off, u32 v) {
			// The value is stored back without the flush bit, so code that polls for completion
			// finishes at once; a call back into this hook with that value would count nothing.
			if (off == GART_CACHE_CTL && (v & GART_CACHE_FLUSH)) {
				flushes++;
				fake_pci::set32(fn, off, v & ~GART_CACHE_FLUSH);
			}
		};
	}
	bool logged(const char *s) { return host_log.find(s) != std::string::npos; }
};

// What the northbridge's aperture becomes when the probe checks it.
TEST_F(Amd64Agp, ProbeTakesTheBridgeApertureWhenTheNorthbridgeOneIsUnusable)
{
	// The orders fit 7 minus the number of set bits in the size: 0xf00 has four, giving 3 and 32
	// << 3 = 256 MiB; 0xf30 has six, giving 1 and 64 MiB; 0x000 has none, giving 7 and 4096 MiB;
	// 0xf3f has ten, which is below zero. A 4 GiB aperture at 0xc0000000 would pass 4 GiB, so that
	// row keeps order 2 from control value 0x4.
	struct row {
		const char *what;
		u32 nb_ctl, nb_base; // the northbridge as found
		u16 apsize;
		u32 bar0;
		int result;
		u32 want_order, want_base;
		const char *message;
	} rows[] = {
		{"a usable aperture is kept", 0x2, 0xc0000000u >> 25, 0xf00, 0xd0000000, 0, 1, 0xc0000000u >> 25,
		 "AGP aperture is 64M @ 0xc0000000"},
		{"0x0f00 gives 256 MiB", 0x0, 0, 0xf00, 0xd0000000, 0, 3, 0xd0000000u >> 25,
		 "aperture from AGP @ d0000000 size 256 MB"},
		{"a low byte 0x30 reads as 0xf30", 0x0, 0, 0x030, 0xd0000000, 0, 1, 0xd0000000u >> 25,
		 "aperture from AGP @ d0000000 size 64 MB"},
		{"0x0000 asks for 4 GiB: the northbridge's order", 0x4, 0, 0x000, 0xc0000000, 0, 2, 0xc0000000u >> 25,
		 "aperture size 4096 MB is not right, using settings from NB"},
		{"0x0f3f has ten bits set", 0x0, 0, 0xf3f, 0xd0000000, -ENODEV, 0, 0,
		 "<3>agpgart-amd64 0000:00:00.0: no usable aperture found\n"},
		{"an unreadable size register", 0x0, 0, 0xffff, 0xd0000000, -ENODEV, 0, 0,
		 "consider rebooting with iommu=memaper=2 to get a good aperture"},
		{"a bridge aperture over RAM", 0x0, 0, 0xf30, 0x20000000, -ENODEV, 0, 0,
		 "Aperture pointing to e820 RAM. Ignoring."},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// Each row needs a fresh start, because an aperture claimed or a bridge bound by the row
		// before would change what the probe does.
		SetUp();
		add_northbridges(2, r.nb_ctl, r.nb_base);
		add_bridge(0x1022, 0x7454, 0x14, r.apsize, r.bar0);
		EXPECT_EQ(amd64_agp_module_init(), r.result ? -ENODEV : 0);
		EXPECT_TRUE(logged(r.message)) << host_log;
		if (r.result)
			continue;
		// Both northbridges must end up alike, as they share one table and one aperture.
		for (int i = 0; i < 2; i++) {
			u32 ctl = fake_pci::get32(nb_fn(i), GART_APERTURE_CTL);
			EXPECT_EQ(gart_ctl_order(ctl), r.want_order);
			// The mask takes in both disable bits, so this demands that they are clear as well as
			// that the enable bit is set.
			EXPECT_EQ(ctl & (GART_CTL_ENABLE | GART_CTL_DISABLE_CPU | GART_CTL_DISABLE_IO), GART_CTL_ENABLE);
			EXPECT_EQ(fake_pci::get32(nb_fn(i), GART_APERTURE_BASE), r.want_base);
			// The register holds the address from bit 12 up, starting at bit 4: a table at
			// 0x12345000 reads back as 0x123450.
			EXPECT_EQ(fake_pci::get32(nb_fn(i), GART_TABLE_BASE),
				  (u32)((__pa(agp_bridge->gatt_table_real) >> 12) << 4));
		}
		// Bridges are counted, not northbridges, so two of the latter still give 1.
		EXPECT_EQ(amd64_agp_bridges_found, 1);
		// The GATT covers the aperture's size, not another row's.
		EXPECT_EQ(agp_aperture_size_mb(agp_bridge), 32 << r.want_order);
		// One entry maps a 4 KiB page, so 32 MiB needs 8192 and order 3 needs 65536.
		EXPECT_EQ(agp_aperture_entries(agp_bridge), 8192 << r.want_order);
		EXPECT_EQ(claims.size(), 1u); // claimed once however often checked
	}
}

TEST_F(Amd64Agp, ApertureValidityAndItsClaim)
{
	// Order matters: the refused ranges come first and the valid one twice at the end, so the
	// single claim checked below must be the valid one. 512 MiB at 0xf0000000 would end at
	// 0x110000000, past 4 GiB, and a base of 0 is refused without a message.
	struct row {
		u64 base, size;
		int valid;
		const char *message;
	} rows[] = {
		{0, 64 * MiB, 0, ""},
		{0xf0000000, 512 * MiB, 0, "<3>Aperture beyond 4GB. Ignoring.\n"},
		{0x30000000, 64 * MiB, 0, "<3>Aperture pointing to e820 RAM. Ignoring.\n"},
		{0xe0000000, 16 * MiB, 0, "<3>Aperture too small (16 MB) than (32 MB)\n"},
		{0xe0000000, 32 * MiB, 1, ""},
		{0xe0000000, 32 * MiB, 1, ""},
	};
	for (const row &r : rows) {
		// Cleared per row because the log is compared whole: an extra message fails the row as
		// surely as a missing one.
		host_log.clear();
		EXPECT_EQ(agp_aperture_valid(r.base, r.size), r.valid) << r.base;
		EXPECT_EQ(host_log, r.message);
	}
	ASSERT_EQ(claims.size(), 1u); // the second valid check claims nothing more
	EXPECT_EQ(claims[0].first, 0xe0000000ull);
	EXPECT_EQ(claims[0].second, 32 * MiB);
	EXPECT_STREQ(claimed.name, "aperture");
}

TEST_F(Amd64Agp, AConflictingClaimMakesTheApertureUnusable)
{
	// The range itself is fine, beyond RAM and below 4 GiB, so the refused claim alone decides the
	// result.
	claim_conflicts = true;
	EXPECT_EQ(agp_aperture_valid(0xe0000000, 64 * MiB), 0);
	EXPECT_EQ(host_log, "<3>agpgart: Aperture conflicts with PCI mapping.\n");
	claim_conflicts = false;
	EXPECT_EQ(agp_aperture_valid(0xe0000000, 64 * MiB), 1); // nothing was kept
}

// An unload gives back the aperture the probe's check claimed, once, and
// unregisters the driver.
TEST_F(Amd64Agp, UnloadReleasesTheClaimedApertureAndTheDriver)
{
	amd64_agp_module_exit();
	EXPECT_TRUE(releases.empty()) << "nothing was claimed";
	// Claims the aperture directly, without a bridge, so that the release below can be tied to a
	// known range.
	ASSERT_EQ(agp_aperture_valid(0xe0000000, 64 * MiB), 1);
	// With no bridge present init fails but leaves the driver registered, which gives the exit
	// below something to unregister.
	ASSERT_EQ(amd64_agp_module_init(), -ENODEV);
	ASSERT_NE(test_registered_driver, nullptr);
	amd64_agp_module_exit();
	ASSERT_EQ(releases.size(), 1u);
	EXPECT_EQ(releases[0], (std::pair<u64, u64>{0xe0000000ull, 64 * MiB}));
	EXPECT_EQ(test_registered_driver, nullptr);
	// A second exit must find the claim already given back; otherwise the count would reach 2.
	amd64_agp_module_exit();
	EXPECT_EQ(releases.size(), 1u);
}

// Several bridges are tried in turn, with SetUp() between them. The northbridge aperture is usable
// each time, so what differs is the set-up that each bridge asks for.
TEST_F(Amd64Agp, RevisionsAndOtherBridges)
{
	add_northbridges(1, 0x2, 0xc0000000u >> 25);
	add_bridge(0x1022, 0x7454, 0x12, 0xf30, 0);
	ASSERT_EQ(amd64_agp_module_init(), 0);
	EXPECT_TRUE(logged("<6>agpgart-amd64 0000:00:00.0: AMD 8151 AGP Bridge rev B1\n"));
	EXPECT_TRUE(logged("correcting AGP revision (reports 3.5, is really 3.0)"));
	EXPECT_EQ(agp_bridge->major_version, 3);
	EXPECT_EQ(agp_bridge->minor_version, 0);

	SetUp();
	add_northbridges(1, 0x2, 0xc0000000u >> 25);
	add_bridge(0x1022, 0x7454, 0x13, 0xf30, 0);
	ASSERT_EQ(amd64_agp_module_init(), 0);
	EXPECT_TRUE(logged("AMD 8151 AGP Bridge rev B2"));
	EXPECT_FALSE(logged("correcting"));
	EXPECT_EQ(agp_bridge->major_version, 0); // read from the capability later

	// An nForce3 mirrors the aperture into its secondary function.
	SetUp();
	add_northbridges(1, 0x6, 0xc0000000u >> 25); // 256 MiB
	add_bridge(0x10de, 0x00d1, 0, 0xf00, 0x00000008);
	fake_pci::add(0, 11, 0, 0x10de, 0x00e2);
	u32 sec = fake_pci::key(0, 11, 0);
	// The odd low nibble shows how the size is stored: 3 must turn into 8 while the bits above it
	// stay as they were.
	fake_pci::set32(sec, 0xa8, 0x12345673);
	ASSERT_EQ(amd64_agp_module_init(), 0);
	EXPECT_TRUE(logged("AGP bridge [10de/00d1]"));
	EXPECT_TRUE(logged("setting up Nforce3 AGP"));
	EXPECT_EQ(fake_pci::get32(sec, 0xa8), 0x12345678u);
	EXPECT_EQ(fake_pci::get32(sec, 0x50), 0xc0000000u);
	// Limits are inclusive: 256 MiB from 0xc0000000 ends at 0xcfffffff. The same pair is expected
	// again at 0xd8 and 0xdc.
	EXPECT_EQ(fake_pci::get32(sec, 0x54), 0xc0000000u + 256 * MiB - 1);
	EXPECT_EQ(fake_pci::get32(sec, 0xd8), 0xc0000000u);
	EXPECT_EQ(fake_pci::get32(sec, 0xdc), 0xc0000000u + 256 * MiB - 1);
	// The base address changes but the flag bit 0x8 that the register started with is still there.
	EXPECT_EQ(fake_pci::get32(bridge_fn(), 0x10), 0xc0000008u);

	// A ULi bridge mirrors it into function 0 of its bus.
	struct row {
		u32 nb_ctl, nb_base;
		int result;
		const char *message;
	} uli[] = {
		{0x2, 0xc0000000u >> 25, 0, "<6>agpgart-amd64 0000:00:00.0: setting up ULi AGP\n"},
		{0xc, 0x80000000u >> 25, -ENODEV, "no ULi size found for 2048"},
	};
	for (const row &r : uli) {
		SetUp();
		add_northbridges(1, r.nb_ctl, r.nb_base);
		// Slot 0 has to stay free for the bus's function 0, which receives the mirrored aperture.
		bridge_slot = 1;
		add_bridge(0x10b9, 0x1689, 0, 0xf30, 0x00000008);
		fake_pci::add(0, 0, 0, 0x10b9, 0x1533);
		u32 fn0 = fake_pci::key(0, 0, 0);
		EXPECT_EQ(amd64_agp_module_init(), r.result);
		EXPECT_TRUE(logged(r.message)) << host_log;
		if (r.result)
			continue;
		EXPECT_EQ(fake_pci::get32(fn0, 0x50), 0xc0000000u);
		EXPECT_EQ(fake_pci::get32(fn0, 0x54), 0xc0000000u + 64 * MiB - 1);
		EXPECT_EQ(fake_pci::get32(bridge_fn(), 0x10), 0xc0000008u);
	}

	// Without its secondary function the nForce3 is not driven.
	SetUp();
	add_northbridges(1, 0x6, 0xc0000000u >> 25);
	add_bridge(0x10de, 0x00d1, 0, 0xf00, 0);
	EXPECT_EQ(amd64_agp_module_init(), -ENODEV);
	EXPECT_TRUE(logged("can't find Nforce3 secondary device"));
	// The failed probe must leave no half-made bridge on the core's list.
	EXPECT_TRUE(list_empty(&agp_bridges));
}

TEST_F(Amd64Agp, SizesFollowTheNorthbridgeOrderBits)
{
	// Values 0x6 and 0x7 differ only in the enable bit and must give the same size. The 2048 MiB
	// row starts at 0x80000000 because from 0xc0000000 it would run past 4 GiB.
	struct row {
		u32 ctl, base;
		int mb;
	} rows[] = {{0x0, 0xc0000000, 32}, {0x6, 0xc0000000, 256}, {0x7, 0xc0000000, 256}, {0xc, 0x80000000, 2048}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.ctl);
		SetUp();
		add_northbridges(1, r.ctl, r.base >> 25);
		add_bridge(0x1022, 0x7454, 0x14, 0xf30, 0);
		ASSERT_EQ(amd64_agp_module_init(), 0) << host_log;
		EXPECT_EQ(agp_aperture_size_mb(agp_bridge), r.mb);
		// The bridge's own base register is 0 here, so this address can only come from the
		// northbridge.
		EXPECT_EQ(agp_bridge->gart_bus_addr, r.base);
	}
}

TEST_F(Amd64Agp, InsertWritesGartEntriesAndRefusesWhatDoesNotFit)
{
	add_northbridges(1, 0x0, 0xc0000000u >> 25); // 32 MiB: 8192 entries
	add_bridge(0x1022, 0x7454, 0x14, 0xf30, 0);
	ASSERT_EQ(amd64_agp_module_init(), 0);
	struct agp_bridge_data *b = agp_bridge;
	struct agp_memory *mem = agp_allocate_memory(b, 2, 0);
	ASSERT_NE(mem, nullptr);
	// Pages at addresses the entries can hold; their own go back at the end.
	unsigned long own[2] = {mem->memory[0], mem->memory[1]};
	// These addresses are only encoded into entries. They did not come from the allocator, so they
	// must not reach agp_free_memory().
	unsigned long good[2] = {0x100000, 0x101000};
	mem->memory[0] = good[0];

	// Two pages are inserted, so a start of 8190 fills entries 8190 and 8191, while 8191 would
	// need entry 8192, one past the table.
	struct row {
		const char *what;
		long pg_start;
		unsigned long page1; // the second page's address, 0 for its own
		int result;
	} rows[] = {
		{"the last two entries", 8190, 0, 0},
		{"one past the end", 8191, 0, -EINVAL},
		{"a negative start", -1, 0, -EINVAL},
		{"a page beyond 1 TiB", 100, 0x10000000000ul, -EINVAL},
		{"a page with bits 32-39", 100, 0x2300004000ul, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		mem->memory[1] = r.page1 ? r.page1 : good[1];
		flushes = 0;
		// Saved so that a refused insert at 100 can be shown to have written nothing, not even the
		// first page, which is valid.
		u32 before = b->gatt_table[100];
		EXPECT_EQ(b->driver->insert_memory(mem, r.pg_start, 0), r.result);
		if (r.result) {
			EXPECT_EQ(b->gatt_table[100], before);
			EXPECT_EQ(flushes, 0);
			continue;
		}
		EXPECT_EQ(b->gatt_table[r.pg_start], gart_pte_encode(good[0]));
		EXPECT_EQ(b->gatt_table[r.pg_start + 1], gart_pte_encode(mem->memory[1]));
		EXPECT_EQ(flushes, 1); // the northbridge's cache, after the writes
		// Occupied entries refuse a second block.
		EXPECT_EQ(b->driver->insert_memory(mem, r.pg_start - 1, 0), -EBUSY);
		// Frees the entries again, so that a later row can use the same ones.
		EXPECT_EQ(b->driver->remove_memory(mem, r.pg_start, 0), 0);
	}
	// Address bits 32 to 39 move to bits 4 to 11, which page alignment leaves free: 0x4000 | 0x230
	// | 3 = 0x4233. A page at 1 TiB needs bit 40, which has no place, hence the refusal above.
	EXPECT_EQ(gart_pte_encode(0x2300004000ul), 0x00004000u | 0x23u << 4 | 3u);
	// The block must hold its allocated pages again before it is freed, or the free would be
	// handed the made-up addresses.
	mem->memory[0] = own[0];
	mem->memory[1] = own[1];
	agp_free_memory(mem);

	b->driver->cleanup();
	// Only the enable bit is tested; nothing is said about the size bits that cleanup leaves.
	EXPECT_EQ(fake_pci::get32(nb_fn(0), GART_APERTURE_CTL) & GART_CTL_ENABLE, 0u);
}

TEST_F(Amd64Agp, StartWithoutABridge)
{
	agp_off = 1;
	EXPECT_EQ(amd64_agp_module_init(), -EINVAL);
	agp_off = 0;
	EXPECT_EQ(amd64_agp_module_init(), -ENODEV);
	// The whole log is compared, so this also shows that the start with agp_off set printed
	// nothing.
	EXPECT_EQ(host_log, "<6>agpgart: No supported AGP bridge found.\n<6>agpgart: You can boot with agp=try_unsupported\n");

	// Trying unsupported bridges needs a processor northbridge.
	agp_try_unsupported_boot = 1;
	add_bridge(0x8086, 0x7190, 0, 0xf30, 0);
	// The bridge is there but no northbridge is, and permission to try unsupported bridges does
	// not make up for that.
	EXPECT_EQ(amd64_agp_module_init(), -ENODEV);
	add_northbridges(1, 0x2, 0xc0000000u >> 25);
	// The log still holds messages from the failed starts; clearing it ties the next check to the
	// start that succeeds.
	host_log.clear();
	EXPECT_EQ(amd64_agp_module_init(), 0);
	EXPECT_TRUE(logged("AGP bridge [8086/7190]"));
}

TEST_F(Amd64Agp, ResumeProgramsTheNorthbridgesAgain)
{
	add_northbridges(2, 0x2, 0xc0000000u >> 25);
	add_bridge(0x1022, 0x7454, 0x14, 0xf30, 0);
	ASSERT_EQ(amd64_agp_module_init(), 0);
	for (int i = 0; i < 2; i++) { // as firmware leaves them after sleep
		// 0x32 is order 1 (0x2) plus bits 4 and 5, with the enable bit clear. Resume must turn it
		// into 0x3: same order, enabled, the two upper bits gone.
		fake_pci::set32(nb_fn(i), GART_APERTURE_CTL, 0x32);
		fake_pci::set32(nb_fn(i), GART_TABLE_BASE, 0);
	}
	flushes = 0;
	EXPECT_EQ(test_registered_driver->resume(agp_dev), 0);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(fake_pci::get32(nb_fn(i), GART_APERTURE_CTL), 0x3u);
		// The table was zeroed in the register only; the GATT in memory survived, so resume has to
		// write the same address back.
		EXPECT_EQ(fake_pci::get32(nb_fn(i), GART_TABLE_BASE), (u32)((__pa(agp_bridge->gatt_table_real) >> 12) << 4));
	}
	// One flush for each of the two northbridges.
	EXPECT_EQ(flushes, 2);
}
