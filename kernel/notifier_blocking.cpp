// Notifier chains whose callbacks may sleep: blocking chains, walked under
// an rw-semaphore, and SRCU chains, whose walkers take no lock at all and
// whose removals wait for them instead. The reboot chain is one of the
// blocking kind.
#include "notifier_chain.h"
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/rcupdate.h>

namespace {

// Until the start-up thread has made the first threads, nothing else runs
// and the scheduler cannot yet put anyone to sleep: changes go in without
// the chain's lock. From then on initcalls run beside other threads.
inline bool boot_single_threaded() { return !READ_ONCE(boot_threads_started); }

} // namespace

extern "C" {

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	if (boot_single_threaded())
		return notifier_chain_register(&nh->head, n);
	write_guard g(nh->rwsem);
	return notifier_chain_register(&nh->head, n);
}
EXPORT_SYMBOL_GPL(blocking_notifier_chain_register);

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh,
					  struct notifier_block *n)
{
	write_guard g(nh->rwsem);
	return notifier_chain_cond_register(&nh->head, n);
}
EXPORT_SYMBOL_GPL(blocking_notifier_chain_cond_register);

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	if (boot_single_threaded())
		return notifier_chain_unregister(&nh->head, n);
	write_guard g(nh->rwsem);
	return notifier_chain_unregister(&nh->head, n);
}
EXPORT_SYMBOL_GPL(blocking_notifier_chain_unregister);

// An empty chain costs its callers no trip through the semaphore.
int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event,
				   void *data, int nr_to_call, int *nr_calls)
{
	if (!rcu_dereference(nh->head))
		return NOTIFY_DONE;
	read_guard g(nh->rwsem);
	return notifier_call_chain(&nh->head, event, data, nr_to_call, nr_calls);
}
EXPORT_SYMBOL_GPL(__blocking_notifier_call_chain);

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event,
				 void *data)
{
	return __blocking_notifier_call_chain(nh, event, data, -1, nullptr);
}
EXPORT_SYMBOL_GPL(blocking_notifier_call_chain);

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	__mutex_init(&nh->mutex, "&nh->mutex", nullptr);
	if (init_srcu_struct(&nh->srcu) < 0)
		BUG();
	nh->head = nullptr;
}
EXPORT_SYMBOL_GPL(srcu_init_notifier_head);

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	if (boot_single_threaded())
		return notifier_chain_register(&nh->head, n);
	mutex_guard g(nh->mutex);
	return notifier_chain_register(&nh->head, n);
}
EXPORT_SYMBOL_GPL(srcu_notifier_chain_register);

// With a single thread there is no walker to wait for, and no grace
// period could end yet.
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	if (boot_single_threaded())
		return notifier_chain_unregister(&nh->head, n);
	int ret;
	{
		mutex_guard g(nh->mutex);
		ret = notifier_chain_unregister(&nh->head, n);
	}
	if (ret == 0)
		synchronize_srcu(&nh->srcu);
	return ret;
}
EXPORT_SYMBOL_GPL(srcu_notifier_chain_unregister);

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long event, void *data,
			       int nr_to_call, int *nr_calls)
{
	int idx = srcu_read_lock(&nh->srcu);
	int ret = notifier_call_chain(&nh->head, event, data, nr_to_call, nr_calls);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}
EXPORT_SYMBOL_GPL(__srcu_notifier_call_chain);

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long event, void *data)
{
	return __srcu_notifier_call_chain(nh, event, data, -1, nullptr);
}
EXPORT_SYMBOL_GPL(srcu_notifier_call_chain);

constinit BLOCKING_NOTIFIER_HEAD(reboot_chain);

int register_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_chain, nb);
}
EXPORT_SYMBOL(register_reboot_notifier);

int unregister_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_chain, nb);
}
EXPORT_SYMBOL(unregister_reboot_notifier);

} // extern "C"
