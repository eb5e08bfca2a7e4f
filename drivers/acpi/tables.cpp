// The firmware's description tables: the root pointer, the root table's
// list kept in a fixed set of slots, and the walks over a table's entries.
// Tables are kept by physical address and mapped only while read.
#include <quarn/acpi.h>
#include <quarn/acpi_ns.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>

// Finds the firmware's root pointer, checks it and records where the tables it leads to lie.
// acpi_table_init passes the address from acpi_find_rsdp to acpi_table_install, which feeds the
// root table's entries to install_table. Readers map a table with acpi_get_table or
// acpi_get_table_by_index and hand it back with acpi_put_table. The slot list, acpi_gbl_FADT and
// acpi_apic_instance are shared by these functions, and acpi_table_reset clears all three. The
// rest walks and prints MADT entries and compares tables with a blacklist.
int acpi_apic_instance;
EXPORT_SYMBOL(acpi_apic_instance);
extern "C" void acpi_osi_dmi_check(void);

namespace {

// The length is the one in the table's header, so mapping by slot and unmapping in acpi_put_table
// cover the same bytes.
struct table_slot {
	unsigned long phys;
	u32 length;
	char signature[4];
};

// The boot-time slots serve until the interpreter starts; then the list
// moves to the heap and may grow past them.
constinit table_slot boot_slots[ACPI_MAX_TABLES];
// Comparing this with boot_slots tells whether the list is on the heap; the static array must
// never reach kfree.
constinit table_slot *slots = boot_slots;
constinit unsigned int slot_room = ACPI_MAX_TABLES;
// Slots below this index are filled, in the order of installation, and it never exceeds slot_room.
constinit unsigned int slot_count;

// Doubles the heap list; false when it is still the boot array or memory is short.
bool grow_slots(void)
{
	if (slots == boot_slots)
		return false;
	auto *n = (table_slot *)kmalloc(sizeof(table_slot) * slot_room * 2, GFP_ATOMIC);
	if (!n)
		return false;
	// The old block is freed only after the copy, and when the allocation fails the list stays as
	// it was.
	memcpy(n, slots, sizeof(table_slot) * slot_count);
	kfree(slots);
	slots = n;
	slot_room *= 2;
	return true;
}

bool signature_is(const char *a, const char *b) { return memcmp(a, b, 4) == 0; }

// The header must stay mapped during the call, since the signature, ids and length are read from
// it.
void add_slot(unsigned long phys, const struct acpi_table_header *t)
{
	// Each table named: a dropped SSDT is otherwise untraceable among its peers.
	if (slot_count == slot_room && !grow_slots()) {
		printk(KERN_WARNING "ACPI: %4.4s %6.6s %8.8s at 0x%lx dropped, table list full\n", t->signature,
		       t->oem_id, t->oem_table_id, phys);
		return;
	}
	slots[slot_count].phys = phys;
	slots[slot_count].length = t->length;
	memcpy(slots[slot_count].signature, t->signature, 4);
	slot_count++;
}

// The whole table at phys, its length read from its header first.
struct acpi_table_header *map_whole(unsigned long phys, u32 *len)
{
	auto *h = (struct acpi_table_header *)acpi_os_map_memory(phys, sizeof(struct acpi_table_header));
	if (!h)
		return nullptr;
	*len = h->length;
	acpi_os_unmap_memory(h, sizeof(*h));
	// Callers read header fields from the result, and acpi_table_install subtracts the header size
	// from the length, which would wrap for a shorter one.
	if (*len < sizeof(*h))
		return nullptr;
	return (struct acpi_table_header *)acpi_os_map_memory(phys, *len);
}

// Its signature and length sit where a table header has them.
void install_facs(unsigned long phys)
{
	u32 len;
	struct acpi_table_header *h = map_whole(phys, &len);
	if (!h)
		return;
	// With no checksum to go by, the signature and a minimum length are the only tests.
	if (signature_is(h->signature, "FACS") && len >= 64)
		add_slot(phys, h);
	acpi_os_unmap_memory(h, len);
}

// A table whose bytes do not sum to 0 is not trusted: its users see it absent.
void install_table(unsigned long phys)
{
	u32 len;
	// A zero address is skipped without being mapped.
	struct acpi_table_header *h = phys ? map_whole(phys, &len) : nullptr;
	if (!h)
		return;
	if (!acpi_table_checksum_ok(h, len))
		printk(KERN_WARNING "ACPI: %4.4s at 0x%lx has a bad checksum, ignored\n", h->signature, phys);
	else
		add_slot(phys, h);
	bool fadt = signature_is(h->signature, "FACP");
	unsigned long dsdt = 0, facs = 0;
	if (fadt && acpi_table_checksum_ok(h, len)) {
		auto *f = (struct acpi_table_fadt *)h;
		// The firmware's table may be shorter or longer than the structure. Clearing first makes
		// fields it lacks read as 0, and the copy stops at the structure's size.
		memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
		memcpy(&acpi_gbl_FADT, f, len < sizeof(acpi_gbl_FADT) ? len : sizeof(acpi_gbl_FADT));
		// The 64-bit address counts only if the table is long enough to contain it and it isn't
		// zero; otherwise the 32-bit one is used.
		dsdt = len >= __builtin_offsetof(struct acpi_table_fadt, Xdsdt) + 8 && f->Xdsdt ? f->Xdsdt : f->dsdt;
		facs = len >= __builtin_offsetof(struct acpi_table_fadt, Xfacs) + 8 && f->Xfacs ? f->Xfacs : f->facs;
	}
	// Both addresses are already in locals, as f points into this mapping.
	acpi_os_unmap_memory(h, len);
	// The FACS (no checksum, a header of its own) and the DSDT hang off the
	// fixed table, not the root list.
	if (facs)
		install_facs(facs);
	if (dsdt)
		install_table(dsdt);
}

} // namespace

