// The dentry and inode caches in the running kernel, over a small super
// block of the suite's own (no filesystem is mounted yet): negative
// entries, the shrinkers, the locked inode lookups, unmount eviction, bad
// inodes and special inodes, moves and aliases, and the path renderers.
#include <quarn/fs.h>
#include <quarn/super.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/vmstat.h>
#include <quarn/slab.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/dcookies.h>
#include <quarn/seq_file.h>
#include <quarn/fs_struct.h>
#include <quarn/capability.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include "../vfs_internal.h"

namespace {

// Drives the dentry and inode caches through their own entry points and checks reference counts,
// hash state and global counters after the steps. A case builds a fixture, a hand-made super block
// with a root entry, and hangs entries below it that carry one reference for the case; those
// references normally go back before the fixture's destructor evicts what is still cached.
// path_fixture adds a fixed tree for the cases that render paths. address_limit and task_paths
// change the running task for a scope and restore it, so they must be declared after the fixture
// whose entries they use. The operations table here is empty, which leaves the cache code on its
// default behaviour.
const struct super_operations fixture_sops = {};

// A super block on the global list, so the dentry pruner sees it, with a
// directory root.
struct fixture {
	// The super block is embedded, so its address stays on the global list for the life of the
	// fixture; the object must not be copied or moved.
	struct super_block sb;
	struct dentry *root;

