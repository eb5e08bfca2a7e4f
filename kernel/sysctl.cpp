// The sysctl registry: headers of registered tables with their use and
// reference counts, the permission rule shared by /proc/sys and the sysctl
// call, and the numeric walk of that call.
#include <quarn/sysctl.h>
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/identity.h>
#include <quarn/init.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/user_ptr.h>
#include "sysctl_internal.h"

// Longest name the sysctl call accepts, in numbers.
static constexpr int ctl_maxname = 10;

// Guards the headers' used, count and unregistering fields and the lists that link headers and
// roots.
static DEFINE_SPINLOCK(sysctl_lock);

// Marks a header whose removal began while nobody used it: no completion
// is waited on, but new uses are refused all the same.
static struct completion unused_mark;
// Only the address matters: unuse_table() compares against it and does not complete it.
static struct completion *const unregistering_unused = &unused_mark;

// This object and the next name each other's list heads as neighbours, which gives a finished ring
// with one entry before any code has run. count starts at 1 and grows with each header that takes
// this one as its parent.
constinit struct ctl_table_header root_table_header = {
	.ctl_table = root_table,
	.ctl_entry = LIST_HEAD_INIT(sysctl_table_root.default_set.list),
	.used = 0,
	.count = 1,
	.unregistering = nullptr,
	.ctl_table_arg = root_table,
	.root = &sysctl_table_root,
	.set = &sysctl_table_root.default_set,
	.attached_by = nullptr,
	.attached_to = nullptr,
	.parent = nullptr,
};

constinit struct ctl_table_root sysctl_table_root = {
	.root_list = LIST_HEAD_INIT(sysctl_table_root.root_list),
	.default_set = {
		.list = LIST_HEAD_INIT(root_table_header.ctl_entry),
		.parent = nullptr,
		.is_seen = nullptr,
	},
	.lookup = nullptr,
	.permissions = nullptr,
};

// Under sysctl_lock.
static bool use_table(struct ctl_table_header *p)
{
	if (p->unregistering)
		return false;
	// used counts the uses that removal waits for, while count keeps the header's memory; taking
	// one does not take the other.
	p->used++;
	return true;
}

static void unuse_table(struct ctl_table_header *p)
{
	if (!--p->used && p->unregistering && p->unregistering != unregistering_unused)
		complete(p->unregistering);
}

// Called with sysctl_lock held; drops it while waiting for the users.
static void start_unregistering(struct ctl_table_header *p)
{
	if (p->used) {
		struct completion wait;
		init_completion(&wait);
		// Once this is set, use_table() refuses newcomers, so used can only fall while the lock is
		// dropped. With used at 2, the second unuse_table() wakes this waiter.
		p->unregistering = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
		spin_lock(&sysctl_lock);
	} else {
		p->unregistering = unregistering_unused;
	}
	// Unlinked only after the last user is gone, because sysctl_head_next() carries on from the
	// entry of a header in use and needs it still on its list.
	list_del_init(&p->ctl_entry);
}

static struct ctl_table_set *lookup_header_set(struct ctl_table_root *root, struct nsproxy *namespaces)
{
	if (root->lookup)
		return root->lookup(root, namespaces);
	return &root->default_set;
}

static struct list_head *lookup_header_list(struct ctl_table_root *root, struct nsproxy *namespaces)
{
	return &lookup_header_set(root, namespaces)->list;
}

extern "C" {

void sysctl_head_get(struct ctl_table_header *head)
{
	spin_guard g(sysctl_lock);
	head->count++;
}

void sysctl_head_put(struct ctl_table_header *head)
{
	// Decided under the lock, so that just one caller sees count reach 0; the memory is freed
	// after the lock is dropped.
	bool last;
	{
		spin_guard g(sysctl_lock);
		last = !--head->count;
	}
	if (last)
		kfree(head);
}

// A refusal is an error pointer, not null. A header that was granted has to go back through
// sysctl_head_finish().
struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
	spin_guard g(sysctl_lock);
	if (!use_table(head))
		return static_cast<struct ctl_table_header *>(ERR_PTR(-ENOENT));
	return head;
}

