// The scan over a fake bus tree: BAR and window decoding, the functions a
// slot yields, header checks, bus numbering behind bridges, publishing in
// the driver model and the breadth-first order.
#include <quarn/pci.h>
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/notifier.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>

EXTERN_C int driver_model_init(void);

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
void down_read(struct rwsem *) {}
void up_read(struct rwsem *) {}
void down_write(struct rwsem *) {}
void up_write(struct rwsem *) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *, unsigned long, void *) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
void complete(struct completion *x) { x->done++; }
void wait_for_completion(struct completion *x) { x->done--; }
// msleep returns at once and keeps count of the calls and of the milliseconds asked for, so the
// retry test can add up more than a minute of waiting without spending it.
unsigned int msleeps;
unsigned int slept_ms;
void msleep(unsigned int ms)
{
	msleeps++;
	slept_ms += ms;
}
}

// The platform's hooks as the x86 layer has them, with its renumbering switch.
static bool assign_all;
extern "C" {
// While true, the scan drops the bus numbers it finds in bridges and hands out its own. SetUp sets
// it back to false.
int pcibios_assign_all_busses(void) { return assign_all; }
int pci_raw_cfg_read(unsigned int, unsigned int, unsigned int, int, int, u32 *val)
{
	*val = 0xffffffffu;
	return 0;
}
int pci_raw_cfg_write(unsigned int, unsigned int, unsigned int, int, int, u32) { return 0; }
void pcibios_fixup_bus(struct pci_bus *bus) { pci_read_bridge_bases(bus); }
void root_bus_apply_windows(struct pci_bus *) {}
void pci_publish_files(struct pci_dev *) {}
void pci_withdraw_files(struct pci_dev *) {}
void pci_proc_detach_bus(struct pci_bus *) {}
int capable(int) { return 1; }
char *pci_arch_option(char *str) { return str; }
int pcibios_enable_device(struct pci_dev *, int) { return 0; }
struct pcim_devres *pci_find_managed_record(struct pci_dev *) { return nullptr; } // no managed enables here
void pcibios_disable_device(struct pci_dev *) {}
void pcibios_set_master(struct pci_dev *) {}
void pcibios_align_resource(void *, struct resource *, u64, u64) {}
unsigned long pci_mem_start = 0xe0000000ul;
// Fails the allocation of that many bytes while set.
size_t fail_kmalloc_of;
// Memory comes zeroed whatever the flags say, and a request for 0 bytes gets one, so null means
// failure. fail_kmalloc_of has to match the size exactly, which lets a test fail one kind of
// allocation while others go through.
void *__kmalloc(size_t size, gfp_t flags)
{
	if (fail_kmalloc_of && size == fail_kmalloc_of)
		return nullptr;
	void *p = calloc(1, size ? size : 1);
	if (p)
		host_kmalloc_live++;
	return p;
}
}

namespace {

// One function: its registers and, per BAR, the bits that hold an
// address (the rest read back as zero after all ones are written).
struct fake_fn {
	u8 cfg[256] = {};
	// A mask of 0 makes the register plain storage. Bridges rely on that, since their bus numbers
	// and windows lie at 0x18 to 0x24, where other functions have BARs.
	u32 bar_mask[7] = {}; // 0..5 BARs, 6 the ROM register
	u32 rom_reg = 0x30;
	int reads = 0;
	u32 retry_reads = 0; // answers 0xffff0001 this many times
	void set16(int at, u16 v) { memcpy(cfg + at, &v, 2); }
	void set32(int at, u32 v) { memcpy(cfg + at, &v, 4); }
	u32 get32(int at) const
	{
		u32 v;
		memcpy(&v, cfg + at, 4);
		return v;
	}
};

std::map<u32, fake_fn> fns; // bus << 8 | devfn
std::vector<std::pair<u32, int>> writes; // (bus << 16 | devfn << 8 | reg, size)

int bar_index(const fake_fn &f, int where)
{
	if (where >= 0x10 && where < 0x28)
		return (where - 0x10) / 4;
	if ((u32)where == f.rom_reg)
		return 6;
	return -1;
}

// A present function is read straight from cfg, so where + size must stay within 256. While
// retry_reads lasts, a 4-byte read at 0 gets 0xffff0001, the retry status of a device still
// starting up; other reads do not use up a retry.
int fake_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	auto it = fns.find((u32)bus->number << 8 | devfn);
	if (it == fns.end()) {
		*val = size == 4 ? 0xffffffffu : size == 2 ? 0xffff : 0xff;
		return 0;
	}
	fake_fn &f = it->second;
	f.reads++;
	if (where == 0 && size == 4 && f.retry_reads) {
		f.retry_reads--;
		*val = 0xffff0001u;
		return 0;
	}
	u32 v = 0;
	memcpy(&v, f.cfg + where, (size_t)size);
	*val = v;
	return 0;
}

