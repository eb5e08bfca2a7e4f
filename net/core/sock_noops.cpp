// The operations a family does not support.
#include <quarn/net.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/mm_types.h>

// Stubs a family can put into its operations table for calls it lacks, so that the socket layer
// may call bind, poll and the like without testing for null. They ignore their arguments and
// return a fixed value, mostly -EOPNOTSUPP. Only sock_no_sendpage does any work, by way of
// kernel_sendmsg.
EXTERN_C_BEGIN
int sock_no_bind(struct socket *sock, struct sockaddr *addr, int len) { return -EOPNOTSUPP; }
int sock_no_connect(struct socket *sock, struct sockaddr *addr, int len, int flags) { return -EOPNOTSUPP; }
int sock_no_socketpair(struct socket *a, struct socket *b) { return -EOPNOTSUPP; }
int sock_no_accept(struct socket *sock, struct socket *newsock, int flags) { return -EOPNOTSUPP; }
int sock_no_getname(struct socket *sock, struct sockaddr *addr, int *len, int peer) { return -EOPNOTSUPP; }
int sock_no_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) { return -EOPNOTSUPP; }
int sock_no_listen(struct socket *sock, int backlog) { return -EOPNOTSUPP; }
int sock_no_shutdown(struct socket *sock, int how) { return -EOPNOTSUPP; }
int sock_no_setsockopt(struct socket *sock, int level, int name, user_in<char> value, int len) { return -EOPNOTSUPP; }
int sock_no_getsockopt(struct socket *sock, int level, int name, user_inout<char> value, user_inout<int> len) { return -EOPNOTSUPP; }
// Answers -ENODEV, the error mmap gives for a file that cannot be mapped, rather than -EOPNOTSUPP
// like its neighbours.
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma) { return -ENODEV; }
// Returns an event mask, not an error: 0 means nothing is ready, and a negative errno here would
// be read as a set of event bits.
unsigned int sock_no_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait) { return 0; }
int sock_no_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size) { return -EOPNOTSUPP; }
int sock_no_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	return -EOPNOTSUPP;
}

// A family without a page path still takes the page's bytes as one
// ordinary send, so sendfile works on every socket that can send.
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	// The vector points at the page's kernel address, which is why the send goes through
	// kernel_sendmsg and not straight through sock_sendmsg.
	struct iovec vec = {static_cast<char *>(page_address(page)) + offset, size};
	struct msghdr msg = {};
	msg.msg_flags = (unsigned int)flags;
	return kernel_sendmsg(sock, &msg, &vec, 1, size);
}
EXPORT_SYMBOL(sock_no_bind);
EXPORT_SYMBOL(sock_no_connect);
EXPORT_SYMBOL(sock_no_socketpair);
EXPORT_SYMBOL(sock_no_accept);
EXPORT_SYMBOL(sock_no_getname);
EXPORT_SYMBOL(sock_no_ioctl);
EXPORT_SYMBOL(sock_no_listen);
EXPORT_SYMBOL(sock_no_shutdown);
EXPORT_SYMBOL(sock_no_setsockopt);
EXPORT_SYMBOL(sock_no_getsockopt);
EXPORT_SYMBOL(sock_no_mmap);
EXPORT_SYMBOL(sock_no_poll);
EXPORT_SYMBOL(sock_no_sendmsg);
EXPORT_SYMBOL(sock_no_recvmsg);
EXPORT_SYMBOL(sock_no_sendpage);
EXTERN_C_END