void sysctl_head_finish(struct ctl_table_header *head)
{
	if (!head)
		return;
	spin_guard g(sysctl_lock);
	unuse_table(head);
}

// Returns the next header with a use taken and gives up the use of prev. A walk to the end
// therefore needs no sysctl_head_finish(), but a caller that stops early must call it on the
// header it holds.
struct ctl_table_header *sysctl_head_next(struct ctl_table_header *prev)
{
	struct nsproxy *namespaces = current->nsproxy;
	struct ctl_table_header *head;
	struct list_head *tmp;
	spin_guard g(sysctl_lock);
	if (prev) {
		head = prev;
		tmp = &prev->ctl_entry;
		// A remover woken here still needs sysctl_lock before it can unlink prev, so the link to
		// the next entry stays good for the step below.
		unuse_table(prev);
		goto next;
	}
	tmp = &root_table_header.ctl_entry;
	for (;;) {
		head = list_entry(tmp, struct ctl_table_header, ctl_entry);
		if (use_table(head))
			return head;
	next: {
		struct ctl_table_root *root = head->root;
		tmp = tmp->next;
		struct list_head *header_list = lookup_header_list(root, namespaces);
		// Being back at the list head means this root is done. The loop below skips roots with
		// empty lists and ends the walk when it comes round to sysctl_table_root.
		if (tmp != header_list)
			continue;
		do {
			root = list_entry(root->root_list.next, struct ctl_table_root, root_list);
			if (root == &sysctl_table_root)
				return nullptr;
			header_list = lookup_header_list(root, namespaces);
		} while (list_empty(header_list));
		tmp = header_list->next;
	}
	}
}

void register_sysctl_root(struct ctl_table_root *root)
{
	spin_guard g(sysctl_lock);
	list_add_tail(&root->root_list, &sysctl_table_root.root_list);
}

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_set *parent,
		      int (*is_seen)(struct ctl_table_set *set))
{
	INIT_LIST_HEAD(&set->list);
	// Chaining to the default set lets a table registered in this set also find a place below the
	// common tables.
	set->parent = parent ? parent : &sysctl_table_root.default_set;
	set->is_seen = is_seen;
}

int sysctl_is_seen(struct ctl_table_header *p)
{
	struct ctl_table_set *set = p->set;
	spin_guard g(sysctl_lock);
	if (p->unregistering)
		return 0;
	if (!set->is_seen)
		return 1;
	return set->is_seen(set);
}

int sysctl_perm(struct ctl_table_root *root, struct ctl_table *table, int op)
{
	if (int error = security_sysctl(table, op & (PERM_READ | PERM_WRITE | PERM_EXEC)); error)
		return error;
	unsigned int mode = root && root->permissions ? (unsigned int)root->permissions(root, current->nsproxy, table)
						      : table->mode;
	// Moves the caller's three bits to the bottom: 0644 leaves 6 for euid 0 and 4 for group 0 and
	// for the rest. A bit that op asks for and mode lacks survives the mask below and refuses the
	// access.
	if (current->euid == 0)
		mode >>= 6;
	else if (in_egroup_p(0))
		mode >>= 3;
	if (!(op & ~mode & 7))
		return 0;
	return -EACCES;
}

} // extern "C"

// Gives every row of the tree its directory row; the top rows get parent.
static void sysctl_set_parent(struct ctl_table *parent, struct ctl_table *table)
{
	for (; table->ctl_name || table->procname; table++) {
		table->parent = parent;
		if (table->child)
			sysctl_set_parent(table, table->child);
	}
}

// The lone named directory row of a one-row table, else none.
static struct ctl_table *lone_directory(struct ctl_table *t)
{
	if (!t->procname || !t->child)
		return nullptr;
	if (t[1].ctl_name || t[1].procname)
		return nullptr;
	return t;
}

