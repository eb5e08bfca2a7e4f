// The in-core records: node references in flash order per block and in a
// chain per inode, the inode cache, directory entry lists and the
// fragment trees of inodes in core.
#include "jffs2_fs.h"
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

struct kmem_cache *node_ref_slab;
struct kmem_cache *node_frag_slab;
struct kmem_cache *full_dnode_slab;
struct kmem_cache *inode_cache_slab;
struct kmem_cache *raw_inode_slab;
struct kmem_cache *raw_dirent_slab;
struct kmem_cache *tmp_dnode_slab;

// An array of references, all empty, its link entry ending the chain.
struct jffs2_node_ref *alloc_refblock(gfp_t gfp)
{
	constexpr size_t size = (JFFS2_REFS_PER_BLOCK + 1) * sizeof(struct jffs2_node_ref);
	auto *refs = static_cast<struct jffs2_node_ref *>(node_ref_slab ? kmem_cache_alloc(node_ref_slab, gfp)
									: kmalloc(size, gfp));
	if (!refs)
		return nullptr;
	for (int i = 0; i < JFFS2_REFS_PER_BLOCK; i++)
		refs[i] = {.next_in_ino = nullptr, .flash_offset = REF_EMPTY_NODE, .unused = 0};
	refs[JFFS2_REFS_PER_BLOCK] = {.next_in_ino = nullptr, .flash_offset = REF_LINK_NODE, .unused = 0};
	return refs;
}

void free_refblock(struct jffs2_node_ref *refs)
{
	if (node_ref_slab)
		kmem_cache_free(node_ref_slab, refs);
	else
		kfree(refs);
}

void *cache_zalloc(struct kmem_cache *s, size_t size)
{
	return s ? kmem_cache_zalloc(s, GFP_KERNEL) : kzalloc(size, GFP_KERNEL);
}

void cache_free(struct kmem_cache *s, void *p)
{
	if (s)
		kmem_cache_free(s, p);
	else
		kfree(p);
}

[[noreturn]] void acct_screwed()
{
	panic("JFFS2: space accounting is screwed");
}

} // namespace

extern "C" int jffs2_create_slab_caches(void)
{
	node_ref_slab = kmem_cache_create("jffs2_refblock", (JFFS2_REFS_PER_BLOCK + 1) * sizeof(struct jffs2_node_ref),
					  0, 0, nullptr);
	node_frag_slab = kmem_cache_create("jffs2_node_frag", sizeof(struct jffs2_node_frag), 0, 0, nullptr);
	full_dnode_slab = kmem_cache_create("jffs2_full_dnode", sizeof(struct jffs2_full_dnode), 0, 0, nullptr);
	inode_cache_slab = kmem_cache_create("jffs2_inode_cache", sizeof(struct jffs2_inode_cache), 0, 0, nullptr);
	raw_inode_slab = kmem_cache_create("jffs2_raw_inode", sizeof(struct jffs2_raw_inode), 0, 0, nullptr);
	raw_dirent_slab = kmem_cache_create("jffs2_raw_dirent", sizeof(struct jffs2_raw_dirent), 0, 0, nullptr);
	tmp_dnode_slab = kmem_cache_create("jffs2_tmp_dnode", sizeof(struct jffs2_tmp_dnode), 0, 0, nullptr);
	if (node_ref_slab && node_frag_slab && full_dnode_slab && inode_cache_slab && raw_inode_slab &&
	    raw_dirent_slab && tmp_dnode_slab)
		return 0;
	jffs2_destroy_slab_caches();
	return -ENOMEM;
}

extern "C" void jffs2_destroy_slab_caches(void)
{
	struct kmem_cache **all[] = {&node_ref_slab, &node_frag_slab, &full_dnode_slab, &inode_cache_slab,
				     &raw_inode_slab, &raw_dirent_slab, &tmp_dnode_slab};
	for (struct kmem_cache **s : all) {
		if (*s)
			kmem_cache_destroy(*s);
		*s = nullptr;
	}
}

extern "C" void jffs2_free_jeb_node_refs(struct jffs2_block *jeb)
{
	// Before its first link a block's arrays hang from last_node alone.
	struct jffs2_node_ref *refs = jeb->first_node ? jeb->first_node : jeb->last_node;
	while (refs) {
		struct jffs2_node_ref *next = refs[JFFS2_REFS_PER_BLOCK].next_in_ino;
		free_refblock(refs);
		refs = next;
	}
	jeb->first_node = jeb->last_node = jeb->gc_node = nullptr;
	jeb->refs_reserved = 0;
}

