// Bringing an inode into core: its nodes read back from flash, data nodes
// laid into the fragment tree from the oldest version up, the newest
// metadata node kept, and the latest node's attributes returned.
#include "jffs2_fs.h"
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/mtd.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/sort.h>
#include <quarn/stat.h>
#include <quarn/string.h>

namespace {

struct node_set {
	struct jffs2_tmp_dnode *tn;
	u32 count, cap;
	struct jffs2_full_dnode *metadata;
	u32 mdata_ver;
	u32 latest_ofs, latest_ver;
	bool have_latest;
	u32 dirent_ofs, dirent_ver; // the newest name with a target
};

// Reads len bytes of a node of the inode's chain: a failed or short read
// fails the inode, each with its own report.
int read_node_bytes(struct jffs2_fs_info *c, u32 ofs, size_t len, void *buf)
{
	size_t got = 0;
	int err = jffs2_io_read(&c->io, ofs, len, &got, static_cast<u8 *>(buf));
	if (err == -EUCLEAN)
		err = 0;
	if (err) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: can not read %d bytes from 0x%08x, error code: %d.\n", current->pid,
		       "jffs2_get_inode_nodes", (int)len, ofs, err);
		return err;
	}
	if (got != len) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: short read at %#08x: %zu instead of %d.\n", current->pid,
		       "jffs2_get_inode_nodes", ofs, got, (int)len);
		return -EIO;
	}
	return 0;
}

int cmp_version(const void *a, const void *b)
{
	u32 va = static_cast<const struct jffs2_tmp_dnode *>(a)->version, vb = static_cast<const struct jffs2_tmp_dnode *>(b)->version;
	return va < vb ? -1 : va > vb;
}

int push_tn(struct node_set *ns, struct jffs2_full_dnode *fn, const struct jffs2_raw_inode *ri)
{
	if (ns->count == ns->cap) {
		u32 cap = ns->cap ? ns->cap * 2 : 16;
		size_t size = sizeof(struct jffs2_tmp_dnode) * cap;
		auto *n = static_cast<struct jffs2_tmp_dnode *>(kmalloc(size, GFP_KERNEL));
		if (!n) {
			printk(KERN_ERR "JFFS2 error: (%d) %s: failed to allocate tn (%zu bytes).\n", current->pid,
			       "read_dnode", size);
			return -ENOMEM;
		}
		if (ns->tn)
			memcpy(n, ns->tn, sizeof(struct jffs2_tmp_dnode) * ns->count);
		kfree(ns->tn);
		ns->tn = n;
		ns->cap = cap;
	}
	ns->tn[ns->count++] = {fn, ri->version, ri->data_crc, ri->csize};
	return 0;
}

void note_latest(struct node_set *ns, u32 ofs, u32 version)
{
	if (!ns->have_latest || version > ns->latest_ver) {
		ns->have_latest = true;
		ns->latest_ofs = ofs;
		ns->latest_ver = version;
	}
}

// The node's data matched its CRC: its space moves from unchecked to used.
void mark_checked(struct jffs2_fs_info *c, struct jffs2_node_ref *ref)
{
	struct jffs2_block *jeb = &c->blocks[ref_offset(ref) / c->sector_size];
	spin_guard g(c->erase_completion_lock);
	if (ref_flags(ref) != REF_UNCHECKED)
		return;
	u32 len = jffs2_ref_totlen(c, jeb, ref);
	jeb->unchecked_size -= len;
	c->unchecked_size -= len;
	jeb->used_size += len;
	c->used_size += len;
	ref->flash_offset = ref_offset(ref) | REF_PRISTINE;
}

