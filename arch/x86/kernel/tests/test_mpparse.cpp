// The multiprocessor table over hand-made tables: the floating pointer's
// checks, the configuration table's refusals, the entries recorded and the
// fallback when the firmware's table pointer is zero.
#include <asm/mpspec.h>
#include <asm/io_apic.h>
#include <quarn/string.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <map>
#include <vector>
#include <asm/processor.h>

std::vector<int> lapics;
// Contents of the fake I/O ports. A port without an entry reads 0xff through host_inb, as an
// undriven bus would.
std::map<u16, u8> ports;
extern "C" {
struct cpu_info boot_cpu_data;
u8 host_inb(u16 port) { return ports.count(port) ? ports[port] : 0xff; }
u64 reserved_size;
// Records the size asked for and hands out one fixed address. No memory lies behind 0x9e000; tests
// only compare the number.
u64 e820_early_reserve(u64 start, u64 size, u64 align)
{
	reserved_size = size;
	return 0x9e000;
}
int acpi_lapic, acpi_ioapic;
void mp_register_lapic(int id, u8 enabled) { lapics.push_back(id); }
void panic(const char *fmt, ...) { abort(); }
int bootmem_reserve(unsigned long, unsigned long, int) { return 0; }
}

namespace {

// Sets the checksum byte so that all len bytes add up to 0 modulo 256. The byte is zeroed first,
// so a structure can be sealed again after an edit. If the others add up to 0x1f3, s is 0xf3 and
// 0x0d is stored.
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
	// The length counts units of 16 bytes, which is why the checksum covers 16.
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
	// Appending can move the vector's storage, after which a header pointer taken earlier is
	// stale.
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
		// IRQ 0 is wired to pin 2, the others to the pin of their own number.
		mpc_config_intsrc s{MP_INTSRC, mp_INT, 0, 0, irq, 0, (u8)(irq ? irq : 2)};
		add(&s, sizeof(s));
		if (irq == 3) // the firmware repeats one: recorded once
			add(&s, sizeof(s));
	}
	// The header is fetched again because the entries added above may have moved it. The length
	// goes in before the checksum, which covers it.
	h = (mp_config_table *)t.data();
	h->mpc_length = (u16)t.size();
	seal(t.data(), t.size(), 7);
	// Flipping one bit of the checksum byte changes the sum, so it can no longer be 0.
	if (!good)
		t[7] ^= 1;
	return t;
}

// Returns the parser's counters and flags to their boot state. Old mp_irqs records stay in place
// but lie beyond the zeroed count. mp_floating_pointer and the options for rewriting are not
// reset; the tests that set them put them back.
void reset()
{
	memset(mp_ioapics, 0, sizeof(mp_ioapics));
	ports.clear();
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
	// Scanning goes in 16-byte steps, so the area is aligned and the structure put at offset 32,
	// where the scan has to advance to find it.
	for (row &r : rows) {
		alignas(16) u8 area[64] = {};
		memcpy(area + 32, &r.f, 16);
		EXPECT_EQ(mp_scan(area, sizeof(area)) != nullptr, r.found) << r.name;
		// A bit is flipped in a byte other than the checksum itself, so the structure still looks
		// right but no longer adds up to 0.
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
	// The table holds 17 interrupt entries, as IRQ 3 appears twice; the repeat is not recorded.
	EXPECT_EQ(mp_irq_entries, 16);
	EXPECT_EQ(mp_irqs[0].mpc_dstirq, 2);
	EXPECT_EQ(mp_bus_not_pci[0] & 1, 1ul);
	EXPECT_EQ(local_apic_phys_addr, 0xfee00000u);
}

// Each row breaks one thing and is otherwise valid, so the expected message names the cause. The
// refusal comes before the first entry is taken, hence no processors.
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
	// Type 7 has no known size, so the parser cannot step over it and stops there. The table still
	// counts as read, and the entries before it stay. Length and checksum are redone so that the
	// new bytes are reached at all.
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
	// Set as if a scan had found the pointer; the failed read must take it back to 0.
	mp_config_found = 1;
	mp_read_config();
	EXPECT_TRUE(has("Intel MultiProcessor Specification v1.4\n")) << host_log;
	EXPECT_TRUE(has("BIOS bug, MP table errors detected!...\n<3>... disabling SMP support. (tell your hw vendor)\n"))
		<< host_log;
	EXPECT_EQ(mp_config_found, 0);
	// f lives on this stack frame, so the global must not keep pointing at it.
	mp_floating_pointer = nullptr;
}

