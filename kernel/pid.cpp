// Process ids: numbers from per-namespace bitmaps, records found through
// one hash of (number, namespace), and the links from tasks to records.
// Bitmap bits change atomically without a lock; pidmap_lock only installs
// bitmap pages and guards the hash chains.
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/sched.h>
#include <quarn/bitops.h>
#include <quarn/bootmem.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/hash.h>
#include <quarn/init.h>
#include <quarn/mmzone.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>

// Hands out process numbers, ties them to records with one number per namespace level, and finds
// records and tasks again by number. alloc_pid takes a bit from each level's bitmap, fills the
// record and then hashes it. attach_pid and its companions put tasks on the record's lists; when
// detach_pid finds all of them empty, free_pid unhashes the record and gives the numbers back.
// Lookups walk the chains under RCU without a lock, so a hashed record's memory must last through
// a grace period. pidhash_init and pidmap_init must both have run before the first allocation.
int pid_max = PID_MAX_DEFAULT;
// One above the reserved range, so that a wrap to RESERVED_PIDS still lands below the limit.
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PIDMAP_ENTRIES * BITS_PER_PAGE;

static struct hlist_head *pid_hash;
static int pidhash_shift;
static DEFINE_SPINLOCK(pidmap_lock);

// Every page's nr_free is filled in by pidmap_init, before any number is
// handed out.
constinit struct pid_namespace init_pid_ns = {
	.kref = {ATOMIC_INIT(2)},
	.pidmap = {},
	.last_pid = 0,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
};
EXPORT_SYMBOL(init_pid_ns);

// The boot task is on every list of its record from the start, so the
// record never empties; it is not hashed: number 0 is nobody's to find.
constinit struct pid init_struct_pid = {
	.count = ATOMIC_INIT(1),
	.level = 0,
	.tasks = {{&init_task.pids[PIDTYPE_PID].node},
		  {&init_task.pids[PIDTYPE_PGID].node},
		  {&init_task.pids[PIDTYPE_SID].node}},
	.rcu = {},
	.numbers = {{.nr = 0, .ns = &init_pid_ns, .pid_chain = {}}},
};

// The namespace address is mixed in, so one number used in two namespaces usually falls on
// different chains; find_pid_ns still compares both.
static unsigned long pid_hashfn(int nr, struct pid_namespace *ns)
{
	return hash_long((unsigned long)nr + (unsigned long)ns, pidhash_shift);
}

// The hash-list forms for readers under RCU: a node is published only
// once it is whole, and a removed node keeps its forward link.
static void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	// Both links of n are set before this store, so a reader that sees n can walk on. Readers
	// don't follow pprev, so the old first node is fixed afterwards.
	rcu_assign_pointer(h->first, n);
	if (first)
		first->pprev = &n->next;
}

static void hlist_del_rcu(struct hlist_node *n)
{
	// A reader may still stand on n, so its memory must outlive a grace period.
	__hlist_del(n);
	n->pprev = (struct hlist_node **)LIST_POISON2;
}

static void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
	struct hlist_node *next = old->next;
	n->next = next;
	n->pprev = old->pprev;
	// A single store swaps the nodes: a reader finds either old or n in this place, never a gap.
	rcu_assign_pointer(*n->pprev, n);
	if (next)
		next->pprev = &n->next;
	old->pprev = (struct hlist_node **)LIST_POISON2;
}

static struct task_struct *task_of_link(struct hlist_node *node, enum pid_type type)
{
	return (struct task_struct *)((char *)node - offsetof(struct task_struct, pids) -
				      type * sizeof(struct pid_link) - offsetof(struct pid_link, node));
}

static struct pid *pid_of_upid(struct upid *upid, unsigned int level)
{
	// Level must be the index of upid in numbers, or the result is off by whole entries.
	return (struct pid *)((char *)upid - offsetof(struct pid, numbers) - level * sizeof(struct upid));
}

// With 32768 bits per page, bit 7232 of the second page is number 32768 + 7232 = 40000;
// free_pidmap does the reverse split.
static int mk_pid(struct pid_namespace *ns, struct pidmap *map, int off)
{
	return (map - ns->pidmap) * BITS_PER_PAGE + off;
}

static int find_next_offset(struct pidmap *map, int off)
{
	return find_next_zero_bit((unsigned long *)map->page, BITS_PER_PAGE, off);
}

static void free_pidmap(struct upid *upid)
{
	int nr = upid->nr;
	struct pidmap *map = upid->ns->pidmap + nr / BITS_PER_PAGE;
	// The bit alone decides who owns the number; nr_free just lets alloc_pidmap skip full pages.
	clear_bit(nr & BITS_PER_PAGE_MASK, (unsigned long *)map->page);
	atomic_inc(&map->nr_free);
}

