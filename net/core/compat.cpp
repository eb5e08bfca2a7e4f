// The socket calls of 32-bit programs: one multiplexing call, and the
// translation of their message headers, vectors, control messages and
// option values, so that families only ever see native structures.
#include <quarn/net_compat.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/filter.h>
#include <quarn/fs.h>
#include <quarn/net.h>
#include <quarn/scm.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/socket_abi.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>
#include <quarn/uio.h>
#include <asm/compat.h>
#include <asm/thread_info.h>

namespace {

// Time-stamp control messages: native {seconds, micro- or nanoseconds}.
constexpr int SCM_TIMESTAMP = 29, SCM_TIMESTAMPNS = 38;

// Control messages a send converts on the stack.
constexpr int CTL_STACK = 36;

inline void *uptr(u32 p) { return compat_ptr(p); }

// The socket behind fd, with the file reference given back at scope end.
struct fd_sock {
	// Null when the lookup failed; err then holds the reason, which the calls below return as it
	// is.
	struct socket *sock;
	int err = 0;
	explicit fd_sock(int fd) { sock = sockfd_lookup(fd, &err); }
	// Runs on every way out of the scope, so an early return after the lookup needs no release of
	// its own. Whatever uses s.sock, such as the sock_kfree_s() at the end of sys32_sendmsg, has
	// to run before the scope ends.
	~fd_sock()
	{
		if (sock)
			fput(sock->file);
	}
	// A copy would give the same file reference back twice.
	fd_sock(const fd_sock &) = delete;
	fd_sock &operator=(const fd_sock &) = delete;
};

// Walks the 32-bit control messages of a user area: first at the start
// when a header fits, then at each rounded length while a byte remains.
bool next_cmsg(u32 area_len, u32 *at, u32 len)
{
	u32 step = COMPAT_CMSG_ALIGN(len);
	// A length near 2^32 rounds up to less than itself, and the sum of offset and step can wrap
	// the same way. Either would send the walk back to earlier bytes, so both end it.
	if (step < len || *at + step < *at)
		return false;
	*at += step;
	// The next header has to fit whole. After a first message of 12 bytes the second starts at 12,
	// so an area of 24 bytes continues and one of 20 ends.
	return *at + sizeof(struct compat_cmsghdr) <= area_len;
}

} // namespace

EXTERN_C_BEGIN

int compat_msghdr_read(struct msghdr *kmsg, u32 umsg)
{
	struct compat_msghdr m;
	if (copy_from_user(&m, uptr(umsg), sizeof(m)))
		return -EFAULT;
	kmsg->msg_name = uptr(m.msg_name);
	kmsg->msg_namelen = m.msg_namelen;
	// Still a user pointer to 32-bit pairs, in spite of its type. compat_msg_iovec_import reads it
	// as such and then puts the native array in its place.
	kmsg->msg_iov = (struct iovec *)uptr(m.msg_iov);
	// Taken as it comes: sendmsg and recvmsg compare it with UIO_MAXIOV before they size an array
	// by it.
	kmsg->msg_iovlen = m.msg_iovlen;
	kmsg->msg_control = uptr(m.msg_control);
	kmsg->msg_controllen = m.msg_controllen;
	kmsg->msg_flags = m.msg_flags;
	return 0;
}
EXPORT_SYMBOL(compat_msghdr_read);

// Second step after compat_msghdr_read: brings in the name and the vector, and returns the byte
// total or a negative error. kiov must have room for msg_iovlen entries, as nothing here checks
// it. Mode 0 is a send, which copies the name into address; any other mode only points msg_name at
// address, for the receive to fill.
int compat_msg_iovec_import(struct msghdr *kmsg, struct iovec *kiov, void *address, int mode)
{
	if (kmsg->msg_namelen) {
		if (mode == 0) {
			// Compared as unsigned, so a negative length is refused along with one too long for
			// the buffer.
			if ((unsigned int)kmsg->msg_namelen > MAX_SOCK_ADDR)
				return -EINVAL;
			if (copy_from_user(address, kmsg->msg_name, (unsigned long)kmsg->msg_namelen))
				return -EFAULT;
		}
		kmsg->msg_name = address;
	} else {
		kmsg->msg_name = nullptr;
	}
	const u32 *uvec = (const u32 *)kmsg->msg_iov;
	int total = 0;
	for (size_t i = 0; i < kmsg->msg_iovlen; i++) {
		// An element is a 4-byte address and a 4-byte length, so element i starts 8 * i bytes into
		// the user's array.
		u32 pair[2];
		if (copy_from_user(pair, uvec + 2 * i, sizeof(pair)))
			return -EFAULT;
		kiov[i].iov_base = uptr(pair[0]);
		kiov[i].iov_len = pair[1];
		total = (int)((u32)total + pair[1]);
		if (total < 0)
			return -EMSGSIZE;
	}
	kmsg->msg_iov = kiov;
	return total;
}
EXPORT_SYMBOL(compat_msg_iovec_import);

