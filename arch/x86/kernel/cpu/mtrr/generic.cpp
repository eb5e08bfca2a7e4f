// The architectural MTRR registers: reading and writing one variable range,
// the boot processor's saved state that every other processor is made to
// match, the type of a physical range, and the boot-time read.
#include <quarn/bitops.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/smp.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/pat.h>
#include <asm/processor.h>
#include "mtrr.h"
#define MODULE_PARAM_PREFIX "mtrr."
#include <quarn/moduleparam.h>
#include <quarn/export.h>

struct mtrr_state_type mtrr_saved_state;
const struct mtrr_driver *active_mtrr_driver;
unsigned int variable_range_count;
u32 usage_counts[MTRR_MAX_VAR_RANGES];
// Page-number masks of the physical address width (36 bits until known).
u32 address_high_mask = 0xff000000;
u32 address_high_bits = 0x00f00000;
u64 top_of_memory_2;
unsigned long changed_settings;
int mtrr_show;
module_param_named(show, mtrr_show, bool, 0);

static const u32 fixed_msrs[MTRR_NUM_FIXED_MSRS] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26a,
						     0x26b, 0x26c, 0x26d, 0x26e, 0x26f};

static const char *const type_names[MTRR_NUM_TYPES] = {"uncachable", "write-combining", "?", "?",
							"write-through", "write-protect", "write-back"};

extern "C" const char *mtrr_type_name(unsigned int type) { return type < MTRR_NUM_TYPES ? type_names[type] : "?"; }

static u64 mtrr_rd(u32 msr)
{
	u64 v = 0;
	if (mtrr_hw->rdmsr(msr, &v))
		return 0;
	return v;
}

// Every register write of these files: a fault is reported and the change
// goes on.
static void write_msr_checked(u32 msr, u32 lo, u32 hi)
{
	if (mtrr_hw->wrmsr(msr, (u64)hi << 32 | lo))
		printk(KERN_ERR "MTRR: CPU %u: Writing MSR %x to %x:%x failed\n", (unsigned int)smp_processor_id(), msr,
		       lo, hi);
}

static DEFINE_IRQ_SPINLOCK(cache_disable_lock);
static unsigned long cache_disable_flags;
static unsigned long saved_cr4;
static u64 saved_deftype;

extern "C" void cache_disable_enter(void)
{
	cache_disable_flags = spin_ops::lock_irqsave(&cache_disable_lock);
	saved_cr4 = mtrr_hw->caches_off();
	saved_deftype = mtrr_rd(MSR_MTRRdefType);
	write_msr_checked(MSR_MTRRdefType, (u32)saved_deftype & ~0xcffu, (u32)(saved_deftype >> 32));
}

extern "C" void cache_disable_exit(void)
{
	write_msr_checked(MSR_MTRRdefType, (u32)saved_deftype, (u32)(saved_deftype >> 32));
	mtrr_hw->caches_on(saved_cr4);
	spin_ops::unlock_irqrestore(&cache_disable_lock, cache_disable_flags);
}

static bool bad_mask_reported;

extern "C" void read_variable_range(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type)
{
	u64 mask = mtrr_rd(MSR_MTRRphysMask(reg));
	if (!(mask & 0x800)) {
		*base = *size = 0;
		*type = 0;
		return;
	}
	u64 b = mtrr_rd(MSR_MTRRphysBase(reg));
	u32 mask_lo = (u32)mask, mask_hi = (u32)(mask >> 32);
	u32 tmp = mask_hi << 20 | mask_lo >> 12;
	u32 m = address_high_mask | tmp;
	if (tmp) {
		// A mask must be ones from its highest bit up.
		u32 expanded = tmp | (u32)(~0u << (31 - __builtin_clz(tmp)));
		if (expanded != m) {
			if (!bad_mask_reported) {
				bad_mask_reported = true;
				printk(KERN_INFO "mtrr: your BIOS has set up an incorrect mask, fixing it up.\n");
			}
			m = expanded;
		}
	}
	*size = (u32)-m;
	*base = (unsigned long)(u32)(b >> 32) << 20 | (u32)b >> 12;
	*type = (u8)b;
}

extern "C" void write_variable_range(unsigned int reg, unsigned long base, unsigned long size, u8 type)
{
	unsigned long flags;
	local_irq_save(flags);
	cache_disable_enter();
	struct mtrr_var_range *vr = &mtrr_saved_state.var_ranges[reg];
	if (!size) {
		write_msr_checked(MSR_MTRRphysMask(reg), 0, 0);
		memset(vr, 0, sizeof(*vr));
	} else {
		vr->base_lo = (u32)(base << 12) | type;
		vr->base_hi = (u32)((base & address_high_bits) >> 20);
		vr->mask_lo = (u32)(-size << 12) | 0x800;
		vr->mask_hi = (u32)((-size & address_high_bits) >> 20);
		write_msr_checked(MSR_MTRRphysBase(reg), vr->base_lo, vr->base_hi);
		write_msr_checked(MSR_MTRRphysMask(reg), vr->mask_lo, vr->mask_hi);
	}
	cache_disable_exit();
	local_irq_restore(flags);
}

