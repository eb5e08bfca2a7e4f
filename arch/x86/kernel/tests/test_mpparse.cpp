// The multiprocessor table over hand-made tables: the floating pointer's
// checks, the configuration table's refusals, the entries recorded and the
// fallback when the firmware's table pointer is zero.
#include <asm/mpspec.h>
#include <quarn/string.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>

std::vector<int> lapics;
extern "C" {
int acpi_lapic, acpi_ioapic;
int disabled_cpu_count;
void mp_register_lapic(int id, u8 enabled) { lapics.push_back(id); }
void panic(const char *fmt, ...) { abort(); }
int bootmem_reserve(unsigned long, unsigned long, int) { return 0; }
}

namespace {

void seal(u8 *p, unsigned long len, unsigned long sum_at)
{
	p[sum_at] = 0;
	u8 s = 0;
	for (unsigned long i = 0; i < len; i++)
		s = (u8)(s + p[i]);
	p[sum_at] = (u8)-s;
}

intel_mp_floating pointer(u8 revision, u32 table = 0)
{
	intel_mp_floating f{};
	memcpy(f.mpf_signature, "_MP_", 4);
	f.mpf_physptr = table;
	f.mpf_length = 1;
	f.mpf_revision = revision;
	seal((u8 *)&f, 16, 10);
	return f;
}

// SeaBIOS's shape: processors, one ISA bus, IO-APIC 0 version 0x11, sources.
std::vector<u8> config_table(int cpus, u8 spec = 4, u32 lapic = 0xfee00000, bool good = true)
{
	std::vector<u8> t(sizeof(mp_config_table));
	auto *h = (mp_config_table *)t.data();
	memcpy(h->mpc_signature, "PCMP", 4);
	h->mpc_spec = (char)spec;
	memcpy(h->mpc_oem, "BOCHSCPU", 8);
	memcpy(h->mpc_productid, "0.1         ", 12);
	h->mpc_lapic = lapic;
	auto add = [&](const void *e, unsigned long n) { t.insert(t.end(), (const u8 *)e, (const u8 *)e + n); };
	for (int i = 0; i < cpus; i++) {
		mpc_config_processor p{MP_PROCESSOR, (u8)i, 0x14, (u8)(CPU_ENABLED | (i ? 0 : CPU_BOOTPROCESSOR)), 0, 0, {}};
		add(&p, sizeof(p));
	}
	mpc_config_bus bus{MP_BUS, 0, {'I', 'S', 'A', ' ', ' ', ' '}};
	add(&bus, sizeof(bus));
	mpc_config_ioapic io{MP_IOAPIC, 0, 0x11, MPC_APIC_USABLE, 0xfec00000};
	add(&io, sizeof(io));
	for (u8 irq = 0; irq < 16; irq++) {
		mpc_config_intsrc s{MP_INTSRC, mp_INT, 0, 0, irq, 0, (u8)(irq ? irq : 2)};
		add(&s, sizeof(s));
		if (irq == 3) // the firmware repeats one: recorded once
			add(&s, sizeof(s));
	}
	h = (mp_config_table *)t.data();
	h->mpc_length = (u16)t.size();
	seal(t.data(), t.size(), 7);
	if (!good)
		t[7] ^= 1;
	return t;
}

void reset()
{
	nr_ioapics = mp_irq_entries = mp_processors_registered = mp_config_found = 0;
	acpi_lapic = acpi_ioapic = 0;
	disabled_cpu_count = 0;
	mp_bus_not_pci[0] = 0;
	lapics.clear();
	host_log.clear();
}

bool has(const char *line) { return host_log.find(line) != std::string::npos; }

TEST(mpparse, floating_pointer_checks)
{
	struct row {
		const char *name;
		intel_mp_floating f;
		bool found;
	} rows[] = {
		{"revision_4", pointer(4), true},
		{"revision_1", pointer(1), true},
		{"revision_2_ignored", pointer(2), false},
	};
	for (row &r : rows) {
		alignas(16) u8 area[64] = {};
		memcpy(area + 32, &r.f, 16);
		EXPECT_EQ(mp_scan(area, sizeof(area)) != nullptr, r.found) << r.name;
		area[32 + 12] ^= 1; // checksum
		EXPECT_EQ(mp_scan(area, sizeof(area)), nullptr) << r.name;
	}
}

TEST(mpparse, seabios_table_gives_the_boot_lines)
{
	reset();
	std::vector<u8> t = config_table(4);
	ASSERT_EQ(mp_read_table((const mp_config_table *)t.data()), 1);
	EXPECT_TRUE(has("MPTABLE: OEM ID: BOCHSCPU\n")) << host_log;
	EXPECT_TRUE(has("Processor #0 (Bootup-CPU)\n<6>Processor #1\n")) << host_log;
	EXPECT_TRUE(has("I/O APIC #0 Version 17 at 0xFEC00000.\n")) << host_log;
	EXPECT_EQ(lapics, (std::vector<int>{0, 1, 2, 3}));
	EXPECT_EQ(mp_processors_registered, 4);
	EXPECT_EQ(nr_ioapics, 1);
	EXPECT_EQ(mp_irq_entries, 16);
	EXPECT_EQ(mp_irqs[0].mpc_dstirq, 2);
	EXPECT_EQ(mp_bus_not_pci[0] & 1, 1ul);
	EXPECT_EQ(local_apic_phys_addr, 0xfee00000u);
}

TEST(mpparse, bad_configuration_tables)
{
	struct row {
		const char *name;
		std::vector<u8> t;
		const char *line;
	} rows[] = {
		{"checksum", config_table(1, 4, 0xfee00000, false), "MPTABLE: checksum error!\n"},
		{"version", config_table(1, 2), "MPTABLE: bad table version (2)!!\n"},
		{"null_local_apic", config_table(1, 4, 0), "MPTABLE: null local APIC address!\n"},
	};
	for (row &r : rows) {
		reset();
		EXPECT_EQ(mp_read_table((const mp_config_table *)r.t.data()), 0) << r.name;
		EXPECT_TRUE(has(r.line)) << r.name << "\n" << host_log;
		EXPECT_EQ(mp_processors_registered, 0) << r.name;
	}
}

TEST(mpparse, unknown_entry_type_keeps_what_came_before)
{
	reset();
	std::vector<u8> t = config_table(2);
	t.push_back(7);
	t.push_back(0);
	((mp_config_table *)t.data())->mpc_length = (u16)t.size();
	seal(t.data(), t.size(), 7);
	EXPECT_EQ(mp_read_table((const mp_config_table *)t.data()), 1);
	EXPECT_TRUE(has("Your mptable is wrong, contact your HW vendor!\n")) << host_log;
	EXPECT_EQ(mp_processors_registered, 2);
}

TEST(mpparse, zero_table_pointer_disables_smp_not_fatal)
{
	reset();
	intel_mp_floating f = pointer(4, 0);
	mp_floating_pointer = &f;
	mp_config_found = 1;
	mp_read_config();
	EXPECT_TRUE(has("Intel MultiProcessor Specification v1.4\n")) << host_log;
	EXPECT_TRUE(has("BIOS bug, MP table errors detected!...\n<3>... disabling SMP support. (tell your hw vendor)\n"))
		<< host_log;
	EXPECT_EQ(mp_config_found, 0);
	mp_floating_pointer = nullptr;
}

TEST(mpparse, acpi_gave_everything)
{
	reset();
	acpi_lapic = acpi_ioapic = 1;
	intel_mp_floating f = pointer(4, 0);
	mp_floating_pointer = &f;
	mp_read_config();
	EXPECT_EQ(host_log, "<6>Using ACPI (MADT) for SMP configuration information\n");
	mp_floating_pointer = nullptr;
}

} // namespace