// Upwards from the last number handed out; past pid_max it wraps to
// RESERVED_PIDS, and a full circle back to the last number gives up.
static int alloc_pidmap(struct pid_namespace *ns)
{
	// Read without a lock, as it only says where the search begins: two callers starting at the
	// same place are kept apart by test_and_set_bit.
	int last = ns->last_pid;
	int pid = last + 1;
	if (pid >= pid_max)
		pid = RESERVED_PIDS;
	int offset = pid & BITS_PER_PAGE_MASK;
	struct pidmap *map = &ns->pidmap[pid / BITS_PER_PAGE];
	// Counts the page visits after the first. A start inside a page needs that page twice, from
	// the offset up and later from below; a start on a page boundary covers it in one visit. With
	// 32768 bits per page and pid_max 32768, last = 499 gives 1 - 0 = 1, so page 0 is visited
	// twice.
	int max_scan = (pid_max + BITS_PER_PAGE - 1) / BITS_PER_PAGE - !offset;
	for (int i = 0; i <= max_scan; ++i) {
		if (unlikely(!map->page)) {
			// The allocation may sleep, so it comes before the spinlock, and map->page is tested
			// again under the lock.
			void *page = kzalloc(PAGE_SIZE, GFP_KERNEL);
			unsigned long flags;
			spin_lock_irqsave(&pidmap_lock, flags);
			if (!map->page) {
				map->page = page;
				page = nullptr;
			}
			spin_unlock_irqrestore(&pidmap_lock, flags);
			kfree(page); // another allocator installed one meanwhile
			if (unlikely(!map->page))
				return -1;
		}
		if (likely(atomic_read(&map->nr_free))) {
			do {
				if (!test_and_set_bit(offset, (unsigned long *)map->page)) {
					atomic_dec(&map->nr_free);
					ns->last_pid = pid;
					return pid;
				}
				// The bit was taken, so try the next clear one. BITS_PER_PAGE means the page has
				// none left. On a second visit to the starting page the search ends at last, since
				// the numbers above it were tried first.
				offset = find_next_offset(map, offset);
				pid = mk_pid(ns, map, offset);
			} while (offset < BITS_PER_PAGE && pid < pid_max &&
				 (i != max_scan || pid < last || !((last + 1) & BITS_PER_PAGE_MASK)));
		}
		// After the page that holds pid_max - 1 the search returns to page 0, above the reserved
		// numbers. If last is RESERVED_PIDS itself, the search began right behind it and has come
		// full circle.
		if (map < &ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
			++map;
			offset = 0;
		} else {
			map = &ns->pidmap[0];
			offset = RESERVED_PIDS;
			if (unlikely(last == offset))
				return -1;
		}
		pid = mk_pid(ns, map, offset);
	}
	return -1;
}

extern "C" int next_pidmap(struct pid_namespace *ns, int last)
{
	if (last < -1)
		last = -1;
	if (last + 1 >= PIDMAP_ENTRIES * BITS_PER_PAGE)
		return -1;
	int offset = (last + 1) & BITS_PER_PAGE_MASK;
	for (struct pidmap *map = &ns->pidmap[(last + 1) / BITS_PER_PAGE]; map < &ns->pidmap[PIDMAP_ENTRIES];
	     map++, offset = 0) {
		// A page never installed holds no numbers. The continue still runs the loop step, so
		// offset is 0 for each page after the first.
		if (unlikely(!map->page))
			continue;
		offset = find_next_bit((unsigned long *)map->page, BITS_PER_PAGE, offset);
		if (offset < BITS_PER_PAGE)
			return mk_pid(ns, map, offset);
	}
	return -1;
}

extern "C" void put_pid(struct pid *pid)
{
	if (!pid)
		return;
	// Read before the count drops, since another holder may free the record right after. The
	// innermost namespace is the one whose cache alloc_pid used.
	struct pid_namespace *ns = pid->numbers[pid->level].ns;
	// A count of 1 means the caller holds the last reference, so the atomic decrement can be
	// skipped.
	if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count))
		kmem_cache_free(ns->pid_cachep, pid);
}
EXPORT_SYMBOL(put_pid);

static void delayed_put_pid(struct rcu_head *rhp)
{
	put_pid(container_of(rhp, struct pid, rcu));
}

