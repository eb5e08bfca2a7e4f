// The x86 layer against fake ports and registers: type 1 and type 2
// address forming, the raw dispatch, "pci=", the MMCONFIG checks against a
// fake memory map and host-bridge probes, the early register dump, and the
// platform's alignment, latency and enabling rules.
#include <quarn/pci.h>
#include <asm/pgtable.h>
#include <quarn/acpi.h>
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/ioport.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>
#include <quarn/completion.h>
#include <quarn/notifier.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Port, MSR, firmware and kernel calls made by the x86 PCI code land in fakes defined here, and
// the tests check register contents, port writes, resource trees and log text. The PciMethods
// fixture resets the fakes it shares before each test and frees the MMCONFIG table afterwards.
// Later groups replace the ports with pci_ops over byte arrays or maps, one for the platform's
// enabling rules, one for interrupt routing and one with read-only registers for saved state. Much
// of the state is global, so tests that change something the fixture does not reset put it back
// themselves.
struct port_access {
	char dir;
	int width;
	u16 port;
	u32 value;
	bool operator==(const port_access &o) const
	{
		return dir == o.dir && width == o.width && port == o.port && value == o.value;
	}
};

// A type-1 host: 0xcf8 latches the address, 0xcfc.. reach the selected
// function's registers in a sparse config space (absent functions read all
// ones).
struct fake_host {
	// Only writes are logged. A type 1 access must latch its address first, so an empty log still
	// shows that no such cycle was begun.
	std::vector<port_access> log;
	u32 cf8 = 0;
	std::map<u32, std::vector<u8>> fn; // key bus << 8 | devfn
	u32 read(u16 port, int width)
	{
		if (port == 0xcf8 && width == 4)
			return cf8;
		if (port < 0xcfc || port > 0xcff)
			return 0;
		u32 bdf = (cf8 >> 8) & 0xffff;
		// With 0x8000183c latched, a read at port 0xcfe selects bus 0, devfn 0x18 and register
		// 0x3e. Address bits 27..24 are ignored, so registers stay below 256 and each function's
		// vector needs 256 bytes.
		unsigned reg = (cf8 & 0xfc) | (port - 0xcfc);
		auto it = fn.find(bdf);
		u32 v = 0;
		for (int i = 0; i < width; i++)
			v |= (u32)(it == fn.end() ? 0xff : it->second[reg + i]) << (8 * i);
		return v;
	}
	void write(u16 port, int width, u32 v)
	{
		log.push_back({'w', width, port, v});
		// Only the latch is stored. Data-port writes are logged but do not reach fn, so tests fill
		// in the registers beforehand.
		if (port == 0xcf8 && width == 4)
			cf8 = v;
	}
} hw;

} // namespace

extern "C" u8 host_pci_inb(u16 port) { return (u8)hw.read(port, 1); }
extern "C" u16 host_pci_inw(u16 port) { return (u16)hw.read(port, 2); }
extern "C" u32 host_pci_inl(u16 port) { return hw.read(port, 4); }
extern "C" void host_pci_outb(u8 v, u16 port) { hw.write(port, 1, v); }
extern "C" void host_pci_outw(u16 v, u16 port) { hw.write(port, 2, v); }
extern "C" void host_pci_outl(u32 v, u16 port) { hw.write(port, 4, v); }

static u64 fake_msr;
// One register answers with the test's value; the others read zero, which leaves the enable bit of
// anything else clear.
extern "C" u64 host_rdmsr(u32 msr) { return msr == 0xc0010058 ? fake_msr : 0; }

// The firmware side: a memory map of reserved ranges and an MCFG table.
static std::vector<std::pair<u64, u64>> reserved;
static std::vector<acpi_mcfg_allocation> mcfg_table;
static int fake_bios_year = 2010;
extern "C" int e820_covers_range(u64 start, u64 end, u32 type)
{
	// The range must lie within a single entry: two adjoining entries are not joined, and types
	// other than 2 are never covered.
	for (auto &r : reserved)
		if (type == 2 && r.first <= start && end <= r.second)
			return 1;
	return 0;
}
// ACPI never confirms a reservation, so the rows of the MCFG test turn on the E820 list alone.
extern "C" int mmconfig_acpi_reserved(u64, u64, u32) { return 0; }
extern "C" int acpi_table_parse_by_id(const char *sig, acpi_table_handler)
{
	// An empty vector behaves like firmware without the table.
	if (strcmp(sig, "MCFG") || mcfg_table.empty())
		return -ENODEV;
	// The copy comes from kmalloc because the table is released with kfree; handing out the
	// vector's own storage would break that. The handler argument is not called, as the globals
	// are filled in directly here.
	auto *copy = (acpi_mcfg_allocation *)kmalloc(mcfg_table.size() * sizeof(acpi_mcfg_allocation), GFP_KERNEL);
	memcpy(copy, mcfg_table.data(), mcfg_table.size() * sizeof(acpi_mcfg_allocation));
	kfree(acpi_mcfg_config);
	acpi_mcfg_config = copy;
	acpi_mcfg_entries_count = (int)mcfg_table.size();
	return 0;
}
extern "C" int acpi_parse_mcfg(struct acpi_table_header *) { return 0; }
constinit int acpi_mcfg_entries_count;
constinit struct acpi_mcfg_allocation *acpi_mcfg_config;
constinit int acpi_irq_routing_off;
// One thread: nothing is ever contended or waited for.
extern "C" {
void __mutex_init(struct mutex *, const char *, void *) {}
void mutex_lock(struct mutex *) {}
void mutex_unlock(struct mutex *) {}
void __init_rwsem(struct rwsem *, const char *, void *) {}
void down_read(struct rwsem *) {}
void up_read(struct rwsem *) {}
void down_write(struct rwsem *) {}
void up_write(struct rwsem *) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *, unsigned long, void *) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
void complete(struct completion *x) { x->done++; }
// Does not block: it only takes back what complete() added, so work must already be finished when
// it is called.
void wait_for_completion(struct completion *x) { x->done--; }
void msleep(unsigned int) {}
void schedule(void) {}
void prepare_to_wait(struct wait_queue_head *, struct wait_queue_entry *, int) {}
void finish_wait(struct wait_queue_head *, struct wait_queue_entry *) {}
void __wake_up(struct wait_queue_head *, unsigned int, int, void *) {}
unsigned long pci_mem_start = 0xe0000000ul;
}

