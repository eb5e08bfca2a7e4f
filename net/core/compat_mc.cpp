// The group-membership options of 32-bit programs (42 to 48): their
// requests are rebuilt in native layout in the caller's own stack, below
// its stack pointer, and handed to the family's option call.
#include <quarn/net_compat.h>
#include <quarn/compat_fs.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/net.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_copies.h>

namespace {

enum {
	MCAST_JOIN_GROUP = 42,
	MCAST_BLOCK_SOURCE = 43,
	MCAST_UNBLOCK_SOURCE = 44,
	MCAST_LEAVE_GROUP = 45,
	MCAST_JOIN_SOURCE_GROUP = 46,
	MCAST_LEAVE_SOURCE_GROUP = 47,
	MCAST_MSFILTER = 48,
};

// Socket addresses are 128 bytes; the 32-bit records pack them after a
// 4-byte interface, the native ones after 8 bytes.
constexpr u32 SS = 128;
constexpr u32 GR32 = 4 + SS, GR64 = 8 + SS;                   // group
constexpr u32 GSR32 = 4 + 2 * SS, GSR64 = 8 + 2 * SS;         // group and source
constexpr u32 GF32_HDR = 4 + SS + 8, GF64_HDR = 8 + SS + 8;   // filter header: mode and count follow the group

// Room for n native bytes below the caller's stack pointer, or a null one.
user_inout<char> native_room(unsigned long n) { return user_inout<char>((char *)compat_alloc_user_space(n)); }

} // namespace

EXTERN_C_BEGIN

int compat_mc_setsockopt(struct sock *sk, int level, int name, user_in<char> value, int len,
			 int (*setsockopt)(struct sock *, int, int, user_in<char>, int))
{
	user_inout<char> k(nullptr);
	int klen;
	switch (name) {
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP:
		k = native_room(GR64);
		if (k.is_null() || copy_between(k, value, 4) || copy_between(k.at(8), value.at(4), SS))
			return -EFAULT;
		klen = GR64;
		break;
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
		k = native_room(GSR64);
		if (k.is_null() || copy_between(k, value, 4) || copy_between(k.at(8), value.at(4), SS) ||
		    copy_between(k.at(8 + SS), value.at(4 + SS), SS))
			return -EFAULT;
		klen = GSR64;
		break;
	case MCAST_MSFILTER: {
		// the caller's length plus the interface's padding, in 64 bits
		s64 native = (s64)len + 4;
		if (native < GF64_HDR)
			return -EINVAL;
		u32 count;
		if (int err = copy_from(&count, value.at(GF32_HDR - 4).as<u32>()); err)
			return err;
		if ((u64)GF64_HDR + (u64)SS * count > (u64)native)
			return -EINVAL;
		k = native_room((unsigned long)native);
		if (k.is_null() || copy_between(k, value, 4) || copy_between(k.at(8), value.at(4), SS + 8) ||
		    copy_between(k.at(GF64_HDR), value.at(GF32_HDR), (unsigned long)SS * count))
			return -EFAULT;
		klen = (int)native;
		break;
	}
	default:
		return setsockopt(sk, level, name, value, len);
	}
	return setsockopt(sk, level, name, k, klen);
}
EXPORT_SYMBOL(compat_mc_setsockopt);

int compat_mc_getsockopt(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> ulen,
			 int (*getsockopt)(struct sock *, int, int, user_inout<char> , user_inout<int>))
{
	if (name != MCAST_MSFILTER)
		return getsockopt(sk, level, name, value, ulen);
	int len;
	if (int err = copy_from(&len, ulen); err)
		return err;
	s64 native = (s64)len + 4;
	if (native < GF64_HDR)
		return -EINVAL;
	user_inout<char> k = native_room((unsigned long)native + sizeof(int));
	if (k.is_null())
		return -EFAULT;
	user_inout<int> klenp = k.at((unsigned long)native).as<int>();
	int klen = (int)native;
	if (copy_to(klenp, &klen) || copy_between(k, value, 4) || copy_between(k.at(8), value.at(4), SS + 8))
		return -EFAULT;
	if (int err = getsockopt(sk, level, name, k, klenp); err)
		return err;
	u32 count;
	if (copy_from(&klen, klenp) || copy_from(&count, k.at(GF64_HDR - 4).as<u32>()))
		return -EFAULT;
	len = klen - 4;
	if (copy_to(ulen, &len) || copy_between(value, k, 4) || copy_between(value.at(4 + SS), k.at(8 + SS), 8))
		return -EFAULT;
	// never more than the caller's own room, whatever length the family reports
	s64 filled = klen < native ? klen : native;
	u64 sources = (u64)SS * count, room = filled > GF64_HDR ? (u64)(filled - GF64_HDR) : 0;
	if (sources > room)
		sources = room;
	return copy_between(value.at(GF32_HDR), k.at(GF64_HDR), (unsigned long)sources);
}
EXPORT_SYMBOL(compat_mc_getsockopt);

int compat_sock_common_setsockopt(struct socket *sock, int level, int name, user_in<char> value, int len)
{
	struct sock *sk = sock->sk;
	if (sk->prot->compat_setsockopt)
		return sk->prot->compat_setsockopt(sk, level, name, value, len);
	return sk->prot->setsockopt(sk, level, name, value, len);
}
EXPORT_SYMBOL(compat_sock_common_setsockopt);

int compat_sock_common_getsockopt(struct socket *sock, int level, int name, user_inout<char> value, user_inout<int> len)
{
	struct sock *sk = sock->sk;
	if (sk->prot->compat_getsockopt)
		return sk->prot->compat_getsockopt(sk, level, name, value, len);
	return sk->prot->getsockopt(sk, level, name, value, len);
}
EXPORT_SYMBOL(compat_sock_common_getsockopt);

EXTERN_C_END