extern "C" struct jffs2_full_dnode *jffs2_alloc_full_dnode(void)
{
	return static_cast<struct jffs2_full_dnode *>(cache_zalloc(full_dnode_slab, sizeof(struct jffs2_full_dnode)));
}

extern "C" void jffs2_free_full_dnode(struct jffs2_full_dnode *fn) { cache_free(full_dnode_slab, fn); }

extern "C" struct jffs2_inode_cache *jffs2_alloc_inode_cache(void)
{
	return static_cast<struct jffs2_inode_cache *>(cache_zalloc(inode_cache_slab, sizeof(struct jffs2_inode_cache)));
}

// Checks both accounting identities; a mismatch means every later decision
// on space would be wrong, so it stops the system.
extern "C" void jffs2_dbg_acct_sanity_check(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	const char *fn = "__jffs2_dbg_acct_sanity_check_nolock";
	if (jeb && jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_size + jeb->unchecked_size !=
			   c->sector_size) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: eeep, space accounting for block at 0x%08x is screwed.\n",
		       current->pid, fn, jeb->offset);
		printk(KERN_ERR "JFFS2 error: (%d) %s: free %#08x + dirty %#08x + used %#08x + wasted %#08x + unchecked "
				"%#08x != total %#08x.\n",
		       current->pid, fn, jeb->free_size, jeb->dirty_size, jeb->used_size, jeb->wasted_size,
		       jeb->unchecked_size, c->sector_size);
		acct_screwed();
	}
	if (c->used_size + c->dirty_size + c->free_size + c->erasing_size + c->bad_size + c->wasted_size +
		    c->unchecked_size !=
	    c->flash_size) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: eeep, space accounting superblock info is screwed.\n",
		       current->pid, fn);
		printk(KERN_ERR "JFFS2 error: (%d) %s: free %#08x + dirty %#08x + used %#08x + erasing %#08x + bad %#08x "
				"+ wasted %#08x + unchecked %#08x != total %#08x.\n",
		       current->pid, fn, c->free_size, c->dirty_size, c->used_size, c->erasing_size, c->bad_size,
		       c->wasted_size, c->unchecked_size, c->flash_size);
		acct_screwed();
	}
}

namespace {

// Walks from jeb's last reference over n empty entries; where an array is
// missing, hangs *spare there, or returns false with none to hang. Under
// erase_completion_lock.
bool reserve_refs(struct jffs2_block *jeb, u32 n, struct jffs2_node_ref **spare)
{
	struct jffs2_node_ref **p = &jeb->last_node;
	struct jffs2_node_ref *ref = *p;
	if (ref && ref->flash_offset != REF_EMPTY_NODE)
		ref++;
	while (n) {
		if (!ref) {
			if (!*spare)
				return false;
			ref = *p = *spare;
			*spare = nullptr;
		}
		if (ref->flash_offset == REF_LINK_NODE) {
			p = &ref->next_in_ino;
			ref = *p;
			continue;
		}
		n--;
		ref++;
	}
	return true;
}

} // namespace

// Makes sure n empty entries follow jeb's last reference, so that linking
// under erase_completion_lock never allocates.
extern "C" int jffs2_prealloc_raw_node_refs(struct jffs2_fs_info *c, struct jffs2_block *jeb, u32 n)
{
	struct jffs2_node_ref *spare = nullptr;
	for (;;) {
		{
			spin_guard g(c->erase_completion_lock);
			if (reserve_refs(jeb, n, &spare)) {
				// A writer's reservation outlives a flush's smaller one
				// made for the same block before the writer links.
				if (jeb->refs_reserved < n)
					jeb->refs_reserved = n;
				break;
			}
		}
		// Arrays are taken with the lock dropped, one at a time.
		if (!(spare = alloc_refblock(GFP_KERNEL)))
			return -ENOMEM;
	}
	if (spare)
		free_refblock(spare);
	return 0;
}

namespace {

// The entry the next reference of jeb goes into, past the last one and
// any link entries; an array the caller did not preallocate is taken
// here without sleeping. Under erase_completion_lock.
struct jffs2_node_ref *next_empty_ref(struct jffs2_block *jeb)
{
	struct jffs2_node_ref **p = &jeb->last_node;
	struct jffs2_node_ref *ref = *p;
	while (ref && ref->flash_offset != REF_EMPTY_NODE) {
		if (ref->flash_offset == REF_LINK_NODE) {
			p = &ref->next_in_ino;
			ref = *p;
		} else {
			ref++;
		}
	}
	if (!ref)
		ref = *p = alloc_refblock(GFP_ATOMIC);
	return ref;
}

} // namespace

