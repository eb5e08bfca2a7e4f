// The table layer over tables in host memory: the root pointer's search,
// checksums, instances, and the entry walks with their limits and their
// refusals of malformed entries.
#include <quarn/acpi.h>
#include <quarn/acpi_ns.h>
#include <quarn/errno.h>
#include "host_shims.h"
#include "acpi_fixture.h"
#include <gtest/gtest.h>
#include <iomanip>
#include <sstream>

namespace {

// Builds firmware images in host memory and checks what the table layer finds, refuses and logs.
// The usual order is to add tables to a fw::firmware, call install() for the root pointer's
// address, pass that to acpi_table_install(), and then look tables up or walk their entries. The
// walk callbacks share seen_types and seen_tables, which tests that check them reset first. One
// test scans for the root pointer directly, and the last prints single MADT entries without any
// installed table.
std::vector<int> seen_types;
// Returning 0 lets the walk go on to the next entry.
int record_entry(acpi_subtable_header *e, const unsigned long)
{
	seen_types.push_back(e->type);
	return 0;
}
// A nonzero result ends the walk, which then reports -EINVAL.
int refuse_entry(acpi_subtable_header *, const unsigned long) { return 1; }
int seen_tables;
int count_table(acpi_table_header *) { return ++seen_tables, 0; }

TEST(acpi_tables, rsdp_found_on_16_byte_boundary_with_good_checksum)
{
	fw::firmware f;
	f.install();
	// Aligned so that the offset alone decides: 8 is off the 16-byte boundary, 64 is on it.
	alignas(16) u8 area[256] = {};
	memcpy(area + 8, &f.rsdp, sizeof(f.rsdp)); // off the boundary: not seen
	EXPECT_EQ(acpi_scan_rsdp(area, sizeof(area)), nullptr);
	memcpy(area + 64, &f.rsdp, sizeof(f.rsdp));
	EXPECT_EQ((const u8 *)acpi_scan_rsdp(area, sizeof(area)), area + 64);
	area[64 + 8] ^= 1; // first checksum broken
	EXPECT_EQ(acpi_scan_rsdp(area, sizeof(area)), nullptr);
	// A second XOR with 1 restores the byte, so the next check meets one broken checksum, not two.
	area[64 + 8] ^= 1;
	// Offset 33 lies past the 20 bytes that the first checksum covers, so that one still holds and
	// only the sum over the whole structure fails.
	area[64 + 33] ^= 1; // extended checksum broken
	EXPECT_EQ(acpi_scan_rsdp(area, sizeof(area)), nullptr);
}

TEST(acpi_tables, table_with_bad_checksum_is_ignored_with_warning)
{
	fw::firmware f;
	f.add(fw::madt_qemu());
	fw::table bad = fw::hpet_qemu();
	bad.seal(false);
	f.add(std::move(bad), true);
	unsigned long rsdp = f.install();
	host_log.clear();
	ASSERT_EQ(acpi_table_install(rsdp), 0);
	EXPECT_NE(host_log.find("ACPI: HPET at 0x"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("has a bad checksum, ignored"), std::string::npos) << host_log;
	EXPECT_EQ(acpi_get_table("HPET", 0), nullptr);
	EXPECT_NE(acpi_get_table("APIC", 0), nullptr);
	// An ignored table counts as absent: the result is 1, the same as for a table that was never
	// listed.
	EXPECT_EQ(acpi_table_parse_by_id("HPET", count_table), 1);
}

TEST(acpi_tables, bad_root_pointer_or_root_table_installs_nothing)
{
	fw::firmware f;
	f.add(fw::madt_qemu());
	unsigned long rsdp = f.install();
	// The image is altered in place after install(), whose address is used again for both
	// attempts.
	f.rsdp.checksum ^= 1;
	EXPECT_EQ(acpi_table_install(rsdp), -ENODEV);
	EXPECT_EQ(acpi_get_table("APIC", 0), nullptr);
	// The root pointer is repaired first, so the second failure can come only from the root table.
	f.rsdp.checksum ^= 1;
	// Byte 9 of a table header is its checksum.
	f.root.bytes[9] ^= 1;
	EXPECT_EQ(acpi_table_install(rsdp), -ENODEV);
	EXPECT_EQ(acpi_get_table("APIC", 0), nullptr);
}

// Three results are told apart: -EINVAL without a handler, 0 when the table was handed over, 1
// when it is absent. The final count of 1 shows that only the middle call reached the handler.
TEST(acpi_tables, parse_by_id_needs_handler_and_reports_absence)
{
	fw::firmware f;
	f.add(fw::madt_qemu());
	ASSERT_EQ(acpi_table_install(f.install()), 0);
	seen_tables = 0;
	EXPECT_EQ(acpi_table_parse_by_id("APIC", nullptr), -EINVAL);
	EXPECT_EQ(acpi_table_parse_by_id("APIC", count_table), 0);
	EXPECT_EQ(acpi_table_parse_by_id("SRAT", count_table), 1);
	EXPECT_EQ(seen_tables, 1);
}

TEST(acpi_tables, walk_limits_and_ignored_count)
{
	fw::firmware f;
	// Twenty LAPIC entries and one IOAPIC entry, so a walk must also pick by type.
	fw::table t("APIC", ACPI_MADT_HEADER_SIZE);
	for (int i = 0; i < 20; i++)
		t.add(fw::lapic((u8)i, (u8)i));
	t.add(fw::ioapic(0, 0xfec00000, 0));
	f.add(std::move(t));
	ASSERT_EQ(acpi_table_install(f.install()), 0);
	seen_types.clear();
	host_log.clear();
	// The result counts the entries found, not those handled: with a limit of 16 the callback runs
	// 16 times, 4 are logged as ignored, and 20 is returned.
	EXPECT_EQ(acpi_table_parse_madt_entries(ACPI_MADT_TYPE_LOCAL_APIC, record_entry, 16), 20);
	EXPECT_EQ(seen_types.size(), 16u);
	EXPECT_NE(host_log.find("ACPI: [APIC:0x00] ignored 4 entries of 20 found\n"), std::string::npos) << host_log;
	host_log.clear();
	// A limit of 0 means no limit, so nothing is logged as ignored.
	EXPECT_EQ(acpi_table_parse_madt_entries(ACPI_MADT_TYPE_IO_APIC, record_entry, 0), 1);
	EXPECT_EQ(host_log, "");
	EXPECT_EQ(acpi_table_parse_madt_entries(ACPI_MADT_TYPE_LOCAL_APIC, refuse_entry, 0), -EINVAL);
	EXPECT_EQ(acpi_table_parse_madt_entries(ACPI_MADT_TYPE_LOCAL_APIC, nullptr, 0), -EINVAL);
	// A walk over an absent table gives -ENODEV, unlike acpi_table_parse_by_id, which gives 1.
	EXPECT_EQ(acpi_table_walk_entries("SRAT", 48, 0, record_entry, 0), -ENODEV);
	EXPECT_NE(host_log.find("ACPI: SRAT not present\n"), std::string::npos) << host_log;
}

TEST(acpi_tables, malformed_entries_end_walk_with_einval)
{
	// Each tail follows two good entries and starts with type and length. Length 0 would never
	// move the walk on; length 12 runs past the end, as 8 bytes are left; a single byte cannot
	// hold type and length, so the walk ends normally with 2; the last tail is a third good entry.
	struct row {
		const char *name;
		std::vector<u8> tail;
		int expect;
	} rows[] = {
		{"zero_entry_length_does_not_loop", {0, 0, 1, 2}, -EINVAL},
		{"entry_past_table_end", {0, 12, 1, 1, 1, 0, 0, 0}, -EINVAL},
		{"one_trailing_byte_is_not_an_entry", {0}, 2},
		{"well_formed", {0, 8, 1, 1, 1, 0, 0, 0}, 3},
	};
	for (const row &r : rows) {
		fw::firmware f;
		fw::table t("APIC", ACPI_MADT_HEADER_SIZE);
		t.add(fw::lapic(0, 0));
		t.add(fw::lapic(1, 1));
		t.add(r.tail);
		f.add(std::move(t));
		ASSERT_EQ(acpi_table_install(f.install()), 0);
		EXPECT_EQ(acpi_table_parse_madt_entries(ACPI_MADT_TYPE_LOCAL_APIC, record_entry, 0), r.expect) << r.name;
	}
}

TEST(acpi_tables, second_madt_warns_and_instance_chooses)
{
	fw::firmware f;
	// The two MADTs have 1 and 3 LAPIC entries, so the count returned by a walk tells which one
	// was used.
	f.add(fw::madt_qemu(1));
	f.add(fw::madt_qemu(3));
	ASSERT_EQ(acpi_table_install(f.install()), 0);
	host_log.clear();
	// Instances count from 1, so 2 is the second MADT and the walk finds 3 entries; the 0 set
	// further down takes the first and finds 1.
	acpi_apic_instance = 2;
	acpi_check_madt_instances();
	EXPECT_EQ(acpi_apic_instance, 2);
	EXPECT_NE(host_log.find("ACPI: BIOS bug: multiple APIC/MADT found, using 2\n"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("\"acpi_apic_instance=0\""), std::string::npos) << host_log;
	EXPECT_EQ(acpi_table_parse_madt_entries(ACPI_MADT_TYPE_LOCAL_APIC, record_entry, 0), 3);
	acpi_apic_instance = 0;
	EXPECT_EQ(acpi_table_parse_madt_entries(ACPI_MADT_TYPE_LOCAL_APIC, record_entry, 0), 1);

	fw::firmware one;
	one.add(fw::madt_qemu(1));
	ASSERT_EQ(acpi_table_install(one.install()), 0);
	// With one MADT there is no second to choose: the check must put the setting back to 0, and
	// without a warning.
	acpi_apic_instance = 2;
	host_log.clear();
	acpi_check_madt_instances();
	EXPECT_EQ(acpi_apic_instance, 0);
	EXPECT_EQ(host_log, "");
}

TEST(acpi_tables, blacklist_revision_predicate)
{
	// The revision is an upper bound: 0x20010313 and the one below it match, 0x20010314 does not.
	// The fourth row differs from the first only in its table id. Ids are padded with spaces to
	// the fixed widths of 6 and 8.
	struct row {
		const char *oem, *table_id;
		u32 revision;
		int expect;
	} rows[] = {
		{"SONY  ", "U0      ", 0x20010313, 1},
		{"SONY  ", "U0      ", 0x20010312, 1},
		{"SONY  ", "U0      ", 0x20010314, 0},
		{"SONY  ", "U1      ", 0x20010313, 0},
		{"BOCHS ", "BXPCDSDT", 1, 0},
	};
	for (const row &r : rows) {
		fw::firmware f;
		fw::table dsdt("DSDT", sizeof(acpi_table_header), 1, r.oem, r.table_id, r.revision);
		dsdt.seal();
		// Host addresses do not fit the FADT's 32-bit pointer: the root lists it.
		f.add(std::move(dsdt), true);
		f.add(fw::fadt_qemu());
		ASSERT_EQ(acpi_table_install(f.install()), 0);
		host_log.clear();
		EXPECT_EQ(acpi_check_blacklist(), r.expect) << r.oem << r.table_id << std::hex << r.revision;
		if (r.expect) {
			EXPECT_NE(host_log.find("ACPI: Reason: ACPI driver problem. This is a non-recoverable error\n"),
				  std::string::npos)
				<< host_log;
		}
	}
}

// More tables than slots: every one past the last slot is named, none is
// passed over in silence (the root list used to be cut at the slot count).
TEST(acpi_tables, ssdt_dropped_with_table_list_full_is_named)
{
	fw::firmware f;
	// Has to stay above ACPI_MAX_TABLES; otherwise no table is dropped and the checks below pass
	// without testing that.
	const int ssdts = 200;
	// Gives exactly 8 characters, the width of oem_table_id: 42 becomes T0000042.
	auto id_of = [](int i) {
		std::ostringstream o;
		o << "T" << std::setw(7) << std::setfill('0') << i;
		return o.str();
	};
	for (int i = 0; i < ssdts; i++)
		f.add(fw::table("SSDT", sizeof(acpi_table_header), 1, "QUARN ", id_of(i).c_str()));
	host_log.clear();
	ASSERT_EQ(acpi_table_install(f.install()), 0);
	for (int i = 0; i < ssdts; i++) {
		std::ostringstream line;
		line << "ACPI: SSDT QUARN  " << id_of(i) << " at 0x" << std::hex << (unsigned long)f.tables[i].bytes.data()
		     << " dropped, table list full\n";
		bool dropped = host_log.find(line.str()) != std::string::npos;
		// Holds both ways: tables up to the last slot must not be named as dropped, the others
		// must.
		EXPECT_EQ(dropped, i >= ACPI_MAX_TABLES) << line.str() << host_log;
		// Instances count from 1, so the table added at index i is number i + 1.
		acpi_table_header *t = acpi_get_table("SSDT", i + 1);
		EXPECT_EQ(t != nullptr, i < ACPI_MAX_TABLES) << i;
		if (t) {
			// The id fills its field with no terminating zero, so the length is given.
			EXPECT_EQ(std::string(t->oem_table_id, 8), id_of(i)) << i;
		}
		acpi_put_table(t);
	}
}

// Once moved to the heap the list keeps what it had and takes more tables
// than the boot-time slots held; it moves only once.
TEST(acpi_tables, reallocated_table_list_keeps_tables_and_grows)
{
	fw::firmware f;
	const int ssdts = 200;
	for (int i = 0; i < ssdts; i++)
		f.add(fw::table("SSDT", sizeof(acpi_table_header), 1, "QUARN ", "GROW    "));
	// Kept because the same image is installed twice, first into the boot-time slots and later
	// into the heap list.
	unsigned long root = f.install();
	ASSERT_EQ(acpi_table_install(root), 0);
	ASSERT_EQ(acpi_reallocate_root_table(), (acpi_status)AE_OK);
	EXPECT_EQ(acpi_reallocate_root_table(), (acpi_status)AE_SUPPORT);
	// Moving the list does not bring back tables dropped before it: the last one that had a slot
	// is there, the next is not.
	acpi_table_header *last = acpi_get_table("SSDT", ACPI_MAX_TABLES);
	EXPECT_NE(last, nullptr);
	acpi_put_table(last);
	EXPECT_EQ(acpi_get_table("SSDT", ACPI_MAX_TABLES + 1), nullptr);

	// After a reset the list can be moved again. This time that comes before the install, so all
	// 200 tables must find room.
	acpi_table_reset();
	ASSERT_EQ(acpi_reallocate_root_table(), (acpi_status)AE_OK);
	host_log.clear();
	ASSERT_EQ(acpi_table_install(root), 0);
	EXPECT_EQ(host_log.find("table list full"), std::string::npos) << host_log;
	for (int i = 1; i <= ssdts; i++) {
		acpi_table_header *t = acpi_get_table("SSDT", i);
		EXPECT_NE(t, nullptr) << i;
		acpi_put_table(t);
	}
	// The list refers to tables owned by f, which is about to be destroyed.
	acpi_table_reset();
}

} // namespace

TEST(acpi_tables, madt_entries_print_one_line_each_by_type)
{
	// Numbers are little-endian, so 0, 0, 0xc0, 0xfe is 0xfec00000. In the interrupt flags the
	// lowest two bits give the polarity and the next two the trigger: 0x0d has 1 and 3, high and
	// level. In 0x30 both are 0, the defaults, and the bits above are reported on a line of their
	// own.
	struct row {
		std::vector<u8> entry; // type, length, body
		const char *line;
	} rows[] = {
		{{0, 8, 1, 2, 1, 0, 0, 0}, "<6>ACPI: LAPIC (acpi_id[0x01] lapic_id[0x02] enabled)\n"},
		{{0, 8, 3, 4, 0, 0, 0, 0}, "<6>ACPI: LAPIC (acpi_id[0x03] lapic_id[0x04] disabled)\n"},
		{{1, 12, 2, 0, 0, 0, 0xc0, 0xfe, 0, 0, 0, 0}, "<6>ACPI: IOAPIC (id[0x02] address[0xfec00000] gsi_base[0])\n"},
		{{2, 10, 0, 9, 9, 0, 0, 0, 0x0d, 0}, "<6>ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 high level)\n"},
		{{2, 10, 0, 0, 2, 0, 0, 0, 0x30, 0},
		 "<6>ACPI: INT_SRC_OVR (bus 0 bus_irq 0 global_irq 2 dfl dfl)\n"
		 "<6>ACPI: INT_SRC_OVR unexpected reserved flags: 0x30\n"},
		{{3, 8, 0x07, 0, 5, 0, 0, 0}, "<6>ACPI: NMI_SRC (low edge global_irq 5)\n"},
		{{4, 6, 0xff, 0x0a, 0, 1}, "<6>ACPI: LAPIC_NMI (acpi_id[0xff] res res lint[0x1])\n"},
		{{7, 16, 1, 2, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
		 "<6>ACPI: LSAPIC (acpi_id[0x01] lsapic_id[0x02] lsapic_eid[0x03] enabled)\n"},
		{{8, 16, 0x05, 0, 1, 2, 3, 4, 9, 0, 0, 0, 0, 0, 0, 0},
		 "<6>ACPI: PLAT_INT_SRC (high edge type[0x1] id[0x0002] eid[0x3] iosapic_vector[0x4] global_irq[0x9]\n"},
		{{0x42, 2}, "<4>ACPI: Found unsupported MADT entry (type = 0x42)\n"},
	};
	for (const row &r : rows) {
		host_log.clear();
		acpi_madt_entry_print((const struct acpi_subtable_header *)r.entry.data());
		// The whole log is compared, so an extra line fails as surely as a missing one.
		EXPECT_EQ(host_log, r.line);
	}
}