// May run with tasklist_lock held for writing.
extern "C" void free_pid(struct pid *pid)
{
	unsigned long flags;
	// The irqsave form leaves interrupts as the caller had them. Every level is unhashed before
	// its number is freed, so a new lookup of a reused number can't end at this record.
	spin_lock_irqsave(&pidmap_lock, flags);
	for (unsigned int i = 0; i <= pid->level; i++)
		hlist_del_rcu(&pid->numbers[i].pid_chain);
	spin_unlock_irqrestore(&pidmap_lock, flags);
	for (unsigned int i = 0; i <= pid->level; i++)
		free_pidmap(pid->numbers + i);
	call_rcu(&pid->rcu, delayed_put_pid);
}

extern "C" struct pid *alloc_pid(struct pid_namespace *ns)
{
	struct pid *pid = (struct pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
	if (!pid)
		return nullptr;
	struct pid_namespace *tmp = ns;
	for (int i = ns->level; i >= 0; i--) {
		int nr = alloc_pidmap(tmp);
		if (nr < 0) {
			// Level i got no number, so the undo starts one level further in: a failure at level 0
			// for a level 2 namespace frees levels 1 and 2.
			while (++i <= (int)ns->level)
				free_pidmap(pid->numbers + i);
			kmem_cache_free(ns->pid_cachep, pid);
			return nullptr;
		}
		pid->numbers[i].nr = nr;
		pid->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}
	pid->level = ns->level;
	atomic_set(&pid->count, 1);
	for (auto &head : pid->tasks)
		INIT_HLIST_HEAD(&head);
	unsigned long flags;
	spin_lock_irqsave(&pidmap_lock, flags);
	// Hashing comes last, with numbers, level, count and lists complete, because a lookup may find
	// the record as soon as it is on a chain.
	for (int i = ns->level; i >= 0; i--) {
		struct upid *upid = &pid->numbers[i];
		hlist_add_head_rcu(&upid->pid_chain, &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
	}
	spin_unlock_irqrestore(&pidmap_lock, flags);
	return pid;
}

extern "C" struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	// No reference is taken, so the caller must be in an RCU read section or otherwise keep the
	// record from being freed.
	struct hlist_node *node = rcu_dereference(pid_hash[pid_hashfn(nr, ns)].first);
	for (; node; node = rcu_dereference(node->next)) {
		struct upid *upid = container_of(node, struct upid, pid_chain);
		// A match on ns also proves that the entry sits at index ns->level, which pid_of_upid
		// relies on.
		if (upid->nr == nr && upid->ns == ns)
			return pid_of_upid(upid, ns->level);
	}
	return nullptr;
}
EXPORT_SYMBOL(find_pid_ns);

// The namespace a task was born in: its own record's innermost level.
static struct pid_namespace *task_active_pid_ns(struct task_struct *tsk)
{
	struct pid *pid = task_pid(tsk);
	return pid ? pid->numbers[pid->level].ns : &init_pid_ns;
}

extern "C" struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }
EXPORT_SYMBOL(find_vpid);

extern "C" struct pid *find_get_pid(int nr)
{
	rcu_read_lock();
	struct pid *pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}
EXPORT_SYMBOL(find_get_pid);

extern "C" void attach_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	struct pid_link *link = &task->pids[type];
	// Set before the node is published, so a task found through the list already has its record.
	// No lock is taken here; callers must serialize list changes.
	link->pid = pid;
	hlist_add_head_rcu(&link->node, &pid->tasks[type]);
}

extern "C" void detach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid_link *link = &task->pids[type];
	struct pid *pid = link->pid;
	hlist_del_rcu(&link->node);
	link->pid = nullptr;
	// One task on any of the lists keeps the record: when a group leader is gone but members
	// remain under PIDTYPE_PGID, the number stays taken.
	for (auto &head : pid->tasks)
		if (!hlist_empty(&head))
			return;
	free_pid(pid);
}

extern "C" void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	// This may free the old record, so pid must not be a record that only this link keeps in use.
	detach_pid(task, type);
	attach_pid(task, type, pid);
}

extern "C" void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type)
{
	// The new task takes the old one's place in the list, which never becomes empty, so the record
	// isn't freed on the way.
	new_task->pids[type].pid = old_task->pids[type].pid;
	hlist_replace_rcu(&old_task->pids[type].node, &new_task->pids[type].node);
}

extern "C" struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	// The head of the list is where attach_pid puts the newest task. No reference is taken;
	// get_pid_task adds one.
	struct hlist_node *first = rcu_dereference(pid->tasks[type].first);
	return first ? task_of_link(first, type) : nullptr;
}
EXPORT_SYMBOL(pid_task);

extern "C" struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	rcu_read_lock();
	struct task_struct *result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	rcu_read_unlock();
	return result;
}