// Links a reference for [ofs, ofs+len) at the end of jeb, which must be
// exactly where the block's free space starts; len leaves free for the
// counter of the reference's state. Called under erase_completion_lock.
extern "C" struct jffs2_node_ref *jffs2_link_node_ref(struct jffs2_fs_info *c, struct jffs2_block *jeb, u32 ofs,
						      u32 len, struct jffs2_inode_cache *ic)
{
	WARN_ON(!jeb->refs_reserved);
	if (jeb->refs_reserved)
		jeb->refs_reserved--;
	struct jffs2_node_ref *ref = next_empty_ref(jeb);
	if (!ref)
		return nullptr;
	u32 at = ofs & ~3u;
	u32 want = jeb->offset + c->sector_size - jeb->free_size;
	if (at != want || len > jeb->free_size) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: Adding new ref %p at (0x%08x-0x%08x) not immediately after "
				"previous (0x%08x-0x%08x)\n",
		       current->pid, "jffs2_link_node_ref", ref, at, at + len,
		       jeb->first_node ? ref_offset(jeb->last_node) : jeb->offset, want);
		panic("JFFS2: node reference out of place");
	}
	ref->flash_offset = ofs;
	if (ic) {
		ref->next_in_ino = ic->nodes;
		ic->nodes = ref;
	} else {
		ref->next_in_ino = nullptr;
	}
	if (!jeb->first_node)
		jeb->first_node = ref;
	jeb->last_node = ref;
	jeb->free_size -= len;
	c->free_size -= len;
	switch (ref_flags(ref)) {
	case REF_UNCHECKED:
		jeb->unchecked_size += len;
		c->unchecked_size += len;
		break;
	case REF_STALE:
		jeb->dirty_size += len;
		c->dirty_size += len;
		break;
	default:
		jeb->used_size += len;
		c->used_size += len;
		break;
	}
	return ref;
}

extern "C" u32 jffs2_ref_totlen(struct jffs2_fs_info *c, struct jffs2_block *jeb, struct jffs2_node_ref *ref)
{
	if (struct jffs2_node_ref *next = ref_next(ref))
		return ref_offset(next) - ref_offset(ref);
	if (!jeb)
		jeb = &c->blocks[ref->flash_offset / c->sector_size];
	if (jeb->last_node != ref) {
		printk(KERN_CRIT "ref %p @0x%08x is not jeb->last_node (%p @0x%08x)\n", ref, ref_offset(ref),
		       jeb->last_node, jeb->last_node ? ref_offset(jeb->last_node) : 0);
		panic("JFFS2: node reference chain broken");
	}
	return jeb->offset + c->sector_size - jeb->free_size - ref_offset(ref);
}

// Counts size bytes at the block's write position as dirty: the last
// reference grows when it is obsolete, else an obsolete one is added.
extern "C" int jffs2_scan_dirty_space(struct jffs2_fs_info *c, struct jffs2_block *jeb, u32 size)
{
	if (!size)
		return 0;
	if (size > jeb->free_size) {
		printk(KERN_CRIT "Dirty space 0x%x larger then free_size 0x%x (wasted 0x%x)\n", size, jeb->free_size,
		       jeb->wasted_size);
		panic("JFFS2: dirty space past the block");
	}
	if (jeb->last_node && ref_obsolete(jeb->last_node)) {
		jeb->free_size -= size;
		c->free_size -= size;
		jeb->dirty_size += size;
		c->dirty_size += size;
		return 0;
	}
	u32 ofs = jeb->offset + c->sector_size - jeb->free_size;
	return jffs2_link_node_ref(c, jeb, ofs | REF_STALE, size, nullptr) ? 0 : -ENOMEM;
}

// Everything of a block waiting for its erase is dirt, as the collector
// and a failed erase leave it: the reserve's test and the collector's
// wake-up take a whole block of dirt out for each block erasing, so free
// space counted there would hide a block of real dirt until the erase
// starts (a deletion right after a mount could fail with ENOSPC).
extern "C" void jffs2_free_space_to_dirt(struct jffs2_fs_info *c, struct jffs2_block *jeb)
{
	c->free_size -= jeb->free_size;
	c->dirty_size += jeb->free_size;
	jeb->dirty_size += jeb->free_size;
	jeb->free_size = 0;
}

