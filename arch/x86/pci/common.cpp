// The x86 switches of "pci=", the dispatch of raw accesses to the chosen
// methods, the root buses' accessors and the choice of methods at start-up.
#include <quarn/pci.h>
#include <quarn/acpi.h>
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/pci_x86.h>

// Decides how x86 reaches PCI configuration space and sends each access to the chosen method. The
// "pci=" words adjust the flags first; pci_cfg_access_init then probes the ports, lets the
// memory-mapped method set itself up and settles the base and extended operations. From then on
// the root bus accessors add the domain and bus number and go through pci_raw_cfg_read and
// pci_raw_cfg_write, which pick one of the two operation tables. DMI rows run last and change
// sorting and alignment settings only.
constinit unsigned int pci_probe_flags = PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2 | PCI_PROBE_MMCONF;
EXPORT_SYMBOL(pci_probe_flags);
constinit unsigned int pci_early_dump_regs;
constinit int pci_route_all_irqs;
// One bit for each ISA IRQ that routing may use; 0xfff8 allows 3 to 15 and keeps PCI off 0, 1 and
// 2.
constinit unsigned int pci_irq_mask = 0xfff8;
constinit int pci_last_bus = -1;
// Stays at the default until a "pci=" word or a DMI row changes it; the DMI callback relies on
// this to tell whether the user has spoken.
constinit int pci_bf_sort_mode = pci_bf_sort_default;
constinit const struct pci_raw_cfg_ops *pci_base_cfg_ops;
// Serves registers from 256 up and domains other than 0, and also stands in for the base method
// when that is null.
constinit const struct pci_raw_cfg_ops *pci_ext_cfg_ops;

// The base method is preferred for the first 256 registers of domain 0. Register 0x40 in domain 0
// goes to it, while register 0x100, or any register in domain 1, needs the extended one.
extern "C" int pci_raw_cfg_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
				u32 *val)
{
	if (domain == 0 && reg < 256 && pci_base_cfg_ops)
		return pci_base_cfg_ops->read(domain, bus, devfn, reg, len, val);
	if (pci_ext_cfg_ops)
		return pci_ext_cfg_ops->read(domain, bus, devfn, reg, len, val);
	// No method covers the address, and *val has not been written, so a caller must look at the
	// result before the value.
	return -EINVAL;
}

// Must choose by the same test as the read, so that a read-modify-write stays on one method.
extern "C" int pci_raw_cfg_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
				 u32 val)
{
	if (domain == 0 && reg < 256 && pci_base_cfg_ops)
		return pci_base_cfg_ops->write(domain, bus, devfn, reg, len, val);
	if (pci_ext_cfg_ops)
		return pci_ext_cfg_ops->write(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

static unsigned int pci_bus_domain(struct pci_bus *bus)
{
	// A root bus created without sysdata counts as domain 0; pirq_peer_trick creates its buses
	// that way.
	auto *sd = (struct pci_root_sysdata *)bus->sysdata;
	return sd ? (unsigned int)sd->domain : 0;
}

static int pci_root_cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
	return pci_raw_cfg_read(pci_bus_domain(bus), bus->number, devfn, where, size, value);
}

static int pci_root_cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
	return pci_raw_cfg_write(pci_bus_domain(bus), bus->number, devfn, where, size, value);
}

// Handed to the PCI core with each root bus; everything the core reads or writes below such a bus
// comes through these two functions.
constinit struct pci_ops pci_root_cfg_ops = {
	.read = pci_root_cfg_read,
	.write = pci_root_cfg_write,
};

struct pci_flag_token {
	const char *word;
	unsigned int set;
};

// Words that only set bits of pci_probe_flags.
static constexpr struct pci_flag_token pci_flag_tokens[] = {
	{"check_enable_amd_mmconf", PCI_CHECK_ENABLE_AMD_MMCONF},
	{"noearly", PCI_PROBE_NOEARLY},
	{"usepirqmask", PCI_USE_PIRQ_MASK},
	{"rom", PCI_ASSIGN_ROMS},
	{"norom", PCI_NOASSIGN_ROMS},
	{"assign-busses", PCI_ASSIGN_ALL_BUSSES},
	{"use_crs", PCI_USE__CRS},
	{"skip_isa_align", PCI_CAN_SKIP_ISA_ALIGN},
};

// Takes one word of the "pci=" list. Null means the word was used up; an unknown word is returned
// unchanged for the caller to deal with.
extern "C" char *pci_arch_option(char *str)
{
	if (!strcmp(str, "off")) {
		// Clears every probe bit, so neither port method is tried later.
		pci_probe_flags = 0;
		return nullptr;
	}
	if (!strcmp(str, "bfsort")) {
		pci_bf_sort_mode = pci_force_bf;
		return nullptr;
	}
	if (!strcmp(str, "nobfsort")) {
		pci_bf_sort_mode = pci_force_nobf;
		return nullptr;
	}
	if (!strcmp(str, "conf1")) {
		// Assigns instead of adding, so bits set by earlier words are lost: "rom,conf1" drops the
		// ROM bit while "conf1,rom" keeps it. PCI_NO_CHECKS makes the sanity check accept the
		// method unseen.
		pci_probe_flags = PCI_PROBE_CONF1 | PCI_NO_CHECKS;
		return nullptr;
	}
	if (!strcmp(str, "conf2")) {
		pci_probe_flags = PCI_PROBE_CONF2 | PCI_NO_CHECKS;
		return nullptr;
	}
	if (!strcmp(str, "nommconf")) {
		pci_probe_flags &= ~PCI_PROBE_MMCONF;
		return nullptr;
	}
	if (!strcmp(str, "noacpi")) {
		acpi_irq_routing_off = 1;
		return nullptr;
	}
	if (!strncmp(str, "irqmask=", 8)) {
		// Eight is the length of "irqmask=". Base 0 lets the number be decimal, octal or
		// hexadecimal, so 0x0e00 permits IRQs 9, 10 and 11.
		pci_irq_mask = (unsigned int)simple_strtol(str + 8, nullptr, 0);
		return nullptr;
	}
	if (!strncmp(str, "lastbus=", 8)) {
		pci_last_bus = (int)simple_strtol(str + 8, nullptr, 0);
		return nullptr;
	}
	if (!strcmp(str, "earlydump")) {
		pci_early_dump_regs = 1;
		return nullptr;
	}
	if (!strcmp(str, "routeirq")) {
		pci_route_all_irqs = 1;
		return nullptr;
	}
	for (const auto &t : pci_flag_tokens) {
		// Whole words are compared, so "norom" cannot match the "rom" row.
		if (!strcmp(str, t.word)) {
			pci_probe_flags |= t.set;
			return nullptr;
		}
	}
	return str;
}