// The parts of the layer this test does not link, doing nothing.
extern "C" {
struct cpu_info boot_cpu_data;
void pci_publish_files(struct pci_dev *) {}
void pci_withdraw_files(struct pci_dev *) {}
void pci_proc_detach_bus(struct pci_bus *) {}
int capable(int) { return 1; }
void pci_msi_free_vectors(struct pci_dev *) {}
void pci_fixup_device(enum pci_fixup_pass, struct pci_dev *) {}
void pci_msi_shutdown(struct pci_dev *) {}
void pci_msix_shutdown(struct pci_dev *) {}
void pci_restore_msi_state(struct pci_dev *) {}
void root_bus_apply_windows(struct pci_bus *) {}
// BAR files are mapped in user tests only.
int remap_pfn_range(struct vm_area_struct *, unsigned long, unsigned long, unsigned long, pgprot_t) { return -EAGAIN; }
void pci_acpi_root_windows(struct acpi_device *, struct pci_bus *) {}
int acpi_pci_irq_routing_available(void) { return 0; }
void acpi_link_penalties_init(void) {}
struct pcim_devres *pci_find_managed_record(struct pci_dev *) { return nullptr; } // no managed enables here
int acpi_ioapic;
void print_io_apic(void) {}
void acpi_penalize_isa_irq(int, int) {}
int mp_irq_entries;
int skip_ioapic_setup;
u64 io_apic_irqs;
int io_apic_get_pci_irq_vector(int, int, int) { return -1; }
bool can_request_irq(unsigned int, unsigned long) { return true; }
int acpi_pci_irq_enable(struct pci_dev *) { return 0; }
void acpi_pci_irq_disable(struct pci_dev *) {}
}
extern "C" int dmi_get_year(int) { return fake_bios_year; }
extern "C" int dmi_check_system(const struct dmi_system_id *) { return 0; }
static std::vector<std::pair<unsigned long, unsigned long>> mapped;
extern "C" void *ioremap_nocache(unsigned long phys, unsigned long size)
{
	// Tests check the address and size asked for. Every mapping yields the same single byte, so
	// nothing may read configuration registers through the returned pointer.
	mapped.push_back({phys, size});
	static u8 dummy;
	return &dummy;
}
extern "C" void iounmap(volatile void *) {}
// Compares the first twelve characters, so numbered names such as "PCI MMCONFIG 3" match too. Only
// direct children of iomem_resource are visited, in address order as the tree links them.
static std::vector<resource *> mmconfig_ranges()
{
	std::vector<resource *> v;
	for (resource *r = iomem_resource.child; r; r = r->sibling)
		if (r->name && !strncmp(r->name, "PCI MMCONFIG", 12))
			v.push_back(r);
	return v;
}

namespace {

class PciMethods : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The ports, the method pointers and the probe flags are globals that tests overwrite, so
		// each test starts from an empty host, no chosen method and flags of 0xf.
		hw = fake_host();
		host_log.clear();
		pci_probe_flags = 0xf;
		pci_base_cfg_ops = pci_ext_cfg_ops = nullptr;
		reserved.clear();
		mcfg_table.clear();
		mapped.clear();
		fake_msr = 0;
		pci_msi_enable = 1;
	}
	void TearDown() override
	{
		mmconfig_unmap_all();
		kfree(acpi_mcfg_config);
		// Pointer and count are cleared together; a count left behind would describe a table that
		// has just been freed.
		acpi_mcfg_config = nullptr;
		acpi_mcfg_entries_count = 0;
	}
};

TEST_F(PciMethods, Type1PlacesExtendedRegisterBitsAndPicksDataPort)
{
	// For 0x104 the low part 0x04 stays in place and the 1 above it moves to bit 24, giving
	// 0x81000004. For 0x3e the latch holds the dword 0x3c, and the remaining 2 is added to port
	// 0xcfc.
	struct row {
		int reg, len;
		u32 addr;
		u16 data_port;
	} rows[] = {
		{0x104, 4, 0x81000004u, 0xcfc},             // register bits 11..8 in address bits 27..24
		{0x3e, 2, 0x80000000u | 3 << 11 | 0x3c, 0xcfe}, // word at offset 2 of the dword
		{0x0f, 1, 0x80000000u | 3 << 11 | 0x0c, 0xcff},
	};
	for (const auto &r : rows) {
		hw.log.clear();
		// Slot 3 gives devfn 0x18, which lands in the address as 3 << 11; the extended row uses
		// devfn 0 to keep its address plain.
		u32 devfn = r.reg == 0x104 ? 0 : PCI_DEVFN(3, 0);
		ASSERT_EQ(pci_conf1_ops.write(0, 0, devfn, r.reg, r.len, 0x5a), 0);
		// Exactly two writes, in this order: the address latch, then the data. Swapped, the data
		// would go to whatever was latched before.
		ASSERT_EQ(hw.log.size(), 2u) << r.reg;
		EXPECT_EQ(hw.log[0], (port_access{'w', 4, 0xcf8, r.addr})) << std::hex << r.reg;
		EXPECT_EQ(hw.log[1].port, r.data_port) << std::hex << r.reg;
		EXPECT_EQ(hw.log[1].width, r.len);
	}
}

TEST_F(PciMethods, OutOfRangeAccessesFailWithAllOnes)
{
	struct row {
		const pci_raw_cfg_ops *ops;
		unsigned bus, devfn;
		int reg;
	} rows[] = {
		{&pci_conf1_ops, 256, 0, 0}, {&pci_conf1_ops, 0, 256, 0}, {&pci_conf1_ops, 0, 0, 4096},
		{&pci_conf2_ops, 0, 0, 256}, {&mmconfig_ops, 0, 0, 0}, // no region mapped
	};
	for (const auto &r : rows) {
		hw.log.clear();
		// Starting from zero shows that the failing read itself filled in the all ones.
		u32 v = 0;
		EXPECT_EQ(r.ops->read(0, r.bus, r.devfn, r.reg, 4, &v), -EINVAL);
		EXPECT_EQ(v, 0xffffffffu);
		EXPECT_TRUE(hw.log.empty());
	}
}

