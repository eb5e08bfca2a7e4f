#pragma once
// Watches on inodes: what the file code sends to them.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct dentry;
struct inode;

// Event bits.
#define IN_OPEN 0x00000020 // a file opened
#define IN_ACCESS 0x00000001 // read
#define IN_MODIFY 0x00000002 // written
#define IN_DELETE 0x00000200 // an entry removed from a watched directory
#define IN_DELETE_SELF 0x00000400 // the watched inode itself removed
#define IN_ISDIR 0x40000000 // the event's subject is a directory

EXTERN_C_BEGIN
// To the inode's own watches; name and subject inode may be null.
void inotify_inode_queue_event(struct inode *inode, u32 mask, u32 cookie, const unsigned char *name,
			       struct inode *n_inode);
// To the watches of the directory holding the entry.
void inotify_dentry_parent_queue_event(struct dentry *dentry, u32 mask, u32 cookie, const unsigned char *name);
// The inode is gone: every watch on it ends.
void inotify_inode_is_dead(struct inode *inode);
// The dentry cache's hooks: the parent-watched bit of an entry that got an
// inode or changed parent.
void inotify_d_instantiate(struct dentry *entry, struct inode *inode);
void inotify_d_move(struct dentry *entry);
EXTERN_C_END
