#pragma once
// The socket layer: the file-side socket, the operations a family binds to
// it, the family registry and the calls kernel code uses to make and drive
// sockets.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/wait.h>
#include <quarn/uio.h>
#include <quarn/user_ptr.h>
#include <quarn/socket_abi.h>

struct file;
struct kiocb;
struct module;
struct net_namespace;
struct page;
struct pipe_inode_info;
struct poll_table_struct;
struct sock;
struct socket;
struct vm_area_struct;
struct fasync_struct;

// Kernel copy of a message header; name points at a 128-byte buffer and
// the vector at a kernel copy of the user's vector.
struct msghdr {
	void *msg_name;
	int msg_namelen;
	struct iovec *msg_iov;
	size_t msg_iovlen;
	void *msg_control;
	size_t msg_controllen;
	unsigned int msg_flags;
};

struct socket_ops {
	int family;
	struct module *owner;
	int (*release)(struct socket *sock);
	int (*bind)(struct socket *sock, struct sockaddr *addr, int len);
	int (*connect)(struct socket *sock, struct sockaddr *addr, int len, int flags);
	int (*socketpair)(struct socket *a, struct socket *b);
	int (*accept)(struct socket *sock, struct socket *newsock, int flags);
	int (*getname)(struct socket *sock, struct sockaddr *addr, int *len, int peer);
	unsigned int (*poll)(struct file *file, struct socket *sock, struct poll_table_struct *wait);
	int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*listen)(struct socket *sock, int backlog);
	int (*shutdown)(struct socket *sock, int how);
	int (*setsockopt)(struct socket *sock, int level, int name, user_in<char> value, int len);
	int (*getsockopt)(struct socket *sock, int level, int name, user_inout<char> value, user_inout<int> len);
	int (*compat_setsockopt)(struct socket *sock, int level, int name, user_in<char> value, int len);
	int (*compat_getsockopt)(struct socket *sock, int level, int name, user_inout<char> value, user_inout<int> len);
	int (*sendmsg)(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size);
	int (*recvmsg)(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags);
	int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
	ssize_t (*sendpage)(struct socket *sock, struct page *page, int offset, size_t size, int flags);
	ssize_t (*splice_read)(struct socket *sock, loff_t *pos, struct pipe_inode_info *pipe, size_t len,
			       unsigned int flags);
};

struct protocol_family {
	int family;
	int (*create)(struct net_namespace *net, struct socket *sock, int protocol);
	struct module *owner;
};

// socket.state
enum { SS_FREE, SS_UNCONNECTED, SS_CONNECTING, SS_CONNECTED, SS_DISCONNECTING };
// socket.flags bits
enum { SOCK_ASYNC_NOSPACE, SOCK_ASYNC_WAITDATA, SOCK_NOSPACE, SOCK_PASSCRED, SOCK_PASSSEC };

#define NPROTO 35
#define SOCK_MAX_TYPE 10
#define SOCK_TYPE_MASK 0xf
#define MAX_SOCK_ADDR 128

struct socket {
	int state;
	u16 type;
	unsigned long flags;
	const struct socket_ops *ops;
	struct fasync_struct *async_list;
	struct file *file;
	struct sock *sk;
	struct wait_queue_head wait;
};

EXTERN_C_BEGIN
extern const struct file_operations socket_file_ops;
// What a socket node in a filesystem opens with: a refusal.
extern const struct file_operations bad_sock_fops;

[[nodiscard]] int sock_register(const struct protocol_family *fam);
void sock_unregister(int family);
[[nodiscard]] int sock_create(int family, int type, int protocol, struct socket **res);
[[nodiscard]] int sock_create_kern(int family, int type, int protocol, struct socket **res);
[[nodiscard]] int net_sock_create_kern(struct net_namespace *net, int family, int type, int protocol,
				       struct socket **res);