// Acts out the sizing probe. All ones written to a masked BAR leave the mask plus the old type
// bits: 0xd001 with mask 0xffffff01 then reads 0xffffff01, whose lowest address bit, 0x100, is the
// size. Other values are stored as given, so the probe can put the address back. Logging comes
// first, so writes to absent functions count too.
int fake_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	writes.push_back({(u32)bus->number << 16 | devfn << 8 | (u32)where, size});
	auto it = fns.find((u32)bus->number << 8 | devfn);
	if (it == fns.end())
		return 0;
	fake_fn &f = it->second;
	int bar = size == 4 ? bar_index(f, where) : -1;
	if (bar >= 0 && f.bar_mask[bar]) {
		u32 old = f.get32(where);
		// An I/O BAR has 2 type bits to keep and a memory BAR 4. The ROM register has none, and
		// its probe may leave the enable bit clear, hence 0xfffffffe below.
		u32 keep = bar == 6 ? 0 : (old & 1 ? 3u : 0xfu);
		if (val == 0xffffffffu || (bar == 6 && val == 0xfffffffeu))
			val = (f.bar_mask[bar] & ~keep) | (old & keep);
	}
	memcpy(f.cfg + where, &val, (size_t)size);
	return 0;
}

struct pci_ops fake_ops = {fake_read, fake_write};

// Replaces the whole function, with its masks, read count and retries, so callers set those
// afterwards on the returned reference. It holds until fns is cleared.
fake_fn &add_fn(unsigned bus, unsigned devfn, u16 vendor, u16 device, u32 class_rev, u8 hdr)
{
	fake_fn &f = fns[bus << 8 | devfn];
	f = fake_fn();
	f.set16(0, vendor);
	f.set16(2, device);
	f.set32(8, class_rev);
	f.cfg[0x0e] = hdr;
	return f;
}

// A PCI-to-PCI bridge with the given bus numbers and closed windows.
fake_fn &add_bridge(unsigned bus, unsigned devfn, u8 pri, u8 sec, u8 sub)
{
	fake_fn &f = add_fn(bus, devfn, 0x8086, 0x244e, 0x06040000u, 1);
	f.cfg[0x18] = pri;
	f.cfg[0x19] = sec;
	f.cfg[0x1a] = sub;
	f.cfg[0x1c] = 0xf0; // I/O base above limit
	// Base and limit both 0 would mean an open window at address 0. A base of 0xfff0 over a limit
	// of 0 closes the two memory windows.
	f.set16(0x20, 0xfff0);
	f.set16(0x24, 0xfff0);
	return f;
}

struct fake_sysdata {
	int domain, node;
} sysdata;

// Gives a test an empty root bus in pci_root_buses whose config accesses go to fns. Tests add
// functions, scan, and check devices, registers, the write log and host_log. SetUp does not touch
// fail_kmalloc_of, so a test that sets it has to clear it.
class PciScan : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool done;
		if (!done) {
			ASSERT_EQ(driver_model_init(), 0);
			ASSERT_EQ(bus_register(&pci_bus_type), 0);
			ASSERT_EQ(class_register(pci_bus_class), 0);
		}
		done = true;
	}
	struct pci_bus root {};
	void SetUp() override
	{
		fns.clear();
		writes.clear();
		host_log.clear();
		msleeps = slept_ms = 0;
		assign_all = false;
		root = {};
		INIT_LIST_HEAD(&root.node);
		INIT_LIST_HEAD(&root.children);
		INIT_LIST_HEAD(&root.devices);
		root.ops = &fake_ops;
		root.sysdata = &sysdata;
		list_add_tail(&root.node, &pci_root_buses);
	}
	// Removing a bridge takes the bus behind it along, so dropping the root bus clears the whole
	// tree.
	static void drop(struct pci_bus *b)
	{
		struct pci_dev *d, *n;
		list_for_each_entry_safe(d, n, &b->devices, bus_link)
			pci_remove_bus_device(d);
	}
	void TearDown() override
	{
		drop(&root);
		list_del(&root.node);
	}
	// Keeps the order of the bus's list, so a comparison also checks the order in which functions
	// were found.
	std::vector<unsigned> devfns(struct pci_bus *b)
	{
		std::vector<unsigned> v;
		struct pci_dev *d;
		list_for_each_entry(d, &b->devices, bus_link)
			v.push_back(d->dev_fn);
		return v;
	}
};

