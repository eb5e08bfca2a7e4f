#pragma once
// The socket calls of 32-bit programs: their message headers, vectors,
// control messages and option values in 32-bit layout.
#include <quarn/compiler.h>
#include <quarn/user_ptr.h>
#include <quarn/types.h>

struct msghdr;
struct iovec;
struct sock;
struct socket;

// 32-bit message header.
struct compat_msghdr {
	u32 msg_name;
	s32 msg_namelen;
	u32 msg_iov;
	u32 msg_iovlen;
	u32 msg_control;
	u32 msg_controllen;
	u32 msg_flags;
};
static_assert(sizeof(struct compat_msghdr) == 28);

struct compat_cmsghdr {
	u32 cmsg_len;
	s32 cmsg_level;
	s32 cmsg_type;
};
static_assert(sizeof(struct compat_cmsghdr) == 12);

#define COMPAT_CMSG_ALIGN(len) (((len) + 3u) & ~3u)

struct scm_fp_list;

EXTERN_C_BEGIN
[[nodiscard]] int compat_msghdr_read(struct msghdr *kmsg, u32 umsg);
[[nodiscard]] int compat_msg_iovec_import(struct msghdr *kmsg, struct iovec *kiov, void *address, int mode);
[[nodiscard]] int compat_cmsg_import(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf, int stackbuf_size);
[[nodiscard]] int compat_put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data);
void compat_scm_detach_fds(struct msghdr *msg, struct scm_fp_list *fpl);
long sys32_sendmsg(int fd, u32 umsg, unsigned int flags);
long sys32_recvmsg(int fd, u32 umsg, unsigned int flags);
long sys32_setsockopt(int fd, int level, int name, u32 value, int len);
long sys32_getsockopt(int fd, int level, int name, u32 value, u32 ulen);
// Options 42 to 48 of a 32-bit program, for IPv4 and families like it.
[[nodiscard]] int compat_mc_setsockopt(struct sock *sk, int level, int name, user_in<char> value, int len,
				       int (*setsockopt)(struct sock *, int, int, user_in<char>, int));
[[nodiscard]] int compat_mc_getsockopt(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> ulen,
				       int (*getsockopt)(struct sock *, int, int, user_inout<char> , user_inout<int>));
// A family's 32-bit option slots: the protocol's 32-bit call, else its native one.
[[nodiscard]] int compat_sock_common_setsockopt(struct socket *sock, int level, int name, user_in<char> value, int len);
[[nodiscard]] int compat_sock_common_getsockopt(struct socket *sock, int level, int name, user_inout<char> value, user_inout<int> len);
long sys32_accept_masked(int fd, u32 addr, u32 ulen, u32 mask, int masksize, int flags);
EXTERN_C_END
