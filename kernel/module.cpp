// The module loader: checks a relocatable object, lays it out in a core
// and an init region, binds it to the exported symbols, relocates it and
// runs its init; unloading, references and the module list.
//
// The object comes from a privileged program but is still checked: every
// index, offset and size it holds is tested before it is used, so a bad
// file is refused with -ENOEXEC and nothing outside the regions is written.
#include <quarn/user_copies.h>
#include <quarn/module.h>
#include <quarn/elf.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/kstrdup.h>
#include <quarn/err.h>
#include <quarn/kernel.h>
#include <quarn/vmalloc.h>
#include <quarn/mutex.h>
#include <quarn/wait.h>
#include <quarn/sched.h>
#include <quarn/notifier.h>
#include <quarn/capability.h>
#include <quarn/stop_machine.h>
#include <quarn/rcupdate.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/extable.h>
#include <quarn/init.h>
#include <quarn/kallsyms.h>
#include <quarn/moduleparam.h>
#include <quarn/seq_file.h>
#include <quarn/proc_fs.h>
#include <quarn/fs.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include <quarn/user_string.h>
#include <quarn/fcntl.h>
#include <quarn/jiffies.h>
#include <quarn/signal.h>
#include <generated/compile.h>

// Loads and unloads modules and answers lookups by symbol, address and name over the loaded ones.
// sys_init_module has load_module check the object in a temporary copy, move it into its regions,
// bind, relocate and list it, and then runs its init with module_mutex released. A struct
// load_info carries the section table through these steps; its sh_addr fields point first into the
// copy and later into the regions. sys_delete_module marks a module as going, waits for its
// references to sum to zero, runs its exit and calls module_destroy.
#define MODULE_MAX_LEN (64ul << 20)
// During a load sh_entsize holds a section's offset in its region, and this top bit says that the
// region is the init one. Offsets stay far below bit 63, so the two do not collide.
#define INIT_OFFSET_MASK (1ul << 63)
#define PERCPU_MAX_ALIGN 4096

LIST_HEAD(module_list);
// Held around load_module, module_destroy and a read of /proc/modules. It also guards the per-CPU
// block table, which has no lock of its own. A module's init and exit and the notifier chain run
// without it.
static DEFINE_MUTEX(module_mutex);
// Loads that wait in wait_for_owner sleep here; sys_init_module wakes them when an init has ended,
// whether well or badly.
static DECLARE_WAIT_QUEUE_HEAD(module_init_wait);
static BLOCKING_NOTIFIER_HEAD(module_notifier_chain);
static char last_unloaded_module_name[MODULE_NAME_LEN + 1];
// Bounds around the memory modules were given. They start as an empty range, are widened by
// move_module and not narrowed at unload, so being inside them proves nothing; module_text_address
// uses them just to turn away other addresses quickly.
static unsigned long module_addr_min = -1ul, module_addr_max;

// The function does nothing. What counts is the CRC exported with it, which check_module_version
// compares with the one recorded in the object.
extern "C" void struct_module(void) {}
__EXPORT_SYMBOL_CRC(struct_module, "", module_layout_crc());

extern "C" int register_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&module_notifier_chain, nb);
}
EXPORT_SYMBOL(register_module_notifier);

extern "C" int unregister_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&module_notifier_chain, nb);
}
EXPORT_SYMBOL(unregister_module_notifier);

// References: this CPU's counter, one instruction that an interrupt on
// the same CPU cannot split.
static inline void ref_add(struct module *mod, long d)
{
	__asm__ __volatile__("addq %1, %0" : "+m"(mod->ref[smp_processor_id()].count) : "er"(d));
}

extern "C" unsigned int module_refcount(struct module *mod)
{
	// A reference may be taken on one CPU and dropped on another, so a slot can be negative and
	// just the sum has a meaning: 1 in slot 0 and -1 in slot 3 make a count of 0.
	long sum = 0;
	for (int i = 0; i < MODULE_REF_SLOTS; i++)
		sum += READ_ONCE(mod->ref[i].count);
	return (unsigned int)sum;
}
EXPORT_SYMBOL(module_refcount);

extern "C" bool try_module_get(struct module *mod)
{
	// A null owner stands for the kernel itself, which cannot be unloaded: the get succeeds and
	// counts nothing, and module_put accepts null to match.
	if (!mod)
		return true;
	// A module still in its init can be referenced. Refusing one that is going is what lets the
	// count sys_delete_module waits for come down to zero.
	if (READ_ONCE(mod->state) == MODULE_STATE_GOING)
		return false;
	ref_add(mod, 1);
	return true;
}
EXPORT_SYMBOL(try_module_get);

extern "C" void module_put(struct module *mod)
{
	if (!mod)
		return;
	ref_add(mod, -1);
	// The waiter sums the slots again after each wake, so a put need not find out whether it was
	// the last one.
	if (READ_ONCE(mod->state) == MODULE_STATE_GOING && mod->waiter)
		wake_up_process(mod->waiter);
}
EXPORT_SYMBOL(module_put);

extern "C" void __module_put_and_exit(struct module *mod, long code)
{
	// do_exit does not return, so a thread running module code executes none of it after giving up
	// the reference that kept that code in memory.
	module_put(mod);
	do_exit(code);
}
EXPORT_SYMBOL(__module_put_and_exit);

extern "C" const char *module_name(struct module *mod) { return mod ? mod->name : "kernel"; }
EXPORT_SYMBOL(module_name);

// The result carries no reference; the callers here, load_module and sys_delete_module, hold
// module_mutex while they use it.
extern "C" struct module *module_find(const char *name)
{
	struct module *mod;
	list_for_each_entry(mod, &module_list, list)
		if (!strcmp(mod->name, name))
			return mod;
	return nullptr;
}

// ---- Module per-CPU blocks ----

static int *pcpu_size;	   // negative: in use
// pcpu_size has one entry for each block of the per-CPU area, in address order and without gaps,
// so a block's address is __per_cpu_start plus the sizes before it. The first counter is the
// entries filled, the second the entries the array has room for.
static int pcpu_num_used, pcpu_num_allocated;

static int __init module_percpu_init(void)
{
	pcpu_size = (int *)kmalloc(2 * sizeof(int), GFP_KERNEL);
	if (!pcpu_size)
		return -ENOMEM;
	pcpu_num_allocated = 2;
	pcpu_num_used = 2;
	// Block 0 is the kernel's own per-CPU data, in use for good. Block 1 is the reserve for
	// modules, one free block at first.
	pcpu_size[0] = -(int)(__per_cpu_end - __per_cpu_start);
	pcpu_size[1] = PERCPU_MODULE_RESERVE;
	return 0;
}
core_initcall(module_percpu_init);

static int block_size(int v) { return v < 0 ? -v : v; }

// Cuts free block i into one of size bytes at i and the rest at i + 1: 1000 cut at 200 becomes
// 200, 800. Both stay positive, so the caller still has to mark the first as used. Returns 0, with
// the blocks unchanged, when the array cannot grow.
static int split_block(int i, unsigned long size)
{
	if (pcpu_num_used + 1 > pcpu_num_allocated) {
		// The result goes into its own variable first, so that the old table is still there when
		// krealloc fails.
		int *n = (int *)krealloc(pcpu_size, sizeof(int) * pcpu_num_allocated * 2, GFP_KERNEL);
		if (!n)
			return 0;
		pcpu_num_allocated *= 2;
		pcpu_size = n;
	}
	memmove(&pcpu_size[i + 1], &pcpu_size[i], sizeof(int) * (pcpu_num_used - i));
	pcpu_num_used++;
	pcpu_size[i + 1] -= (int)size;
	pcpu_size[i] = (int)size;
	return 1;
}

// Takes the first free block that fits, alignment included. The pointer returned is relative to
// the area at __per_cpu_start; per_cpu_offset(cpu) is added to it to reach one CPU's copy. Null
// when nothing fits or the table does not exist yet.
static void *percpu_modalloc(unsigned long size, unsigned long align, const char *name)
{
	if (align > PERCPU_MAX_ALIGN) {
		printk(KERN_WARNING "%s: per-cpu alignment %li > %li\n", name, (long)align, (long)PERCPU_MAX_ALIGN);
		align = PERCPU_MAX_ALIGN;
	}
	if (!align)
		align = 1;
	char *ptr = __per_cpu_start;
	if (pcpu_size && size <= PERCPU_MODULE_RESERVE) {
		for (int i = 0; i < pcpu_num_used; ptr += block_size(pcpu_size[i]), i++) {
			// Padding up to the next aligned address: a block at address 100 with align 64 gives
			// 128 - 100 = 28.
			unsigned long extra = ((unsigned long)ptr + align - 1) / align * align - (unsigned long)ptr;
			if (i == 0)
				extra = 0; // the kernel's own data starts aligned
			if (pcpu_size[i] < 0 || (unsigned long)pcpu_size[i] < extra + size)
				continue;
			// The padding goes to the block before, which grows whether it is used (more negative)
			// or free. The block then starts exactly at the pointer handed out, which is what
			// percpu_modfree looks for. Block 0 is in use, so i is at least 1 here and i - 1
			// exists.
			if (extra) {
				if (pcpu_size[i - 1] < 0)
					pcpu_size[i - 1] -= (int)extra;
				else
					pcpu_size[i - 1] += (int)extra;
				pcpu_size[i] -= (int)extra;
				ptr += extra;
			}
			// A rest of 8 bytes or less stays with the block instead of getting an entry of its
			// own: for size 200 a free block of 208 is used whole, while one of 209 is split into
			// 200 and 9.
			if ((unsigned long)pcpu_size[i] > size + 8)
				if (!split_block(i, size))
					return nullptr;
			pcpu_size[i] = -pcpu_size[i];
			return ptr;
		}
	}
	printk(KERN_WARNING "Could not allocate %lu bytes percpu data\n", size);
	return nullptr;
}

// Both blocks must be free, so that two positive sizes are added. The entries behind them move
// down by one.
static void merge_with_next(int i)
{
	pcpu_size[i] += pcpu_size[i + 1];
	pcpu_num_used--;
	memmove(&pcpu_size[i + 1], &pcpu_size[i + 2], (pcpu_num_used - (i + 1)) * sizeof(int));
}

static void percpu_modfree(void *freeme)
{
	// The search starts at block 1, since the kernel's own block is not given back.
	char *ptr = __per_cpu_start + block_size(pcpu_size[0]);
	int i;
	for (i = 1; i < pcpu_num_used; ptr += block_size(pcpu_size[i]), i++)
		if (ptr == freeme)
			break;
	// A pointer that is not the start of a block is a caller's error and stops the kernel here.
	BUG_ON(i == pcpu_num_used);
	pcpu_size[i] = -pcpu_size[i];
	// Free neighbours are joined at once so that a later request can use the whole run: with -300,
	// 200, 500 after the sign change, the last two become 700. When the block before is free, i
	// moves back to it, so the test of the next block starts from the merged one. Block 0 is
	// negative and is not merged.
	if (pcpu_size[i - 1] >= 0) {
		i--;
		merge_with_next(i);
	}
	if (i + 1 < pcpu_num_used && pcpu_size[i + 1] >= 0)
		merge_with_next(i);
}

// ---- Exported symbols ----

