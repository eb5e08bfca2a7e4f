// The machine's reading of the firmware tables, over a QEMU-shaped set and
// broken variants: the lines printed, the IO-APICs and interrupt sources
// recorded, and the fallbacks when the APIC table is malformed.
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include "host_shims.h"
#include "../../../../../drivers/acpi/tests/acpi_fixture.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>

// What the local-APIC and IO-APIC code would be told.
std::vector<int> lapics;
u64 lapic_address;
struct cpu_info boot_cpu_data;
extern "C" {
void panic(const char *fmt, ...) { abort(); }
int bootmem_reserve(unsigned long, unsigned long, int) { return 0; }
int skip_ioapic_setup;
int hpet_force_requested;
void mp_register_lapic_address(u64 address) { lapic_address = address; }
void mp_register_lapic(int id, u8 enabled) { lapics.push_back(id); }
void acpi_madt_oem_check(const char *, const char *) {}
void setup_apic_routing(void) {}
int io_apic_get_version(int) { return 0x11; }
int io_apic_get_redir_entries(int) { return 23; }
// Slots filled, as (slot, physical page); the direct mapping's end.
std::vector<std::pair<unsigned int, unsigned long>> fixmaps;
void fixmap_set(unsigned int idx, unsigned long phys, pgprot_t) { fixmaps.push_back({idx, phys}); }
unsigned long low_mapped_end_pfn = 0x1000; // 16 MiB
}
// IO-APIC pins programmed for GSIs: (chip, pin, irq, level, active low).
std::vector<std::vector<int>> routed;
extern "C" int io_apic_set_pci_routing(int ioapic, int pin, int irq, int level, int active_low)
{
	routed.push_back({ioapic, pin, irq, level, active_low});
	return 0;
}

namespace {

constexpr int PCI_DEVFN_OF(int slot, int fn) { return (slot << 3) | fn; }

void reset()
{
	acpi_disabled = acpi_pci_disabled = acpi_irq_routing_off = acpi_force = acpi_lapic = acpi_ioapic = 0;
	acpi_ht = 1;
	acpi_interrupt_model = 0;
	acpi_skip_timer_override = 0;
	acpi_sci_flags = 0;
	nr_ioapics = mp_irq_entries = mp_config_found = 0;
	disabled_cpu_count = 0;
	pmtmr_ioport = 0;
	hpet_address = 0;
	hpet_force_requested = 0;
	lapics.clear();
	memset(mp_irqs, 0, sizeof(mp_irqs));
	cap_set(boot_cpu_data.x86_capability, X86_FEATURE_APIC);
	host_log.clear();
}

bool has(const char *line) { return host_log.find(line) != std::string::npos; }

void boot(fw::firmware &f)
{
	ASSERT_EQ(acpi_table_install(f.install()), 0);
	reset();
	EXPECT_EQ(acpi_platform_init(), 0);
}

const mpc_config_intsrc *source_for(u8 bus_irq)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].mpc_srcbus == 0 && mp_irqs[i].mpc_srcbusirq == bus_irq)
			return &mp_irqs[i];
	return nullptr;
}

TEST(acpi_boot, qemu_tables_give_the_boot_lines_and_routes)
{
	fw::firmware f;
	f.add(fw::fadt_qemu());
	f.add(fw::madt_qemu(4));
	f.add(fw::hpet_qemu());
	boot(f);
	EXPECT_TRUE(has("ACPI: PM-Timer IO Port: 0x608\n")) << host_log;
	EXPECT_TRUE(has("IOAPIC[0]: apic_id 0, version 17, address 0xfec00000, GSI 0-23\n")) << host_log;
	EXPECT_TRUE(has("ACPI: HPET id: 0x8086a201 base: 0xfed00000\n")) << host_log;
	EXPECT_FALSE(has("ERROR")) << host_log;
	EXPECT_EQ(lapics, (std::vector<int>{0, 1, 2, 3}));
	EXPECT_EQ(lapic_address, 0xfee00000u);
	EXPECT_EQ(pmtmr_ioport, 0x608u);
	EXPECT_EQ(hpet_address, 0xfed00000ul);
	EXPECT_EQ(acpi_interrupt_model, 1);
	EXPECT_EQ(mp_config_found, 1);
	EXPECT_EQ(nr_ioapics, 1);
	EXPECT_EQ(mp_irq_entries, 15);
	// IRQ 0 on pin 2, the SCI level and active high as its override says, the
	// rest identity-mapped with the bus's defaults.
	struct row {
		u8 irq, pin;
		u16 flags;
	} rows[] = {{0, 2, 0}, {9, 9, 0xd}, {5, 5, 0xd}, {1, 1, 0}, {15, 15, 0}};
	for (const row &r : rows) {
		const mpc_config_intsrc *s = source_for(r.irq);
		ASSERT_NE(s, nullptr) << "irq " << int(r.irq);
		EXPECT_EQ(s->mpc_dstirq, r.pin) << "irq " << int(r.irq);
		EXPECT_EQ(s->mpc_irqflag, r.flags) << "irq " << int(r.irq);
	}
	// Pin 2 carries IRQ 0, so IRQ 2 gets no source of its own.
	EXPECT_EQ(source_for(2), nullptr);
	EXPECT_TRUE(has("ACPI: IRQ0 used by override.\n")) << host_log;
	EXPECT_TRUE(has("ACPI: IRQ2 used by override.\n")) << host_log;
}