	fixture()
	{
		// The zero fill already makes s_anon a valid empty hlist, whose head is one null pointer.
		// The list_head members below need real initialisers, since an empty list_head points at
		// itself.
		memset(&sb, 0, sizeof(sb));
		INIT_LIST_HEAD(&sb.s_inodes);
		INIT_LIST_HEAD(&sb.s_dentry_lru);
		INIT_LIST_HEAD(&sb.s_dirty);
		INIT_LIST_HEAD(&sb.s_io);
		INIT_LIST_HEAD(&sb.s_more_io);
		INIT_LIST_HEAD(&sb.s_files);
		init_rwsem(&sb.s_umount);
		mutex_init(&sb.s_vfs_rename_mutex);
		sb.s_op = &fixture_sops;
		// On an active super block the last iput leaves a hashed inode cached as unused. The inode
		// shrinker and invalidate_inodes cases depend on finding such inodes.
		sb.s_flags = MS_ACTIVE;
		sb.s_blocksize_bits = 12;
		sb.s_time_gran = 1;
		// Live as a mounted one: writeback and sync walkers take and drop
		// references on it while it is listed.
		sb.s_count = S_BIAS;
		// The reference from new_inode passes to the root entry, so the final dput of root
		// releases the directory inode too.
		struct inode *dir = new_inode(&sb);
		dir->i_mode = S_IFDIR | 0755;
		root = d_alloc_root(dir);
		sb.s_root = root;
		spin_lock(&sb_lock);
		list_add(&sb.s_list, &super_blocks);
		spin_unlock(&sb_lock);
	}
	~fixture()
	{
		// The record leaves the global list before anything is torn down, so no new walker can
		// find it; after that only references taken earlier have to be waited for.
		spin_lock(&sb_lock);
		list_del_init(&sb.s_list);
		// A walker that took a reference before the removal still uses the
		// record: wait for it to let go.
		while (sb.s_count != S_BIAS) {
			// The lock is let go around the sleep for two reasons: a walker needs sb_lock to give
			// its reference back, and a spinlock must not be held across msleep. The count is read
			// again under the lock.
			spin_unlock(&sb_lock);
			msleep(1);
			spin_lock(&sb_lock);
		}
		spin_unlock(&sb_lock);
		// Unused entries go before the root, because a cached child holds a reference on its
		// parent, and inodes go last, because positive entries pin them. An entry a case forgot to
		// dput would survive this and keep its inode busy.
		shrink_dcache_sb(&sb);
		if (sb.s_root) // an unmount case took it down
			dput(root);
		(void)invalidate_inodes(&sb);
	}
	struct inode *inode(unsigned short mode)
	{
		// The inode is not hashed, so its last iput frees it at once instead of caching it. A case
		// that needs it to linger calls insert_inode_hash or obtains it from iget_locked.
		struct inode *inode = new_inode(&sb);
		inode->i_mode = mode;
		return inode;
	}
	// The new entry takes over the inode's reference and holds one on its parent. The caller owns
	// the single reference on the returned entry and must dput it.
	struct dentry *add_in(struct dentry *parent, const char *name, unsigned short mode)
	{
		struct dentry *d = d_alloc_name(parent, name);
		d_add(d, inode(mode));
		return d;
	}
	struct dentry *add(const char *name, unsigned short mode) { return add_in(root, name, mode); }
	// A null inode makes the entry negative: hashed, and so found by lookups, but recording that
	// the name does not exist.
	struct dentry *add_negative_in(struct dentry *parent, const char *name)
	{
		struct dentry *d = d_alloc_name(parent, name);
		d_add(d, nullptr);
		return d;
	}
	// The hash is filled in first because d_lookup uses it to choose the bucket. A hit comes back
	// with an extra reference that the caller must drop; a miss gives null, which is why the cases
	// can test for absence without a dput.
	struct dentry *lookup_in(struct dentry *parent, const char *name)
	{
		struct qstr q = {0, (u32)strlen(name), (const unsigned char *)name};
		q.hash = full_name_hash(q.name, q.len);
		return d_lookup(parent, &q);
	}
	struct dentry *lookup(const char *name) { return lookup_in(root, name); }
};

// Two outcomes of d_delete, chosen by the reference count. With one holder the inode is detached
// and the entry stays hashed as negative; with two the entry is unhashed and keeps its inode for
// the remaining holder.
void d_delete_by_the_only_holder_leaves_a_hashed_negative_entry(struct ktest *t)
{
	fixture f;
	struct dentry *only = f.add("only", S_IFREG | 0644);
	d_delete(only);
	KEXPECT(t, !only->d_inode);
	KEXPECT(t, !d_unhashed(only));
	struct dentry *again = f.lookup("only");
	KEXPECT(t, again == only); // cached as missing
	dput(again);
	dput(only);

	struct dentry *shared = f.add("shared", S_IFREG | 0644);
	struct dentry *other = dget(shared);
	d_delete(shared);
	KEXPECT(t, d_unhashed(shared));
	KEXPECT(t, shared->d_inode); // the other holder keeps the inode
	KEXPECT(t, !f.lookup("shared"));
	dput(other);
	dput(shared);
}

void dput_keeps_a_hashed_entry_cached_and_the_shrinker_frees_it(struct ktest *t)
{
	fixture f;
	// Other filesystems' unused entries would fall to the same passes.
	for (int pass = 0; pass < 2; pass++)
		(void)dcache_shrink_callback(100000, GFP_KERNEL);
	// The baseline is read after the fixture is built and the older unused entries are gone, so
	// the counts below differ from it by this case's own entry alone.
	int allocated = dcache_counters.nr_dentry;
	struct dentry *d = f.add("kept", S_IFREG | 0644);
	dput(d);
	KEXPECT_EQ(t, f.sb.s_nr_dentry_unused, 1);
	KEXPECT_EQ(t, dcache_counters.nr_dentry, allocated + 1);

	// Without leave to enter a filesystem the shrinkers scan nothing.
	KEXPECT_EQ(t, dcache_shrink_callback(10, 0x50), -1);
	KEXPECT_EQ(t, icache_shrink_callback(10, 0x50), -1);
	KEXPECT_EQ(t, f.sb.s_nr_dentry_unused, 1);

	// A second chance first: it entered the list referenced.
	KEXPECT(t, dcache_shrink_callback(1000, GFP_KERNEL) >= 0);
	// The first pass only clears the referenced mark and puts the entry back; this second one
	// finds it unmarked and frees it. A single pass would leave the unused count at 1.
	KEXPECT(t, dcache_shrink_callback(1000, GFP_KERNEL) >= 0);
	KEXPECT_EQ(t, f.sb.s_nr_dentry_unused, 0);
	KEXPECT_EQ(t, dcache_counters.nr_dentry, allocated);
	KEXPECT(t, !f.lookup("kept"));
}

// The pages of unused inodes that the inode shrinker takes count as the
// reclaim thread's steals when it runs them, as direct reclaim's otherwise.
void kswapd_inode_steals_count_as_its_own(struct ktest *t)
{
	fixture f;
	// Static storage keeps the two event arrays off the small kernel stack; the loop overwrites
	// both on each round.
	static unsigned long before[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];
	for (int kswapd = 1; kswapd >= 0; kswapd--) {
		struct inode *inode = f.inode(S_IFREG | 0644);
		// Without hashing, the iput below would free the inode straight away and the shrinker
		// would have no cached page to steal.
		insert_inode_hash(inode);
		struct page *page = find_or_create_page(&inode->i_data, 0, GFP_KERNEL);
		KEXPECT(t, page);
		if (page) {
			// find_or_create_page returns the page locked and referenced. Both must be given up,
			// or the shrinker could not take the page out of the inode's mapping.
			unlock_page(page);
			put_page(page);
		}
		iput(inode); // unused, one page cached
		all_vm_events(before);
		// The whole flags word is saved, and the reclaim mark is present just for the shrinker
		// call, so the rest of the case runs as an ordinary thread.
		const unsigned int flags = current->flags;
		if (kswapd)
			current->flags |= TASK_IS_KSWAPD;
		(void)icache_shrink_callback(100000, GFP_KERNEL);
		current->flags = flags;
		all_vm_events(after);
		const enum vm_event_item own = kswapd ? KSWAPD_INODESTEAL : PGINODESTEAL;
		const enum vm_event_item other = kswapd ? PGINODESTEAL : KSWAPD_INODESTEAL;
		// The thread's own counter may rise by more than one, since the shrinker can take other
		// unused inodes as well, while the opposite counter must not move at all.
		KEXPECT(t, after[own] - before[own] >= 1);
		KEXPECT_EQ(t, after[other] - before[other], 0ul);
	}
}

// The same directory is tried with two references and then with one. The refusal must leave it
// hashed, so that the other user still reaches it by name.
void d_invalidate_refuses_a_busy_directory(struct ktest *t)
{
	fixture f;
	struct dentry *dir = f.add("dir", S_IFDIR | 0755);
	struct dentry *held = dget(dir);
	KEXPECT_EQ(t, d_invalidate(dir), -EBUSY);
	KEXPECT(t, !d_unhashed(dir));
	dput(held);
	KEXPECT_EQ(t, d_invalidate(dir), 0);
	KEXPECT(t, d_unhashed(dir));
	dput(dir);
}

// Four entries are allocated: dir, sub, leaf and held. Dropping leaf and sub leaves sub pinned by
// its child, so the shrink must free leaf first and then the parent this releases; 4 - 2 gives the
// expected allocated + 2.
void shrink_dcache_parent_frees_the_unused_entries_below(struct ktest *t)
{
	fixture f;
	int allocated = dcache_counters.nr_dentry;
	struct dentry *dir = f.add("d", S_IFDIR | 0755);
	struct dentry *sub = d_alloc_name(dir, "sub");
	struct inode *inode = new_inode(&f.sb);
	inode->i_mode = S_IFDIR | 0755;
	d_add(sub, inode);
	struct dentry *leaf = f.add_negative_in(sub, "leaf");
	struct dentry *held = f.add_negative_in(dir, "held");
	KEXPECT_EQ(t, have_submounts(dir), 0);
	// Nothing is mounted here: the mount count is set by hand to show that have_submounts finds it
	// on a child, and is cleared again so that the later steps meet an ordinary entry.
	held->d_mounted = 1;
	KEXPECT_EQ(t, have_submounts(dir), 1);
	held->d_mounted = 0;
	dput(leaf);
	dput(sub);
	shrink_dcache_parent(dir);
	KEXPECT_EQ(t, dcache_counters.nr_dentry, allocated + 2); // dir and the held entry stay
	KEXPECT(t, list_empty(&f.sb.s_dentry_lru));
	dput(held);
	dput(dir);
}

// Shared between the case and its helper thread. It lives on the case's stack, so the case must
// not return before done is completed.
struct second_lookup {
	struct super_block *sb;
	struct inode *got;
	struct completion done;
};

// Sleeps inside iget_locked until the creator unlocks the inode. The result is stored before
// complete, so the waiter sees it once its wait returns.
int look_up_42(void *data)
{
	auto *s = static_cast<second_lookup *>(data);
	s->got = iget_locked(s->sb, 42);
	complete(&s->done);
	return 0;
}

void two_iget_locked_share_one_inode_and_the_second_waits(struct ktest *t)
{
	fixture f;
	struct inode *first = iget_locked(&f.sb, 42);
	// A newly made inode comes back locked and marked new; its creator fills it in and then calls
	// unlock_new_inode, which lets other lookups through.
	KEXPECT(t, first && (first->i_state & (I_NEW | I_LOCK)) == (I_NEW | I_LOCK));
	second_lookup s = {&f.sb, nullptr, {}};
	init_completion(&s.done);
	struct task_struct *k = kthread_run(look_up_42, &s, "iget_second");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	// The pause gives the thread time to reach the locked inode. If the second lookup did not
	// wait, it would have completed by now and the next check would fail.
	msleep(50);
	KEXPECT(t, !completion_done(&s.done)); // asleep on the locked bit
	unlock_new_inode(first);
	wait_for_completion(&s.done);
	KEXPECT(t, s.got == first);
	// One reference belongs to each lookup, hence two on the one inode, and each gets its own
	// iput.
	KEXPECT_EQ(t, atomic_read(&first->i_count), 2);
	iput(s.got);
	iput(first);
}

// Compares the inode number with the key that data points to; iget5_locked and ilookup5 call it to
// recognise an inode in a hash chain.
int test_any(struct inode *inode, void *data) { return inode->i_ino == *(unsigned long *)data; }
int set_fails(struct inode *inode, void *data) { return -ENOMEM; }

// When the set callback fails, iget5_locked must return null and free the inode it had allocated.
// The lookup shows that nothing was hashed and the unchanged count shows that nothing leaked.
void failing_iget5_set_hashes_nothing(struct ktest *t)
{
	fixture f;
	int before = icache_counters.nr_inodes;
	unsigned long key = 77;
	KEXPECT(t, !iget5_locked(&f.sb, key, test_any, set_fails, &key));
	KEXPECT(t, !ilookup5(&f.sb, key, test_any, &key));
	KEXPECT_EQ(t, icache_counters.nr_inodes, before);
}

void invalidate_inodes_reports_a_referenced_inode(struct ktest *t)
{
	fixture f;
	struct inode *held = iget_locked(&f.sb, 5);
	unlock_new_inode(held);
	struct inode *unused = iget_locked(&f.sb, 6);
	unlock_new_inode(unused);
	iput(unused); // hashed on an active super block: kept, unused
	// The baseline counts both inodes. The call frees the unused one and returns non-zero because
	// the held one is still busy, so the total falls by exactly one.
	int before = icache_counters.nr_inodes;
	KEXPECT_EQ(t, invalidate_inodes(&f.sb), 1);
	KEXPECT_EQ(t, icache_counters.nr_inodes, before - 1); // the unused one went
	KEXPECT(t, !ilookup(&f.sb, 6));
	iput(held);
}

void bad_inode_operations_fail_with_eio(struct ktest *t)
{
	fixture f;
	struct inode *inode = iget_locked(&f.sb, 9);
	iget_failed(inode); // bad, unhashed, and the reference gone
	KEXPECT(t, !ilookup(&f.sb, 9));

	struct inode *bad = new_inode(&f.sb);
	make_bad_inode(bad);
	KEXPECT(t, is_bad_inode(bad));
	KEXPECT_EQ(t, bad->i_mode, S_IFREG);
	// The operations are called straight through the tables, with null for most arguments, so they
	// must fail before looking at what they are given.
	KEXPECT_EQ(t, bad->i_op->mkdir(bad, f.root, 0755), -EIO);
	KEXPECT_EQ(t, PTR_ERR(bad->i_op->lookup(bad, f.root, nullptr)), -EIO);
	KEXPECT_EQ(t, bad->i_op->getattr(nullptr, f.root, nullptr), -EIO);
	KEXPECT_EQ(t, bad->i_fop->read(nullptr, nullptr, 1, nullptr), -EIO);
	KEXPECT_EQ(t, bad->i_fop->open(bad, nullptr), -EIO);
	KEXPECT_EQ(t, bad->i_fop->llseek(nullptr, 0, 0), -EIO);
	// poll returns an event mask and not an error number, so it is compared with a mask instead of
	// -EIO.
	KEXPECT_EQ(t, bad->i_fop->poll(nullptr, nullptr), 8u);
	KEXPECT(t, !is_bad_inode(f.root->d_inode));
	iput(bad);
}

// A regular file's mode is not a special one, so the call must log it in octal, 0100000 | 0644
// giving 100644, and leave i_fop as it was. The character device that follows must set both i_rdev
// and i_fop.
void init_special_inode_reports_a_bogus_mode(struct ktest *t)
{
	fixture f;
	struct inode *inode = new_inode(&f.sb);
	const struct file_operations *before = inode->i_fop;
	int level = console_loglevel;
	console_loglevel = 8; // the report is a debug line
	ktest_capture_start();
	init_special_inode(inode, S_IFREG | 0644, 0);
	const char *log = ktest_capture_stop();
	console_loglevel = level;
	KEXPECT_STR_CONTAINS(t, log, "init_special_inode: bogus i_mode (100644)");
	KEXPECT(t, inode->i_fop == before);

	init_special_inode(inode, S_IFCHR | 0600, MKDEV(4, 1));
	KEXPECT_EQ(t, inode->i_rdev, MKDEV(4, 1));
	KEXPECT(t, inode->i_fop != before);
	iput(inode);
}

// Tests both sides of the inline limit: 35 characters and their zero byte fit in d_iname, 36 do
// not and get a separate buffer. Reusing name after the first allocation also shows that the entry
// has a copy of its own.
void long_names_get_their_own_buffer(struct ktest *t)
{
	fixture f;
	char name[37];
	memset(name, 'n', 36);
	name[36] = 0;
	struct dentry *longer = d_alloc_name(f.root, name);
	name[35] = 0;
	struct dentry *inline_name = d_alloc_name(f.root, name);
	KEXPECT(t, inline_name->d_name.name == inline_name->d_iname);
	KEXPECT(t, longer->d_name.name != longer->d_iname);
	KEXPECT_EQ(t, longer->d_name.len, 36u);
	KEXPECT_EQ(t, longer->d_name.name[36], 0);
	dput(longer);
	dput(inline_name);
}

// Like KEXPECT but names the failing table row. The do/while wrapper makes it a single statement,
// which expect_render relies on when it uses the macro unbraced before an else.
#define KEXPECT_ROW(t, row, cond)                                                   \
	do {                                                                        \
		if (!(cond))                                                        \
			ktest_fail((t), __FILE__, __LINE__, "%s: %s", (row), #cond); \
	} while (0)

// The sizes in these names count the terminating zero: 39 and 40 characters. Both exceed the 35
// that fit inline, so they are stored outside the entry.
#define NAME_40 "a_name_of_forty_bytes_kept_outside_1234"
#define NAME_41 "another_name_of_forty_one_bytes_outside_"

struct move_case {
	const char *what;
	const char *from, *to;
};
// The four pairings of inline and external storage. An inline name has to be copied between
// entries while an external one can change hands by pointer, so a swap takes a different path for
// each pairing.
const move_case move_cases[] = {
	{"two inline names", "a", "bb"},
	{"an inline name onto an external one", "a", NAME_40},
	{"an external name onto an inline one", NAME_40, "bb"},
	{"two external names", NAME_40, NAME_41},
};

// A lock-free lookup may be standing on the entry as it is dropped: it must
// still find the rest of the chain from there.
void a_dropped_entry_keeps_its_forward_hash_link(struct ktest *t)
{
	fixture f;
	struct dentry *older = f.add("older", S_IFREG | 0644);
	struct dentry *d = f.add("dropped", S_IFREG | 0644);
	// The link is saved before the drop and compared after it. Only the back pointer may be
	// poisoned: a reader already on this entry follows next, and clearing that would cut its walk
	// short.
	struct hlist_node *next = d->d_hash.next;
	KEXPECT_EQ(t, d_invalidate(d), 0);
	KEXPECT(t, d_unhashed(d));
	KEXPECT(t, d->d_hash.next == next);
	KEXPECT(t, d->d_hash.pprev == (struct hlist_node **)LIST_POISON2);
	dput(d);
	dput(older);
}

// After the move src carries the target's name and parent and is found under them, while the
// target carries the old ones and is unhashed, so the old name looks up as missing. A new fixture
// for each row keeps the entries of one from being found by the next.
void d_move_swaps_names_parents_and_buckets(struct ktest *t)
{
	for (const move_case &c : move_cases) {
		fixture f;
		struct dentry *dir = f.add("dir", S_IFDIR | 0755);
		struct dentry *src = f.add(c.from, S_IFREG | 0644);
		struct dentry *target = f.add_negative_in(dir, c.to);
		d_move(src, target);
		KEXPECT_ROW(t, c.what, src->d_parent == dir && target->d_parent == f.root);
		KEXPECT_ROW(t, c.what, src->d_name.len == strlen(c.to) && !strcmp((const char *)src->d_name.name, c.to));
		KEXPECT_ROW(t, c.what,
			    target->d_name.len == strlen(c.from) && !strcmp((const char *)target->d_name.name, c.from));
		KEXPECT_ROW(t, c.what, d_unhashed(target) && !d_unhashed(src));
		struct dentry *found = f.lookup_in(dir, c.to);
		KEXPECT_ROW(t, c.what, found == src);
		dput(found);
		KEXPECT_ROW(t, c.what, !f.lookup(c.from));
		// Though unhashed, the target is still linked among its new parent's children; it leaves
		// that list when its last reference goes.
		KEXPECT_ROW(t, c.what, !list_empty(&target->d_u.d_child));
		dput(target);
		dput(src);
		dput(dir);
	}
}

// The warning does not stop the move: the entry must still be found under the new name afterwards.
void d_move_of_a_negative_entry_warns_and_moves(struct ktest *t)
{
	fixture f;
	struct dentry *neg = f.add_negative_in(f.root, "ghost");
	struct dentry *target = f.add_negative_in(f.root, "there");
	ktest_capture_start();
	d_move(neg, target);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "VFS: moving negative dcache entry");
	struct dentry *found = f.lookup("there");
	KEXPECT(t, found == neg);
	dput(found);
	dput(target);
	dput(neg);
}

void d_alloc_anon_gives_one_disconnected_root_that_a_lookup_splices(struct ktest *t)
{
	fixture f;
	struct inode *inode = f.inode(S_IFDIR | 0755);
	struct dentry *anon = d_alloc_anon(inode);
	KEXPECT(t, anon && IS_ROOT(anon) && (anon->d_flags & DENTRY_DISCONNECTED) && !d_unhashed(anon));
	KEXPECT(t, f.sb.s_anon.first == &anon->d_hash);
	// Asking again for the same inode returns the existing alias and uses up the extra inode
	// reference from igrab, so i_count stays at 1 while the alias gains a reference.
	struct dentry *again = d_alloc_anon(igrab(inode));
	KEXPECT(t, again == anon);
	KEXPECT_EQ(t, atomic_read(&inode->i_count), 1);
	dput(again);

	struct dentry *looked = d_alloc_name(f.root, "found");
	// The disconnected alias takes over the name and place of looked and comes back with a new
	// reference. looked stays without an inode, and its own reference still has to be dropped.
	struct dentry *got = d_splice_alias(igrab(inode), looked);
	KEXPECT(t, got == anon);
	KEXPECT(t, anon->d_parent == f.root && !strcmp((const char *)anon->d_name.name, "found"));
	KEXPECT(t, hlist_empty(&f.sb.s_anon));
	struct dentry *found = f.lookup("found");
	KEXPECT(t, found == anon);
	KEXPECT_EQ(t, atomic_read(&inode->i_count), 1);
	dput(found);
	dput(got);
	dput(looked);
	dput(anon);

	// A file has no disconnected alias to reuse: the looked-up entry binds.
	looked = d_alloc_name(f.root, "plain");
	struct inode *file = f.inode(S_IFREG | 0644);
	KEXPECT(t, !d_splice_alias(file, looked));
	KEXPECT(t, looked->d_inode == file && !d_unhashed(looked));
	dput(looked);
}

void d_materialise_unique_grafts_moves_or_refuses_an_alias(struct ktest *t)
{
	fixture f;
	// A disconnected root takes the entry's name and place.
	struct inode *dir = f.inode(S_IFDIR | 0755);
	struct dentry *anon = d_alloc_anon(dir);
	struct dentry *e = d_alloc_name(f.root, "graft");
	KEXPECT(t, d_materialise_unique(e, igrab(dir)) == anon);
	KEXPECT(t, anon->d_parent == f.root && !strcmp((const char *)anon->d_name.name, "graft"));
	KEXPECT(t, !(anon->d_flags & DENTRY_DISCONNECTED) && hlist_empty(&f.sb.s_anon));
	// The passed entry was swapped with the alias, so it is now the parentless, unhashed one and
	// goes away at its dput.
	KEXPECT(t, IS_ROOT(e) && d_unhashed(e));
	struct dentry *found = f.lookup("graft");
	KEXPECT(t, found == anon);
	dput(found);
	dput(anon);
	dput(e);
	dput(anon);

	// A directory that would hold its own ancestor.
	struct dentry *up = f.add("up", S_IFDIR | 0755);
	struct dentry *down = f.add_in(up, "down", S_IFDIR | 0755);
	e = d_alloc_name(down, "loop");
	// The refused call must still consume the inode reference from igrab, so the count taken
	// beforehand has to match again afterwards.
	int count = atomic_read(&up->d_inode->i_count);
	KEXPECT_EQ(t, PTR_ERR(d_materialise_unique(e, igrab(up->d_inode))), -ELOOP);
	KEXPECT_EQ(t, atomic_read(&up->d_inode->i_count), count);
	KEXPECT_EQ(t, atomic_read(&up->d_count), 2); // itself and its child
	KEXPECT(t, d_unhashed(e));
	dput(e);

	// Elsewhere in the tree: only while no rename is under way.
	e = d_alloc_name(f.root, "moved");
	// Holding the rename mutex stands for a rename in progress. The call has to try the lock and
	// give up with -EBUSY; waiting would deadlock this thread on its own mutex. The entry remains
	// usable for the retry once the mutex is free.
	KEXPECT(t, mutex_trylock(&f.sb.s_vfs_rename_mutex));
	KEXPECT_EQ(t, PTR_ERR(d_materialise_unique(e, igrab(down->d_inode))), -EBUSY);
	mutex_unlock(&f.sb.s_vfs_rename_mutex);
	KEXPECT(t, d_materialise_unique(e, igrab(down->d_inode)) == down);
	KEXPECT(t, down->d_parent == f.root && !strcmp((const char *)down->d_name.name, "moved"));
	KEXPECT(t, !f.lookup_in(up, "down"));
	dput(down); // the reference the move handed back
	dput(e);
	dput(down);
	dput(up);

	// No inode: a hashed negative entry.
	e = d_alloc_name(f.root, "none");
	KEXPECT(t, !d_materialise_unique(e, nullptr));
	KEXPECT(t, !e->d_inode && !d_unhashed(e));
	dput(e);
}

// An alias counts as the same when its parent and name both match. For "u" the existing entry is
// returned with a reference and the caller's inode reference is dropped; for "v" there is no
// match, so null is returned and the new entry takes the inode.
void d_instantiate_unique_reuses_an_alias_of_the_same_name(struct ktest *t)
{
	fixture f;
	struct inode *file = f.inode(S_IFREG | 0644);
	struct dentry *first = d_alloc_name(f.root, "u");
	d_instantiate(first, file);
	struct dentry *e = d_alloc_name(f.root, "u");
	KEXPECT(t, d_instantiate_unique(e, igrab(file)) == first);
	KEXPECT_EQ(t, atomic_read(&first->d_count), 2);
	KEXPECT_EQ(t, atomic_read(&file->i_count), 1);
	KEXPECT(t, !e->d_inode);
	dput(e);
	dput(first);
	e = d_alloc_name(f.root, "v");
	KEXPECT(t, !d_instantiate_unique(e, igrab(file)));
	KEXPECT(t, e->d_inode == file);
	dput(e);
	dput(first);
}

void d_add_ci_binds_the_exact_name(struct ktest *t)
{
	fixture f;
	struct dentry *negative = f.add_negative_in(f.root, "Name");
	// The hash is left at 0, so d_add_ci has to work it out itself before it can find the entry
	// cached under this name.
	struct qstr exact = {0, 4, (const unsigned char *)"Name"};
	struct dentry *looked = d_alloc_name(f.root, "name");
	struct inode *file = f.inode(S_IFREG | 0644);
	KEXPECT(t, d_add_ci(looked, file, &exact) == negative);
	KEXPECT(t, negative->d_inode == file);
	// Found positive: the caller's inode reference goes.
	KEXPECT(t, d_add_ci(looked, igrab(file), &exact) == negative);
	KEXPECT_EQ(t, atomic_read(&file->i_count), 1);
	// These two give back the references returned by the two calls above; the one from adding the
	// entry is dropped at the end.
	dput(negative);
	dput(negative);

	struct qstr missing = {0, 5, (const unsigned char *)"Other"};
	struct dentry *made = d_add_ci(looked, f.inode(S_IFREG | 0644), &missing);
	KEXPECT(t, !IS_ERR(made) && made != looked && !strcmp((const char *)made->d_name.name, "Other"));
	KEXPECT(t, made->d_inode && !d_unhashed(made));
	dput(made);
	dput(looked);
	dput(negative);
}

// A successful check also takes a reference, hence the count of 2 and the extra dput. A wrong
// parent or an unhashed child gives 0 and takes none.
void d_validate_accepts_only_a_hashed_child(struct ktest *t)
{
	fixture f;
	struct dentry *dir = f.add("dir", S_IFDIR | 0755);
	struct dentry *child = f.add_in(dir, "child", S_IFREG | 0644);
	KEXPECT_EQ(t, d_validate(child, f.root), 0);
	KEXPECT_EQ(t, d_validate(child, dir), 1);
	KEXPECT_EQ(t, atomic_read(&child->d_count), 2);
	dput(child);
	// A copy in another cache's object is no entry.
	auto *fake = static_cast<struct dentry *>(kmalloc(sizeof(struct dentry), GFP_KERNEL));
	KEXPECT(t, fake);
	if (fake) {
		memcpy(fake, child, sizeof(*fake));
		KEXPECT_EQ(t, d_validate(fake, dir), 0);
		// The copy is freed as raw memory: a dput would drop parent and inode references that
		// belong to the real entry.
		kfree(fake);
	}
	KEXPECT_EQ(t, d_invalidate(child), 0);
	KEXPECT_EQ(t, d_validate(child, dir), 0);
	dput(child);
	dput(dir);
}

// dentry_unhash takes a reference of its own whether or not it unhashes, so each half needs one
// dput more than the references it took itself.
void dentry_unhash_drops_only_what_the_caller_alone_holds(struct ktest *t)
{
	fixture f;
	struct dentry *alone = f.add("alone", S_IFDIR | 0755);
	dentry_unhash(alone);
	KEXPECT(t, d_unhashed(alone));
	KEXPECT_EQ(t, atomic_read(&alone->d_count), 2);
	dput(alone);
	dput(alone);

	struct dentry *shared = f.add("shared", S_IFDIR | 0755);
	struct dentry *other = dget(shared);
	dentry_unhash(shared);
	KEXPECT(t, !d_unhashed(shared));
	dput(shared);
	dput(other);
	dput(shared);
}

void d_genocide_and_unmount_take_the_whole_tree_down(struct ktest *t)
{
	// The baselines precede the fixture, and the inner block ends before they are compared, so its
	// destructor has run and even the root entry and its inode must be gone.
	int entries = dcache_counters.nr_dentry;
	int inodes = icache_counters.nr_inodes;
	{
		fixture f;
		// Each entry holds a reference for the filesystem, as in-memory
		// trees keep them.
		struct dentry *dir = f.add("dir", S_IFDIR | 0755);
		struct dentry *sub = f.add_in(dir, "sub", S_IFDIR | 0755);
		struct dentry *file = f.add_in(sub, "file", S_IFREG | 0644);
		struct dentry *neg = f.add_negative_in(dir, "neg");
		dput(neg); // unused and cached
		struct dentry *anon = d_alloc_anon(f.inode(S_IFDIR | 0755));
		dput(anon);
		// Drops the filesystem's reference on each positive entry below the root. dir had 3 (its
		// own, sub and neg) and falls to 2, sub falls from 2 to 1 and file from 1 to 0, so the
		// case must not dput them again.
		d_genocide(f.root);
		// What is left are the children's references on their parents.
		KEXPECT_EQ(t, atomic_read(&dir->d_count), 2);
		KEXPECT_EQ(t, atomic_read(&sub->d_count), 1);
		KEXPECT_EQ(t, atomic_read(&file->d_count), 0);
		down_write(&f.sb.s_umount);
		dcache_shrink_for_umount(&f.sb);
		up_write(&f.sb.s_umount);
		// A cleared s_root also tells the fixture's destructor that the root reference is already
		// gone.
		KEXPECT(t, !f.sb.s_root && hlist_empty(&f.sb.s_anon) && list_empty(&f.sb.s_dentry_lru));
		KEXPECT_EQ(t, f.sb.s_nr_dentry_unused, 0);
	}
	KEXPECT_EQ(t, dcache_counters.nr_dentry, entries);
	KEXPECT_EQ(t, icache_counters.nr_inodes, inodes);
}

// The tree /mnt/d/file, and a mount record over it that is its own parent.
struct path_fixture : fixture {
	struct dentry *mnt, *d, *file;
	struct vfsmount top;
	path_fixture()
	{
		mnt = add("mnt", S_IFDIR | 0755);
		d = add_in(mnt, "d", S_IFDIR | 0755);
		file = add_in(d, "file", S_IFREG | 0644);
		memset(&top, 0, sizeof(top));
		top.mnt_root = root;
		// A mount that is its own parent marks the top of the mount tree, which is where a walk
		// towards the root ends.
		top.mnt_parent = &top;
		atomic_set(&top.mnt_count, 1);
	}
	// Runs before the base destructor, so the tree is already unused when that shrinks the cache.
	// A case that gives up an entry early sets the member to null, which dput ignores.
	~path_fixture()
	{
		dput(file);
		dput(d);
		dput(mnt);
	}
};

// buflen counts the terminating zero: "/mnt/d/file" has 11 characters and needs 12.
struct render_case {
	const char *what;
	int buflen;
	const char *want; // null: -ENAMETOOLONG
};

void expect_render(struct ktest *t, const render_case &c, char *got)
{
	if (!c.want)
		KEXPECT_ROW(t, c.what, PTR_ERR(got) == -ENAMETOOLONG);
	else
		KEXPECT_ROW(t, c.what, !IS_ERR(got) && !strcmp(got, c.want));
}

void d_path_renders_from_the_top_and_marks_an_unlinked_file(struct ktest *t)
{
	path_fixture f;
	char buf[64];
	const struct {
		render_case c;
		struct vfsmount *mnt;
		bool file;
	} rows[] = {
		{{"the root", 2, "/"}, nullptr, false},
		{{"the root without room", 1, nullptr}, nullptr, false},
		{{"a file, exactly fitting", 12, "/mnt/d/file"}, nullptr, true},
		{{"a file, one byte short", 11, nullptr}, nullptr, true},
		{{"a file through its mount", 12, "/mnt/d/file"}, &f.top, true},
	};
	for (const auto &r : rows) {
		// The buffer passed is the tail of buf, exactly buflen bytes long, so the row decides how
		// much room there is.
		struct path p = {r.mnt, r.file ? f.file : f.root};
		expect_render(t, r.c, d_path(&p, buf + sizeof(buf) - r.c.buflen, r.c.buflen));
	}

	// Rendered against a root of its own: the rest of the way.
	struct path below = {nullptr, f.d};
	// dcache_render_path is called directly here, so the caller takes dcache_lock. The result lies
	// in the local buffer and can be read after the unlock.
	spin_lock(&dcache_lock);
	char *rel = dcache_render_path(f.file, nullptr, &below, buf, sizeof(buf));
	spin_unlock(&dcache_lock);
	KEXPECT(t, !IS_ERR(rel) && !strcmp(rel, "/file"));

	// Unlinked while open: the name stays, marked.
	struct dentry *open_ref = dget(f.file);
	// open_ref makes this the second holder, so d_delete unhashes the entry but keeps its inode
	// and name. The mark adds 10 characters to the 11 of the path, which with the zero makes 22;
	// the "//deleted" form needs 21.
	d_delete(f.file);
	const render_case deleted[] = {
		{"an unlinked file", 22, "/mnt/d/file (deleted)"},
		{"an unlinked file, one byte short", 21, nullptr},
	};
	struct path p = {nullptr, f.file};
	for (const render_case &c : deleted)
		expect_render(t, c, d_path(&p, buf + sizeof(buf) - c.buflen, c.buflen));
	expect_render(t, {"an unlinked file in its filesystem", 21, "/mnt/d/file//deleted"},
		      dentry_path_in_fs(f.file, buf + sizeof(buf) - 21, 21));
	expect_render(t, {"an unlinked file in its filesystem, one byte short", 20, nullptr},
		      dentry_path_in_fs(f.file, buf + sizeof(buf) - 20, 20));
	dput(open_ref);
	expect_render(t, {"the root in its filesystem", 2, "/"}, dentry_path_in_fs(f.root, buf, 2));
}

char *pseudo_name(struct dentry *dentry, char *buffer, int buflen)
{
	return dcache_dynamic_name(dentry, buffer, buflen, "pipe:[%d]", 42);
}
const struct dentry_operations pseudo_dops = {.d_dname = pseudo_name};

void d_path_takes_a_pseudo_name_from_its_entry(struct ktest *t)
{
	fixture f;
	struct dentry *pipe = f.add("ignored", S_IFIFO | 0600);
	// With d_dname set, the entry's own name and place in the tree are ignored. "pipe:[42]" is 9
	// characters, so 10 bytes fit and 9 do not.
	pipe->d_op = &pseudo_dops;
	char buf[64];
	struct path p = {nullptr, pipe};
	expect_render(t, {"a pseudo name", 10, "pipe:[42]"}, d_path(&p, buf, 10));
	expect_render(t, {"a pseudo name, one byte short", 9, nullptr}, d_path(&p, buf, 9));
	pipe->d_op = nullptr;
	dput(pipe);
}

// The thread's address limit for a scope: raised, kernel buffers stand for
// user memory; at the user limit they are refused.
struct address_limit {
	// The member initialiser runs before the constructor body, so the old limit is recorded before
	// it is overwritten.
	unsigned long saved = current_thread_info()->addr_limit;
	explicit address_limit(unsigned long limit) { current_thread_info()->addr_limit = limit; }
	~address_limit() { current_thread_info()->addr_limit = saved; }
};

// The task's root and working directory for a scope (no references: the
// case holds them).
struct task_paths {
	// The record lives inside this object and current->fs points at it, so the object must stay in
	// scope for as long as the task should see these paths.
	struct fs_struct fs;
	struct fs_struct *saved = current->fs;
	task_paths(struct dentry *root, struct dentry *pwd)
	{
		atomic_set(&fs.count, 1);
		rwlock_init(&fs.lock);
		fs.umask = 0022;
		fs.root = {nullptr, root};
		fs.pwd = {nullptr, pwd};
		current->fs = &fs;
	}
	~task_paths() { current->fs = saved; }
};

void getcwd_fits_the_buffer_and_refuses_a_removed_directory(struct ktest *t)
{
	path_fixture f;
	char buf[64];
	{
		task_paths at_root(f.root, f.root);
		address_limit raised(~0UL);
		// The return value is the length with its zero: 2 for "/" and 7 for "/mnt/d". A buffer of
		// 6 is therefore one byte short and gives -ERANGE.
		KEXPECT_EQ(t, sys_getcwd(as_user{buf}, 2), 2);
		KEXPECT(t, !strcmp(buf, "/"));
	}
	task_paths in_d(f.root, f.d);
	{
		address_limit user(USER_ADDR_LIMIT);
		KEXPECT_EQ(t, sys_getcwd(as_user{buf}, sizeof(buf)), -EFAULT); // a kernel buffer
	}
	address_limit raised(~0UL);
	KEXPECT_EQ(t, sys_getcwd(as_user{buf}, sizeof(buf)), 7);
	KEXPECT(t, !strcmp(buf, "/mnt/d"));
	KEXPECT_EQ(t, sys_getcwd(as_user{buf}, 7), 7);
	KEXPECT_EQ(t, sys_getcwd(as_user{buf}, 6), -ERANGE);

	// rmdir while it is the working directory
	struct dentry *pwd_ref = dget(f.d);
	// The file's reference goes first so that the shrink inside dentry_unhash can free it. The
	// fixture, pwd_ref and dentry_unhash's own reference then make three holders, so the directory
	// stays hashed until d_delete unhashes it. The dput after that returns the reference
	// dentry_unhash took.
	dput(f.file);
	f.file = nullptr;
	dentry_unhash(f.d);
	d_delete(f.d);
	dput(f.d);
	KEXPECT_EQ(t, sys_getcwd(as_user{buf}, sizeof(buf)), -ENOENT);
	dput(pwd_ref);
}

void d_path_stops_at_the_task_root(struct ktest *t)
{
	path_fixture f;
	task_paths chrooted(f.d, f.d);
	char buf[64];
	struct path p = {nullptr, f.file};
	expect_render(t, {"a file below the task root", 6, "/file"}, d_path(&p, buf, 6));
	expect_render(t, {"a file below the task root, one byte short", 5, nullptr}, d_path(&p, buf, 5));
	// The walk up from mnt never meets the task root, which lies below it, so it carries on to the
	// top and gives "/mnt".
	p.dentry = f.mnt; // outside: rendered from the top
	expect_render(t, {"an entry outside the task root", 5, "/mnt"}, d_path(&p, buf, 5));
}

// The path helpers of seq_file render into the free part of the record
// buffer and escape in place; when either runs out of room the buffer is
// marked full, so the record is rendered again in a larger one.
void seq_path_helpers_escape_in_place_or_mark_the_buffer_full(struct ktest *t)
{
	path_fixture f;
	struct dentry *odd = f.add_in(f.d, "a b\n", S_IFREG | 0644);
	char buf[64];
	const char *escaped = "/mnt/d/a\\040b\\012";
	// The raw path has 11 characters and needs 12 bytes; its two escapes add 3 each, giving 17
	// plus the zero. So 18 bytes succeed, 17 hold the path but not its escapes, and 11 cannot even
	// hold the path.
	const struct {
		const char *what;
		size_t room;
		int result;
	} rows[] = {
		{"room for the escaped path", 18, 17},
		{"room for the path but not its escapes", 17, -1},
		{"no room for the path", 11, -1},
		{"a full buffer", 0, -1},
	};
	for (const auto &r : rows) {
		struct seq_file m = {};
		m.buf = buf;
		// The record starts with three bytes already written, so success must append after them
		// and advance count by the result, while failure sets count to size.
		m.count = 3;
		m.size = 3 + r.room;
		memcpy(buf, "ab ", 3);
		struct path p = {nullptr, odd};
		int got = seq_path(&m, &p, " \n");
		bool ok = got == r.result &&
			  (r.result < 0 ? m.count == m.size : m.count == 3 + (size_t)r.result && !memcmp(buf + 3, escaped, 17));
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, count %zu", r.what, got, m.count);
	}

	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	// Below a root of its own: the rest of the way, the root kept.
	struct path p = {nullptr, f.file};
	struct path below = {nullptr, f.d};
	KEXPECT_EQ(t, seq_path_under_root(&m, &p, &below, " "), 0);
	KEXPECT(t, m.count == 5 && !memcmp(buf, "/file", 5));
	KEXPECT(t, below.dentry == f.d);
	// Outside it: from the top, and the root says where the walk ended.
	m.count = 0;
	struct path other = {nullptr, odd};
	KEXPECT_EQ(t, seq_path_under_root(&m, &p, &other, " "), 0);
	KEXPECT(t, m.count == 11 && !memcmp(buf, "/mnt/d/file", 11));
	KEXPECT(t, other.dentry == f.root);
	m.count = m.size;
	KEXPECT_EQ(t, seq_path_under_root(&m, &p, &below, " "), -ENAMETOOLONG);
	// Within its filesystem, whatever the task's root.
	m.count = 0;
	// Only the newline is in the escape set, so the space stays as it is: 10 plain characters and
	// a four-character escape make 14.
	KEXPECT_EQ(t, seq_dentry_path(&m, odd, "\n"), 14);
	KEXPECT(t, !memcmp(buf, "/mnt/d/a b\\012", 14));
	dput(odd);
}

void lookup_dcookie_needs_room_for_the_whole_path(struct ktest *t)
{
	path_fixture f;
	struct dcookie_user *user = dcookie_register();
	KEXPECT(t, user);
	if (!user)
		return;
	struct path p = {&f.top, f.file};
	unsigned long cookie = 0;
	KEXPECT_EQ(t, get_dcookie(&p, &cookie), 0);
	char buf[64];
	{
		address_limit raised(~0UL);
		KEXPECT_EQ(t, sys_lookup_dcookie(cookie, as_user{buf}, 12), 12);
		KEXPECT(t, !strcmp(buf, "/mnt/d/file"));
		KEXPECT_EQ(t, sys_lookup_dcookie(cookie, as_user{buf}, 11), -ERANGE);
	}
	// The cookie holds references on the mount and the entry. Unregistering the last user releases
	// them, which must happen before the fixture goes; the mount count falling back to 1 shows it
	// did.
	dcookie_unregister(user);
	KEXPECT_EQ(t, atomic_read(&f.top.mnt_count), 1);
}

} // namespace


