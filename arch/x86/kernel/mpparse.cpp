// The interrupt wiring read from the firmware's tables, kept in the layout
// of the multiprocessor table's records whichever table gave it.
#include <asm/mpspec.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/page.h>
#include <quarn/acpi.h>
#include <quarn/bootmem.h>
#include <quarn/init.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/hexdump.h>
#include <asm/processor.h>

#ifdef QUARN_HOST
EXTERN_C u8 host_inb(u16 port);
static inline u8 mp_inb(u16 port) { return host_inb(port); }
#else
#include <asm/io.h>
static inline u8 mp_inb(u16 port) { return inb(port); }
#endif

struct mpc_config_ioapic mp_ioapics[MAX_IO_APICS];
int nr_ioapics;
struct mpc_config_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];
int mp_config_found;
int disabled_cpu_count;

extern "C" void mp_add_irq_source(const struct mpc_config_intsrc *m)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	if (mp_irq_entries == MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
	mp_irqs[mp_irq_entries++] = *m;
}

const struct intel_mp_floating *mp_floating_pointer;
unsigned int local_apic_phys_addr;
int mp_processors_registered;

extern "C" int mp_checksum(const void *p, unsigned long len)
{
	u8 sum = 0;
	for (unsigned long i = 0; i < len; i++)
		sum = (u8)(sum + ((const u8 *)p)[i]);
	return sum;
}

extern "C" const struct intel_mp_floating *mp_scan(const void *area, unsigned long len)
{
	apic_printk(APIC_VERBOSE, "Scan SMP from %p for %ld bytes.\n", area, (long)len);
	for (unsigned long off = 0; off + 16 <= len; off += 16) {
		auto *f = (const struct intel_mp_floating *)((const u8 *)area + off);
		if (!memcmp(f->mpf_signature, "_MP_", 4) && f->mpf_length == 1 && !mp_checksum(f, 16) &&
		    (f->mpf_revision == 1 || f->mpf_revision == 4))
			return f;
	}
	return nullptr;
}

extern "C" int __init mp_find_tables(int reserve)
{
	u16 ebda_seg = *(const u16 *)__va(0x40e);
	const struct { unsigned long start, len; } areas[] = {
		{0, 1024}, {0x9fc00, 0x400}, {0xf0000, 0x10000}, {(unsigned long)ebda_seg << 4, ebda_seg ? 1024ul : 0}};
	for (auto &a : areas) {
		if (!a.len)
			continue;
		const struct intel_mp_floating *f = mp_scan(__va(a.start), a.len);
		if (!f)
			continue;
		mp_config_found = 1;
		mp_floating_pointer = f;
		unsigned long phys = __pa(f);
		printk(KERN_INFO "found SMP MP-table at [%p] %08lx\n", (const void *)f, phys);
		if (reserve) {
			(void)reserve_bootmem(phys & PAGE_MASK, PAGE_SIZE, 0);
			if (f->mpf_physptr)
				(void)reserve_bootmem(f->mpf_physptr & PAGE_MASK, PAGE_SIZE, 0);
		}
		return 1;
	}
	return 0;
}

extern "C" int mp_check_config_table(const struct mp_config_table *mpc)
{
	if (memcmp(mpc->mpc_signature, "PCMP", 4)) {
		printk(KERN_ERR "MPTABLE: bad signature [%c%c%c%c]!\n", mpc->mpc_signature[0], mpc->mpc_signature[1],
		       mpc->mpc_signature[2], mpc->mpc_signature[3]);
		return 0;
	}
	if (mp_checksum(mpc, mpc->mpc_length)) {
		printk(KERN_ERR "MPTABLE: checksum error!\n");
		return 0;
	}
	if (mpc->mpc_spec != 1 && mpc->mpc_spec != 4) {
		printk(KERN_ERR "MPTABLE: bad table version (%d)!!\n", mpc->mpc_spec);
		return 0;
	}
	if (!mpc->mpc_lapic) {
		printk(KERN_ERR "MPTABLE: null local APIC address!\n");
		return 0;
	}
	char oem[9], product[13];
	memcpy(oem, mpc->mpc_oem, 8);
	oem[8] = 0;
	memcpy(product, mpc->mpc_productid, 12);
	product[12] = 0;
	printk(KERN_INFO "MPTABLE: OEM ID: %s\n", oem);
	printk(KERN_INFO "MPTABLE: Product ID: %s\n", product);
	printk(KERN_INFO "MPTABLE: APIC at: 0x%X\n", mpc->mpc_lapic);
	return 1;
}