TEST_F(PciMethods, Type2SlotAboveFifteenIsNotFoundWithoutPortAccess)
{
	// Unlike the range failures above, a slot that type 2 cannot address leaves the caller's value
	// as it was.
	u32 v = 0x1234;
	EXPECT_EQ(pci_conf2_ops.read(0, 0, PCI_DEVFN(16, 0), 0, 4, &v), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(v, 0x1234u);
	EXPECT_TRUE(hw.log.empty());
	// Function 3 gives 0xf0 | 6 at 0xcf8, bus 2 goes to 0xcfa, and slot 5 with register 0x10
	// becomes port 0xc510. The last write of 0 to 0xcf8 closes the configuration window again.
	ASSERT_EQ(pci_conf2_ops.write(0, 2, PCI_DEVFN(5, 3), 0x10, 2, 0xbeef), 0);
	std::vector<port_access> want = {
		{'w', 1, 0xcf8, 0xf0 | 3 << 1}, {'w', 1, 0xcfa, 2}, {'w', 2, 0xc510, 0xbeef}, {'w', 1, 0xcf8, 0}};
	EXPECT_EQ(hw.log, want);
}

struct counting_ops {
	// Counts reads only and is shared by all users of the struct, so a test zeroes it before
	// counting.
	static inline int calls;
	static int read(unsigned, unsigned, unsigned, int, int, u32 *v)
	{
		calls++;
		*v = 7;
		return 0;
	}
	static int write(unsigned, unsigned, unsigned, int, int, u32) { return 0; }
};
const pci_raw_cfg_ops ext_ops = {counting_ops::read, counting_ops::write};

TEST_F(PciMethods, RawDispatchSendsExtendedRegistersAndDomainsToExtendedMethod)
{
	u32 v;
	pci_base_cfg_ops = &pci_conf1_ops;
	// Register 0x100 must not fall back to the base method: the call fails and no address is
	// latched.
	EXPECT_EQ(pci_raw_cfg_read(0, 0, 0, 0x100, 4, &v), -EINVAL); // no extended method
	EXPECT_TRUE(hw.log.empty());
	pci_ext_cfg_ops = &ext_ops;
	counting_ops::calls = 0;
	EXPECT_EQ(pci_raw_cfg_read(0, 0, 0, 0x100, 4, &v), 0);
	// Register 0x10 fits the base method, but a domain other than 0 sends it to the extended one
	// as well.
	EXPECT_EQ(pci_raw_cfg_read(1, 0, 0, 0x10, 4, &v), 0);
	EXPECT_EQ(counting_ops::calls, 2);
	EXPECT_TRUE(hw.log.empty());
	// Domain 0 and a register below 256 stay with the base method even though an extended one is
	// present, so the count remains 2.
	EXPECT_EQ(pci_raw_cfg_read(0, 0, 0, 0xfc, 4, &v), 0);
	EXPECT_EQ(counting_ops::calls, 2);
	pci_base_cfg_ops = pci_ext_cfg_ops = nullptr;
	EXPECT_EQ(pci_raw_cfg_write(0, 0, 0, 0, 4, 0), -EINVAL);
}

TEST_F(PciMethods, OptionWordsSetFlagsAndReportUnknownOnes)
{
	// Flags start at 0xf. A conf1 or conf2 word replaces them, while others add or clear bits:
	// nommconf takes 0xf to 0x7 and noearly then adds 0x10, giving 0x17. Empty words between
	// commas are passed over without a message.
	struct row {
		const char *value;
		unsigned flags;
		int msi;
		const char *log;
	} rows[] = {
		{"conf1,nomsi,foo", 0x402, 0, "<3>PCI: Unknown option `foo'\n"},
		{"conf2", 0x404, 1, ""},
		{",,nommconf,,noearly", 0x17, 1, ""},
		{"off", 0, 1, ""},
		{"assign-busses,use_crs,rom,norom,skip_isa_align,usepirqmask,check_enable_amd_mmconf",
		 0xf | 0x4000 | 0x10000 | 0x1000 | 0x80000 | 0x8000 | 0x800 | 0x20000, 1, ""},
		{"romx", 0xf, 1, "<3>PCI: Unknown option `romx'\n"}, // only the value words are prefixes
	};
	for (const auto &r : rows) {
		pci_probe_flags = 0xf;
		pci_msi_enable = 1;
		host_log.clear();
		char buf[128];
		// pci_option takes a writable buffer, so the literal is copied; the comparison at the end
		// of the loop shows the text comes back unchanged.
		strcpy(buf, r.value);
		pci_option(buf);
		EXPECT_EQ(pci_probe_flags, r.flags) << r.value;
		EXPECT_EQ(pci_msi_enable, r.msi) << r.value;
		EXPECT_EQ(host_log, r.log) << r.value;
		EXPECT_STREQ(buf, r.value) << "the boot code's handler sees the value whole";
	}
	// Covers the three number forms: hexadecimal with 0x, plain decimal, and a size with a suffix,
	// where 16M becomes 16 << 20.
	char buf[] = "irqmask=0x0e00,lastbus=255,cbmemsize=16M,noacpi";
	pci_option(buf);
	EXPECT_EQ(pci_irq_mask, 0xe00u);
	EXPECT_EQ(pci_last_bus, 255);
	EXPECT_EQ(pci_cardbus_mem_size, 16ul << 20);
	EXPECT_EQ(acpi_irq_routing_off, 1);
}

TEST_F(PciMethods, PortProbeChoosesType1WhenAddressLatchReadsBack)
{
	hw.fn[0] = std::vector<u8>(256, 0);
	// The returned 1 is the configuration type, which is then handed to pci_port_cfg_init.
	EXPECT_EQ(pci_port_cfg_probe(), 1);
	EXPECT_EQ(pci_base_cfg_ops, &pci_conf1_ops);
	pci_port_cfg_init(1);
	EXPECT_EQ(host_log, "<6>PCI: Using configuration type 1 for base access\n");
	// The eight ports are still claimed after the probe; giving them back lets another probe claim
	// them.
	release_region(0xcf8, 8);
}

TEST_F(PciMethods, SanityCheckOfOldFirmwareWantsHostBridgeOrKnownVendor)
{
	// A year this old makes the check look at the functions present instead of accepting the
	// method on the firmware's date.
	fake_bios_year = 1999;
	// An all-zero function is neither a host bridge nor from a listed vendor, so the first check
	// has to fail.
	hw.fn[PCI_DEVFN(4, 0)] = std::vector<u8>(256, 0);
	EXPECT_EQ(pci_cfg_sanity_check(&pci_conf1_ops), 0);
	// The vendor id is stored low byte first, so these two bytes read as 0x0e11.
	hw.fn[PCI_DEVFN(4, 0)][0] = 0x11; // Compaq
	hw.fn[PCI_DEVFN(4, 0)][1] = 0x0e;
	EXPECT_EQ(pci_cfg_sanity_check(&pci_conf1_ops), 1);
	// With every function gone, only PCI_NO_CHECKS can make the check pass.
	hw.fn.clear();
	pci_probe_flags |= PCI_NO_CHECKS;
	EXPECT_EQ(pci_cfg_sanity_check(&pci_conf1_ops), 1);
	// SetUp does not reset the year, so it is restored here.
	fake_bios_year = 2010;
}

TEST_F(PciMethods, McfgRegionPartlyReservedShrinksOrIsRejected)
{
	pci_base_cfg_ops = &pci_conf1_ops; // its host bridge reads all ones: no probe
	struct row {
		// Each bus takes 1 MiB. Of a 256-bus region, 64 reserved MiB leave buses 0 to 63, while 8
		// MiB are too few and the region is rejected.
		u64 reserved_mib;
		int regions;
		int end_bus;
		const char *message;
	} rows[] = {
		{256, 1, 255, "<5>PCI: MCFG area at e0000000 reserved in E820\n"},
		{64, 1, 63, "<5>PCI: updated MCFG configuration 0: base e0000000 segment 0 buses 0 - 63\n"},
		{8, 0, -1, "<6>PCI: Not using MMCONFIG.\n"},
	};
	for (const auto &r : rows) {
		host_log.clear();
		mapped.clear();
		// The second value is an exclusive end; for 256 MiB it is 0xf0000000, exactly where the
		// region stops.
		reserved = {{0xe0000000ull, 0xe0000000ull + (r.reserved_mib << 20)}};
		mcfg_table = {{0xe0000000ull, 0, 0, 255, 0}};
		pci_probe_flags = 0xf;
		pci_ext_cfg_ops = nullptr;
		mmconfig_early_setup();
		EXPECT_NE(host_log.find("<5>PCI: MCFG configuration 0: base e0000000 segment 0 buses 0 - 255\n"),
			  std::string::npos);
		EXPECT_NE(host_log.find(r.message), std::string::npos) << host_log;
		// A rejected region also drops the table, so the count falls to zero and the port methods
		// keep their flags.
		ASSERT_EQ(acpi_mcfg_entries_count, r.regions) << r.reserved_mib;
		if (r.regions) {
			EXPECT_EQ(acpi_mcfg_config[0].end_bus_number, r.end_bus);
			EXPECT_EQ(pci_ext_cfg_ops, &mmconfig_ops);
			EXPECT_EQ(pci_probe_flags, 0x8u) << "MMCONFIG takes over from the port methods";
			ASSERT_EQ(mapped.size(), 1u);
			// The mapping follows the shortened region: an end bus of 63 maps 64 << 20 bytes, not
			// the 256 MiB the table first claimed.
			EXPECT_EQ(mapped[0].second, (unsigned long)(r.end_bus + 1) << 20);
		} else {
			EXPECT_EQ(pci_ext_cfg_ops, nullptr);
			EXPECT_EQ(pci_probe_flags, 0xfu);
			EXPECT_EQ(host_log.find("Using MMCONFIG"), std::string::npos);
		}
		// TearDown runs only after the last row, so the mappings are undone here for the next one.
		mmconfig_unmap_all();
	}
}

TEST_F(PciMethods, AmdFamily10hProbeSplitsBusBitsIntoSegments)
{
	// The probe looks for the northbridge at slot 0x18 of bus 0. The four bytes below are its ids,
	// low byte first: vendor 0x1022, device 0x1200.
	hw.fn[PCI_DEVFN(0x18, 0)] = std::vector<u8>(256, 0);
	auto &nb = hw.fn[PCI_DEVFN(0x18, 0)];
	nb[0] = 0x22;
	nb[1] = 0x10;
	nb[2] = 0x00;
	nb[3] = 0x12;
	pci_base_cfg_ops = &pci_conf1_ops;
	// Twelve bus bits mean 4096 buses. A segment holds 256, so the probe has to build 16 entries
	// of 256 MiB each.
	fake_msr = 0xe0000000ull | 12 << 2 | 1;
	// All addresses count as reserved, so a missing table can only come from the probe not having
	// run.
	reserved = {{0, ~0ull}};
	// Without the switch the probe does not run and no table exists.
	mmconfig_early_setup();
	EXPECT_EQ(acpi_mcfg_entries_count, 0);
	pci_probe_flags = 0xf | PCI_CHECK_ENABLE_AMD_MMCONF;
	mmconfig_early_setup();
	EXPECT_NE(host_log.find("<6>PCI: Found AMD Family 10h NB with MMCONFIG support.\n"), std::string::npos);
	ASSERT_EQ(acpi_mcfg_entries_count, 16);
	for (int i = 0; i < 16; i++) {
		EXPECT_EQ(acpi_mcfg_config[i].address, 0xe0000000ull + ((u64)i << 28));
		EXPECT_EQ(acpi_mcfg_config[i].pci_segment, i);
		EXPECT_EQ(acpi_mcfg_config[i].end_bus_number, 255);
	}
	std::vector<resource *> inserted = mmconfig_ranges();
	ASSERT_EQ(inserted.size(), 16u) << "a known bridge's ranges go in at once";
	EXPECT_STREQ(inserted[3]->name, "PCI MMCONFIG 3");
	// Segment 3 runs from 0x110000000 to 0x11fffffff, above 4 GiB, so the sums must be done in 64
	// bits.
	EXPECT_EQ(inserted[3]->start, 0xe0000000ull + (3ull << 28));
	EXPECT_EQ(inserted[3]->end, 0xe0000000ull + (4ull << 28) - 1);
	EXPECT_EQ(inserted[0]->flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_BUSY));
}