// One inode node: a data node joins the set, a metadata node replaces an
// older one.
int read_dnode_ref(struct jffs2_fs_info *c, struct jffs2_node_ref *ref, struct node_set *ns)
{
	struct jffs2_raw_inode ri;
	u32 ofs = ref_offset(ref);
	if (int err = read_node_bytes(c, ofs, sizeof(ri), &ri); err)
		return err;
	if (jffs2_crc(&ri, 60) != ri.node_crc) {
		printk(KERN_NOTICE "JFFS2 notice: (%d) %s: node CRC failed on dnode at %#08x: read %#08x, calculated %#08x\n",
		       current->pid, "read_dnode", ofs, ri.node_crc, jffs2_crc(&ri, 60));
		jffs2_mark_node_obsolete(c, ref);
		return 0;
	}
	if (jffs2_check_inode(&ri) != JFFS2_NODE_OK || ri.offset > ri.isize) {
		printk(KERN_WARNING "JFFS2 warning: (%d) %s: inode node header CRC is corrupted at %#08x\n", current->pid,
		       "read_dnode", ofs);
		jffs2_mark_node_obsolete(c, ref);
		return 0;
	}
	// Without stored data there is nothing to check later.
	if (!ri.csize && ref_flags(ref) == REF_UNCHECKED) {
		if (jffs2_crc(&ri, 0) != ri.data_crc) {
			printk(KERN_NOTICE "JFFS2 notice: (%d) %s: wrong data CRC in data node at 0x%08x: read %#08x, "
					   "calculated %#08x.\n",
			       current->pid, "check_node_data", ofs, ri.data_crc, jffs2_crc(&ri, 0));
			jffs2_mark_node_obsolete(c, ref);
			return 0;
		}
		mark_checked(c, ref);
	}
	struct jffs2_full_dnode *fn = jffs2_alloc_full_dnode();
	if (!fn) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: alloc fn failed\n", current->pid, "read_dnode");
		return -ENOMEM;
	}
	fn->raw = ref;
	fn->ofs = ri.offset;
	fn->size = ri.compr == JFFS2_COMPR_ZERO && !ri.dsize ? ri.csize : ri.dsize;
	// A data node counts as the latest only once its data has checked.
	if (fn->size)
		return push_tn(ns, fn, &ri);
	note_latest(ns, ofs, ri.version);
	if (ns->metadata && ri.version < ns->mdata_ver) {
		jffs2_mark_node_obsolete(c, ref);
		jffs2_free_full_dnode(fn);
		return 0;
	}
	if (ns->metadata) {
		jffs2_mark_node_obsolete(c, ns->metadata->raw);
		jffs2_free_full_dnode(ns->metadata);
	}
	ns->metadata = fn;
	ns->mdata_ver = ri.version;
	return 0;
}

// A name of the directory: the newest one with a target dates the
// directory. The names themselves stay with the inode cache entry.
int read_direntry(struct jffs2_fs_info *c, struct jffs2_node_ref *ref, struct node_set *ns)
{
	struct jffs2_raw_dirent rd;
	u32 ofs = ref_offset(ref);
	if (int err = read_node_bytes(c, ofs, sizeof(rd), &rd); err)
		return err;
	// The scan has judged the names it linked; one it has not is judged here.
	if (ref_flags(ref) == REF_UNCHECKED) {
		if (u32 crc = jffs2_crc(&rd, 32); crc != rd.node_crc) {
			printk(KERN_NOTICE "JFFS2 notice: (%d) %s: header CRC failed on dirent node at %#08x: read %#08x, "
					   "calculated %#08x\n",
			       current->pid, "read_direntry", ofs, rd.node_crc, crc);
			jffs2_mark_node_obsolete(c, ref);
			return 0;
		}
		if (JFFS2_DIRENT_SIZE + (u32)rd.nsize > rd.totlen) {
			printk(KERN_ERR "JFFS2 error: (%d) %s: illegal nsize in node at %#08x: nsize %#02x, totlen %#04x\n",
			       current->pid, "read_direntry", ofs, rd.nsize, rd.totlen);
			jffs2_mark_node_obsolete(c, ref);
			return 0;
		}
		mark_checked(c, ref);
	}
	if (rd.ino && rd.version >= ns->dirent_ver) {
		ns->dirent_ver = rd.version;
		ns->dirent_ofs = ofs;
	}
	return 0;
}

