#pragma once
// The file-server control call: its records, as the transaction files of
// an "nfsd" filesystem take them. No such filesystem is part of this
// system: the call ends in the internal mount's -ENODEV until one is.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <generated/syscall_handlers.h>

#define NFSCTL_VERSION 0x0201
#define NFSCTL_SVC 0
#define NFSCTL_ADDCLIENT 1
#define NFSCTL_DELCLIENT 2
#define NFSCTL_EXPORT 3
#define NFSCTL_UNEXPORT 4
#define NFSCTL_GETFD 7
#define NFSCTL_GETFS 8

struct nfsctl_svc {
	u16 svc_port;
	int svc_nthreads;
};
struct nfsctl_client {
	char cl_ident[1025];
	int cl_naddr;
	u32 cl_addrlist[16];
	int cl_fhkeytype;
	int cl_fhkeylen;
	u8 cl_fhkey[32];
};
struct nfsctl_export {
	char ex_client[1025];
	char ex_path[1025];
	unsigned long ex_dev;
	u64 ex_ino;
	int ex_flags;
	u32 ex_anon_uid;
	u32 ex_anon_gid;
};
struct nfsctl_fdparm {
	u8 gd_addr[16];
	char gd_path[1025];
	int gd_version; // or, asking for a file system's handle, its largest length
};
struct nfsctl_arg {
	int ca_version;
	union {
		struct nfsctl_svc u_svc;
		struct nfsctl_client u_client;
		struct nfsctl_export u_export;
		struct nfsctl_fdparm u_getfd;
	} u;
};
static_assert(sizeof(struct nfsctl_svc) == 8 && sizeof(struct nfsctl_client) == 1136);
static_assert(sizeof(struct nfsctl_export) == 2088 && __builtin_offsetof(struct nfsctl_export, ex_dev) == 2056);
static_assert(__builtin_offsetof(struct nfsctl_export, ex_anon_uid) == 2076);
static_assert(sizeof(struct nfsctl_fdparm) == 1048);
static_assert(__builtin_offsetof(struct nfsctl_arg, u) == 8);

// The answers: a file handle (32 bytes), or a file system's handle with
// its length (132).
union nfsctl_res {
	u8 cr_getfh[32];
	struct {
		u32 fh_size;
		u8 fh_base[128];
	} cr_getfs;
};
static_assert(sizeof(union nfsctl_res) == 132);

EXTERN_C_BEGIN
// The call on kernel records: -EINVAL for another version or an unknown
// command; else the argument written to the command's transaction file
// of an internal "nfsd" mount and, for the two handle commands, the
// answer read back. 0, or the mount's, open's or transfer's error.
[[nodiscard]] long nfsservctl_records(int cmd, const struct nfsctl_arg *arg, union nfsctl_res *res);
EXTERN_C_END
