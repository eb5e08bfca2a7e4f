#pragma once
// Watches on inodes: what the file code sends to them, the core that keeps
// the watches, and the records the user layer hands to programs.
#include <quarn/compiler.h>
#include <quarn/idr.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/atomic.h>
#include <quarn/types.h>

struct dentry;
struct inode;

// Event bits a watch asks for and senders send.
#define IN_ACCESS 0x00000001 // a file read
#define IN_MODIFY 0x00000002 // a file written or its size changed
#define IN_ATTRIB 0x00000004 // metadata changed (owner, mode, times, link count)
#define IN_CLOSE_WRITE 0x00000008 // a file opened for writing closed
#define IN_CLOSE_NOWRITE 0x00000010 // a file not opened for writing closed
#define IN_OPEN 0x00000020 // a file opened
#define IN_MOVED_FROM 0x00000040 // an entry moved out of a watched directory
#define IN_MOVED_TO 0x00000080 // an entry moved into a watched directory
#define IN_CREATE 0x00000100 // an entry made in a watched directory
#define IN_DELETE 0x00000200 // an entry removed from a watched directory
#define IN_DELETE_SELF 0x00000400 // the watched inode itself removed
#define IN_MOVE_SELF 0x00000800 // the watched inode itself moved
#define IN_ALL_EVENTS 0x00000fff
// Sent by the core and the user layer only:
#define IN_UNMOUNT 0x00002000 // the watched inode's filesystem went away
#define IN_Q_OVERFLOW 0x00004000 // the instance's queue overflowed
#define IN_IGNORED 0x00008000 // the watch was removed
// Flags of an add-watch request:
#define IN_ONLYDIR 0x01000000
#define IN_DONT_FOLLOW 0x02000000
#define IN_MASK_ADD 0x20000000
#define IN_ISDIR 0x40000000 // the event's subject is a directory
#define IN_ONESHOT 0x80000000
// What a watch keeps of the mask it was given.
#define IN_WATCH_MASK (IN_ALL_EVENTS | IN_ONESHOT)

// inotify_init1's flags: the values of O_CLOEXEC and O_NONBLOCK.
#define IN_CLOEXEC 0x80000
#define IN_NONBLOCK 0x800

// What read returns: a head, then len bytes of name padded with zeros.
struct inotify_event {
	s32 wd;
	u32 mask;
	u32 cookie;
	u32 len;
};
static_assert(sizeof(struct inotify_event) == 16);

struct inotify_watch;

struct inotify_operations {
	// Called with the handle's mutex held.
	void (*handle_event)(struct inotify_watch *watch, u32 wd, u32 mask, u32 cookie, const char *name,
			     struct inode *inode);
	void (*destroy_watch)(struct inotify_watch *watch);
};

// One holder of watches.
struct inotify_handle {
	struct idr idr; // watch descriptor → watch
	struct mutex mutex; // "&ih->mutex": the list, the map and last_wd
	struct list_head watches;
	atomic_t count;
	s32 last_wd; // the last descriptor handed out
	const struct inotify_operations *in_ops;
};

// One watch: a handle's interest in one inode.
struct inotify_watch {
	struct list_head h_list; // on the handle's watches
	struct list_head i_list; // on the inode's inotify_watches
	atomic_t count;
	struct inotify_handle *ih;
	struct inode *inode; // holds a reference
	s32 wd;
	u32 mask;
};

EXTERN_C_BEGIN
// Senders: to the inode's own watches (name and subject inode may be
// null), and to the watches of the directory holding the entry.
void inotify_inode_queue_event(struct inode *inode, u32 mask, u32 cookie, const unsigned char *name,
			       struct inode *n_inode);
void inotify_dentry_parent_queue_event(struct dentry *dentry, u32 mask, u32 cookie, const unsigned char *name);
// The inode is gone: every watch on it ends with IN_IGNORED.
void inotify_inode_is_dead(struct inode *inode);
// The dentry cache's hooks: the parent-watched bit of an entry that got an
// inode or changed parent.
void inotify_d_instantiate(struct dentry *entry, struct inode *inode);
void inotify_d_move(struct dentry *entry);
// A fresh cookie pairing the two halves of one rename (the first is 1).
u32 inotify_get_cookie(void);

// The core, for holders of handles.
struct inotify_handle *inotify_init(const struct inotify_operations *ops);
void inotify_init_watch(struct inotify_watch *watch);
void inotify_destroy(struct inotify_handle *ih);
[[nodiscard]] s32 inotify_find_watch(struct inotify_handle *ih, struct inode *inode, struct inotify_watch **watchp);
[[nodiscard]] s32 inotify_find_update_watch(struct inotify_handle *ih, struct inode *inode, u32 mask);
[[nodiscard]] s32 inotify_add_watch(struct inotify_handle *ih, struct inotify_watch *watch, struct inode *inode,
				    u32 mask);
// Kept for other in-kernel holders; nothing here calls them.
[[nodiscard]] s32 inotify_watch_clone(struct inotify_watch *old, struct inotify_watch *new_watch);
void inotify_watch_evict(struct inotify_watch *watch);
[[nodiscard]] int inotify_watch_pin_sb(struct inotify_watch *watch);
void inotify_watch_unpin_sb(struct inotify_watch *watch);
[[nodiscard]] int inotify_rm_wd(struct inotify_handle *ih, u32 wd);
[[nodiscard]] int inotify_rm_watch(struct inotify_handle *ih, struct inotify_watch *watch);
void inotify_remove_watch_locked(struct inotify_handle *ih, struct inotify_watch *watch);
void get_inotify_watch(struct inotify_watch *watch);
void put_inotify_watch(struct inotify_watch *watch);
EXTERN_C_END