TEST_F(PciScan, BarsDecodeTheirKindAndSize)
{
	// The size is the lowest address bit set in the mask: 0x10 is 16 bytes, 0x100 is 256 ports,
	// 0x1000000 is 16 MiB. The flags carry the BAR's own low bits, hence the 1 in 0x20101 and the
	// 8 in 0x21208. With a mask of 0 the probe reads back all ones, and the resource must stay
	// empty.
	struct row {
		const char *what;
		u32 value, mask;
		u64 start, end;
		unsigned long flags;
	} rows[] = {
		{"32-bit memory", 0xe0000000u, 0xfffffff0u, 0xe0000000u, 0xe000000fu, 0x20200},
		{"I/O, 16-bit decode", 0xd001u, 0xffffff01u, 0xd000, 0xd0ff, 0x20101},
		{"prefetchable memory", 0xf8000008u, 0xff000008u, 0xf8000000u, 0xf8ffffffu, 0x21208},
		{"nothing decoded", 0, 0, 0, 0, 0},
	};
	for (const auto &r : rows) {
		fake_fn &f = add_fn(0, 0, 0x8086, 0x100e, 0x02000000, 0);
		f.set32(0x10, r.value);
		f.bar_mask[0] = r.mask;
		struct pci_bus b = root;
		struct pci_dev dev {};
		dev.bus = &b;
		struct resource res {};
		EXPECT_EQ(pci_read_bar(&dev, 0, &res, 0x10), 0) << r.what;
		EXPECT_EQ(res.flags, r.flags) << r.what;
		if (r.flags) {
			EXPECT_EQ(res.start, r.start) << r.what;
			EXPECT_EQ(res.end, r.end) << r.what;
		}
		// The probe overwrites the BAR, so the function would lose its address if the old value
		// were not written back.
		EXPECT_EQ(f.get32(0x10), r.value) << "restored: " << r.what;
	}
}

TEST_F(PciScan, SixtyFourBitBarTakesTwoRegistersAndRomStaysDisabled)
{
	fake_fn &f = add_fn(0, 0, 0x8086, 0x10d3, 0x02000000, 0);
	f.set32(0x10, 0x0000000cu); // 64-bit prefetchable
	f.set32(0x14, 0x00000001u); // at 4 GiB
	f.bar_mask[0] = 0xffff000cu;
	// The low mask 0xffff000c gives 64 KiB, and the 1 in the upper register adds 4 GiB, so the
	// range is 0x100000000 to 0x10000ffff. The scan has to go on at index 2.
	f.bar_mask[1] = 0xffffffffu;
	f.set32(0x18, 0xc001); // I/O at the next index
	f.bar_mask[2] = 0xffffffe1u;
	f.bar_mask[6] = 0xfffc0000u;
	struct pci_dev *dev = pci_scan_single_device(&root, 0);
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->resource[0].start, 0x100000000ull);
	EXPECT_EQ(dev->resource[0].end, 0x10000ffffull);
	EXPECT_EQ(dev->resource[1].flags, 0u) << "the upper half is not a BAR of its own";
	EXPECT_EQ(dev->resource[2].start, 0xc000u);
	EXPECT_EQ(dev->resource[2].end, 0xc01fu);
	EXPECT_EQ(dev->resource[PCI_ROM_RESOURCE].flags, 0x27200u);
	EXPECT_EQ(dev->resource[PCI_ROM_RESOURCE].end, 0x3ffffu);
	EXPECT_EQ(dev->rom_reg, 0x30);
	bool rom_enabled = false;
	// The log holds offsets and sizes but no values, so the enable bit is taken from the register
	// as the scan left it.
	for (auto &w : writes)
		if ((w.first & 0xff) == 0x30 && (f.get32(0x30) & 1))
			rom_enabled = true;
	EXPECT_FALSE(rom_enabled);
	EXPECT_NE(host_log.find("PCI: 0000:00:00.0 reg 10 64bit mmio: [100000000, 10000ffff]"), std::string::npos);
}

// Above 4 GiB the size lies in the upper register alone.
TEST_F(PciScan, SixtyFourBitBarSizedByItsUpperHalf)
{
	fake_fn &f = add_fn(0, 0, 0x8086, 0x10d3, 0x02000000, 0);
	f.set32(0x10, 0x0000000cu);
	f.set32(0x14, 0x00000010u); // at 64 GiB
	// The low half has type bits and no address bits, so it gives no size by itself. The lowest
	// bit set in the upper mask is bit 4, bit 36 of the pair, which is 64 GiB.
	f.bar_mask[0] = 0x0000000cu;
	f.bar_mask[1] = 0xfffffff0u; // 64 GiB
	struct pci_dev *dev = pci_scan_single_device(&root, 0);
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->resource[0].start, 0x1000000000ull);
	EXPECT_EQ(dev->resource[0].end, 0x1fffffffffull);
}