// A node of another type in the inode's chain, by its compatibility class.
int read_unknown(struct jffs2_fs_info *c, struct jffs2_node_ref *ref, const struct jffs2_unknown_node *n)
{
	const char *fn = "read_unknown";
	u32 ofs = ref_offset(ref);
	if (ref_flags(ref) == REF_UNCHECKED) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: REF_UNCHECKED but unknown node at %#08x\n", current->pid, fn, ofs);
		printk(KERN_ERR "JFFS2 error: (%d) %s: Node is {%04x,%04x,%08x,%08x}. Please report this error.\n",
		       current->pid, fn, n->magic, n->nodetype, n->totlen, n->hdr_crc);
	}
	u16 type = n->nodetype | JFFS2_ACCURATE_BIT;
	switch (type & JFFS2_COMPAT_MASK) {
	case JFFS2_FEATURE_INCOMPAT:
		printk(KERN_ERR "JFFS2 error: (%d) %s: unknown INCOMPAT nodetype %#04X at %#08x\n", current->pid, fn, type,
		       ofs);
		return -EINVAL;
	case JFFS2_FEATURE_ROCOMPAT:
		printk(KERN_ERR "JFFS2 error: (%d) %s: unknown ROCOMPAT nodetype %#04X at %#08x\n", current->pid, fn, type,
		       ofs);
		return 0;
	case JFFS2_FEATURE_RWCOMPAT_COPY:
		printk(KERN_NOTICE "JFFS2 notice: (%d) %s: unknown RWCOMPAT_COPY nodetype %#04X at %#08x\n", current->pid,
		       fn, type, ofs);
		return 0;
	}
	printk(KERN_NOTICE "JFFS2 notice: (%d) %s: unknown RWCOMPAT_DELETE nodetype %#04X at %#08x\n", current->pid, fn,
	       type, ofs);
	jffs2_mark_node_obsolete(c, ref);
	return 0;
}

int collect_nodes(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, struct node_set *ns)
{
	u32 valid = 0;
	// Obsoleting a node in place takes it out of the chain: the next one is
	// taken first.
	for (struct jffs2_node_ref *ref = ic->nodes, *next; reinterpret_cast<void *>(ref) != ic; ref = next) {
		next = ref->next_in_ino;
		if (ref_obsolete(ref))
			continue;
		struct jffs2_unknown_node n;
		if (int err = read_node_bytes(c, ref_offset(ref), sizeof(n), &n); err)
			return err;
		if (n.magic != JFFS2_MAGIC_BITMASK) {
			printk(KERN_NOTICE "JFFS2 notice: (%d) %s: Wrong magic bitmask 0x%04x in node header at %#08x.\n",
			       current->pid, "jffs2_get_inode_nodes", n.magic, ref_offset(ref));
			jffs2_mark_node_obsolete(c, ref);
			continue;
		}
		if (jffs2_header_crc(&n) != n.hdr_crc) {
			printk(KERN_NOTICE "JFFS2 notice: (%d) %s: Node header CRC failed at %#08x. {%04x,%04x,%08x,%08x}\n",
			       current->pid, "jffs2_get_inode_nodes", ref_offset(ref), n.magic, n.nodetype, n.totlen,
			       n.hdr_crc);
			jffs2_mark_node_obsolete(c, ref);
			continue;
		}
		u16 type = n.nodetype | JFFS2_ACCURATE_BIT;
		int err = type == JFFS2_NODETYPE_INODE	  ? read_dnode_ref(c, ref, ns)
			  : type == JFFS2_NODETYPE_DIRENT ? read_direntry(c, ref, ns)
							  : read_unknown(c, ref, &n);
		if (err)
			return err;
		if (!ref_obsolete(ref))
			valid++;
	}
	if (!valid && ic->ino != 1) {
		printk(KERN_WARNING "JFFS2 warning: (%d) %s: Eep. No valid nodes for ino #%u.\n", current->pid,
		       "jffs2_get_inode_nodes", ic->ino);
		return -EIO;
	}
	return 0;
}

