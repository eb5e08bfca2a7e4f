/*
 * Fixes the numbers and memory layouts that sockets share with user programs, so a changed value
 * or field order breaks programs already built. A message header points to a control buffer made
 * of cmsghdr records, each followed by its payload, and the CMSG macros compute the sizes and
 * padding of those records.
 */
#pragma once
// Socket numbers and records that user programs see; tests take from here
// whatever their C library lacks.
#include <quarn/types.h>
#include <quarn/sockopt_abi.h>

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10
#define AF_NETLINK 16
#define AF_PACKET 17

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_SEQPACKET 5
#define SOCK_PACKET 10

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_CTRUNC 0x8
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#define MSG_CMSG_CLOEXEC 0x40000000
#define MSG_CMSG_COMPAT 0x80000000u

// Level 1 also uses 29, 35, 36 and 38, defined in sockopt_abi.h, so a new option must avoid those
// too.
#define SOL_SOCKET 1
#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_OOBINLINE 10
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_LINGER 13
#define SO_BSDCOMPAT 14
#define SO_PASSCRED 16
#define SO_PEERCRED 17
#define SO_RCVLOWAT 18
#define SO_SNDLOWAT 19
#define SO_RCVTIMEO 20
#define SO_SNDTIMEO 21
#define SO_BINDTODEVICE 25
#define SO_ATTACH_FILTER 26
#define SO_DETACH_FILTER 27
#define SO_PEERNAME 28
#define SO_ACCEPTCONN 30
#define SO_SNDBUFFORCE 32
#define SO_RCVBUFFORCE 33
#define SO_PASSSEC 34
#define SO_MARK 39

#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
#define SCM_SECURITY 3
// Most descriptors one control message may pass.
#define SCM_MAX_FD 255

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

struct sockaddr {
	u16 sa_family;
	char sa_data[14];
};

#define UNIX_PATH_MAX 108
struct sockaddr_un {
	u16 sun_family;
	char sun_path[UNIX_PATH_MAX];
};

struct ucred {
	u32 pid;
	u32 uid;
	u32 gid;
};

// The 64-bit user message header.
struct user_msghdr {
	void *msg_name;
	int msg_namelen;
	void *msg_iov;
	unsigned long msg_iovlen;
	void *msg_control;
	unsigned long msg_controllen;
	unsigned int msg_flags;
};

struct cmsghdr {
	unsigned long cmsg_len;
	int cmsg_level;
	int cmsg_type;
};

// Rounds up to a multiple of sizeof(long): with 8-byte longs, 13 becomes 20, and clearing the low
// three bits gives 16.
#define CMSG_ALIGN(len) (((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))
// Buffer room for one record, tail padding included so that the next header starts aligned: a
// 4-byte payload takes 16 + 8 = 24.
#define CMSG_SPACE(len) (CMSG_ALIGN(sizeof(struct cmsghdr)) + CMSG_ALIGN(len))
// Header plus payload without the tail padding: 20 for the same 4 bytes.
#define CMSG_LEN(len) (CMSG_ALIGN(sizeof(struct cmsghdr)) + (len))

#ifdef __cplusplus
// Four padding bytes follow msg_namelen and four more follow msg_flags, which makes 56.
static_assert(sizeof(struct user_msghdr) == 56);
static_assert(__builtin_offsetof(struct user_msghdr, msg_flags) == 48);
static_assert(sizeof(struct cmsghdr) == 16);
// 2 + 108 with no padding, since the widest member is a u16.
static_assert(sizeof(struct sockaddr_un) == 110);
#endif