static void mp_processor_entry(const struct mpc_config_processor *m)
{
	if (!(m->mpc_cpuflag & CPU_ENABLED)) {
		disabled_cpu_count++;
		return;
	}
	bool boot = m->mpc_cpuflag & CPU_BOOTPROCESSOR;
	printk(KERN_INFO "Processor #%d%s\n", m->mpc_apicid, boot ? " (Bootup-CPU)" : "");
	mp_register_lapic(m->mpc_apicid, 1);
	mp_processors_registered++;
}

static void mp_bus_entry(const struct mpc_config_bus *m)
{
	char type[7];
	memcpy(type, m->mpc_bustype, 6);
	type[6] = 0;
	unsigned long bit = 1ul << (m->mpc_busid % 64);
	apic_printk(APIC_VERBOSE, "Bus #%d is %s\n", m->mpc_busid, type);
	if (!memcmp(type, "ISA", 3))
		mp_bus_not_pci[m->mpc_busid / 64] |= bit;
	else if (!memcmp(type, "PCI", 3))
		mp_bus_not_pci[m->mpc_busid / 64] &= ~bit;
	else
		printk(KERN_WARNING "Unknown bustype %s - ignoring\n", type);
}

static void mp_ioapic_entry(const struct mpc_config_ioapic *m)
{
	if (!(m->mpc_flags & MPC_APIC_USABLE))
		return;
	printk(KERN_INFO "I/O APIC #%d Version %d at 0x%X.\n", m->mpc_apicid, m->mpc_apicver, m->mpc_apicaddr);
	if (nr_ioapics >= MAX_IO_APICS) {
		printk(KERN_ERR "ERROR: Max # of I/O APICs (%d) exceeded (found %d)\n", MAX_IO_APICS, nr_ioapics);
		panic("Recompile kernel with bigger MAX_IO_APICS!\n");
	}
	if (!m->mpc_apicaddr) {
		printk(KERN_ERR "WARNING: Bogus (zero) I/O APIC address found in table, skipping!\n");
		return;
	}
	mp_ioapics[nr_ioapics++] = *m;
}

// An interrupt-source or local-interrupt entry, at verbose logging.
static void mp_print_source(const char *kind, const char *pin, const struct mpc_config_intsrc *m)
{
	apic_printk(APIC_VERBOSE,
		    "%s: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC %s %02x\n", kind,
		    m->mpc_irqtype, m->mpc_irqflag & 3, (m->mpc_irqflag >> 2) & 3, m->mpc_srcbus, m->mpc_srcbusirq,
		    m->mpc_dstapic, pin, m->mpc_dstirq);
}

extern "C" void mp_wrong_table(const struct mp_config_table *mpc, u8 type)
{
	printk(KERN_ERR "Your mptable is wrong, contact your HW vendor!\n");
	printk(KERN_ERR "type %x\n", type);
	print_hex_dump(KERN_ERR, "  ", DUMP_PREFIX_ADDRESS, 16, 1, mpc, mpc->mpc_length, true);
}

extern "C" int mp_read_table(const struct mp_config_table *mpc)
{
	if (!mp_check_config_table(mpc))
		return 0;
	if (!acpi_lapic)
		local_apic_phys_addr = mpc->mpc_lapic;
	const u8 *p = (const u8 *)mpc + sizeof(*mpc), *end = (const u8 *)mpc + mpc->mpc_length;
	while (p < end) {
		unsigned long size;
		switch (*p) {
		case MP_PROCESSOR:
			size = sizeof(struct mpc_config_processor);
			if (p + size <= end && !acpi_lapic)
				mp_processor_entry((const struct mpc_config_processor *)p);
			break;
		case MP_BUS:
			size = sizeof(struct mpc_config_bus);
			if (p + size <= end)
				mp_bus_entry((const struct mpc_config_bus *)p);
			break;
		case MP_IOAPIC:
			size = sizeof(struct mpc_config_ioapic);
			if (p + size <= end)
				mp_ioapic_entry((const struct mpc_config_ioapic *)p);
			break;
		case MP_INTSRC:
			size = sizeof(struct mpc_config_intsrc);
			if (p + size <= end) {
				mp_print_source("Int", "INT", (const struct mpc_config_intsrc *)p);
				mp_add_irq_source((const struct mpc_config_intsrc *)p);
			}
			break;
		case MP_LINTSRC:
			// Same layout as an interrupt source; only shown.
			size = 8;
			if (p + size <= end)
				mp_print_source("Lint", "LINT", (const struct mpc_config_intsrc *)p);
			break;
		default:
			mp_wrong_table(mpc, *p);
			return 1;
		}
		p += size;
	}
	return 1;
}

// The edge/level control register pair: 1 for a level-triggered ISA IRQ.
extern "C" int elcr_trigger(unsigned int irq)
{
	return (mp_inb((u16)(0x4d0 + (irq >> 3))) >> (irq & 7)) & 1;
}

