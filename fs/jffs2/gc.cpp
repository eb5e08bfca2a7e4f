// Collection: the live nodes of one block are copied, one a pass, to the
// write position, until the block holds only dirt and goes to be erased.
// Copies keep their versions, so the newest node of anything stays newest;
// a dirent whose directory is in core is written anew, as its newest.
// Passes run in writers short of space and in a thread per mount.
#include "jffs2_fs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Bytes collection copies can still take before a block is won back.
// Under erase_completion_lock.
u64 room_for_copies(struct jffs2_fs_info *c)
{
	u64 room = (u64)(c->nr_free_blocks + c->nr_erasing_blocks) * (c->sector_size - c->cleanmarker_size);
	return room + (c->nextblock ? c->nextblock->free_size : 0);
}

// The block other than skip with the least to copy that the room left
// takes, or null. Under erase_completion_lock.
struct jffs2_block *least_to_copy(struct jffs2_fs_info *c, struct jffs2_block *skip)
{
	const u64 room = room_for_copies(c);
	struct jffs2_block *best = nullptr;
	u32 least = 0;
	struct list_head *lists[] = {&c->erasable_list, &c->very_dirty_list, &c->dirty_list, &c->clean_list};
	for (struct list_head *l : lists) {
		struct list_head *p;
		list_for_each(p, l)
		{
			struct jffs2_block *jeb = list_entry(p, struct jffs2_block, list);
			u32 live = jffs2_gc_live_size(c, jeb);
			if (jeb != skip && live <= room && (!best || live < least)) {
				best = jeb;
				least = live;
			}
		}
	}
	return best;
}

// The tick's choice, unless the room left cannot take its live data: a
// collection that cannot finish stops part way, so the block with the
// least to copy that fits goes first (one whose only live node is its
// clean marker needs none). Under erase_completion_lock.
struct jffs2_block *block_that_fits(struct jffs2_fs_info *c, struct jffs2_block *choice)
{
	if (jffs2_gc_live_size(c, choice) <= room_for_copies(c))
		return choice;
	struct jffs2_block *jeb = least_to_copy(c, nullptr);
	return jeb ? jeb : choice;
}

// The block to collect: the one under way, else the first of the list the
// tick chooses; its wasted space counts as dirt from now on. Under
// erase_completion_lock, which a flush of the write buffer drops.
struct jffs2_block *pick_block(struct jffs2_fs_info *c)
{
	if (c->gcblock)
		return c->gcblock;
	struct list_head *l = jffs2_gc_block_list(c, jiffies);
	if (!l && !list_empty(&c->erasable_pending_wbuf_list)) {
		// Blocks emptied behind the buffer become erasable once it is out.
		spin_unlock(&c->erase_completion_lock);
		(void)jffs2_flush_wbuf_pad(c);
		spin_lock(&c->erase_completion_lock);
		l = c->gcblock ? nullptr : jffs2_gc_block_list(c, jiffies);
	}
	if (c->gcblock || !l)
		return c->gcblock;
	struct jffs2_block *jeb = block_that_fits(c, list_entry(l->next, struct jffs2_block, list));
	list_del(&jeb->list);
	c->gcblock = jeb;
	jeb->gc_node = jeb->first_node;
	c->dirty_size += jeb->wasted_size;
	c->wasted_size -= jeb->wasted_size;
	jeb->dirty_size += jeb->wasted_size;
	jeb->wasted_size = 0;
	return jeb;
}

// The block's collection found no room part way through: it goes back
// to its list for a later pass, which can choose one the room left takes.
// Whether one is there. Under alloc_sem.
bool let_go_of_block(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	spin_guard g(c->erase_completion_lock);
	if (c->gcblock != jeb)
		return true; // emptied meanwhile: on its way to be erased
	c->gcblock = nullptr;
	struct list_head *l = &c->clean_list;
	if (jeb->dirty_size > JFFS2_DIRTY_THRESHOLD)
		l = jeb->dirty_size >= c->sector_size / 2 ? &c->very_dirty_list : &c->dirty_list;
	list_add_tail(&jeb->list, l);
	return least_to_copy(c, jeb) != nullptr;
}

// Nothing to collect: a writer waits for erases under way, else there is
// no space to win. Under erase_completion_lock.
int nothing_to_collect(struct jffs2_fs_info *c)
{
	bool erasing = !list_empty(&c->erase_pending_list) || !list_empty(&c->erasing_list) ||
		       !list_empty(&c->erase_complete_list) || !list_empty(&c->erase_checking_list);
	return erasing ? -EAGAIN : -EIO;
}

