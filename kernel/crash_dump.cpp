// What a crash leaves for the dump kernel: a status note per processor and
// the description of this kernel's memory records.
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kexec.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/utsname.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>

// Gathers at boot what a dump reader needs, and at a crash stores one processor's registers. One
// initcall allocates the per-processor note buffers; the other appends addresses, sizes, offsets
// and constants as text lines to a shared buffer and then wraps that text in an ELF note.
// crash_save_cpu later fills a single buffer through crash_fill_note. The two initcalls use no
// common data, so neither depends on the other having run.
extern "C" char _stext[];
EXTERN_C_BEGIN
// Null: frames are found through mem_section, there is no flat array.
constinit struct page *mem_map;
EXTERN_C_END

EXTERN_C_BEGIN

void crash_save_cpu(struct entry_regs *regs, int cpu)
{
	// Valid numbers are 0 to NR_CPUS - 1, the entries allocated. The pointer is null until
	// crash_notes_memory_init succeeds; a crash before that, or after a failed allocation, leaves
	// no status note.
	if (cpu < 0 || cpu >= NR_CPUS || !crash_notes)
		return;
	// The pid and segment bases come from the calling processor's task, whatever cpu says, so each
	// processor has to save its own state.
	struct task_struct *p = current;
	crash_fill_note(crash_notes[cpu], regs, p->pid, p->thread.fs_base, p->thread.gs_base);
}

static int __init crash_notes_memory_init(void)
{
	// Zeroed memory matters: an all-zero note header is the end mark final_note writes, so the
	// buffer of a processor that never saved anything reads as an empty list.
	crash_notes = static_cast<note_buf_t *>(kzalloc(NR_CPUS * sizeof(note_buf_t), GFP_KERNEL_NORMAL));
	if (!crash_notes) {
		printk("Kexec: Memory allocation for saving cpu register states failed\n");
		return -ENOMEM;
	}
	return 0;
}
// Before the processors' devices publish their buffers' addresses.
core_initcall(crash_notes_memory_init);

// Records the address of the variable, not its contents: for mem_map the reader gets the place of
// the pointer and must load the value from the dump.
#define VMCOREINFO_SYMBOL(name) vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, (unsigned long)&name)
#define VMCOREINFO_SIZE(name, type) vmcoreinfo_append_str("SIZE(%s)=%lu\n", name, (unsigned long)sizeof(type))
// The strings are what the reader looks up, the last two arguments what this kernel calls them. If
// ref_count sat at byte 8, the "_count" line would read OFFSET(page._count)=8.
#define VMCOREINFO_OFFSET(name, field, type, member) \
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", name, field, (unsigned long)__builtin_offsetof(type, member))
#define VMCOREINFO_LENGTH(name, value) vmcoreinfo_append_str("LENGTH(%s)=%lu\n", name, (unsigned long)(value))
#define VMCOREINFO_NUMBER(name, value) vmcoreinfo_append_str("NUMBER(%s)=%ld\n", name, (long)(value))

// Records are named as dump readers know them; the sizes and offsets are
// this kernel's own.
static int __init crash_save_vmcoreinfo_init(void)
{
	vmcoreinfo_append_str("OSRELEASE=%s\n", init_uts_ns.name.release);
	vmcoreinfo_append_str("PAGESIZE=%ld\n", (long)PAGE_SIZE);
	VMCOREINFO_SYMBOL(init_uts_ns);
	VMCOREINFO_SYMBOL(node_online_map);
	// The top page table, which dump readers know by this name too.
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "swapper_pg_dir", (unsigned long)init_level4_pgt);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "_stext", (unsigned long)_stext);
	VMCOREINFO_SYMBOL(mem_map);
	VMCOREINFO_SYMBOL(contig_page_data);
	VMCOREINFO_SYMBOL(mem_section);
	// Lengths count array entries, not bytes.
	VMCOREINFO_LENGTH("mem_section", NR_SECTION_ROOTS);
	VMCOREINFO_LENGTH("zone.free_area", MAX_ORDER);
	VMCOREINFO_LENGTH("free_area.free_list", MIGRATE_TYPES);
	VMCOREINFO_SIZE("mem_section", struct mem_section);
	VMCOREINFO_SIZE("page", struct page);
	VMCOREINFO_SIZE("pglist_data", struct pglist_data);
	VMCOREINFO_SIZE("zone", struct zone);
	VMCOREINFO_SIZE("free_area", struct free_area);
	VMCOREINFO_SIZE("list_head", struct list_head);
	VMCOREINFO_SIZE("nodemask_t", nodemask_t);
	VMCOREINFO_OFFSET("mem_section", "section_mem_map", struct mem_section, section_mem_map);
	VMCOREINFO_OFFSET("page", "flags", struct page, flags);
	VMCOREINFO_OFFSET("page", "_count", struct page, ref_count);
	VMCOREINFO_OFFSET("page", "mapping", struct page, mapping);
	VMCOREINFO_OFFSET("page", "lru", struct page, lru);
	VMCOREINFO_OFFSET("pglist_data", "node_zones", struct pglist_data, zones);
	VMCOREINFO_OFFSET("pglist_data", "nr_zones", struct pglist_data, nr_zones);
	VMCOREINFO_OFFSET("pglist_data", "node_start_pfn", struct pglist_data, start_pfn);
	VMCOREINFO_OFFSET("pglist_data", "node_spanned_pages", struct pglist_data, spanned_pages);
	VMCOREINFO_OFFSET("pglist_data", "node_id", struct pglist_data, node_id);
	VMCOREINFO_OFFSET("zone", "free_area", struct zone, free_blocks);
	VMCOREINFO_OFFSET("zone", "vm_stat", struct zone, vm_stat);
	VMCOREINFO_OFFSET("zone", "spanned_pages", struct zone, spanned);
	VMCOREINFO_OFFSET("free_area", "free_list", struct free_area, lists);
	VMCOREINFO_OFFSET("list_head", "next", struct list_head, next);
	VMCOREINFO_OFFSET("list_head", "prev", struct list_head, prev);
	VMCOREINFO_NUMBER("NR_FREE_PAGES", NR_FREE_PAGES);
	VMCOREINFO_NUMBER("PG_lru", PG_lru);
	VMCOREINFO_NUMBER("PG_private", PG_private);
	VMCOREINFO_NUMBER("PG_swapcache", PG_swapcache);
	arch_crash_save_vmcoreinfo();
	// Must stay last: it copies the text gathered so far, so a record appended afterwards would be
	// missing from the note.
	update_vmcoreinfo_note();
	return 0;
}
core_initcall(crash_save_vmcoreinfo_init);

EXTERN_C_END