struct acpi_table_fadt acpi_gbl_FADT;

// The sum wraps at 256, so 0xf0 and 0x10 add up to 0, which is what a valid table gives.
extern "C" u8 acpi_byte_sum(const void *buf, unsigned long len)
{
	u8 sum = 0;
	for (unsigned long i = 0; i < len; i++)
		sum = (u8)(sum + ((const u8 *)buf)[i]);
	return sum;
}

extern "C" int acpi_table_checksum_ok(const void *buf, unsigned long len) { return acpi_byte_sum(buf, len) == 0; }

extern "C" const struct acpi_table_rsdp *acpi_scan_rsdp(const void *area, unsigned long len)
{
	// The pointer sits on a 16-byte boundary.
	for (unsigned long off = 0; off + 20 <= len; off += 16) {
		auto *r = (const struct acpi_table_rsdp *)((const u8 *)area + off);
		if (memcmp(r->signature, "RSD PTR ", 8) != 0)
			continue;
		// The first 20 bytes have a checksum of their own in every revision.
		if (!acpi_table_checksum_ok(r, 20))
			continue;
		// From revision 2 on the whole structure must sum to 0 as well. When it would run past the
		// area only the first sum is checked here; acpi_table_install then checks the full one.
		if (r->revision >= 2 && off + sizeof(*r) <= len && !acpi_table_checksum_ok(r, sizeof(*r)))
			continue;
		return r;
	}
	return nullptr;
}

extern "C" unsigned long acpi_find_rsdp(void)
{
	// First the extended BIOS data area's first KiB, then the BIOS's ROM.
	auto *ebda_seg = (u16 *)acpi_os_map_memory(0x40e, 2);
	// The word is a real-mode segment: 0x9fc0 shifted by 4 is address 0x9fc00.
	unsigned long ebda = ebda_seg ? (unsigned long)*ebda_seg << 4 : 0;
	if (ebda_seg)
		acpi_os_unmap_memory(ebda_seg, 2);
	const struct { unsigned long start, len; } areas[] = {{ebda, 1024}, {0xe0000, 0x20000}};
	for (auto &a : areas) {
		// Skips the first area when the segment was zero or could not be read.
		if (a.start < 0x400)
			continue;
		void *v = acpi_os_map_memory(a.start, a.len);
		if (!v)
			continue;
		const struct acpi_table_rsdp *r = acpi_scan_rsdp(v, a.len);
		// Turned back into a physical address while the mapping still exists: a hit 0x40 bytes
		// into the area at 0xe0000 gives 0xe0040.
		unsigned long phys = r ? a.start + ((const u8 *)r - (const u8 *)v) : 0;
		acpi_os_unmap_memory(v, a.len);
		if (phys)
			return phys;
	}
	return 0;
}