TEST_F(PciMethods, EarlyDumpPrintsEveryFunctionSixteenBytesALine)
{
	// Each byte equals its offset, apart from the two set below, so a line of the dump shows at
	// once whether registers were read in order.
	std::vector<u8> regs(256);
	for (int i = 0; i < 256; i++)
		regs[i] = (u8)i;
	regs[0x0e] = 0x80; // multi-function: function 1 is looked at too
	regs[0x08] = 0;
	hw.fn[PCI_DEVFN(0, 0)] = regs;
	hw.fn[PCI_DEVFN(0, 1)] = std::vector<u8>(256, 0x11);
	hw.fn[PCI_DEVFN(2, 0)] = std::vector<u8>(256, 0);
	hw.fn[PCI_DEVFN(2, 1)] = std::vector<u8>(256, 0); // single-function slot: not dumped
	pci_early_dump_regs = 1;
	early_pci_dump_all();
	pci_early_dump_regs = 0;
	std::string want = "<6>PCI: 00:00:00\n<6>0000: 00 01 02 03 04 05 06 07 00 09 0a 0b 0c 0d 80 0f\n";
	EXPECT_EQ(host_log.substr(0, want.size()), want);
	EXPECT_NE(host_log.find("<6>00f0: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n<6>PCI: 00:00:01\n"),
		  std::string::npos);
	EXPECT_NE(host_log.find("<6>PCI: 00:02:00\n"), std::string::npos);
	EXPECT_EQ(host_log.find("PCI: 00:02:01"), std::string::npos);
	// Three functions are printed, each as a heading and 16 lines of 16 bytes.
	EXPECT_EQ(std::count(host_log.begin(), host_log.end(), '\n'), 3 * 17);
	host_log.clear();
	// The early-access switch wins even when the dump was asked for.
	pci_probe_flags |= PCI_PROBE_NOEARLY;
	pci_early_dump_regs = 1;
	early_pci_dump_all();
	pci_early_dump_regs = 0;
	EXPECT_EQ(host_log, "");
}

} // namespace