struct symsearch {
	const struct kernel_symbol *start, *stop;
	const unsigned long *crcs;
};

// Walks the kernel's tables, then every module's, until fn says stop.
static bool export_tables_walk(bool (*fn)(const struct symsearch *arr, struct module *owner, unsigned int i,
					  void *data),
			       void *data)
{
	// The kernel's tables come first, so its own export is found before a module's of the same
	// name. They are walked with a null owner.
	const struct symsearch kernel_arr[] = {
		{__start___ksymtab, __stop___ksymtab, __start___kcrctab},
		{__start___ksymtab_gpl, __stop___ksymtab_gpl, __start___kcrctab_gpl},
	};
	for (const auto &a : kernel_arr)
		for (unsigned int i = 0; a.start + i < a.stop; i++)
			if (fn(&a, nullptr, i, data))
				return true;
	struct module *mod;
	// A table the module does not have was left null with a count of 0 by move_module, so its
	// start equals its stop and the loop ends at once.
	list_for_each_entry(mod, &module_list, list) {
		const struct symsearch arr[] = {
			{mod->syms, mod->syms + mod->num_syms, mod->crcs},
			{mod->gpl_syms, mod->gpl_syms + mod->num_gpl_syms, mod->gpl_crcs},
			{mod->gpl_future_syms, mod->gpl_future_syms + mod->num_gpl_future_syms, mod->gpl_future_crcs},
		};
		for (const auto &a : arr)
			for (unsigned int i = 0; a.start + i < a.stop; i++)
				if (fn(&a, mod, i, data))
					return true;
	}
	return false;
}

struct find_symbol_arg {
	const char *name;
	struct module *owner;
	const unsigned long *crc;
	const struct kernel_symbol *sym;
};

// Ends the walk at the first equal name. A null crc tells module_check_symbol_version that the
// export carries no version.
static bool export_symbol_match(const struct symsearch *arr, struct module *owner, unsigned int i, void *data)
{
	auto *fsa = (struct find_symbol_arg *)data;
	if (strcmp(arr->start[i].name, fsa->name))
		return false;
	fsa->owner = owner;
	fsa->crc = arr->crcs ? &arr->crcs[i] : nullptr;
	fsa->sym = &arr->start[i];
	return true;
}

// The value of the exported symbol, or -ENOENT as a value.
static unsigned long export_symbol_find(const char *name, struct module **owner, const unsigned long **crc)
{
	struct find_symbol_arg fsa = {name, nullptr, nullptr, nullptr};
	// The error is returned in place of an address, so callers must test the result with
	// IS_ERR_VALUE. owner and crc are left unwritten in that case.
	if (!export_tables_walk(export_symbol_match, &fsa))
		return -ENOENT;
	if (owner)
		*owner = fsa.owner;
	if (crc)
		*crc = fsa.crc;
	return fsa.sym->value;
}

extern "C" const struct kernel_symbol *export_table_contains(const char *name, const struct kernel_symbol *first,
							    const struct kernel_symbol *end)
{
	for (const struct kernel_symbol *s = first; s < end; s++)
		if (!strcmp(s->name, name))
			return s;
	return nullptr;
}

// ---- Loading ----

// What one load knows about the object, in the temporary copy.
struct load_info {
	struct elf64_hdr *hdr;
	unsigned long len;
	// check_elf_header points each sh_addr into the copy, and move_module redirects those of the
	// loaded sections to the regions. A section without SHF_ALLOC keeps its place in the copy and
	// can be read just until the copy is freed.
	struct elf64_shdr *sechdrs;
	const char *secstrings;
	unsigned int symindex, strindex;
	// Section indexes. 0 means that the object has no such section, because entry 0 of an ELF
	// section table is reserved.
	unsigned int modindex, versindex, infoindex, pcpuindex;
	unsigned int exportindex, gplindex, gplfutureindex;
	unsigned int crcindex, gplcrcindex, gplfuturecrcindex;
	unsigned int paramindex, exindex, obsparmindex;
};

// Finds the first section of that name that is flagged SHF_ALLOC. find_module_sections clears the
// flag on the version and information tables after finding them, so later code must reach those by
// their stored index.
static unsigned int find_sec(const struct load_info *info, const char *name)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++)
		if ((info->sechdrs[i].sh_flags & SHF_ALLOC) && !strcmp(info->secstrings + info->sechdrs[i].sh_name, name))
			return i;
	return 0;
}

// A section's size must hold whole records of that size.
static bool whole_records(const struct load_info *info, unsigned int idx, unsigned long size)
{
	// Index 0 passes, since these tables are optional.
	return !idx || info->sechdrs[idx].sh_size % size == 0;
}

static bool strings_terminated(const struct elf64_shdr *s)
{
	// A NOBITS section has no bytes in the file, so its last byte must not be read. With a NUL at
	// the end, a string that starts anywhere inside the section also ends inside it.
	return s->sh_type != SHT_NOBITS && s->sh_size && ((const char *)s->sh_addr)[s->sh_size - 1] == '\0';
}

// Looks for tag=value among NUL-separated strings and returns the first value found, or null. The
// pointer leads into the temporary copy, so a value that is to outlive the load has to be
// duplicated.
static const char *modinfo_get(const struct load_info *info, const char *tag)
{
	if (!info->infoindex)
		return nullptr;
	const struct elf64_shdr *s = &info->sechdrs[info->infoindex];
	const char *p = (const char *)s->sh_addr, *end = p + s->sh_size;
	size_t tlen = strlen(tag);
	while (p < end) {
		// Padding NULs between the strings are stepped over one by one.
		if (!*p) {
			p++;
			continue;
		}
		// The equals sign must follow at once, so the tag "version" does not match "versions=1".
		// The length test keeps p[tlen] inside the section.
		if ((size_t)(end - p) > tlen && !strncmp(p, tag, tlen) && p[tlen] == '=')
			return p + tlen + 1;
		p += strlen(p) + 1; // the section ends in a NUL, checked at load
	}
	return nullptr;
}

static bool module_check_symbol_version(const struct load_info *info, const char *symname, struct module *mod,
					const unsigned long *crc)
{
	// An export without a CRC has nothing to compare and is accepted. One with a CRC is refused
	// when the object brings no version table.
	if (!crc)
		return true;
	if (!info->versindex)
		return false;
	const struct elf64_shdr *s = &info->sechdrs[info->versindex];
	auto *versions = (const struct modversion_info *)s->sh_addr;
	unsigned long n = s->sh_size / sizeof(*versions);
	for (unsigned long i = 0; i < n; i++) {
		// The comparison is bounded by the field, so a name that fills it needs no NUL. The first
		// entry with the name decides.
		if (strncmp(versions[i].name, symname, sizeof(versions[i].name)))
			continue;
		// Just the low 32 bits are compared, whatever the upper half of the stored words holds.
		if ((u32)versions[i].crc == (u32)*crc)
			return true;
		printk("%s: disagrees about version of symbol %s\n", mod->name, symname);
		return false;
	}
	printk(KERN_WARNING "%s: no symbol version for %s\n", mod->name, symname);
	return false;
}

static bool already_uses(struct module *user, struct module *owner)
{
	struct module_use *use;
	list_for_each_entry(use, &owner->modules_which_use_me, list)
		if (use->module_which_uses == user)
			return true;
	return false;
}

// Waits for a coming owner to finish its init, at most 30 seconds.
static bool wait_for_owner(struct module *owner)
{
	long left = 30 * HZ;
	DEFINE_WAIT(w);
	for (;;) {
		// The task is queued and marked as sleeping before the state is read, so a wake_up_all
		// that comes between the test and schedule_timeout is not lost.
		prepare_to_wait(&module_init_wait, &w, TASK_INTERRUPTIBLE);
		if (READ_ONCE(owner->state) != MODULE_STATE_COMING || signal_pending(current) || !left)
			break;
		left = schedule_timeout(left);
	}
	finish_wait(&module_init_wait, &w);
	// Decided by the state and not by why the loop ended. An owner whose init failed also gives
	// true; use_module then refuses it as going.
	return READ_ONCE(owner->state) != MODULE_STATE_COMING;
}

static bool use_module(struct module *user, struct module *owner)
{
	// One record and one reference stand for a pair of user and owner, however many symbols are
	// bound between them.
	if (!owner || already_uses(user, owner))
		return true;
	// This may sleep with module_mutex held. It can still end, because sys_init_module changes the
	// state and wakes the waiters before it takes that mutex.
	if (owner->state == MODULE_STATE_COMING && !wait_for_owner(owner)) {
		printk("%s: gave up waiting for init of module %s.\n", user->name, owner->name);
		return false;
	}
	// The reference is taken before the record is made, and it keeps the owner loaded for as long
	// as the record exists; module_unload_free drops the two together.
	if (owner->state == MODULE_STATE_GOING || !try_module_get(owner))
		return false;
	auto *use = (struct module_use *)kmalloc(sizeof(struct module_use), GFP_ATOMIC);
	if (!use) {
		printk("%s: out of memory loading\n", user->name);
		module_put(owner);
		return false;
	}
	use->module_which_uses = user;
	list_add(&use->list, &owner->modules_which_use_me);
	// The link only shows the use in sysfs, so its failure is ignored. It needs the user's own
	// sysfs object, which load_module makes before it resolves symbols.
	if (owner->holders_dir && user->mkobj.kobj.sd)
		(void)sysfs_create_link(owner->holders_dir, &user->mkobj.kobj, user->name);
	return true;
}

// Drops every use this module made of others.
static void module_unload_free(struct module *mod)
{
	struct module *owner;
	// A module keeps no list of the modules it uses, so the lists of all the others are searched.
	// The safe iterator is needed because the entry is freed inside the loop.
	list_for_each_entry(owner, &module_list, list) {
		struct module_use *use, *tmp;
		list_for_each_entry_safe(use, tmp, &owner->modules_which_use_me, list) {
			if (use->module_which_uses != mod)
				continue;
			list_del(&use->list);
			kfree(use);
			if (owner->holders_dir)
				sysfs_remove_link(owner->holders_dir, mod->name);
			module_put(owner);
		}
	}
}

// Returns 0 for each kind of failure: no such export, a version that differs, or an owner that
// cannot be used. On success the owner is referenced, and a load that fails later gives that back
// through module_unload_free.
static unsigned long resolve_symbol(const struct load_info *info, const char *name, struct module *mod)
{
	struct module *owner;
	const unsigned long *crc;
	unsigned long ret = export_symbol_find(name, &owner, &crc);
	if (IS_ERR_VALUE(ret))
		return 0;
	if (!module_check_symbol_version(info, name, mod, crc) || !use_module(mod, owner))
		return 0;
	return ret;
}

