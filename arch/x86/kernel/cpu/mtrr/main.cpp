// Adding and removing variable ranges with reference counts, the rendezvous
// that changes every processor's registers at once, and the copy of the
// boot processor's registers to processors that come up later.
#include <quarn/atomic.h>
#include <quarn/bug.h>
#include <quarn/compiler.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/panic.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/smp.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "mtrr.h"

// Adds, shares and removes variable memory type ranges and keeps the online processors' registers
// alike. Byte addresses given to mtrr_add and mtrr_del are checked, turned into 4 kiB page numbers
// and handed to the range functions, which hold the hotplug lock and this mutex while they read
// the registers, adjust usage_counts and call set_mtrr_all_cpus. That function writes one register
// on all processors in step. The hardware is reached through active_mtrr_driver, and adding or
// removing returns -ENXIO while it is null.
static DEFINE_MUTEX(mtrr_mutex);

// The rendezvous: every other processor arrives (interrupts off), applies
// when the gate opens, and leaves when it closes; the counter counts each
// step down.
struct set_mtrr_data {
	// With three other processors it runs from 3 to 0 three times: all arrived, all applied, all
	// left.
	atomic_t count;
	atomic_t gate;
	int reg;
	unsigned long base, size;
	u8 type;
};

static void apply_one(const struct set_mtrr_data *d)
{
	if (d->reg >= 0)
		active_mtrr_driver->set((unsigned int)d->reg, d->base, d->size, d->type);
	else
		active_mtrr_driver->set_all();
}

static void rendezvous_handler(void *info)
{
	struct set_mtrr_data *d = (struct set_mtrr_data *)info;
	unsigned long flags;
	// Interrupts stay off from arrival to departure, so no interrupt handler runs here while the
	// processors' registers may differ.
	local_irq_save(flags);
	atomic_dec(&d->count);
	while (!atomic_read(&d->gate))
		cpu_relax();
	apply_one(d);
	atomic_dec(&d->count);
	while (atomic_read(&d->gate))
		cpu_relax();
	// After this last decrement d must not be touched: it lives on the initiator's stack and may
	// be gone at once.
	atomic_dec(&d->count);
	local_irq_restore(flags);
}

extern "C" void set_mtrr_all_cpus(int reg, unsigned long base, unsigned long size, u8 type)
{
	struct set_mtrr_data d;
	int others = (int)num_online_cpus() - 1;
	atomic_set(&d.count, others);
	atomic_set(&d.gate, 0);
	d.reg = reg;
	d.base = base;
	d.size = size;
	d.type = type;
	// The 0 asks not to wait for the handlers to finish: they spin until the gate opens further
	// down, so waiting here would deadlock.
	if (smp_call_function(rendezvous_handler, &d, 0))
		panic("mtrr: timed out waiting for other CPUs\n");

	unsigned long flags;
	local_irq_save(flags);
	while (atomic_read(&d.count))
		cpu_relax();
	// The count is reset before the gate opens: a fast processor must not
	// see the old zero.
	atomic_set(&d.count, others);
	barrier();
	atomic_set(&d.gate, 1);
	if (reg >= 0)
		active_mtrr_driver->set((unsigned int)reg, base, size, type);
	while (atomic_read(&d.count))
		cpu_relax();
	atomic_set(&d.count, others);
	barrier();
	atomic_set(&d.gate, 0);
	// Returning before the last handler has left would take d away under it.
	while (atomic_read(&d.count))
		cpu_relax();
	local_irq_restore(flags);
}

static bool types_compatible(unsigned int a, unsigned int b)
{
	return a == MTRR_TYPE_UNCACHABLE || b == MTRR_TYPE_UNCACHABLE ||
	       (a == MTRR_TYPE_WRTHROUGH && b == MTRR_TYPE_WRBACK) ||
	       (a == MTRR_TYPE_WRBACK && b == MTRR_TYPE_WRTHROUGH);
}

// Host bridges that corrupt write-combined transfers.
static bool bridge_allows_wrcomb(void)
{
	struct pci_dev *dev = pci_get_class(0x060000, nullptr);
	if (!dev)
		return true;
	bool ok = true;
	if (dev->vendor == 0x1166 && dev->device == 0x0009 && dev->revision <= 5) {
		printk(KERN_INFO "mtrr: Serverworks LE rev < 6 detected. Write-combining disabled.\n");
		ok = false;
	} else if (dev->vendor == 0x8086 && dev->device == 0x84ca) {
		printk(KERN_INFO "mtrr: Intel 450NX MMC detected. Write-combining disabled.\n");
		ok = false;
	}
	pci_dev_put(dev);
	return ok;
}