TEST(mpparse, acpi_gave_everything)
{
	reset();
	acpi_lapic = acpi_ioapic = 1;
	intel_mp_floating f = pointer(4, 0);
	mp_floating_pointer = &f;
	mp_read_config();
	// The whole log is compared: the zero table pointer would have produced error lines had the
	// structure been looked at.
	EXPECT_EQ(host_log, "<6>Using ACPI (MADT) for SMP configuration information\n");
	mp_floating_pointer = nullptr;
}

// A non-zero type in the first feature byte selects a standard configuration in place of a table.
// The change alters the sum, so the structure is sealed again.
intel_mp_floating default_pointer(u8 type)
{
	intel_mp_floating f = pointer(4);
	f.mpf_feature1 = type;
	seal((u8 *)&f, 16, 10);
	return f;
}

// Returns the first recorded source for the bus IRQ, or null. The type matters because the timer
// and the 8259A's ExtINT source both have bus IRQ 0.
const mpc_config_intsrc *source_for(int bus_irq, int type = mp_INT)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].mpc_srcbusirq == bus_irq && mp_irqs[i].mpc_irqtype == type)
			return &mp_irqs[i];
	return nullptr;
}

// The standard configurations: two processors, one IO-APIC, the buses and
// the ISA sources each implies.
TEST(mpparse, default_configurations)
{
	// Sixteen sources are the 15 ISA lines without IRQ 2 plus one ExtINT. Configuration 2 also
	// lacks IRQs 0 and 13, which leaves 14.
	const struct {
		u8 type;
		u8 version;
		bool isa, pci;
		int sources;
		const char *line;
	} rows[] = {
		{1, 1, true, false, 16, nullptr},
		{2, 1, false, false, 14, "Unknown bustype EISA   - ignoring\n"},
		{3, 1, false, false, 16, "Unknown bustype EISA   - ignoring\n"},
		{4, 1, false, false, 16, "Unknown bustype MCA    - ignoring\n"},
		{5, 0x10, true, true, 16, "ISA/PCI bus type with no IRQ information... falling back to ELCR\n"},
		{6, 0x10, false, true, 16, "Unknown bustype EISA   - ignoring\n"},
		{7, 0x10, false, true, 16, "Unknown bustype MCA    - ignoring\n"},
		{9, 0x10, true, true, 16, "<3>???\nUnknown standard configuration 9\n"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE((int)r.type);
		reset();
		// From the zero that reset() leaves, bus 1 would pass for PCI even in configurations that
		// have no such bus.
		mp_bus_not_pci[0] = 2; // bus 1 starts out not PCI
		// Zero in both registers marks no IRQ as level-triggered, so the flags checked below stay
		// 0.
		ports = {{0x4d0, 0}, {0x4d1, 0}};
		intel_mp_floating f = default_pointer(r.type);
		mp_floating_pointer = &f;
		mp_read_config();
		mp_floating_pointer = nullptr;
		std::string line = "Default MP configuration #" + std::to_string(r.type) + "\n";
		EXPECT_TRUE(has(line.c_str())) << host_log;
		EXPECT_TRUE(has("<6>Processors: 2\n")) << host_log;
		if (r.line) {
			EXPECT_TRUE(has(r.line)) << host_log;
		}
		EXPECT_EQ(lapics, (std::vector<int>{0, 1}));
		EXPECT_EQ(local_apic_phys_addr, 0xfee00000u);
		ASSERT_EQ(nr_ioapics, 1);
		EXPECT_EQ(mp_ioapics[0].mpc_apicid, 2);
		EXPECT_EQ(mp_ioapics[0].mpc_apicver, r.version);
		EXPECT_EQ(mp_ioapics[0].mpc_apicaddr, 0xfec00000u);
		// A set bit means the bus is not PCI: bit 0 must be set for ISA, bit 1 must have been
		// cleared for PCI.
		EXPECT_EQ((mp_bus_not_pci[0] & 1) != 0, r.isa);
		EXPECT_EQ((mp_bus_not_pci[0] & 2) == 0, r.pci);
		EXPECT_EQ(mp_irq_entries, r.sources);
		EXPECT_EQ(source_for(2), nullptr);
		if (r.type == 2) { // no timer and no IRQ 13 in configuration 2
			EXPECT_EQ(source_for(0), nullptr);
			EXPECT_EQ(source_for(13), nullptr);
		} else {
			ASSERT_NE(source_for(0), nullptr);
			EXPECT_EQ(source_for(0)->mpc_dstirq, 2);
		}
		ASSERT_NE(source_for(0, mp_ExtINT), nullptr);
		EXPECT_EQ(source_for(0, mp_ExtINT)->mpc_dstirq, 0);
		for (int i = 0; i < mp_irq_entries; i++) {
			EXPECT_EQ(mp_irqs[i].mpc_dstapic, 2);
			EXPECT_EQ(mp_irqs[i].mpc_irqflag, 0);
			if (mp_irqs[i].mpc_irqtype == mp_INT && mp_irqs[i].mpc_srcbusirq) {
				EXPECT_EQ(mp_irqs[i].mpc_dstirq, mp_irqs[i].mpc_srcbusirq);
			}
		}
	}
}

// Configuration 5 takes the trigger modes from the edge/level registers,
// unless they mark an IRQ that is always edge-triggered.
TEST(mpparse, elcr_gives_level_sources_in_configuration_5)
{
	// One bit per IRQ, the high port starting at IRQ 8: 0x20 marks IRQ 5 and 0x0e marks 9, 10 and
	// 11. The invalid rows add IRQ 1 (0x22) or IRQ 13 (0x2e), and then neither register is used.
	// Configuration 6 does not consult them.
	const struct {
		u8 type;
		u8 low, high; // ports 0x4d0 and 0x4d1
		bool used;
		const char *line;
	} rows[] = {
		{5, 0x20, 0x0e, true, "<6>Using ELCR to identify PCI interrupts\n"},
		{5, 0x22, 0x0e, false, "<3>ELCR contains invalid data... not using ELCR\n"},
		{5, 0x20, 0x2e, false, "<3>ELCR contains invalid data... not using ELCR\n"},
		{6, 0x20, 0x0e, false, nullptr},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << (int)r.type << " " << (int)r.low << " " << (int)r.high);
		reset();
		ports = {{0x4d0, r.low}, {0x4d1, r.high}};
		EXPECT_EQ(elcr_trigger(5), (r.low >> 5) & 1);
		EXPECT_EQ(elcr_trigger(9), (r.high >> 1) & 1);
		intel_mp_floating f = default_pointer(r.type);
		mp_floating_pointer = &f;
		mp_read_config();
		mp_floating_pointer = nullptr;
		if (r.line) {
			EXPECT_TRUE(has(r.line)) << host_log;
		}
		if (r.type != 5) {
			EXPECT_FALSE(has("ELCR")) << host_log;
		}
		// The flag 13 is 3 << 2 | 1: trigger 3, level, and polarity 1, active high.
		for (int irq : {5, 9, 10, 11})
			EXPECT_EQ(source_for(irq)->mpc_irqflag, r.used ? 13 : 0) << irq;
		for (int irq : {1, 3, 4, 12, 14})
			EXPECT_EQ(source_for(irq)->mpc_irqflag, 0) << irq;
	}
}

