// Execution domains: the registered handlers of personalities, switching a
// task's domain when its personality changes, and /proc/execdomains.
#include <quarn/personality.h>
#include <quarn/errno.h>
#include <quarn/fs_struct.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/export.h>

namespace {

constexpr unsigned long identity_map[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
					     11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
					     22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

DEFINE_RWLOCK(exec_domains_lock);
struct exec_domain *exec_domains = &default_exec_domain;

// The first domain covering the personality's low byte that can be
// referenced, or none.
struct exec_domain *find_domain(unsigned int pers)
{
	read_lock_guard<irq_mode::unchanged> guard(exec_domains_lock);
	for (struct exec_domain *ep = exec_domains; ep; ep = ep->next)
		if (pers >= ep->pers_low && pers <= ep->pers_high && (!ep->module || try_module_get(ep->module)))
			return ep;
	return nullptr;
}

struct exec_domain *lookup_exec_domain(unsigned int personality)
{
	unsigned int pers = personality & PER_MASK;
	struct exec_domain *ep = find_domain(pers);
	if (!ep) {
		(void)request_module("personality-%u", pers);
		ep = find_domain(pers);
	}
	return ep ? ep : &default_exec_domain;
}

struct exec_domain *current_domain() { return static_cast<struct exec_domain *>(current_thread_info()->exec_domain); }

} // namespace

extern "C" {

struct exec_domain default_exec_domain = {
	.name = "Quarn",
	.handler = default_handler,
	.pers_low = 0,
	.pers_high = 0,
	.signal_map = const_cast<unsigned long *>(identity_map),
	.signal_invmap = const_cast<unsigned long *>(identity_map),
};

void default_handler(int segment, struct entry_regs *regs)
{
	if (current->personality != PER_QUARN)
		(void)__set_personality(PER_QUARN);
	struct exec_domain *ep = current_domain();
	if (ep->handler != default_handler)
		ep->handler(segment, regs);
	else
		(void)send_sig(SIGSEGV, current, 1);
}

int register_exec_domain(struct exec_domain *ed)
{
	if (!ed)
		return -EINVAL;
	if (ed->next)
		return -EBUSY;
	write_lock_guard<irq_mode::unchanged> guard(exec_domains_lock);
	for (struct exec_domain *ep = exec_domains; ep; ep = ep->next)
		if (ep == ed)
			return -EBUSY;
	ed->next = exec_domains;
	exec_domains = ed;
	return 0;
}
EXPORT_SYMBOL(register_exec_domain);

int unregister_exec_domain(struct exec_domain *ed)
{
	write_lock_guard<irq_mode::unchanged> guard(exec_domains_lock);
	for (struct exec_domain **pp = &exec_domains; *pp; pp = &(*pp)->next)
		if (*pp == ed) {
			*pp = ed->next;
			ed->next = nullptr;
			return 0;
		}
	return -EINVAL;
}
EXPORT_SYMBOL(unregister_exec_domain);

// A domain may change path lookup, so a file-system context shared with
// other tasks is made private first: they keep theirs.
int __set_personality(unsigned int personality)
{
	struct exec_domain *ep = lookup_exec_domain(personality), *old = current_domain();
	if (ep == old) {
		current->personality = personality;
		if (ep->module)
			module_put(ep->module);
		return 0;
	}
	struct task_struct *tsk = current;
	if (tsk->fs && atomic_read(&tsk->fs->count) != 1) {
		struct fs_struct *fs = copy_fs_struct(tsk->fs);
		if (!fs) {
			if (ep->module)
				module_put(ep->module);
			return -ENOMEM;
		}
		{
			spin_guard g(tsk->alloc_lock);
			struct fs_struct *shared = tsk->fs;
			tsk->fs = fs;
			fs = shared;
		}
		put_fs_struct(fs);
	}
	tsk->personality = personality;
	current_thread_info()->exec_domain = ep;
	if (old && old->module)
		module_put(old->module);
	return 0;
}
EXPORT_SYMBOL(__set_personality);

// A value that does not fit the 32-bit personality is refused before
// anything changes.
long sys_personality(unsigned long personality)
{
	unsigned int old = current->personality;
	if (personality == PERSONALITY_QUERY)
		return old;
	if (personality > 0xffffffffu)
		return -EINVAL;
	if (personality != old)
		if (int err = __set_personality((unsigned int)personality); err < 0)
			return err;
	return old;
}

int execdomains_proc_show(struct seq_file *m, void *v)
{
	// The listing fits one page, with room for a line to spare.
	constexpr size_t limit = 4096 - 80;
	read_lock_guard<irq_mode::unchanged> guard(exec_domains_lock);
	for (struct exec_domain *ep = exec_domains; ep && m->count < limit; ep = ep->next)
		seq_printf(m, "%d-%d\t%-16s\t[%s]\n", ep->pers_low, ep->pers_high, ep->name,
			   ep->module ? module_name(ep->module) : "kernel");
	return 0;
}

} // extern "C"
