// The ranges the firmware's operation regions use, recorded as the
// interpreter declares them and checked against what drivers claim.
#include "aml.h"
#include <quarn/ioport.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

namespace {
// Keeps a list of the address ranges that firmware operation regions occupy and reports driver
// claims that overlap one. acpi_os_validate_address adds the ranges, while acpi_check_region and
// acpi_check_mem_region turn a start and a size into a resource for acpi_check_resource_conflict,
// which searches the list. Both sides take opregion_lock, and entries stay on the list once added.
struct opregion {
	struct opregion *next;
	u64 start, end;
	char name[5];
	u8 space;
};
DEFINE_IRQ_SPINLOCK(opregion_lock);
constinit opregion *opregions;
} // namespace

int acpi_enforce_resources = 1; // 0 no, 1 lax, 2 strict

extern "C" acpi_status acpi_os_validate_address(u8 space, u64 address, u64 length, const char *name)
{
	if (!acpi_enforce_resources || space > ACPI_ADR_SPACE_SYSTEM_IO || !length)
		return AE_OK;
	// Ends are inclusive: address 0x400 with length 0x10 is stored as 0x400-0x40f.
	u64 end = address + length - 1;
	char n[5] = {};
	strncpy(n, name ? name : "", 4);
	{
		// A region declared in a method is seen on every call: once is enough.
		irqsave_guard g(opregion_lock);
		for (opregion *r = opregions; r; r = r->next)
			if (r->space == space && r->start == address && r->end == end && !memcmp(r->name, n, 5))
				return AE_OK;
	}
	auto *r = (opregion *)kzalloc(sizeof(opregion), GFP_ATOMIC);
	// Out of memory only means this region goes unrecorded; the interpreter still gets AE_OK.
	if (!r)
		return AE_OK;
	r->start = address;
	r->end = end;
	r->space = space;
	memcpy(r->name, n, 5);
	irqsave_guard g(opregion_lock);
	r->next = opregions;
	opregions = r;
	return AE_OK;
}

extern "C" int acpi_check_resource_conflict(struct resource *res)
{
	if (!acpi_enforce_resources || !res)
		return 0;
	bool io = res->flags & IORESOURCE_IO;
	if (!io && !(res->flags & IORESOURCE_MEM))
		return 0;
	u8 space = io ? ACPI_ADR_SPACE_SYSTEM_IO : ACPI_ADR_SPACE_SYSTEM_MEMORY;
	// A copy, so that the message is printed after the lock is dropped.
	opregion found;
	bool clash = false;
	{
		irqsave_guard g(opregion_lock);
		for (opregion *r = opregions; r; r = r->next) {
			// Inclusive overlap: 0x400-0x40f clashes with a claim starting at 0x40f, but not with
			// one starting at 0x410.
			if (r->space == space && r->start <= res->end && res->start <= r->end) {
				found = *r;
				clash = true;
				break;
			}
		}
	}
	if (!clash)
		return 0;
	bool strict = acpi_enforce_resources == 2;
	printk("%sACPI: %s resource %s [0x%llx-0x%llx] conflicts with ACPI region %s [0x%llx-0x%llx]\n",
	       strict ? KERN_ERR : KERN_WARNING, io ? "I/O" : "Memory", res->name ? res->name : "",
	       (unsigned long long)res->start, (unsigned long long)res->end, found.name,
	       (unsigned long long)found.start, (unsigned long long)found.end);
	printk(KERN_INFO "ACPI: Device needs an ACPI driver\n");
	// Lax mode only warns; strict mode makes the claim fail.
	return strict ? -16 : 0;
}

extern "C" int acpi_check_region(u64 start, u64 n, const char *name)
{
	struct resource res = {start, start + n - 1, name, IORESOURCE_IO, nullptr, nullptr, nullptr};
	return acpi_check_resource_conflict(&res);
}

extern "C" int acpi_check_mem_region(u64 start, u64 n, const char *name)
{
	struct resource res = {start, start + n - 1, name, IORESOURCE_MEM, nullptr, nullptr, nullptr};
	return acpi_check_resource_conflict(&res);
}
