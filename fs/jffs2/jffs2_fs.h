#pragma once
// What a mounted JFFS2 filesystem knows of its flash: one record per erase
// block with its space accounting and its nodes in flash order, a reference
// per node, an inode cache entry per inode number, and for inodes in core
// the fragment tree mapping file offsets to data nodes.
#include "jffs2_nodes.h"
#include "wbuf.h"
#include <quarn/completion.h>
#include <quarn/fs.h>
#include <quarn/list.h>
#include <quarn/mtd.h>
#include <quarn/mutex.h>
#include <quarn/rbtree.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>

// A reference's state, in the low 2 bits of its offset.
#define REF_UNCHECKED 0
#define REF_STALE 1 // obsolete
#define REF_PRISTINE 2
#define REF_IN_USE 3

// A block counts as dirty past this: an inode node and 128 bytes of data.
#define JFFS2_DIRTY_THRESHOLD 196

// Allocation modes of a reservation and of node writes.
#define ALLOC_NORMAL 0
#define ALLOC_DELETION 1
#define ALLOC_GC 2
#define ALLOC_NORETRY 3

struct jffs2_inode_cache;

// A block's references sit in arrays of JFFS2_REFS_PER_BLOCK entries,
// filled in flash order, each closed by a link entry to the next array.
struct jffs2_node_ref {
	// The next node of the same inode; the last one points at the inode's
	// cache entry, whose first word is always null. In a link entry: the
	// block's next array, or null.
	struct jffs2_node_ref *next_in_ino;
	u32 flash_offset; // low 2 bits: the state
	u32 unused;
};
static_assert(sizeof(struct jffs2_node_ref) == 16, "four references fill a cache line");

#define JFFS2_REFS_PER_BLOCK 14 // usable entries of an array; one more links it on
#define REF_EMPTY_NODE 0xFFFFFFFEu
#define REF_LINK_NODE 0xFFFFFFFFu

// The node after ref in its block, across link entries, or null.
static inline struct jffs2_node_ref *ref_next(struct jffs2_node_ref *ref)
{
	ref++;
	if (ref->flash_offset == REF_LINK_NODE) {
		ref = ref->next_in_ino;
		if (!ref)
			return nullptr;
	}
	return ref->flash_offset == REF_EMPTY_NODE ? nullptr : ref;
}

static inline u32 ref_offset(const struct jffs2_node_ref *r) { return r->flash_offset & ~3u; }
static inline u32 ref_flags(const struct jffs2_node_ref *r) { return r->flash_offset & 3u; }
static inline bool ref_obsolete(const struct jffs2_node_ref *r) { return ref_flags(r) == REF_STALE; }

struct jffs2_block {
	struct list_head list; // on exactly one list unless nextblock or gc target
	u32 erase_failures;
	u32 offset;
	u32 unchecked_size;
	u32 used_size;
	u32 dirty_size;
	u32 wasted_size;
	u32 free_size;
	u32 refs_reserved; // by the last preallocation, lowered by each link
	struct jffs2_node_ref *first_node;
	// The last filled entry; before the first, the block's first array.
	struct jffs2_node_ref *last_node;
	struct jffs2_node_ref *gc_node;
};

// A data node met while an inode is read back, until it is placed.
struct jffs2_tmp_dnode {
	struct jffs2_full_dnode *fn;
	u32 version;
	u32 data_crc, csize;
};

// A directory entry: the newest node per name, or a placeholder (no node,
// target 0) left by an in-place unlink so that readdir positions hold.
struct jffs2_dirent_entry {
	struct jffs2_node_ref *raw;
	struct jffs2_dirent_entry *next;
	u32 version;
	u32 ino; // 0: deleted
	u32 nhash;
	u8 type;
	u8 nsize;
	char name[];
};

#define INO_STATE_UNCHECKED 0
#define INO_STATE_CHECKING 1
#define INO_STATE_PRESENT 2
#define INO_STATE_CHECKEDABSENT 3
#define INO_STATE_GC 4
#define INO_STATE_READING 5
#define INO_STATE_CLEARING 6

