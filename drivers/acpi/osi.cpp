// The interfaces the firmware may ask about through _OSI, and the _OS name.
#include "aml.h"
#include <quarn/dmi.h>
#include <quarn/printk.h>
#include <quarn/string.h>

// Answers the firmware's _OSI queries from a fixed table, one optional extra string and the
// "Quarn" setting, and keeps the name reported as _OS. acpi_osi_supported tries the table first
// and passes what it does not accept to acpi_os_validate_interface, which knows the other two.
// Command-line strings come in through acpi_osi_setup and acpi_os_name_setup, machine quirks
// through acpi_osi_dmi_check. Both change the enable bit of osi_quarn through set_osi_quarn, so
// the later caller decides it, while other bits record who chose. Queries read this state as it
// stands, so setup has to come before the firmware asks.
char acpi_os_name[100];
int acpi_osi_method_disabled;
// Holds one extra interface name; an empty first byte means none was given. The first name set
// stays, and acpi_osi_setup ignores later ones.
char acpi_osi_extra[64];
// enable, chosen by DMI, chosen on the command line, DMI says unknown
unsigned int osi_quarn;
// "Windows 2006" withdrawn by a DMI quirk.
int acpi_osi_vista_withdrawn;

namespace {

// Runs parallel to builtin[] by index, so its size has to follow the number of strings there, now
// 13. The names themselves are constant, and withdrawing one only sets its flag here.
constinit bool builtin_removed[13];
constexpr const char *builtin[] = {
	"Windows 2000",	       "Windows 2001",	       "Windows 2001 SP1",  "Windows 2001 SP2",
	"Windows 2001.1",      "Windows 2001.1 SP1",   "Windows 2006",	    "Module Device",
	"Processor Device",    "3.0 Thermal Model",    "3.0 SCP Extensions", "Processor Aggregator Device",
	"Extended Address Space Descriptor",
};

} // namespace

extern "C" const char *acpi_os_name_override(void) { return acpi_os_name; }

// The extra string is compared first, so it is accepted whatever osi_quarn says. The compare
// length covers the whole buffer including its terminator, which makes it a full match and not a
// prefix match: "Foo" set as extra does not accept "Foo 2".
extern "C" acpi_status acpi_os_validate_interface(const char *name)
{
	if (acpi_osi_extra[0] && !strncmp(name, acpi_osi_extra, sizeof(acpi_osi_extra)))
		return AE_OK;
	if (!strcmp(name, "Quarn")) {
		bool enabled = osi_quarn & OSI_QUARN_ENABLE;
		printk(KERN_NOTICE "ACPI: BIOS _OSI(Quarn) query %s%s\n", enabled ? "honored" : "ignored",
		       osi_quarn & OSI_QUARN_CMDLINE ? " via cmdline" : osi_quarn & OSI_QUARN_DMI ? " via DMI" : "");
		// The hint is printed only when neither the command line nor a DMI row with a definite
		// verdict settled the matter. It suggests the opposite of the present setting, hence the
		// "!" when enabled.
		if (!(osi_quarn & (OSI_QUARN_CMDLINE | OSI_QUARN_KNOWN)))
			printk(KERN_NOTICE "ACPI: If \"acpi_osi=%sQuarn\" works better, please report it to the "
					   "kernel's maintainers\n",
			       enabled ? "!" : "");
		return enabled ? AE_OK : AE_SUPPORT;
	}
	return AE_SUPPORT;
}

extern "C" bool acpi_osi_supported(const char *name)
{
	// A built-in name that was removed or withdrawn does not end the search with a refusal. It
	// falls through to acpi_os_validate_interface, where it can still match the extra string.
	for (unsigned i = 0; i < sizeof(builtin) / sizeof(builtin[0]); i++)
		if (!strcmp(name, builtin[i]) && !builtin_removed[i] &&
		    !(acpi_osi_vista_withdrawn && !strcmp(builtin[i], "Windows 2006")))
			return true;
	return acpi_os_validate_interface(name) == AE_OK;
}

extern "C" void set_osi_quarn(unsigned int enable)
{
	// Both sides are reduced to 0 or 1 before comparing, because the flag's bit value and the
	// caller's argument need not be equal. Asking for the state already held changes nothing and
	// prints nothing.
	if (!!(osi_quarn & OSI_QUARN_ENABLE) == !!enable)
		return;
	// Only the enable bit changes; the bits telling who chose have to survive for the query
	// message.
	osi_quarn = enable ? osi_quarn | OSI_QUARN_ENABLE : osi_quarn & ~OSI_QUARN_ENABLE;
	printk(KERN_NOTICE "ACPI: %sed _OSI(Quarn)\n", enable ? "Add" : "Delet");
}

