#pragma once
// The user namespace: its own hash of per-user records and its root user.
#include <quarn/compiler.h>
#include <quarn/kref.h>
#include <quarn/list.h>

#define UIDHASH_BITS 8
#define UIDHASH_SZ (1 << UIDHASH_BITS)

struct user_struct;

struct user_namespace {
	struct kref kref;
	struct hlist_head uidhash_table[UIDHASH_SZ]; // under uidhash_lock
	struct user_struct *root_user;
};

EXTERN_C_BEGIN
extern struct user_namespace init_user_ns;
// A new namespace with CLONE_NEWUSER, else old with a reference; or an error pointer.
struct user_namespace *copy_user_ns(unsigned long flags, struct user_namespace *old);
void free_user_ns(struct kref *kref);
// The calling task's namespace, whose records its uids are charged to.
struct user_namespace *current_user_ns(void);
EXTERN_C_END

static inline void put_user_ns(struct user_namespace *ns) { kref_put(&ns->kref, free_user_ns); }