struct jffs2_inode_cache *owner_of(struct jffs2_node_ref *ref)
{
	if (!ref->next_in_ino)
		return nullptr;
	struct jffs2_node_ref *r = ref;
	while (r->next_in_ino)
		r = r->next_in_ino;
	return reinterpret_cast<struct jffs2_inode_cache *>(r);
}

// Points whatever in core names the old node at its copy.
void repoint(struct jffs2_fs_info *c, const struct jffs2_unknown_node *n, struct jffs2_node_ref *old,
	     struct jffs2_node_ref *copy)
{
	u32 ino = 0;
	bool dirent = (n->nodetype | JFFS2_ACCURATE_BIT) == JFFS2_NODETYPE_DIRENT;
	if (dirent)
		ino = reinterpret_cast<const struct jffs2_raw_dirent *>(n)->pino;
	else
		ino = reinterpret_cast<const struct jffs2_raw_inode *>(n)->ino;
	struct inode *inode = ilookup(c->os_priv, ino);
	struct jffs2_inode_info *f = inode ? JFFS2_INODE_INFO(inode) : nullptr;
	if (f)
		mutex_lock(&f->sem);
	if (struct jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino)) {
		for (struct jffs2_dirent_entry *fd = dirent ? ic->dents : nullptr; fd; fd = fd->next)
			if (fd->raw == old)
				fd->raw = copy;
	}
	if (f && !dirent) {
		if (f->metadata && f->metadata->raw == old)
			f->metadata->raw = copy;
		for (struct jffs2_node_frag *fr = frag_first(&f->fragtree); fr; fr = frag_next(fr))
			if (fr->node && fr->node->raw == old)
				fr->node->raw = copy;
	}
	if (f)
		mutex_unlock(&f->sem);
	if (inode)
		iput(inode);
}

bool is_deletion_dirent(const struct jffs2_unknown_node *n, u32 len)
{
	auto *rd = reinterpret_cast<const struct jffs2_raw_dirent *>(n);
	return (n->nodetype | JFFS2_ACCURATE_BIT) == JFFS2_NODETYPE_DIRENT && len >= sizeof(*rd) &&
	       sizeof(*rd) + rd->nsize <= len && !rd->ino;
}

// Offsets of the inode's obsolete nodes of len bytes outside block blk, at
// most max of them: flash is read later, without the lock.
u32 obsolete_like(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, u32 len, u32 blk, u32 *out, u32 max)
{
	spin_guard g(c->erase_completion_lock);
	u32 n = 0;
	for (struct jffs2_node_ref *r = ic->nodes; reinterpret_cast<void *>(r) != ic; r = r->next_in_ino) {
		if (!ref_obsolete(r) || ref_offset(r) / c->sector_size == blk || jffs2_ref_totlen(c, nullptr, r) != len)
			continue;
		if (out && n < max)
			out[n] = ref_offset(r);
		n++;
	}
	return n;
}

bool older_name_at(struct jffs2_fs_info *c, u32 ofs, const struct jffs2_raw_dirent *del, u8 *buf)
{
	u32 len = sizeof(*del) + del->nsize;
	int err = jffs2_flash_read(c, ofs, len, buf);
	if (err) {
		printk(KERN_WARNING "jffs2_g_c_deletion_dirent(): Read error (%d) reading obsolete node at %08x\n", err, ofs);
		return false;
	}
	auto *rd = reinterpret_cast<const struct jffs2_raw_dirent *>(buf);
	return rd->magic == JFFS2_MAGIC_BITMASK && (rd->nodetype | JFFS2_ACCURATE_BIT) == JFFS2_NODETYPE_DIRENT &&
	       rd->nsize == del->nsize && rd->ino && rd->name_crc == del->name_crc && !memcmp(rd->name, del->name, rd->nsize);
}