struct jffs2_inode_cache {
	void *terminator; // always null: ends the reference chain
	struct jffs2_node_ref *nodes;
	struct jffs2_inode_cache *next; // the hash chain, by ascending number
	struct jffs2_dirent_entry *dents; // a directory's names, sorted by hash
	u32 ino;
	u32 pino_nlink; // the link count; 0 once unlinked
	u32 highest_version; // over its inode nodes and, for a directory, its entries
	u32 pino; // a directory's parent while building
	u16 state;
};

struct jffs2_full_dnode {
	struct jffs2_node_ref *raw;
	u32 ofs;
	u32 size;
	u32 frags; // fragments still pointing here
};

struct jffs2_node_frag {
	struct rb_node rb;
	struct jffs2_full_dnode *node; // null for a hole
	u32 size;
	u32 ofs;
};

#define JFFS2_INOCACHE_HASHSIZE 128

struct jffs2_fs_info {
	struct mtd_device *mtd;
	u32 highest_ino;
	u32 checked_ino;
	u32 flags; // JFFS2_SB_FLAG_*
	struct mutex alloc_sem; // from a reservation until its node is written
	u32 cleanmarker_size;
	u32 flash_size;
	// under erase_completion_lock:
	u32 used_size, dirty_size, wasted_size, free_size, erasing_size, bad_size;
	u32 sector_size;
	u32 unchecked_size;
	u32 nr_free_blocks, nr_erasing_blocks;
	u8 resv_blocks_write, resv_blocks_deletion, resv_blocks_gctrigger, resv_blocks_gcbad,
		resv_blocks_gcmerge, vdirty_blocks_gctrigger;
	u32 nospc_dirty_size;
	u32 nr_blocks;
	struct jffs2_block *blocks;
	struct jffs2_block *nextblock;
	struct jffs2_block *gcblock;
	struct list_head clean_list, very_dirty_list, dirty_list, erasable_list, erasable_pending_wbuf_list,
		erasing_list, erase_checking_list, erase_pending_list, erase_complete_list, free_list, bad_list,
		bad_used_list;
	spinlock_t erase_completion_lock;
	wait_queue_head_t erase_wait;
	wait_queue_head_t inocache_wq;
	struct jffs2_inode_cache *inocache_list[JFFS2_INOCACHE_HASHSIZE];
	spinlock_t inocache_lock;
	struct mutex erase_free_sem;
	struct super_block *os_priv;
	struct task_struct *gc_task; // under erase_completion_lock
	struct completion gc_thread_start, gc_thread_exit;
	struct mutex read_mutex; // the decompression work area
	void *workspace;
	u8 *node_buf; // one erase block, for the scan
	struct jffs2_flash_io io; // the write buffer and the device's page rules
};

#define JFFS2_SB_FLAG_RO 1
#define JFFS2_SB_FLAG_SCANNING 2
#define JFFS2_SB_FLAG_BUILDING 4

// The in-core part of an inode, before the VFS inode it belongs to.
struct jffs2_inode_info {
	struct mutex sem;
	struct rb_root fragtree;
	struct jffs2_full_dnode *metadata; // a node without data, or a special file's one node
	char *target; // a symbolic link's
	struct jffs2_inode_cache *inocache;
	u16 flags;
	u8 usercompr;
	struct inode vfs_inode;
};

static inline struct jffs2_fs_info *JFFS2_SB_INFO(struct super_block *sb)
{
	return static_cast<struct jffs2_fs_info *>(sb->s_fs_info);
}

static inline struct jffs2_inode_info *JFFS2_INODE_INFO(struct inode *inode)
{
	return container_of(inode, struct jffs2_inode_info, vfs_inode);
}

static inline u32 jffs2_write_address(const struct jffs2_fs_info *c)
{
	return c->nextblock->offset + c->sector_size - c->nextblock->free_size;
}