extern "C" void jffs2_free_raw_node_refs(struct jffs2_fs_info *c)
{
	for (u32 i = 0; c->blocks && i < c->nr_blocks; i++)
		jffs2_free_jeb_node_refs(&c->blocks[i]);
}

extern "C" struct jffs2_inode_cache *jffs2_get_ino_cache(struct jffs2_fs_info *c, u32 ino)
{
	spin_guard g(c->inocache_lock);
	struct jffs2_inode_cache *ic = c->inocache_list[ino % JFFS2_INOCACHE_HASHSIZE];
	while (ic && ic->ino < ino)
		ic = ic->next;
	return ic && ic->ino == ino ? ic : nullptr;
}

extern "C" void jffs2_add_ino_cache(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic)
{
	spin_guard g(c->inocache_lock);
	if (!ic->ino)
		ic->ino = ++c->highest_ino;
	struct jffs2_inode_cache **prev = &c->inocache_list[ic->ino % JFFS2_INOCACHE_HASHSIZE];
	while (*prev && (*prev)->ino < ic->ino)
		prev = &(*prev)->next;
	ic->next = *prev;
	*prev = ic;
}

namespace {

void free_dirents(struct jffs2_dirent_entry *fd)
{
	while (fd) {
		struct jffs2_dirent_entry *next = fd->next;
		kfree(fd);
		fd = next;
	}
}

} // namespace

extern "C" void jffs2_del_ino_cache(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic)
{
	spin_guard g(c->inocache_lock);
	struct jffs2_inode_cache **prev = &c->inocache_list[ic->ino % JFFS2_INOCACHE_HASHSIZE];
	while (*prev && (*prev)->ino < ic->ino)
		prev = &(*prev)->next;
	if (*prev == ic)
		*prev = ic->next;
	if (ic->state != INO_STATE_CLEARING && ic->state != INO_STATE_READING) {
		free_dirents(ic->dents);
		cache_free(inode_cache_slab, ic);
	}
}

extern "C" void jffs2_set_inocache_state(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, u16 state)
{
	{
		spin_guard g(c->inocache_lock);
		ic->state = state;
	}
	wake_up(&c->inocache_wq);
}

extern "C" void jffs2_free_ino_caches(struct jffs2_fs_info *c)
{
	for (auto &head : c->inocache_list) {
		while (struct jffs2_inode_cache *ic = head) {
			head = ic->next;
			free_dirents(ic->dents);
			cache_free(inode_cache_slab, ic);
		}
	}
}

extern "C" u32 jffs2_name_hash(const char *name, u32 len)
{
	u32 h = 0;
	for (u32 i = 0; i < len; i++) {
		u32 ch = (unsigned char)name[i];
		h = (h + (ch << 4) + (ch >> 4)) * 11;
	}
	return h;
}

extern "C" struct jffs2_dirent_entry *jffs2_alloc_dirent(const char *name, u32 len)
{
	auto *fd = static_cast<struct jffs2_dirent_entry *>(kzalloc(sizeof(struct jffs2_dirent_entry) + len + 1,
								      GFP_KERNEL));
	if (!fd)
		return nullptr;
	memcpy(fd->name, name, len);
	fd->name[len] = 0;
	fd->nsize = (u8)len;
	fd->nhash = jffs2_name_hash(name, len);
	return fd;
}

// Files fd by name hash; of two entries for one name the older version's
// node is obsolete and its entry freed.
extern "C" void jffs2_add_fd_to_list(struct jffs2_fs_info *c, struct jffs2_dirent_entry *fd,
				     struct jffs2_dirent_entry **list)
{
	while (*list && (*list)->nhash <= fd->nhash) {
		struct jffs2_dirent_entry *old = *list;
		if (old->nhash == fd->nhash && old->nsize == fd->nsize && !memcmp(old->name, fd->name, fd->nsize)) {
			if (fd->version < old->version) {
				jffs2_mark_node_obsolete(c, fd->raw);
				kfree(fd);
			} else {
				fd->next = old->next;
				if (old->raw)
					jffs2_mark_node_obsolete(c, old->raw);
				kfree(old);
				*list = fd;
			}
			return;
		}
		list = &old->next;
	}
	fd->next = *list;
	*list = fd;
}