// Works in 4 kiB pages and returns the register number or a negative error. A range inside one of
// the same type shares its register, one that encloses a single range of the same type can take it
// over, and otherwise a free register is used.
extern "C" int mtrr_add_range(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if (!active_mtrr_driver)
		return -ENXIO;
	if (int err = active_mtrr_driver->validate_add_page(base, size, type); err)
		return err;
	// The type is cut to u8 further down, where a large value such as 0x106 would pass as 6.
	if (type >= MTRR_NUM_TYPES) {
		printk(KERN_WARNING "mtrr: type: %u invalid\n", type);
		return -EINVAL;
	}
	if (type == MTRR_TYPE_WRCOMB && !(bridge_allows_wrcomb() && active_mtrr_driver->have_wrcomb())) {
		printk(KERN_WARNING "mtrr: your processor doesn't support write-combining\n");
		return -ENOSYS;
	}
	// Zero has to be refused before the scan, where base + size - 1 would fall below base; a set
	// with size 0 is also how a register is cleared.
	if (!size) {
		printk(KERN_WARNING "mtrr: zero sized request\n");
		return -EINVAL;
	}
	// With 40 address bits the mask is 0xf0000000, so page 0x10000000, at 1 TiB, is refused.
	if ((base | size) & address_high_mask) {
		printk(KERN_WARNING "mtrr: base or size exceeds the MTRR width\n");
		return -EINVAL;
	}

	// replace is -1 for none found, a register number for exactly one enclosed range of the same
	// type, and -2 for several.
	int error = -EINVAL, replace = -1;
	// Held across the rendezvous, so that the number of online processors cannot change after it
	// is counted.
	get_online_cpus();
	mutex_lock(&mtrr_mutex);
	for (unsigned int i = 0; i < variable_range_count; i++) {
		unsigned long lbase, lsize;
		u8 ltype;
		active_mtrr_driver->get(i, &lbase, &lsize, &ltype);
		// Ends are inclusive: 0x100 pages from 0xd0000 end at 0xd00ff, so a range starting at
		// 0xd0100 does not overlap.
		if (!lsize || base > lbase + lsize - 1 || base + size - 1 < lbase)
			continue;
		if (base < lbase || base + size - 1 > lbase + lsize - 1) {
			// The new range encloses the old one: it may take its place.
			if (base <= lbase && base + size - 1 >= lbase + lsize - 1) {
				if (type == ltype) {
					replace = replace == -1 ? (int)i : -2;
					continue;
				}
				if (types_compatible(type, ltype))
					continue;
			}
			printk(KERN_WARNING "mtrr: 0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n", base, size,
			       lbase, lsize);
			goto out;
		}
		// Inside the old range.
		if (ltype != type) {
			if (types_compatible(type, ltype))
				continue;
			printk(KERN_WARNING "mtrr: type mismatch for %lx000,%lx000 old: %s new: %s\n", base, size,
			       mtrr_type_name(ltype), mtrr_type_name(type));
			goto out;
		}
		if (increment)
			++usage_counts[i];
		error = (int)i;
		goto out;
	}
	{
		int i = active_mtrr_driver->get_free_region(base, size, replace);
		if (i < 0) {
			printk(KERN_INFO "mtrr: no more MTRRs available\n");
			error = i;
			goto out;
		}
		// The new range is set before the enclosed one is cleared, so the old addresses stay
		// covered throughout.
		set_mtrr_all_cpus(i, base, size, (u8)type);
		if (replace < 0) {
			usage_counts[i] = 1;
		} else {
			// Users of the old range move along: a count of 1 plus the new user gives 2. This must
			// be read before the old count is zeroed.
			usage_counts[i] = usage_counts[replace] + (increment ? 1 : 0);
			if (replace != i) {
				set_mtrr_all_cpus(replace, 0, 0, 0);
				usage_counts[replace] = 0;
			}
		}
		error = i;
	}
out:
	mutex_unlock(&mtrr_mutex);
	put_online_cpus();
	return error;
}