// Where nodes cannot be obsoleted in place, a deletion dirent is needed
// while an older dirent of its name lies unerased in another block: else
// the name would come back at the next mount. Not needed, it can go.
bool deletion_needed(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, struct jffs2_node_ref *ref,
		     const struct jffs2_raw_dirent *del, u32 len)
{
	u32 blk = ref_offset(ref) / c->sector_size;
	u32 n = obsolete_like(c, ic, len, blk, nullptr, 0);
	if (!n)
		return false;
	auto *ofs = static_cast<u32 *>(kmalloc(n * sizeof(u32), GFP_KERNEL));
	auto *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	bool needed = !ofs || !buf; // unsure: keep it
	n = ofs ? obsolete_like(c, ic, len, blk, ofs, n) : 0;
	for (u32 i = 0; buf && !needed && i < n; i++)
		needed = older_name_at(c, ofs[i], del, buf);
	kfree(buf);
	kfree(ofs);
	return needed;
}

// The deletion dirent's entry stays as a placeholder without a node, as an
// in-place unlink leaves it; its node goes.
void drop_deletion(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, struct jffs2_node_ref *ref,
		   const struct jffs2_raw_dirent *del)
{
	struct inode *inode = ilookup(c->os_priv, ic->ino);
	struct jffs2_inode_info *f = inode ? JFFS2_INODE_INFO(inode) : nullptr;
	if (f)
		mutex_lock(&f->sem);
	struct jffs2_dirent_entry *fd = ic->dents;
	while (fd && fd->raw != ref)
		fd = fd->next;
	if (fd)
		fd->raw = nullptr;
	else
		printk(KERN_WARNING "Deletion dirent \"%.*s\" not found in list for ino #%u\n", del->nsize, del->name,
		       ic->ino);
	if (f)
		mutex_unlock(&f->sem);
	if (inode)
		iput(inode);
	jffs2_mark_node_obsolete(c, ref);
}

// A dirent with a target of a directory in core is written anew, with the
// next version, and takes its old entry's place. 1: the directory is not
// in core or does not name the node, so it is copied as it is instead.
int rewrite_dirent(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, struct jffs2_node_ref *ref,
		   const struct jffs2_raw_dirent *old)
{
	struct inode *inode = ilookup(c->os_priv, ic->ino);
	if (!inode)
		return 1;
	struct jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	u32 len = sizeof(*old) + old->nsize, alloclen;
	int err = jffs2_reserve_space_gc(c, len, &alloclen);
	if (err)
		printk(KERN_WARNING "jffs2_reserve_space_gc of %zd bytes for garbage_collect_dirent failed: %d\n",
		       (ssize_t)len, err);
	mutex_lock(&f->sem);
	struct jffs2_dirent_entry *fd = ic->dents;
	while (fd && fd->raw != ref)
		fd = fd->next;
	if (!err && !ref_obsolete(ref) && !fd)
		err = 1;
	if (!err && !ref_obsolete(ref)) {
		struct jffs2_raw_dirent rd = *old;
		rd.version = ++ic->highest_version;
		rd.mctime = inode->i_mtime.tv_sec == inode->i_ctime.tv_sec ? (u32)inode->i_mtime.tv_sec : 0;
		rd.node_crc = jffs2_crc(&rd, 32);
		fd = jffs2_write_dirent(c, f, &rd, old->name, old->nsize, ALLOC_GC);
		if (IS_ERR(fd)) {
			err = (int)PTR_ERR(fd);
			printk(KERN_WARNING "jffs2_write_dirent in garbage_collect_dirent failed: %ld\n", (long)err);
		} else {
			jffs2_add_fd_to_list(c, fd, &ic->dents);
		}
	}
	mutex_unlock(&f->sem);
	iput(inode);
	return err;
}