// The platform's part of resources and enabling, over one function's
// registers.
namespace {

// One register block answers for any bus and devfn, so a test using these ops can hold only one
// function.
u8 fn_cfg[256];
int cfg_writes;
int cfg_read(struct pci_bus *, unsigned int, int where, int size, u32 *val)
{
	u32 v = 0;
	// Only size bytes are copied over a zeroed word, so short reads come back zero-extended on
	// this little-endian machine.
	memcpy(&v, fn_cfg + where, (size_t)size);
	*val = v;
	return 0;
}
int cfg_write(struct pci_bus *, unsigned int, int where, int size, u32 val)
{
	// Counted so that tests can tell a skipped write from one that stored the same value again.
	cfg_writes++;
	memcpy(fn_cfg + where, &val, (size_t)size);
	return 0;
}
struct pci_ops cfg_ops = {cfg_read, cfg_write};

TEST_F(PciMethods, IoRangesAvoidTheIsaAliases)
{
	struct pci_bus bus {};
	struct pci_dev dev {};
	dev.bus = &bus;
	// 0x1100 has bit 8 set and is rounded up to the next 1 KiB block, 0x1400. 0x1080 has neither
	// bit 8 nor bit 9 and stays, although it is not block aligned.
	struct row {
		u64 start, want;
		unsigned flags;
		u16 bridge_ctl;
	} rows[] = {
		{0x1100, 0x1400, 0, 0}, {0x1000, 0x1000, 0, 0}, {0x1080, 0x1080, 0, 0},
		{0x1100, 0x1100, PCI_CAN_SKIP_ISA_ALIGN, 0},
		{0x1100, 0x1400, PCI_CAN_SKIP_ISA_ALIGN, PCI_BRIDGE_CTL_ISA}, // the bus forwards ISA
	};
	for (const auto &r : rows) {
		pci_probe_flags = 0xf | r.flags;
		bus.bridge_control = r.bridge_ctl;
		struct resource res = {r.start, r.start + 0xff, "io", IORESOURCE_IO};
		pcibios_align_resource(&dev, &res, 0x100, 0x100);
		EXPECT_EQ(res.start, r.want) << std::hex << r.start << " flags " << r.flags;
	}
	// The same start that moved as an I/O range, to show that the kind of resource decides.
	struct resource mem = {0x1100, 0x11ff, "mem", IORESOURCE_MEM};
	pcibios_align_resource(&dev, &mem, 0x100, 0x100);
	EXPECT_EQ(mem.start, 0x1100u) << "memory is left alone";
}

TEST_F(PciMethods, LatencyTimerIsKeptWithinTheMaximum)
{
	struct pci_bus bus {};
	bus.ops = &cfg_ops;
	struct pci_dev dev {};
	dev.bus = &bus;
	// A timer of 8 is below 16 and becomes the smaller of 64 and the maximum; 200 is cut to 32; 24
	// is within bounds, so nothing is written.
	struct row {
		u8 found;
		int max;
		u8 want;
	} rows[] = {{8, 32, 32}, {8, 255, 64}, {200, 32, 32}, {24, 32, 24}};
	for (const auto &r : rows) {
		fn_cfg[PCI_LATENCY_TIMER] = r.found;
		pci_max_latency = r.max;
		cfg_writes = 0;
		pcibios_set_master(&dev);
		EXPECT_EQ(fn_cfg[PCI_LATENCY_TIMER], r.want) << (int)r.found << " max " << r.max;
		EXPECT_EQ(cfg_writes, r.found == r.want ? 0 : 1);
	}
	// The cap is global and not reset by SetUp.
	pci_max_latency = 255;
}

TEST_F(PciMethods, EnablingDecodesOnlyClaimedResourcesOfTheAskedKinds)
{
	struct pci_bus bus {};
	bus.ops = &cfg_ops;
	struct pci_dev dev {};
	dev.bus = &bus;
	memset(fn_cfg, 0, sizeof(fn_cfg));
	struct resource parent_io = {0, 0xffff, "io", IORESOURCE_IO};
	// The parents are set by hand instead of through request_resource, since enabling only tests
	// whether a parent is there.
	dev.resource[0] = {0xc000, 0xc03f, "bar0", IORESOURCE_IO, &parent_io};
	dev.resource[1] = {0xfebc0000, 0xfebdffff, "bar1", IORESOURCE_MEM, &iomem_resource};
	// The mask has one bit per resource index, so BAR 1 is not decoded although it is claimed.
	EXPECT_EQ(pcibios_enable_resources(&dev, 1 << 0), 0);
	EXPECT_EQ(fn_cfg[PCI_COMMAND], PCI_COMMAND_IO) << "I/O only";
	EXPECT_NE(host_log.find("enabling device (0000 -> 0001)"), std::string::npos);
	cfg_writes = 0;
	EXPECT_EQ(pcibios_enable_resources(&dev, 1 << 0), 0);
	EXPECT_EQ(cfg_writes, 0) << "nothing changed, nothing written";
	dev.resource[1].parent = nullptr;
	host_log.clear();
	// Mask 3 asks for both BARs. BAR 0 still passes, but the failure at BAR 1 returns before the
	// command register is touched.
	EXPECT_EQ(pcibios_enable_resources(&dev, 3), -EINVAL);
	EXPECT_NE(host_log.find("device not available because of BAR 1 [0xfebc0000-0xfebdffff] collisions"),
		  std::string::npos);
	EXPECT_EQ(fn_cfg[PCI_COMMAND], PCI_COMMAND_IO);
}

} // namespace