namespace {

struct jffs2_node_frag *new_fragment(struct jffs2_full_dnode *fn, u32 ofs, u32 size)
{
	auto *f = static_cast<struct jffs2_node_frag *>(cache_zalloc(node_frag_slab, sizeof(struct jffs2_node_frag)));
	if (!f) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: cannot allocate a jffs2_node_frag object\n", current->pid,
		       "new_fragment");
		return nullptr;
	}
	f->ofs = ofs;
	f->size = size;
	f->node = fn;
	if (fn)
		fn->frags++;
	return f;
}

void mark_ref_normal(struct jffs2_full_dnode *fn)
{
	if (fn && fn->raw && !ref_obsolete(fn->raw))
		fn->raw->flash_offset = ref_offset(fn->raw) | REF_IN_USE;
}

// Links f into the tree keyed by offset; an offset already present means
// the tree's non-overlap invariant broke.
void fragtree_insert(struct rb_root *root, struct jffs2_node_frag *f)
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		auto *b = rb_entry(parent, struct jffs2_node_frag, rb);
		if (f->ofs > b->ofs)
			link = &parent->rb_right;
		else if (f->ofs < b->ofs)
			link = &parent->rb_left;
		else {
			printk(KERN_ERR "JFFS2 error: (%d) %s: duplicate frag at %08x (%p,%p)\n", current->pid,
			       "jffs2_fragtree_insert", f->ofs, f, b);
			panic("JFFS2: duplicate fragment");
		}
	}
	rb_link_node(&f->rb, parent, link);
	rb_insert_color(&f->rb, root);
}

void obsolete_frag(struct jffs2_fs_info *c, struct jffs2_node_frag *f)
{
	if (f->node) {
		if (!--f->node->frags) {
			jffs2_mark_node_obsolete(c, f->node->raw);
			jffs2_free_full_dnode(f->node);
		} else {
			mark_ref_normal(f->node);
		}
	}
	cache_free(node_frag_slab, f);
}

// Steps 2 and 3 of an insertion: the new fragment starts at or past the
// end of everything before it. Returns true when it was placed.
int insert_after_end(struct rb_root *root, struct jffs2_node_frag *newfrag, struct jffs2_node_frag *prev)
{
	u32 prev_end = prev ? prev->ofs + prev->size : 0;
	if (prev_end && (prev_end - 1) >> 12 == newfrag->ofs >> 12) {
		mark_ref_normal(prev->node);
		mark_ref_normal(newfrag->node);
	}
	if (prev_end < newfrag->ofs) {
		struct jffs2_node_frag *hole = new_fragment(nullptr, prev_end, newfrag->ofs - prev_end);
		if (!hole)
			return -ENOMEM;
		fragtree_insert(root, hole);
	}
	fragtree_insert(root, newfrag);
	return 0;
}

// Places newfrag over the fragments it overlaps, cutting or dropping them.
int insert_overlapping(struct jffs2_fs_info *c, struct rb_root *root, struct jffs2_node_frag *newfrag,
		       struct jffs2_node_frag *cur)
{
	u32 nend = newfrag->ofs + newfrag->size;
	if (cur->ofs < newfrag->ofs) {
		mark_ref_normal(cur->node);
		mark_ref_normal(newfrag->node);
		if (cur->ofs + cur->size > nend) {
			struct jffs2_node_frag *tail = new_fragment(cur->node, nend, cur->ofs + cur->size - nend);
			if (!tail)
				return -ENOMEM;
			cur->size = newfrag->ofs - cur->ofs;
			fragtree_insert(root, newfrag);
			fragtree_insert(root, tail);
			return 0;
		}
		cur->size = newfrag->ofs - cur->ofs;
		fragtree_insert(root, newfrag);
	} else {
		rb_replace_node(&cur->rb, &newfrag->rb, root);
		if (cur->ofs + cur->size <= nend) {
			obsolete_frag(c, cur);
		} else {
			cur->size = cur->ofs + cur->size - nend;
			cur->ofs = nend;
			fragtree_insert(root, cur);
			return 0;
		}
	}
	while (struct jffs2_node_frag *next = frag_next(newfrag)) {
		if (next->ofs + next->size > nend) {
			if (next->ofs < nend) {
				next->size -= nend - next->ofs;
				next->ofs = nend;
				mark_ref_normal(next->node);
				mark_ref_normal(newfrag->node);
			}
			break;
		}
		rb_erase(&next->rb, root);
		obsolete_frag(c, next);
	}
	return 0;
}

} // namespace

extern "C" struct jffs2_node_frag *frag_first(struct rb_root *root)
{
	struct rb_node *n = rb_first(root);
	return n ? rb_entry(n, struct jffs2_node_frag, rb) : nullptr;
}