TEST(mpparse, table_without_interrupt_entries_gets_the_isa_defaults)
{
	reset();
	// Cutting the table after the IO-APIC drops the interrupt entries; the 16 bytes are the bus
	// and the IO-APIC entry at 8 each.
	std::vector<u8> t = config_table(2);
	// The header, the processors, the bus and the IO-APIC only.
	t.resize(sizeof(mp_config_table) + 2 * sizeof(mpc_config_processor) + 16);
	((mp_config_table *)t.data())->mpc_length = (u16)t.size();
	seal(t.data(), t.size(), 7);
	// Stands for physical memory: with host_page_offset at its start, physical address 0x1000 is
	// the table. The address cannot be 0, which would mean no table.
	std::vector<u8> memory(0x2000);
	memcpy(memory.data() + 0x1000, t.data(), t.size());
	unsigned long saved = host_page_offset;
	host_page_offset = (unsigned long)memory.data();
	intel_mp_floating f = pointer(4, 0x1000);
	mp_floating_pointer = &f;
	mp_read_config();
	// Put back before the ASSERT below, which can leave the test early.
	host_page_offset = saved;
	mp_floating_pointer = nullptr;
	EXPECT_TRUE(has("<3>BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n"))
		<< host_log;
	EXPECT_TRUE(has("<6>Processors: 2\n")) << host_log;
	EXPECT_EQ(mp_irq_entries, 16);
	ASSERT_NE(source_for(0), nullptr);
	EXPECT_EQ(source_for(0)->mpc_dstirq, 2);
	EXPECT_EQ(source_for(0)->mpc_dstapic, 0); // the table's IO-APIC
	EXPECT_EQ(mp_bus_not_pci[0] & 1, 1ul);
}

