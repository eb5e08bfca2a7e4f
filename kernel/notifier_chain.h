#pragma once
// The list operations that every kind of notifier chain shares; each kind
// wraps them in its own locking.
#include <quarn/notifier.h>

[[nodiscard]] int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n);
// 0 without inserting when n is already on the list.
[[nodiscard]] int notifier_chain_cond_register(struct notifier_block **nl, struct notifier_block *n);
[[nodiscard]] int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n);
int notifier_call_chain(struct notifier_block **nl, unsigned long event, void *data,
			int nr_to_call, int *nr_calls);
