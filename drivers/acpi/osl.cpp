// The operating-system services the interpreter reaches the machine by:
// mappings of firmware memory, ports, PCI configuration, delays, deferred
// work, and the record of the ranges the firmware's regions claim.
#include "aml.h"
#include <quarn/acpi.h>
#include <asm/e820.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/nmi.h>
#include <asm/page.h>
#include <asm/pci_x86.h>
#include <quarn/delay.h>
#include <quarn/ioport.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/workqueue.h>

// Set once ioremap can give lasting mappings; until then the boot-time slots.
int acpi_permanent_mmap;

// The end is exclusive, so a range that stops exactly at the limit still counts. With 4 KiB pages
// and low_mapped_end_pfn at 0x1000 the limit is 0x1000000: 0x1000 bytes at 0xfff000 fit, one byte
// more does not.
static bool direct_mapped(unsigned long phys, unsigned long size)
{
	return phys + size <= low_mapped_end_pfn << PAGE_SHIFT;
}

// Prefers the kernel's direct mapping, which costs nothing, then ioremap, then the early slots.
// Address 0 and size 0 give null. The result goes back through acpi_os_unmap_memory with the same
// size, which the early slots need.
extern "C" void *acpi_os_map_memory(unsigned long phys, unsigned long size)
{
	if (!phys || !size)
		return nullptr;
	if (direct_mapped(phys, size))
		return __va(phys);
	if (acpi_permanent_mmap)
		return ioremap_nocache(phys, size);
	return early_ioremap(phys, size);
}

// The kind of mapping is worked out again from the address and the present value of
// acpi_permanent_mmap. A mapping therefore has to be released in the same phase, before or after
// that flag is set, in which it was made.
extern "C" void acpi_os_unmap_memory(void *virt, unsigned long size)
{
	unsigned long v = (unsigned long)virt;
	// Addresses within the direct mapping were only computed, never mapped, so there is nothing to
	// undo.
	if (!virt || (v >= (unsigned long)__va(0) && v < (unsigned long)__va(low_mapped_end_pfn << PAGE_SHIFT)))
		return;
	// What was mapped before lasting mappings existed came from the boot-time slots.
	if (acpi_permanent_mmap)
		iounmap(virt);
	else
		early_iounmap(virt, size);
}

extern "C" acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width)
{
	u32 dummy;
	// A caller may pass no place for the result; the port is still read, as the read itself can
	// have effects on the device.
	if (!value)
		value = &dummy;
	*value = 0;
	// Widths are in bits and round up to the next access size, so 9 to 16 read a word and anything
	// above 16 a double word. Narrow reads leave the upper bits zero.
	if (width <= 8)
		*value = inb((u16)port);
	else if (width <= 16)
		*value = inw((u16)port);
	else
		*value = inl((u16)port);
	return AE_OK;
}

extern "C" acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width)
{
	if (width <= 8)
		outb((u8)value, (u16)port);
	else if (width <= 16)
		outw((u16)value, (u16)port);
	else
		outl(value, (u16)port);
	return AE_OK;
}

// Eight bytes are covered, more than the widest access made here. *mapped tells the caller whether
// an iounmap is owed.
static volatile void *map_for_access(unsigned long phys, bool *mapped)
{
	*mapped = false;
	if (direct_mapped(phys, 8))
		return __va(phys);
	*mapped = true;
	return ioremap_nocache(phys, 8);
}

extern "C" acpi_status acpi_os_read_memory(unsigned long phys, u32 *value, u32 width)
{
	bool mapped;
	volatile void *p = map_for_access(phys, &mapped);
	if (!p)
		return AE_NO_MEMORY;
	u32 v;
	// Widths other than 8 and 16 are done as 32-bit accesses. The value is fetched into a local so
	// that the mapping can be dropped before the result is stored.
	switch (width) {
	case 8: v = *(volatile u8 *)p; break;
	case 16: v = *(volatile u16 *)p; break;
	default: v = *(volatile u32 *)p; break;
	}
	if (mapped)
		iounmap(p);
	if (value)
		*value = v;
	return AE_OK;
}

extern "C" acpi_status acpi_os_write_memory(unsigned long phys, u32 value, u32 width)
{
	bool mapped;
	volatile void *p = map_for_access(phys, &mapped);
	if (!p)
		return AE_NO_MEMORY;
	switch (width) {
	case 8: *(volatile u8 *)p = (u8)value; break;
	case 16: *(volatile u16 *)p = (u16)value; break;
	default: *(volatile u32 *)p = value; break;
	}
	if (mapped)
		iounmap(p);
	return AE_OK;
}