static inline u32 PAD(u32 x) { return (x + 3) & ~3u; }

EXTERN_C_BEGIN
// nodelist.cpp: the in-core records.
struct jffs2_inode_cache *jffs2_get_ino_cache(struct jffs2_fs_info *c, u32 ino);
void jffs2_add_ino_cache(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic);
void jffs2_del_ino_cache(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic);
void jffs2_set_inocache_state(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, u16 state);
struct jffs2_inode_cache *jffs2_alloc_inode_cache(void);
void jffs2_free_ino_caches(struct jffs2_fs_info *c);
void jffs2_free_raw_node_refs(struct jffs2_fs_info *c);
int jffs2_prealloc_raw_node_refs(struct jffs2_fs_info *c, struct jffs2_block *jeb, u32 n);
struct jffs2_node_ref *jffs2_link_node_ref(struct jffs2_fs_info *c, struct jffs2_block *jeb, u32 ofs, u32 len,
					   struct jffs2_inode_cache *ic);
u32 jffs2_ref_totlen(struct jffs2_fs_info *c, struct jffs2_block *jeb, struct jffs2_node_ref *ref);
int jffs2_scan_dirty_space(struct jffs2_fs_info *c, struct jffs2_block *jeb, u32 size);
void jffs2_free_space_to_dirt(struct jffs2_fs_info *c, struct jffs2_block *jeb);
u32 jffs2_name_hash(const char *name, u32 len);
struct jffs2_dirent_entry *jffs2_alloc_dirent(const char *name, u32 len);
void jffs2_add_fd_to_list(struct jffs2_fs_info *c, struct jffs2_dirent_entry *fd, struct jffs2_dirent_entry **list);
struct jffs2_node_frag *jffs2_lookup_node_frag(struct rb_root *fragtree, u32 offset);
struct jffs2_node_frag *frag_first(struct rb_root *root);
struct jffs2_node_frag *frag_last(struct rb_root *root);
struct jffs2_node_frag *frag_next(struct jffs2_node_frag *f);
struct jffs2_node_frag *frag_prev(struct jffs2_node_frag *f);
int jffs2_add_full_dnode_to_inode(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fn);
u32 jffs2_truncate_fragtree(struct jffs2_fs_info *c, struct rb_root *list, u32 size);
void jffs2_kill_fragtree(struct rb_root *root, struct jffs2_fs_info *c);
// Frees the reference arrays of a block (erased), leaving it none.
void jffs2_free_jeb_node_refs(struct jffs2_block *jeb);
struct jffs2_full_dnode *jffs2_alloc_full_dnode(void);
void jffs2_free_full_dnode(struct jffs2_full_dnode *fn);
void jffs2_dbg_acct_sanity_check(struct jffs2_fs_info *c, struct jffs2_block *jeb);
int jffs2_create_slab_caches(void);
void jffs2_destroy_slab_caches(void);

// nodemgmt.cpp: reservations and obsoleting.
int jffs2_claim_space(struct jffs2_fs_info *c, u32 minsize, u32 *len, int prio);
int jffs2_reserve_space_gc(struct jffs2_fs_info *c, u32 minsize, u32 *len);
// As the collector's, for moving a failed page's nodes: whatever block is
// being collected, they must go somewhere.
int jffs2_reserve_space_recovery(struct jffs2_fs_info *c, u32 minsize, u32 *len);
// Bytes a collection of jeb must still write: its live nodes but a clean
// marker, which is dropped rather than copied. Under erase_completion_lock.
u32 jffs2_gc_live_size(struct jffs2_fs_info *c, struct jffs2_block *jeb);
void jffs2_complete_reservation(struct jffs2_fs_info *c);
struct jffs2_node_ref *jffs2_add_physical_node_ref(struct jffs2_fs_info *c, u32 ofs, u32 len,
						   struct jffs2_inode_cache *ic);