extern "C" struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	rcu_read_lock();
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	struct pid *pid = get_pid(task->pids[type].pid);
	rcu_read_unlock();
	return pid;
}

extern "C" struct task_struct *find_task_by_pid_type_ns(int type, int nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), (enum pid_type)type);
}
EXPORT_SYMBOL(find_task_by_pid_type_ns);

extern "C" struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns)
{
	return find_task_by_pid_type_ns(PIDTYPE_PID, nr, ns);
}
EXPORT_SYMBOL(find_task_by_pid_ns);

extern "C" struct task_struct *find_task_by_vpid(int nr)
{
	return find_task_by_pid_type_ns(PIDTYPE_PID, nr, task_active_pid_ns(current));
}
EXPORT_SYMBOL(find_task_by_vpid);

extern "C" int pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	// A record has numbers only for its own namespace and that one's ancestors. One made at level
	// 2 gives numbers[1] to its parent, but 0 to another level 1 namespace and 0 to one at level
	// 3.
	if (pid && ns->level <= pid->level) {
		struct upid *upid = &pid->numbers[ns->level];
		if (upid->ns == ns)
			return upid->nr;
	}
	return 0;
}

extern "C" int pid_vnr(struct pid *pid)
{
	struct pid *mine = task_pid(current);
	return pid_seen_at_level_0(mine) ? pid_nr(pid) : pid_nr_ns(pid, mine->numbers[mine->level].ns);
}
EXPORT_SYMBOL(pid_vnr);

extern "C" int task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return pid_nr_ns(task_pid(tsk), ns);
}
EXPORT_SYMBOL(task_pid_nr_ns);

extern "C" int task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return pid_nr_ns(task_tgid(tsk), ns);
}
EXPORT_SYMBOL(task_tgid_nr_ns);

extern "C" int task_pgrp_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return pid_nr_ns(task_pgrp(tsk), ns);
}
EXPORT_SYMBOL(task_pgrp_nr_ns);

extern "C" int task_session_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return pid_nr_ns(task_session(tsk), ns);
}
EXPORT_SYMBOL(task_session_nr_ns);

extern "C" int is_container_init(struct task_struct *tsk)
{
	struct pid *pid = task_pid(tsk);
	return pid && pid->numbers[pid->level].nr == 1;
}
EXPORT_SYMBOL(is_container_init);

extern "C" struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	struct pid *pid;
	do {
		// A set bit may have no hashed record: alloc_pid sets bits before hashing and free_pid
		// unhashes before clearing them. The loop then tries the next used number, until
		// next_pidmap returns -1 and pid stays null.
		pid = find_pid_ns(nr, ns);
		if (pid)
			break;
		nr = next_pidmap(ns, nr);
	} while (nr > 0);
	return pid;
}

// Sized by memory: 4 entries per MiB, 16 to 4096.
extern "C" void __init pidhash_init(void)
{
	// With 4 KiB pages, 256 of them make one MiB. For 100 MiB, fls(400) is 9, which gives 512
	// heads.
	unsigned long megabytes = nr_kernel_pages / 256;
	pidhash_shift = fls((int)(megabytes * 4));
	if (pidhash_shift < 4)
		pidhash_shift = 4;
	if (pidhash_shift > 12)
		pidhash_shift = 12;
	int pidhash_size = 1 << pidhash_shift;
	printk("PID hash table entries: %d (order: %d, %Zd bytes)\n", pidhash_size, pidhash_shift,
	       pidhash_size * sizeof(struct hlist_head));
	pid_hash = (struct hlist_head *)bootmem_alloc_nopanic(pidhash_size * sizeof(struct hlist_head),
							      64 /* a cache line */,
							      MAX_DMA_PFN << PAGE_SHIFT);
	if (!pid_hash)
		panic("Could not alloc pidhash!\n");
	for (int i = 0; i < pidhash_size; i++)
		INIT_HLIST_HEAD(&pid_hash[i]);
}

extern "C" void __init pidmap_init(void)
{
	// Pages not yet present are counted too, since alloc_pidmap installs a page without touching
	// nr_free.
	for (auto &map : init_pid_ns.pidmap)
		atomic_set(&map.nr_free, BITS_PER_PAGE);
	init_pid_ns.pidmap[0].page = kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!init_pid_ns.pidmap[0].page)
		panic("pidmap_init: no memory for the first pid bitmap");
	// Number 0 is the boot task's.
	set_bit(0, (unsigned long *)init_pid_ns.pidmap[0].page);
	atomic_dec(&init_pid_ns.pidmap[0].nr_free);
	// Not made: the system stops here.
	init_pid_ns.pid_cachep =
		kmem_cache_create("pid", sizeof(struct pid), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}