static struct ctl_table *find_directory(struct ctl_table *t, const char *name)
{
	for (; t->ctl_name || t->procname; t++)
		if (t->procname && t->child && !strcmp(t->procname, name))
			return t;
	return nullptr;
}

// Hangs q below p when p gives a deeper part of q's path than q's current
// place does. Under sysctl_lock.
static void try_attach(struct ctl_table_header *p, struct ctl_table_header *q)
{
	struct ctl_table *by = q->ctl_table, *to = p->ctl_table;
	// Unless p has no attached_by, the match must pass the point where p itself is attached;
	// otherwise it covers only directories that p shares with its own parent.
	bool better = false, outside = !p->attached_by;
	for (;;) {
		struct ctl_table *dir = lone_directory(by);
		struct ctl_table *match = dir ? find_directory(to, dir->procname) : nullptr;
		if (!match)
			break;
		// Going through q's present place proves a longer match. If one directory matched before,
		// attached_by is that directory's child, and another header has to match two to replace
		// it.
		if (by == q->attached_by)
			better = true;
		if (to == p->attached_by)
			outside = true;
		by = dir->child;
		to = match->child;
	}
	if (better && outside) {
		q->attached_by = by;
		q->attached_to = to;
		q->parent = p;
	}
}

extern "C" {

struct ctl_table_header *__register_sysctl_paths(struct ctl_table_root *root, struct nsproxy *namespaces,
						 const struct ctl_path *path, struct ctl_table *table)
{
	int npath = 0;
	while (path[npath].procname || path[npath].ctl_name)
		npath++;

	// The header, then a directory row and its table's end row per element.
	auto *header = static_cast<struct ctl_table_header *>(
		kzalloc(sizeof(struct ctl_table_header) + 2 * npath * sizeof(struct ctl_table), GFP_KERNEL));
	if (!header)
		return nullptr;
	// A path of two elements gives four rows: 0 and 2 are directories, 1 and 3 stay zero and end
	// their tables. Working backwards, row 2 gets the caller's table as child and row 0 gets row
	// 2. An empty path leaves top at the caller's table.
	auto *new_table = reinterpret_cast<struct ctl_table *>(header + 1);
	struct ctl_table *top = table;
	for (int n = npath - 1; n >= 0; n--) {
		struct ctl_table *dir = &new_table[2 * n];
		dir->procname = path[n].procname;
		dir->ctl_name = path[n].ctl_name;
		dir->mode = 0555;
		dir->child = top;
		top = dir;
	}
	header->ctl_table = top;
	INIT_LIST_HEAD(&header->ctl_entry);
	header->used = 0;
	header->unregistering = nullptr;
	header->ctl_table_arg = table;
	header->root = root;
	sysctl_set_parent(nullptr, top);
	header->count = 1;

	spin_guard g(sysctl_lock);
	header->set = lookup_header_set(root, namespaces);
	// The starting place is the top of the root table; the search through the set and its parents
	// can only find a deeper one.
	header->attached_by = header->ctl_table;
	header->attached_to = root_table;
	header->parent = &root_table_header;
	for (struct ctl_table_set *set = header->set; set; set = set->parent) {
		struct ctl_table_header *p;
		list_for_each_entry(p, &set->list, ctl_entry) {
			if (p->unregistering)
				continue;
			try_attach(p, header);
		}
	}
	// Keeps the parent's memory until unregister_sysctl_table() drops this count.
	header->parent->count++;
	list_add_tail(&header->ctl_entry, &header->set->list);
	return header;
}
EXPORT_SYMBOL(__register_sysctl_paths);

struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table)
{
	return __register_sysctl_paths(&sysctl_table_root, current->nsproxy, path, table);
}
EXPORT_SYMBOL(register_sysctl_paths);

struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	static const struct ctl_path null_path[] = {{nullptr, 0}};
	return register_sysctl_paths(null_path, table);
}
EXPORT_SYMBOL(register_sysctl_table);