extern "C" int acpi_table_install(unsigned long rsdp_phys)
{
	auto *r = (struct acpi_table_rsdp *)acpi_os_map_memory(rsdp_phys, sizeof(struct acpi_table_rsdp));
	if (!r)
		return -ENOMEM;
	if (!acpi_table_checksum_ok(r, 20) ||
	    (r->revision >= 2 && !acpi_table_checksum_ok(r, sizeof(*r)))) {
		printk(KERN_WARNING "ACPI: root pointer at 0x%lx has a bad checksum, ignored\n", rsdp_phys);
		acpi_os_unmap_memory(r, sizeof(*r));
		return -ENODEV;
	}
	// The table with 64-bit entries is preferred, but only if the revision has the field and it is
	// filled in.
	bool x = r->revision >= 2 && r->xsdt_address;
	unsigned long root = x ? r->xsdt_address : r->rsdt_address;
	acpi_os_unmap_memory(r, sizeof(*r));

	u32 len;
	struct acpi_table_header *h = map_whole(root, &len);
	if (!h)
		return -ENODEV;
	if (!signature_is(h->signature, x ? "XSDT" : "RSDT") || !acpi_table_checksum_ok(h, len)) {
		printk(KERN_WARNING "ACPI: %4.4s at 0x%lx has a bad checksum, ignored\n", h->signature, root);
		acpi_os_unmap_memory(h, len);
		return -ENODEV;
	}
	unsigned long width = x ? 8 : 4;
	// With the 36-byte header, a 76-byte RSDT has (76 - 36) / 4 = 10 entries. A remainder too
	// small for an entry is ignored.
	unsigned long n = (len - sizeof(*h)) / width;
	acpi_os_unmap_memory(h, len);
	// The list is copied a batch at a time, since installing maps other
	// tables; every entry is seen, so that each one past the slots is named.
	unsigned long addrs[ACPI_MAX_TABLES];
	for (unsigned long done = 0; done < n;) {
		unsigned long batch = n - done < ACPI_MAX_TABLES ? n - done : ACPI_MAX_TABLES;
		h = (struct acpi_table_header *)acpi_os_map_memory(root, len);
		if (!h)
			return -ENOMEM;
		const u8 *p = (const u8 *)(h + 1) + done * width;
		for (unsigned long i = 0; i < batch; i++) {
			// Cleared first because a 4-byte entry fills only the low half on this little-endian
			// layout. Copying bytes also avoids a misaligned read, as 8-byte entries start at
			// offset 36.
			u64 a = 0;
			memcpy(&a, p + i * width, width);
			addrs[i] = a;
		}
		// Unmapped before the batch is installed, which is why the addresses were copied out.
		acpi_os_unmap_memory(h, len);
		for (unsigned long i = 0; i < batch; i++)
			install_table(addrs[i]);
		done += batch;
	}
	return 0;
}

// Moves the list to the heap once; a second call returns AE_SUPPORT. The room stays the same, but
// from now on grow_slots can double it. On failure the boot array stays in use.
extern "C" acpi_status acpi_reallocate_root_table(void)
{
	if (slots != boot_slots)
		return AE_SUPPORT;
	auto *n = (table_slot *)kmalloc(sizeof(table_slot) * slot_room, GFP_KERNEL);
	if (!n)
		return AE_NO_MEMORY;
	memcpy(n, boot_slots, sizeof(table_slot) * slot_count);
	slots = n;
	return AE_OK;
}