static int simplify_symbols(const struct load_info *info, struct module *mod)
{
	struct elf64_shdr *symsec = &info->sechdrs[info->symindex];
	auto *sym = (struct elf64_sym *)symsec->sh_addr;
	const char *strtab = (const char *)info->sechdrs[info->strindex].sh_addr;
	unsigned long n = symsec->sh_size / sizeof(*sym);
	int ret = 0;
	// Turns each st_value into a final address in place, for relocate_module to read. The loop
	// goes on after an error so that the log names each unknown symbol, and ret keeps the last
	// error. Entry 0 of a symbol table is reserved.
	for (unsigned long i = 1; i < n; i++) {
		const char *name = strtab + sym[i].st_name;
		switch (sym[i].st_shndx) {
		case SHN_COMMON:
			printk("%s: please compile with -fno-common\n", mod->name);
			ret = -ENOEXEC;
			break;
		case SHN_ABS:
			break;
		case SHN_UNDEF:
			sym[i].st_value = resolve_symbol(info, name, mod);
			if (sym[i].st_value)
				break;
			// A weak symbol may stay undefined. Its value is 0, which the module's code can test.
			if ((sym[i].st_info >> 4) == STB_WEAK)
				break;
			printk(KERN_WARNING "%s: Unknown symbol %s\n", mod->name, name);
			ret = -ENOENT;
			break;
		default:
			// In a relocatable object the value is an offset into the section: offset 0x10 in a
			// section moved to 0x5000 becomes 0x5010. The per-CPU section is not in the regions,
			// so its symbols are based on the block from percpu_modalloc.
			if (sym[i].st_shndx == info->pcpuindex)
				sym[i].st_value += (unsigned long)mod->percpu;
			else
				sym[i].st_value += info->sechdrs[sym[i].st_shndx].sh_addr;
			break;
		}
	}
	return ret;
}

// Places every allocated section in the core or the init region, text
// first; false when a region would pass 32 bits.
static bool layout_sections(const struct load_info *info, struct module *mod)
{
	// Each row gives the flags a section must have and those it must not have. The order puts code
	// first, then read-only data, then writable data.
	static const unsigned long masks[][2] = {
		{SHF_EXECINSTR | SHF_ALLOC, 0},
		{SHF_ALLOC, SHF_WRITE},
		{SHF_WRITE | SHF_ALLOC, 0},
		{SHF_ALLOC, 0},
	};
	struct elf64_shdr *s = info->sechdrs;
	unsigned int n = info->hdr->e_shnum;
	// From here on sh_entsize means the offset in the region, and ~0 means not placed yet, which
	// also keeps a section from being taken by two rows.
	for (unsigned int i = 0; i < n; i++)
		s[i].sh_entsize = ~0ul;
	for (int init = 0; init < 2; init++) {
		u64 size = 0;
		for (int m = 0; m < 4; m++) {
			for (unsigned int i = 0; i < n; i++) {
				const char *sname = info->secstrings + s[i].sh_name;
				if ((s[i].sh_flags & masks[m][0]) != masks[m][0] || (s[i].sh_flags & masks[m][1]) ||
				    s[i].sh_entsize != ~0ul || (strncmp(sname, ".init", 5) == 0) != (init == 1))
					continue;
				// An alignment of 0 means none and would divide by zero below. With size within 32
				// bits and align at most 4 GiB, the rounding sum cannot wrap in 64 bits.
				u64 align = s[i].sh_addralign ? s[i].sh_addralign : 1;
				if (align > 0x100000000ul)
					return false;
				// Rounds up to the alignment: size 0x123 with align 0x10 gives offset 0x130.
				size = (size + align - 1) / align * align;
				s[i].sh_entsize = size | (init ? INIT_OFFSET_MASK : 0);
				size += s[i].sh_size;
				if (size > 0xfffffffful)
					return false;
			}
			// After the first row size covers just the executable sections, which stand at the
			// start of the region. Base and text size therefore describe the whole text, as
			// module_text_address and param_reach::holds_text need it.
			if (m == 0) {
				if (init)
					mod->init_text_size = (u32)size;
				else
					mod->core_text_size = (u32)size;
			}
		}
		if (init)
			mod->init_size = (u32)size;
		else
			mod->core_size = (u32)size;
	}
	return true;
}

// The record's name must be terminated, every relocation inside its
// section and its symbols, every symbol's name and section real.
static bool check_symbols_and_relocations(const struct load_info *info)
{
	const struct elf64_shdr *s = info->sechdrs;
	unsigned int n = info->hdr->e_shnum;
	const struct elf64_shdr *symsec = &s[info->symindex];
	const struct elf64_shdr *strsec = &s[info->strindex];
	// The string table must end in a NUL, so that the test of st_name below is enough for a name
	// to end inside the table.
	if (symsec->sh_size % sizeof(struct elf64_sym) || !strings_terminated(strsec))
		return false;
	auto *syms = (const struct elf64_sym *)symsec->sh_addr;
	unsigned long nsyms = symsec->sh_size / sizeof(*syms);
	for (unsigned long i = 0; i < nsyms; i++) {
		if (syms[i].st_name >= strsec->sh_size)
			return false;
		if (syms[i].st_shndx >= n && syms[i].st_shndx < SHN_LORESERVE)
			return false;
	}
	for (unsigned int i = 1; i < n; i++) {
		if (s[i].sh_type != SHT_RELA && s[i].sh_type != SHT_REL)
			continue;
		// For a relocation section sh_info is the section it patches and sh_link the symbol table
		// it uses. The link must name the table whose entries were counted above, or the symbol
		// indexes would be tested against the wrong size.
		if (s[i].sh_info >= n)
			return false;
		if (s[i].sh_type == SHT_REL)
			continue; // refused by the architecture
		if (s[i].sh_link != info->symindex || s[i].sh_size % sizeof(struct elf64_rela))
			return false;
		auto *rel = (const struct elf64_rela *)s[i].sh_addr;
		u64 target = s[s[i].sh_info].sh_size;
		for (u64 k = 0; k < s[i].sh_size / sizeof(*rel); k++) {
			u32 type = (u32)rel[k].r_info;
			u64 width = type == R_X86_64_NONE ? 0 : type == R_X86_64_64 ? 8 : 4;
			// The upper half of r_info is the symbol index. The room left is found by subtraction,
			// after an offset past the end is ruled out, so nothing wraps: in a section of 100
			// bytes an 8-byte relocation fits at offset 92 but not at 93.
			if ((rel[k].r_info >> 32) >= nsyms || rel[k].r_offset > target || target - rel[k].r_offset < width)
				return false;
		}
	}
	return true;
}

// ---- sysfs: the info files ----

static ssize_t show_initstate(struct module_attr *mattr, struct module *mod, char *buf)
{
	const char *s = mod->state == MODULE_STATE_LIVE	    ? "live"
			: mod->state == MODULE_STATE_COMING ? "coming"
			: mod->state == MODULE_STATE_GOING  ? "going"
							    : "unknown";
	return sprintf(buf, "%s\n", s);
}
static ssize_t show_refcnt(struct module_attr *mattr, struct module *mod, char *buf)
{
	return sprintf(buf, "%u\n", module_refcount(mod));
}
static ssize_t show_version(struct module_attr *mattr, struct module *mod, char *buf)
{
	return sprintf(buf, "%s\n", mod->version);
}
static ssize_t show_srcversion(struct module_attr *mattr, struct module *mod, char *buf)
{
	return sprintf(buf, "%s\n", mod->srcversion);
}
// The module gets its own copy, because s points into the temporary copy of the object, which
// load_module frees. s is null when the object has no such tag.
static void setup_version(struct module *mod, const char *s) { mod->version = kstrdup(s ? s : "", GFP_KERNEL); }
static void setup_srcversion(struct module *mod, const char *s) { mod->srcversion = kstrdup(s ? s : "", GFP_KERNEL); }
// False for a missing or empty string, and module_sysfs_setup then makes no file for it.
static int test_version(struct module *mod) { return mod->version && mod->version[0]; }
static int test_srcversion(struct module *mod) { return mod->srcversion && mod->srcversion[0]; }
static void free_version(struct module *mod)
{
	kfree(mod->version);
	mod->version = nullptr;
}
static void free_srcversion(struct module *mod)
{
	kfree(mod->srcversion);
	mod->srcversion = nullptr;
}

// A name here is also the tag looked up in .modinfo when the entry has a setup function. initstate
// and refcnt have none, since they are worked out from the module at each read.
static struct module_attr modinfo_attrs[] = {
	{.attr = {.name = "version", .mode = 0444}, .show = show_version, .setup = setup_version,
	 .test = test_version, .free = free_version},
	{.attr = {.name = "srcversion", .mode = 0444}, .show = show_srcversion, .setup = setup_srcversion,
	 .test = test_srcversion, .free = free_srcversion},
	{.attr = {.name = "initstate", .mode = 0444}, .show = show_initstate},
	{.attr = {.name = "refcnt", .mode = 0444}, .show = show_refcnt},
};
#define N_MODINFO_ATTRS (sizeof(modinfo_attrs) / sizeof(modinfo_attrs[0]))

static int module_sysfs_init(struct module *mod)
{
	if (!module_sysfs_initialized) {
		printk(KERN_ERR "%s: module sysfs not initialized\n", mod->name);
		return -EINVAL;
	}
	// The lookup returns a reference, which is dropped at once because just the existence of the
	// object matters.
	if (struct kobject *k = kset_find_obj(module_kset, mod->name)) {
		printk(KERN_ERR "%s: module is already loaded\n", mod->name);
		kobject_put(k);
		return -EINVAL;
	}
	mod->mkobj.mod = mod;
	// The set must be filled in before kobject_add: with a null parent, the new directory goes
	// under the set's own.
	mod->mkobj.kobj.kset = module_kset;
	kobject_init(&mod->mkobj.kobj, &module_ktype);
	if (int err = kobject_add(&mod->mkobj.kobj, nullptr, "%s", mod->name); err) {
		kobject_put(&mod->mkobj.kobj);
		return err;
	}
	return 0;
}

static void module_remove_modinfo_attrs(struct module *mod)
{
	if (mod->modinfo_attrs) {
		// The array ends at the first entry without a name, and entries before it stand for files
		// that exist.
		for (struct module_attr *a = mod->modinfo_attrs; a->attr.name; a++)
			sysfs_remove_file(&mod->mkobj.kobj, &a->attr);
		kfree(mod->modinfo_attrs);
		mod->modinfo_attrs = nullptr;
	}
	// Set up at load whether or not a file was made for them.
	for (unsigned int i = 0; i < N_MODINFO_ATTRS; i++)
		if (modinfo_attrs[i].free)
			modinfo_attrs[i].free(mod);
}

static int module_sysfs_setup(struct module *mod, const struct kernel_param *kparam, unsigned int num_params)
{
	// An error return leaves what was made so far in place; load_module then removes it through
	// undo_module_setup and module_sysfs_teardown.
	mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
	if (!mod->holders_dir)
		return -ENOMEM;
	if (int err = module_param_sysfs_setup(mod, kparam, num_params); err)
		return err;
	// One element more than the table has, zeroed, so that the walk over names ends even when each
	// attribute gets a file.
	mod->modinfo_attrs = (struct module_attr *)kzalloc(sizeof(modinfo_attrs) + sizeof(struct module_attr),
							   GFP_KERNEL);
	if (!mod->modinfo_attrs)
		return -ENOMEM;
	struct module_attr *out = mod->modinfo_attrs;
	for (unsigned int i = 0; i < N_MODINFO_ATTRS; i++) {
		const struct module_attr *a = &modinfo_attrs[i];
		// out moves on just for files that were made, so the copies stand without gaps although
		// some attributes are skipped.
		if (a->test && !a->test(mod))
			continue;
		*out = *a;
		if (int err = sysfs_create_file(&mod->mkobj.kobj, &out->attr); err) {
			// Without a name this entry ends the array, so module_remove_modinfo_attrs does not
			// try to remove the file that could not be made.
			out->attr.name = nullptr;
			return err;
		}
		out++;
	}
	(void)kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
	return 0;
}

