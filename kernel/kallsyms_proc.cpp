// /proc/kallsyms: the kernel's symbols in table order, then every loaded
// module's symbol table.
#include <quarn/kallsyms.h>
#include <quarn/module.h>
#include <quarn/ctype.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/string.h>

namespace {
// Lists symbols through a seq_file, holding one entry at a time in an iterator private to the open
// file. s_start and s_next both go through update_iter, which loads the entry for a position:
// positions below the kernel's symbol count come from its table, later ones from the modules.
// s_show then prints what was loaded. The iterator also remembers where the next name begins, so a
// read in order need not search for it.
struct kallsym_iter {
	loff_t pos;
	unsigned long value;
	unsigned long nameoff; // the next kernel entry's offset
	char type;
	char name[KSYM_NAME_LEN];
	char module_name[MODULE_NAME_LEN];
	int exported;
};
} // namespace

// Kernel entries are read in turn; a jump elsewhere finds its offset anew.
static bool get_ksymbol_core(struct kallsym_iter *iter, loff_t pos)
{
	// After position 10 is loaded, pos is 11 and nameoff already points at entry 11. Position 0 is
	// always looked up, since a newly opened iterator also has pos 0 but has read no offset.
	if (pos != iter->pos || pos == 0)
		iter->nameoff = kallsyms_symbol_offset((unsigned long)pos);
	// An empty module name is how s_show knows a kernel entry.
	iter->module_name[0] = '\0';
	iter->value = kallsyms_symbol_address((unsigned long)pos);
	iter->nameoff = kallsyms_symbol_read(iter->nameoff, &iter->type, iter->name);
	iter->pos = pos + 1;
	return true;
}

static bool update_iter(struct kallsym_iter *iter, loff_t pos)
{
	unsigned long count = kallsyms_symbol_count();
	if ((unsigned long)pos < count)
		return get_ksymbol_core(iter, pos);
	iter->pos = pos + 1;
	// Module symbols are numbered from 0 after the kernel's: with 1000 kernel symbols, position
	// 1003 is module symbol 3. A nonzero result ends the listing.
	return !module_symbol_by_index((unsigned int)(pos - count), &iter->value, &iter->type, iter->name,
				       iter->module_name, &iter->exported);
}

static void *s_start(struct seq_file *m, loff_t *pos)
{
	auto *iter = (struct kallsym_iter *)m->priv;
	return update_iter(iter, *pos) ? iter : nullptr;
}

static void *s_next(struct seq_file *m, void *p, loff_t *pos)
{
	++*pos;
	return update_iter((struct kallsym_iter *)p, *pos) ? p : nullptr;
}

static void s_stop(struct seq_file *m, void *p) {}

static int s_show(struct seq_file *m, void *p)
{
	auto *iter = (struct kallsym_iter *)p;
	if (!iter->name[0])
		return 0;
	if (iter->module_name[0]) {
		// For module symbols the letter's case shows export: upper when exported, lower when not.
		char type = iter->exported ? (char)toupper(iter->type) : (char)tolower(iter->type);
		seq_printf(m, "%0*lx %c %s\t[%s]\n", 16, iter->value, type, iter->name, iter->module_name);
	} else {
		seq_printf(m, "%0*lx %c %s\n", 16, iter->value, iter->type, iter->name);
	}
	return 0;
}

static const struct seq_operations kallsyms_op = {.start = s_start, .stop = s_stop, .next = s_next, .show = s_show};

static int kallsyms_open(struct inode *inode, struct file *file)
{
	auto *iter = (struct kallsym_iter *)__seq_open_private(file, &kallsyms_op, sizeof(struct kallsym_iter));
	if (!iter)
		return -ENOMEM;
	iter->pos = 0;
	return 0;
}

static const struct file_operations kallsyms_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kallsyms_open,
	.release = seq_release_private,
};

static int __init kallsyms_proc_init(void)
{
	proc_create("kallsyms", 0444, nullptr, &kallsyms_operations);
	return 0;
}
device_initcall(kallsyms_proc_init);
