#pragma once
// List changes that lock-free readers may walk through at any moment: an
// entry is published only once its own links are set, and a removed entry
// keeps its forward link until the readers are gone.
#include <quarn/list.h>
#include <quarn/rcupdate.h>

static inline void list_add_tail_rcu(struct list_head *entry, struct list_head *head)
{
	struct list_head *prev = head->prev;
	entry->next = head;
	entry->prev = prev;
	rcu_assign_pointer(prev->next, entry);
	head->prev = entry;
}

static inline void list_del_rcu(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->prev = LIST_POISON2;
}