// The firmware's routing table and the chipset routers, over functions
// whose configuration space is a map per devfn.
namespace {

std::map<unsigned, std::array<u8, 256>> pirq_cfg;
int pirq_cfg_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
	// Looking up an unknown devfn creates it with zeros, so absent functions read 0 here and not
	// all ones as in fake_host.
	auto &c = pirq_cfg[devfn];
	u32 v = 0;
	for (int i = 0; i < size; i++)
		v |= (u32)c[where + i] << (8 * i);
	*val = v;
	return 0;
}
int pirq_cfg_write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
	for (int i = 0; i < size; i++)
		pirq_cfg[devfn][where + i] = (u8)(val >> (8 * i));
	return 0;
}
struct pci_ops pirq_ops = {pirq_cfg_read, pirq_cfg_write};

// A table with one slot entry (bus 0, slot 5), sealed with its checksum.
std::vector<u8> pirq_bytes(u8 link_a, u16 bitmap_a, u16 version = PIRQ_VERSION, u16 size = 48, int sum_off = 0)
{
	// 48 bytes hold the 32-byte header and one 16-byte slot entry.
	std::vector<u8> t(48, 0);
	auto *rt = (struct irq_routing_table *)t.data();
	rt->signature = PIRQ_SIGNATURE;
	rt->version = version;
	rt->size = size;
	rt->rtr_bus = 0;
	rt->rtr_devfn = PCI_DEVFN(1, 0);
	rt->rtr_vendor = 0x8086;
	rt->rtr_device = 0x7000;
	rt->slots[0].devfn = PCI_DEVFN(5, 0);
	rt->slots[0].irq[0] = {link_a, bitmap_a};
	// Summed while the checksum field is still zero. Storing the negated sum brings the total to 0
	// modulo 256, and a sum_off of 1 spoils it by exactly one.
	u8 sum = 0;
	for (u8 b : t)
		sum = (u8)(sum + b);
	rt->checksum = (u8)(-sum + sum_off);
	return t;
}

TEST(Pirq, TableScanTakesTheFirstSoundCandidate)
{
	// A 48-byte table at 0xfffd0 ends exactly at 0x100000 and is taken; one at 0xfffe0 would run
	// 16 bytes past the area and must be refused.
	struct row {
		const char *what;
		std::vector<u8> table;
		unsigned long at; // physical address
		bool found;
	} rows[] = {
		{"sound", pirq_bytes(0x60, 0xdef8), 0xf5c80, true},
		{"bad_sum", pirq_bytes(0x60, 0xdef8, PIRQ_VERSION, 48, 1), 0xf5c80, false},
		{"version_0101", pirq_bytes(0x60, 0xdef8, 0x0101), 0xf5c80, false},
		{"size_not_multiple_of_16", pirq_bytes(0x60, 0xdef8, PIRQ_VERSION, 0x21), 0xf5c80, false},
		{"last_candidate_fits", pirq_bytes(0x60, 0xdef8), 0xfffd0, true},
		{"running_past_the_area", pirq_bytes(0x60, 0xdef8), 0xfffe0, false},
	};
	for (auto &r : rows) {
		std::vector<u8> area(0x10000, 0);
		// For the table that runs past the end, only the 32 bytes that fit are copied, which keeps
		// memcpy inside the vector.
		size_t n = std::min(r.table.size(), (size_t)(0x100000 - r.at));
		memcpy(area.data() + (r.at - 0xf0000), r.table.data(), n);
		const struct irq_routing_table *t = pirq_scan_area(area.data(), 0xf0000, 0x100000);
		EXPECT_EQ(t != nullptr, r.found) << r.what;
		if (t) {
			EXPECT_EQ((const u8 *)t - area.data(), (long)(r.at - 0xf0000)) << r.what;
		}
	}
	// A bad candidate is skipped and the next boundary is looked at.
	std::vector<u8> area(0x10000, 0);
	// The second table carries link 0x61 so the result shows which candidate was chosen.
	auto bad = pirq_bytes(0x60, 0xdef8, PIRQ_VERSION, 48, 1), good = pirq_bytes(0x61, 0xdef8);
	memcpy(area.data() + 0x100, bad.data(), bad.size());
	memcpy(area.data() + 0x200, good.data(), good.size());
	const struct irq_routing_table *t = pirq_scan_area(area.data(), 0xf0000, 0x100000);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->slots[0].irq[0].link, 0x61);
}

// Sets up one bus with a router at slot 1 and a device at slot 5, matching the ids and slot in
// pirq_bytes, and points the global table and router at them. Those globals refer into this
// object, so the destructor clears them before the storage goes away.
struct pirq_fixture {
	struct pci_bus bus {};
	struct pci_dev router {}, dev {};
	std::vector<u8> table;
	pirq_fixture(u8 link, u16 bitmap) : table(pirq_bytes(link, bitmap))
	{
		pirq_cfg.clear();
		bus.ops = &pirq_ops;
		router.bus = dev.bus = &bus;
		router.dev_fn = PCI_DEVFN(1, 0);
		router.vendor = 0x8086;
		router.device = 0x7000;
		dev.dev_fn = PCI_DEVFN(5, 0);
		dev.vendor = 0x8086;
		dev.device = 0x100e;
		dev.class_code = 0x020000;
		// Pin 1 is INT A, the only pin for which the table has a link.
		pirq_cfg[dev.dev_fn][PCI_INTERRUPT_PIN] = 1;
		pirq_table = (const struct irq_routing_table *)table.data();
		pirq_router_dev = &router;
		pirq_router = {"default", 0, 0, nullptr, nullptr};
		// The probe fills in the router's access methods, which the routing tests need; it runs
		// against the ids set just above.
		EXPECT_EQ(pirq_router_probe(&pirq_router, &router, 0x8086, 0x7000), 1);
		hw = fake_host();
		host_log.clear();
		// IRQs already marked as level-triggered are remembered here, so the mask is cleared for
		// each fixture.
		eisa_level_irqs = 0;
	}
	~pirq_fixture()
	{
		pirq_table = nullptr;
		pirq_router_dev = nullptr;
	}
};