static void read_var_ranges(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type)
{
	read_variable_range(reg, base, size, type);
}

// Firmware that leaves AMD's fixed-range DRAM modification on shows the
// extended bits in the fixed registers; they must read alike everywhere.
static void k8_check_syscfg_dram_mod_en(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 < 0xf)
		return;
	u64 syscfg;
	if (mtrr_hw->rdmsr(MSR_K8_SYSCFG, &syscfg) || !(syscfg & K8_MTRRFIXRANGE_DRAM_MODIFY))
		return;
	printk(KERN_ERR "MTRR: CPU %u: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, clearing this bit\n",
	       (unsigned int)smp_processor_id());
	write_msr_checked(MSR_K8_SYSCFG, (u32)syscfg & ~K8_MTRRFIXRANGE_DRAM_MODIFY, (u32)(syscfg >> 32));
}

extern "C" void read_fixed_ranges(u8 *fixed)
{
	k8_check_syscfg_dram_mod_en();
	for (int i = 0; i < MTRR_NUM_FIXED_MSRS; i++) {
		u64 v = mtrr_rd(fixed_msrs[i]);
		memcpy(fixed + 8 * i, &v, 8);
	}
}

static void pat_setup(void) { pat_cpu_init(); }

// Rewrites what differs from the saved state; returns the change bits.
static unsigned long apply_saved_state_locked(void)
{
	unsigned long change = 0;
	for (unsigned int i = 0; i < variable_range_count; i++) {
		const struct mtrr_var_range *vr = &mtrr_saved_state.var_ranges[i];
		u64 b = mtrr_rd(MSR_MTRRphysBase(i)), m = mtrr_rd(MSR_MTRRphysMask(i));
		u32 hi_mask = address_high_bits >> 20;
		if (((u32)b & 0xfffff0ffu) != (vr->base_lo & 0xfffff0ffu) ||
		    ((u32)(b >> 32) & hi_mask) != (vr->base_hi & hi_mask)) {
			write_msr_checked(MSR_MTRRphysBase(i), vr->base_lo, vr->base_hi);
			change |= 2;
		}
		if (((u32)m & 0xfffff800u) != (vr->mask_lo & 0xfffff800u) ||
		    ((u32)(m >> 32) & hi_mask) != (vr->mask_hi & hi_mask)) {
			write_msr_checked(MSR_MTRRphysMask(i), vr->mask_lo, vr->mask_hi);
			change |= 2;
		}
	}
	if (mtrr_saved_state.have_fixed) {
		k8_check_syscfg_dram_mod_en();
		for (int i = 0; i < MTRR_NUM_FIXED_MSRS; i++) {
			u64 want;
			memcpy(&want, mtrr_saved_state.fixed_ranges + 8 * i, 8);
			if (mtrr_rd(fixed_msrs[i]) != want) {
				write_msr_checked(fixed_msrs[i], (u32)want, (u32)(want >> 32));
				change |= 1;
			}
		}
	}
	// The default type goes back when the cache window closes.
	if ((u8)saved_deftype != mtrr_saved_state.def_type || (u8)((saved_deftype >> 10) & 3) != mtrr_saved_state.enabled) {
		saved_deftype = (saved_deftype & 0xfffff300u) | mtrr_saved_state.def_type |
				(u64)mtrr_saved_state.enabled << 10;
		change |= 4;
	}
	return change;
}

extern "C" void apply_saved_state(void)
{
	unsigned long flags;
	local_irq_save(flags);
	cache_disable_enter();
	unsigned long change = apply_saved_state_locked();
	pat_setup();
	cache_disable_exit();
	local_irq_restore(flags);
	for (int bit = 0; bit < 3; bit++)
		if (change & (1ul << bit))
			set_bit(bit, &changed_settings);
}

extern "C" int find_free_range(unsigned long base, unsigned long size, int replace)
{
	if (replace >= 0 && (unsigned int)replace < variable_range_count)
		return replace;
	for (unsigned int i = 0; i < variable_range_count; i++) {
		unsigned long lbase, lsize;
		u8 ltype;
		read_variable_range(i, &lbase, &lsize, &ltype);
		if (!lsize)
			return (int)i;
	}
	return -ENOSPC;
}