// A table whose PCI entries (level, active low) are rewritten with the
// routing recorded: matched entries take it, one without a match takes a
// recorded source nobody claimed, and what is left is appended while the
// new area has room.
struct rewrite : ::testing::Test {
	std::vector<u8> table;
	// The rewrite gets the table by pointer, so this address is only there to be seen replaced or
	// kept.
	intel_mp_floating f = pointer(4, 0xf1000);
	alignas(16) u8 area[4096] = {};

	void SetUp() override
	{
		reset();
		table = config_table(1);
		auto add = [&](const mpc_config_intsrc &s) {
			table.insert(table.end(), (const u8 *)&s, (const u8 *)&s + sizeof(s));
		};
		// The firmware's guesses for three PCI slots.
		add({MP_INTSRC, mp_INT, 0xf, 1, 0x04, 0, 0x10});
		// The bus IRQ is slot << 2 | pin, so 0x04, 0x08 and 0x0c are INTA of slots 1, 2 and 3.
		add({MP_INTSRC, mp_INT, 0xf, 1, 0x08, 0, 0x11});
		add({MP_INTSRC, mp_INT, 0xf, 1, 0x0c, 0, 0x12});
		((mp_config_table *)table.data())->mpc_length = (u16)table.size();
		seal(table.data(), table.size(), 7);
		// What the kernel found: slots 1 and 2 routed elsewhere, slot 3
		// unknown, two more sources.
		const mpc_config_intsrc found[] = {
		    {MP_INTSRC, mp_INT, 0xf, 1, 0x04, 0, 0x17}, {MP_INTSRC, mp_INT, 0xf, 1, 0x08, 0, 0x16},
		    {MP_INTSRC, mp_INT, 0xf, 1, 0x10, 0, 0x15}, {MP_INTSRC, mp_INT, 0xf, 1, 0x14, 0, 0x14},
		    {MP_INTSRC, mp_INT, 0x0, 0, 0x09, 0, 0x09}, // ISA: never written out
		};
		for (const auto &s : found)
			mp_add_irq_source(&s);
		// Drops what building the fixture logged, so tests see only the rewrite's messages.
		host_log.clear();
	}
	const mp_config_table *result(bool in_area) const
	{
		return (const mp_config_table *)(in_area ? area : table.data());
	}
	// Walks the entries as the parser does, a processor taking 20 bytes and the other types 8, and
	// copies out the interrupt sources with flag 0xf. The ISA sources have flag 0 and are left
	// out.
	std::vector<mpc_config_intsrc> routed(const mp_config_table *mpc) const
	{
		std::vector<mpc_config_intsrc> out;
		const u8 *p = (const u8 *)mpc + sizeof(*mpc), *end = (const u8 *)mpc + mpc->mpc_length;
		for (; p < end; p += *p == MP_PROCESSOR ? 20 : 8)
			if (*p == MP_INTSRC && ((const mpc_config_intsrc *)p)->mpc_irqflag == 0xf)
				out.push_back(*(const mpc_config_intsrc *)p);
		return out;
	}
	static int sum(const void *p, unsigned long n)
	{
		u8 s = 0;
		for (unsigned long i = 0; i < n; i++)
			s = (u8)(s + ((const u8 *)p)[i]);
		return s;
	}
};