TEST_F(PciScan, SlotsYieldTheirFunctions)
{
	// Function 0 decides for the slot. If it does not answer, the slot counts as empty, and bit 7
	// of its header byte says whether 1 to 7 are probed. A gap between functions does not end the
	// search.
	struct row {
		const char *what;
		std::vector<std::pair<unsigned, u8>> present; // function, header byte
		std::vector<unsigned> found;
	} rows[] = {
		{"function 0 absent: empty", {{1, 0x80}, {2, 0}}, {}},
		{"single-function: 1..7 not probed", {{0, 0}, {1, 0}}, {0}},
		{"multi-function with gaps", {{0, 0x80}, {3, 0}, {7, 0}}, {0, 3, 7}},
	};
	for (const auto &r : rows) {
		fns.clear();
		for (auto &p : r.present)
			add_fn(0, PCI_DEVFN(2, p.first), 0x1234, 0x11e8, 0x00ff0000u, p.second);
		struct pci_bus b = root;
		// The copied head still points into root's list, so it has to be made empty before the
		// slot scan links devices to this bus.
		INIT_LIST_HEAD(&b.devices);
		EXPECT_EQ(pci_scan_slot(&b, PCI_DEVFN(2, 0)), (int)r.found.size()) << r.what;
		std::vector<unsigned> want;
		for (unsigned fn : r.found)
			want.push_back(PCI_DEVFN(2, fn));
		EXPECT_EQ(devfns(&b), want) << r.what;
		auto cleanup = [&] { drop(&b); };
		struct pci_dev *d;
		// The flag goes by the slot, so functions 3 and 7 carry it although their own header byte
		// is 0.
		list_for_each_entry(d, &b.devices, bus_link) {
			EXPECT_EQ(d->multi_function, r.found.size() > 1) << r.what;
		}
		if (r.found.size() == 1) {
			EXPECT_EQ(fns[PCI_DEVFN(2, 1)].reads, 0) << r.what;
		}
		cleanup();
	}
}

TEST_F(PciScan, HeaderChecksKeepOrDropTheFunction)
{
	add_fn(0, PCI_DEVFN(1, 0), 0x8086, 0x1111, 0x06040000u, 0); // normal header, bridge class
	add_fn(0, PCI_DEVFN(2, 0), 0x8086, 0x2222, 0x02000000u, 3); // unknown header type
	add_fn(0, PCI_DEVFN(3, 0), 0x8086, 0x7010, 0x01018000u, 0);
	// 0x85 has bits 0 and 2 set, so both channels are native. 0x80 above has them clear and gets
	// the fixed legacy ports in place of its BARs.
	fake_fn &native = add_fn(0, PCI_DEVFN(4, 0), 0x8086, 0x7011, 0x01018500u, 0);
	native.set32(0x10, 0xc001);
	native.bar_mask[0] = 0xfffffff9u;
	// A class that does not fit the header keeps the function but sets its class to 0, whereas an
	// unknown header type drops the function altogether.
	struct pci_dev *bad = pci_scan_single_device(&root, PCI_DEVFN(1, 0));
	ASSERT_NE(bad, nullptr);
	EXPECT_EQ(bad->class_code, 0u);
	EXPECT_NE(host_log.find("<3>pci 0000:00:01.0: ignoring class 604 (doesn't match header type 00)\n"),
		  std::string::npos)
		<< host_log;
	EXPECT_EQ(pci_scan_single_device(&root, PCI_DEVFN(2, 0)), nullptr);
	EXPECT_NE(host_log.find("unknown header type 03, ignoring device"), std::string::npos);
	struct pci_dev *legacy = pci_scan_single_device(&root, PCI_DEVFN(3, 0));
	ASSERT_NE(legacy, nullptr);
	struct {
		int idx;
		u64 start, end;
	} ranges[] = {{0, 0x1f0, 0x1f7}, {1, 0x3f6, 0x3f6}, {2, 0x170, 0x177}, {3, 0x376, 0x376}};
	for (auto &r : ranges) {
		EXPECT_EQ(legacy->resource[r.idx].start, r.start);
		EXPECT_EQ(legacy->resource[r.idx].end, r.end);
		EXPECT_EQ(legacy->resource[r.idx].flags, 0x110u);
	}
	struct pci_dev *nat = pci_scan_single_device(&root, PCI_DEVFN(4, 0));
	ASSERT_NE(nat, nullptr);
	EXPECT_EQ(nat->resource[0].start, 0xc000u) << "native channels keep their BARs";
	EXPECT_EQ(nat->resource[2].flags, 0u);
}

TEST_F(PciScan, RetryStatusIsWaitedOutThenGivenUp)
{
	add_fn(0, PCI_DEVFN(5, 0), 0x8086, 0x100e, 0x02000000u, 0).retry_reads = 3;
	EXPECT_NE(pci_scan_single_device(&root, PCI_DEVFN(5, 0)), nullptr);
	EXPECT_EQ(msleeps, 3u);
	msleeps = slept_ms = 0;
	add_fn(0, PCI_DEVFN(6, 0), 0x8086, 0x100e, 0x02000000u, 0).retry_reads = 100;
	EXPECT_EQ(pci_scan_single_device(&root, PCI_DEVFN(6, 0)), nullptr);
	EXPECT_EQ(msleeps, 16u);
	// The wait doubles from 1 ms, and 1 + 2 + 4 up to 32768 makes 65535 after 16 waits.
	EXPECT_EQ(slept_ms, 65535u);
	EXPECT_NE(host_log.find("<4>pci 0000:00:06.0: not responding\n"), std::string::npos);
	// An answer that only comes with the sixteenth wait comes too late.
	msleeps = 0;
	add_fn(0, PCI_DEVFN(7, 0), 0x8086, 0x100e, 0x02000000u, 0).retry_reads = 16;
	EXPECT_EQ(pci_scan_single_device(&root, PCI_DEVFN(7, 0)), nullptr);
	EXPECT_EQ(msleeps, 16u);
}