static void remove_sect_attrs(struct module *mod);

static void module_sysfs_teardown(struct module *mod)
{
	// Used for a full unload and for a load that failed part way, so parts that may not have been
	// made are tested before they are released.
	remove_sect_attrs(mod);
	module_remove_modinfo_attrs(mod);
	module_param_sysfs_remove(mod);
	if (mod->mkobj.drivers_dir)
		kobject_put(mod->mkobj.drivers_dir);
	if (mod->holders_dir)
		kobject_put(mod->holders_dir);
	mod->holders_dir = nullptr;
}

// ---- sysfs: sections and notes ----

struct module_sect_attr {
	struct module_attr mattr;
	unsigned long address;
};
struct module_sect_attrs {
	struct attribute_group grp;
	unsigned int nsections;
	// One allocation holds this header, the attributes and, behind them, the null-ended pointer
	// list that grp.attrs points to. Freeing the header frees all three, but not the names.
	struct module_sect_attr attrs[];
};
struct module_notes_attrs {
	struct kobject *dir;
	// The number of files made in dir, which is what free_notes_attrs has to remove.
	unsigned int notes;
	struct bin_attribute attrs[];
};

static ssize_t show_section(struct module_attr *mattr, struct module *mod, char *buf)
{
	// mattr is embedded in the section's own record, so the address is reached from the attribute
	// pointer alone.
	return sprintf(buf, "0x%lx\n", container_of(mattr, struct module_sect_attr, mattr)->address);
}

static void free_sect_attrs(struct module_sect_attrs *sa)
{
	// nsections is raised just after a name was duplicated, so this is also right for an array
	// that was filled in part.
	for (unsigned int i = 0; i < sa->nsections; i++)
		kfree(sa->attrs[i].mattr.attr.name);
	kfree(sa);
}

static ssize_t read_note(struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off, size_t count)
{
	// Reads at or past the end give 0, which means end of file, and a longer read is cut short:
	// with size 36, offset 32 and count 100, 4 bytes are copied.
	if (off < 0 || (size_t)off >= attr->size)
		return 0;
	if (count > attr->size - (size_t)off)
		count = attr->size - (size_t)off;
	memcpy(buf, (const char *)attr->private_data + off, count);
	return (ssize_t)count;
}

static void free_notes_attrs(struct module_notes_attrs *na, unsigned int created)
{
	if (na->dir) {
		// Just the first created entries have a file; a failure in the middle of add_sect_attrs
		// passes the number made so far.
		for (unsigned int i = 0; i < created; i++)
			sysfs_remove_bin_file(na->dir, &na->attrs[i]);
		kobject_put(na->dir);
	}
	kfree(na);
}

// Failures here are silent: a module works without these files.
static void add_sect_attrs(struct module *mod, const struct load_info *info)
{
	unsigned int n = info->hdr->e_shnum, nalloc = 0, nnotes = 0;
	for (unsigned int i = 1; i < n; i++)
		if (info->sechdrs[i].sh_flags & SHF_ALLOC) {
			nalloc++;
			if (info->sechdrs[i].sh_type == SHT_NOTE)
				nnotes++;
		}
	// Three loaded sections need three attributes and four pointers; the last pointer stays null
	// from kzalloc and ends the group's list.
	size_t size = sizeof(struct module_sect_attrs) + nalloc * sizeof(struct module_sect_attr) +
		      (nalloc + 1) * sizeof(struct attribute *);
	auto *sa = (struct module_sect_attrs *)kzalloc(size, GFP_KERNEL);
	if (!sa)
		return;
	auto **list = (struct attribute **)&sa->attrs[nalloc];
	sa->grp.name = "sections";
	sa->grp.attrs = list;
	for (unsigned int i = 1; i < n; i++) {
		const struct elf64_shdr *s = &info->sechdrs[i];
		if (!(s->sh_flags & SHF_ALLOC))
			continue;
		struct module_sect_attr *a = &sa->attrs[sa->nsections];
		// The sections were moved by now, so this is the address in the core or init region, not
		// the one in the copy.
		a->address = s->sh_addr;
		a->mattr.attr.name = kstrdup(info->secstrings + s->sh_name, GFP_KERNEL);
		if (!a->mattr.attr.name) {
			free_sect_attrs(sa);
			return;
		}
		a->mattr.attr.mode = 0444;
		a->mattr.show = show_section;
		list[sa->nsections++] = &a->mattr.attr;
	}
	if (sysfs_create_group(&mod->mkobj.kobj, &sa->grp)) {
		free_sect_attrs(sa);
		return;
	}
	// From here on a failure concerns the notes alone, and the sections directory stays.
	mod->sect_attrs = sa;
	if (!nnotes)
		return;
	auto *na = (struct module_notes_attrs *)kzalloc(sizeof(struct module_notes_attrs) + nnotes * sizeof(struct bin_attribute), GFP_KERNEL);
	if (!na)
		return;
	na->dir = kobject_create_and_add("notes", &mod->mkobj.kobj);
	if (!na->dir) {
		free_notes_attrs(na, 0);
		return;
	}
	unsigned int k = 0;
	for (unsigned int i = 1; i < n; i++) {
		const struct elf64_shdr *s = &info->sechdrs[i];
		if (!(s->sh_flags & SHF_ALLOC) || s->sh_type != SHT_NOTE)
			continue;
		struct bin_attribute *b = &na->attrs[k];
		// The name lives in the section attribute of the same section.
		for (unsigned int j = 0; j < sa->nsections; j++)
			if (sa->attrs[j].address == s->sh_addr && !strcmp(sa->attrs[j].mattr.attr.name,
									  info->secstrings + s->sh_name))
				b->attr.name = sa->attrs[j].mattr.attr.name;
		b->attr.mode = 0444;
		b->size = s->sh_size;
		b->private_data = (void *)s->sh_addr;
		b->read = read_note;
		// k counts the files made so far and does not include this one, so cleanup leaves the
		// failed entry alone.
		if (!b->attr.name || sysfs_create_bin_file(na->dir, b)) {
			free_notes_attrs(na, k);
			return;
		}
		k++;
	}
	na->notes = k;
	mod->notes_attrs = na;
}

static void remove_sect_attrs(struct module *mod)
{
	// The notes must go first, because their file names are borrowed from the section attributes
	// freed below.
	if (mod->notes_attrs) {
		free_notes_attrs(mod->notes_attrs, mod->notes_attrs->notes);
		mod->notes_attrs = nullptr;
	}
	if (mod->sect_attrs) {
		sysfs_remove_group(&mod->mkobj.kobj, &mod->sect_attrs->grp);
		free_sect_attrs(mod->sect_attrs);
		mod->sect_attrs = nullptr;
	}
}

// ---- The list, under stop_machine ----

static int __link_module(void *data)
{
	list_add(&((struct module *)data)->list, &module_list);
	return 0;
}
static int __unlink_module(void *data)
{
	list_del(&((struct module *)data)->list);
	return 0;
}
// stop_machine keeps the other CPUs from running while the links change, so walkers that take no
// lock, such as module_search_extables, do not meet a half-changed list.
static void link_module(struct module *mod) { (void)stop_machine(__link_module, mod, nullptr); }
static void unlink_module(struct module *mod) { (void)stop_machine(__unlink_module, mod, nullptr); }

// Everything a loaded module holds; the record goes with the core region
// at the kobject's last put.
static void module_destroy(struct module *mod)
{
	// Called with module_mutex held. Unlisting comes first, so that lookups no longer find the
	// module while its parts are released. The sysfs files go next, before the strings and arrays
	// they show are freed.
	unlink_module(mod);
	module_sysfs_teardown(mod);
	module_arch_cleanup(mod);
	module_unload_free(mod);
	// Still set when the init function failed. After a good init sys_init_module has freed the
	// region and cleared the pointer.
	module_free(mod, mod->module_init);
	kfree(mod->args);
	if (mod->percpu)
		percpu_modfree(mod->percpu);
	(void)kobject_uevent(&mod->mkobj.kobj, KOBJ_REMOVE);
	kobject_del(&mod->mkobj.kobj);
	kobject_put(&mod->mkobj.kobj);
}

// ---- The parameter table, checked after relocation ----

// What the parameter parser and the sysfs files reach through a record
// lives in the module's own memory: core, or init for a record without a
// file (its use ends with the load). Functions are kernel or module text.
struct param_reach {
	const struct module *mod;
	bool init_too;

	bool holds(const void *p, unsigned long size) const
	{
		return in(p, size, mod->module_core, mod->core_size) ||
		       (init_too && in(p, size, mod->module_init, mod->init_size));
	}
	bool holds_string(const char *s) const
	{
		unsigned long room = room_after(s, mod->module_core, mod->core_size);
		if (!room && init_too)
			room = room_after(s, mod->module_init, mod->init_size);
		return room && memchr(s, '\0', room);
	}
	bool holds_text(const void *fn) const
	{
		// A null function is accepted, for a parameter that cannot be set or cannot be read.
		return !fn || in(fn, 1, mod->module_core, mod->core_text_size) ||
		       (init_too && in(fn, 1, mod->module_init, mod->init_text_size)) ||
		       kernel_text_address((unsigned long)fn);
	}

	static bool in(const void *p, unsigned long size, const void *base, unsigned long len)
	{
		unsigned long a = (unsigned long)p, b = (unsigned long)base;
		// Written with subtractions so that a large size cannot wrap: with base 0x1000 and len
		// 0x100, 16 bytes at 0x10f0 fit because 0xf0 <= 0x100 - 0x10, and 17 do not. A null base,
		// as for a module without an init region, holds nothing.
		return base && a >= b && size <= len && a - b <= len - size;
	}
	// Bytes from s to the end of the region holding it; 0 outside.
	static unsigned long room_after(const char *s, const void *base, unsigned long len)
	{
		return in(s, 1, base, len) ? len - ((unsigned long)s - (unsigned long)base) : 0;
	}
};

// Bytes of the variable a standard set or get function reaches through
// arg; 0 for a function of the module's own (it knows its argument).
static unsigned long param_value_size(const struct kernel_param *kp)
{
	static const struct {
		param_set_fn set;
		param_get_fn get;
		unsigned long size;
	} kinds[] = {
		{param_set_byte, param_get_byte, sizeof(unsigned char)},
		{param_set_short, param_get_short, sizeof(short)},
		{param_set_ushort, param_get_ushort, sizeof(unsigned short)},
		{param_set_int, param_get_int, sizeof(int)},
		{param_set_uint, param_get_uint, sizeof(unsigned int)},
		{param_set_long, param_get_long, sizeof(long)},
		{param_set_ulong, param_get_ulong, sizeof(unsigned long)},
		{param_set_charp, param_get_charp, sizeof(char *)},
		{param_set_bool, param_get_bool, sizeof(int)},
		{param_set_invbool, param_get_invbool, sizeof(int)},
	};
	for (const auto &k : kinds)
		if (kp->set == k.set || kp->get == k.get)
			return k.size;
	return 0;
}

