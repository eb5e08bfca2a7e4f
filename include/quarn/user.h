#pragma once
// Per-user records: one shared record per real uid in use, counting what
// is charged to that user, so per-user limits have one place to look.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>

struct key;
struct user_namespace;

struct user_struct {
	atomic_t count;	    // tasks, open files and other holders
	atomic_t processes; // tasks whose real uid this is
	// charged by their owners, zero at creation:
	atomic_t files;
	atomic_t sigpending;
	atomic_t inotify_watches;
	atomic_t inotify_devs;
	atomic_t epoll_watches;
	unsigned long mq_bytes;
	unsigned long locked_shm;
	struct key *uid_keyring, *session_keyring; // made on demand
	struct hlist_node uidhash_node;		   // under uidhash_lock
	unsigned int uid;
};

EXTERN_C_BEGIN
extern struct user_struct root_user;
struct user_struct *alloc_uid(struct user_namespace *ns, unsigned int uid);
struct user_struct *find_user(unsigned int uid);
void free_uid(struct user_struct *up);
void switch_uid(struct user_struct *new_user);
void release_uids(struct user_namespace *ns);
int uid_cache_init(void);
EXTERN_C_END