// The CRC of a node's data, read in place when the device maps it (not
// through a write buffer, which may hold bytes the flash lacks yet).
int node_data_crc(struct jffs2_fs_info *c, u32 ofs, u32 len, u32 *crc)
{
	struct mtd_device *mtd = c->mtd;
	if (len && mtd->direct_map && !c->io.wbuf_pagesize) {
		void *virt = nullptr;
		size_t got = 0;
		int err = mtd->direct_map(mtd, ofs, len, &got, &virt, nullptr);
		if (!err && got == len) {
			*crc = jffs2_crc(virt, len);
			mtd->direct_unmap(mtd, ofs, got);
			return 0;
		}
		if (err) {
			printk(KERN_WARNING "JFFS2 warning: (%d) %s: MTD point failed: error code %d.\n", current->pid,
			       "check_node_data", err);
		} else {
			printk(KERN_WARNING "JFFS2 warning: (%d) %s: MTD point returned len too short: %zu instead of %u.\n",
			       current->pid, "check_node_data", got, len);
			if (got)
				mtd->direct_unmap(mtd, ofs, got);
		}
	}
	auto *buf = static_cast<unsigned char *>(kmalloc(len ? len : 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int err = jffs2_flash_read(c, ofs, len, buf);
	*crc = err ? 0 : jffs2_crc(buf, len);
	kfree(buf);
	return err;
}

// A data node whose data the scan did not check: its CRC now. A match
// moves its space from unchecked to used; a mismatch drops the node.
int check_tn_node(struct jffs2_fs_info *c, struct jffs2_tmp_dnode *tn)
{
	struct jffs2_node_ref *ref = tn->fn->raw;
	if (ref_flags(ref) != REF_UNCHECKED)
		return 0;
	u32 ofs = ref_offset(ref), crc = 0;
	int err = node_data_crc(c, ofs + JFFS2_INODE_SIZE, tn->csize, &crc);
	if (err == -ENOMEM)
		return err;
	if (err) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: can not read %d bytes from 0x%08x, error code: %d.\n", current->pid,
		       "check_node_data", (int)tn->csize, ofs + JFFS2_INODE_SIZE, err);
		printk(KERN_ERR "JFFS2 error: (%d) %s: check_node_data() returned error: %d.\n", current->pid,
		       "check_tn_node", err);
		return err;
	}
	if (crc != tn->data_crc) {
		printk(KERN_NOTICE "JFFS2 notice: (%d) %s: wrong data CRC in data node at 0x%08x: read %#08x, calculated "
				   "%#08x.\n",
		       current->pid, "check_node_data", ofs, tn->data_crc, crc);
		return 1;
	}
	mark_checked(c, ref);
	return 0;
}

// What checked newer nodes cover, as sorted ranges apart from each other.
struct cover {
	struct range {
		u64 ofs, end;
	} *r;
	u32 n;
};

bool covered(const struct cover *cv, u64 ofs, u64 end)
{
	for (u32 i = 0; i < cv->n && cv->r[i].ofs <= ofs; i++)
		if (end <= cv->r[i].end)
			return true;
	return false;
}

// Room for one range per node was allocated.
void add_cover(struct cover *cv, u64 ofs, u64 end)
{
	u32 i = 0;
	while (i < cv->n && cv->r[i].end < ofs)
		i++;
	u32 j = i;
	for (; j < cv->n && cv->r[j].ofs <= end; j++) {
		ofs = min_t(u64, ofs, cv->r[j].ofs);
		end = max_t(u64, end, cv->r[j].end);
	}
	memmove(&cv->r[i + 1], &cv->r[j], (cv->n - j) * sizeof(cv->r[0]));
	cv->n = cv->n - (j - i) + 1;
	cv->r[i] = {ofs, end};
}

void kill_tn(struct jffs2_fs_info *c, struct jffs2_tmp_dnode *tn)
{
	jffs2_mark_node_obsolete(c, tn->fn->raw);
	jffs2_free_full_dnode(tn->fn);
	tn->fn = nullptr;
}

// From the newest version down: a node that checked newer ones cover
// wholly is dropped unread; the others have their data checked.
int check_uncovered(struct jffs2_fs_info *c, struct node_set *ns)
{
	struct cover cv = {static_cast<struct cover::range *>(kmalloc(sizeof(cover::range) * ns->count, GFP_KERNEL)), 0};
	for (u32 i = ns->count; i-- > 0;) {
		struct jffs2_tmp_dnode *tn = &ns->tn[i];
		u64 ofs = tn->fn->ofs, end = ofs + tn->fn->size;
		if (cv.r && covered(&cv, ofs, end)) {
			kill_tn(c, tn);
			continue;
		}
		int bad = check_tn_node(c, tn);
		if (bad < 0) {
			kfree(cv.r);
			return bad;
		}
		if (bad) {
			kill_tn(c, tn);
			continue;
		}
		note_latest(ns, ref_offset(tn->fn->raw), tn->version);
		if (cv.r)
			add_cover(&cv, ofs, end);
	}
	kfree(cv.r);
	return 0;
}

