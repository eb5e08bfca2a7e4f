#pragma once
// The host-name namespace: the six identity strings that uname reports,
// shared by reference between the namespace proxies that use it.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/kref.h>
#include <generated/syscall_handlers.h>

#define __NEW_UTS_LEN 64

// The user-visible layout: six NUL-ended fields of 65 bytes (390 bytes).
struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(struct new_utsname) == 390);

struct uts_namespace {
	struct kref kref;
	struct new_utsname name; // under uts_sem
};

struct rwsem;

EXTERN_C_BEGIN
extern struct uts_namespace init_uts_ns;
extern struct rwsem uts_sem; // written by the host-name calls, read by uname

// A new namespace copied from old with CLONE_NEWUTS, else old itself with
// a reference; an error pointer when memory is short.
struct uts_namespace *copy_utsname(unsigned long flags, struct uts_namespace *old);
void free_uts_ns(struct kref *kref);
// The caller's identity strings; changed and read under uts_sem.
struct new_utsname *utsname(void);

[[nodiscard]] long sys_newuname(user_out<struct new_utsname> name);
EXTERN_C_END

static inline void get_uts_ns(struct uts_namespace *ns) { kref_get(&ns->kref); }
static inline void put_uts_ns(struct uts_namespace *ns) { kref_put(&ns->kref, free_uts_ns); }