static bool param_record_inside(const param_reach &r, const struct kernel_param *kp)
{
	if (!r.holds_string(kp->name) || !r.holds_text((const void *)kp->set) || !r.holds_text((const void *)kp->get))
		return false;
	if (!kp->arg)
		return true;
	if (kp->set == param_set_copystring || kp->get == param_get_string) {
		auto *str = (const struct kparam_string *)kp->arg;
		// The descriptor itself is tested before its fields are read, and so is the array
		// descriptor below.
		return r.holds(str, sizeof(*str)) && r.holds(str->string, str->maxlen);
	}
	if (kp->set == param_array_set || kp->get == param_array_get) {
		auto *arr = (const struct kparam_array *)kp->arg;
		if (!r.holds(arr, sizeof(*arr)))
			return false;
		unsigned long bytes;
		// max times elemsize could wrap to a small number and pass, so an overflow counts as
		// outside.
		return !__builtin_mul_overflow((unsigned long)arr->max, (unsigned long)arr->elemsize, &bytes) &&
		       r.holds(arr->elem, bytes) && (!arr->num || r.holds(arr->num, sizeof(*arr->num))) &&
		       r.holds_text((const void *)arr->set) && r.holds_text((const void *)arr->get);
	}
	unsigned long size = param_value_size(kp);
	// For a function of the module's own the size is not known, so just the first byte of the
	// argument is tested.
	return r.holds(kp->arg, size ? size : 1);
}

// Whether every record of a relocated parameter table, its name, its
// functions and what its argument points at lie where they may.
static bool param_table_inside(const struct module *mod, const struct kernel_param *kp, unsigned int num)
{
	for (unsigned int i = 0; i < num; i++) {
		// A record with permission 0 has no sysfs file, so it may also point into the init region.
		// The table can be read this way just after relocation has filled in its pointers.
		param_reach r = {mod, kp[i].perm == 0};
		if (!param_record_inside(r, &kp[i])) {
			printk(KERN_ERR "%s: parameter %u points outside the module\n", mod->name, i);
			return false;
		}
	}
	return true;
}

// The ELF header and the section table: a relocatable x86-64 object whose
// sections all lie inside the len bytes copied, each named inside the
// section-name table. Fills info's section table, names and symbol table
// index; 0 or -ENOEXEC.
static long check_elf_header(struct load_info *info)
{
	struct elf64_hdr *hdr = info->hdr;
	const unsigned long len = info->len;
	if (memcmp(hdr->e_ident, ELF_MAGIC, 4) || hdr->e_type != ET_REL || hdr->e_machine != EM_X86_64 ||
	    hdr->e_shentsize != sizeof(struct elf64_shdr))
		return -ENOEXEC;
	// Dividing the room that is left avoids a product that could overflow. With 64-byte headers
	// and 640 bytes after e_shoff, at most 10 sections are accepted.
	if (hdr->e_shoff > len || (len - hdr->e_shoff) / sizeof(struct elf64_shdr) < hdr->e_shnum)
		goto truncated;
	info->sechdrs = (struct elf64_shdr *)((char *)hdr + hdr->e_shoff);
	if (!hdr->e_shnum || hdr->e_shstrndx >= hdr->e_shnum)
		return -ENOEXEC;
	info->sechdrs[0].sh_addr = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		struct elf64_shdr *s = &info->sechdrs[i];
		// Offset and size are tested separately, so that their sum cannot wrap. A NOBITS section
		// is let through, since it takes no room in the file.
		if (s->sh_type != SHT_NOBITS && (s->sh_offset > len || len - s->sh_offset < s->sh_size))
			goto truncated;
		s->sh_addr = (unsigned long)hdr + s->sh_offset;
		if (s->sh_type == SHT_SYMTAB) {
			// With several symbol tables the last one is used. strindex comes straight from the
			// file and is tested against the section count later, in check_module_object.
			info->symindex = i;
			info->strindex = s->sh_link;
		}
	}
	{
		const struct elf64_shdr *ss = &info->sechdrs[hdr->e_shstrndx];
		if (!strings_terminated(ss))
			return -ENOEXEC;
		// Names are tested before secstrings is set, because find_sec compares them as plain C
		// strings with no bound.
		for (unsigned int i = 0; i < hdr->e_shnum; i++)
			if (info->sechdrs[i].sh_name >= ss->sh_size)
				return -ENOEXEC;
		info->secstrings = (const char *)ss->sh_addr;
	}
	return 0;
truncated:
	printk(KERN_ERR "Module len %lu truncated\n", len);
	return -ENOEXEC;
}

// The sections the loader reads by name, each of whole records; the
// version and information tables stay out of the image, the symbol and
// string tables go in. 0 or -ENOEXEC.
static long find_module_sections(struct load_info *info)
{
	// The lookups must come before the flags are changed below, since find_sec skips sections
	// without SHF_ALLOC.
	info->exportindex = find_sec(info, "__ksymtab");
	info->gplindex = find_sec(info, "__ksymtab_gpl");
	info->gplfutureindex = find_sec(info, "__ksymtab_gpl_future");
	info->crcindex = find_sec(info, "__kcrctab");
	info->gplcrcindex = find_sec(info, "__kcrctab_gpl");
	info->gplfuturecrcindex = find_sec(info, "__kcrctab_gpl_future");
	info->paramindex = find_sec(info, "__param");
	info->exindex = find_sec(info, "__ex_table");
	info->obsparmindex = find_sec(info, "__obsparm");
	info->versindex = find_sec(info, "__versions");
	info->infoindex = find_sec(info, ".modinfo");
	info->pcpuindex = find_sec(info, ".data.percpu");
	if (!whole_records(info, info->versindex, sizeof(struct modversion_info)) ||
	    !whole_records(info, info->paramindex, sizeof(struct kernel_param)) ||
	    !whole_records(info, info->exindex, sizeof(struct exception_table_entry)))
		return -ENOEXEC;
	if (!whole_records(info, info->exportindex, sizeof(struct kernel_symbol)) ||
	    !whole_records(info, info->gplindex, sizeof(struct kernel_symbol)) ||
	    !whole_records(info, info->gplfutureindex, sizeof(struct kernel_symbol)) ||
	    !whole_records(info, info->crcindex, sizeof(unsigned long)) ||
	    !whole_records(info, info->gplcrcindex, sizeof(unsigned long)) ||
	    !whole_records(info, info->gplfuturecrcindex, sizeof(unsigned long)))
		return -ENOEXEC;
	if (info->infoindex && !strings_terminated(&info->sechdrs[info->infoindex]))
		return -ENOEXEC;
	// Without the flag these two are neither placed by layout_sections nor copied by move_module,
	// but they stay readable in the temporary copy until the load ends.
	if (info->versindex)
		info->sechdrs[info->versindex].sh_flags &= ~(unsigned long)SHF_ALLOC;
	if (info->infoindex)
		info->sechdrs[info->infoindex].sh_flags &= ~(unsigned long)SHF_ALLOC;
	// Symbol and string tables do not normally carry the flag. Setting it puts them in the image,
	// where the symbol lookups go on reading them after the copy is freed.
	info->sechdrs[info->symindex].sh_flags |= SHF_ALLOC;
	info->sechdrs[info->strindex].sh_flags |= SHF_ALLOC;
	return 0;
}

// The module was built for this kernel: its record's layout version and its
// version magic match the kernel's. 0 or -ENOEXEC.
static long check_module_version(const struct load_info *info, struct module *mod)
{
	const unsigned long *crc;
	// The kernel's own struct_module export supplies the CRC to compare, so a module built with
	// another record layout is refused before its record is used any further.
	if (IS_ERR_VALUE(export_symbol_find("struct_module", nullptr, &crc)) ||
	    !module_check_symbol_version(info, "struct_module", mod, crc))
		return -ENOEXEC;
	static const char kernel_magic[] = QUARN_RELEASE MODULE_VERMAGIC_TAIL;
	const char *modmagic = modinfo_get(info, "vermagic");
	if (!modmagic)
		return -ENOEXEC;
	const char *a = modmagic, *b = kernel_magic;
	// With per-symbol versions the release need not match, so both strings are compared from their
	// first space on: "A x y" then agrees with "B x y". A module string without a space is
	// refused.
	if (info->versindex) {
		a = strchr(a, ' ');
		b = strchr(b, ' ');
	}
	if (!a || strcmp(a, b)) {
		printk(KERN_ERR "%s: version magic '%s' should be '%s'\n", mod->name, modmagic, kernel_magic);
		return -ENOEXEC;
	}
	return 0;
}

// Every check of the object in the temporary copy, before anything is
// allocated for it. Returns its module record (still in the copy) or
// ERR_PTR(-ENOEXEC).
static struct module *check_module_object(struct load_info *info)
{
	if (long err = check_elf_header(info); err)
		return (struct module *)ERR_PTR(err);
	info->modindex = find_sec(info, ".gnu.linkonce.this_module");
	if (!info->modindex) {
		printk(KERN_WARNING "No module found in object\n");
		return (struct module *)ERR_PTR(-ENOEXEC);
	}
	// The record is used in place as a struct module, so the section must have bytes in the file
	// and exactly that size.
	if (info->sechdrs[info->modindex].sh_type == SHT_NOBITS ||
	    info->sechdrs[info->modindex].sh_size != sizeof(struct module))
		return (struct module *)ERR_PTR(-ENOEXEC);
	auto *mod = (struct module *)info->sechdrs[info->modindex].sh_addr;
	// The name is printed and compared as a string from here on, so its NUL must lie inside the
	// array.
	if (!memchr(mod->name, '\0', sizeof(mod->name)))
		return (struct module *)ERR_PTR(-ENOEXEC);
	if (!info->symindex) {
		printk(KERN_WARNING "%s: module has no symbols (stripped?)\n", mod->name);
		return (struct module *)ERR_PTR(-ENOEXEC);
	}
	// strindex has to be in range before the check of the symbols uses it to index the section
	// table.
	if (info->strindex >= info->hdr->e_shnum || !check_symbols_and_relocations(info))
		return (struct module *)ERR_PTR(-ENOEXEC);
	if (long err = find_module_sections(info); err)
		return (struct module *)ERR_PTR(err);
	if (long err = check_module_version(info, mod); err)
		return (struct module *)ERR_PTR(err);
	return mod;
}

// The memory a module is laid out in.
struct module_regions {
	void *core, *init, *percpu;
};

// The per-CPU block, the layout and the core and init regions (cleared).
// Fills r; on failure releases what it took and returns -ENOMEM or
// -ENOEXEC.
static long alloc_module_regions(struct load_info *info, struct module *mod, struct module_regions *r)
{
	*r = {};
	if (info->pcpuindex) {
		struct elf64_shdr *ps = &info->sechdrs[info->pcpuindex];
		r->percpu = percpu_modalloc(ps->sh_size, ps->sh_addralign, mod->name);
		if (!r->percpu)
			return -ENOMEM;
		// The per-CPU section gets no place in the regions. Its first contents stay in the copy,
		// and place_module_tables spreads them over the processors. The flag must therefore be
		// cleared before layout_sections runs.
		ps->sh_flags &= ~(unsigned long)SHF_ALLOC;
	}
	long err = -ENOEXEC;
	if (!layout_sections(info, mod))
		goto free_percpu;
	err = -ENOMEM;
	r->core = module_alloc(mod->core_size);
	if (!r->core)
		goto free_percpu;
	// Zeroing gives NOBITS sections their contents, as move_module copies nothing for them, and
	// clears the gaps left by alignment.
	memset(r->core, 0, mod->core_size);
	// A module without .init sections has no init region, and r->init stays null.
	if (mod->init_size) {
		r->init = module_alloc(mod->init_size);
		if (!r->init)
			goto free_core;
		memset(r->init, 0, mod->init_size);
	}
	return 0;
free_core:
	module_free(mod, r->core);
free_percpu:
	if (r->percpu)
		percpu_modfree(r->percpu);
	return err;
}