TEST_F(PciScan, BridgeWindowsDecode)
{
	fake_fn &br = add_bridge(0, PCI_DEVFN(7, 0), 0, 1, 1);
	br.cfg[0x1c] = 0x11; // 32-bit I/O 0x11000..
	br.cfg[0x1d] = 0x21;
	// The upper 16 bits of I/O base and limit. With both 0, the bytes 0x11 and 0x21 mean 0x1000 to
	// 0x2fff: the high nibble picks the 4 KiB page, and the low nibble 1 says that these upper
	// registers count.
	br.set16(0x30, 0x0000);
	br.set16(0x32, 0x0000);
	// Memory windows go in 1 MiB steps and the limit includes its last step, so 0xfe10 ends at
	// 0xfe1fffff.
	br.set16(0x20, 0xfe00);
	br.set16(0x22, 0xfe10);
	br.set16(0x24, 0x0001); // 64-bit prefetchable at 0x8_0000_0000
	br.set16(0x26, 0x00f1);
	// Upper halves of the prefetchable base and limit. The 8 in both puts the window at
	// 0x800000000, and the limit 0x00f1 ends it at 0x800ffffff, 16 MiB in all.
	br.set32(0x28, 8);
	br.set32(0x2c, 8);
	ASSERT_EQ(pci_scan_child_bus(&root), 1u);
	struct pci_dev *bridge = list_first_entry(&root.devices, struct pci_dev, bus_link);
	ASSERT_NE(bridge->subordinate, nullptr);
	struct pci_bus *child = bridge->subordinate;
	pci_read_bridge_bases(child);
	EXPECT_EQ(child->resource[0], &bridge->resource[7]);
	EXPECT_EQ(bridge->resource[7].start, 0x1000u);
	EXPECT_EQ(bridge->resource[7].end, 0x2fffu);
	EXPECT_EQ(bridge->resource[8].start, 0xfe000000u);
	EXPECT_EQ(bridge->resource[8].end, 0xfe1fffffu);
	EXPECT_EQ(bridge->resource[9].start, 0x800000000ull);
	EXPECT_EQ(bridge->resource[9].end, 0x800ffffffull);
	EXPECT_EQ(bridge->resource[9].flags, 0x1201u);
	EXPECT_NE(host_log.find("64bit mmio pref"), std::string::npos);
	// Base above limit: no window.
	br.cfg[0x1c] = 0xf1;
	br.cfg[0x1d] = 0x01;
	// child->resource[0] points at this entry. Emptied here, it cannot pass off the first decode
	// as the result of the second.
	bridge->resource[7] = {};
	pci_read_bridge_bases(child);
	EXPECT_EQ(bridge->resource[7].flags, 0u);
}

TEST_F(PciScan, FirmwareNumberedBridgeKeepsItsBusesAndKnownOnesAreSkipped)
{
	add_bridge(0, PCI_DEVFN(7, 0), 0, 1, 1);
	add_fn(1, PCI_DEVFN(3, 0), 0x8086, 0x100e, 0x02000000u, 0);
	add_bridge(0, PCI_DEVFN(8, 0), 0, 1, 1); // claims the same bus
	// Both bridges claim bus 1. The first one found gets it, and skipping the second keeps the
	// card behind it from being listed twice.
	EXPECT_EQ(pci_scan_child_bus(&root), 1u);
	struct pci_bus *child = pci_find_bus(0, 1);
	ASSERT_NE(child, nullptr);
	EXPECT_STREQ(child->name, "PCI Bus 0000:01");
	EXPECT_EQ(devfns(child), std::vector<unsigned>{PCI_DEVFN(3, 0)});
	EXPECT_NE(host_log.find("<6>pci 0000:00:08.0: bus 0000:01 already known\n"), std::string::npos) << host_log;
	EXPECT_EQ(fns[PCI_DEVFN(7, 0)].get32(0x3c) >> 16 & 0x20, 0u);
}

