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

static inline void list_add_rcu(struct list_head *entry, struct list_head *head)
{
	struct list_head *next = head->next;
	entry->next = next;
	entry->prev = head;
	rcu_assign_pointer(head->next, entry);
	next->prev = entry;
}

// Walks a list that writers change with the calls above, inside a read section.
#define list_for_each_entry_rcu(pos, head, member)                                     \
	for (pos = list_entry(rcu_dereference((head)->next), __typeof__(*pos), member); \
	     &pos->member != (head); pos = list_entry(rcu_dereference(pos->member.next), __typeof__(*pos), member))

static inline void list_del_rcu(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->prev = LIST_POISON2;
}