// Samples for the bench suite (kernel/tests/ktest_bench.cpp): d_lookup of a
// hashed child among a few siblings; the reference it takes is dropped
// outside the timed span.
EXTERN_C int vfs_cache_d_lookup_hit_samples(struct ktest *t, u64 *samples, int runs)
{
	fixture f;
	static const char *const names[] = {"bin", "etc", "lib", "usr", "var"};
	struct dentry *kept[5];
	for (int i = 0; i < 5; i++)
		kept[i] = f.add(names[i], S_IFDIR | 0755);
	struct qstr q = {0, 3, (const unsigned char *)"lib"};
	// Hashed once before the loop, so the samples time the lookup and not the hashing.
	q.hash = full_name_hash(q.name, q.len);
	int n = 0;
	for (; n < runs; n++) {
		u64 t0 = rdtsc();
		struct dentry *got = d_lookup(f.root, &q);
		samples[n] = rdtsc() - t0;
		if (got != kept[2]) {
			ktest_fail(t, __FILE__, __LINE__, "lookup gave %p, not %p", got, kept[2]);
			dput(got);
			break;
		}
		dput(got);
	}
	for (struct dentry *d : kept)
		dput(d);
	// The number of samples filled in, which is below runs if a lookup returned the wrong entry.
	return n;
}
// The cases have internal linkage and are reached only through this table, so a new one must be
// listed here as well as written.
KTEST_SUITE(vfs_cache, "vfs_cache", KTEST_LATE,
	    {"d_delete by the only holder leaves a hashed negative entry",
	     d_delete_by_the_only_holder_leaves_a_hashed_negative_entry},
	    {"kswapd inode steals count as its own", kswapd_inode_steals_count_as_its_own},
	    {"dput keeps a hashed entry cached and the shrinker frees it",
	     dput_keeps_a_hashed_entry_cached_and_the_shrinker_frees_it},
	    {"d_invalidate refuses a busy directory", d_invalidate_refuses_a_busy_directory},
	    {"shrink_dcache_parent frees the unused entries below",
	     shrink_dcache_parent_frees_the_unused_entries_below},
	    {"two iget_locked share one inode and the second waits",
	     two_iget_locked_share_one_inode_and_the_second_waits},
	    {"a failing iget5_locked set hashes nothing", failing_iget5_set_hashes_nothing},
	    {"invalidate_inodes reports a referenced inode", invalidate_inodes_reports_a_referenced_inode},
	    {"bad inode operations fail with EIO", bad_inode_operations_fail_with_eio},
	    {"init_special_inode reports a bogus mode", init_special_inode_reports_a_bogus_mode},
	    {"long names get their own buffer", long_names_get_their_own_buffer},
	    {"a dropped entry keeps its forward hash link", a_dropped_entry_keeps_its_forward_hash_link},
	    {"d_move swaps names, parents and buckets", d_move_swaps_names_parents_and_buckets},
	    {"d_move of a negative entry warns and moves", d_move_of_a_negative_entry_warns_and_moves},
	    {"d_alloc_anon gives one disconnected root that a lookup splices",
	     d_alloc_anon_gives_one_disconnected_root_that_a_lookup_splices},
	    {"d_materialise_unique grafts, moves or refuses an alias",
	     d_materialise_unique_grafts_moves_or_refuses_an_alias},
	    {"d_instantiate_unique reuses an alias of the same name",
	     d_instantiate_unique_reuses_an_alias_of_the_same_name},
	    {"d_add_ci binds the exact name", d_add_ci_binds_the_exact_name},
	    {"d_validate accepts only a hashed child", d_validate_accepts_only_a_hashed_child},
	    {"dentry_unhash drops only what the caller alone holds",
	     dentry_unhash_drops_only_what_the_caller_alone_holds},
	    {"d_genocide and unmount take the whole tree down", d_genocide_and_unmount_take_the_whole_tree_down},
	    {"d_path renders from the top and marks an unlinked file",
	     d_path_renders_from_the_top_and_marks_an_unlinked_file},
	    {"d_path takes a pseudo name from its entry", d_path_takes_a_pseudo_name_from_its_entry},
	    {"getcwd fits the buffer and refuses a removed directory",
	     getcwd_fits_the_buffer_and_refuses_a_removed_directory},
	    {"d_path stops at the task root", d_path_stops_at_the_task_root},
	    {"seq_path helpers escape in place or mark the buffer full",
	     seq_path_helpers_escape_in_place_or_mark_the_buffer_full},
	    {"lookup_dcookie needs room for the whole path", lookup_dcookie_needs_room_for_the_whole_path});