// Copies the allocated sections into the regions and points their headers
// there. Returns the module's record in its core region, reset but for
// its name, with its regions and lists set and one reference, its loader's.
static struct module *move_module(struct load_info *info, struct module *mod, const struct module_regions *r)
{
	// The sizes were written into the record in the copy. They are saved here because the memset
	// below wipes those fields in the moved record.
	u32 core_size = mod->core_size, init_size = mod->init_size;
	u32 core_text = mod->core_text_size, init_text = mod->init_text_size;
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		struct elf64_shdr *s = &info->sechdrs[i];
		if (!(s->sh_flags & SHF_ALLOC))
			continue;
		// The offset chosen by layout_sections is decoded here: the top bit picks the region and
		// the rest is the distance from its start.
		char *dest = (s->sh_entsize & INIT_OFFSET_MASK) ? (char *)r->init + (s->sh_entsize & ~INIT_OFFSET_MASK)
								 : (char *)r->core + s->sh_entsize;
		if (s->sh_type != SHT_NOBITS)
			memcpy(dest, (void *)s->sh_addr, s->sh_size);
		s->sh_addr = (unsigned long)dest;
	}
	// The record was copied along with its section. From here on mod means the one in the core
	// region, and the one in the temporary copy must not be used again. Clearing it has to happen
	// before relocate_module, which fills in pointers such as init and exit.
	mod = (struct module *)info->sechdrs[info->modindex].sh_addr;
	// Only the name is the object's: the rest is the loader's or comes
	// from the relocations.
	memset((char *)mod + sizeof(mod->name) + offsetof(struct module, name), 0,
	       sizeof(*mod) - offsetof(struct module, name) - sizeof(mod->name));
	mod->state = MODULE_STATE_COMING;
	mod->module_core = r->core;
	mod->module_init = r->init;
	mod->core_size = core_size;
	mod->init_size = init_size;
	mod->core_text_size = core_text;
	mod->init_text_size = init_text;
	mod->percpu = r->percpu;
	// Widens the global address bounds to take in both regions. A load that fails later does not
	// take this back.
	unsigned long lo = (unsigned long)r->core, hi = (unsigned long)r->core + core_size;
	if (r->init) {
		lo = min(lo, (unsigned long)r->init);
		hi = max(hi, (unsigned long)r->init + init_size);
	}
	module_addr_min = min(module_addr_min, lo);
	module_addr_max = max(module_addr_max, hi);
	INIT_LIST_HEAD(&mod->list);
	INIT_LIST_HEAD(&mod->modules_which_use_me);
	// The loader's reference sits in this CPU's slot and keeps the module from being unloaded
	// until sys_init_module drops it.
	mod->ref[smp_processor_id()].count = 1;
	mod->waiter = current;
	return mod;
}

// Points the record at its three export tables, each with its versions.
// 0, or -ENOEXEC for exports without versions.
static long find_module_exports(const struct load_info *info, struct module *mod)
{
	struct {
		unsigned int sym, crc;
		const struct kernel_symbol **syms;
		const unsigned long **crcs;
		u32 *num;
	} tables[] = {
		{info->exportindex, info->crcindex, &mod->syms, &mod->crcs, &mod->num_syms},
		{info->gplindex, info->gplcrcindex, &mod->gpl_syms, &mod->gpl_crcs, &mod->num_gpl_syms},
		{info->gplfutureindex, info->gplfuturecrcindex, &mod->gpl_future_syms, &mod->gpl_future_crcs,
		 &mod->num_gpl_future_syms},
	};
	for (auto &t : tables) {
		// The fields stay at the null and 0 that move_module left in them.
		if (!t.sym)
			continue;
		*t.syms = (const struct kernel_symbol *)info->sechdrs[t.sym].sh_addr;
		*t.num = (u32)(info->sechdrs[t.sym].sh_size / sizeof(struct kernel_symbol));
		// The version table needs at least one entry for each symbol, because the two are read
		// with the same index: 3 symbols need 24 bytes. An export table with no entries passes
		// without versions.
		if (t.crc && info->sechdrs[t.crc].sh_size / sizeof(unsigned long) >= *t.num) {
			*t.crcs = (const unsigned long *)info->sechdrs[t.crc].sh_addr;
		} else if (*t.num) {
			printk(KERN_WARNING "%s: No versions for exported symbols.\n", mod->name);
			return -ENOEXEC;
		}
	}
	return 0;
}

// Applies every relocation section whose target is in the image; 0 or the
// first relocation's error.
static long relocate_module(const struct load_info *info, struct module *mod)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		unsigned int target = info->sechdrs[i].sh_info;
		// A target that is not in the image, such as debug data, is not patched. For sections of
		// other types sh_info has other meanings; they get past this test or not, but e stays 0
		// for them.
		if (target >= info->hdr->e_shnum || !(info->sechdrs[target].sh_flags & SHF_ALLOC))
			continue;
		int e = 0;
		if (info->sechdrs[i].sh_type == SHT_REL)
			e = apply_relocate(info->sechdrs, nullptr, info->symindex, i, mod);
		else if (info->sechdrs[i].sh_type == SHT_RELA)
			e = apply_relocate_add(info->sechdrs, (const char *)info->sechdrs[info->strindex].sh_addr,
					       info->symindex, i, mod);
		if (e)
			return e;
	}
	return 0;
}

// An exported name must lie in the module's own memory, terminated, and be
// nobody else's export. 0 or -ENOEXEC.
static long check_module_exports(const struct module *mod)
{
	const struct kernel_symbol *lists[] = {mod->syms, mod->gpl_syms, mod->gpl_future_syms};
	const u32 counts[] = {mod->num_syms, mod->num_gpl_syms, mod->num_gpl_future_syms};
	unsigned long cs = (unsigned long)mod->module_core, ce = cs + mod->core_size;
	// The name pointers are filled in by relocation, so this runs after it. They must lie in the
	// core region because the init region is freed while the exports stay in use. All the names
	// are tested first, so that the second loop can compare them as strings.
	for (int t = 0; t < 3; t++)
		for (u32 k = 0; k < counts[t]; k++) {
			unsigned long p = (unsigned long)lists[t][k].name;
			if (p < cs || p >= ce || !memchr((void *)p, '\0', ce - p))
				return -ENOEXEC;
		}
	for (int t = 0; t < 3; t++)
		for (u32 k = 0; k < counts[t]; k++) {
			struct module *owner;
			const char *name = lists[t][k].name;
			// The module is not listed yet, so a hit is someone else's.
			if (!IS_ERR_VALUE(export_symbol_find(name, &owner, nullptr))) {
				printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", mod->name, name,
				       module_name(owner));
				return -ENOEXEC;
			}
		}
	return 0;
}

// The parameter table lies inside the module, the exception table is
// sorted and every processor's per-CPU copy holds the initial data.
// 0 or -ENOEXEC.
static long place_module_tables(const struct load_info *info, struct module *mod)
{
	// The pointers in the table were set by relocation, so it can be judged just now, and it must
	// be before parse_args or the sysfs files follow them.
	if (info->paramindex &&
	    !param_table_inside(mod, (const struct kernel_param *)info->sechdrs[info->paramindex].sh_addr,
				(unsigned int)(info->sechdrs[info->paramindex].sh_size / sizeof(struct kernel_param))))
		return -ENOEXEC;
	if (info->exindex) {
		mod->extable = (struct exception_table_entry *)info->sechdrs[info->exindex].sh_addr;
		mod->num_exentries = (u32)(info->sechdrs[info->exindex].sh_size / sizeof(struct exception_table_entry));
		// search_extable needs the entries in address order. They are sorted after relocation,
		// when the addresses are final.
		sort_extable(mod->extable, mod->extable + mod->num_exentries);
	}
	if (mod->percpu) {
		const struct elf64_shdr *ps = &info->sechdrs[info->pcpuindex];
		int cpu;
		// The block may have held an earlier module's data.
		for_each_possible_cpu(cpu) {
			if (ps->sh_type == SHT_NOBITS)
				memset((char *)mod->percpu + per_cpu_offset(cpu), 0, ps->sh_size);
			else
				memcpy((char *)mod->percpu + per_cpu_offset(cpu), (void *)ps->sh_addr, ps->sh_size);
		}
	}
	return 0;
}

// The nm-style letter of one symbol, from its binding and its section.
static char symbol_letter(const struct load_info *info, const struct elf64_sym *sym)
{
	// The upper four bits of st_info are the binding and the lower four the type: 0x12 is a global
	// function. The tests below run in order, so a weak symbol gets its letter before its section
	// is looked at.
	unsigned int bind = sym->st_info >> 4, type = sym->st_info & 0xf;
	if (bind == STB_WEAK)
		return type == STT_OBJECT ? 'v' : 'w';
	if (sym->st_shndx == SHN_UNDEF)
		return 'U';
	if (sym->st_shndx == SHN_ABS)
		return 'a';
	// Reserved indexes name no section and must not be used to index the section table below.
	if (sym->st_shndx >= SHN_LORESERVE)
		return '?';
	const struct elf64_shdr *s = &info->sechdrs[sym->st_shndx];
	if (s->sh_flags & SHF_EXECINSTR)
		return 't';
	if ((s->sh_flags & SHF_ALLOC) && s->sh_type != SHT_NOBITS)
		return (s->sh_flags & SHF_WRITE) ? 'd' : 'r';
	if (s->sh_type == SHT_NOBITS)
		return 'b';
	if (!strncmp(info->secstrings + s->sh_name, ".debug", 6))
		return 'n';
	return '?';
}

// Keeps the symbol table for the symbol lookups, each symbol's info byte
// replaced by its letter.
static void keep_module_symtab(const struct load_info *info, struct module *mod)
{
	struct elf64_shdr *symsec = &info->sechdrs[info->symindex];
	mod->symtab = (struct elf64_sym *)symsec->sh_addr;
	mod->num_symtab = (u32)(symsec->sh_size / sizeof(struct elf64_sym));
	mod->strtab = (char *)info->sechdrs[info->strindex].sh_addr;
	// The letter overwrites the binding and type it was made from, so this can run just once, and
	// just after simplify_symbols, which reads the binding. Lookups later test st_info against
	// 'U'.
	for (u32 i = 0; i < mod->num_symtab; i++)
		mod->symtab[i].st_info = (unsigned char)symbol_letter(info, &mod->symtab[i]);
}