TEST(Pirq, RouterProbesAcceptOnlyTheirListedIds)
{
	// The first two ids come from the routing table, the last two from the function found. A null
	// name means no router accepts either pair and the defaults must survive.
	struct row {
		u16 table_vendor, table_device, fn_vendor, fn_device;
		const char *name;
	} rows[] = {
		{0x8086, 0x2917, 0x8086, 0x2917, "PIIX/ICH"}, {0x8086, 0x2916, 0x8086, 0x2916, nullptr},
		{0x8086, 0x2916, 0x8086, 0x7000, "PIIX/ICH"}, // the function's own id is tried too
		{0x1106, 0x0586, 0x1106, 0x0586, "VIA"},      {0x1022, 0x7443, 0x1022, 0x7443, "AMD768"},
		{0x1066, 0x8002, 0x1066, 0x8002, "PicoPower PT86C523 rev. BB+"}, {0x10de, 0x0001, 0x10de, 0x0001, nullptr},
	};
	for (auto &r : rows) {
		struct pci_dev fn {};
		fn.vendor = r.fn_vendor;
		fn.device = r.fn_device;
		struct irq_router ir = {"default", 0, 0, nullptr, nullptr};
		EXPECT_EQ(pirq_router_probe(&ir, &fn, r.table_vendor, r.table_device), r.name ? 1 : 0)
			<< std::hex << r.table_vendor << ":" << r.table_device;
		EXPECT_STREQ(ir.name, r.name ? r.name : "default");
	}
	// VIA's 586 form keeps link 1 in nibble 3; the later bridges in nibble 1.
	for (u16 fn_device : {0x0586, 0x0686}) {
		pirq_fixture f(0x60, 0xdef8);
		f.router.vendor = 0x1106;
		f.router.device = fn_device;
		struct irq_router ir = {"default", 0, 0, nullptr, nullptr};
		ASSERT_EQ(pirq_router_probe(&ir, &f.router, 0x1106, 0x0586), 1);
		// Counting nibbles from 0x55, number 1 is the high half of 0x55 and number 3 the high half
		// of 0x56, so the two forms read 0xa and 0xb.
		pirq_cfg[f.router.dev_fn][0x55] = 0xa0;
		pirq_cfg[f.router.dev_fn][0x56] = 0xb0;
		EXPECT_EQ(ir.get(&f.router, &f.dev, 1), fn_device == 0x0586 ? 0xb : 0xa) << std::hex << fn_device;
	}
}

TEST(Pirq, NibblesAreReadAndWrittenInPlace)
{
	pirq_fixture f(0x60, 0xdef8);
	// Nibble n lies in byte 0x5c + n / 2, in the low half when n is even. In 0x3a nibble 0 is 0xa
	// and nibble 1 is 3; nibble 2 already belongs to 0x5d.
	pirq_cfg[f.router.dev_fn][0x5c] = 0x3a;
	EXPECT_EQ(pirq_read_nibble(&f.router, 0x5c, 0), 0xau);
	EXPECT_EQ(pirq_read_nibble(&f.router, 0x5c, 1), 0x3u);
	pirq_write_nibble(&f.router, 0x5c, 1, 0xb);
	EXPECT_EQ(pirq_cfg[f.router.dev_fn][0x5c], 0xba);
	pirq_write_nibble(&f.router, 0x5c, 2, 0x5);
	EXPECT_EQ(pirq_cfg[f.router.dev_fn][0x5d], 0x05);
}

TEST(Pirq, TableLookupFindsAssignsOrHardcodes)
{
	// Bitmap 0x0c20 allows IRQs 5, 10 and 11. A router register of 0x80 means the link is not
	// routed, and link 0xf5 with only bit 5 allowed is wired to IRQ 5.
	struct row {
		const char *what;
		u8 link;
		u16 bitmap;
		u8 router_reg; // the PIIX register the link names
		unsigned int dev_irq;
		unsigned int flags;
		int assign;
		int result;
		int irq;
		const char *label;
		u8 reg_after;
	} rows[] = {
		{"router_already_routes", 0x60, 0x0c20, 11, 0, 0, 1, 1, 11, "found", 11},
		{"hardwired_link_leaves_router_alone", 0xf5, 0x0020, 0x80, 0, 0, 1, 1, 5, "hardcoded", 0x80},
		{"unrouted_link_gets_least_loaded_irq", 0x60, 0x0c20, 0x80, 0, 0, 1, 1, 10, "assigned", 10},
		{"no_assignment_asked", 0x60, 0x0c20, 0x80, 0, 0, 0, 0, 0, nullptr, 0x80},
		{"firmware_irq_outside_mask_replaced_with_usepirqmask", 0x60, 0x0c20, 0x80, 3, PCI_USE_PIRQ_MASK, 1, 1, 10,
		 "assigned", 10},
		{"unconnected_pin", 0x00, 0x0c20, 11, 0, 0, 1, 0, 0, nullptr, 11},
	};
	for (auto &r : rows) {
		pirq_fixture f(r.link, r.bitmap);
		pirq_cfg[f.router.dev_fn][0x60] = r.router_reg;
		f.dev.irq = r.dev_irq;
		unsigned int saved = pci_probe_flags;
		pci_probe_flags |= r.flags;
		int penalty[16];
		// The penalties are global and steer the choice of IRQ, so they are copied here and put
		// back right after the call.
		memcpy(penalty, irq_penalty, sizeof(penalty));
		irq_penalty[5] = 1000; // 10 and 11 tie at 0: the first wins
		EXPECT_EQ(pci_route_irq_from_table(&f.dev, r.assign), r.result) << r.what;
		memcpy(irq_penalty, penalty, sizeof(penalty));
		pci_probe_flags = saved;
		// The register is compared in every row, so a hardwired link or a lookup without
		// assignment must leave it as found.
		EXPECT_EQ(pirq_cfg[f.router.dev_fn][0x60], r.reg_after) << r.what;
		if (r.label) {
			std::string want = std::string(r.label) + " PCI INT A -> IRQ " + std::to_string(r.irq);
			EXPECT_NE(host_log.find(want), std::string::npos) << r.what << "\n" << host_log;
		}
	}
}

TEST(Pirq, LevelTriggeringIsSetOncePerIrqAndIsaUseWeighsOnLinks)
{
	hw = fake_host();
	host_log.clear();
	eisa_level_irqs = 0;
	// IRQ 9 belongs to the second trigger register, port 0x4d1. The repeat finds its bit
	// remembered and writes nothing, and 16 lies outside the sixteen IRQs covered.
	pci_eisa_set_level_irq(9);
	pci_eisa_set_level_irq(9);
	pci_eisa_set_level_irq(16);
	size_t writes = std::count_if(hw.log.begin(), hw.log.end(), [](const port_access &a) { return a.port == 0x4d1; });
	EXPECT_EQ(writes, 1u);
	size_t first = host_log.find("PCI: setting IRQ 9 as level-triggered");
	ASSERT_NE(first, std::string::npos);
	EXPECT_EQ(host_log.find("PCI: setting IRQ 9", first + 1), std::string::npos);
	int before[16];
	memcpy(before, irq_penalty, sizeof(before));
	// 16 is past the end of the table and must change no entry. Below that, an inactive use adds
	// 100 and an active one 1000.
	pci_note_isa_irq_use(16, 1);
	EXPECT_EQ(memcmp(before, irq_penalty, sizeof(before)), 0);
	pci_note_isa_irq_use(3, 0);
	pci_note_isa_irq_use(4, 1);
	EXPECT_EQ(irq_penalty[3], before[3] + 100);
	EXPECT_EQ(irq_penalty[4], before[4] + 1000);
	memcpy(irq_penalty, before, sizeof(before));
}

} // namespace

