// The machine's side of the firmware tables at start-up: which ACPI mode to
// use, the processors, IO-APICs and interrupt overrides of the APIC table,
// the PM timer, the HPET and the PCI configuration windows.
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/kernel.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/processor.h>

// Turns the firmware's ACPI tables into the machine's interrupt and timer setup, steered by flags
// that boot options and the machine lists set first. acpi_tables_early_init applies the first
// machine list and finds the tables; acpi_platform_init later applies the second list and reads
// the FADT, MADT and HPET tables. The MADT path registers processors, then IO-APICs, then
// overrides, then the remaining legacy IRQs, and each step relies on the ones before it. The
// results stay in the globals below and in mp_ioapics, mp_irqs and ioapic_gsi_ranges, where the
// later GSI registration calls look up chip and pin.
int acpi_disabled;
EXPORT_SYMBOL(acpi_disabled);
int acpi_pci_disabled;
EXPORT_SYMBOL(acpi_pci_disabled);
int acpi_irq_routing_off;
EXPORT_SYMBOL(acpi_irq_routing_off);
// Stays 1 when ACPI is used only to enumerate processors. Both init functions give up only when
// acpi_disabled is set and this is 0.
int acpi_ht = 1;
int acpi_force;
int acpi_strict;
int acpi_lapic;
int acpi_ioapic;
// 0 means the 8259 and 1 the IO-APICs. acpi_process_madt sets it to 1 only after both the
// processor and the IO-APIC entries have been parsed without error.
int acpi_interrupt_model;
EXPORT_SYMBOL(acpi_interrupt_model);
int acpi_skip_timer_override;
int acpi_use_timer_override;
// Boot-time choice for the SCI, laid out like the MADT flags: bits 0-1 polarity (1 high, 3 low),
// bits 2-3 trigger (1 edge, 3 level). A zero pair means that nothing was chosen.
u16 acpi_sci_flags;
u32 acpi_sci_override_gsi;
// The usual local APIC address, used unless the MADT header gives a non-zero one. An address
// override entry in the MADT replaces either.
u64 acpi_lapic_addr = 0xfee00000;
// -1 until a BOOT table long enough to hold the value has been read.
int sbf_port = -1;
unsigned long hpet_address;
u32 pmtmr_ioport;
int acpi_mcfg_entries_count;
// Allocated copy owned by acpi_parse_mcfg, which frees it when a later table replaces it. It holds
// acpi_mcfg_entries_count entries.
struct acpi_mcfg_allocation *acpi_mcfg_config;
int mcfg_64bit_ok;

// Per IO-APIC, in mp_ioapics order: its GSIs and the pins programmed.
struct ioapic_gsi_range {
	u32 apic_id;
	u32 gsi_base;
	// Last GSI of the chip, inclusive: mp_find_ioapic compares with <=.
	u32 gsi_end;
	// One bit per pin, 128 in all, which is why mp_register_gsi refuses pins above 127.
	unsigned long pin_programmed[2];
};
static struct ioapic_gsi_range ioapic_gsi_ranges[MAX_IO_APICS];

// Clears acpi_ht as well, so a caller that wants to keep processor enumeration has to set it again
// afterwards.
static void disable_acpi(void)
{
	acpi_disabled = 1;
	acpi_ht = 0;
	acpi_pci_disabled = 1;
	acpi_irq_routing_off = 1;
}

// Each option acts on the flags as the earlier ones left them, so order on the command line
// counts. After "force", "ht" no longer disables ACPI; on its own it turns everything off except
// acpi_ht.
static int __init parse_acpi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "off")) {
		disable_acpi();
	} else if (!strcmp(arg, "force")) {
		acpi_force = 1;
		acpi_ht = 1;
		acpi_disabled = 0;
	} else if (!strcmp(arg, "strict")) {
		acpi_strict = 1;
	} else if (!strcmp(arg, "ht")) {
		// An earlier acpi=force wins; otherwise ACPI goes off first, because disable_acpi would
		// clear the acpi_ht set next.
		if (!acpi_force)
			disable_acpi();
		acpi_ht = 1;
	} else if (!strcmp(arg, "noirq")) {
		acpi_irq_routing_off = 1;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("acpi", parse_acpi);

// "level" and "low" set both bits of their pair, so a plain OR is enough; "edge" and "high" have
// to clear the pair first. "level" followed by "edge" goes from 0xc to 0x4. Polarity and trigger
// can be given in separate options.
static int __init setup_acpi_sci(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "edge"))
		acpi_sci_flags = (u16)((acpi_sci_flags & ~0xc) | 0x4);
	else if (!strcmp(s, "level"))
		acpi_sci_flags |= 0xc;
	else if (!strcmp(s, "high"))
		acpi_sci_flags = (u16)((acpi_sci_flags & ~0x3) | 0x1);
	else if (!strcmp(s, "low"))
		acpi_sci_flags |= 0x3;
	else
		return -EINVAL;
	return 0;
}
early_param("acpi_sci", setup_acpi_sci);

// Makes acpi_parse_int_src_ovr drop an override that sends IRQ 0 to GSI 2.
static int __init parse_acpi_skip_timer_override(char *)
{
	acpi_skip_timer_override = 1;
	return 0;
}
early_param("acpi_skip_timer_override", parse_acpi_skip_timer_override);

static int __init parse_acpi_use_timer_override(char *)
{
	acpi_use_timer_override = 1;
	return 0;
}
early_param("acpi_use_timer_override", parse_acpi_use_timer_override);