void unregister_sysctl_table(struct ctl_table_header *header)
{
	might_sleep();
	if (!header)
		return;
	bool free_parent, free_header;
	struct ctl_table_header *parent;
	{
		spin_guard g(sysctl_lock);
		// This may release and retake the lock, so the counts are changed only after it returns.
		start_unregistering(header);
		parent = header->parent;
		free_parent = !--parent->count;
		// The parent went first: out of order, but its record is ours to end.
		WARN_ON(free_parent);
		free_header = !--header->count;
	}
	if (free_parent)
		kfree(parent);
	if (free_header)
		kfree(header);
}
EXPORT_SYMBOL(unregister_sysctl_table);

} // extern "C"

static int do_sysctl_strategy(struct ctl_table_root *root, struct ctl_table *table, int *name, int nlen,
			      void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	int op = 0;
	if (oldval)
		op |= PERM_READ;
	if (newval)
		op |= PERM_WRITE;
	if (sysctl_perm(root, table, op))
		return -EPERM;
	// A negative result is an error and a positive one means the strategy did all the work; 0 goes
	// on to the plain transfer by sysctl_data().
	if (table->strategy) {
		int rc = table->strategy(table, name, nlen, oldval, oldlenp, newval, newlen);
		if (rc < 0)
			return rc;
		if (rc > 0)
			return 0;
	}
	if (table->data && table->maxlen) {
		int rc = sysctl_data(table, name, nlen, oldval, oldlenp, newval, newlen);
		if (rc < 0)
			return rc;
	}
	return 0;
}

static int parse_table(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval, size_t newlen,
		       struct ctl_table_root *root, struct ctl_table *table)
{
	while (nlen) {
		int n;
		if (copy_from(&n, user_in<int>(name)))
			return -EFAULT;
		struct ctl_table *row = table;
		// Rows with ctl_name 0 have only a procname and are stepped over, so a number of 0 matches
		// nothing and gives -ENOTDIR.
		for (; row->ctl_name || row->procname; row++)
			if (row->ctl_name && row->ctl_name == n)
				break;
		if (!row->ctl_name)
			return -ENOTDIR;
		if (!row->child)
			return do_sysctl_strategy(root, row, name, nlen, oldval, oldlenp, newval, newlen);
		// A directory needs execute permission to pass through; reading and writing are checked at
		// the final row.
		if (sysctl_perm(root, row, PERM_EXEC))
			return -EPERM;
		name++;
		nlen--;
		table = row->child;
	}
	return -ENOTDIR;
}

extern "C" {

int do_sysctl(int *name, int nlen, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	if (nlen <= 0 || nlen >= ctl_maxname)
		return -ENOTDIR;
	if (oldval) {
		size_t old_len;
		if (!oldlenp || copy_from(&old_len, user_in<size_t>(oldlenp)))
			return -EFAULT;
	}
	int error = -ENOTDIR;
	for (struct ctl_table_header *head = sysctl_head_next(nullptr); head; head = sysctl_head_next(head)) {
		error = parse_table(name, nlen, oldval, oldlenp, newval, newlen, head->root, head->ctl_table);
		// -ENOTDIR means the name is not in this table, so the next one is tried; any other
		// result, 0 included, is final. The header is still in use here and has to be released by
		// hand.
		if (error != -ENOTDIR) {
			sysctl_head_finish(head);
			break;
		}
	}
	return error;
}

long sys_sysctl(user_in<struct __sysctl_args> args)
{
	struct __sysctl_args tmp;
	if (copy_from(&tmp, args))
		return -EFAULT;
	lock_kernel();
	int error = do_sysctl(tmp.name, tmp.nlen, tmp.oldval, tmp.oldlenp, tmp.newval, tmp.newlen);
	unlock_kernel();
	return error;
}

int sysctl_init(void)
{
	// Registered tables get their parent links in __register_sysctl_paths(); the root table does
	// not pass through there.
	sysctl_set_parent(nullptr, root_table);
	return 0;
}

} // extern "C"

core_initcall(sysctl_init);
