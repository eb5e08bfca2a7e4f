// Patching of the kernel text for the processor found: capability sites
// once at boot (and at module load), LOCK prefixes whenever the machine
// goes between one and several online processors.
#include <quarn/compiler.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/bug.h>
#include <quarn/list.h>
#include <quarn/mce.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/mm.h>
#include <quarn/vmalloc.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <quarn/cpumask.h>
#include <asm/alternative.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/vsyscall.h>

int patch_once;
int debug_patching;
int no_lock_patching;

static int __init setup_patch_once(char *str)
{
	patch_once = 1;
	return 1;
}
__setup("smp-alt-boot", setup_patch_once);

static int __init setup_debug_patching(char *str)
{
	debug_patching = 1;
	return 1;
}
__setup("debug-alternative", setup_debug_patching);

static int __init setup_no_lock_patching(char *str)
{
	no_lock_patching = 1;
	return 1;
}
__setup("noreplace-smp", setup_no_lock_patching);

#define DPRINTK(fmt, ...)                                          \
	do {                                                       \
		if (debug_patching)                                \
			printk(KERN_DEBUG fmt, ##__VA_ARGS__);     \
	} while (0)

#define ASM_NOP_MAX 8

// Index n holds the n-byte NOP. Intel's long NOPs; the others repeat the
// operand-size prefix, which every processor decodes.
static constexpr u8 intel_nop_bytes[] = {
	0x90,
	0x66, 0x90,
	0x0f, 0x1f, 0x00,
	0x0f, 0x1f, 0x40, 0x00,
	0x0f, 0x1f, 0x44, 0x00, 0x00,
	0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00,
	0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00,
	0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,
};
static constexpr u8 k8_nop_bytes[] = {
	0x90,
	0x66, 0x90,
	0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x90, 0x66, 0x90,
	0x66, 0x66, 0x90, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90,
};
static_assert(sizeof(intel_nop_bytes) == 36 && sizeof(k8_nop_bytes) == 36);

// The n-byte NOP starts after the n - 1 shorter ones.
static const u8 *nop_of(unsigned int n)
{
	const u8 *table = boot_cpu_data.x86_vendor == X86_VENDOR_INTEL ? intel_nop_bytes : k8_nop_bytes;
	return table + (n - 1) * n / 2;
}

extern "C" void add_nops(void *insns, unsigned int len)
{
	u8 *p = (u8 *)insns;
	while (len > 0) {
		unsigned int n = len < ASM_NOP_MAX ? len : ASM_NOP_MAX;
		memcpy(p, nop_of(n), n);
		p += n;
		len -= n;
	}
}

extern "C" void apply_alternatives(const struct patch_record *start, const struct patch_record *end)
{
	u8 insnbuf[255];

	DPRINTK("%s: alt table %p -> %p\n", "apply_alternatives", start, end);
	for (const struct patch_record *a = start; a < end; a++) {
		BUG_ON(a->replacementlen > a->instrlen);
		BUG_ON(a->instrlen == 255);
		if (!boot_cpu_has(a->cpuid))
			continue;
		u8 *instr = a->instr;
		unsigned long addr = (unsigned long)instr;
		// The vsyscall page is not mapped yet: patch its image.
		if (addr >= VSYSCALL_START && addr < VSYSCALL_END) {
			instr = (u8 *)__va(addr - VSYSCALL_START + __pa_symbol(__vsyscall_0));
			DPRINTK("%s: vsyscall fixup: %p => %p\n", "apply_alternatives", a->instr, instr);
		}
		memcpy(insnbuf, a->replacement, a->replacementlen);
		add_nops(insnbuf + a->replacementlen, a->instrlen - a->replacementlen);
		patch_text_early(instr, insnbuf, a->instrlen);
	}
}

extern "C" void *patch_text_early(void *addr, const void *opcode, size_t len)
{
	unsigned long flags;
	local_irq_save(flags);
	memcpy(addr, opcode, len);
	local_irq_restore(flags);
	sync_core();
	return addr;
}

#ifndef QUARN_HOST
extern "C" char _text[], _etext[];
#endif

#ifndef QUARN_HOST
// Protected text is written through a two-page window made at boot: its
// entries point at the target pages only while one writer holds the lock
// with interrupts off, and only that processor's TLB has seen them. No
// mapping is made or torn down here, so exception handlers may patch too.
static u8 *text_window;
static DEFINE_IRQ_SPINLOCK(text_window_lock);

static void __init text_window_init(void)
{
	struct page *blank = alloc_page(GFP_KERNEL_NORMAL | GFP_ZERO_FILL);
	BUG_ON(!blank);
	struct page *pages[2] = {blank, blank};
	text_window = (u8 *)vmap(pages, 2, VM_AREA_VMAP, __pgprot(__PAGE_KERNEL & ~_PAGE_RW));
	BUG_ON(!text_window);
}

static inline void flush_one_local(const void *addr) { asm volatile("invlpg (%0)" : : "r"(addr) : "memory"); }

static void text_pages(u8 *addr, struct page **pages)
{
	if (addr >= (u8 *)_text && addr < (u8 *)_etext) {
		pages[0] = pfn_to_page(__pa_symbol(addr) >> PAGE_SHIFT);
		WARN_ON(!PageReserved(pages[0]));
		pages[1] = pfn_to_page(__pa_symbol(addr + PAGE_SIZE) >> PAGE_SHIFT);
	} else {
		pages[0] = vmalloc_to_page(addr);
		pages[1] = vmalloc_to_page(addr + PAGE_SIZE);
	}
	BUG_ON(!pages[0]);
}

// Writes through the window with both its entries pointed at pages.
static void write_through_window(struct page **pages, unsigned long offset, const void *opcode, size_t len)
{
	BUG_ON(!text_window);
	irqsave_guard guard(text_window_lock);
	pte_t *entry[2], saved[2];
	for (int i = 0; i < 2; i++) {
		int level;
		entry[i] = lookup_address((unsigned long)(text_window + i * PAGE_SIZE), &level);
		BUG_ON(!entry[i] || level != 1);
		saved[i] = *entry[i];
		if (pages[i])
			set_pte(entry[i], pfn_pte(page_to_pfn(pages[i]), PAGE_KERNEL));
		flush_one_local(text_window + i * PAGE_SIZE);
	}
	BUG_ON(!pages[1] && offset + len > PAGE_SIZE);
	memcpy(text_window + offset, opcode, len);
	for (int i = 0; i < 2; i++) {
		set_pte(entry[i], saved[i]);
		flush_one_local(text_window + i * PAGE_SIZE);
	}
}
#endif

extern "C" void *patch_text(void *addr, const void *opcode, size_t len)
{
#ifdef QUARN_HOST
	unsigned long flags;
	local_irq_save(flags);
	memcpy(addr, opcode, len);
	local_irq_restore(flags);
#else
	struct page *pages[2];
	text_pages((u8 *)addr, pages);
	write_through_window(pages, (unsigned long)addr & ~PAGE_MASK, opcode, len);
#endif
	sync_core();
	for (size_t i = 0; i < len; i++)
		BUG_ON(((const u8 *)addr)[i] != ((const u8 *)opcode)[i]);
	return addr;
}

// One text area whose LOCK prefixes follow the number of processors.
struct lock_area_record {
	struct module *mod; // none for the kernel
	const char *name;
	u8 **locks, **locks_end;
	u8 *text, *text_end;
	struct list_head list;
};

// Serialises the list and every switch; patching maps pages, so it sleeps.
static DEFINE_MUTEX(lock_areas_mutex);
static LIST_HEAD(lock_areas);
static int lock_form = 1; // the text is built in the SMP form

static void smp_unlock_area(u8 **locks, u8 **locks_end, u8 *text, u8 *text_end)
{
	if (no_lock_patching)
		return;
	for (u8 **ptr = locks; ptr < locks_end; ptr++) {
		if (*ptr < text || *ptr > text_end)
			continue;
		patch_text(*ptr, nop_of(1), 1);
	}
}

static void smp_lock_area(u8 **locks, u8 **locks_end, u8 *text, u8 *text_end)
{
	static constexpr u8 lock_byte = 0xf0;
	for (u8 **ptr = locks; ptr < locks_end; ptr++) {
		if (*ptr < text || *ptr > text_end)
			continue;
		patch_text(*ptr, &lock_byte, 1);
	}
}

extern "C" void alternatives_smp_module_add(struct module *mod, const char *name, u8 **locks,
					    u8 **locks_end, u8 *text, u8 *text_end)
{
	if (no_lock_patching)
		return;
	if (patch_once) {
		if (boot_cpu_has(X86_FEATURE_UP))
			smp_unlock_area(locks, locks_end, text, text_end);
		return;
	}

	// Without a record the area keeps the SMP form, which is always safe.
	struct lock_area_record *smp = (struct lock_area_record *)kzalloc(sizeof(*smp), GFP_KERNEL);
	if (!smp)
		return;
	smp->mod = mod;
	smp->name = name;
	smp->locks = locks;
	smp->locks_end = locks_end;
	smp->text = text;
	smp->text_end = text_end;
	DPRINTK("%s: locks %p -> %p, text %p -> %p, name %s\n", "alternatives_smp_module_add",
		smp->locks, smp->locks_end, smp->text, smp->text_end, smp->name);

	mutex_guard guard(lock_areas_mutex);
	list_add_tail(&smp->list, &lock_areas);
	if (boot_cpu_has(X86_FEATURE_UP))
		smp_unlock_area(smp->locks, smp->locks_end, smp->text, smp->text_end);
}

extern "C" void alternatives_smp_module_del(struct module *mod)
{
	if (patch_once || no_lock_patching)
		return;
	struct lock_area_record *found = nullptr, *item;
	mutex_lock(&lock_areas_mutex);
	list_for_each_entry(item, &lock_areas, list) {
		if (item->mod == mod) {
			list_del(&item->list);
			found = item;
			break;
		}
	}
	mutex_unlock(&lock_areas_mutex);
	if (!found)
		return;
	DPRINTK("%s: %s\n", "alternatives_smp_module_del", found->name);
	kfree(found);
}

extern "C" void alternatives_smp_switch(int smp)
{
	if (no_lock_patching || patch_once)
		return;
	BUG_ON(!smp && num_online_cpus() > 1);

	mutex_guard guard(lock_areas_mutex);
	if (smp == lock_form)
		return;
	struct lock_area_record *mod;
	if (smp) {
		printk(KERN_INFO "SMP alternatives: switching to SMP code\n");
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
		clear_cpu_cap(&cpu_data(0), X86_FEATURE_UP);
		list_for_each_entry(mod, &lock_areas, list)
			smp_lock_area(mod->locks, mod->locks_end, mod->text, mod->text_end);
	} else {
		printk(KERN_INFO "SMP alternatives: switching to UP code\n");
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
		set_cpu_cap(&cpu_data(0), X86_FEATURE_UP);
		list_for_each_entry(mod, &lock_areas, list)
			smp_unlock_area(mod->locks, mod->locks_end, mod->text, mod->text_end);
	}
	lock_form = smp;
}

#ifndef QUARN_HOST
extern "C" void __init patch_kernel_text(void)
{
	text_window_init();
	unsigned long flags;
	local_irq_save(flags);
	// No machine-check handler may run code that is being rewritten.
	stop_machine_checks();

	apply_alternatives(__alt_instructions, __alt_instructions_end);

	if (num_possible_cpus() <= 1)
		patch_once = 1;
	if (patch_once) {
		if (num_possible_cpus() == 1) {
			printk(KERN_INFO "SMP alternatives: switching to UP code\n");
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
			set_cpu_cap(&cpu_data(0), X86_FEATURE_UP);
			smp_unlock_area(__smp_locks, __smp_locks_end, (u8 *)_text, (u8 *)_etext);
		}
	} else {
		alternatives_smp_module_add(nullptr, "core kernel", __smp_locks, __smp_locks_end,
					    (u8 *)_text, (u8 *)_etext);
		if (num_present_cpus() == 1 || max_boot_cpus <= 1)
			alternatives_smp_switch(0);
	}
	// Patched once for good: the kernel's lock addresses are not needed again.
	if (patch_once)
		free_init_range("SMP alternatives", (unsigned long)__smp_locks, (unsigned long)__smp_locks_end);

	local_irq_restore(flags);
	resume_machine_checks();
}
#endif