// Memory-write-invalidate and the saved configuration, over one function
// whose registers the table below makes read-only.
namespace {

std::set<int> read_only;
int ro_write(struct pci_bus *b, unsigned int devfn, int where, int size, u32 val)
{
	// Protection is per byte and a dropped byte raises no error, so the caller learns of a refusal
	// only by reading back.
	for (int i = 0; i < size; i++)
		if (!read_only.count(where + i))
			pirq_cfg[devfn][where + i] = (u8)(val >> (8 * i));
	return 0;
}
struct pci_ops ro_ops = {pirq_cfg_read, ro_write};

TEST(PciSavedState, MwiWantsACacheLineSizeTheFunctionKeeps)
{
	// Sizes are in dwords. 16 is a multiple of 8 and stays, 24 is not a multiple of 16 and is
	// rewritten, and 4 is too small for 8. Zero dwords means the size is unknown, so the call
	// fails without touching the register.
	struct row {
		const char *what;
		u8 dwords, cls;
		bool cls_read_only;
		int result;
		u8 cls_after;
	} rows[] = {
		{"multiple_kept", 8, 16, false, 0, 16},
		{"too_small_raised", 8, 4, false, 0, 8},
		{"not_a_multiple_rewritten", 16, 24, false, 0, 16},
		{"refused_by_the_function", 16, 0, true, -EINVAL, 0},
		{"no_size_known", 0, 16, false, -EINVAL, 16},
	};
	for (auto &r : rows) {
		pirq_cfg.clear();
		read_only.clear();
		struct pci_bus bus {};
		bus.ops = &ro_ops;
		struct pci_dev dev {};
		dev.bus = &bus;
		pirq_cfg[0][PCI_CACHE_LINE_SIZE] = r.cls;
		if (r.cls_read_only)
			read_only.insert(PCI_CACHE_LINE_SIZE);
		u8 saved = pci_cacheline_dwords;
		pci_cacheline_dwords = r.dwords;
		host_log.clear();
		EXPECT_EQ(pci_set_mwi(&dev), r.result) << r.what;
		pci_cacheline_dwords = saved;
		EXPECT_EQ(pirq_cfg[0][PCI_CACHE_LINE_SIZE], r.cls_after) << r.what;
		// The enable bit must be set exactly when the call succeeds, so a refused size never
		// leaves it on.
		EXPECT_EQ((pirq_cfg[0][PCI_COMMAND] & PCI_COMMAND_INVALIDATE) != 0, r.result == 0) << r.what;
		if (r.cls_read_only) {
			// The message is in bytes: 16 dwords make 64.
			EXPECT_NE(host_log.find("cache line size of 64 is not supported"), std::string::npos) << host_log;
		}
	}
	struct pci_bus bus {};
	bus.ops = &ro_ops;
	struct pci_dev dev {};
	dev.bus = &bus;
	// Memory decoding is set as well to show that clearing removes only the invalidate bit.
	pirq_cfg[0][PCI_COMMAND] = PCI_COMMAND_INVALIDATE | PCI_COMMAND_MEMORY;
	pci_clear_mwi(&dev);
	EXPECT_EQ(pirq_cfg[0][PCI_COMMAND], PCI_COMMAND_MEMORY);
}

TEST(PciSavedState, RestoreWritesBackOnlyWhatChanged)
{
	pirq_cfg.clear();
	read_only.clear();
	struct pci_bus bus {};
	bus.ops = &ro_ops;
	struct pci_dev dev {};
	dev.bus = &bus;
	// The save records are linked into this list, and a zeroed list head is not a valid empty
	// list.
	INIT_LIST_HEAD(&dev.saved_caps);
	auto &c = pirq_cfg[0];
	c[0] = 0x86, c[1] = 0x80, c[2] = 0xd3, c[3] = 0x10;
	// The status bit announces a capability list, 0x34 points to 0x40, and the entry there is the
	// Express capability with no successor. Device control sits 8 bytes into it, at 0x48.
	c[PCI_STATUS] = PCI_STATUS_CAP_LIST;
	c[0x34] = 0x40;
	c[0x40] = PCI_CAP_ID_EXP, c[0x41] = 0;
	c[0x10] = 0x00, c[0x11] = 0x00, c[0x12] = 0xbc, c[0x13] = 0xfe; // BAR 0
	c[PCI_COMMAND] = PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER;
	c[0x48] = 0x2f; // Express device control
	// Without its save record the Express state cannot be kept.
	host_log.clear();
	EXPECT_EQ(pci_save_state(&dev), -ENOMEM);
	EXPECT_NE(host_log.find("buffer not found in pci_save_pcie_state"), std::string::npos) << host_log;
	// Must come before the save, which then finds its buffer instead of failing with -ENOMEM.
	pci_alloc_cap_save_buffers(&dev);
	ASSERT_EQ(pci_save_state(&dev), 0);
	// A reset: BAR, command and device control lost.
	c[0x12] = c[0x13] = 0;
	c[PCI_COMMAND] = 0;
	c[0x48] = 0;
	host_log.clear();
	EXPECT_EQ(pci_restore_state(&dev), 0);
	EXPECT_EQ(c[0x13], 0xfe);
	EXPECT_EQ(c[PCI_COMMAND], PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
	EXPECT_EQ(c[0x48], 0x2f);
	// The message counts dwords: 0x4 is byte offset 0x10, BAR 0, and 0x1 is the dword holding
	// command and status.
	EXPECT_NE(host_log.find("restoring config space at offset 0x4 (was 0, writing 0xfebc0000)"), std::string::npos)
		<< host_log;
	EXPECT_NE(host_log.find("restoring config space at offset 0x1 "), std::string::npos) << host_log;
	EXPECT_EQ(host_log.find("offset 0x0 "), std::string::npos) << "unchanged dwords are not written";
	// The device is on the stack but its records are on the heap, so they are freed by hand with
	// the walk that tolerates removal.
	struct pci_cap_saved_state *s, *n;
	list_for_each_entry_safe(s, n, &dev.saved_caps, next) kfree(s);
}

} // namespace
