// The interfaces the firmware may ask about through _OSI, and the _OS name.
#include "aml.h"
#include <quarn/printk.h>
#include <quarn/string.h>

char acpi_os_name[100];
int acpi_osi_method_disabled;
char acpi_osi_extra[64];
// enable, chosen by DMI, chosen on the command line, DMI says unknown
unsigned int osi_quarn;
// "Windows 2006" withdrawn by a DMI quirk.
int acpi_osi_vista_withdrawn;

namespace {

constinit bool builtin_removed[13];
constexpr const char *builtin[] = {
	"Windows 2000",	       "Windows 2001",	       "Windows 2001 SP1",  "Windows 2001 SP2",
	"Windows 2001.1",      "Windows 2001.1 SP1",   "Windows 2006",	    "Module Device",
	"Processor Device",    "3.0 Thermal Model",    "3.0 SCP Extensions", "Processor Aggregator Device",
	"Extended Address Space Descriptor",
};

} // namespace

extern "C" const char *acpi_os_name_override(void) { return acpi_os_name; }

extern "C" acpi_status acpi_os_validate_interface(const char *name)
{
	if (acpi_osi_extra[0] && !strncmp(name, acpi_osi_extra, sizeof(acpi_osi_extra)))
		return AE_OK;
	if (!strcmp(name, "Quarn")) {
		bool enabled = osi_quarn & OSI_QUARN_ENABLE;
		printk(KERN_NOTICE "ACPI: BIOS _OSI(Quarn) query %s%s\n", enabled ? "honored" : "ignored",
		       osi_quarn & OSI_QUARN_CMDLINE ? " via cmdline" : osi_quarn & OSI_QUARN_DMI ? " via DMI" : "");
		if (!(osi_quarn & (OSI_QUARN_CMDLINE | OSI_QUARN_KNOWN)))
			printk(KERN_NOTICE "ACPI: If \"acpi_osi=%sQuarn\" works better, please report it to the "
					   "kernel's maintainers\n",
			       enabled ? "!" : "");
		return enabled ? AE_OK : AE_SUPPORT;
	}
	return AE_SUPPORT;
}

extern "C" struct aml_obj *acpi_osi_method(struct aml_obj **args)
{
	bool yes = false;
	struct aml_obj *a = args[0];
	if (a && a->type == ACPI_TYPE_STRING) {
		for (unsigned i = 0; i < sizeof(builtin) / sizeof(builtin[0]); i++)
			if (!strcmp(a->str.ptr, builtin[i]) && !builtin_removed[i] &&
			    !(acpi_osi_vista_withdrawn && !strcmp(builtin[i], "Windows 2006")))
				yes = true;
		if (!yes)
			yes = acpi_os_validate_interface(a->str.ptr) == AE_OK;
	}
	return aml_integer(yes ? (acpi_gbl_integer_bit_width == 32 ? 0xffffffffull : ~0ull) : 0);
}

extern "C" void set_osi_quarn(unsigned int enable)
{
	if (!!(osi_quarn & OSI_QUARN_ENABLE) == !!enable)
		return;
	osi_quarn = enable ? osi_quarn | OSI_QUARN_ENABLE : osi_quarn & ~OSI_QUARN_ENABLE;
	printk(KERN_NOTICE "ACPI: %sed _OSI(Quarn)\n", enable ? "Add" : "Delet");
}

extern "C" int acpi_osi_setup(const char *s)
{
	if (!s || !*s) {
		printk(KERN_INFO "ACPI: _OSI method disabled\n");
		acpi_osi_method_disabled = 1;
	} else if (!strcmp(s, "!Quarn")) {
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
		strlcpy(acpi_osi_extra, s, sizeof(acpi_osi_extra));
		printk(KERN_INFO "ACPI: Added _OSI(%s)\n", acpi_osi_extra);
	}
	return 1;
}

// Letters, digits, blanks and colons are kept, quotes dropped; anything else ends the name.
extern "C" int acpi_os_name_setup(const char *s)
{
	if (!s || !*s)
		return 0;
	unsigned n = 0;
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
