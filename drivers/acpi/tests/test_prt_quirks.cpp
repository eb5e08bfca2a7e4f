// The machines whose _PRT names the wrong link: on a listed machine only
// its entry (segment, bus, slot, pin and the link named) is corrected.
#include "../aml.h"
#include "aml_writer.h"
#include "host_shims.h"
#include <quarn/acpi_bus.h>
#include <quarn/dmi.h>
#include <gtest/gtest.h>
#include <deque>
#include <string>

using namespace aml;

// Plays four pairs of machine and slot through the _PRT code. The DMI stub matches the row's
// machine by name; the test loads a table in which PCI0 has one entry naming LNKB, adds it for bus
// 0 and looks it up. The lookup's callback, report_entry, leaves the link's path in resolved,
// which is compared with the row together with the warning in the log.
int acpi_strict;

extern "C" acpi_status acpi_os_read_port(unsigned long, u32 *value, u32) { return *value = 0, AE_OK; }
extern "C" acpi_status acpi_os_write_port(unsigned long, u32, u32) { return AE_OK; }
extern "C" acpi_status acpi_os_read_memory(unsigned long, u32 *value, u32) { return *value = 0, AE_OK; }
extern "C" acpi_status acpi_os_write_memory(unsigned long, u32, u32) { return AE_OK; }
extern "C" acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *, u32, u32 *value, u32)
{
	return *value = 0, AE_OK;
}
extern "C" acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *, u32, u64, u32) { return AE_OK; }
extern "C" void acpi_os_sleep(u64) {}
extern "C" acpi_status acpi_os_signal(u32, void *) { return AE_OK; }
extern "C" void acpi_os_stall(u32) {}
extern "C" acpi_status acpi_os_execute(u32, void (*fn)(void *), void *ctx) { return fn(ctx), AE_OK; }

namespace {

std::string machine; // the ident of the one listed machine this is
std::string resolved;

} // namespace

// Counts the entries whose ident equals machine, up to the entry with a null ident. Match strings
// and callbacks in the list are not looked at, so only the returned count can steer the caller.
extern "C" int dmi_check_system(const struct dmi_system_id *list)
{
	int n = 0;
	for (const struct dmi_system_id *d = list; d->ident; d++)
		n += machine == d->ident;
	return n;
}

namespace {

int report_entry(void *entry, int *, int *, char **)
{
	auto *e = (struct acpi_prt_entry *)entry;
	char path[64];
	struct acpi_buffer b = {sizeof(path), path};
	// The handle is tested first, so a path is asked for only if the entry has a link; a failure
	// reads as "none".
	resolved = e->link.handle && acpi_get_pathname(e->link.handle, &b) == AE_OK ? path : "none";
	return 0;
}

std::deque<bytes> loaded;

} // namespace

TEST(acpi_prt, listed_machines_get_their_link_corrected)
{
	// Only the second row is to be corrected. The third keeps its machine but changes the slot,
	// the fourth keeps the slot but changes the machine.
	struct row {
		const char *machine;
		u64 slot;
		const char *link;
		bool warned;
	} rows[] = {
		{"", 13, "\\_SB_.LNKB", false},
		{"Dell Optiplex GX1", 13, "\\_SB_.LNKA", true},
		{"Dell Optiplex GX1", 12, "\\_SB_.LNKB", false},
		{"HP t5710", 13, "\\_SB_.LNKB", false},
	};
	for (const row &r : rows) {
		machine = r.machine;
		host_log.clear();
		ASSERT_EQ(acpi_ns_initialize(), AE_OK);
		// The slot is in the high word, and 0xffff below it means any function: slot 13 gives
		// 0xdffff. Pin 0 is INT A.
		bytes entry = package({num(r.slot << 16 | 0xffff), num(0), name("\\_SB_.LNKB"), num(0)});
		loaded.push_back(table(scope("\\_SB_", cat({aml::device("LNKA", {}), aml::device("LNKB", {}),
							      aml::device("PCI0", named("_PRT", package({entry})))}))));
		ASSERT_EQ(acpi_load_table((acpi_table_header *)loaded.back().data()), AE_OK);
		acpi_handle pci0;
		ASSERT_EQ(acpi_get_handle(nullptr, "\\_SB_.PCI0", &pci0), AE_OK);
		ASSERT_EQ(acpi_pci_irq_add_prt(pci0, 0, 0), 0);
		// Otherwise a lookup that never reached the callback could pass on the previous row's
		// path.
		resolved.clear();
		ASSERT_GE(acpi_pci_irq_lookup(0, 0, (int)r.slot, 0, nullptr, nullptr, nullptr, report_entry), 0);
		EXPECT_EQ(resolved, r.link) << r.machine << " slot " << r.slot;
		// Slot 13 is 0d in the log's hex.
		bool warned = host_log.find("ACPI: firmware reports 0000:00:0d PCI INT A connected to \\_SB_.LNKB; "
					    "changing to \\_SB_.LNKA") != std::string::npos;
		EXPECT_EQ(warned, r.warned) << host_log;
		// Every row uses segment 0, bus 0, so entries left behind would be met by the next row's
		// lookup.
		acpi_pci_irq_del_prt(0, 0);
	}
}