static int check_byte_alignment(unsigned long base, unsigned long size)
{
	if ((base & 0xfff) || (size & 0xfff)) {
		printk(KERN_WARNING "mtrr: size and base must be multiples of 4 kiB\n");
		printk(KERN_DEBUG "mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
		dump_stack();
		return -EINVAL;
	}
	return 0;
}

extern "C" int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if (int err = check_byte_alignment(base, size); err)
		return err;
	return mtrr_add_range(base >> 12, size >> 12, type, increment);
}
EXPORT_SYMBOL(mtrr_add);

// A register number of 0 or more is used as it is and base and size are ignored; a negative one
// asks for a search where both must match exactly.
extern "C" int mtrr_remove_range(int reg, unsigned long base, unsigned long size)
{
	if (!active_mtrr_driver)
		return -ENXIO;
	int error = -EINVAL;
	get_online_cpus();
	mutex_lock(&mtrr_mutex);
	unsigned long lbase, lsize;
	u8 ltype;
	if (reg < 0) {
		for (unsigned int i = 0; i < variable_range_count; i++) {
			active_mtrr_driver->get(i, &lbase, &lsize, &ltype);
			if (lbase == base && lsize == size) {
				reg = (int)i;
				break;
			}
		}
		if (reg < 0) {
			printk(KERN_DEBUG "mtrr: no MTRR for %lx000,%lx000 found\n", base, size);
			goto out;
		}
	}
	if ((unsigned int)reg >= variable_range_count) {
		printk(KERN_WARNING "mtrr: register: %d too big\n", reg);
		goto out;
	}
	active_mtrr_driver->get((unsigned int)reg, &lbase, &lsize, &ltype);
	if (lsize < 1) {
		printk(KERN_WARNING "mtrr: MTRR %d not used\n", reg);
		goto out;
	}
	// The counts are unsigned, so taking one from 0 would wrap to a huge value.
	if (usage_counts[reg] < 1) {
		printk(KERN_WARNING "mtrr: reg: %d has count=0\n", reg);
		goto out;
	}
	// Of two users, the first removal just lowers the count and the second clears the register on
	// all processors.
	if (--usage_counts[reg] < 1)
		set_mtrr_all_cpus(reg, 0, 0, 0);
	error = reg;
out:
	mutex_unlock(&mtrr_mutex);
	put_online_cpus();
	return error;
}

extern "C" int mtrr_del(int reg, unsigned long base, unsigned long size)
{
	if (int err = check_byte_alignment(base, size); err)
		return err;
	return mtrr_remove_range(reg, base >> 12, size >> 12);
}
EXPORT_SYMBOL(mtrr_del);

// A processor coming up copies the boot processor's registers.
extern "C" void mtrr_cpu_init(void)
{
	if (!active_mtrr_driver)
		return;
	unsigned long flags;
	local_irq_save(flags);
	active_mtrr_driver->set_all();
	local_irq_restore(flags);
}

static void save_fixed_ranges(void *) { read_fixed_ranges(mtrr_saved_state.fixed_ranges); }

// Processor 0's fixed ranges may have changed since boot (firmware calls):
// the copy taken for a new processor reads them again there.
extern "C" void mtrr_save_fixed_ranges_on_cpu0(void)
{
	// Without fixed ranges there is nothing to read. The last argument 1 below makes the call
	// wait, so the saved copy is complete on return.
	if (!cpu_has(&boot_cpu_data, X86_FEATURE_MTRR) || !mtrr_saved_state.have_fixed)
		return;
	(void)smp_call_function_single(0, save_fixed_ranges, nullptr, 1); // processor 0 never goes offline
}

static int __init warn_inconsistent_mtrrs(void)
{
	// The bits combine: 5 prints both the fixed-range and the MTRRdefType warning.
	if (active_mtrr_driver != &generic_mtrr_driver || !changed_settings)
		return 0;
	if (changed_settings & 1)
		printk(KERN_WARNING "mtrr: your CPUs had inconsistent fixed MTRR settings\n");
	if (changed_settings & 2)
		printk(KERN_WARNING "mtrr: your CPUs had inconsistent variable MTRR settings\n");
	if (changed_settings & 4)
		printk(KERN_WARNING "mtrr: your CPUs had inconsistent MTRRdefType settings\n");
	printk(KERN_INFO "mtrr: probably your BIOS does not setup all CPUs.\n");
	printk(KERN_INFO "mtrr: corrected configuration.\n");
	return 0;
}
late_initcall(warn_inconsistent_mtrrs);
