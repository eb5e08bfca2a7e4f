#pragma once
// Path names: the walk from a string to a place in the tree, the access
// checks on the way, and opening by name. A lookup's state travels in a
// nameidata on the caller's stack; after success it holds one reference on
// its path (and the intent's file), after a failure nothing.
#include <quarn/compiler.h>
#include <quarn/dcache.h>
#include <quarn/path.h>
#include <quarn/types.h>
#include <quarn/user_ptr.h>

struct file;
struct files_struct;
struct inode;
struct vfsmount;

// Lookup flags
#define WALK_FOLLOW 1	     // follow a link in the last component
#define WALK_DIRECTORY 2     // the last component must be a directory
#define WALK_CONTINUE 4	     // more components follow
#define WALK_PARENT 16	     // stop at the parent, last component unresolved
#define WALK_REVAL 64	     // retry after a stale entry: revalidate everything
#define WALK_OPEN 256	     // the lookup carries an open intent
#define WALK_CREATE 512	     // the lookup is for a create

// What the last component was.
#define COMPONENT_NORMAL 0
#define COMPONENT_ROOT 1   // the path was only slashes
#define COMPONENT_DOT 2
#define COMPONENT_DOTDOT 3
#define COMPONENT_BIND 4   // a link operation jumped straight to an object

// Links: nesting per task and the total of one lookup.
#define MAX_NESTED_LINKS 8
#define MAX_TOTAL_LINKS 40
// Extra re-lookups the create path of an open makes through final links.
#define MAX_CREATE_LINKS 32

// Access-mask bits beyond read, write and execute (fs.h), for the hooks.
#define PERM_APPEND 8
#define PERM_OPEN 32

// file_system_type.fs_flags: a final "." or ".." is revalidated too.
#define FS_REVAL_DOT 0x4000

// The directory descriptor meaning the working directory.
#define AT_FDCWD -100

struct open_intent {
	int flags;    // open flags, access mode converted (open_flags_converted)
	int create_mode;
	struct file *file; // pre-allocated, or an error pointer
};

struct nameidata {
	struct path path;
	struct qstr last;
	unsigned int flags;
	int last_type;
	unsigned int depth;
	// link bodies by depth, written by follow operations
	char *saved_names[MAX_NESTED_LINKS + 1];
	union {
		struct open_intent open;
	} intent;
};

// The body a link's follow operation found, for the walk to read back.
static inline void nd_set_link(struct nameidata *nd, char *path) { nd->saved_names[nd->depth] = path; }
static inline char *nd_get_link(struct nameidata *nd) { return nd->saved_names[nd->depth]; }

// Adding 1 makes the access mode a read (1) / write (2) mask; mode 3 stays.
static inline int open_flags_converted(int flags)
{
	return ((flags + 1) & 3) ? flags + 1 : flags;
}

EXTERN_C_BEGIN
// Name copies: one "names_cache" buffer of PATH_MAX bytes each.
char *getname(user_in<char> filename);
void putname(const char *name);

// Lookups. The path string is kernel memory unless the name says user.
[[nodiscard]] int path_lookup(const char *name, unsigned int flags, struct nameidata *nd);
[[nodiscard]] int path_lookup_at(int dfd, const char *name, unsigned int flags, struct nameidata *nd);
[[nodiscard]] int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
				  unsigned int flags, struct nameidata *nd);
[[nodiscard]] int user_path_at(int dfd, user_in<char> name, unsigned int flags, struct path *path);
// The parent of a user path; on success *name_out is the copy, the
// caller's to putname.
[[nodiscard]] int lookup_user_parent(int dfd, user_in<char> name, struct nameidata *nd, char **name_out);
[[nodiscard]] int path_lookup_for_open(int dfd, const char *name, unsigned int flags, struct nameidata *nd,
				       int open_flags);
void open_intent_release(struct nameidata *nd);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_unchecked(const char *name, struct dentry *base);
// The saved last component under the current directory; the caller holds
// the directory's mutex.
struct dentry *lookup_last_component(struct nameidata *nd);
// Returns with the parent's i_mutex held, whatever the result.
struct dentry *lookup_create(struct nameidata *nd, int is_dir);
[[nodiscard]] int vfs_follow_link(struct nameidata *nd, const char *link);

// Links kept in page 0 of the link inode's page cache.
void *page_follow_link_light(struct dentry *dentry, struct nameidata *nd);
void page_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie);
[[nodiscard]] int page_readlink(struct dentry *dentry, user_out<char> buffer, int buflen);
[[nodiscard]] int generic_readlink(struct dentry *dentry, user_out<char> buffer, int buflen);
[[nodiscard]] int vfs_readlink(struct dentry *dentry, user_out<char> buffer, int buflen, const char *link);
[[nodiscard]] int __page_symlink(struct inode *inode, const char *symname, int len, int nofs);

// Access checks: 0 or -EACCES / -EROFS / -EPERM ...
[[nodiscard]] int generic_permission(struct inode *inode, int mask, int (*check_acl)(struct inode *inode, int mask));
[[nodiscard]] int inode_permission(struct inode *inode, int mask);
[[nodiscard]] int file_permission(struct file *file, int mask);
[[nodiscard]] int vfs_permission(struct nameidata *nd, int mask);
// Writers against deniers (executing mappings): -ETXTBSY on a conflict.
[[nodiscard]] int get_write_access(struct inode *inode);
[[nodiscard]] int write_access_deny(struct file *file);
void writer_count_put(struct inode *inode);
[[nodiscard]] int open_permission_check(struct nameidata *nd, int acc_mode, int flag);
struct file *open_by_name(int dfd, const char *pathname, int open_flag, int mode);

// Opening and closing.
[[nodiscard]] long open_at_common(int dfd, user_in<char> filename, int flags, int mode);
struct file *filp_open(const char *filename, int flags, int mode);
// Consumes the caller's dentry and mount references (kept on a null mount).
struct file *dentry_open(struct dentry *dentry, struct vfsmount *mnt, int flags);
struct file *dentry_open_file(struct dentry *dentry, struct vfsmount *mnt, int flags, struct file *f,
			      int (*open)(struct inode *, struct file *));
struct file *nd_to_open_file(struct nameidata *nd, int flags);
struct file *lookup_instantiate_filp(struct nameidata *nd, struct dentry *dentry,
				     int (*open)(struct inode *, struct file *));
[[nodiscard]] int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
[[nodiscard]] int truncate_dentry(struct dentry *dentry, s64 length, unsigned int time_attrs, struct file *filp);
EXTERN_C_END
