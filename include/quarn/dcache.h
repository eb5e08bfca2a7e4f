#pragma once
// Directory entries: the name layer of the file tree. Entries are cached by
// (parent, name) in one hash table; unused ones wait on their super block's
// list until reclaim, an unmount or a shrink frees them.
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/spinlock.h>
#include <quarn/list.h>
#include <quarn/atomic.h>
#include <quarn/rcupdate.h>
#include <generated/syscall_handlers.h>

struct inode;
struct super_block;
struct vfsmount;
struct path;
struct nameidata;

// A name with its hash; the bytes need not be terminated.
struct qstr {
	u32 hash;
	u32 len;
	const unsigned char *name;
};
static_assert(sizeof(struct qstr) == 16 && __builtin_offsetof(struct qstr, len) == 4 &&
	      __builtin_offsetof(struct qstr, name) == 8);

// Names up to this length (without the NUL) live in the entry itself.
#define DNAME_INLINE_LEN 36

// d_flags
#define DENTRY_KEPT_ASIDE 0x2 // renamed to a temporary name by a network filesystem, still in use
#define DENTRY_DISCONNECTED 0x4 // an anonymous root built from a file handle
#define DENTRY_REFERENCED 0x8 // reused since it went on the unused list
#define DENTRY_UNHASHED 0x10 // not in the hash: invisible to lookup
#define DENTRY_INOTIFY_PARENT_WATCHED 0x20

struct dentry {
	atomic_t d_count;
	unsigned int d_flags; // under d_lock
	spinlock_t d_lock;
	struct inode *d_inode; // none for a negative entry
	struct hlist_node d_hash;
	struct dentry *d_parent; // a root points at itself
	struct qstr d_name;
	struct list_head d_lru; // on s_dentry_lru, under dcache_lock
	union {
		struct list_head d_child; // in the parent's d_subdirs
		struct rcu_head d_rcu; // once freed
	} d_u;
	struct list_head d_subdirs;
	struct list_head d_alias; // on the inode's i_dentry
	unsigned long d_time;
	const struct dentry_operations *d_op;
	struct super_block *d_sb;
	void *d_fsdata;
	void *d_cookie;
	int d_mounted;
	unsigned char d_iname[DNAME_INLINE_LEN];
};
static_assert(__builtin_offsetof(struct dentry, d_flags) == 4);
static_assert(__builtin_offsetof(struct dentry, d_name) - __builtin_offsetof(struct dentry, d_parent) == 8);
static_assert(__builtin_offsetof(struct dentry, d_iname) + DNAME_INLINE_LEN <= sizeof(struct dentry));

struct dentry_operations {
	int (*d_revalidate)(struct dentry *dentry, struct nameidata *nd);
	int (*d_hash)(struct dentry *dentry, struct qstr *name);
	int (*d_compare)(struct dentry *dentry, struct qstr *a, struct qstr *b);
	int (*d_delete)(struct dentry *dentry);
	void (*d_release)(struct dentry *dentry);
	void (*d_iput)(struct dentry *dentry, struct inode *inode);
	char *(*d_dname)(struct dentry *dentry, char *buffer, int buflen);
};

// The name hash of every component a filesystem does not hash itself.
static inline u32 partial_name_hash(unsigned long c, u32 prevhash)
{
	return (prevhash + (u32)(c << 4) + (u32)(c >> 4)) * 11;
}

static inline u32 full_name_hash(const unsigned char *name, unsigned int len)
{
	u32 hash = 0;
	while (len--)
		hash = partial_name_hash(*name++, hash);
	return hash;
}

// Six integers shown as "dentry-state": allocated, unused, age limit (45),
// wanted pages, two spare words.
struct dentry_stat_t {
	int nr_dentry;
	int nr_unused;
	int age_limit;
	int want_pages;
	int dummy[2];
};

static inline int d_unhashed(const struct dentry *dentry) { return dentry->d_flags & DENTRY_UNHASHED; }
static inline int IS_ROOT(const struct dentry *dentry) { return dentry == dentry->d_parent; }
static inline int d_mountpoint(const struct dentry *dentry) { return dentry->d_mounted; }

EXTERN_C_BEGIN
extern spinlock_t dcache_lock;
extern struct dentry_stat_t dcache_counters;
extern int sysctl_vfs_cache_pressure;

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_root(struct inode *root_inode);
struct dentry *d_alloc_anon(struct inode *inode);
void d_instantiate(struct dentry *entry, struct inode *inode);
struct dentry *d_instantiate_unique(struct dentry *entry, struct inode *inode);
void d_rehash(struct dentry *entry);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name);
struct dentry *d_materialise_unique(struct dentry *entry, struct inode *inode);
struct dentry *d_lookup(struct dentry *parent, struct qstr *name);
struct dentry *d_hash_lookup(struct dentry *dir, struct qstr *name);
unsigned long find_inode_number(struct dentry *dir, struct qstr *name);
int d_validate(struct dentry *dentry, struct dentry *dparent);
struct dentry *dget_locked(struct dentry *dentry);
void dput(struct dentry *dentry);
struct dentry *d_find_alias(struct inode *inode);
void d_prune_aliases(struct inode *inode);
[[nodiscard]] int d_invalidate(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void d_delete(struct dentry *dentry);
void d_move(struct dentry *dentry, struct dentry *target);
void dentry_unhash(struct dentry *dentry);
void d_genocide(struct dentry *root);
int have_submounts(struct dentry *parent);
int dentry_is_below(struct dentry *new_dentry, struct dentry *old_dentry);
void shrink_dcache_sb(struct super_block *sb);
void shrink_dcache_parent(struct dentry *parent);
void dcache_shrink_for_umount(struct super_block *sb);
char *d_path(const struct path *path, char *buf, int buflen);
char *dcache_dynamic_name(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...);
char *dentry_path_in_fs(struct dentry *dentry, char *buf, int buflen);

// Start-up: the hash table early, then the cache and its shrinker.
void dentry_hash_setup_early(void);
void dcache_setup(void);
EXTERN_C_END

// An extra reference on an entry already held.
static inline struct dentry *dget(struct dentry *dentry)
{
	if (dentry)
		atomic_inc(&dentry->d_count);
	return dentry;
}

// Binds and hashes in one step, for lookups that found the name.
static inline void d_add(struct dentry *entry, struct inode *inode)
{
	d_instantiate(entry, inode);
	d_rehash(entry);
}