// Copies the node of ref as it is to the write position. Under alloc_sem.
int copy_node(struct jffs2_fs_info *c, struct jffs2_node_ref *ref)
{
	u32 len = jffs2_ref_totlen(c, nullptr, ref);
	auto *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int err = jffs2_flash_read(c, ref_offset(ref), len, buf);
	auto *n = reinterpret_cast<struct jffs2_unknown_node *>(buf);
	if (!err && (len < sizeof(*n) || n->magic != JFFS2_MAGIC_BITMASK || PAD(n->totlen) != len))
		err = -EIO;
	struct jffs2_inode_cache *ic = owner_of(ref);
	if (!err && n->nodetype == JFFS2_NODETYPE_CLEANMARKER) {
		// A collected block needs no marker: the erase writes a new one.
		kfree(buf);
		jffs2_mark_node_obsolete(c, ref);
		return 0;
	}
	if (!err && ic && ic->state == INO_STATE_CHECKING)
		err = -EAGAIN; // being checked: not now
	auto *rd = reinterpret_cast<const struct jffs2_raw_dirent *>(buf);
	if (!err && ic && !jffs2_can_mark_obsolete(c) && is_deletion_dirent(n, len) &&
	    !deletion_needed(c, ic, ref, rd, len)) {
		drop_deletion(c, ic, ref, rd);
		kfree(buf);
		return 0;
	}
	if (!err && ic && (n->nodetype | JFFS2_ACCURATE_BIT) == JFFS2_NODETYPE_DIRENT && len >= sizeof(*rd) &&
	    sizeof(*rd) + rd->nsize <= len && rd->ino) {
		err = rewrite_dirent(c, ic, ref, rd);
		if (err <= 0) {
			kfree(buf);
			return err;
		}
		err = 0;
	}
	u32 alloclen;
	if (!err)
		err = jffs2_reserve_space_gc(c, len, &alloclen);
	if (!err) {
		u32 ofs = jffs2_write_address(c);
		size_t retlen = 0;
		err = jffs2_flash_write(c, ofs, len, &retlen, buf);
		if (err || retlen != len) {
			printk(KERN_NOTICE "Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n", (ssize_t)len, ofs,
			       err, (ssize_t)retlen);
			if (retlen)
				(void)jffs2_add_physical_node_ref(c, ofs | REF_STALE, PAD((u32)retlen), nullptr);
			err = err ? err : -EIO;
		} else {
			struct jffs2_node_ref *copy = jffs2_add_physical_node_ref(c, ofs | ref_flags(ref), len, ic);
			if (IS_ERR(copy)) {
				err = (int)PTR_ERR(copy);
			} else {
				repoint(c, n, ref, copy);
				jffs2_mark_node_obsolete(c, ref);
			}
		}
	}
	kfree(buf);
	return err;
}

// The node's inode is being built from its nodes: the pass lets go of
// alloc_sem and waits for the inode's state to change, then is done.
bool waited_for_reader(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic)
{
	DEFINE_WAIT(wait);
	prepare_to_wait(&c->inocache_wq, &wait, TASK_UNINTERRUPTIBLE);
	bool reading;
	{
		spin_guard g(c->inocache_lock);
		reading = ic->state == INO_STATE_READING;
	}
	if (reading) {
		mutex_unlock(&c->alloc_sem);
		schedule();
	}
	finish_wait(&c->inocache_wq, &wait);
	return reading;
}

// A pass that claims success but left its node live and the block's dirt
// as it was would be repeated forever: the caller is told there is no space.
bool won_anything(struct jffs2_fs_info *c, struct jffs2_block *jeb, struct jffs2_node_ref *ref, u32 dirty)
{
	spin_guard g(c->erase_completion_lock);
	if (jeb->dirty_size != dirty || ref_obsolete(ref))
		return true;
	printk(KERN_ERR "Error garbage collecting node at %08x!\n", ref_offset(ref));
	return false;
}

} // namespace

extern "C" int jffs2_garbage_collect_pass(struct jffs2_fs_info *c)
{
	mutex_lock(&c->alloc_sem);
	spin_lock(&c->erase_completion_lock);
	struct jffs2_block *jeb = pick_block(c);
	int none = jeb ? 0 : nothing_to_collect(c);
	struct jffs2_node_ref *ref = jeb ? jeb->gc_node : nullptr;
	while (ref && ref_obsolete(ref))
		ref = ref->next_phys;
	if (jeb)
		jeb->gc_node = ref;
	if (jeb && !ref) {
		// Everything in it went obsolete while it waited: erase it.
		c->gcblock = nullptr;
		list_add_tail(&jeb->list, &c->erase_pending_list);
		c->nr_erasing_blocks++;
		jffs2_erase_pending_trigger(c);
	}
	struct jffs2_inode_cache *ic = ref ? owner_of(ref) : nullptr;
	u32 dirty = jeb ? jeb->dirty_size : 0;
	spin_unlock(&c->erase_completion_lock);
	if (ic && waited_for_reader(c, ic))
		return 0;
	int err = !jeb ? none : ref ? copy_node(c, ref) : 0;
	if (err == -ENOSPC && ref)
		err = let_go_of_block(c, jeb) ? 0 : -ENOSPC;
	else if (!err && ref && !won_anything(c, jeb, ref, dirty))
		err = -ENOSPC;
	mutex_unlock(&c->alloc_sem);
	return err;
}