TEST(acpi_boot, fadt_pm_timer_by_revision)
{
	struct row {
		const char *name;
		u8 revision, x_space;
		u64 x_address;
		u32 expect;
	} rows[] = {
		{"revision_1_plain_block", 1, 0, 0, 0x608},
		{"revision_3_extended_io_block", 3, 1, 0xb008, 0xb008},
		{"revision_3_empty_extended_falls_back", 3, 1, 0, 0x608},
		{"revision_3_memory_space_gives_none", 3, 0, 0xfed00000, 0},
	};
	for (const row &r : rows) {
		fw::firmware f;
		fw::table t = fw::fadt_qemu(r.revision);
		if (r.revision >= 3) {
			t.at<acpi_table_fadt>(0)->xpm_timer_block.space_id = r.x_space;
			t.at<acpi_table_fadt>(0)->xpm_timer_block.address = r.x_address;
		}
		f.add(std::move(t));
		f.add(fw::madt_qemu());
		boot(f);
		EXPECT_EQ(pmtmr_ioport, r.expect) << r.name;
	}
}

TEST(acpi_boot, madt_faults_and_their_lines)
{
	struct row {
		const char *name;
		std::vector<std::vector<u8>> entries;
		bool checksum_good;
		const char *line;
		int disabled, irq_model;
	} rows[] = {
		{"bad_checksum_is_not_mapped", {fw::lapic(0, 0), fw::ioapic(0, 0xfec00000, 0)}, false,
		 "ACPI: Unable to map MADT\n", 0, 0},
		{"no_local_apic", {fw::ioapic(0, 0xfec00000, 0)}, true, "ACPI: No LAPIC entries present\n", 0, 0},
		{"short_local_apic_entry", {{0, 7, 0, 0, 1, 0, 0}, fw::ioapic(0, 0xfec00000, 0)}, true,
		 "ACPI: Invalid BIOS MADT, disabling ACPI\n", 1, 0},
		{"zero_length_entry", {fw::lapic(0, 0), {1, 0}, fw::ioapic(0, 0xfec00000, 0)}, true,
		 "ACPI: Invalid BIOS MADT, disabling ACPI\n", 1, 0},
		{"no_ioapic", {fw::lapic(0, 0)}, true, "ACPI: No IOAPIC entries present\n", 0, 0},
		{"gsi_0_not_held_by_any_ioapic", {fw::lapic(0, 0), fw::ioapic(0, 0xfec00000, 24)}, true,
		 "ERROR: Unable to locate IOAPIC for GSI 0\n", 0, 1},
		{"zero_ioapic_address", {fw::lapic(0, 0), fw::ioapic(0, 0, 0)}, true,
		 "WARNING: Bogus (zero) I/O APIC address found in table, skipping!\n", 0, 1},
		{"nmi_on_lint0", {fw::lapic(0, 0), fw::lapic_nmi(0), fw::ioapic(0, 0xfec00000, 0)}, true,
		 "ACPI: NMI not connected to LINT 1!\n", 0, 1},
	};
	for (const row &r : rows) {
		fw::firmware f;
		f.add(fw::fadt_qemu());
		fw::table t("APIC", ACPI_MADT_HEADER_SIZE);
		t.at<acpi_table_madt>(0)->address = 0xfee00000;
		for (auto &e : r.entries)
			t.add(e);
		t.seal(r.checksum_good);
		f.add(std::move(t), true);
		boot(f);
		EXPECT_TRUE(has(r.line)) << r.name << "\n" << host_log;
		EXPECT_EQ(acpi_disabled, r.disabled) << r.name;
		EXPECT_EQ(acpi_interrupt_model, r.irq_model) << r.name;
		if (!strcmp(r.name, "gsi_0_not_held_by_any_ioapic")) {
			// Only the SCI's own override (GSI 9 lies outside 24-47 too) is tried.
			EXPECT_EQ(mp_irq_entries, 0) << host_log;
		}
	}
}