// An empty argument turns the method off, a leading "!" withdraws a name, and other text adds one.
// "!Windows 2006" sets builtin_removed[6], while "!Foo" matches no entry and is dropped silently.
// "Quarn" and "!Quarn" are tested ahead of the general forms because they live in osi_quarn and
// not in the table.
extern "C" int acpi_osi_setup(const char *s)
{
	if (!s || !*s) {
		printk(KERN_INFO "ACPI: _OSI method disabled\n");
		acpi_osi_method_disabled = 1;
	} else if (!strcmp(s, "!Quarn")) {
		// Recorded before the call, since set_osi_quarn returns early when the state already fits
		// and the choice must still count as made on the command line.
		osi_quarn |= OSI_QUARN_CMDLINE;
		set_osi_quarn(0);
	} else if (*s == '!') {
		for (unsigned i = 0; i < sizeof(builtin) / sizeof(builtin[0]); i++) {
			if (!strcmp(s + 1, builtin[i]) && !builtin_removed[i]) {
				builtin_removed[i] = true;
				printk(KERN_INFO "ACPI: Deleted _OSI(%s)\n", s + 1);
			}
		}
	} else if (!strcmp(s, "Quarn")) {
		osi_quarn |= OSI_QUARN_CMDLINE;
		set_osi_quarn(1);
	} else if (!acpi_osi_extra[0]) {
		// Names are cut to 63 characters plus the terminator, so a longer one can never match a
		// query for its full text.
		strlcpy(acpi_osi_extra, s, sizeof(acpi_osi_extra));
		printk(KERN_INFO "ACPI: Added _OSI(%s)\n", acpi_osi_extra);
	}
	return 1;
}

// Letters, digits, blanks and colons are kept, quotes dropped; anything else ends the name.
extern "C" int acpi_os_name_setup(const char *s)
{
	// Nothing given leaves the present name untouched and returns 0, unlike an argument whose
	// first character is refused, which empties the name.
	if (!s || !*s)
		return 0;
	unsigned n = 0;
	// The limit keeps one byte free for the terminator, so at most 99 characters are stored. With
	// quotes dropped and the dash ending the copy, "My OS: 1"-2 becomes My OS: 1.
	for (; *s && n < sizeof(acpi_os_name) - 1; s++) {
		char c = *s;
		if (c == '\'' || c == '"')
			continue;
		bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ':';
		if (!keep)
			break;
		acpi_os_name[n++] = c;
	}
	acpi_os_name[n] = 0;
	return 1;
}