TEST_F(rewrite, into_a_new_area_with_room)
{
	mp_new_length = sizeof(area);
	u16 old_length = result(false)->mpc_length;
	mp_rewrite_table(&f, (mp_config_table *)table.data(), area, 0x9e000);
	const mp_config_table *mpc = result(true);
	EXPECT_EQ(f.mpf_physptr, 0x9e000u);
	EXPECT_EQ(sum(&f, 16), 0);
	EXPECT_EQ(sum(mpc, mpc->mpc_length), 0);
	// Growth by one 8-byte entry: of the four PCI sources found, two match a slot, one takes over
	// the unmatched entry for 0x0c and one is appended.
	EXPECT_EQ(mpc->mpc_length, old_length + 8);
	std::vector<mpc_config_intsrc> r = routed(mpc);
	ASSERT_EQ(r.size(), 4u);
	EXPECT_EQ(r[0].mpc_dstirq, 0x17);
	EXPECT_EQ(r[1].mpc_dstirq, 0x16);
	// The unmatched slot took the last unclaimed source, the other one was
	// appended.
	EXPECT_EQ(r[2].mpc_srcbusirq, 0x10);
	EXPECT_EQ(r[2].mpc_dstirq, 0x15);
	EXPECT_EQ(r[3].mpc_srcbusirq, 0x14);
	EXPECT_TRUE(has("<6>*NEW* found ")) << host_log;
	EXPECT_TRUE(has("No spare slots, try to append..., new mpc_length")) << host_log;
	EXPECT_TRUE(has("<6>OLD Int: type 0, pol 3, trig 3, bus 01, IRQ 04, APIC ID 0, APIC INT 10\n")) << host_log;
	EXPECT_TRUE(has("<6>NEW Int: type 0, pol 3, trig 3, bus 01, IRQ 04, APIC ID 0, APIC INT 17\n")) << host_log;
	// The firmware's own copy is left as it was.
	EXPECT_EQ(routed(result(false))[0].mpc_dstirq, 0x10);
}

TEST_F(rewrite, new_area_too_small_for_the_appended_entry)
{
	// Four spare bytes: the old table fits in the new area, but one more 8-byte entry does not.
	// The copy must then keep its old length and a valid checksum.
	mp_new_length = result(false)->mpc_length + 4;
	mp_rewrite_table(&f, (mp_config_table *)table.data(), area, 0x9e000);
	const mp_config_table *mpc = result(true);
	EXPECT_TRUE(has("<3>mpc_new_length")) << host_log;
	EXPECT_TRUE(has(" is too small\n")) << host_log;
	EXPECT_EQ(mpc->mpc_length, result(false)->mpc_length);
	EXPECT_EQ(sum(mpc, mpc->mpc_length), 0);
	// reset() does not restore this length, so the next test would inherit it.
	mp_new_length = 4096;
}

TEST_F(rewrite, table_longer_than_the_area_is_rewritten_in_place)
{
	// Shorter than the table itself, so the new area cannot be used and the floating pointer keeps
	// its address.
	mp_new_length = 16;
	u16 old_length = result(false)->mpc_length;
	mp_rewrite_table(&f, (mp_config_table *)table.data(), area, 0x9e000);
	EXPECT_TRUE(has("<6>mpc_new_length is 16, please use alloc_mptable=8k\n<6>use in-positon replacing\n"))
		<< host_log;
	EXPECT_EQ(f.mpf_physptr, 0xf1000u);
	const mp_config_table *mpc = result(false);
	// Nothing is written past the firmware's table.
	EXPECT_EQ(mpc->mpc_length, old_length);
	EXPECT_EQ(sum(mpc, mpc->mpc_length), 0);
	std::vector<mpc_config_intsrc> r = routed(mpc);
	// No entry can be appended in place, so the source for 0x14 is left out.
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r[0].mpc_dstirq, 0x17);
	EXPECT_EQ(r[2].mpc_dstirq, 0x15);
	mp_new_length = 4096;
}

// Reserving an area takes both switches: update_mptable alone turns on the rewrite, while
// alloc_mptable turns on the rewrite and the new area together.
TEST(mpparse, rewrite_options_and_the_reserved_area)
{
	mp_update_enabled = mp_alloc_new = 0;
	mp_new_phys = 0;
	mp_reserve_new_table();
	EXPECT_EQ(mp_new_phys, 0u);
	EXPECT_EQ(update_mptable_setup(nullptr), 0);
	EXPECT_TRUE(mp_update_enabled && !mp_alloc_new);
	mp_reserve_new_table();
	EXPECT_EQ(mp_new_phys, 0u); // only a rewrite in place
	char size[] = "8k";
	EXPECT_EQ(alloc_mptable_setup(size), 0);
	EXPECT_TRUE(mp_update_enabled && mp_alloc_new);
	EXPECT_EQ(mp_new_length, 8192u);
	mp_reserve_new_table();
	EXPECT_EQ(mp_new_phys, 0x9e000u);
	EXPECT_EQ(reserved_size, 8192u);
	EXPECT_EQ(alloc_mptable_setup(nullptr), 0);
	EXPECT_EQ(mp_new_length, 8192u); // no size: kept
	// These globals outlive the test and reset() does not cover them.
	mp_update_enabled = mp_alloc_new = 0;
	mp_new_phys = 0;
	mp_new_length = 4096;
}

} // namespace