TEST(acpi_boot, duplicate_ioapic_id_gets_lowest_free)
{
	fw::firmware f;
	f.add(fw::fadt_qemu());
	fw::table t("APIC", ACPI_MADT_HEADER_SIZE);
	t.add(fw::lapic(0, 0));
	t.add(fw::ioapic(1, 0xfec00000, 0));
	t.add(fw::ioapic(1, 0xfec01000, 24));
	f.add(std::move(t));
	boot(f);
	ASSERT_EQ(nr_ioapics, 2);
	EXPECT_EQ(mp_ioapics[0].mpc_apicid, 1);
	EXPECT_EQ(mp_ioapics[1].mpc_apicid, 0);
	EXPECT_TRUE(has("IOAPIC[1]: apic_id 0, version 17, address 0xfec01000, GSI 24-47\n")) << host_log;
}

TEST(acpi_boot, timer_override_skip_and_level_irq0_made_edge)
{
	struct row {
		const char *name;
		int skip;
		u16 flags;
		bool recorded_on_pin2;
		u16 expect_flags;
	} rows[] = {
		{"skip_option_ignores_irq0_pin2", 1, 0, false, 0},
		{"level_irq0_becomes_edge", 0, 0xf, true, 0x7},
	};
	for (const row &r : rows) {
		fw::firmware f;
		f.add(fw::fadt_qemu());
		fw::table t("APIC", ACPI_MADT_HEADER_SIZE);
		t.add(fw::lapic(0, 0));
		t.add(fw::ioapic(0, 0xfec00000, 0));
		t.add(fw::irq_override(0, 2, r.flags));
		f.add(std::move(t));
		ASSERT_EQ(acpi_table_install(f.install()), 0);
		reset();
		acpi_skip_timer_override = r.skip;
		EXPECT_EQ(acpi_platform_init(), 0);
		const mpc_config_intsrc *s = source_for(0);
		ASSERT_NE(s, nullptr) << r.name;
		EXPECT_EQ(s->mpc_dstirq, r.recorded_on_pin2 ? 2 : 0) << r.name;
		EXPECT_EQ(s->mpc_irqflag, r.expect_flags) << r.name;
		EXPECT_EQ(has("ACPI: BIOS IRQ0 pin2 override ignored.\n"), r.skip == 1) << r.name;
	}
}

TEST(acpi_boot, hpet_table_variants)
{
	struct row {
		const char *name;
		u64 base;
		u8 space;
		int force;
		const char *line;
		unsigned long expect;
	} rows[] = {
		{"memory_base", 0xfed00000, 0, 0, "ACPI: HPET id: 0x8086a201 base: 0xfed00000\n", 0xfed00000},
		{"io_space", 0xfed00000, 1, 0, "ACPI: HPET timers must be located in memory.\n", 0},
		{"zero_base", 0, 0, 0, "ACPI: HPET id: 0x8086a201 base: 0 is invalid\n", 0},
		{"high_half_base", 0xfed0000000000000ul, 0, 0, "is bogus\n try hpet=force", 0},
		{"high_half_base_forced", 0xfed0000000000000ul, 0, 1, "fixed up to 0xfed00000.\n", 0xfed00000},
	};
	for (const row &r : rows) {
		fw::firmware f;
		f.add(fw::hpet_qemu(r.base, r.space));
		ASSERT_EQ(acpi_table_install(f.install()), 0);
		reset();
		hpet_force_requested = r.force;
		(void)acpi_platform_init();
		EXPECT_TRUE(has(r.line)) << r.name << "\n" << host_log;
		EXPECT_EQ(hpet_address, r.expect) << r.name;
	}
}

TEST(acpi_boot, mcfg_lengths_and_high_regions)
{
	struct row {
		const char *name;
		unsigned long length;
		const char *oem;
		u64 base;
		int expect;
		const char *line;
	} rows[] = {
		{"shorter_than_header", 40, "BOCHS ", 0, -ENODEV, "ACPI: MMCONFIG has no entries\n"},
		{"header_only", 44, "BOCHS ", 0, -ENODEV, "ACPI: MMCONFIG has no entries\n"},
		{"one_low_region", 60, "BOCHS ", 0xb0000000, 0, ""},
		{"high_region_refused", 60, "BOCHS ", 0x100000000ul, -ENODEV, "ACPI: MMCONFIG not in low 4GB of memory\n"},
		{"high_region_on_sgi", 60, "SGI   ", 0x100000000ul, 0, ""},
	};
	for (const row &r : rows) {
		fw::table t("MCFG", r.length, 1, r.oem);
		if (r.length >= 60)
			t.at<acpi_mcfg_allocation>(44)->address = r.base;
		t.hdr()->length = (u32)r.length;
		host_log.clear();
		acpi_mcfg_entries_count = 0;
		EXPECT_EQ(acpi_parse_mcfg(t.hdr()), r.expect) << r.name;
		EXPECT_TRUE(has(r.line)) << r.name << "\n" << host_log;
		if (!r.expect) {
			EXPECT_EQ(acpi_mcfg_entries_count, 1) << r.name;
			EXPECT_EQ(acpi_mcfg_config[0].address, r.base) << r.name;
		}
	}
}

