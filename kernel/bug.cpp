// Trapped assertions. Every BUG and trapping WARN site is a ud2 listed in
// a bug table: the image's own, and one per loaded module. report_bug turns
// a trap at such a site into its report.
#include <quarn/bug.h>
#include <quarn/list.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/string.h>

// Modules whose tables are registered, the last registered first. Changed
// only by the module loader; searched without a lock.
static LIST_HEAD(module_bug_list);

static const struct bug_entry *search_table(const struct bug_entry *start,
					     const struct bug_entry *stop, unsigned long address)
{
	for (const struct bug_entry *b = start; b < stop; b++)
		if (b->trap_address == address)
			return b;
	return nullptr;
}

extern "C" const struct bug_entry *bug_table_find(unsigned long address)
{
	const struct bug_entry *b = search_table(__start___bug_table, __stop___bug_table, address);
	if (b)
		return b;
	for (struct list_head *l = module_bug_list.next; l != &module_bug_list; l = l->next) {
		struct module_bug_table *mod = container_of(l, struct module_bug_table, list);
		if (mod->table && (b = search_table(mod->table, mod->table + mod->count, address)))
			return b;
	}
	return nullptr;
}

// The parts of an ELF64 image that the table search reads.
struct bug_elf_header {
	unsigned char ident[16];
	u16 type, machine;
	u32 version;
	u64 entry, phoff, shoff;
	u32 flags;
	u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(bug_elf_header) == 64);
static_assert(__builtin_offsetof(bug_elf_header, shnum) == 60);

struct bug_elf_section {
	u32 name, type;
	u64 flags, addr, offset, size;
	u32 link, info;
	u64 addralign, entsize;
};
static_assert(sizeof(bug_elf_section) == 64);
static_assert(__builtin_offsetof(bug_elf_section, size) == 32);

extern "C" int bug_table_module_add(const void *elf_header, const void *section_headers,
				    struct module_bug_table *mod)
{
	const auto *hdr = (const struct bug_elf_header *)elf_header;
	const auto *sec = (const struct bug_elf_section *)section_headers;

	mod->table = nullptr;
	mod->count = 0;
	if (hdr->shstrndx < hdr->shnum) {
		const char *names = (const char *)elf_header + sec[hdr->shstrndx].offset;
		for (unsigned int i = 1; i < hdr->shnum; i++) {
			if (strcmp(names + sec[i].name, "__bug_table"))
				continue;
			mod->table = (const struct bug_entry *)sec[i].addr;
			mod->count = (unsigned int)(sec[i].size / sizeof(struct bug_entry));
			break;
		}
	}
	// Listed even without a table, so that removal needs no special case.
	list_add(&mod->list, &module_bug_list);
	return 0;
}

extern "C" void bug_table_module_remove(struct module_bug_table *mod) { list_del(&mod->list); }

extern "C" int report_bug(unsigned long trap_address, struct entry_regs *regs)
{
	const unsigned char *insn = (const unsigned char *)trap_address;
	if (insn[0] != 0x0f || insn[1] != 0x0b)
		return BUG_TRAP_TYPE_NONE;

	const struct bug_entry *b = bug_table_find(trap_address);
	printk(KERN_EMERG "------------[ cut here ]------------\n");
	if (b && (b->flags & BUGFLAG_WARNING)) {
		if (b->file)
			printk(KERN_ERR "Badness at %s:%u\n", (const char *)b->file, b->line);
		else
			printk(KERN_ERR "Badness at %p [verbose debug info unavailable]\n",
			       (void *)trap_address);
		// The registers are shown here once show_regs exists.
		add_taint(TAINT_WARN);
		return BUG_TRAP_TYPE_WARN;
	}
	if (b && b->file)
		printk(KERN_CRIT "kernel BUG at %s:%u!\n", (const char *)b->file, b->line);
	else
		printk(KERN_CRIT "Kernel BUG at %p [verbose debug info unavailable]\n",
		       (void *)trap_address);
	return BUG_TRAP_TYPE_BUG;
}