// Other values belong to the PCI layer's option of the same name.
static int __init parse_pci(char *arg)
{
	// Turns off ACPI's use for PCI and for interrupt routing but leaves acpi_disabled alone, so
	// the tables are still read.
	if (arg && !strcmp(arg, "noacpi")) {
		acpi_pci_disabled = 1;
		acpi_irq_routing_off = 1;
	}
	return 0;
}
early_param("pci", parse_pci);

// Returns the index shared by ioapic_gsi_ranges and mp_ioapics, or -1 when no registered chip
// covers the GSI. Callers must test for -1 before indexing.
extern "C" int mp_find_ioapic(u32 gsi)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (gsi >= ioapic_gsi_ranges[i].gsi_base && gsi <= ioapic_gsi_ranges[i].gsi_end)
			return i;
	return -1;
}

// Keeps the firmware's id if no registered chip has it, otherwise takes the lowest free one: with
// 0, 1 and 2 in use, a second 2 becomes 3. It looks only at entries below nr_ioapics, so it has to
// run before the new chip is counted.
static u8 unique_ioapic_id(int id)
{
	bool clash = false;
	for (int i = 0; i < nr_ioapics; i++)
		clash |= mp_ioapics[i].mpc_apicid == id;
	if (!clash)
		return (u8)id;
	for (int cand = 0; cand < 256; cand++) {
		bool used = false;
		for (int i = 0; i < nr_ioapics; i++)
			used |= mp_ioapics[i].mpc_apicid == cand;
		if (!used)
			return (u8)cand;
	}
	// Reached only when all 256 ids are taken.
	return (u8)id;
}

// Adds one chip at the next index and records which GSIs it serves. A zero address is skipped with
// a warning and uses no slot; a full table stops the boot.
extern "C" void mp_register_ioapic(int id, u32 address, u32 gsi_base)
{
	if (nr_ioapics >= MAX_IO_APICS) {
		printk(KERN_ERR "ERROR: Max # of I/O APICs (%d) exceeded (found %d)\n", MAX_IO_APICS, nr_ioapics);
		panic("Recompile kernel with bigger MAX_IO_APICS!\n");
	}
	if (!address) {
		printk(KERN_ERR "WARNING: Bogus (zero) I/O APIC address found in table, skipping!\n");
		return;
	}
	int idx = nr_ioapics;
	struct mpc_config_ioapic *m = &mp_ioapics[idx];
	u8 unique = unique_ioapic_id(id);
	*m = {.mpc_type = MP_IOAPIC, .mpc_apicid = unique, .mpc_apicver = 0, .mpc_flags = MPC_APIC_USABLE,
	      .mpc_apicaddr = address};
	// The chip is mapped before its redirection entries and version are asked for below.
	fixmap_set(FIX_IO_APIC_BASE_0 + idx, address, PAGE_KERNEL_NOCACHE);
	nr_ioapics++;
	// The range starts at the firmware's base and ends at base plus the value the chip reports:
	// base 24 and a reported 23 give GSIs 24 to 47. No pin counts as programmed yet.
	ioapic_gsi_ranges[idx] = {.apic_id = unique, .gsi_base = gsi_base,
				  .gsi_end = gsi_base + (u32)io_apic_get_redir_entries(idx), .pin_programmed = {}};
	printk(KERN_INFO "IOAPIC[%d]: apic_id %d, version %d, address 0x%lx, GSI %d-%d\n", idx, unique,
	       io_apic_get_version(idx), (unsigned long)address, ioapic_gsi_ranges[idx].gsi_base,
	       ioapic_gsi_ranges[idx].gsi_end);
}

// Adds a routing entry from a legacy IRQ to the pin that serves the GSI. Its chip must already be
// registered, otherwise the override is reported and dropped. Polarity and trigger must each fit
// in two bits, since they are packed side by side: 3 and 3 give 0xf, 1 and 1 give 5.
extern "C" void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0) {
		printk(KERN_ERR "ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
		return;
	}
	// IRQ 0 is the timer, edge-triggered whatever the table says.
	if (bus_irq == 0 && trigger == 3)
		trigger = 1;
	struct mpc_config_intsrc m = {.mpc_type = MP_INTSRC, .mpc_irqtype = mp_INT,
				      .mpc_irqflag = (u16)(trigger << 2 | polarity), .mpc_srcbus = 0,
				      .mpc_srcbusirq = bus_irq, .mpc_dstapic = mp_ioapics[ioapic].mpc_apicid,
				      .mpc_dstirq = (u8)(gsi - ioapic_gsi_ranges[ioapic].gsi_base)};
	mp_add_irq_source(&m);
}

// Gives each of the 16 legacy IRQs without an entry the pin of the same number. It must run after
// the overrides are recorded, because it looks in mp_irqs to see what is taken.
extern "C" void mp_config_acpi_legacy_irqs(void)
{
	// Marks bus 0, the source bus of the legacy entries, as not being PCI.
	mp_bus_not_pci[0] |= 1ul;
	// Nothing can be routed without the chip holding GSI 0.
	int ioapic = mp_find_ioapic(0);
	if (ioapic < 0) {
		printk(KERN_ERR "ERROR: Unable to locate IOAPIC for GSI 0\n");
		return;
	}
	u8 apic = mp_ioapics[ioapic].mpc_apicid;
	for (int i = 0; i < 16; i++) {
		bool used = false;
		for (int j = 0; j < mp_irq_entries && !used; j++) {
			const struct mpc_config_intsrc *s = &mp_irqs[j];
			// An IRQ is skipped if it already has a source entry or if its pin is in use. With IRQ
			// 0 overridden to pin 2, IRQ 0 is skipped for the first reason and IRQ 2 for the
			// second.
			used = (s->mpc_srcbus == 0 && s->mpc_srcbusirq == i) ||
			       (s->mpc_dstapic == apic && s->mpc_dstirq == i);
		}
		if (used) {
			printk(KERN_DEBUG "ACPI: IRQ%d used by override.\n", i);
			continue;
		}
		struct mpc_config_intsrc m = {.mpc_type = MP_INTSRC, .mpc_irqtype = mp_INT, .mpc_irqflag = 0,
					      .mpc_srcbus = 0, .mpc_srcbusirq = (u8)i, .mpc_dstapic = apic,
					      .mpc_dstirq = (u8)i};
		mp_add_irq_source(&m);
	}
}