// Back to the state before acpi_table_install, including an empty FADT copy and the default MADT
// choice.
extern "C" void acpi_table_reset(void)
{
	if (slots != boot_slots)
		kfree(slots);
	slots = boot_slots;
	slot_room = ACPI_MAX_TABLES;
	slot_count = 0;
	acpi_apic_instance = 0;
	memset(&acpi_gbl_FADT, 0, sizeof(acpi_gbl_FADT));
}

extern "C" int acpi_table_init(void)
{
	unsigned long rsdp = acpi_find_rsdp();
	if (!rsdp)
		return -ENODEV;
	return acpi_table_install(rsdp);
}

extern "C" struct acpi_table_header *acpi_get_table(const char *signature, int instance)
{
	int seen = 0;
	for (unsigned int i = 0; i < slot_count; i++) {
		if (!signature_is(slots[i].signature, signature))
			continue;
		// Instances count from 1, and 0 also means the first: with two APIC tables, 0 and 1 both
		// return the first, 2 the second, and 3 gives null.
		if (++seen < instance)
			continue;
		return (struct acpi_table_header *)acpi_os_map_memory(slots[i].phys, slots[i].length);
	}
	return nullptr;
}

extern "C" struct acpi_table_header *acpi_get_table_by_index(unsigned int index)
{
	if (index >= slot_count)
		return nullptr;
	return (struct acpi_table_header *)acpi_os_map_memory(slots[index].phys, slots[index].length);
}

// The size is read from the mapped header itself, so a caller must not have changed the length
// field.
extern "C" void acpi_put_table(struct acpi_table_header *table)
{
	if (table)
		acpi_os_unmap_memory(table, table->length);
}

// Only the MADT can be redirected to another instance; other signatures use the first table.
static struct acpi_table_header *get_for_use(const char *signature)
{
	return acpi_get_table(signature, signature_is(signature, "APIC") ? acpi_apic_instance : 0);
}

// Returns 1, not an error, when the table is absent. The handler's own result is dropped, and its
// pointer is valid only during the call because the table is unmapped right after.
extern "C" int acpi_table_parse_by_id(const char *signature, acpi_table_handler handler)
{
	if (!handler)
		return -EINVAL;
	struct acpi_table_header *t = get_for_use(signature);
	if (!t)
		return 1;
	(void)handler(t);
	acpi_put_table(t);
	return 0;
}

// Calls the handler for entries of one type and returns how many were found. header_size says
// where the entries begin. On an error the entries already handled are not undone.
extern "C" int acpi_table_walk_entries(const char *signature, unsigned long header_size, int entry_id,
				       acpi_table_entry_handler handler, unsigned int max_entries)
{
	if (!handler)
		return -EINVAL;
	struct acpi_table_header *t = get_for_use(signature);
	if (!t) {
		printk(KERN_WARNING "ACPI: %4.4s not present\n", signature);
		return -ENODEV;
	}
	unsigned long end = (unsigned long)t + t->length;
	unsigned long at = (unsigned long)t + header_size;
	unsigned int count = 0;
	int err = 0;
	while (at + sizeof(struct acpi_subtable_header) < end) {
		auto *e = (struct acpi_subtable_header *)at;
		// Neither a zero length nor one past the end can be walked over.
		if (!e->length || at + e->length > end) {
			err = -EINVAL;
			break;
		}
		if (e->type == entry_id) {
			// Entries past the limit are still counted but not handled: with a limit of 2 and 5
			// found, the message says 3 of 5 were ignored and 5 is returned. A limit of 0 means
			// none.
			if (!max_entries || count < max_entries) {
				if (handler(e, end)) {
					err = -EINVAL;
					break;
				}
			}
			count++;
		}
		at += e->length;
	}
	acpi_put_table(t);
	if (err)
		return err;
	if (max_entries && count > max_entries)
		printk(KERN_WARNING "ACPI: [%4.4s:0x%02x] ignored %i entries of %i found\n", signature, entry_id,
		       count - max_entries, count);
	return (int)count;
}