namespace {

// Under erase_completion_lock.
bool thread_should_wake(struct jffs2_fs_info *c)
{
	if (c->unchecked_size)
		return true;
	s64 dirty = (s64)c->dirty_size + c->erasing_size - (s64)c->nr_erasing_blocks * c->sector_size;
	if (c->nr_free_blocks + c->nr_erasing_blocks < c->resv_blocks_gctrigger && dirty > (s64)c->nospc_dirty_size)
		return true;
	u32 n = 0;
	struct list_head *p;
	list_for_each(p, &c->very_dirty_list)
	{
		if (++n >= c->vdirty_blocks_gctrigger)
			return true;
	}
	return false;
}

// Takes what signals came: false once SIGKILL asks the thread to end.
bool handle_signals(void)
{
	while (signal_pending(current)) {
		struct siginfo info;
		int sig = dequeue_signal(current, &current->blocked, &info);
		if (sig == SIGKILL)
			return false;
		if (sig == SIGSTOP) {
			set_current_state(TASK_STOPPED);
			schedule();
		}
		if (sig <= 0)
			break;
	}
	return true;
}

int gc_thread(void *arg)
{
	auto *c = static_cast<struct jffs2_fs_info *>(arg);
	daemonize("jffs2_gcd_mtd%d", c->mtd->index);
	(void)allow_signal(SIGKILL);
	(void)allow_signal(SIGSTOP);
	(void)allow_signal(SIGCONT);
	c->gc_task = current;
	complete(&c->gc_thread_start);
	set_user_nice(current, 10);
	// Passes without a block won back before the thread waits for the next
	// wake-up: on a full device it would otherwise move live data forever.
	const u32 limit = 2 * (c->sector_size / JFFS2_INODE_SIZE + 1);
	u32 budget = limit;
	for (;;) {
		(void)allow_signal(SIGHUP);
		set_current_state(TASK_INTERRUPTIBLE);
		spin_lock(&c->erase_completion_lock);
		bool wake = budget && thread_should_wake(c);
		u32 blocks = c->nr_free_blocks + c->nr_erasing_blocks;
		spin_unlock(&c->erase_completion_lock);
		if (!wake && !signal_pending(current))
			schedule();
		__set_current_state(TASK_RUNNING);
		cond_resched();
		if (signal_pending(current))
			budget = limit;
		if (!handle_signals())
			break;
		(void)disallow_signal(SIGHUP);
		if (!budget)
			continue;
		if (jffs2_garbage_collect_pass(c) == -ENOSPC) {
			printk(KERN_NOTICE "No space for garbage collection. Aborting GC thread\n");
			break;
		}
		spin_lock(&c->erase_completion_lock);
		budget = c->nr_free_blocks + c->nr_erasing_blocks > blocks ? limit : budget - 1;
		spin_unlock(&c->erase_completion_lock);
	}
	spin_lock(&c->erase_completion_lock);
	c->gc_task = nullptr;
	spin_unlock(&c->erase_completion_lock);
	complete_and_exit(&c->gc_thread_exit, 0);
}

} // namespace

extern "C" void jffs2_garbage_collect_trigger(struct jffs2_fs_info *c)
{
	spin_guard g(c->erase_completion_lock);
	if (c->gc_task && thread_should_wake(c))
		(void)send_sig(SIGHUP, c->gc_task, 1);
}

extern "C" int jffs2_start_garbage_collect_thread(struct jffs2_fs_info *c)
{
	init_completion(&c->gc_thread_start);
	init_completion(&c->gc_thread_exit);
	long pid = kernel_thread(gc_thread, c, CLONE_FS | CLONE_FILES);
	if (pid < 0) {
		printk(KERN_WARNING "fork failed for JFFS2 garbage collect thread: %ld\n", -pid);
		complete(&c->gc_thread_exit);
		return (int)pid;
	}
	wait_for_completion(&c->gc_thread_start);
	return 0;
}

extern "C" void jffs2_stop_garbage_collect_thread(struct jffs2_fs_info *c)
{
	bool wait = false;
	{
		spin_guard g(c->erase_completion_lock);
		if (c->gc_task) {
			(void)send_sig(SIGKILL, c->gc_task, 1);
			wait = true;
		}
	}
	if (wait)
		wait_for_completion(&c->gc_thread_exit);
}