// The listed module's parameters from its argument string, then its sysfs
// parameter and attribute files. 0 or the first error.
static long start_module_params(const struct load_info *info, struct module *mod)
{
	auto *kp = info->paramindex ? (const struct kernel_param *)info->sechdrs[info->paramindex].sh_addr : nullptr;
	unsigned int np =
		info->paramindex ? (unsigned int)(info->sechdrs[info->paramindex].sh_size / sizeof(struct kernel_param))
				 : 0;
	// The module is listed by now, so its exception table can be found if one of its own set
	// functions faults on an address listed there.
	if (int e = parse_args(mod->name, mod->args, kp, np, nullptr); e < 0)
		return e;
	if (int e = module_sysfs_setup(mod, kp, np); e)
		return e;
	return 0;
}

// Undoes what a failed load did to a module that has its sysfs object,
// but for that object, which holds the core region: unlisting it if it was
// listed, the architecture's part if it was done, its files, its uses of
// other modules, the init region, its arguments and its per-CPU block.
static void undo_module_setup(struct module *mod, const struct module_regions *r, bool linked, bool arch_done)
{
	// linked and arch_done say how far the load came. Sysfs files go before the arguments and the
	// per-CPU block. The core region must still exist throughout, since mod lies in it;
	// load_module drops it afterwards with the last put.
	if (linked)
		unlink_module(mod);
	if (arch_done)
		module_arch_cleanup(mod);
	module_sysfs_teardown(mod);
	module_unload_free(mod);
	module_free(mod, r->init);
	if (mod->args) {
		kfree(mod->args);
		mod->args = nullptr;
	}
	if (r->percpu)
		percpu_modfree(r->percpu);
}

// A copy of the user's argument string, or an error pointer.
static char *copy_module_args(user_in<char> uargs)
{
	// No end but the largest signed long; a caller with the kernel's limit
	// must not have that length wrap the address space.
	unsigned long room = ~uargs.addr();
	// ~addr is the distance to the top of the address space: 0xfff for an address of
	// 0xfffffffffffff000. For 0x1000 it is larger than a signed long can hold, and the limit
	// becomes the largest long.
	return strndup_user(uargs, room < (~0ul >> 1) ? (long)room : (long)(~0ul >> 1));
}

// Loads the object of len bytes at umod with the argument string uargs:
// checks it, lays it out, binds and relocates it and lists it, its init
// not yet run. Returns the module with one reference, or an error pointer
// with nothing left behind. Called with module_mutex held.
static struct module *load_module(user_in<char> umod, unsigned long len, user_in<char> uargs)
{
	// Anything shorter could not hold the ELF header that check_elf_header reads first.
	if (len < sizeof(struct elf64_hdr))
		return (struct module *)ERR_PTR(-ENOEXEC);
	if (len > MODULE_MAX_LEN)
		return (struct module *)ERR_PTR(-ENOMEM);
	auto *hdr = (struct elf64_hdr *)vmalloc(len);
	if (!hdr)
		return (struct module *)ERR_PTR(-ENOMEM);
	struct load_info info = {};
	struct module *mod = nullptr;
	struct module_regions r = {};
	char *args = nullptr;
	bool linked = false, arch_done = false;
	long err = -EFAULT;
	info.hdr = hdr;
	info.len = len;

	// The object is copied once and both checked and used from that copy, so a change the caller
	// makes to its buffer meanwhile has no effect.
	if (int e = copy_from((char *)hdr, umod, len); e) {
		err = e;
		goto free_hdr;
	}
	mod = check_module_object(&info);
	if (IS_ERR(mod)) {
		err = PTR_ERR(mod);
		goto free_hdr;
	}
	args = copy_module_args(uargs);
	if (IS_ERR(args)) {
		err = PTR_ERR(args);
		// args holds an error value here and not memory, so it is cleared.
		args = nullptr;
		goto free_hdr;
	}
	err = -EEXIST;
	// Done under module_mutex, which is held until the new module is listed, so two loads of one
	// name cannot both pass.
	if (module_find(mod->name))
		goto free_mod;
	mod->state = MODULE_STATE_COMING;
	if (err = module_frob_arch_sections(hdr, info.sechdrs, (char *)info.secstrings, mod); err)
		goto free_mod;
	if (err = alloc_module_regions(&info, mod, &r); err)
		goto free_mod;
	mod = move_module(&info, mod, &r);

	if (err = module_sysfs_init(mod); err) {
		// Its put freed the core region, or it never got that far.
		if (!mod->mkobj.kobj.ktype)
			goto free_init;
		goto free_init_nocore;
	}
	// Runs while .modinfo can still be read from the copy. The strings belong to the record from
	// here on, and the cleanup path frees them.
	for (unsigned int i = 0; i < N_MODINFO_ATTRS; i++)
		if (modinfo_attrs[i].setup)
			modinfo_attrs[i].setup(mod, modinfo_get(&info, modinfo_attrs[i].attr.name));

	// The order matters: symbols need the final section addresses, relocation needs the symbol
	// values, and the names of exports and the pointers of parameters and exceptions exist just
	// after relocation.
	if ((err = simplify_symbols(&info, mod)) || (err = find_module_exports(&info, mod)) ||
	    (err = relocate_module(&info, mod)) || (err = check_module_exports(mod)) ||
	    (err = place_module_tables(&info, mod)))
		goto cleanup;
	keep_module_symtab(&info, mod);
	if (err = module_finalize(hdr, info.sechdrs, mod); err)
		goto cleanup;
	arch_done = true;
	// The record now owns the string. args is cleared so that the cleanup path does not free it a
	// second time.
	mod->args = args;
	args = nullptr;
	if (info.obsparmindex)
		printk(KERN_WARNING "%s: Ignoring obsolete parameters\n", mod->name);
	// From here on symbol, address and exception lookups see the module, although its init has not
	// run; its state is still COMING.
	link_module(mod);
	linked = true;
	if (err = start_module_params(&info, mod); err)
		goto cleanup;
	add_sect_attrs(mod, &info);
	// What remains in use lies in the regions or was duplicated, so the temporary copy can go.
	vfree(hdr);
	return mod;

cleanup:
	// Each step of the setup that may have been reached is undone here; the kobject goes last
	// because its final put takes the record away. args is still set just when the failure came
	// before the record took it over.
	undo_module_setup(mod, &r, linked, arch_done);
	kfree(args);
	vfree(hdr);
	// The last put frees the core region, record included.
	kobject_del(&mod->mkobj.kobj);
	kobject_put(&mod->mkobj.kobj);
	return (struct module *)ERR_PTR(err);
free_init_nocore:
	module_free(mod, r.init);
	goto free_percpu;
free_init:
	module_free(mod, r.init);
	module_free(mod, r.core);
free_percpu:
	if (r.percpu)
		percpu_modfree(r.percpu);
free_mod:
	kfree(args);
free_hdr:
	vfree(hdr);
	return (struct module *)ERR_PTR(err);
}

extern "C" long sys_init_module(user_in<char> umod, unsigned long len, user_in<char> uargs)
{
	if (!capable(CAP_SYS_MODULE))
		return -EPERM;
	if (mutex_lock_interruptible(&module_mutex))
		return -EINTR;
	struct module *mod = load_module(umod, len, uargs);
	// The init function runs without the mutex, so it may sleep for long, or wait for another
	// module to be loaded, without blocking it.
	mutex_unlock(&module_mutex);
	if (IS_ERR(mod))
		return PTR_ERR(mod);
	blocking_notifier_call_chain(&module_notifier_chain, MODULE_STATE_COMING, mod);
	int ret = 0;
	// The boot-time initcall runner is init text, gone by now.
	if (mod->init)
		ret = mod->init();
	if (ret < 0) {
		// Binders waiting for this init must not wait for the destroy,
		// which needs the mutex they hold.
		WRITE_ONCE(mod->state, MODULE_STATE_GOING);
		wake_up_all(&module_init_wait);
		synchronize_rcu();
		// Drops the reference move_module set up for the loader. The state is already GOING, so no
		// new one can be taken.
		module_put(mod);
		blocking_notifier_call_chain(&module_notifier_chain, MODULE_STATE_GOING, mod);
		mutex_lock(&module_mutex);
		module_destroy(mod);
		mutex_unlock(&module_mutex);
		return ret;
	}
	// A positive result breaks the 0 or negative error convention but is treated as success; the
	// warning and the stack dump only make it visible.
	if (ret > 0) {
		printk(KERN_WARNING "%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
				    KERN_WARNING "%s: loading module anyway...\n",
		       "sys_init_module", mod->name, ret, "sys_init_module");
		dump_stack();
	}
	// This must come before the mutex is taken: another load may be sleeping in wait_for_owner
	// with module_mutex held, waiting for exactly this change.
	WRITE_ONCE(mod->state, MODULE_STATE_LIVE);
	wake_up_all(&module_init_wait);
	mutex_lock(&module_mutex);
	module_put(mod);
	module_free(mod, mod->module_init);
	// With a null start and sizes of 0 the address lookups no longer match the freed region.
	// mod->init keeps its value and later tells just whether the module had an init function; it
	// must not be called again.
	mod->module_init = nullptr;
	mod->init_size = 0;
	mod->init_text_size = 0;
	mutex_unlock(&module_mutex);
	return 0;
}

static int try_stop_module(void *data)
{
	auto *mod = (struct module *)data;
	// Runs under stop_machine, so no other CPU can take a reference between the sum and the change
	// of state. With references left the module stays LIVE and the caller gets -EAGAIN.
	if (module_refcount(mod))
		return -EAGAIN;
	mod->state = MODULE_STATE_GOING;
	return 0;
}