[[nodiscard]] int sock_create_lite(int family, int type, int protocol, struct socket **res);
void sock_release(struct socket *sock);
[[nodiscard]] int sock_map_fd(struct socket *sock, int flags);
struct socket *sockfd_lookup(int fd, int *err);
[[nodiscard]] int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t size);
[[nodiscard]] int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int sock_wake_async(struct socket *sock, int how, int band);
// The socket behind an open file, or none when the file is not a socket.
struct socket *sock_from_file(struct file *file, int *err);
struct socket *sockfs_new_socket(void);
int sockets_in_use_count(void);
// accept with the new descriptor's flags; the 32-bit multiplexer's too.
[[nodiscard]] long sys_accept_flags(int fd, user_out<u8> upeer_sockaddr, user_inout<int> upeer_addrlen, int flags);
// sendto and recvfrom without an address, for the 32-bit multiplexer.
[[nodiscard]] long sys_send(int fd, user_in<u8> buff, size_t len, unsigned int flags);
[[nodiscard]] long sys_recv(int fd, user_out<u8> ubuf, size_t size, unsigned int flags);
// 1 when a network message may be printed now.
int net_ratelimit(void);
// Dotted-decimal text as an address in network order; groups are not
// range-checked and missing ones are 0.
u32 in_aton(const char *text);
// Strict address texts of srclen characters (up to the NUL when negative),
// ended by NUL or delim (by any other character when delim is -1): 1 with
// the 4 or 16 bytes in dst, or 0 with dst untouched; *end (when given) is
// where the parse stopped.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
extern int net_msg_warn; // net.core.warnings
// The count of sockets that want packets stamped on arrival.
void net_enable_timestamp(void);
void net_disable_timestamp(void);
extern atomic_t netstamp_needed;
// Asked of every packet received.
static inline int net_timestamp_wanted(void) { return READ_ONCE(netstamp_needed.counter) > 0; }
// The device ioctls: the socket ioctls no family handles.
[[nodiscard]] long dev_ioctl_dispatch(struct net_namespace *net, unsigned int cmd, void *arg);
// The hooks of the bridge, VLAN and DLCI modules.
void brioctl_set(int (*hook)(struct net_namespace *net, unsigned int cmd, void *arg));
void vlan_ioctl_set(int (*hook)(struct net_namespace *net, void *arg));
void dlci_ioctl_set(int (*hook)(unsigned int cmd, void *arg));
// Called with each socket file whose descriptor is being closed.
void sock_set_close_hook(void (*hook)(struct file *file));
// The interface index of a named device in a namespace, or -ENODEV.
[[nodiscard]] int netdev_index_by_name(struct net_namespace *net, const char *name);

// Copies between user vectors and kernel memory; each advances the vector.
[[nodiscard]] int memcpy_fromiovec(unsigned char *to, struct iovec *iov, int len);
[[nodiscard]] int memcpy_toiovec(struct iovec *iov, const unsigned char *from, int len);

// Operations a family leaves to the socket layer.
int sock_no_bind(struct socket *sock, struct sockaddr *addr, int len);
int sock_no_connect(struct socket *sock, struct sockaddr *addr, int len, int flags);
int sock_no_socketpair(struct socket *a, struct socket *b);
int sock_no_accept(struct socket *sock, struct socket *newsock, int flags);
int sock_no_getname(struct socket *sock, struct sockaddr *addr, int *len, int peer);
int sock_no_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int sock_no_listen(struct socket *sock, int backlog);
int sock_no_shutdown(struct socket *sock, int how);
int sock_no_setsockopt(struct socket *sock, int level, int name, user_in<char> value, int len);
int sock_no_getsockopt(struct socket *sock, int level, int name, user_inout<char> value, user_inout<int> len);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
unsigned int sock_no_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int sock_no_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size);
int sock_no_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags);
// The page's bytes as one ordinary send.
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);

// Kernel code's socket calls: the family's operations with kernel buffers,
// for sockets made by sock_create_kern, net_sock_create_kern or
// sock_create_lite. The message's vector becomes the one given.
[[nodiscard]] int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct iovec *vec, size_t count,
				 size_t size);
[[nodiscard]] int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct iovec *vec, size_t count,
				 size_t size, int flags);
[[nodiscard]] int kernel_bind(struct socket *sock, struct sockaddr *addr, int len);
[[nodiscard]] int kernel_listen(struct socket *sock, int backlog);
[[nodiscard]] int kernel_connect(struct socket *sock, struct sockaddr *addr, int len, int flags);
// A new socket for the next connection, or an error and none.
[[nodiscard]] int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
[[nodiscard]] int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *len);
[[nodiscard]] int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *len);
[[nodiscard]] int kernel_getsockopt(struct socket *sock, int level, int name, char *value, int *len);
[[nodiscard]] int kernel_setsockopt(struct socket *sock, int level, int name, char *value, int len);
[[nodiscard]] ssize_t kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
[[nodiscard]] int kernel_sock_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
[[nodiscard]] int kernel_sock_shutdown(struct socket *sock, int how);
// Releases a kernel socket that holds no reference on its namespace.
void sk_release_kernel(struct sock *sk);
EXTERN_C_END