extern "C" int validate_range(unsigned long base, unsigned long size, unsigned int type)
{
	const struct cpu_info *c = &boot_cpu_data;
	if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 == 6 && c->x86_model <= 7) {
		// Pentium Pro class parts need 4 MiB alignment and hang on a
		// writable range over 0x70000000-0x7003ffff.
		if (base & 0x3ff) {
			printk(KERN_WARNING "mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
			return -EINVAL;
		}
		if (base <= 0x7003f && base + size > 0x70000 &&
		    (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
			printk(KERN_WARNING "mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
			return -EINVAL;
		}
	}
	// A power-of-two size with its base aligned to it: base's low bits
	// are all 0 where last's are all 1.
	unsigned long b = base, last = base + size - 1;
	while (!(b & 1) && (last & 1)) {
		b >>= 1;
		last >>= 1;
	}
	if (b != last) {
		printk(KERN_WARNING "mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n", base, size);
		return -EINVAL;
	}
	return 0;
}

extern "C" bool has_write_combining(void) { return mtrr_rd(MSR_MTRRcap) & (1 << 10); }

static void generic_set(unsigned int reg, unsigned long base, unsigned long size, u8 type)
{
	write_variable_range(reg, base, size, type);
}

constinit const struct mtrr_driver generic_mtrr_driver = {
	.vendor = 0,
	.uses_architectural_registers = 1,
	.set = generic_set,
	.set_all = apply_saved_state,
	.get = read_var_ranges,
	.get_free_region = find_free_range,
	.validate_add_page = validate_range,
	.have_wrcomb = has_write_combining,
};

extern "C" u8 mtrr_lookup_type(u64 start, u64 end)
{
	const struct mtrr_state_type *s = &mtrr_saved_state;
	if (!s->valid || !s->enabled)
		return MTRR_TYPE_INVALID;
	end--;
	if (s->have_fixed && start < 0x100000) {
		unsigned int slot;
		if (start < 0x80000)
			slot = (unsigned int)(start >> 16);
		else if (start < 0xc0000)
			slot = 8 + (unsigned int)((start - 0x80000) >> 14);
		else
			slot = 24 + (unsigned int)((start - 0xc0000) >> 12);
		return s->fixed_ranges[slot];
	}
	if (!(s->enabled & 2))
		return s->def_type;
	u8 prev = 0xff;
	for (unsigned int i = 0; i < variable_range_count; i++) {
		const struct mtrr_var_range *vr = &s->var_ranges[i];
		if (!(vr->mask_lo & 0x800))
			continue;
		u64 base = ((u64)vr->base_hi << 32 | vr->base_lo) & ~0xfffull;
		u64 mask = ((u64)vr->mask_hi << 32 | vr->mask_lo) & ~0xfffull;
		u8 type = (u8)vr->base_lo;
		bool start_in = (start & mask) == (base & mask);
		bool end_in = (end & mask) == (base & mask);
		if (start_in != end_in)
			return MTRR_TYPE_STRADDLE;
		if (!start_in)
			continue;
		if (prev == 0xff) {
			prev = type;
			continue;
		}
		if (prev == MTRR_TYPE_UNCACHABLE || type == MTRR_TYPE_UNCACHABLE)
			return MTRR_TYPE_UNCACHABLE;
		if ((prev == MTRR_TYPE_WRBACK && type == MTRR_TYPE_WRTHROUGH) ||
		    (prev == MTRR_TYPE_WRTHROUGH && type == MTRR_TYPE_WRBACK)) {
			prev = MTRR_TYPE_WRTHROUGH;
			continue;
		}
		if (prev != type)
			return MTRR_TYPE_UNCACHABLE;
	}
	if (top_of_memory_2 && start >= (1ull << 32) && end < top_of_memory_2)
		return MTRR_TYPE_WRBACK;
	return prev != 0xff ? prev : s->def_type;
}
EXPORT_SYMBOL(mtrr_lookup_type);

static void print_fixed(unsigned int base, unsigned int step, const u8 *types)
{
	for (int i = 0; i < 8; i++, base += step)
		printk(KERN_INFO "MTRR %05X-%05X %s\n", base, base + step - 1, mtrr_type_name(types[i]));
}

static void print_mtrr_state(void)
{
	const struct mtrr_state_type *s = &mtrr_saved_state;
	printk(KERN_INFO "MTRR default type: %s\n", mtrr_type_name(s->def_type));
	if (s->have_fixed) {
		printk(KERN_INFO "MTRR fixed ranges %sabled:\n", (s->enabled & 1) ? "en" : "dis");
		print_fixed(0x00000, 0x10000, s->fixed_ranges);
		for (int i = 0; i < 2; i++)
			print_fixed(0x80000 + i * 0x20000, 0x4000, s->fixed_ranges + 8 + 8 * i);
		for (int i = 0; i < 8; i++)
			print_fixed(0xc0000 + i * 0x8000, 0x1000, s->fixed_ranges + 24 + 8 * i);
	}
	printk(KERN_INFO "MTRR variable ranges %sabled:\n", (s->enabled & 2) ? "en" : "dis");
	int high_width = address_high_mask ? (__builtin_ctz(address_high_mask) - 17) / 4 : 3;
	if (high_width < 0)
		high_width = 0;
	for (unsigned int i = 0; i < variable_range_count; i++) {
		const struct mtrr_var_range *vr = &s->var_ranges[i];
		if (vr->mask_lo & 0x800)
			printk(KERN_INFO "MTRR %u base %0*X%05X000 mask %0*X%05X000 %s\n", i, high_width, vr->base_hi,
			       vr->base_lo >> 12, high_width, vr->mask_hi, vr->mask_lo >> 12,
			       mtrr_type_name(vr->base_lo & 0xff));
		else
			printk(KERN_INFO "MTRR %u disabled\n", i);
	}
	if (top_of_memory_2)
		printk(KERN_INFO "TOM2: %016llx aka %lldM\n", (unsigned long long)top_of_memory_2,
		       (long long)(top_of_memory_2 >> 20));
}

static void read_boot_state(void)
{
	struct mtrr_state_type *s = &mtrr_saved_state;
	s->have_fixed = (mtrr_rd(MSR_MTRRcap) >> 8) & 1;
	for (unsigned int i = 0; i < variable_range_count; i++) {
		u64 b = mtrr_rd(MSR_MTRRphysBase(i)), m = mtrr_rd(MSR_MTRRphysMask(i));
		s->var_ranges[i] = {(u32)b, (u32)(b >> 32), (u32)m, (u32)(m >> 32)};
	}
	if (s->have_fixed)
		read_fixed_ranges(s->fixed_ranges);
	u64 def = mtrr_rd(MSR_MTRRdefType);
	s->def_type = (u8)def;
	s->enabled = (u8)((def >> 10) & 3);
	const struct cpu_info *c = &boot_cpu_data;
	u64 syscfg;
	if (c->x86_vendor == X86_VENDOR_AMD && c->x86 >= 0xf && c->x86 <= 0x11 &&
	    !mtrr_hw->rdmsr(MSR_K8_SYSCFG, &syscfg) && (syscfg & K8_MTRRVARDRAM_TOM2) == K8_MTRRVARDRAM_TOM2)
		top_of_memory_2 = mtrr_rd(MSR_K8_TOP_MEM2) & 0xffffff800000ull;
}

static void set_address_width(unsigned int phys)
{
	address_high_mask = (u32)(~0ull << (phys - 12));
	address_high_bits = (u32)(~(u64)address_high_mask & 0xfffff00000ull);
}

extern "C" void __init mtrr_boot_init(void)
{
	const struct cpu_info *c = &boot_cpu_data;
	if (!cpu_has(c, X86_FEATURE_MTRR))
		return;
	active_mtrr_driver = &generic_mtrr_driver;
	set_address_width(36);
	if (mtrr_hw->cpuid(0x80000000, 0).eax >= 0x80000008) {
		unsigned int phys = mtrr_hw->cpuid(0x80000008, 0).eax & 0xff;
		if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 == 0xf && c->x86_model == 3 &&
		    (c->x86_mask == 3 || c->x86_mask == 4))
			phys = 36;
		// Only a width the registers can hold.
		if (phys > 12 && phys < 64)
			set_address_width(phys);
	} else if (c->x86_vendor == X86_VENDOR_CENTAUR && c->x86 == 6) {
		address_high_mask = 0xfff00000;
		address_high_bits = 0;
	}
	variable_range_count = mtrr_rd(MSR_MTRRcap) & 0xff;
	for (unsigned int i = 0; i < MTRR_MAX_VAR_RANGES; i++)
		usage_counts[i] = 1;
	read_boot_state();
	if (mtrr_show)
		print_mtrr_state();
	mtrr_saved_state.valid = 1;
	unsigned long flags;
	local_irq_save(flags);
	cache_disable_enter();
	pat_setup();
	cache_disable_exit();
	local_irq_restore(flags);
}

extern "C" int mtrr_format_line(char *buf, size_t size, unsigned int reg, unsigned long base, unsigned long pages,
				u8 type, u32 count)
{
	if (!pages)
		return 0;
	// Below a megabyte the size is in KB.
	bool kb = pages < 256;
	return scnprintf(buf, size, "reg%02i: base=0x%05lx000 (%4luMB), size=%4lu%cB: %s, count=%d\n", (int)reg, base,
			 base >> 8, kb ? pages * 4 : pages >> 8, kb ? 'K' : 'M', mtrr_type_name(type), (int)count);
}