extern "C" long sys_delete_module(user_in<char> name_user, unsigned int flags)
{
	if (!capable(CAP_SYS_MODULE))
		return -EPERM;
	char name[MODULE_NAME_LEN];
	// One byte of the buffer is held back and set to NUL below, so name is terminated even when
	// the user's string fills the rest.
	long n = strncpy_from(name, name_user, MODULE_NAME_LEN - 1);
	if (n < 0)
		return -EFAULT;
	name[MODULE_NAME_LEN - 1] = '\0';
	if (mutex_lock_interruptible(&module_mutex))
		return -EINTR;
	long ret = 0;
	struct module *mod = module_find(name);
	if (!mod) {
		ret = -ENOENT;
		goto out;
	}
	// Other modules are bound to this one's symbols, so it cannot go before them.
	if (!list_empty(&mod->modules_which_use_me)) {
		ret = -EAGAIN;
		goto out;
	}
	// Refuses a module that is still loading, or that another caller is already unloading, and one
	// that has an init but no exit, since nothing could undo what its init did.
	if (mod->state != MODULE_STATE_LIVE || (mod->init && !mod->exit)) {
		ret = -EBUSY;
		goto out;
	}
	// Must be set before the state becomes GOING, because a module_put that sees GOING wakes
	// whoever is named here.
	mod->waiter = current;
	if (flags & O_NONBLOCK) {
		ret = stop_machine(try_stop_module, mod, nullptr);
		if (ret)
			goto out;
	} else {
		// The blocking form announces the unload first, so that new references are refused, and
		// then waits for the old ones. synchronize_rcu lets RCU readers that began before the
		// change finish before the count is read.
		mod->state = MODULE_STATE_GOING;
		synchronize_rcu();
	}
	if (module_refcount(mod)) {
		// The wait may be long, so other loads and unloads go on meanwhile. A second delete of
		// this module finds it no longer LIVE and gets -EBUSY.
		mutex_unlock(&module_mutex);
		for (;;) {
			// The task is marked as sleeping before the count is read, so a put that comes between
			// the test and schedule still wakes it.
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (!module_refcount(mod))
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		mutex_lock(&module_mutex);
	}
	// The exit function runs without the mutex, as the init did. No reference is left by now and
	// none can be taken.
	mutex_unlock(&module_mutex);
	if (mod->exit)
		mod->exit();
	blocking_notifier_call_chain(&module_notifier_chain, MODULE_STATE_GOING, mod);
	mutex_lock(&module_mutex);
	// Copied before module_destroy, after which the record may no longer exist; print_modules
	// shows it.
	strlcpy(last_unloaded_module_name, mod->name, sizeof(last_unloaded_module_name));
	module_destroy(mod);
out:
	mutex_unlock(&module_mutex);
	return ret;
}

static const char *module_flags(struct module *mod)
{
	return mod->state == MODULE_STATE_GOING ? "(-)" : mod->state == MODULE_STATE_COMING ? "(+)" : "";
}

extern "C" void print_modules(void)
{
	struct module *mod;
	printk("Modules linked in:");
	// Walks the list without taking module_mutex, so it can also be called where sleeping is not
	// possible.
	list_for_each_entry(mod, &module_list, list)
		printk(" %s%s", mod->name, module_flags(mod));
	if (last_unloaded_module_name[0])
		printk(" [last unloaded: %s]", last_unloaded_module_name);
	printk("\n");
}

// ---- Symbol users ----

extern "C" unsigned long __symbol_get(const char *name)
{
	struct module *owner;
	unsigned long v = export_symbol_find(name, &owner, nullptr);
	if (IS_ERR_VALUE(v))
		return 0;
	// Unlike use_module this does not wait for a module that is still in its init; the caller gets
	// 0 as if there were no such symbol.
	if (owner && owner->state != MODULE_STATE_LIVE)
		return 0;
	// On success the owner stays referenced until __symbol_put is called with the same name. A
	// symbol of the kernel itself has a null owner and needs no count.
	if (!try_module_get(owner))
		return 0;
	return v;
}
EXPORT_SYMBOL(__symbol_get);

extern "C" void __symbol_put(const char *name)
{
	struct module *owner;
	unsigned long v = export_symbol_find(name, &owner, nullptr);
	// While the reference from __symbol_get is held the owner stays loaded, so a name that is not
	// found means an unpaired call.
	BUG_ON(IS_ERR_VALUE(v));
	module_put(owner);
}
EXPORT_SYMBOL(__symbol_put);

static bool within(unsigned long addr, void *start, unsigned long size)
{
	// The end is not included, and a size of 0 matches nothing.
	return addr >= (unsigned long)start && addr < (unsigned long)start + size;
}

extern "C" struct module *module_text_address(unsigned long addr)
{
	// Before the first load the bounds are an empty range, so any address is turned away here
	// without a walk.
	if (addr < module_addr_min || addr > module_addr_max)
		return nullptr;
	struct module *mod;
	list_for_each_entry(mod, &module_list, list)
		if (within(addr, mod->module_init, mod->init_text_size) ||
		    within(addr, mod->module_core, mod->core_text_size))
			return mod;
	return nullptr;
}

extern "C" bool module_core_address(unsigned long addr)
{
	struct module *mod;
	// Takes in the data of the core region as well as its text, but not the init region.
	list_for_each_entry(mod, &module_list, list)
		if (within(addr, mod->module_core, mod->core_size))
			return true;
	return false;
}

extern "C" void symbol_put_addr(void *addr)
{
	extern char _text[], _etext[];
	unsigned long a = (unsigned long)addr;
	// Kernel text has no owner to release. Any other address must be in the text of a loaded
	// module, where the caller's reference keeps it findable.
	if (a >= (unsigned long)_text && a <= (unsigned long)_etext)
		return;
	struct module *mod = module_text_address(a);
	BUG_ON(!mod);
	module_put(mod);
}
EXPORT_SYMBOL(symbol_put_addr);

extern "C" const struct exception_table_entry *module_search_extables(unsigned long addr)
{
	struct module *mod;
	list_for_each_entry(mod, &module_list, list) {
		// search_extable takes the last entry and not the end of the table, so an empty table
		// would give it a last entry before the first.
		if (!mod->num_exentries)
			continue;
		if (auto *e = search_extable(mod->extable, mod->extable + mod->num_exentries - 1, addr))
			return e;
	}
	return nullptr;
}

// ---- Module symbols for kallsyms ----

static bool is_arm_mapping_symbol(const char *s)
{
	// Matches "$a", "$t" and "$d", alone or with a dotted suffix: "$d.1" is one, "$data" is not.
	return s[0] == '$' && (s[1] == 'a' || s[1] == 't' || s[1] == 'd') && (s[2] == '\0' || s[2] == '.');
}

static const char *module_nearest_symbol(struct module *mod, unsigned long addr, unsigned long *size,
					 unsigned long *offset)
{
	unsigned long end = within(addr, mod->module_init, mod->init_size)
				    ? (unsigned long)mod->module_init + mod->init_text_size
				    : (unsigned long)mod->module_core + mod->core_text_size;
	// 0 means none found yet, which works because entry 0 of a symbol table is reserved and the
	// loop starts at 1.
	u32 best = 0;
	for (u32 i = 1; i < mod->num_symtab; i++) {
		const struct elf64_sym *s = &mod->symtab[i];
		const char *name = mod->strtab + s->st_name;
		if (s->st_shndx == SHN_UNDEF || !*name || is_arm_mapping_symbol(name))
			continue;
		// Keeps the highest symbol at or below addr and, in end, the lowest one above it. For a
		// text address 0x150 with symbols at 0x100, 0x140 and 0x200, the answer is 0x140 with
		// offset 0x10 and size 0xc0. Of two symbols at one address the first stays.
		if (s->st_value <= addr && (!best || s->st_value > mod->symtab[best].st_value))
			best = i;
		if (s->st_value > addr && s->st_value < end)
			end = s->st_value;
	}
	if (!best)
		return nullptr;
	if (size)
		*size = end - mod->symtab[best].st_value;
	if (offset)
		*offset = addr - mod->symtab[best].st_value;
	return mod->strtab + mod->symtab[best].st_name;
}

extern "C" const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
					     char **modname, char *namebuf)
{
	struct module *mod;
	list_for_each_entry(mod, &module_list, list) {
		if (!within(addr, mod->module_init, mod->init_size) && !within(addr, mod->module_core, mod->core_size))
			continue;
		// Set before the symbol is looked up, so the caller learns the module even when null is
		// returned for the name. It points into the record, while the symbol name is copied to
		// namebuf.
		if (modname)
			*modname = mod->name;
		const char *s = module_nearest_symbol(mod, addr, size, offset);
		if (!s)
			return nullptr;
		strlcpy(namebuf, s, KSYM_NAME_LEN);
		return namebuf;
	}
	return nullptr;
}

static unsigned long mod_find_symname(struct module *mod, const char *name)
{
	// Undefined entries are passed over, because their value belongs to another module's symbol or
	// the kernel's.
	for (u32 i = 0; i < mod->num_symtab; i++)
		if (!strcmp(name, mod->strtab + mod->symtab[i].st_name) && mod->symtab[i].st_info != 'U')
			return mod->symtab[i].st_value;
	return 0;
}

extern "C" unsigned long module_kallsyms_lookup_name(const char *name)
{
	// "mod:sym" looks in the named module alone. Without a colon the first module in list order
	// with a value for the name wins. 0 means not found.
	if (const char *colon = strchr(name, ':')) {
		size_t l = (size_t)(colon - name);
		struct module *mod;
		// The lengths must be equal as well, or "ab:x" would also match a module called "abc".
		list_for_each_entry(mod, &module_list, list)
			if (strlen(mod->name) == l && !strncmp(mod->name, name, l))
				return mod_find_symname(mod, colon + 1);
		return 0;
	}
	struct module *mod;
	list_for_each_entry(mod, &module_list, list)
		if (unsigned long v = mod_find_symname(mod, name))
			return v;
	return 0;
}

extern "C" int module_symbol_by_index(unsigned int idx, unsigned long *value, char *type, char *name,
				      char *module_name_out, int *exported)
{
	struct module *mod;
	list_for_each_entry(mod, &module_list, list) {
		// Treats the symbol tables of the modules as one long list: with tables of 10 and 5
		// entries, index 12 is entry 2 of the second, and 15 gives -ERANGE.
		if (idx >= mod->num_symtab) {
			idx -= mod->num_symtab;
			continue;
		}
		const struct elf64_sym *s = &mod->symtab[idx];
		const char *n = mod->strtab + s->st_name;
		*value = s->st_value;
		*type = (char)s->st_info;
		strlcpy(name, n, KSYM_NAME_LEN);
		strlcpy(module_name_out, mod->name, MODULE_NAME_LEN);
		*exported = 0;
		for (u32 k = 0; k < mod->num_syms; k++)
			if (!strcmp(mod->syms[k].name, n))
				*exported = 1;
		return 0;
	}
	return -ERANGE;
}

// ---- /proc/modules ----

static void *m_start(struct seq_file *m, loff_t *pos)
{
	// The mutex is held from here to m_stop, which releases it even when this returns null, so the
	// list and the use records stay put while a batch is printed.
	mutex_lock(&module_mutex);
	loff_t n = *pos;
	struct list_head *p;
	list_for_each(p, &module_list)
		if (n-- == 0)
			return p;
	return nullptr;
}
static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	struct list_head *p = ((struct list_head *)v)->next;
	// The list is circular; arriving at its head means that the last module was shown.
	return p == &module_list ? nullptr : p;
}
static void m_stop(struct seq_file *m, void *v) { mutex_unlock(&module_mutex); }

static int m_show(struct seq_file *m, void *v)
{
	struct module *mod = list_entry((struct list_head *)v, struct module, list);
	seq_printf(m, "%s %u", mod->name, mod->init_size + mod->core_size);
	seq_printf(m, " %u ", module_refcount(mod));
	bool printed = false;
	struct module_use *use;
	list_for_each_entry(use, &mod->modules_which_use_me, list) {
		seq_printf(m, "%s,", use->module_which_uses->name);
		printed = true;
	}
	// The same test that makes sys_delete_module answer -EBUSY, so the word marks a module that
	// cannot be unloaded.
	if (mod->init && !mod->exit) {
		seq_printf(m, "[permanent],");
		printed = true;
	}
	// Readers split the line at spaces, so the column of users must not be empty.
	if (!printed)
		seq_printf(m, "-");
	seq_printf(m, " %s", mod->state == MODULE_STATE_GOING ? "Unloading"
			     : mod->state == MODULE_STATE_COMING ? "Loading"
								  : "Live");
	seq_printf(m, " 0x%p\n", mod->module_core);
	return 0;
}

static const struct seq_operations modules_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = m_show};

static int modules_open(struct inode *inode, struct file *file) { return seq_open(file, &modules_op); }

static const struct file_operations proc_modules_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = modules_open,
	.release = seq_release,
};

static int __init proc_modules_init(void)
{
	proc_create("modules", 0444, nullptr, &proc_modules_operations);
	return 0;
}
device_initcall(proc_modules_init);