static void mp_add_source(u8 type, u16 flags, u8 bus_irq, u8 pin)
{
	struct mpc_config_intsrc s = {MP_INTSRC, type, flags, 0, bus_irq, mp_ioapics[0].mpc_apicid, pin};
	mp_add_irq_source(&s);
}

// The ISA wiring a table without interrupt entries implies (t 0: none of
// the standard configurations).
static void mp_default_isa_sources(int t)
{
	bool elcr = false;
	if (t == 5) {
		printk(KERN_INFO "ISA/PCI bus type with no IRQ information... falling back to ELCR\n");
		if (elcr_trigger(0) || elcr_trigger(1) || elcr_trigger(2) || elcr_trigger(13)) {
			printk(KERN_ERR "ELCR contains invalid data... not using ELCR\n");
		} else {
			printk(KERN_INFO "Using ELCR to identify PCI interrupts\n");
			elcr = true;
		}
	}
	for (unsigned int i = 0; i < 16; i++) {
		if (i == 2 || (t == 2 && (i == 0 || i == 13)))
			continue;
		u16 flags = elcr && elcr_trigger(i) ? 13 : 0;
		mp_add_source(mp_INT, flags, (u8)i, (u8)(i ? i : 2));
	}
	mp_add_source(mp_ExtINT, 0, 0, 0);
}

static void mp_default_config(int t)
{
	local_apic_phys_addr = 0xfee00000;
	u8 version = t > 4 ? 0x10 : 0x01;
	const struct cpu_info *c = &boot_cpu_data;
	for (u8 id = 0; id < 2; id++) {
		struct mpc_config_processor p = {MP_PROCESSOR, id, version, CPU_ENABLED,
						 (u32)(c->x86 << 8 | c->x86_model << 4 | c->x86_mask),
						 c->x86_capability[0], {0, 0}};
		mp_processor_entry(&p);
	}
	struct mpc_config_bus bus = {MP_BUS, 0, {'I', 'S', 'A', ' ', ' ', ' '}};
	switch (t) {
	case 1:
	case 5:
		break;
	case 2:
	case 3:
	case 6:
		memcpy(bus.mpc_bustype, "EISA  ", 6);
		break;
	case 4:
	case 7:
		memcpy(bus.mpc_bustype, "MCA   ", 6);
		break;
	default:
		printk(KERN_ERR "???\nUnknown standard configuration %d\n", t);
	}
	mp_bus_entry(&bus);
	if (t > 4) {
		struct mpc_config_bus pci = {MP_BUS, 1, {'P', 'C', 'I', ' ', ' ', ' '}};
		mp_bus_entry(&pci);
	}
	struct mpc_config_ioapic io = {MP_IOAPIC, 2, version, MPC_APIC_USABLE, 0xfec00000};
	mp_ioapic_entry(&io);
	mp_default_isa_sources(t);
	// The two local interrupt entries (LINT0 ExtINT, LINT1 NMI) are the
	// local APIC's defaults: nothing is recorded for them.
	printk(KERN_INFO "Processors: %d\n", mp_processors_registered);
}

static void mp_table_errors(void)
{
	mp_config_found = 0;
	printk(KERN_ERR "BIOS bug, MP table errors detected!...\n");
	printk(KERN_ERR "... disabling SMP support. (tell your hw vendor)\n");
}

extern "C" void __init mp_read_config(void)
{
	const struct intel_mp_floating *mpf = mp_floating_pointer;
	if (acpi_lapic && acpi_ioapic) {
		printk(KERN_INFO "Using ACPI (MADT) for SMP configuration information\n");
		return;
	}
	if (acpi_lapic)
		printk(KERN_INFO "Using ACPI for processor (LAPIC) configuration information\n");
	if (!mpf)
		return;
	printk(KERN_INFO "Intel MultiProcessor Specification v1.%d\n", mpf->mpf_revision);
	if (mpf->mpf_feature1) {
		printk(KERN_INFO "Default MP configuration #%d\n", mpf->mpf_feature1);
		mp_default_config(mpf->mpf_feature1);
		return;
	}
	// A zero table pointer is the firmware's fault, not a reason to stop.
	if (!mpf->mpf_physptr ||
	    !mp_read_table((const struct mp_config_table *)__va(mpf->mpf_physptr))) {
		mp_table_errors();
		return;
	}
	if (!acpi_lapic && !mp_processors_registered) {
		printk(KERN_ERR "MPTABLE: no processors registered!\n");
		mp_table_errors();
		return;
	}
	if (!mp_irq_entries) {
		printk(KERN_ERR "BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n");
		struct mpc_config_bus bus = {MP_BUS, 0, {'I', 'S', 'A', ' ', ' ', ' '}};
		mp_bus_entry(&bus);
		mp_default_isa_sources(0);
	}
	printk(KERN_INFO "Processors: %d\n", mp_processors_registered);
}