TEST_F(PciScan, RenumberingWritesSubordinateTwiceAndCardbusReserves)
{
	assign_all = true;
	add_bridge(0, PCI_DEVFN(1, 0), 0, 5, 5); // numbers the firmware gave are dropped
	add_bridge(1, PCI_DEVFN(0, 0), 0, 0, 0);
	add_fn(2, PCI_DEVFN(0, 0), 0x8086, 0x100e, 0x02000000u, 0);
	add_fn(0, PCI_DEVFN(2, 0), 0x104c, 0xac56, 0x06070000u, 2); // CardBus
	EXPECT_EQ(pci_scan_child_bus(&root), 6u) << "buses 1, 2, then 3 for the card and 4-6 reserved";
	// From the low byte up these are primary, secondary and subordinate, so 0x020100 runs from bus
	// 0 to bus 1 and reaches down to 2. The CardBus word has the latency timer, 0xb0, on top.
	EXPECT_EQ(fns[PCI_DEVFN(1, 0)].get32(0x18) & 0xffffff, 0x020100u);
	EXPECT_EQ(fns[1 << 8 | PCI_DEVFN(0, 0)].get32(0x18) & 0xffffff, 0x020201u);
	EXPECT_EQ(fns[PCI_DEVFN(2, 0)].get32(0x18), 0xb0060300u);
	// The highest bus below is unknown until the scan has been there, so the subordinate is held
	// at 0xff to let config cycles through. The byte write to 0x1a then narrows it to 2.
	std::vector<u32> sub_writes;
	for (auto &w : writes)
		if (w.first == (u32)(PCI_DEVFN(1, 0) << 8 | 0x18) || w.first == (u32)(PCI_DEVFN(1, 0) << 8 | 0x1a))
			sub_writes.push_back(w.first & 0xff);
	// Cleared in pass 0, the word with subordinate 0xff, then the final one.
	EXPECT_EQ(sub_writes, (std::vector<u32>{0x18, 0x18, 0x1a}));
	ASSERT_NE(pci_find_bus(0, 2), nullptr);
	EXPECT_EQ(pci_find_bus(0, 3)->subordinate, 6);
	EXPECT_STREQ(pci_find_bus(0, 3)->name, "PCI CardBus 0000:03");
}

TEST_F(PciScan, RootBusIsPublishedAndSortedBreadthFirst)
{
	add_bridge(0, PCI_DEVFN(1, 0), 0, 1, 1);
	add_fn(1, PCI_DEVFN(0, 0), 0x8086, 0x100e, 0x02000000u, 0);
	add_fn(0, PCI_DEVFN(5, 0), 0x1af4, 0x1000, 0x02000000u, 0);
	static struct fake_sysdata sd2;
	// The new bus is also number 0 in domain 0, and creating a bus fails when its number is taken,
	// so the fixture's root has to leave the list first.
	list_del(&root.node);
	INIT_LIST_HEAD(&root.node);
	struct pci_bus *b = pci_scan_bus_parented(nullptr, 0, &fake_ops, &sd2);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->subordinate, 1);
	EXPECT_EQ(pci_create_bus(nullptr, 0, &fake_ops, &sd2), nullptr) << "bus 0 exists";
	EXPECT_EQ(no_pci_devices(), 1);
	// The bus behind the bridge first: the bus type's list is then out of order.
	pci_bus_add_devices(pci_find_bus(0, 1));
	pci_bus_add_devices(b);
	EXPECT_EQ(no_pci_devices(), 0);
	std::vector<std::string> order;
	bus_for_each_dev(&pci_bus_type, nullptr, &order, [](struct device *d, void *data) {
		((std::vector<std::string> *)data)->push_back(dev_name(d));
		return 0;
	});
	EXPECT_EQ(order, (std::vector<std::string>{"0000:01:00.0", "0000:00:01.0", "0000:00:05.0"}));
	pci_sort_breadthfirst();
	order.clear();
	bus_for_each_dev(&pci_bus_type, nullptr, &order, [](struct device *d, void *data) {
		((std::vector<std::string> *)data)->push_back(dev_name(d));
		return 0;
	});
	EXPECT_EQ(order, (std::vector<std::string>{"0000:00:01.0", "0000:00:05.0", "0000:01:00.0"}));
	EXPECT_TRUE(pci_find_bus(0, 1)->registered);
	std::vector<unsigned> walked;
	// This walk goes down behind a bridge before it moves on, so 01:00.0 comes ahead of 00:05.0,
	// unlike in the breadth-first order above.
	pci_walk_bus_tree(b, [](struct pci_dev *d, void *data) {
		((std::vector<unsigned> *)data)->push_back(d->bus->number << 8 | d->dev_fn);
	}, &walked);
	EXPECT_EQ(walked, (std::vector<unsigned>{PCI_DEVFN(1, 0), 1 << 8, PCI_DEVFN(5, 0)}));
	// Removal withdraws everything again.
	struct device *host = get_device(b->bridge);
	drop(b);
	EXPECT_EQ(no_pci_devices(), 1);
	EXPECT_EQ(pci_find_bus(0, 1), nullptr);
	// b must not be read after this, which is why the host bridge device was fetched from it
	// beforehand. The extra reference keeps that device valid through device_unregister until
	// put_device.
	pci_remove_bus(b);
	device_unregister(host);
	put_device(host);
	// TearDown unlinks root, so it has to be back on the list by then.
	list_add_tail(&root.node, &pci_root_buses);
}

// A bridge at 00:01.0 to bus 1 whose functions have these BARs (size,
// I/O or memory), none programmed by the firmware.
static struct pci_dev *bridge_with(struct pci_bus *root, std::vector<std::pair<u32, bool>> bars)
{
	add_bridge(0, PCI_DEVFN(1, 0), 0, 1, 1);
	unsigned slot = 0;
	for (auto &b : bars) {
		fake_fn &f = add_fn(1, PCI_DEVFN(slot++, 0), 0x8086, 0x100e, 0x02000000u, 0);
		f.set32(0x10, b.second ? 1 : 0);
		// The size must be a power of two for this to be a mask: 0x100 gives 0xffffff00, and the
		// I/O bit makes it 0xffffff01.
		f.bar_mask[0] = ~(b.first - 1) | (b.second ? 1 : 0);
	}
	EXPECT_EQ(pci_scan_child_bus(root), 1u);
	// The bridge is the first device on the bus, provided that root was empty when this was
	// called.
	return list_first_entry(&root->devices, struct pci_dev, bus_link);
}