extern "C" acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *id, u32 reg, u32 *value, u32 width)
{
	if (!value)
		return AE_BAD_PARAMETER;
	if (width != 8 && width != 16 && width != 32)
		return AE_ERROR;
	// Device and function are packed into one number, so device 3, function 2 gives 3 << 3 | 2 =
	// 26. The width check above leaves only 1, 2 or 4 as the byte count.
	int r = pci_raw_cfg_read(id->segment, id->bus, (id->device << 3) | (id->function & 7), (int)reg, (int)width / 8,
				 value);
	return r ? AE_ERROR : AE_OK;
}

extern "C" acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *id, u32 reg, u64 value, u32 width)
{
	if (width != 8 && width != 16 && width != 32)
		return AE_ERROR;
	// Only the low 32 bits of the value reach the bus, the widest write accepted here.
	int r = pci_raw_cfg_write(id->segment, id->bus, (id->device << 3) | (id->function & 7), (int)reg,
				  (int)width / 8, (u32)value);
	return r ? AE_ERROR : AE_OK;
}

extern "C" void acpi_os_sleep(u64 ms) { msleep((unsigned int)ms); }

// Busy-waits in steps of at most 1000 microseconds, so 2500 becomes 1000, 1000 and 500. The
// watchdog is touched after each step, as a long stall would otherwise look like a lockup.
extern "C" void acpi_os_stall(u32 us)
{
	while (us) {
		u32 step = us > 1000 ? 1000 : us;
		udelay(step);
		touch_nmi_watchdog();
		us -= step;
	}
}

// Deferred work: notifications on their own thread, everything else on "kacpid".
static struct workqueue_struct *kacpid_wq, *kacpi_notify_wq;

namespace {
struct deferred {
	// Has to stay the first member, because run_deferred casts the work pointer straight to the
	// enclosing struct.
	struct work_struct work;
	void (*function)(void *);
	void *context;
};

void run_deferred(struct work_struct *w)
{
	auto *d = (deferred *)w;
	if (!d) {
		printk(KERN_ERR "ACPI: Invalid (NULL) context\n");
		return;
	}
	d->function(d->context);
	// The record made by acpi_os_execute is freed here, after the function has returned. The
	// context is not; it stays the concern of the function or its caller.
	kfree(d);
}
} // namespace

// If only one queue could be made it is left standing, and acpi_os_workqueues_destroy copes with
// either pointer being null.
extern "C" int acpi_os_workqueues_init(void)
{
	kacpid_wq = create_singlethread_workqueue("kacpid");
	kacpi_notify_wq = create_singlethread_workqueue("kacpi_notify");
	return kacpid_wq && kacpi_notify_wq ? 0 : -12;
}

extern "C" void acpi_os_workqueues_destroy(void)
{
	if (kacpid_wq)
		destroy_workqueue(kacpid_wq);
	if (kacpi_notify_wq)
		destroy_workqueue(kacpi_notify_wq);
	// Cleared so that a later acpi_os_execute returns AE_ERROR and does not queue on a destroyed
	// queue.
	kacpid_wq = kacpi_notify_wq = nullptr;
}

extern "C" acpi_status acpi_os_signal(u32 function, void *)
{
	if (function == ACPI_SIGNAL_FATAL)
		printk(KERN_ERR "ACPI: Fatal opcode executed\n");
	return AE_OK;
}

// Returns once the work is queued, not when it has run, so the context must live until then. Each
// queue has a single thread, so items on one queue run one after another, while the two queues may
// overlap.
extern "C" acpi_status acpi_os_execute(u32 type, void (*function)(void *), void *context)
{
	if (!function)
		return AE_BAD_PARAMETER;
	struct workqueue_struct *wq = type == 1 ? kacpi_notify_wq : kacpid_wq;
	if (!wq)
		return AE_ERROR;
	// Atomic allocation allows calls from places that may not sleep, such as interrupt handlers.
	auto *d = (deferred *)kmalloc(sizeof(deferred), GFP_ATOMIC);
	if (!d)
		return AE_NO_MEMORY;
	INIT_WORK(&d->work, run_deferred);
	d->function = function;
	d->context = context;
	if (!queue_work(wq, &d->work)) {
		kfree(d);
		return AE_ERROR;
	}
	return AE_OK;
}

// The notify queue is flushed second, so notifications queued by kacpid work are waited for as
// well, but not kacpid work queued by a notification. It must not be called from work on either
// queue, which would wait for itself.
extern "C" void acpi_os_wait_events_complete(void)
{
	if (kacpid_wq)
		flush_workqueue(kacpid_wq);
	if (kacpi_notify_wq)
		flush_workqueue(kacpi_notify_wq);
}