TEST(acpi_boot, global_lock_words)
{
	struct row {
		const char *name;
		unsigned int word;
		int acquire;
		unsigned int after_acquire;
		int release;
	} rows[] = {
		{"free_lock_taken", 0, -1, 2, 0},
		{"owned_lock_marks_pending", 2, 0, 3, 1},
		{"reserved_bits_kept", 0x10, 0, 0x12, 0},
	};
	for (const row &r : rows) {
		unsigned int w = r.word;
		EXPECT_EQ(acpi_global_lock_acquire(&w), r.acquire) << r.name;
		EXPECT_EQ(w, r.after_acquire) << r.name;
		EXPECT_EQ(acpi_global_lock_release(&w), r.release) << r.name;
		EXPECT_EQ(w & 3, 0u) << r.name;
	}
}

// IO-APICs are the MADT's alone; a PCI interrupt is recorded once, with
// the bus's encoding of device and pin.
TEST(acpi_boot, pci_gsi_recorded_once_and_ioapics_not_added_later)
{
	fw::firmware f;
	f.add(fw::fadt_qemu());
	f.add(fw::madt_qemu(1));
	boot(f);
	ASSERT_EQ(acpi_ioapic, 1);
	EXPECT_EQ(acpi_register_ioapic(nullptr, 0xfec01000, 24), -EINVAL);
	EXPECT_EQ(acpi_unregister_ioapic(nullptr, 0), -EINVAL);
	int before = mp_irq_entries;
	acpi_config_pci_gsi(0, PCI_DEVFN_OF(3, 0), 1, 11, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
	acpi_config_pci_gsi(0, PCI_DEVFN_OF(3, 0), 1, 11, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
	acpi_config_pci_gsi(0, PCI_DEVFN_OF(3, 0), 1, 99, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW); // no IO-APIC
	ASSERT_EQ(mp_irq_entries, before + 1);
	const struct mpc_config_intsrc &m = mp_irqs[before];
	EXPECT_EQ(m.mpc_irqflag, 12 + 3);
	EXPECT_EQ(m.mpc_srcbusirq, 3 << 2);
	EXPECT_EQ(m.mpc_dstirq, 11);
	acpi_ioapic = 0;
	acpi_config_pci_gsi(0, PCI_DEVFN_OF(4, 0), 2, 10, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH);
	EXPECT_EQ(mp_irq_entries, before + 1) << "only in IO-APIC mode";
}

// Within the direct mapping a table is read in place; above it through
// four slots at most, laid out upwards.
TEST(acpi_boot, early_table_map_direct_or_four_slots)
{
	fixmaps.clear();
	EXPECT_EQ(acpi_map_table_early(0, 16), nullptr);
	EXPECT_EQ(acpi_map_table_early(0x2000, 0), nullptr);
	EXPECT_EQ(acpi_map_table_early(0x2000, 0x100), __va(0x2000));
	EXPECT_TRUE(fixmaps.empty());
	unsigned long high = 0x7fe0123;
	void *v = acpi_map_table_early(high, 3 * 4096);
	EXPECT_EQ((unsigned long)v, fix_to_virt(FIX_ACPI_END) + 0x123);
	EXPECT_EQ(fixmaps, (std::vector<std::pair<unsigned int, unsigned long>>{
				   {FIX_ACPI_END, 0x7fe0000}, {FIX_ACPI_END - 1, 0x7fe1000}, {FIX_ACPI_END - 2, 0x7fe2000},
				   {FIX_ACPI_END - 3, 0x7fe3000}}));
	EXPECT_EQ(acpi_map_table_early(high, 4 * 4096), nullptr) << "five pages";
}

} // namespace

TEST(acpi_boot, gsis_program_their_ioapic_pin_once)
{
	fw::firmware f;
	f.add(fw::fadt_qemu());
	f.add(fw::madt_qemu(1));
	boot(f);
	ASSERT_EQ(acpi_interrupt_model, 1);
	routed.clear();
	host_log.clear();
	EXPECT_EQ(acpi_register_gsi(11, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_HIGH), 11);
	EXPECT_EQ(acpi_register_gsi(11, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_LOW), 11);
	EXPECT_EQ(acpi_register_gsi(20, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 20);
	EXPECT_EQ(acpi_register_gsi(9, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_HIGH), 9); // the SCI's own
	EXPECT_EQ(acpi_register_gsi(40, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_HIGH), 40);
	EXPECT_EQ(routed, (std::vector<std::vector<int>>{{0, 11, 11, 1, 0}, {0, 20, 20, 1, 1}}));
	EXPECT_TRUE(has("No IOAPIC for GSI 40\n")) << host_log;
}