TEST_F(PciScan, BridgeWindowsAreSizedForWhatIsBehindThem)
{
	// Until a place is found, start holds the alignment and end - start + 1 the size, marked by
	// IORESOURCE_STARTALIGN. In the second row 2 MiB alignment is enough: a window at 2 MiB fits
	// the small BAR at 2 MiB and the large one at 4 MiB. The 5 MiB needed are rounded up to 6.
	struct row {
		const char *what;
		std::vector<std::pair<u32, bool>> bars;
		int window;
		u64 align, size;
	} rows[] = {
		{"a 256-byte I/O BAR: a 4 KiB window", {{0x100, true}}, 7, 0x1000, 0x1000},
		{"1 and 4 MiB: 6 MiB aligned 2 MiB", {{1u << 20, false}, {4u << 20, false}}, 8, 2u << 20, 6u << 20},
		{"64 KiB counts in the 1 MiB bucket", {{0x10000, false}}, 8, 1u << 20, 1u << 20},
	};
	for (const auto &r : rows) {
		fns.clear();
		struct pci_dev *br = bridge_with(&root, r.bars);
		pci_bus_size_bridges(&root);
		struct resource &w = br->resource[r.window];
		EXPECT_TRUE(w.flags & IORESOURCE_STARTALIGN) << r.what;
		EXPECT_EQ(w.start, r.align) << r.what;
		EXPECT_EQ(w.end - w.start + 1, r.size) << r.what;
		drop(&root);
	}
}

TEST_F(PciScan, AssignmentPlacesWindowsThenBarsAndProgramsTheBridge)
{
	// The assignment takes its ranges out of the bus's windows, so root is given the I/O and
	// memory spaces to hand out.
	root.resource[0] = &ioport_resource;
	root.resource[1] = &iomem_resource;
	struct pci_dev *br = bridge_with(&root, {{4u << 20, false}, {1u << 20, false}, {0x40, true}});
	pci_bus_size_bridges(&root);
	pci_bus_assign_resources(&root);
	struct resource &mem = br->resource[8], &io = br->resource[7];
	EXPECT_EQ(mem.start, 0xe0000000ull);
	EXPECT_EQ(mem.end, 0xe05fffffull) << "5 MiB rounded to its 2 MiB alignment";
	EXPECT_EQ(mem.parent, &iomem_resource);
	EXPECT_EQ(io.start, 0x1000u);
	// The low word is the base and the high word the limit, each the upper half of an address with
	// its low four bits 0, so the end 0xe05fffff becomes 0xe050.
	EXPECT_EQ(fns[PCI_DEVFN(1, 0)].get32(0x20), 0xe050e000u) << "memory base and limit";
	EXPECT_EQ(fns[PCI_DEVFN(1, 0)].cfg[0x1c], 0x10) << "I/O base";
	// The 4 MiB BAR first (largest alignment), then the 1 MiB one.
	EXPECT_EQ(fns[1 << 8 | PCI_DEVFN(0, 0)].get32(0x10), 0xe0000000u);
	EXPECT_EQ(fns[1 << 8 | PCI_DEVFN(1, 0)].get32(0x10), 0xe0400000u);
	EXPECT_EQ(fns[1 << 8 | PCI_DEVFN(2, 0)].get32(0x10), 0x1001u);
	EXPECT_NE(host_log.find("PCI bridge, secondary bus 0000:01"), std::string::npos);
	drop(&root);
	EXPECT_EQ(iomem_resource.child, nullptr) << "removal gives the ranges back";
}

TEST_F(PciScan, SortEntryAllocationFailureLeavesTheResourceUnassigned)
{
	root.resource[0] = &ioport_resource;
	root.resource[1] = &iomem_resource;
	add_fn(0, PCI_DEVFN(3, 0), 0x8086, 0x100e, 0x02000000u, 0).bar_mask[0] = 0xfff00000u;
	ASSERT_EQ(pci_scan_child_bus(&root), 0u);
	struct pci_dev *dev = list_first_entry(&root.devices, struct pci_dev, bus_link);
	// Set after the scan and cleared right behind the assignment, so that other allocations of
	// this size are not hit.
	fail_kmalloc_of = 24; // one sorting entry
	pci_bus_assign_resources(&root);
	fail_kmalloc_of = 0;
	EXPECT_NE(host_log.find("<3>pdev_sort_resources(): kmalloc() failed!\n"), std::string::npos);
	// A resource that did not get into the sorted list is given no parent, and its BAR keeps the 0
	// it had.
	EXPECT_EQ(dev->resource[0].parent, nullptr);
	EXPECT_EQ(fns[PCI_DEVFN(3, 0)].get32(0x10), 0u);
}

