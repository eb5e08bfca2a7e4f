// Notifier chains, and the die chain that the trap and oops code runs so
// that debuggers and probes see exceptions first.
#include "notifier_chain.h"
#include <quarn/kprobes.h>
#include <quarn/errno.h>
#include <quarn/rcupdate.h>
#include <quarn/export.h>
#include <asm/pgtable.h>

// A block is linked in by one publishing store after its own next is set,
// so a lock-free walker sees the old list or the new one, never a
// half-linked block.
int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl && n->priority <= (*nl)->priority)
		nl = &(*nl)->next;
	n->next = *nl;
	rcu_assign_pointer(*nl, n);
	return 0;
}

// The whole list is searched, not just the part before the insertion
// point: a block linked twice would make the list a loop.
int notifier_chain_cond_register(struct notifier_block **nl, struct notifier_block *n)
{
	for (struct notifier_block *b = *nl; b; b = b->next)
		if (b == n)
			return 0;
	return notifier_chain_register(nl, n);
}

// The removed block keeps its next, so a walker standing on it goes on
// along the chain; callers that allow lock-free walkers wait for them
// before the block may be reused.
int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	for (; *nl; nl = &(*nl)->next) {
		if (*nl == n) {
			rcu_assign_pointer(*nl, n->next);
			return 0;
		}
	}
	return -ENOENT;
}

// Runs from trap handlers through the die chain, so it must stay free of
// anything that could itself trap or be probed.
int __kprobes notifier_call_chain(struct notifier_block **nl, unsigned long event, void *data,
			int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = rcu_dereference(*nl);

	while (nb && nr_to_call) {
		// The callback may unregister its own block.
		struct notifier_block *next_nb = rcu_dereference(nb->next);
		ret = nb->notifier_call(nb, event, data);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

extern "C" {

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	irqsave_guard g(nh->lock);
	return notifier_chain_register(&nh->head, n);
}
EXPORT_SYMBOL_GPL(atomic_notifier_chain_register);

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	int ret;
	{
		irqsave_guard g(nh->lock);
		ret = notifier_chain_unregister(&nh->head, n);
	}
	if (ret == 0)
		synchronize_rcu();
	return ret;
}
EXPORT_SYMBOL_GPL(atomic_notifier_chain_unregister);

int __kprobes __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long event, void *data,
					   int nr_to_call, int *nr_calls)
{
	rcu_read_lock();
	int ret = notifier_call_chain(&nh->head, event, data, nr_to_call, nr_calls);
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL_GPL(__atomic_notifier_call_chain);

int __kprobes atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long event, void *data)
{
	return __atomic_notifier_call_chain(nh, event, data, -1, nullptr);
}
EXPORT_SYMBOL_GPL(atomic_notifier_call_chain);

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_register(&nh->head, n);
}
EXPORT_SYMBOL_GPL(raw_notifier_chain_register);

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}
EXPORT_SYMBOL_GPL(raw_notifier_chain_unregister);

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long event, void *data,
			      int nr_to_call, int *nr_calls)
{
	return notifier_call_chain(&nh->head, event, data, nr_to_call, nr_calls);
}
EXPORT_SYMBOL_GPL(__raw_notifier_call_chain);

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long event, void *data)
{
	return __raw_notifier_call_chain(nh, event, data, -1, nullptr);
}
EXPORT_SYMBOL_GPL(raw_notifier_call_chain);

} // extern "C"

static constinit ATOMIC_NOTIFIER_HEAD(die_notifier_chain);

extern "C" {

int register_die_notifier(struct notifier_block *nb)
{
	// Callbacks in module code mapped after an address space was made must
	// be reachable from every address space before a trap can call them.
	sync_kernel_mappings();
	return atomic_notifier_chain_register(&die_notifier_chain, nb);
}
EXPORT_SYMBOL_GPL(register_die_notifier);

int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_notifier_chain, nb);
}
EXPORT_SYMBOL_GPL(unregister_die_notifier);

int __kprobes notify_die(unsigned long event, const char *str, struct entry_regs *regs, long err, int trap,
			 int sig)
{
	struct die_args args = {
		.regs = regs,
		.str = str,
		.err = err,
		.trap = trap,
		.signal = sig,
	};
	return atomic_notifier_call_chain(&die_notifier_chain, event, &args);
}

} // extern "C"