void jffs2_mark_node_obsolete(struct jffs2_fs_info *c, struct jffs2_node_ref *ref);
void jffs2_unlink_ref_from_inode(struct jffs2_fs_info *c, struct jffs2_node_ref *ref);
void jffs2_erase_pending_trigger(struct jffs2_fs_info *c);
void jffs2_calc_trigger_levels(struct jffs2_fs_info *c);
void jffs2_file_dirty(struct jffs2_fs_info *c, struct jffs2_block *jeb);
// Every mount's scan stirs in the versions it meets; the lists are
// rotated by it after mount so that writes do not always start in the
// same blocks.
void jffs2_stir_pseudo_random(u32 version);
u32 jffs2_pseudo_random_value(void);
// The list the collector takes its next block from at tick n (mod 128), or
// null when none holds one. Under erase_completion_lock.
struct list_head *jffs2_gc_block_list(struct jffs2_fs_info *c, unsigned long n);

// scan.cpp, build.cpp: mounting.
int jffs2_flash_read(struct jffs2_fs_info *c, u32 ofs, size_t len, void *buf);
int jffs2_scan_medium(struct jffs2_fs_info *c);
// The record's locks and wait queues, and its device and super block, as
// mount sets them before the scan.
void jffs2_init_fs_info(struct jffs2_fs_info *c, struct super_block *sb, struct mtd_device *mtd);
int jffs2_do_mount_fs(struct jffs2_fs_info *c);

// readinode.cpp, read.cpp
int jffs2_do_read_inode(struct jffs2_fs_info *c, struct jffs2_inode_info *f, u32 ino,
			struct jffs2_raw_inode *latest_node);
void jffs2_do_clear_inode(struct jffs2_fs_info *c, struct jffs2_inode_info *f);
int jffs2_check_inode_nodes(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic);
int jffs2_read_dnode(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_full_dnode *fd,
		     unsigned char *buf, int ofs, int len);
int jffs2_read_inode_range(struct jffs2_fs_info *c, struct jffs2_inode_info *f, unsigned char *buf, u32 offset,
			   u32 len);

// write.cpp: node writes.
struct jffs2_full_dnode *jffs2_write_dnode(struct jffs2_fs_info *c, struct jffs2_inode_info *f,
					   struct jffs2_raw_inode *ri, const unsigned char *data, u32 datalen,
					   int alloc_mode);
struct jffs2_dirent_entry *jffs2_write_dirent(struct jffs2_fs_info *c, struct jffs2_inode_info *f,
					      struct jffs2_raw_dirent *rd, const unsigned char *name, u32 namelen,
					      int alloc_mode);
int jffs2_write_inode_range(struct jffs2_fs_info *c, struct jffs2_inode_info *f, struct jffs2_raw_inode *ri,
			    unsigned char *buf, u32 offset, u32 writelen, u32 *retlen);
int jffs2_do_new_inode(struct jffs2_fs_info *c, struct jffs2_inode_info *f, u32 mode, struct jffs2_raw_inode *ri);
int jffs2_do_create(struct jffs2_fs_info *c, struct jffs2_inode_info *dir_f, struct jffs2_inode_info *f,
		    struct jffs2_raw_inode *ri, const char *name, int namelen);
int jffs2_do_link(struct jffs2_fs_info *c, struct jffs2_inode_info *dir_f, u32 ino, u8 type, const char *name,
		  int namelen, u32 time);
int jffs2_do_unlink(struct jffs2_fs_info *c, struct jffs2_inode_info *dir_f, const char *name, int namelen,
		    struct jffs2_inode_info *dead_f, u32 time);

// The write side of the flash: the write buffer where the device has pages.
int jffs2_flash_writev(struct jffs2_fs_info *c, const struct mtd_kvec *vecs, unsigned long count, u32 to,
		       size_t *retlen, u32 ino);