// In IO-APIC mode a GSI is one pin of one chip, programmed once with the
// trigger and polarity its first user gives.
extern "C" int mp_register_gsi(u32 gsi, int triggering, int polarity)
{
	// The SCI got its trigger and polarity while the MADT was parsed, so a later user must not
	// program it again.
	if (gsi == acpi_gbl_FADT.sci_interrupt)
		return (int)gsi;
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0) {
		printk(KERN_WARNING "No IOAPIC for GSI %u\n", gsi);
		return (int)gsi;
	}
	// GSIs are numbered across all chips and pins within one, so GSI 30 on a chip that starts at
	// 24 is pin 6.
	u32 pin = gsi - ioapic_gsi_ranges[ioapic].gsi_base;
	if (pin > 127) {
		printk(KERN_ERR "Invalid reference to IOAPIC pin %d-%d\n", mp_ioapics[ioapic].mpc_apicid, pin);
		return (int)gsi;
	}
	unsigned long *map = ioapic_gsi_ranges[ioapic].pin_programmed;
	unsigned long bit = 1ul << (pin % 64);
	// Later users share the pin as it stands; the trigger and polarity they pass are ignored.
	if (map[pin / 64] & bit)
		return (int)gsi;
	map[pin / 64] |= bit;
	(void)io_apic_set_pci_routing(ioapic, (int)pin, (int)gsi, triggering == 0 /* level */ ? 1 : 0,
				      polarity == 1 /* active low */ ? 1 : 0);
	return (int)gsi;
}

// The level bits lie in two 8-bit ports, one bit per IRQ: IRQ 10 is bit 2 of the second port.
// Other lines keep their bits, and the port is written only when the bit is still clear.
static void elcr_set_level(unsigned int irq)
{
	if (irq >= 16)
		return;
	u16 port = (u16)(PIC_ELCR1 + (irq >> 3));
	u8 mask = (u8)(1u << (irq & 7));
	u8 val = inb(port);
	if (!(val & mask))
		outb((u8)(val | mask), port);
}

// Prepares a GSI for use according to the interrupt model. It returns the GSI as the IRQ number on
// every path, so a GSI that no IO-APIC covers gives no error here.
extern "C" int acpi_register_gsi(u32 gsi, int triggering, int polarity)
{
	// PIC mode: the 8259 needs the line marked level in its control register.
	if (acpi_interrupt_model == 0) {
		if (triggering == 0)
			elcr_set_level(gsi);
		return (int)gsi;
	}
	if (acpi_interrupt_model == 1)
		return mp_register_gsi(gsi, triggering, polarity);
	return (int)gsi;
}
EXPORT_SYMBOL(acpi_register_gsi);

// Nothing to undo: a pin keeps its programming for later users.
extern "C" void acpi_unregister_gsi(u32) {}

// IO-APICs come from the MADT at start-up only: none is added or taken
// away later.
extern "C" int acpi_register_ioapic(acpi_handle handle, u64 phys_addr, u32 gsi_base) { return -EINVAL; }
EXPORT_SYMBOL(acpi_register_ioapic);

extern "C" int acpi_unregister_ioapic(acpi_handle handle, u32 gsi_base) { return -EINVAL; }
EXPORT_SYMBOL(acpi_unregister_ioapic);

// A PCI interrupt the routing tables gave, kept for the MP-table rewrite.
extern "C" void acpi_config_pci_gsi(int bus, int devfn, int pin, u32 gsi, int triggering, int polarity)
{
	if (!acpi_ioapic)
		return;
	int ioapic = mp_find_ioapic(gsi);
	// Pins count from 1 here, so 0 means that the device has no interrupt pin.
	if (ioapic < 0 || pin < 1)
		return;
	// The flags use the same packing as the overrides: level and low give 12 + 3 = 15, edge and
	// high give 4 + 1 = 5.
	bool edge = triggering == ACPI_EDGE_SENSITIVE, low = polarity == ACPI_ACTIVE_LOW;
	// A PCI source is coded as device number times 4 plus the pin counted from 0: device 31 with
	// pin 2 gives 31 * 4 + 1 = 125. The function number in devfn is left out.
	struct mpc_config_intsrc m = {.mpc_type = MP_INTSRC, .mpc_irqtype = mp_INT,
				      .mpc_irqflag = (u16)((edge ? 4 : 12) + (low ? 3 : 1)), .mpc_srcbus = (u8)bus,
				      .mpc_srcbusirq = (u8)((((devfn >> 3) & 0x1f) << 2) | ((pin - 1) & 3)),
				      .mpc_dstapic = mp_ioapics[ioapic].mpc_apicid,
				      .mpc_dstirq = (u8)(gsi - ioapic_gsi_ranges[ioapic].gsi_base)};
	mp_add_irq_source(&m);
}

