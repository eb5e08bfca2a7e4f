#pragma once
// Intrusive doubly linked circular lists and hash lists. The link records
// live in quarn/types.h; the objects that embed them are found again with
// container_of. Adding and deleting go through the checked out-of-line
// __list_add and list_del, which refuse to touch a list whose neighbours
// disagree.
#include <quarn/compiler.h>

// Removed entries point here, so a use after removal faults at once.
#define LIST_POISON1 ((struct list_head *)0x00100100)
#define LIST_POISON2 ((struct list_head *)0x00200200)

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

EXTERN_C_BEGIN
void __list_add(struct list_head *entry, struct list_head *prev, struct list_head *next);
void list_del(struct list_head *entry);
// Checked like list_del: an entry whose neighbours are corrupt stays as it
// is, rather than being re-initialised or linked into a second list.
void list_del_init(struct list_head *entry);
void list_move(struct list_head *entry, struct list_head *head);
void list_move_tail(struct list_head *entry, struct list_head *head);
EXTERN_C_END

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	WRITE_ONCE(list->next, list);
	list->prev = list;
}

static inline void list_add(struct list_head *entry, struct list_head *head)
{
	__list_add(entry, head, head->next);
}

static inline void list_add_tail(struct list_head *entry, struct list_head *head)
{
	__list_add(entry, head->prev, head);
}

// Unchecked unlink of whatever lies between prev and next.
static inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
}

static inline void list_replace(struct list_head *old, struct list_head *entry)
{
	entry->next = old->next;
	entry->next->prev = entry;
	entry->prev = old->prev;
	entry->prev->next = entry;
}

static inline void list_replace_init(struct list_head *old, struct list_head *entry)
{
	list_replace(old, entry);
	INIT_LIST_HEAD(old);
}

static inline int list_is_last(const struct list_head *entry, const struct list_head *head)
{
	return entry->next == head;
}

static inline int list_empty(const struct list_head *head)
{
	return READ_ONCE(head->next) == head;
}

// Also false while another processor is half way through linking or
// unlinking the head's only neighbour.
static inline int list_empty_careful(const struct list_head *head)
{
	struct list_head *next = head->next;
	return next == head && next == head->prev;
}

static inline int list_is_singular(const struct list_head *head)
{
	return !list_empty(head) && head->next == head->prev;
}

static inline void __list_splice(const struct list_head *list, struct list_head *prev,
				 struct list_head *next)
{
	struct list_head *first = list->next;
	struct list_head *last = list->prev;

	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

// Joins list's members in front of head's; list itself is left stale.
static inline void list_splice(const struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head, head->next);
}

static inline void list_splice_tail(const struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head->prev, head);
}

static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
// The _safe forms read the neighbour first, so the body may delete pos.
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_prev_safe(pos, n, head) \
	for (pos = (head)->prev, n = pos->prev; pos != (head); pos = n, n = pos->prev)