extern "C" int acpi_table_parse_madt_entries(enum acpi_madt_type type, acpi_table_entry_handler handler,
					     unsigned int max_entries)
{
	return acpi_table_walk_entries("APIC", ACPI_MADT_HEADER_SIZE, type, handler, max_entries);
}

namespace {

// Indexed by two-bit fields: bits 0-1 give the polarity and bits 2-3 the trigger. Flags of 0xd
// print as "high level", and 0 as "dfl dfl".
const char *const polarity_names[4] = {"dfl", "high", "res", "low"};
const char *const trigger_names[4] = {"dfl", "edge", "res", "level"};

const char *polarity_of(u16 flags) { return polarity_names[flags & 3]; }
const char *trigger_of(u16 flags) { return trigger_names[(flags >> 2) & 3]; }
const char *enabled_of(u32 flags) { return (flags & 1) ? "enabled" : "disabled"; }

} // namespace

// Reads the entry as the structure its type calls for, so it must be at least that long.
extern "C" void acpi_madt_entry_print(const struct acpi_subtable_header *header)
{
	switch (header->type) {
	case ACPI_MADT_TYPE_LOCAL_APIC: {
		auto *p = (const struct acpi_madt_local_apic *)header;
		printk(KERN_INFO "ACPI: LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n", p->processor_id, p->id,
		       enabled_of(p->lapic_flags));
		break;
	}
	case ACPI_MADT_TYPE_IO_APIC: {
		auto *p = (const struct acpi_madt_io_apic *)header;
		printk(KERN_INFO "ACPI: IOAPIC (id[0x%02x] address[0x%08x] gsi_base[%d])\n", p->id, p->address,
		       p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE: {
		auto *p = (const struct acpi_madt_interrupt_override *)header;
		printk(KERN_INFO "ACPI: INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus, p->source_irq,
		       p->global_irq, polarity_of(p->inti_flags), trigger_of(p->inti_flags));
		// Bits above the polarity and trigger fields are only reported.
		if (p->inti_flags & ~0xfu)
			printk(KERN_INFO "ACPI: INT_SRC_OVR unexpected reserved flags: 0x%x\n", p->inti_flags & ~0xfu);
		break;
	}
	case ACPI_MADT_TYPE_NMI_SOURCE: {
		auto *p = (const struct acpi_madt_nmi_source *)header;
		printk(KERN_INFO "ACPI: NMI_SRC (%s %s global_irq %d)\n", polarity_of(p->inti_flags),
		       trigger_of(p->inti_flags), p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_NMI: {
		auto *p = (const struct acpi_madt_local_apic_nmi *)header;
		printk(KERN_INFO "ACPI: LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n", p->processor_id,
		       polarity_of(p->inti_flags), trigger_of(p->inti_flags), p->lint);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE: {
		auto *p = (const struct acpi_madt_local_apic_override *)header;
		printk(KERN_INFO "ACPI: LAPIC_ADDR_OVR (address[%p])\n", (void *)(unsigned long)p->address);
		break;
	}
	case ACPI_MADT_TYPE_IO_SAPIC: {
		auto *p = (const struct acpi_madt_io_sapic *)header;
		printk(KERN_INFO "ACPI: IOSAPIC (id[0x%x] address[%p] gsi_base[%d])\n", p->id,
		       (void *)(unsigned long)p->address, p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_SAPIC: {
		auto *p = (const struct acpi_madt_local_sapic *)header;
		printk(KERN_INFO "ACPI: LSAPIC (acpi_id[0x%02x] lsapic_id[0x%02x] lsapic_eid[0x%02x] %s)\n",
		       p->processor_id, p->id, p->eid, enabled_of(p->lapic_flags));
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_SOURCE: {
		auto *p = (const struct acpi_madt_interrupt_source *)header;
		printk(KERN_INFO "ACPI: PLAT_INT_SRC (%s %s type[0x%x] id[0x%04x] eid[0x%x] iosapic_vector[0x%x] "
				 "global_irq[0x%x]\n",
		       polarity_of(p->inti_flags), trigger_of(p->inti_flags), p->type, p->id, p->eid,
		       p->io_sapic_vector, p->global_irq);
		break;
	}
	default:
		printk(KERN_WARNING "ACPI: Found unsupported MADT entry (type = 0x%x)\n", header->type);
		break;
	}
}

// Early, before the processor tables are read.
static int __init acpi_apic_instance_setup(char *str)
{
	if (!str)
		return -EINVAL;
	// Base 0 accepts decimal and 0x-prefixed hex alike.
	acpi_apic_instance = (int)simple_strtoul(str, nullptr, 0);
	printk(KERN_NOTICE "ACPI: Shall use APIC/MADT table %d\n", acpi_apic_instance);
	return 0;
}
early_param("acpi_apic_instance", acpi_apic_instance_setup);

// Asks for a second MADT. Without one the instance goes back to 0, whatever the command line
// chose; with one the choice stands, and the message suggests the other table.
extern "C" void acpi_check_madt_instances(void)
{
	struct acpi_table_header *t = acpi_get_table("APIC", 2);
	if (!t) {
		acpi_apic_instance = 0;
		return;
	}
	acpi_put_table(t);
	printk(KERN_WARNING "ACPI: BIOS bug: multiple APIC/MADT found, using %d\n", acpi_apic_instance);
	printk(KERN_WARNING "ACPI: If \"acpi_apic_instance=%d\" works better, notify the kernel's maintainers\n",
	       acpi_apic_instance ? 0 : 2);
}

namespace {

enum rev_predicate { rev_any, rev_le, rev_eq, rev_ge };

// The ids are compared over their full 6 and 8 bytes without regard to a terminator, so short ones
// must be padded with spaces as they are in the firmware's header.
struct blacklist_row {
	char oem_id[7];
	char oem_table_id[9];
	u32 oem_revision;
	char table[5];
	rev_predicate predicate;
	const char *reason;
	bool critical;
};

constexpr blacklist_row blacklist[] = {
	{"PTLTD ", "  DSDT  ", 0x06040000, "DSDT", rev_le, "Multiple problems", true},
	{"SONY  ", "U0      ", 0x20010313, "DSDT", rev_le, "ACPI driver problem", true},
	{"INT440", "SYSFexxx", 0x00001001, "DSDT", rev_le, "Does not use _REG to protect EC OpRegions", true},
	{"IBM   ", "TP600E  ", 0x00000105, "DSDT", rev_le, "Incorrect _ADR", true},
};

// With rev_le and a row revision of 0x105, tables at 0x104 and 0x105 match and 0x106 does not.
bool revision_holds(rev_predicate p, u32 table, u32 row)
{
	switch (p) {
	case rev_le: return table <= row;
	case rev_eq: return table == row;
	case rev_ge: return table >= row;
	default: return true;
	}
}

// Returns at the first matching row, 1 if it is critical and 0 if not; 0 also means that no row
// matched.
int check_table_blacklist(void)
{
	for (const blacklist_row &row : blacklist) {
		struct acpi_table_header *t = acpi_get_table(row.table, 0);
		if (!t)
			continue;
		bool match = !memcmp(t->oem_id, row.oem_id, 6) && !memcmp(t->oem_table_id, row.oem_table_id, 8) &&
			     revision_holds(row.predicate, t->oem_revision, row.oem_revision);
		// Given back before the result is used, so no path out of the loop leaves the table
		// mapped.
		acpi_put_table(t);
		if (!match)
			continue;
		printk(KERN_ERR "ACPI: Vendor \"%6.6s\" System \"%8.8s\" Revision 0x%x has a known ACPI BIOS problem.\n",
		       row.oem_id, row.oem_table_id, row.oem_revision);
		printk(KERN_ERR "ACPI: Reason: %s. This is a %s error\n", row.reason,
		       row.critical ? "non-recoverable" : "recoverable");
		return row.critical;
	}
	return 0;
}

} // namespace

extern "C" int acpi_check_blacklist(void)
{
	int critical = check_table_blacklist();
	// Runs whatever the table check found; its outcome does not change the value returned.
	acpi_osi_dmi_check();
	return critical;
}
