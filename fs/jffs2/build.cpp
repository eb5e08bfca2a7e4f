// Mounting: the block array and lists, the scan, then link counts from
// the names that won, unlinked inodes dropped, and the reserve levels.
#include "jffs2_fs.h"
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>

namespace {

// One for the file system type, shared by every mount.
u32 pseudo_random;

template <typename F> void for_each_ic(struct jffs2_fs_info *c, F f)
{
	for (auto *head : c->inocache_list)
		for (struct jffs2_inode_cache *ic = head, *next; ic; ic = next) {
			next = ic->next;
			f(ic);
		}
}

// Pass 1: every name with a target counts a link of it; a name whose
// target has no node at all is dropped.
void count_links(struct jffs2_fs_info *c, struct jffs2_inode_cache *dir)
{
	for (struct jffs2_dirent_entry **pp = &dir->dents; *pp;) {
		struct jffs2_dirent_entry *fd = *pp;
		if (!fd->ino) {
			pp = &fd->next;
			continue;
		}
		struct jffs2_inode_cache *child = jffs2_get_ino_cache(c, fd->ino);
		if (!child) {
			jffs2_mark_node_obsolete(c, fd->raw);
			*pp = fd->next;
			kfree(fd);
			continue;
		}
		if (fd->type == (S_IFDIR >> 12) && child->pino) {
			printk(KERN_ERR "JFFS2 error: (%d) %s: child dir \"%s\" (ino #%u) of dir ino #%u appears to be a "
					"hard link\n",
			       current->pid, "jffs2_build_inode_pass1", fd->name, fd->ino, dir->ino);
		} else {
			if (fd->type == (S_IFDIR >> 12))
				child->pino = dir->ino;
			child->pino_nlink++;
		}
		pp = &fd->next;
	}
}

// Pass 2: an inode no name reaches is gone; its nodes are obsolete and
// its own names no longer count. Returns whether it removed one.
bool drop_unlinked(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic)
{
	if (ic->pino_nlink || ic->ino == 1)
		return false;
	struct jffs2_node_ref *r = ic->nodes;
	while (reinterpret_cast<void *>(r) != ic) {
		struct jffs2_node_ref *next = r->next_in_ino;
		jffs2_mark_node_obsolete(c, r);
		r->next_in_ino = nullptr;
		r = next;
	}
	ic->nodes = reinterpret_cast<struct jffs2_node_ref *>(ic);
	for (struct jffs2_dirent_entry *fd = ic->dents; fd; fd = fd->next) {
		if (!fd->ino)
			continue;
		jffs2_mark_node_obsolete(c, fd->raw);
		if (struct jffs2_inode_cache *child = jffs2_get_ino_cache(c, fd->ino))
			child->pino_nlink = fd->type == (S_IFDIR >> 12) || !child->pino_nlink ? 0 : child->pino_nlink - 1;
	}
	jffs2_del_ino_cache(c, ic);
	return true;
}

// An entry with nothing unchecked (a directory whose inode nodes are all
// gone) is checked already: the collector's check phase, which ends with
// the unchecked space, might never reach it, and collection must not meet
// an entry still unchecked.
void mark_checked_if_nothing_unchecked(struct jffs2_inode_cache *ic)
{
	for (struct jffs2_node_ref *r = ic->nodes; reinterpret_cast<void *>(r) != ic; r = r->next_in_ino)
		if (ref_flags(r) == REF_UNCHECKED)
			return;
	ic->state = INO_STATE_CHECKEDABSENT;
}

void init_lists(struct jffs2_fs_info *c)
{
	struct list_head *all[] = {&c->clean_list, &c->very_dirty_list, &c->dirty_list, &c->erasable_list,
				   &c->erasable_pending_wbuf_list, &c->erasing_list, &c->erase_checking_list,
				   &c->erase_pending_list, &c->erase_complete_list, &c->free_list, &c->bad_list,
				   &c->bad_used_list};
	for (struct list_head *l : all)
		INIT_LIST_HEAD(l);
}

int alloc_blocks(struct jffs2_fs_info *c)
{
	c->nr_blocks = c->flash_size / c->sector_size;
	size_t size = sizeof(struct jffs2_block) * c->nr_blocks;
	c->blocks = static_cast<struct jffs2_block *>(size > 128 * 1024 ? vmalloc(size) : kmalloc(size, GFP_KERNEL));
	if (!c->blocks)
		return -ENOMEM;
	memset(c->blocks, 0, size);
	for (u32 i = 0; i < c->nr_blocks; i++) {
		INIT_LIST_HEAD(&c->blocks[i].list);
		c->blocks[i].offset = i * c->sector_size;
		c->blocks[i].free_size = c->sector_size;
	}
	c->free_size = c->flash_size;
	return 0;
}

// The list then starts right after its (r + 1)-th block.
void rotate_list(struct list_head *head, u32 value)
{
	u32 n = 0;
	for (struct list_head *p = head->next; p != head; p = p->next)
		n++;
	if (!n)
		return;
	struct list_head *p = head->next;
	for (u32 r = value % n; r; r--)
		p = p->next;
	list_del(head);
	list_add(head, p);
}

} // namespace

extern "C" void jffs2_stir_pseudo_random(u32 version)
{
	__atomic_fetch_add(&pseudo_random, version, __ATOMIC_RELAXED);
}

extern "C" u32 jffs2_pseudo_random_value(void)
{
	return __atomic_load_n(&pseudo_random, __ATOMIC_RELAXED);
}

extern "C" void jffs2_free_blocks(struct jffs2_fs_info *c)
{
	if (!c->blocks)
		return;
	jffs2_free_raw_node_refs(c);
	if (sizeof(struct jffs2_block) * c->nr_blocks > 128 * 1024)
		vfree(c->blocks);
	else
		kfree(c->blocks);
	c->blocks = nullptr;
}

extern "C" int jffs2_do_mount_fs(struct jffs2_fs_info *c)
{
	init_lists(c);
	if (int err = alloc_blocks(c); err)
		return err;
	c->highest_ino = 1;
	c->flags |= JFFS2_SB_FLAG_SCANNING;
	int err = jffs2_scan_medium(c);
	c->flags &= ~JFFS2_SB_FLAG_SCANNING;
	if (err) {
		jffs2_free_ino_caches(c);
		jffs2_free_blocks(c);
		return err == -ENOMEM ? err : -EIO;
	}
	c->flags |= JFFS2_SB_FLAG_BUILDING;
	for_each_ic(c, [c](struct jffs2_inode_cache *ic) { count_links(c, ic); });
	// No name reaches the root, yet it is never unlinked.
	if (struct jffs2_inode_cache *root = jffs2_get_ino_cache(c, 1))
		root->pino_nlink = 1;
	for (bool again = true; again;) {
		again = false;
		for_each_ic(c, [c, &again](struct jffs2_inode_cache *ic) { again |= drop_unlinked(c, ic); });
	}
	for_each_ic(c, mark_checked_if_nothing_unchecked);
	c->flags &= ~JFFS2_SB_FLAG_BUILDING;
	u32 value = jffs2_pseudo_random_value();
	struct list_head *rotated[] = {&c->clean_list, &c->very_dirty_list, &c->dirty_list,
				       &c->erasable_list, &c->erase_pending_list, &c->free_list};
	for (struct list_head *l : rotated)
		rotate_list(l, value);
	// Inode nodes stay unchecked: the collector's first passes check them,
	// and what newer nodes cover becomes dirt then.
	c->checked_ino = 1;
	jffs2_calc_trigger_levels(c);
	return 0;
}