// Lays the data nodes from the oldest version up: each newer one cuts the
// older ones it covers, which become obsolete.
int build_fragtree(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct node_set *ns)
{
	sort(ns->tn, ns->count, sizeof(struct jffs2_tmp_dnode), cmp_version, nullptr);
	if (int err = check_uncovered(c, ns); err)
		return err;
	for (u32 i = 0; i < ns->count; i++) {
		struct jffs2_full_dnode *fn = ns->tn[i].fn;
		if (!fn)
			continue;
		ns->tn[i].fn = nullptr;
		if (int err = jffs2_add_full_dnode_to_inode(c, f, fn); err) {
			printk(KERN_ERR "JFFS2 error: (%d) %s: Add node to tree failed %d\n", current->pid,
			       "jffs2_build_inode_fragtree", err);
			jffs2_free_full_dnode(fn);
			return err;
		}
		if (!fn->frags) {
			jffs2_mark_node_obsolete(c, fn->raw);
			jffs2_free_full_dnode(fn);
		}
	}
	// A metadata node older than the newest data says nothing any more.
	if (ns->metadata && ns->have_latest && ns->latest_ver > ns->mdata_ver) {
		jffs2_mark_node_obsolete(c, ns->metadata->raw);
		jffs2_free_full_dnode(ns->metadata);
		ns->metadata = nullptr;
	}
	f->metadata = ns->metadata;
	ns->metadata = nullptr;
	return 0;
}

void free_node_set(struct node_set *ns)
{
	for (u32 i = 0; i < ns->count; i++)
		if (ns->tn[i].fn)
			jffs2_free_full_dnode(ns->tn[i].fn);
	kfree(ns->tn);
	if (ns->metadata)
		jffs2_free_full_dnode(ns->metadata);
}

// A symbolic link or device keeps its whole data in one node: that node
// becomes the metadata node and the tree stays empty.
int take_special_node(struct jffs2_fs_info *c, struct jffs2_inode_info *f, u32 ino, u32 mode)
{
	const char *fn = "jffs2_do_read_inode_internal";
	struct jffs2_node_frag *frag = frag_first(&f->fragtree);
	if (f->metadata) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: Argh. Special inode #%u with mode 0%o had metadata node\n",
		       current->pid, fn, ino, mode);
		return -EIO;
	}
	if (!frag) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: Argh. Special inode #%u with mode 0%o has no fragments\n",
		       current->pid, fn, ino, mode);
		return -EIO;
	}
	if (frag_next(frag) || !frag->node || frag->node->ofs) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: Argh. Special inode #%u with mode 0x%x had more than one node\n",
		       current->pid, fn, ino, mode);
		return -EIO;
	}
	f->metadata = frag->node;
	frag->node->frags = 0;
	frag->node = nullptr;
	jffs2_kill_fragtree(&f->fragtree, nullptr);
	(void)c;
	return 0;
}

int read_symlink_target(struct jffs2_fs_info *c, struct jffs2_inode_info *f, const struct jffs2_raw_inode *ri)
{
	f->target = static_cast<char *>(kmalloc(ri->csize + 1, GFP_KERNEL));
	if (!f->target) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: can't allocate %d bytes of memory for the symlink target path cache\n",
		       current->pid, "jffs2_do_read_inode_internal", (int)ri->csize);
		return -ENOMEM;
	}
	if (jffs2_read_dnode(c, f, f->metadata, reinterpret_cast<unsigned char *>(f->target), 0, (int)ri->csize)) {
		kfree(f->target);
		f->target = nullptr;
		return -EIO;
	}
	f->target[ri->csize] = 0;
	return 0;
}

