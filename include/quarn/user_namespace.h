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
EXTERN_C_END