// Four consecutive slots, the earlier table's mapping replaced.
#define ACPI_EARLY_PAGES 4
// Returns a pointer to the table, or null for a zero address or size and for a table that spans
// more than four pages. A pointer into the fixed slots is good only until the next call that uses
// them.
extern "C" void *acpi_map_table_early(unsigned long phys, unsigned long size)
{
	if (!phys || !size)
		return nullptr;
	// Memory already covered by the kernel's direct mapping needs no slot.
	if (phys + size <= low_mapped_end_pfn << PAGE_SHIFT)
		return __va(phys);
	unsigned long first = phys & PAGE_MASK;
	// Counts from the start of the first page, so the offset in that page matters: 0x100 bytes at
	// offset 0xf80 cross a boundary and need two pages. A table of exactly four pages fits only if
	// it is page-aligned.
	unsigned long pages = (phys + size - first + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (pages > ACPI_EARLY_PAGES)
		return nullptr;
	// Slots count down from the top: the highest index is the lowest address.
	for (unsigned long i = 0; i < pages; i++)
		fixmap_set(FIX_ACPI_END - (unsigned int)i, first + i * PAGE_SIZE, PAGE_KERNEL);
	// The slots were filled from the first page on, so adding the offset within that page gives
	// the table's first byte.
	return (void *)(fix_to_virt(FIX_ACPI_END) + (phys & ~PAGE_MASK));
}

// Sets the SCI's line in the 8259 level register: trigger 1 means edge, 3 means level, and another
// value leaves the bit as the starting mask has it. IRQ 9 as level is 0x0200, which puts 0x02 in
// the second port.
extern "C" void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger)
{
	if (irq >= 16)
		return;
	unsigned int mask = 1u << irq;
	unsigned int old = inb(PIC_ELCR1) | (unsigned int)inb(PIC_ELCR2) << 8;
	// When ACPI routes interrupts the mask starts at 0, so every other line falls back to edge
	// until elcr_set_level marks it again. This call therefore has to come before those
	// registrations. Without ACPI routing the firmware's settings are kept.
	unsigned int nw = acpi_irq_routing_off ? old : 0;
	if (trigger == 1)
		nw &= ~mask;
	else if (trigger == 3)
		nw |= mask;
	if (nw == old)
		return;
	printk(KERN_INFO "ACPI: setting ELCR to %04x (from %04x)\n", nw, old);
	outb((u8)nw, PIC_ELCR1);
	outb((u8)(nw >> 8), PIC_ELCR2);
}

// GSI and IRQ numbers are the same here, matching what acpi_register_gsi returns.
extern "C" int acpi_gsi_to_irq(u32 gsi, unsigned int *irq)
{
	*irq = gsi;
	return 0;
}