// By type, once the tree is built: a file is cut to its size, a special
// file's single node is taken out of the tree.
int finish_by_type(struct jffs2_fs_info *c, struct jffs2_inode_info *f, u32 ino, struct jffs2_raw_inode *latest,
		   const struct node_set *ns, bool checking)
{
	switch (latest->mode & S_IFMT) {
	case S_IFDIR:
		if (ns->dirent_ver > ns->latest_ver) {
			struct jffs2_raw_dirent rd;
			if (!jffs2_flash_read(c, ns->dirent_ofs, sizeof(rd), &rd))
				latest->mtime = latest->ctime = rd.mctime;
		}
		return 0;
	case S_IFREG: {
		u32 end = jffs2_truncate_fragtree(c, &f->fragtree, latest->isize);
		if (end != latest->isize) {
			printk(KERN_WARNING "JFFS2 warning: (%d) %s: Truncating ino #%u to %d bytes failed because it only "
					    "had %d bytes to start with!\n",
			       current->pid, "jffs2_do_read_inode_internal", ino, (int)latest->isize, (int)end);
			latest->isize = end;
		}
		return 0;
	}
	case S_IFLNK:
		if (!latest->isize)
			latest->isize = latest->dsize;
		if (int err = take_special_node(c, f, ino, latest->mode); err)
			return err;
		return checking ? 0 : read_symlink_target(c, f, latest);
	case S_IFCHR:
	case S_IFBLK:
		return take_special_node(c, f, ino, latest->mode);
	}
	return 0;
}

int read_latest(struct jffs2_fs_info *c, u32 ino, const struct node_set *ns, struct jffs2_raw_inode *latest)
{
	if (int err = jffs2_flash_read(c, ns->latest_ofs, sizeof(*latest), latest); err) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: failed to read from flash: error %d, %zd of %zd bytes read\n",
		       current->pid, "jffs2_do_read_inode_internal", err, (ssize_t)0, sizeof(*latest));
		return err;
	}
	if (jffs2_crc(latest, 60) != latest->node_crc) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: CRC failed for read_inode of inode %u at physical location 0x%x\n",
		       current->pid, "jffs2_do_read_inode_internal", ino, ns->latest_ofs);
		return -EIO;
	}
	return 0;
}

int read_inode_internal(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_raw_inode *latest,
			bool checking = false)
{
	struct jffs2_inode_cache *ic = f->inocache;
	struct node_set ns = {};
	int err = collect_nodes(c, ic, &ns);
	if (err)
		printk(KERN_ERR "JFFS2 error: (%d) %s: cannot read nodes for ino %u, returned error is %d\n", current->pid,
		       "jffs2_do_read_inode_internal", ic->ino, err);
	if (!err && (err = build_fragtree(c, f, &ns)))
		printk(KERN_ERR "JFFS2 error: (%d) %s: Failed to build final fragtree for inode #%u: error %d\n",
		       current->pid, "jffs2_do_read_inode_internal", ic->ino, err);
	if (!err && !ns.have_latest) {
		if (ic->ino != 1)
			printk(KERN_WARNING "JFFS2 warning: (%d) %s: no data nodes found for ino #%u\n", current->pid,
			       "jffs2_do_read_inode_internal", ic->ino);
		if (ic->dents || ic->ino == 1) {
			if (ic->ino != 1)
				printk(KERN_NOTICE "JFFS2 notice: (%d) %s: but it has children so we fake some modes for it\n",
				       current->pid, "jffs2_do_read_inode_internal");
			memset(latest, 0, sizeof(*latest));
			latest->mode = S_IFDIR | 0755;
		} else {
			err = -EIO;
		}
	} else if (!err) {
		err = read_latest(c, ic->ino, &ns, latest);
		if (!err)
			err = finish_by_type(c, f, ic->ino, latest, &ns, checking);
	}
	free_node_set(&ns);
	// On failure the caller clears the state once it has let go of
	// f->sem, which clearing takes.
	if (err)
		return err;
	if (!checking)
		jffs2_set_inocache_state(c, ic, INO_STATE_PRESENT);
	return 0;
}

// The inode's cache entry, taken for reading unless it is in core already.
// While the collector checks or moves the inode's nodes the reader waits.
struct jffs2_inode_cache *wait_to_read(struct jffs2_fs_info *c, u32 ino, u16 *found)
{
	for (;;) {
		struct jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino);
		if (!ic)
			return nullptr;
		DEFINE_WAIT(wait);
		prepare_to_wait(&c->inocache_wq, &wait, TASK_UNINTERRUPTIBLE);
		u16 &state = *found;
		{
			spin_guard g(c->inocache_lock);
			state = ic->state;
			if (state != INO_STATE_CHECKING && state != INO_STATE_GC && state != INO_STATE_PRESENT &&
			    state != INO_STATE_READING)
				ic->state = INO_STATE_READING;
		}
		if (state == INO_STATE_CHECKING || state == INO_STATE_GC)
			schedule();
		finish_wait(&c->inocache_wq, &wait);
		if (state != INO_STATE_CHECKING && state != INO_STATE_GC)
			return ic;
	}
}

} // namespace