// Converts in two passes: the first adds up the native size, the second fills one buffer of that
// size. A native header is 4 bytes longer, so a message with one descriptor grows from 16 bytes to
// 20 and takes 24 once rounded. On success msg_control is either stackbuf or memory from
// sock_kmalloc(), which the caller must free with msg_controllen as its size. On failure kmsg is
// unchanged and nothing stays allocated.
int compat_cmsg_import(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf, int stackbuf_size)
{
	const u8 *area = (const u8 *)kmsg->msg_control;
	u32 area_len = (u32)kmsg->msg_controllen;
	u32 total = 0;
	struct compat_cmsghdr h;
	// first pass: the native size, checking every length
	if (area_len >= sizeof(h)) {
		for (u32 at = 0;;) {
			if (copy_from_user(&h, area + at, sizeof(h)))
				return -EFAULT;
			// The header at this offset fits in the area, so area_len - at cannot wrap.
			if (h.cmsg_len < sizeof(h) || h.cmsg_len > area_len - at)
				return -EINVAL;
			total += (u32)CMSG_ALIGN(h.cmsg_len + 4);
			if (!next_cmsg(area_len, &at, h.cmsg_len))
				break;
		}
	}
	// Also the answer for an area too short for one header, so a caller without control data must
	// not come here.
	if (!total)
		return -EINVAL;
	unsigned char *buf = stackbuf;
	// With the 36 bytes that sendmsg offers, one descriptor (24) stays on the stack, while five
	// (12 + 20 + 4, rounded to 40) are allocated.
	if (total > (u32)stackbuf_size) {
		buf = (unsigned char *)sock_kmalloc(sk, (int)total, GFP_KERNEL);
		if (!buf)
			return -ENOBUFS;
	}
	// Clears the padding between messages, and any tail the second pass leaves unused, which would
	// otherwise show the family stale kernel bytes.
	memset(buf, 0, total);
	int err = 0;
	u32 left = total, out = 0;
	for (u32 at = 0;;) {
		// read again: the user may have changed the area since the first pass
		if (copy_from_user(&h, area + at, sizeof(h))) {
			err = -EFAULT;
			break;
		}
		if (h.cmsg_len < sizeof(h) || h.cmsg_len > area_len - at) {
			err = -EINVAL;
			break;
		}
		u32 native_len = h.cmsg_len + 4;
		u32 step = (u32)CMSG_ALIGN(native_len);
		// left is what the first pass counted and this one has not yet used. A message that has
		// grown in between may no longer fit, and ends the conversion.
		if (step > left) {
			err = -EINVAL;
			break;
		}
		struct cmsghdr *c = (struct cmsghdr *)(buf + out);
		c->cmsg_len = native_len;
		c->cmsg_level = h.cmsg_level;
		c->cmsg_type = h.cmsg_type;
		if (copy_from_user(buf + out + sizeof(struct cmsghdr), area + at + sizeof(h), h.cmsg_len - sizeof(h))) {
			err = -EFAULT;
			break;
		}
		out += step;
		left -= step;
		if (!next_cmsg(area_len, &at, h.cmsg_len))
			break;
	}
	if (err) {
		if (buf != stackbuf)
			sock_kfree_s(sk, buf, (int)total);
		return err;
	}
	kmsg->msg_control = buf;
	kmsg->msg_controllen = total;
	return 0;
}
EXPORT_SYMBOL(compat_cmsg_import);