#define list_for_each_entry(pos, head, member)                              \
	for (pos = list_entry((head)->next, __typeof__(*pos), member);      \
	     &pos->member != (head);                                        \
	     pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_reverse(pos, head, member)                      \
	for (pos = list_entry((head)->prev, __typeof__(*pos), member);      \
	     &pos->member != (head);                                        \
	     pos = list_entry(pos->member.prev, __typeof__(*pos), member))

// A cursor for list_for_each_entry_continue that starts at the head.
#define list_prepare_entry(pos, head, member) \
	((pos) ? (pos) : list_entry(head, __typeof__(*pos), member))

#define list_for_each_entry_continue(pos, head, member)                     \
	for (pos = list_entry(pos->member.next, __typeof__(*pos), member);  \
	     &pos->member != (head);                                        \
	     pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_from(pos, head, member) \
	for (; &pos->member != (head); pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_safe(pos, n, head, member)                      \
	for (pos = list_entry((head)->next, __typeof__(*pos), member),      \
	     n = list_entry(pos->member.next, __typeof__(*pos), member);    \
	     &pos->member != (head);                                        \
	     pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

#define list_for_each_entry_safe_reverse(pos, n, head, member)              \
	for (pos = list_entry((head)->prev, __typeof__(*pos), member),      \
	     n = list_entry(pos->member.prev, __typeof__(*pos), member);    \
	     &pos->member != (head);                                        \
	     pos = n, n = list_entry(n->member.prev, __typeof__(*n), member))

// Hash lists: a one-word head, so that large hash tables stay small; a
// node's pprev points at whatever word points at the node.

#define HLIST_HEAD_INIT {nullptr}
#define HLIST_HEAD(name) struct hlist_head name = {nullptr}

static inline void INIT_HLIST_HEAD(struct hlist_head *h) { h->first = nullptr; }

static inline void INIT_HLIST_NODE(struct hlist_node *n)
{
	n->next = nullptr;
	n->pprev = nullptr;
}

static inline int hlist_unhashed(const struct hlist_node *n) { return !n->pprev; }

static inline int hlist_empty(const struct hlist_head *h) { return !READ_ONCE(h->first); }

static inline void __hlist_del(struct hlist_node *n)
{
	struct hlist_node *next = n->next;
	struct hlist_node **pprev = n->pprev;

	WRITE_ONCE(*pprev, next);
	if (next)
		next->pprev = pprev;
}

static inline void hlist_del(struct hlist_node *n)
{
	__hlist_del(n);
	n->next = (struct hlist_node *)LIST_POISON1;
	n->pprev = (struct hlist_node **)LIST_POISON2;
}

static inline void hlist_del_init(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		INIT_HLIST_NODE(n);
	}
}

static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;

	n->next = first;
	if (first)
		first->pprev = &n->next;
	n->pprev = &h->first;
	WRITE_ONCE(h->first, n);
}

// Links n in front of next, which must be hashed.
static inline void hlist_add_before(struct hlist_node *n, struct hlist_node *next)
{
	n->pprev = next->pprev;
	n->next = next;
	next->pprev = &n->next;
	WRITE_ONCE(*n->pprev, n);
}

// Links next behind n, which must be hashed.
static inline void hlist_add_after(struct hlist_node *n, struct hlist_node *next)
{
	next->next = n->next;
	n->next = next;
	next->pprev = &n->next;
	if (next->next)
		next->next->pprev = &next->next;
}

// Moves a whole chain to another head; old is left empty.
static inline void hlist_move_list(struct hlist_head *old, struct hlist_head *head)
{
	head->first = old->first;
	if (head->first)
		head->first->pprev = &head->first;
	old->first = nullptr;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)

#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
#define hlist_for_each_safe(pos, n, head) \
	for (pos = (head)->first; pos && (n = pos->next, 1); pos = n)

// tpos walks the records, pos their nodes.
#define hlist_for_each_entry(tpos, pos, head, member)                                   \
	for (pos = (head)->first;                                                       \
	     pos && (tpos = hlist_entry(pos, __typeof__(*tpos), member), 1); pos = pos->next)

#define hlist_for_each_entry_continue(tpos, pos, member)                                \
	for (pos = (pos)->next;                                                         \
	     pos && (tpos = hlist_entry(pos, __typeof__(*tpos), member), 1); pos = pos->next)

#define hlist_for_each_entry_from(tpos, pos, member) \
	for (; pos && (tpos = hlist_entry(pos, __typeof__(*tpos), member), 1); pos = pos->next)

#define hlist_for_each_entry_safe(tpos, pos, n, head, member)                     \
	for (pos = (head)->first;                                                 \
	     pos && (n = pos->next, 1) &&                                         \
	     (tpos = hlist_entry(pos, __typeof__(*tpos), member), 1);             \
	     pos = n)

#ifdef __cplusplus
// Typed views: range-for over a list that yields the containing records.
//
//	for (struct foo &f : list_items(&head, struct foo, link)) ...
//	for (struct foo &f : list_items_safe(&head, struct foo, link)) list_del(&f.link);
//
// The list and its C interface are unchanged; Offset is the link's
// position in T, as container_of uses it.
template <typename T, size_t Offset>
static inline T *list_record(struct list_head *link)
{
	return reinterpret_cast<T *>(reinterpret_cast<char *>(link) - Offset);
}

template <typename T, size_t Offset, bool Safe>
class list_range {
public:
	class iterator {
	public:
		iterator(struct list_head *pos, struct list_head *next) : pos_(pos), next_(next) {}
		T &operator*() const { return *list_record<T, Offset>(pos_); }
		T *operator->() const { return list_record<T, Offset>(pos_); }
		iterator &operator++()
		{
			if (Safe) {
				pos_ = next_;
				next_ = pos_->next;
			} else {
				pos_ = pos_->next;
			}
			return *this;
		}
		bool operator==(const iterator &o) const { return pos_ == o.pos_; }
		bool operator!=(const iterator &o) const { return pos_ != o.pos_; }

	private:
		struct list_head *pos_;
		struct list_head *next_; // Safe only: read before the body runs
	};

	explicit list_range(struct list_head *head) : head_(head) {}
	iterator begin() const { return iterator(head_->next, Safe ? head_->next->next : nullptr); }
	iterator end() const { return iterator(head_, nullptr); }

private:
	struct list_head *head_;
};

#define list_items(head, type, member) \
	list_range<type, __builtin_offsetof(type, member), false>(head)
#define list_items_safe(head, type, member) \
	list_range<type, __builtin_offsetof(type, member), true>(head)
#endif