// An inode nobody holds, read as if brought into core and dropped again:
// what its newer nodes cover becomes obsolete, so that the space counts as
// dirty rather than used.
extern "C" int jffs2_check_inode_nodes(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic)
{
	auto *f = static_cast<struct jffs2_inode_info *>(kmalloc(sizeof(struct jffs2_inode_info), GFP_KERNEL));
	if (!f) {
		jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
		return -ENOMEM;
	}
	memset(f, 0, sizeof(*f));
	mutex_init(&f->sem);
	f->fragtree = RB_ROOT;
	f->inocache = ic;
	jffs2_set_inocache_state(c, ic, INO_STATE_CHECKING);
	struct jffs2_raw_inode latest;
	int err = read_inode_internal(c, f, &latest, true);
	jffs2_do_clear_inode(c, f);
	jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
	kfree(f);
	return err;
}

extern "C" int jffs2_do_read_inode(struct jffs2_fs_info *c, struct jffs2_inode_info *f, u32 ino,
				   struct jffs2_raw_inode *latest_node)
{
	u16 state = 0;
	struct jffs2_inode_cache *ic = wait_to_read(c, ino, &state);
	if (ic && (state == INO_STATE_PRESENT || state == INO_STATE_READING)) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: Eep. Trying to read_inode #%u when it's already in state %d!\n",
		       current->pid, "jffs2_do_read_inode", ino, state);
		ic = nullptr;
	}
	if (!ic && ino == 1) {
		ic = jffs2_alloc_inode_cache();
		if (!ic) {
			printk(KERN_ERR "JFFS2 error: (%d) %s: cannot allocate inocache for root inode\n", current->pid,
			       "jffs2_do_read_inode");
			return -ENOMEM;
		}
		ic->ino = 1;
		ic->pino_nlink = 1;
		ic->state = INO_STATE_READING;
		ic->nodes = reinterpret_cast<struct jffs2_node_ref *>(ic);
		jffs2_add_ino_cache(c, ic);
	}
	if (!ic) {
		printk(KERN_ERR "JFFS2 error: (%d) %s: requestied to read an nonexistent ino %u\n", current->pid,
		       "jffs2_do_read_inode", ino);
		return -ENOENT;
	}
	f->inocache = ic;
	return read_inode_internal(c, f, latest_node);
}

extern "C" void jffs2_do_clear_inode(struct jffs2_fs_info *c, struct jffs2_inode_info *f)
{
	struct jffs2_inode_cache *ic = f->inocache;
	bool deleted = ic && !ic->pino_nlink;
	mutex_lock(&f->sem);
	if (ic && ic->state != INO_STATE_CHECKING)
		jffs2_set_inocache_state(c, ic, INO_STATE_CLEARING);
	if (f->metadata) {
		if (deleted)
			jffs2_mark_node_obsolete(c, f->metadata->raw);
		jffs2_free_full_dnode(f->metadata);
		f->metadata = nullptr;
	}
	jffs2_kill_fragtree(&f->fragtree, deleted ? c : nullptr);
	kfree(f->target);
	f->target = nullptr;
	if (ic && deleted) {
		for (struct jffs2_dirent_entry *fd = ic->dents; fd;) {
			struct jffs2_dirent_entry *next = fd->next;
			if (fd->raw)
				jffs2_mark_node_obsolete(c, fd->raw);
			kfree(fd);
			fd = next;
		}
		ic->dents = nullptr;
	}
	if (ic && ic->state != INO_STATE_CHECKING) {
		jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
		if (reinterpret_cast<void *>(ic->nodes) == ic && ic->ino != 1)
			jffs2_del_ino_cache(c, ic);
	}
	f->inocache = nullptr;
	mutex_unlock(&f->sem);
}
