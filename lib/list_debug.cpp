// Checked list insertion and removal. A neighbour that does not point back
// is reported and then left alone: linking or unlinking through it would
// write into whatever the stray pointer hits and spread the damage.
#include <quarn/list.h>
#include <quarn/bug.h>
#include <quarn/export.h>

static __always_inline void link_between(struct list_head *entry, struct list_head *prev,
					 struct list_head *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	WRITE_ONCE(prev->next, entry);
}

// The checks again with their reports; the fast test only decides whether
// they are needed, so that the common path needs no frame.
static noinline __attribute__((cold)) void list_add_checked(struct list_head *entry,
							   struct list_head *prev,
							   struct list_head *next)
{
	bool bad = false;

	if (WARN(next->prev != prev,
		 "list_add corruption. next->prev should be prev (%p), but was %p. (next=%p).\n",
		 prev, next->prev, next))
		bad = true;
	if (WARN(prev->next != next,
		 "list_add corruption. prev->next should be next (%p), but was %p. (prev=%p).\n",
		 next, prev->next, prev))
		bad = true;
	if (!bad)
		link_between(entry, prev, next);
}

extern "C" void __list_add(struct list_head *entry, struct list_head *prev,
			   struct list_head *next)
{
	if (likely(next->prev == prev && prev->next == next)) {
		link_between(entry, prev, next);
		return;
	}
	list_add_checked(entry, prev, next);
}
EXPORT_SYMBOL(__list_add);

// Reports and refuses an entry whose neighbours do not point back to it.
static bool list_del_valid(struct list_head *entry)
{
	bool bad = false;

	if (WARN(entry->prev->next != entry,
		 "list_del corruption. prev->next should be %p, but was %p\n", entry,
		 entry->prev->next))
		bad = true;
	if (WARN(entry->next->prev != entry,
		 "list_del corruption. next->prev should be %p, but was %p\n", entry,
		 entry->next->prev))
		bad = true;
	return !bad;
}

static noinline __attribute__((cold)) void list_del_checked(struct list_head *entry)
{
	if (!list_del_valid(entry))
		return;
	__list_del(entry->prev, entry->next);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

static __always_inline bool list_del_fast_ok(struct list_head *entry)
{
	return likely(entry->prev->next == entry && entry->next->prev == entry);
}

extern "C" void list_del(struct list_head *entry)
{
	if (list_del_fast_ok(entry)) {
		__list_del(entry->prev, entry->next);
		entry->next = LIST_POISON1;
		entry->prev = LIST_POISON2;
		return;
	}
	list_del_checked(entry);
}
EXPORT_SYMBOL(list_del);

static noinline __attribute__((cold)) void list_del_init_checked(struct list_head *entry)
{
	if (!list_del_valid(entry))
		return;
	__list_del(entry->prev, entry->next);
	INIT_LIST_HEAD(entry);
}

extern "C" void list_del_init(struct list_head *entry)
{
	if (list_del_fast_ok(entry)) {
		__list_del(entry->prev, entry->next);
		INIT_LIST_HEAD(entry);
		return;
	}
	list_del_init_checked(entry);
}
EXPORT_SYMBOL(list_del_init);

extern "C" void list_move(struct list_head *entry, struct list_head *head)
{
	if (!list_del_valid(entry))
		return;
	__list_del(entry->prev, entry->next);
	list_add(entry, head);
}
EXPORT_SYMBOL(list_move);

extern "C" void list_move_tail(struct list_head *entry, struct list_head *head)
{
	if (!list_del_valid(entry))
		return;
	__list_del(entry->prev, entry->next);
	list_add_tail(entry, head);
}
EXPORT_SYMBOL(list_move_tail);