// Changes the order only while it is still the default, so bfsort or nobfsort from the user wins
// over the table. Returning 0 lets dmi_check_system go on to further rows.
static int set_bf_sort(const struct dmi_system_id *d)
{
	if (pci_bf_sort_mode == pci_bf_sort_default) {
		pci_bf_sort_mode = pci_dmi_bf;
		printk(KERN_INFO "PCI: %s detected, enabling pci=bfsort.\n", d->ident);
	}
	return 0;
}

#define BF_ROW(vendor, product, name)                                                              \
	{                                                                                           \
		.callback = set_bf_sort, .ident = name,                                            \
		.matches = {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product)}, \
	}

// Machines whose firmware numbers its devices breadth-first.
static const struct dmi_system_id pciprobe_dmi_table[] = {
	BF_ROW("Dell", "PowerEdge 1950", "Dell PowerEdge 1950"),
	BF_ROW("Dell", "PowerEdge 1955", "Dell PowerEdge 1955"),
	BF_ROW("Dell", "PowerEdge 2900", "Dell PowerEdge 2900"),
	BF_ROW("Dell", "PowerEdge 2950", "Dell PowerEdge 2950"),
	BF_ROW("Dell", "PowerEdge R900", "Dell PowerEdge R900"),
	BF_ROW("HP", "ProLiant BL20p G3", "HP ProLiant BL20p G3"),
	BF_ROW("HP", "ProLiant BL20p G4", "HP ProLiant BL20p G4"),
	BF_ROW("HP", "ProLiant BL30p G1", "HP ProLiant BL30p G1"),
	BF_ROW("HP", "ProLiant BL25p G1", "HP ProLiant BL25p G1"),
	BF_ROW("HP", "ProLiant BL35p G1", "HP ProLiant BL35p G1"),
	BF_ROW("HP", "ProLiant BL45p G1", "HP ProLiant BL45p G1"),
	BF_ROW("HP", "ProLiant BL45p G2", "HP ProLiant BL45p G2"),
	BF_ROW("HP", "ProLiant BL460c G1", "HP ProLiant BL460c G1"),
	BF_ROW("HP", "ProLiant BL465c G1", "HP ProLiant BL465c G1"),
	BF_ROW("HP", "ProLiant BL480c G1", "HP ProLiant BL480c G1"),
	BF_ROW("HP", "ProLiant BL685c G1", "HP ProLiant BL685c G1"),
	BF_ROW("HP", "ProLiant DL360", "HP ProLiant DL360"),
	BF_ROW("HP", "ProLiant DL380", "HP ProLiant DL380"),
	BF_ROW("HP", "ProLiant DL385 G2", "HP ProLiant DL385 G2"),
	BF_ROW("HP", "ProLiant DL585 G2", "HP ProLiant DL585 G2"),
	{},
};

static int can_skip_isa_align(const struct dmi_system_id *d)
{
	pci_probe_flags |= PCI_CAN_SKIP_ISA_ALIGN;
	printk(KERN_INFO "PCI: %s detected, can skip ISA alignment\n", d->ident);
	return 0;
}

#define ISA_ROW(product, name)                                                                      \
	{                                                                                            \
		.callback = can_skip_isa_align, .ident = name,                                      \
		.matches = {DMI_MATCH(DMI_SYS_VENDOR, "IBM"), DMI_MATCH(DMI_PRODUCT_NAME, product)}, \
	}

// Chipsets that decode the full I/O address, so bridge windows need not
// dodge the ISA aliases.
static const struct dmi_system_id can_skip_pciprobe_dmi_table[] = {
	ISA_ROW("x3800", "IBM System x3800"),
	ISA_ROW("x3850", "IBM System x3850"),
	ISA_ROW("x3950", "IBM System x3950"),
	{},
};

// Runs as an arch initcall and returns 0 even when no method was found; that case shows only in
// the error message and the two null pointers.
extern "C" int pci_cfg_access_init(void)
{
	int type = pci_port_cfg_probe();
	// Must come between the two port steps: pci_port_cfg_init offers type 1 for extended registers
	// only if no extended method has been set by then.
	mmconfig_early_setup();
	pci_port_cfg_init(type);
	if (!pci_base_cfg_ops && !pci_ext_cfg_ops)
		printk(KERN_ERR "PCI: Fatal: No config space access function found\n");
	(void)dmi_check_system(pciprobe_dmi_table);
	(void)dmi_check_system(can_skip_pciprobe_dmi_table);
	return 0;
}
arch_initcall(pci_cfg_access_init);