TEST_F(PciScan, UpdateResourceWritesRomOnlyWhenEnabledAndBothHalvesOf64Bit)
{
	add_fn(0, PCI_DEVFN(3, 0), 0x8086, 0x100e, 0x02000000u, 0);
	struct pci_dev *dev = pci_scan_single_device(&root, PCI_DEVFN(3, 0));
	ASSERT_NE(dev, nullptr);
	dev->rom_reg = 0x30;
	struct resource rom = {0xfeb80000u, 0xfebbffffu, "rom", IORESOURCE_MEM | IORESOURCE_UNSET};
	// Drops the scan's own writes, or the empty log expected next would prove nothing.
	writes.clear();
	pci_update_resource(dev, &rom, PCI_ROM_RESOURCE);
	EXPECT_TRUE(writes.empty()) << "a disabled ROM is not written";
	rom.flags |= IORESOURCE_ROM_ENABLE;
	pci_update_resource(dev, &rom, PCI_ROM_RESOURCE);
	// The enable bit goes out together with the address, and writing the register also ends the
	// unset state of the range.
	EXPECT_EQ(fns[PCI_DEVFN(3, 0)].get32(0x30), 0xfeb80001u);
	EXPECT_FALSE(rom.flags & IORESOURCE_UNSET);
	// 0x4 marks a 64-bit BAR. Index 2 is register 0x18, which takes the low half with the type
	// bits, 0x4; the next register, 0x1c, takes the upper half, 0x8.
	struct resource bar = {0x800000000ull, 0x8000fffffull, "bar", IORESOURCE_MEM | 0x4};
	pci_update_resource(dev, &bar, 2);
	EXPECT_EQ(fns[PCI_DEVFN(3, 0)].get32(0x18), 0x4u);
	EXPECT_EQ(fns[PCI_DEVFN(3, 0)].get32(0x1c), 0x8u);
}

TEST_F(PciScan, HeaderQuirkClaimsUndeclaredRangesAndSkipsEmptyOnes)
{
	root.resource[0] = &ioport_resource;
	fake_fn &f = add_fn(0, PCI_DEVFN(1, 3), 0x8086, 0x7113, 0x06800003u, 0);
	f.set32(0x40, 0x0601); // ACPI block at 0x600
	f.set32(0x90, 0x0009); // below its 16-byte size: nothing
	struct pci_dev *dev = pci_scan_single_device(&root, PCI_DEVFN(1, 3));
	ASSERT_NE(dev, nullptr);
	// 0x0601 is rounded down to 0x600 and 64 ports are claimed from there. 0x0009 rounds down to 0
	// for a 16-port block, so entry 8 stays empty.
	EXPECT_EQ(dev->resource[7].start, 0x600u);
	EXPECT_EQ(dev->resource[7].end, 0x63fu);
	EXPECT_EQ(dev->resource[7].parent, &ioport_resource);
	EXPECT_NE(host_log.find("<6>pci 0000:00:01.3: quirk: region 0600-063f claimed by PIIX4 ACPI\n"), std::string::npos);
	EXPECT_EQ(host_log.find("PIIX4 SMB"), std::string::npos);
	EXPECT_EQ(dev->resource[8].flags, 0u);
	// Another function's ids run nothing.
	host_log.clear();
	add_fn(0, PCI_DEVFN(2, 0), 0x8086, 0x7114, 0x06800003u, 0).set32(0x40, 0x0701);
	ASSERT_NE(pci_scan_single_device(&root, PCI_DEVFN(2, 0)), nullptr);
	EXPECT_EQ(host_log.find("quirk"), std::string::npos);
}

TEST_F(PciScan, UeventNamesTheFunction)
{
	fake_fn &f = add_fn(0, PCI_DEVFN(3, 0), 0x8086, 0x100e, 0x02000003u, 0);
	f.set16(0x2c, 0x1af4);
	f.set16(0x2e, 0x1100);
	struct pci_dev *dev = pci_scan_single_device(&root, PCI_DEVFN(3, 0));
	ASSERT_NE(dev, nullptr);
	static struct uevent_env env;
	env = {};
	ASSERT_EQ(pci_bus_type.uevent(&dev->dev, &env), 0);
	std::vector<std::string> vars(env.envp, env.envp + env.envp_idx);
	// The class is printed in hex without leading zeroes, 0x020000 as 20000, and the revision 3 is
	// left out. The alias uses fixed widths: 8 digits for an id and 2 for each class byte.
	EXPECT_EQ(vars, (std::vector<std::string>{"PCI_CLASS=20000", "PCI_ID=8086:100E", "PCI_SUBSYS_ID=1AF4:1100",
						"PCI_SLOT_NAME=0000:00:03.0",
						"MODALIAS=pci:v00008086d0000100Esv00001AF4sd00001100bc02sc00i00"}));
}

} // namespace