// The firmware's global lock word: bit 0 pending, bit 1 owned.
extern "C" int acpi_global_lock_acquire(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), val;
	do {
		// Always sets the owned bit, and sets pending only if someone already owned the lock. A
		// free word of 0 becomes 2 and returns -1, meaning acquired; an owned word of 2 becomes 3
		// and returns 0, meaning the caller must wait. A failed exchange reloads old, so the value
		// is worked out again from fresh bits.
		val = (old & ~3u) | ((old >> 1) & 1) | 2;
	} while (!__atomic_compare_exchange_n(lock, &old, val, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
	return val < 3 ? -1 : 0;
}

extern "C" int acpi_global_lock_release(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), val;
	do {
		val = old & ~3u;
	} while (!__atomic_compare_exchange_n(lock, &old, val, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
	// Gives the pending bit from before the release: 1 means the other side is waiting and has to
	// be told that the lock is free, so the caller must not ignore it.
	return old & 1;
}

static int __init acpi_parse_sbf(struct acpi_table_header *t)
{
	// The value is the first byte after the 36-byte table header, so a table that ends with the
	// header leaves sbf_port at -1.
	if (t->length > 36)
		sbf_port = ((u8 *)t)[36];
	return 0;
}

static void __init read_boot_flag(void)
{
	if (acpi_table_parse_by_id("BOOT", acpi_parse_sbf))
		printk(KERN_WARNING "ACPI: Unable to map SBF\n");
}

// Machines whose firmware tables are known to be broken, and what each
// keeps of ACPI. "acpi=force" overrules the list.
static int __init dmi_disable_acpi(const struct dmi_system_id *d)
{
	if (acpi_force) {
		printk(KERN_NOTICE "Warning: DMI blacklist says broken, but acpi forced\n");
		return 0;
	}
	printk(KERN_NOTICE "%s detected: acpi off\n", d->ident);
	disable_acpi();
	return 0;
}

// Keeps only processor enumeration. acpi_ht is set after disable_acpi because that call clears it.
static int __init force_acpi_ht(const struct dmi_system_id *d)
{
	if (acpi_force) {
		printk(KERN_NOTICE "Warning: acpi=force overrules DMI blacklist: acpi=ht\n");
		return 0;
	}
	printk(KERN_NOTICE "%s detected: force use of acpi=ht\n", d->ident);
	disable_acpi();
	acpi_ht = 1;
	return 0;
}

// Turns off interrupt routing alone; the tables and the rest of ACPI stay in use.
static int __init disable_acpi_irq(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		printk(KERN_NOTICE "%s detected: force use of acpi=noirq\n", d->ident);
		acpi_irq_routing_off = 1;
	}
	return 0;
}

static int __init disable_acpi_pci(const struct dmi_system_id *d)
{
	if (!acpi_force) {
		printk(KERN_NOTICE "%s detected: force use of pci=noacpi\n", d->ident);
		acpi_pci_disabled = 1;
		acpi_irq_routing_off = 1;
	}
	return 0;
}

// Builds one list entry: the callback to run, the name it prints and the DMI strings that identify
// the machine.
#define ACPI_MACHINE(action, name, ...) {.callback = (action), .ident = (name), .matches = {__VA_ARGS__}}

// The empty entry at the end terminates the list and must stay last.
static const struct dmi_system_id acpi_dmi_table[] = {
	ACPI_MACHINE(dmi_disable_acpi, "IBM Thinkpad", DMI_MATCH(DMI_BOARD_VENDOR, "IBM"),
		     DMI_MATCH(DMI_BOARD_NAME, "2629H1G")),
	ACPI_MACHINE(force_acpi_ht, "FSC Primergy T850", DMI_MATCH(DMI_SYS_VENDOR, "FUJITSU SIEMENS"),
		     DMI_MATCH(DMI_PRODUCT_NAME, "PRIMERGY T850")),
	ACPI_MACHINE(force_acpi_ht, "HP VISUALIZE NT Workstation", DMI_MATCH(DMI_BOARD_VENDOR, "Hewlett-Packard"),
		     DMI_MATCH(DMI_PRODUCT_NAME, "HP VISUALIZE NT Workstation")),
	ACPI_MACHINE(force_acpi_ht, "Compaq Workstation W8000", DMI_MATCH(DMI_SYS_VENDOR, "Compaq"),
		     DMI_MATCH(DMI_PRODUCT_NAME, "Workstation W8000")),
	ACPI_MACHINE(force_acpi_ht, "ASUS P4B266", DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."),
		     DMI_MATCH(DMI_BOARD_NAME, "P4B266")),
	ACPI_MACHINE(force_acpi_ht, "ASUS P2B-DS", DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."),
		     DMI_MATCH(DMI_BOARD_NAME, "P2B-DS")),
	ACPI_MACHINE(force_acpi_ht, "ASUS CUR-DLS", DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."),
		     DMI_MATCH(DMI_BOARD_NAME, "CUR-DLS")),
	ACPI_MACHINE(force_acpi_ht, "ABIT i440BX-W83977", DMI_MATCH(DMI_BOARD_VENDOR, "http://www.abit.com.tw/"),
		     DMI_MATCH(DMI_BOARD_NAME, "i440BX-W83977 (BP6)")),
	ACPI_MACHINE(force_acpi_ht, "IBM Bladecenter", DMI_MATCH(DMI_BOARD_VENDOR, "IBM"),
		     DMI_MATCH(DMI_BOARD_NAME, "IBM eServer BladeCenter HS20")),
	ACPI_MACHINE(force_acpi_ht, "IBM eServer xSeries 360", DMI_MATCH(DMI_BOARD_VENDOR, "IBM"),
		     DMI_MATCH(DMI_BOARD_NAME, "eServer xSeries 360")),
	ACPI_MACHINE(force_acpi_ht, "IBM eserver xSeries 330", DMI_MATCH(DMI_BOARD_VENDOR, "IBM"),
		     DMI_MATCH(DMI_BOARD_NAME, "eserver xSeries 330")),
	ACPI_MACHINE(force_acpi_ht, "IBM eserver xSeries 440", DMI_MATCH(DMI_BOARD_VENDOR, "IBM"),
		     DMI_MATCH(DMI_PRODUCT_NAME, "eserver xSeries 440")),
	ACPI_MACHINE(disable_acpi_irq, "ASUS A7V", DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC"),
		     DMI_MATCH(DMI_BOARD_NAME, "<A7V>"), DMI_MATCH(DMI_BIOS_VERSION, "ASUS A7V ACPI BIOS Revision 1007")),
	ACPI_MACHINE(disable_acpi_irq, "IBM Thinkpad 600 Series 2645", DMI_MATCH(DMI_BOARD_VENDOR, "IBM"),
		     DMI_MATCH(DMI_BOARD_NAME, "2645")),
	ACPI_MACHINE(disable_acpi_irq, "IBM Thinkpad 600 Series 2646", DMI_MATCH(DMI_BOARD_VENDOR, "IBM"),
		     DMI_MATCH(DMI_BOARD_NAME, "2646")),
	ACPI_MACHINE(disable_acpi_pci, "ASUS PR-DLS", DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."),
		     DMI_MATCH(DMI_BOARD_NAME, "PR-DLS"),
		     DMI_MATCH(DMI_BIOS_VERSION, "ASUS PR-DLS ACPI BIOS Revision 1010"),
		     DMI_MATCH(DMI_BIOS_DATE, "03/21/2003")),
	ACPI_MACHINE(disable_acpi_pci, "Acer TravelMate 36x Laptop", DMI_MATCH(DMI_SYS_VENDOR, "Acer"),
		     DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360")),
	{},
};

// Laptops whose firmware routes the timer through a wrong override.
static int __init dmi_ignore_irq0_timer_override(const struct dmi_system_id *d)
{
	printk(KERN_NOTICE "%s detected: Ignoring BIOS IRQ0 pin2 override\n", d->ident);
	// Works only if set before the MADT is parsed, which is why acpi_platform_init checks this
	// list first.
	acpi_skip_timer_override = 1;
	return 0;
}

#define HP_LAPTOP(name, product)                                                                      \
	ACPI_MACHINE(dmi_ignore_irq0_timer_override, (name), DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), \
		     DMI_MATCH(DMI_PRODUCT_NAME, (product)))

static const struct dmi_system_id acpi_dmi_table_late[] = {
	HP_LAPTOP("HP nx6115 laptop", "HP Compaq nx6115"),
	HP_LAPTOP("HP NX6125 laptop", "HP Compaq nx6125"),
	HP_LAPTOP("HP NX6325 laptop", "HP Compaq nx6325"),
	HP_LAPTOP("HP 6715b laptop", "HP Compaq 6715b"),
	{},
};

// Returns 0 when the tables can be used, 1 when ACPI is switched off, and a negative error when
// the tables cannot be set up. The machine list comes first because it may change the flags tested
// next.
extern "C" int __init acpi_tables_early_init(void)
{
	(void)dmi_check_system(acpi_dmi_table);
	// With acpi_ht set the tables are still needed, since the processors are listed in the MADT.
	if (acpi_disabled && !acpi_ht)
		return 1;
	if (int err = acpi_table_init(); err < 0) {
		disable_acpi();
		return err;
	}
	acpi_check_madt_instances();
	read_boot_flag();
	if (acpi_check_blacklist()) {
		if (acpi_force) {
			printk(KERN_WARNING "ACPI: acpi=force override\n");
			return 0;
		}
		printk(KERN_WARNING "ACPI: Disabling ACPI support\n");
		// Also clears acpi_ht, so acpi_platform_init will return early too.
		disable_acpi();
		return 1;
	}
	return 0;
}

static int __init acpi_parse_fadt(struct acpi_table_header *t)
{
	auto *f = (struct acpi_table_fadt *)t;
	u32 port = 0;
	// Only a table of revision 3 or later with its full length has the extended address. If that
	// address is not in I/O space, pmtmr_ioport stays 0.
	if (t->revision >= 3 && t->length >= sizeof(struct acpi_table_fadt)) {
		if (f->xpm_timer_block.space_id != ACPI_ADR_SPACE_SYSTEM_IO)
			return 0;
		port = (u32)f->xpm_timer_block.address;
	}
	// An extended address of zero counts as not given, and the older 32-bit field is tried
	// instead.
	if (!port && t->length > __builtin_offsetof(struct acpi_table_fadt, pm_timer_block) + 4)
		port = f->pm_timer_block;
	if (port) {
		pmtmr_ioport = port;
		printk(KERN_INFO "ACPI: PM-Timer IO Port: %#x\n", port);
	}
	return 0;
}

static int __init acpi_parse_madt(struct acpi_table_header *t)
{
	auto *madt = (struct acpi_table_madt *)t;
	if (t->length < sizeof(*madt))
		return -EINVAL;
	if (madt->address) {
		acpi_lapic_addr = madt->address;
		printk(KERN_DEBUG "ACPI: Local APIC address 0x%08x\n", madt->address);
	}
	acpi_madt_oem_check(t->oem_id, t->oem_table_id);
	return 0;
}

// True if the entry claims to be shorter than its structure or would run past the table's end. The
// entry parsers call it before reading their own fields, and their -EINVAL makes acpi_process_madt
// turn ACPI off if it comes back up.
static bool entry_short(struct acpi_subtable_header *e, unsigned long end, unsigned long len)
{
	return e->length < len || (unsigned long)e + len > end;
}

static int __init acpi_parse_lapic_addr_ovr(struct acpi_subtable_header *e, const unsigned long end)
{
	if (entry_short(e, end, sizeof(struct acpi_madt_local_apic_override)))
		return -EINVAL;
	acpi_madt_entry_print(e);
	acpi_lapic_addr = ((struct acpi_madt_local_apic_override *)e)->address;
	return 0;
}

// Disabled processors are only counted in disabled_cpu_count and never registered.
static void __init acpi_register_lapic(int id, bool enabled)
{
	if (!enabled) {
		disabled_cpu_count++;
		return;
	}
	mp_register_lapic(id, 1);
}

static int __init acpi_parse_sapic(struct acpi_subtable_header *e, const unsigned long end)
{
	if (entry_short(e, end, ACPI_MADT_LOCAL_SAPIC_MIN))
		return -EINVAL;
	acpi_madt_entry_print(e);
	auto *s = (struct acpi_madt_local_sapic *)e;
	// The APIC id joins two bytes, id above eid: id 1 and eid 2 give 0x102. Bit 0 of the flags
	// says whether the processor is enabled.
	acpi_register_lapic(s->id << 8 | s->eid, s->lapic_flags & 1);
	return 0;
}

static int __init acpi_parse_lapic(struct acpi_subtable_header *e, const unsigned long end)
{
	if (entry_short(e, end, sizeof(struct acpi_madt_local_apic)))
		return -EINVAL;
	acpi_madt_entry_print(e);
	auto *l = (struct acpi_madt_local_apic *)e;
	acpi_register_lapic(l->id, l->lapic_flags & 1);
	return 0;
}

// Records nothing; it only warns when the NMI is wired to an input other than LINT 1.
static int __init acpi_parse_lapic_nmi(struct acpi_subtable_header *e, const unsigned long end)
{
	if (entry_short(e, end, sizeof(struct acpi_madt_local_apic_nmi)))
		return -EINVAL;
	acpi_madt_entry_print(e);
	if (((struct acpi_madt_local_apic_nmi *)e)->lint != 1)
		printk(KERN_WARNING "ACPI: NMI not connected to LINT 1!\n");
	return 0;
}

static int __init acpi_parse_ioapic(struct acpi_subtable_header *e, const unsigned long end)
{
	if (entry_short(e, end, sizeof(struct acpi_madt_io_apic)))
		return -EINVAL;
	acpi_madt_entry_print(e);
	auto *io = (struct acpi_madt_io_apic *)e;
	mp_register_ioapic(io->id, io->address, io->global_irq_base);
	return 0;
}

// Set once the MADT has an override for the SCI. While it is false, acpi_parse_madt_ioapic_entries
// sets the SCI up with default settings.
static bool sci_override_seen;

static void __init acpi_sci_ioapic_setup(u32 gsi, u16 polarity, u16 trigger)
{
	// Zero means that the firmware left the choice to the bus; the SCI then becomes active low and
	// level-triggered.
	if (!polarity)
		polarity = 3;
	if (!trigger)
		trigger = 3;
	// Applied after the defaults, so acpi_sci= overrules both them and the table. With
	// acpi_sci=edge the flags are 0x4 and the trigger becomes 1.
	if (acpi_sci_flags & 0xc)
		trigger = (u16)((acpi_sci_flags & 0xc) >> 2);
	if (acpi_sci_flags & 0x3)
		polarity = acpi_sci_flags & 0x3;
	// The entry uses the GSI itself as its source IRQ number.
	mp_override_legacy_irq((u8)gsi, (u8)polarity, (u8)trigger, gsi);
	acpi_sci_override_gsi = gsi;
}

static int __init acpi_parse_int_src_ovr(struct acpi_subtable_header *e, const unsigned long end)
{
	if (entry_short(e, end, sizeof(struct acpi_madt_interrupt_override)))
		return -EINVAL;
	acpi_madt_entry_print(e);
	auto *o = (struct acpi_madt_interrupt_override *)e;
	// Splits the flags into two-bit fields: 0xd gives polarity 1 (high) and trigger 3 (level).
	u16 polarity = o->inti_flags & 3, trigger = (o->inti_flags >> 2) & 3;
	// Tested before the timer case, since the SCI needs its own defaults and the boot option's
	// settings.
	if (o->source_irq == acpi_gbl_FADT.sci_interrupt) {
		sci_override_seen = true;
		acpi_sci_ioapic_setup(o->global_irq, polarity, trigger);
		return 0;
	}
	// With the override dropped, IRQ 0 has no entry from it, so mp_config_acpi_legacy_irqs can
	// connect it to pin 0.
	if (acpi_skip_timer_override && o->source_irq == 0 && o->global_irq == 2) {
		printk(KERN_INFO "ACPI: BIOS IRQ0 pin2 override ignored.\n");
		return 0;
	}
	mp_override_legacy_irq(o->source_irq, (u8)polarity, (u8)trigger, o->global_irq);
	return 0;
}

// Only logs the entry; no NMI source is set up from it.
static int __init acpi_parse_nmi_src(struct acpi_subtable_header *e, const unsigned long end)
{
	if (entry_short(e, end, sizeof(struct acpi_madt_nmi_source)))
		return -EINVAL;
	acpi_madt_entry_print(e);
	printk(KERN_INFO "ACPI: NMI source GSI %u flags 0x%x\n", ((struct acpi_madt_nmi_source *)e)->global_irq,
	       ((struct acpi_madt_nmi_source *)e)->inti_flags);
	return 0;
}

// The address override is read first, because mp_register_lapic_address needs the final address
// before any processor is registered.
static int __init acpi_parse_madt_lapic_entries(void)
{
	int count = acpi_table_parse_madt_entries(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE, acpi_parse_lapic_addr_ovr, 0);
	if (count < 0) {
		printk(KERN_ERR "ACPI: Error parsing LAPIC address override entry\n");
		return count;
	}
	mp_register_lapic_address(acpi_lapic_addr);
	count = acpi_table_parse_madt_entries(ACPI_MADT_TYPE_LOCAL_SAPIC, acpi_parse_sapic, 255);
	// The plain local APIC entries are read only if there are no SAPIC ones, so a processor listed
	// in both forms is not registered twice.
	if (!count)
		count = acpi_table_parse_madt_entries(ACPI_MADT_TYPE_LOCAL_APIC, acpi_parse_lapic, 255);
	if (!count) {
		printk(KERN_ERR "ACPI: No LAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0) {
		printk(KERN_ERR "ACPI: Error parsing LAPIC entry\n");
		return count;
	}
	count = acpi_table_parse_madt_entries(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
	if (count < 0) {
		printk(KERN_ERR "ACPI: Error parsing LAPIC NMI entry\n");
		return count;
	}
	return 0;
}

// Chips come first, since an override needs the chip that holds its GSI; the legacy IRQs come
// after the overrides, since they fill what is left. The -ENODEV returns leave ACPI on without
// IO-APIC mode.
static int __init acpi_parse_madt_ioapic_entries(void)
{
	// In processor-only mode acpi_disabled is set, so the parse ends here with the processors
	// already registered.
	if (acpi_disabled || acpi_irq_routing_off || !boot_cpu_has(X86_FEATURE_APIC))
		return -ENODEV;
	if (skip_ioapic_setup) {
		printk(KERN_INFO "ACPI: Skipping IOAPIC probe due to 'noapic' option.\n");
		return -ENODEV;
	}
	int count = acpi_table_parse_madt_entries(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, MAX_IO_APICS);
	if (!count) {
		printk(KERN_ERR "ACPI: No IOAPIC entries present\n");
		return -ENODEV;
	}
	if (count < 0) {
		printk(KERN_ERR "ACPI: Error parsing IOAPIC entry\n");
		return count;
	}
	count = acpi_table_parse_madt_entries(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr,
					      MAX_IRQ_SOURCES * 9);
	if (count < 0) {
		printk(KERN_ERR "ACPI: Error parsing interrupt source overrides entry\n");
		return count;
	}
	if (!sci_override_seen)
		acpi_sci_ioapic_setup(acpi_gbl_FADT.sci_interrupt, 0, 0);
	mp_config_acpi_legacy_irqs();
	count = acpi_table_parse_madt_entries(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, MAX_IRQ_SOURCES * 9);
	if (count < 0) {
		printk(KERN_ERR "ACPI: Error parsing NMI SRC entry\n");
		return count;
	}
	return 0;
}

// Handles the MADT in two stages. If only the second fails with -ENODEV, acpi_lapic stays set and
// the interrupt model stays 0, the 8259. Only -EINVAL, a malformed table, disables ACPI.
static void __init acpi_process_madt(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	if (acpi_table_parse_by_id("APIC", acpi_parse_madt)) {
		printk(KERN_WARNING "ACPI: Unable to map MADT\n");
		return;
	}
	int err = acpi_parse_madt_lapic_entries();
	if (!err) {
		acpi_lapic = 1;
		err = acpi_parse_madt_ioapic_entries();
		if (!err) {
			acpi_interrupt_model = 1;
			acpi_ioapic = 1;
			mp_config_found = 1;
			setup_apic_routing();
		}
	}
	if (err == -EINVAL) {
		printk(KERN_ERR "ACPI: Invalid BIOS MADT, disabling ACPI\n");
		disable_acpi();
	}
}

static char hpet_res_name[16];
// The resource and its name are static because the memory tree links to them after the parser has
// returned.
static struct resource hpet_res;
static bool hpet_res_ready;

static int __init acpi_parse_hpet(struct acpi_table_header *t)
{
	if (t->length < sizeof(struct acpi_table_hpet))
		return -EINVAL;
	auto *h = (struct acpi_table_hpet *)t;
	if (h->address.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY) {
		printk(KERN_WARNING "ACPI: HPET timers must be located in memory.\n");
		return -1;
	}
	u64 base = h->address.address;
	if (!base) {
		printk(KERN_WARNING "ACPI: HPET id: %#x base: %#lx is invalid\n", h->id, (unsigned long)base);
		return -1;
	}
	// This value is the usual HPET address placed in the upper half; shifting it right by 32 gives
	// 0xfed00000. Without hpet=force it is refused and hpet_address stays 0.
	if (base == 0xfed0000000000000ul) {
		if (!hpet_force_requested) {
			printk(KERN_WARNING "ACPI: HPET id: %#x base: 0xfed0000000000000 is bogus\n try hpet=force on "
					    "the kernel command line to fix it up to 0xfed00000.\n",
			       h->id);
			return 0;
		}
		printk(KERN_WARNING "ACPI: HPET id: %#x base: 0xfed0000000000000 fixed up to 0xfed00000.\n", h->id);
		base >>= 32;
	}
	hpet_address = base;
	printk(KERN_INFO "ACPI: HPET id: %#x base: %#lx\n", h->id, hpet_address);
	snprintf(hpet_res_name, sizeof(hpet_res_name), "HPET %u", h->sequence);
	// The end is inclusive, so the resource covers 1024 bytes.
	hpet_res = {.start = base, .end = base + 1023, .name = hpet_res_name, .flags = IORESOURCE_MEM,
		    .parent = nullptr, .sibling = nullptr, .child = nullptr};
	hpet_res_ready = true;
	return 0;
}

// The HPET's registers show in the memory tree once the tree takes entries.
static int __init hpet_resource_insert(void)
{
	// No usable HPET was found at start-up, so there is nothing to insert.
	if (!hpet_res_ready)
		return 1;
	(void)insert_resource(&iomem_resource, &hpet_res);
	return 0;
}
device_initcall(hpet_resource_insert);

// Returns 1 when ACPI is off and 0 otherwise, even if single tables are absent or bad: their
// failures are only logged or recorded in the flags.
extern "C" int __init acpi_platform_init(void)
{
	(void)dmi_check_system(acpi_dmi_table_late);
	if (acpi_disabled && !acpi_ht)
		return 1;
	read_boot_flag();
	(void)acpi_table_parse_by_id("FACP", acpi_parse_fadt);
	acpi_process_madt();
	if (acpi_table_parse_by_id("HPET", acpi_parse_hpet))
		printk(KERN_WARNING "ACPI: Unable to map HPET\n");
	return 0;
}

// Replaces the list of PCI configuration windows with the table's entries. The new copy is checked
// in full before the old one is freed, so on an error the earlier list and its count stay in
// place.
extern "C" int acpi_parse_mcfg(struct acpi_table_header *header)
{
	// Shorter than its fixed part, the table has no entry to count.
	if (!header || header->length < ACPI_MCFG_HEADER_SIZE) {
		printk(KERN_ERR "ACPI: MMCONFIG has no entries\n");
		return -ENODEV;
	}
	// Whole entries only: the division drops a partial one at the end, and a table with less than
	// one entry is refused below.
	unsigned long n = (header->length - ACPI_MCFG_HEADER_SIZE) / sizeof(struct acpi_mcfg_allocation);
	if (!n) {
		printk(KERN_ERR "ACPI: MMCONFIG has no entries\n");
		return -ENODEV;
	}
	auto *copy = (struct acpi_mcfg_allocation *)kmalloc(n * sizeof(struct acpi_mcfg_allocation), GFP_KERNEL);
	if (!copy) {
		printk(KERN_WARNING "ACPI: No memory for MCFG config tables\n");
		return -ENOMEM;
	}
	// The entries are copied, so the list does not depend on the table staying mapped after the
	// call.
	memcpy(copy, (u8 *)header + ACPI_MCFG_HEADER_SIZE, n * sizeof(*copy));
	mcfg_64bit_ok = !memcmp(header->oem_id, "SGI", 3);
	// Unless the table's OEM id is the one accepted above, a single window at or above 4 GiB
	// rejects the whole table, not just that entry.
	if (!mcfg_64bit_ok) {
		for (unsigned long i = 0; i < n; i++) {
			if (copy[i].address >= 0x100000000ul) {
				printk(KERN_ERR "ACPI: MMCONFIG not in low 4GB of memory\n");
				kfree(copy);
				return -ENODEV;
			}
		}
	}
	// On the first call the pointer is null, which kfree accepts.
	kfree(acpi_mcfg_config);
	acpi_mcfg_config = copy;
	acpi_mcfg_entries_count = (int)n;
	return 0;
}