// Writes one message at msg_control and moves the pointer and the remaining length past it, so
// calls in a row fill the user's area. Lack of room is no error: it sets MSG_CTRUNC and returns 0.
// Only a failed user copy gives -EFAULT.
int compat_put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data)
{
	struct compat_cmsghdr h;
	s32 pair[2];
	if (!msg->msg_control || msg->msg_controllen < sizeof(h)) {
		msg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	// A native stamp is two 8-byte longs where the 32-bit program expects two 4-byte values, so
	// the data shrinks from 16 bytes to 8 and the whole message from 28 to 20.
	if (level == SOL_SOCKET && (type == SCM_TIMESTAMP || type == SCM_TIMESTAMPNS)) {
		const long *native = (const long *)data;
		pair[0] = (s32)native[0];
		pair[1] = (s32)native[1];
		data = pair;
		len = sizeof(pair);
	}
	u32 cmlen = (u32)(sizeof(h) + (u32)len);
	// With 16 bytes left and 8 of data, cmlen drops from 20 to 16: the header and the first 4 data
	// bytes still go out. The check at the top made sure of the header, so cmlen - sizeof(h)
	// cannot go below zero.
	if (msg->msg_controllen < cmlen) {
		msg->msg_flags |= MSG_CTRUNC;
		cmlen = (u32)msg->msg_controllen;
	}
	h = {cmlen, level, type};
	char *cm = (char *)msg->msg_control;
	if (copy_to_user(cm, &h, sizeof(h)) || copy_to_user(cm + sizeof(h), data, cmlen - sizeof(h)))
		return -EFAULT;
	// The last message may fit without its padding. The limit then keeps msg_controllen from
	// wrapping below zero.
	u32 step = COMPAT_CMSG_ALIGN(sizeof(h) + (u32)len);
	if (step > msg->msg_controllen)
		step = (u32)msg->msg_controllen;
	msg->msg_control = cm + step;
	msg->msg_controllen -= step;
	return 0;
}
EXPORT_SYMBOL(compat_put_cmsg);

// Installs as many of the files as the control area can name and writes their numbers as one
// SCM_RIGHTS message. The list is given up on every path but the null one.
void compat_scm_detach_fds(struct msghdr *msg, struct scm_fp_list *fpl)
{
	if (!fpl)
		return;
	char *cm = (char *)msg->msg_control;
	constexpr u32 hdr = sizeof(struct compat_cmsghdr);
	// With 20 bytes of room, (20 - 12) / 4 gives two descriptors; a list of three is then cut to
	// two and flagged. A missing area, or one without room for a header, gives zero.
	unsigned long room = cm && msg->msg_controllen >= hdr ? (msg->msg_controllen - hdr) / sizeof(int) : 0;
	int fdmax = (int)(room < (unsigned long)fpl->count ? room : (unsigned long)fpl->count);
	unsigned int cloexec = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
	int i = 0;
	for (; i < fdmax; i++) {
		if (security_file_receive(fpl->fp[i]))
			break;
		int fd = alloc_fd(0, cloexec);
		if (fd < 0)
			break;
		// The number is written before the file is installed, because until then it can still be
		// handed back. After fd_install() another thread could already be using it.
		if (copy_to_user(cm + hdr + i * sizeof(int), &fd, sizeof(fd))) {
			put_unused_fd((unsigned int)fd);
			break;
		}
		// The descriptor needs a reference of its own, as the list's references go with
		// scm_fp_put() below.
		fd_install((unsigned int)fd, get_file(fpl->fp[i]));
	}
	// The header comes last because its length depends on how many files got through; when none
	// did, the area is left untouched.
	if (i > 0) {
		u32 len = hdr + (u32)i * sizeof(int);
		struct compat_cmsghdr h = {len, SOL_SOCKET, SCM_RIGHTS};
		if (!copy_to_user(cm, &h, sizeof(h))) {
			u32 step = COMPAT_CMSG_ALIGN(len);
			if (step > msg->msg_controllen)
				step = (u32)msg->msg_controllen;
			msg->msg_control = cm + step;
			msg->msg_controllen -= step;
		}
	}
	// Covers every reason for stopping early: no room, a refusal by the security hook, no free
	// descriptor or a failed copy.
	if (i < fpl->count)
		msg->msg_flags |= MSG_CTRUNC;
	scm_fp_put(fpl);
}
EXPORT_SYMBOL(compat_scm_detach_fds);

long sys32_sendmsg(int fd, u32 umsg, unsigned int flags)
{
	struct msghdr msg = {};
	if (int err = compat_msghdr_read(&msg, umsg); err)
		return err;
	fd_sock s(fd);
	if (!s.sock)
		return s.err;
	// Has to come before the allocation and the import, which both trust the count.
	if (msg.msg_iovlen > UIO_MAXIOV)
		return -EMSGSIZE;
	struct iovec fast[UIO_FASTIOV];
	struct iovec *iov = fast;
	if (msg.msg_iovlen > UIO_FASTIOV) {
		iov = (struct iovec *)kmalloc(msg.msg_iovlen * sizeof(struct iovec), GFP_KERNEL);
		if (!iov)
			return -ENOMEM;
	}
	char address[MAX_SOCK_ADDR];
	unsigned char ctl_fast[CTL_STACK];
	long err = compat_msg_iovec_import(&msg, iov, address, 0);
	unsigned char *ctl = nullptr; // an allocated conversion
	if (err >= 0) {
		long total = err;
		if (msg.msg_controllen) {
			err = compat_cmsg_import(&msg, s.sock->sk, ctl_fast, CTL_STACK);
			if (!err && msg.msg_control != ctl_fast)
				ctl = (unsigned char *)msg.msg_control;
		} else {
			// Drops the user's own pointer, so that the family cannot take it for a converted
			// kernel buffer.
			msg.msg_control = nullptr;
		}
		if (err >= 0) {
			if (s.sock->file->f_flags & O_NONBLOCK)
				flags |= MSG_DONTWAIT;
			msg.msg_flags = flags | MSG_CMSG_COMPAT;
			err = sock_sendmsg(s.sock, &msg, (size_t)total);
		}
	}
	// compat_cmsg_import left the allocated size in msg_controllen, so it serves as the size to
	// free.
	if (ctl)
		sock_kfree_s(s.sock->sk, ctl, (int)msg.msg_controllen);
	if (iov != fast)
		kfree(iov);
	return err;
}
EXPORT_SYMBOL(sys32_sendmsg);

long sys32_recvmsg(int fd, u32 umsg, unsigned int flags)
{
	struct msghdr msg = {};
	if (int err = compat_msghdr_read(&msg, umsg); err)
		return err;
	fd_sock s(fd);
	if (!s.sock)
		return s.err;
	if (msg.msg_iovlen > UIO_MAXIOV)
		return -EMSGSIZE;
	struct iovec fast[UIO_FASTIOV];
	struct iovec *iov = fast;
	if (msg.msg_iovlen > UIO_FASTIOV) {
		iov = (struct iovec *)kmalloc(msg.msg_iovlen * sizeof(struct iovec), GFP_KERNEL);
		if (!iov)
			return -ENOMEM;
	}
	char address[MAX_SOCK_ADDR];
	// Both user pointers are saved: the import replaces msg_name, and msg_control moves forward as
	// messages are written.
	void *uname = msg.msg_name;
	void *uctl = msg.msg_control;
	msg.msg_namelen = 0; // the name is only written back
	long err = compat_msg_iovec_import(&msg, iov, address, 1);
	if (err >= 0) {
		long total = err;
		msg.msg_name = address;
		msg.msg_namelen = 0;
		// The close-on-exec request has to travel in msg_flags, because that is where
		// compat_scm_detach_fds looks for it.
		msg.msg_flags = (flags & MSG_CMSG_CLOEXEC) | MSG_CMSG_COMPAT;
		if (s.sock->file->f_flags & O_NONBLOCK)
			flags |= MSG_DONTWAIT;
		err = sock_recvmsg(s.sock, &msg, (size_t)total, (int)(flags & ~MSG_CMSG_COMPAT));
	}
	char *um = (char *)uptr(umsg);
	if (err >= 0 && uname) {
		int ulen;
		// Offset 4 is the name length in the 32-bit header. It is fetched from the user again
		// because the native field was cleared above.
		if (copy_from_user(&ulen, um + 4, sizeof(ulen))) {
			err = -EFAULT;
		} else {
			// The copy is cut to the caller's room but the full length is reported: with room for
			// 16 bytes and an address of 28, 16 are copied and 28 is written back.
			int n = ulen < msg.msg_namelen ? ulen : msg.msg_namelen;
			if (n < 0)
				err = -EINVAL;
			else if ((n && copy_to_user(uname, address, (unsigned long)n)) ||
				 copy_to_user(um + 4, &msg.msg_namelen, sizeof(int)))
				err = -EFAULT;
		}
	}
	if (err >= 0) {
		u32 uflags = msg.msg_flags & ~MSG_CMSG_COMPAT;
		// The distance msg_control has moved is the number of control bytes used. It goes to
		// offset 20, the control length, and the flags go to offset 24.
		u32 used = (u32)((char *)msg.msg_control - (char *)uctl);
		if (copy_to_user(um + 24, &uflags, sizeof(uflags)) || copy_to_user(um + 20, &used, sizeof(used)))
			err = -EFAULT;
	}
	if (iov != fast)
		kfree(iov);
	return err;
}
EXPORT_SYMBOL(sys32_recvmsg);

long sys32_setsockopt(int fd, int level, int name, u32 value, int len)
{
	if (len < 0)
		return -EINVAL;
	fd_sock s(fd);
	if (!s.sock)
		return s.err;
	if (int err = security_socket_setsockopt(s.sock, level, name); err)
		return err;
	user_in<char> uval((const char *)uptr(value));
	if (level != SOL_SOCKET) {
		// A family without a 32-bit handler gets the call through its native one, with the option
		// value untranslated.
		auto set = s.sock->ops->compat_setsockopt ? s.sock->ops->compat_setsockopt : s.sock->ops->setsockopt;
		return set(s.sock, level, name, uval, len);
	}
	if (name == SO_ATTACH_FILTER) {
		// {count, 2 bytes of padding, 32-bit pointer}; the caller's length is not checked
		struct {
			u16 len;
			u16 pad;
			u32 filter;
		} cf;
		if (copy_from((char *)&cf, uval, sizeof(cf)))
			return -EFAULT;
		struct sock_fprog fprog = {cf.len, (struct sock_filter *)uptr(cf.filter)};
		return sock_filter_attach(&fprog, s.sock->sk);
	}
	if (name == SO_RCVTIMEO || name == SO_SNDTIMEO) {
		s32 tv32[2];
		if (len < (int)sizeof(tv32))
			return -EINVAL;
		if (copy_from((char *)tv32, uval, sizeof(tv32)))
			return -EFAULT;
		// Two 4-byte values are widened into the native structure, so the timeout code needs no
		// 32-bit case.
		struct timeval tv = {tv32[0], tv32[1]};
		return sock_set_timeval(s.sock->sk, name, &tv);
	}
	return sock_setsockopt(s.sock, level, name, uval, len);
}
EXPORT_SYMBOL(sys32_setsockopt);

long sys32_getsockopt(int fd, int level, int name, u32 value, u32 ulen)
{
	fd_sock s(fd);
	if (!s.sock)
		return s.err;
	if (int err = security_socket_getsockopt(s.sock, level, name); err)
		return err;
	user_inout<char> uval((char *)uptr(value));
	user_inout<int> ulenp((int *)uptr(ulen));
	if (level != SOL_SOCKET) {
		auto get = s.sock->ops->compat_getsockopt ? s.sock->ops->compat_getsockopt : s.sock->ops->getsockopt;
		return get(s.sock, level, name, uval, ulenp);
	}
	if (name == SO_RCVTIMEO || name == SO_SNDTIMEO) {
		int len;
		if (copy_from(&len, ulenp))
			return -EFAULT;
		// The 32-bit timeval takes 8 bytes. A shorter buffer is refused rather than filled in
		// part, and a longer one gets its length set to 8.
		if (len < 8)
			return -EINVAL;
		struct timeval tv;
		sock_get_timeval(s.sock->sk, name, &tv);
		s32 tv32[2] = {(s32)tv.tv_sec, (s32)tv.tv_usec};
		len = sizeof(tv32);
		if (copy_to(ulenp, &len) || copy_to(uval, (const char *)tv32, sizeof(tv32)))
			return -EFAULT;
		return 0;
	}
	return sock_getsockopt_core(s.sock, level, name, uval, ulenp);
}
EXPORT_SYMBOL(sys32_getsockopt);

// An accept that runs under a temporary signal mask when mask is not null; with a null mask,
// masksize is ignored and the signal state is not touched.
long sys32_accept_masked(int fd, u32 addr, u32 ulen, u32 mask, int masksize, int flags)
{
	sigset_t old;
	if (mask) {
		if (masksize != sizeof(compat_sigset_t))
			return -EINVAL;
		compat_sigset_t cset;
		if (copy_from_user(&cset, uptr(mask), sizeof(cset)))
			return -EFAULT;
		// The first 32-bit word supplies the low half of the native set and the second the high
		// half.
		sigset_t set = cset.sig[0] | ((unsigned long)cset.sig[1] << 32);
		sigdelsetmask(&set, SIG_KERNEL_ONLY_MASK);
		(void)sigprocmask(SIG_SETMASK, &set, &old); // SETMASK cannot fail
	}
	long ret = sys_accept_flags(fd, user_out<u8>((u8 *)uptr(addr)), user_inout<int>((int *)uptr(ulen)), flags);
	if (mask) {
		if (ret == -ERESTARTNOHAND) {
			// the handler runs under the temporary mask; the old one comes back after it
			current->saved_sigmask = old;
			// Leaves the restoring to the signal code on the way back to user mode; the pending
			// flag makes sure that path is taken.
			current_thread_info()->status |= TST_RESTORE_SIGMASK;
			set_thread_flag(TI_SIGPENDING);
		} else {
			(void)sigprocmask(SIG_SETMASK, &old, nullptr);
		}
	}
	return ret;
}
EXPORT_SYMBOL(sys32_accept_masked);

long sys32_socketcall(int call, user_in<u32> args)
{
	// Number of 32-bit arguments for each call, indexed by the call number; entry 0 is only a
	// filler.
	static constexpr unsigned char nargs[19] = {0, 3, 3, 3, 2, 3, 3, 3, 4, 4, 4, 6, 6, 2, 5, 5, 3, 3, 6};
	if (call < 1 || call > 18)
		return -EINVAL;
	u32 a[6];
	// Reads just the words this call takes, so the rest of a[] stays unset and a case must not use
	// more than its nargs entry. The smallest count is 2, so a[0] is always there.
	if (copy_from(a, args, nargs[call]))
		return -EFAULT;
	int fd = (int)a[0];
	auto in = [](u32 p) { return user_in<u8>((const u8 *)uptr(p)); };
	auto out = [](u32 p) { return user_out<u8>((u8 *)uptr(p)); };
	auto len = [](u32 p) { return user_inout<int>((int *)uptr(p)); };
	switch (call) {
	case 1:
		return sys_socket((int)a[0], (int)a[1], (int)a[2]);
	case 2:
		return sys_bind(fd, in(a[1]), (int)a[2]);
	case 3:
		return sys_connect(fd, in(a[1]), (int)a[2]);
	case 4:
		return sys_listen(fd, (int)a[1]);
	case 5:
		return sys_accept_flags(fd, out(a[1]), len(a[2]), 0);
	case 6:
		return sys_getsockname(fd, out(a[1]), len(a[2]));
	case 7:
		return sys_getpeername(fd, out(a[1]), len(a[2]));
	case 8:
		return sys_socketpair((int)a[0], (int)a[1], (int)a[2], user_out<int>((int *)uptr(a[3])));
	case 9:
		return sys_send(fd, in(a[1]), a[2], a[3]);
	case 10:
		return sys_recv(fd, out(a[1]), a[2], a[3]);
	case 11:
		return sys_sendto(fd, in(a[1]), a[2], a[3], in(a[4]), (int)a[5]);
	case 12:
		return sys_recvfrom(fd, out(a[1]), a[2], a[3], out(a[4]), len(a[5]));
	case 13:
		return sys_shutdown(fd, (int)a[1]);
	case 14:
		return sys32_setsockopt(fd, (int)a[1], (int)a[2], a[3], (int)a[4]);
	case 15:
		return sys32_getsockopt(fd, (int)a[1], (int)a[2], a[3], a[4]);
	case 16:
		return sys32_sendmsg(fd, a[1], a[2]);
	case 17:
		return sys32_recvmsg(fd, a[1], a[2]);
	// Only 18 arrives here, as the range check has turned away all other numbers.
	default:
		return sys32_accept_masked(fd, a[1], a[2], a[3], (int)a[4], (int)a[5]);
	}
}

EXTERN_C_END
