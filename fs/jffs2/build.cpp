// After the scan: the inode cache, the names that won in each directory,
// link counts, and data nodes put in version order.
#include "jffs2_fs.h"
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>



extern "C" struct jffs2_inode_cache *jffs2_get_ino_cache(struct jffs2_sb_info *c, u32 ino)
{
	for (struct jffs2_inode_cache *ic = c->inocache_list[ino % JFFS2_INOCACHE_HASHSIZE]; ic; ic = ic->next)
		if (ic->ino == ino)
			return ic;
	return nullptr;
}

extern "C" struct jffs2_inode_cache *jffs2_ino_cache_add(struct jffs2_sb_info *c, u32 ino)
{
	if (struct jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino))
		return ic;
	auto *ic = static_cast<struct jffs2_inode_cache *>(kzalloc(sizeof(struct jffs2_inode_cache), GFP_KERNEL));
	if (!ic)
		return nullptr;
	ic->ino = ino;
	ic->next = c->inocache_list[ino % JFFS2_INOCACHE_HASHSIZE];
	c->inocache_list[ino % JFFS2_INOCACHE_HASHSIZE] = ic;
	return ic;
}

extern "C" void jffs2_free_ino_caches(struct jffs2_sb_info *c)
{
	for (auto &head : c->inocache_list) {
		while (struct jffs2_inode_cache *ic = head) {
			head = ic->next;
			while (struct jffs2_dnode_ref *n = ic->nodes) {
				ic->nodes = n->next;
				kfree(n);
			}
			while (struct jffs2_dirent_ref *fd = ic->dirents) {
				ic->dirents = fd->next;
				kfree(fd);
			}
			kfree(ic);
		}
	}
}

namespace {

// Keeps, per name, only the entry of the highest version, and drops names
// whose winner is a deletion.
void resolve_dirents(struct jffs2_inode_cache *dir)
{
	struct jffs2_dirent_ref *kept = nullptr;
	while (struct jffs2_dirent_ref *fd = dir->dirents) {
		dir->dirents = fd->next;
		struct jffs2_dirent_ref **pp = &kept;
		while (*pp && ((*pp)->nsize != fd->nsize || memcmp((*pp)->name, fd->name, fd->nsize)))
			pp = &(*pp)->next;
		if (!*pp) {
			fd->next = kept;
			kept = fd;
		} else if ((*pp)->version < fd->version) {
			fd->next = (*pp)->next;
			kfree(*pp);
			*pp = fd;
		} else {
			kfree(fd);
		}
	}
	for (struct jffs2_dirent_ref **pp = &kept; *pp;) {
		if (!(*pp)->ino) {
			struct jffs2_dirent_ref *gone = *pp;
			*pp = gone->next;
			kfree(gone);
		} else {
			pp = &(*pp)->next;
		}
	}
	dir->dirents = kept;
}

// Data nodes from the lowest version up: later nodes are laid over earlier.
void sort_nodes(struct jffs2_inode_cache *ic)
{
	struct jffs2_dnode_ref *sorted = nullptr;
	while (struct jffs2_dnode_ref *n = ic->nodes) {
		ic->nodes = n->next;
		struct jffs2_dnode_ref **pp = &sorted;
		while (*pp && (*pp)->version <= n->version)
			pp = &(*pp)->next;
		n->next = *pp;
		*pp = n;
	}
	ic->nodes = sorted;
}

void count_links(struct jffs2_sb_info *c, struct jffs2_inode_cache *dir)
{
	for (struct jffs2_dirent_ref *fd = dir->dirents; fd; fd = fd->next) {
		if (fd->type == 4 /* a directory */)
			dir->child_dirs++;
		if (struct jffs2_inode_cache *child = jffs2_get_ino_cache(c, fd->ino))
			child->nlink++;
	}
}

} // namespace

extern "C" int jffs2_build_filesystem(struct jffs2_sb_info *c)
{
	if (int err = jffs2_scan_medium(c); err)
		return err;
	for (auto *head : c->inocache_list)
		for (struct jffs2_inode_cache *ic = head; ic; ic = ic->next) {
			resolve_dirents(ic);
			sort_nodes(ic);
		}
	for (auto *head : c->inocache_list)
		for (struct jffs2_inode_cache *ic = head; ic; ic = ic->next)
			count_links(c, ic);
	return 0;
}