// Machines whose firmware is known to do better (E) or worse (D) when told
// the OS is ours, known to be unaffected (U), or to need "Windows 2006"
// withdrawn (W).
namespace {

enum { OSI_ACT_U, OSI_ACT_D, OSI_ACT_E, OSI_ACT_W };

// Runs for each matching row of osi_dmi_table and turns the row's action into osi_quarn bits or
// the "Windows 2006" flag.
int dmi_osi_row(const struct dmi_system_id *d)
{
	// driver_data holds the action number itself, cast to a pointer in the table, and must not be
	// dereferenced.
	long action = (long)d->driver_data;
	osi_quarn |= OSI_QUARN_DMI;
	printk(KERN_NOTICE "ACPI: DMI detected: %s\n", d->ident);
	// This action leaves the KNOWN bit clear, so a later "Quarn" query still prints the hint
	// unless the command line chose.
	if (action == OSI_ACT_U)
		return 0;
	osi_quarn |= OSI_QUARN_KNOWN;
	if (action == OSI_ACT_W)
		acpi_osi_vista_withdrawn = 1;
	else
		set_osi_quarn(action == OSI_ACT_E);
	// Zero lets the table walk go on to later rows. An ESPRIMO Mobile V5505 depends on it: the
	// general Fujitsu Siemens row deletes "Quarn", then its own row withdraws "Windows 2006".
	return 0;
}

// Conditions within a row must all hold, and several rows may match one machine, applied from top
// to bottom. The empty last row ends the walk and has to stay last.
const struct dmi_system_id osi_dmi_table[] = {
	{dmi_osi_row, "Acer", {DMI_MATCH(DMI_SYS_VENDOR, "Acer")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Apple", {DMI_MATCH(DMI_SYS_VENDOR, "Apple")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "BenQ", {DMI_MATCH(DMI_SYS_VENDOR, "BenQ")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Clevo", {DMI_MATCH(DMI_SYS_VENDOR, "Clevo Co.")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Compal", {DMI_MATCH(DMI_BIOS_VENDOR, "COMPAL")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Dell Dimension 5150", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Dell DM051")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Dell i1501", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Inspiron 1501")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Dell Latitude D830", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Latitude D830")}, (void *)(long)OSI_ACT_U},
	{dmi_osi_row, "Dell OptiPlex GX620", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex GX620")}, (void *)(long)OSI_ACT_U},
	{dmi_osi_row, "Dell OptiPlex 755", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex 755")}, (void *)(long)OSI_ACT_U},
	{dmi_osi_row, "Dell PE 1900", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "PowerEdge 1900")}, (void *)(long)OSI_ACT_U},
	{dmi_osi_row, "Dell PE 1950", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "PowerEdge 1950")}, (void *)(long)OSI_ACT_U},
	{dmi_osi_row, "Dell PE R200", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "PowerEdge R200")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Dell PR 390", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Precision WorkStation 390")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Dell PR 390", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Precision WorkStation 690")}, (void *)(long)OSI_ACT_U},
	{dmi_osi_row, "Dell PR M4300", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Precision M4300")}, (void *)(long)OSI_ACT_U},
	{dmi_osi_row, "Dell Vostro 1000", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Vostro   1000")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Dell PE SC440", {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "PowerEdge SC440")}, (void *)(long)OSI_ACT_U},
	{dmi_osi_row, "Dialogue Flybook V5", {DMI_MATCH(DMI_SYS_VENDOR, "Dialogue Technology Corporation"), DMI_MATCH(DMI_PRODUCT_NAME, "Flybook V5")}, (void *)(long)OSI_ACT_U},
	{dmi_osi_row, "Fujitsu Siemens", {DMI_MATCH(DMI_SYS_VENDOR, "FUJITSU SIEMENS")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Fujitsu Siemens", {DMI_MATCH(DMI_SYS_VENDOR, "FUJITSU SIEMENS"), DMI_MATCH(DMI_PRODUCT_NAME, "ESPRIMO Mobile V5505")}, (void *)(long)OSI_ACT_W},
	{dmi_osi_row, "Hewlett-Packard", {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Lenovo ThinkPad R61", {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_VERSION, "ThinkPad R61")}, (void *)(long)OSI_ACT_E},
	{dmi_osi_row, "Lenovo ThinkPad T61", {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_VERSION, "ThinkPad T61")}, (void *)(long)OSI_ACT_E},
	{dmi_osi_row, "Lenovo ThinkPad X61", {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_VERSION, "ThinkPad X61")}, (void *)(long)OSI_ACT_E},
	{dmi_osi_row, "Lenovo 3000 V100", {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_VERSION, "LENOVO3000 V100")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Lenovo 3000 N100", {DMI_MATCH(DMI_SYS_VENDOR, "LENOVO"), DMI_MATCH(DMI_PRODUCT_VERSION, "3000 N100")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "LG", {DMI_MATCH(DMI_SYS_VENDOR, "LG Electronics")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "NEC VERSA M360", {DMI_MATCH(DMI_SYS_VENDOR, "NEC Computers SAS"), DMI_MATCH(DMI_PRODUCT_NAME, "NEC VERSA M360")}, (void *)(long)OSI_ACT_U},
	{dmi_osi_row, "Panasonic", {DMI_MATCH(DMI_SYS_VENDOR, "Matsushita"), DMI_MATCH(DMI_PRODUCT_NAME, "CF-52CCABVBG")}, (void *)(long)OSI_ACT_U},
	{dmi_osi_row, "Samsung", {DMI_MATCH(DMI_SYS_VENDOR, "SAMSUNG ELECTRONICS CO., LTD.")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Sony", {DMI_MATCH(DMI_SYS_VENDOR, "Sony Corporation")}, (void *)(long)OSI_ACT_D},
	{dmi_osi_row, "Toshiba", {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA")}, (void *)(long)OSI_ACT_D},
	{},
};

} // namespace

// The match count is of no use here, because the rows leave their results in osi_quarn and
// acpi_osi_vista_withdrawn.
extern "C" void acpi_osi_dmi_check(void) { (void)dmi_check_system(osi_dmi_table); }