int jffs2_flash_write(struct jffs2_fs_info *c, u32 ofs, size_t len, size_t *retlen, const u8 *buf);
int jffs2_flush_wbuf_pad(struct jffs2_fs_info *c);
int jffs2_flush_wbuf_gc(struct jffs2_fs_info *c, u32 ino);
bool jffs2_wbuf_dirty(struct jffs2_fs_info *c);
void jffs2_erase_pending_blocks(struct jffs2_fs_info *c, int count);
// What the write buffer and the erase requests do to the lists and the
// accounting (flash.cpp). Padding written at ofs was counted dirty: it
// becomes wasted. After a page went out, blocks waiting for it move on.
void jffs2_wbuf_account_padding(struct jffs2_fs_info *c, u32 ofs, u32 len);
void jffs2_wbuf_flushed(struct jffs2_fs_info *c);
// A page write failed: its block takes no more nodes and what the buffer
// held is written again elsewhere (0 when saved).
int jffs2_wbuf_recover(struct jffs2_fs_info *c);
// Whole pages past the buffer could not be written to the block at block_ofs.
void jffs2_wbuf_refile(struct jffs2_fs_info *c, u32 block_ofs);
// The device finished erasing jeb, or failed at fail_addr.
void jffs2_erase_done(struct jffs2_fs_info *c, struct jffs2_block *jeb);
void jffs2_erase_failed(struct jffs2_fs_info *c, struct jffs2_block *jeb, u32 fail_addr);
// The inode cache entry whose chain holds ref (null when on none), and the
// in-core pointers at a node that moved from old to moved.
struct jffs2_inode_cache *jffs2_ref_owner(struct jffs2_node_ref *ref);
void jffs2_repoint_moved_node(struct jffs2_fs_info *c, struct jffs2_inode_cache *ic, struct jffs2_node_ref *old,
			      struct jffs2_node_ref *moved);
int jffs2_garbage_collect_pass(struct jffs2_fs_info *c);
void jffs2_garbage_collect_trigger(struct jffs2_fs_info *c);
int jffs2_start_garbage_collect_thread(struct jffs2_fs_info *c);
void jffs2_stop_garbage_collect_thread(struct jffs2_fs_info *c);

// Compression with the first registered compressor that shrinks the data:
// the type (0: *cpage_out is data_in, *datalen what fits in *cdatalen).
u16 jffs2_try_compressors(struct jffs2_fs_info *c, struct jffs2_inode_info *f, unsigned char *data_in,
		   unsigned char **cpage_out, u32 *datalen, u32 *cdatalen);
void jffs2_free_comprbuf(unsigned char *comprbuf, unsigned char *orig);

// inode.cpp, dir.cpp, file.cpp: the VFS side.
struct inode *jffs2_get_vfs_inode(struct super_block *sb, unsigned long ino);
struct inode *jffs2_new_inode(struct inode *dir_i, int mode, struct jffs2_raw_inode *ri);
int jffs2_setattr(struct dentry *dentry, struct iattr *iattr);
// Writes mode, owner and times of an inode whose data are dirty.
void jffs2_dirty_inode(struct inode *inode);
int jffs2_fsync(struct file *filp, struct dentry *dentry, int datasync);
extern const struct file_operations jffs2_file_operations;
extern const struct inode_operations jffs2_file_inode_operations;
extern const struct file_operations jffs2_dir_operations;
extern const struct inode_operations jffs2_dir_inode_operations;
extern const struct inode_operations jffs2_symlink_inode_operations;
extern const struct address_space_operations jffs2_file_address_operations;
EXTERN_C_END

// The record a write buffer belongs to.
static inline struct jffs2_fs_info *jffs2_io_fs(struct jffs2_flash_io *io)
{
	return container_of(io, struct jffs2_fs_info, io);
}

static inline const struct jffs2_fs_info *jffs2_io_fs(const struct jffs2_flash_io *io)
{
	return container_of(io, struct jffs2_fs_info, io);
}

static inline bool jffs2_can_mark_obsolete(const struct jffs2_fs_info *c)
{
	return (c->mtd->flags & MTD_FLAG_BIT_WRITEABLE) != 0;
}