extern "C" struct jffs2_node_frag *frag_last(struct rb_root *root)
{
	struct rb_node *n = rb_last(root);
	return n ? rb_entry(n, struct jffs2_node_frag, rb) : nullptr;
}

extern "C" struct jffs2_node_frag *frag_next(struct jffs2_node_frag *f)
{
	struct rb_node *n = rb_next(&f->rb);
	return n ? rb_entry(n, struct jffs2_node_frag, rb) : nullptr;
}

extern "C" struct jffs2_node_frag *frag_prev(struct jffs2_node_frag *f)
{
	struct rb_node *n = rb_prev(&f->rb);
	return n ? rb_entry(n, struct jffs2_node_frag, rb) : nullptr;
}

extern "C" struct jffs2_node_frag *jffs2_lookup_node_frag(struct rb_root *fragtree, u32 offset)
{
	struct jffs2_node_frag *prev = nullptr;
	for (struct rb_node *n = fragtree->rb_node; n;) {
		auto *f = rb_entry(n, struct jffs2_node_frag, rb);
		if (f->ofs + f->size <= offset) {
			if (!prev || prev->ofs < f->ofs)
				prev = f;
			n = n->rb_right;
		} else if (f->ofs > offset) {
			n = n->rb_left;
		} else {
			return f;
		}
	}
	return prev;
}

extern "C" int jffs2_add_full_dnode_to_inode(struct jffs2_fs_info *c, struct jffs2_inode_info *f,
					     struct jffs2_full_dnode *fn)
{
	if (!fn->size)
		return 0;
	struct jffs2_node_frag *newfrag = new_fragment(fn, fn->ofs, fn->size);
	if (!newfrag)
		return -ENOMEM;
	struct jffs2_node_frag *cur = jffs2_lookup_node_frag(&f->fragtree, fn->ofs);
	int err = !cur || cur->ofs + cur->size <= fn->ofs ? insert_after_end(&f->fragtree, newfrag, cur)
							  : insert_overlapping(c, &f->fragtree, newfrag, cur);
	if (err) {
		fn->frags--;
		cache_free(node_frag_slab, newfrag);
		return err;
	}
	if (fn->ofs & 4095) {
		if (struct jffs2_node_frag *prev = frag_prev(newfrag)) {
			mark_ref_normal(fn);
			mark_ref_normal(prev->node);
		}
	}
	if ((fn->ofs + fn->size) & 4095) {
		if (struct jffs2_node_frag *next = frag_next(newfrag)) {
			mark_ref_normal(fn);
			mark_ref_normal(next->node);
		}
	}
	return 0;
}

extern "C" u32 jffs2_truncate_fragtree(struct jffs2_fs_info *c, struct rb_root *list, u32 size)
{
	struct jffs2_node_frag *frag = jffs2_lookup_node_frag(list, size);
	// Everything at or past size goes; a fragment crossing it is cut.
	if (frag && frag->ofs != size) {
		if (frag->ofs + frag->size > size)
			frag->size = size - frag->ofs;
		frag = frag_next(frag);
	}
	while (frag && frag->ofs >= size) {
		struct jffs2_node_frag *next = frag_next(frag);
		rb_erase(&frag->rb, list);
		obsolete_frag(c, frag);
		frag = next;
	}
	struct jffs2_node_frag *last = frag_last(list);
	if (!size || !last)
		return 0;
	if (last->ofs + last->size < size)
		return last->ofs + last->size;
	if (last->node && !(last->ofs & 4095) && last->node->raw && !ref_obsolete(last->node->raw))
		last->node->raw->flash_offset = ref_offset(last->node->raw) | REF_PRISTINE;
	return size;
}

namespace {

void kill_frags(struct rb_node *n, struct jffs2_fs_info *c)
{
	if (!n)
		return;
	kill_frags(n->rb_left, c);
	kill_frags(n->rb_right, c);
	auto *f = rb_entry(n, struct jffs2_node_frag, rb);
	if (f->node && !--f->node->frags) {
		if (c)
			jffs2_mark_node_obsolete(c, f->node->raw);
		jffs2_free_full_dnode(f->node);
	}
	cache_free(node_frag_slab, f);
}

} // namespace

extern "C" void jffs2_kill_fragtree(struct rb_root *root, struct jffs2_fs_info *c)
{
	kill_frags(root->rb_node, c);
	root->rb_node = nullptr;
}
