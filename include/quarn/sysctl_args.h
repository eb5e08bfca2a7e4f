#pragma once
// What a program passes to the sysctl call: the argument block and the
// numbers of the rows reached by number. Plain C, for user programs too.
#include <stddef.h>

// Read in one copy.
struct __sysctl_args {
	int *name;
	int nlen;
	void *oldval;
	size_t *oldlenp;
	void *newval;
	size_t newlen;
	unsigned long __unused[4];
};
#ifdef __cplusplus
static_assert(sizeof(struct __sysctl_args) == 80);
#else
_Static_assert(sizeof(struct __sysctl_args) == 80, "sysctl argument block");
#endif

// The top directories.
enum {
	CTL_KERN = 1,
	CTL_VM = 2,
	CTL_FS = 5,
	CTL_DEBUG = 6,
	CTL_DEV = 7,
};
// Rows of the kernel directory.
enum {
	KERN_OSTYPE = 1,
	KERN_OSRELEASE = 2,
	KERN_VERSION = 4,
	KERN_NODENAME = 7,
	KERN_DOMAINNAME = 8,
	KERN_SHMMAX = 34,
	KERN_MSGMAX = 35,
	KERN_MSGMNB = 36,
	KERN_RANDOM = 40,
	KERN_SHMALL = 41,
	KERN_MSGMNI = 42,
	KERN_SEM = 43,
	KERN_SHMMNI = 45,
};
// Rows of the vm directory.
enum {
	VM_SWAPPINESS = 19,
};
