// Socket filters: the checker every program passes before use, the
// interpreter, and attaching, detaching and running a socket's filter.
#include <quarn/filter.h>
#include <quarn/bottom_half.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/netdevice.h>
#include <quarn/printk.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <net/netlink.h>

namespace {

// What each accepted code needs checked at attach time.
enum class check : u8 { refused, none, mem_index, nonzero_k, jump_always, jump_cond, ret };

constexpr u8 plain_codes[] = {0x00, 0x01, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x80, 0x81, 0xB1, 0x04, 0x0C, 0x14, 0x1C,
			       0x24, 0x2C, 0x3C, 0x44, 0x4C, 0x54, 0x5C, 0x64, 0x6C, 0x74, 0x7C, 0x84, 0x07, 0x87};
constexpr u8 mem_codes[] = {0x60, 0x61, 0x02, 0x03};
constexpr u8 cond_codes[] = {0x15, 0x1D, 0x25, 0x2D, 0x35, 0x3D, 0x45, 0x4D};

struct check_table {
	check c[256];
};

constexpr check_table make_checks()
{
	check_table t{};
	for (u8 code : plain_codes)
		t.c[code] = check::none;
	for (u8 code : mem_codes)
		t.c[code] = check::mem_index;
	t.c[0x34] = check::nonzero_k;
	t.c[0x05] = check::jump_always;
	for (u8 code : cond_codes)
		t.c[code] = check::jump_cond;
	t.c[0x06] = t.c[0x16] = check::ret;
	return t;
}
constexpr check_table checks = make_checks();

inline u32 load_be(const u8 *p, int size)
{
	u32 v = 0;
	for (int i = 0; i < size; i++)
		v = (v << 8) | p[i];
	return v;
}

// A load of size bytes at offset o (ancillary words excluded); false ends
// the run.
bool load_bytes(const struct skbuff *skb, s32 o, int size, u32 *out)
{
	u8 buf[4];
	const u8 *p;
	if (o >= 0) {
		if ((u32)o + (u32)size <= skb_linear_len(skb)) {
			p = skb->data + o;
		} else {
			if (skb_copy_bits(skb, o, buf, size))
				return false;
			p = buf;
		}
	} else if (o >= SKF_NET_OFF && o < SKF_AD_OFF) {
		p = skb->head + skb->net_hdr_off + (o - SKF_NET_OFF);
	} else if (o >= SKF_LL_OFF && o < SKF_NET_OFF) {
		p = skb->head + skb->link_hdr_off + (o - SKF_LL_OFF);
	} else {
		return false;
	}
	// the relative windows must hold the whole item before the tail
	if (o < 0 && (p < skb->head || p + size > skb_tail_pointer(skb)))
		return false;
	*out = load_be(p, size);
	return true;
}

// The ancillary words at -4096 and above; false ends the run.
bool load_ancillary(const struct skbuff *skb, s32 o, u32 A, u32 X, u32 *out)
{
	switch (o - SKF_AD_OFF) {
	case SKF_AD_PROTOCOL:
		*out = (u32)__builtin_bswap16(skb->protocol);
		return true;
	case SKF_AD_PKTTYPE:
		*out = skb->pkt_class;
		return true;
	case SKF_AD_IFINDEX:
		if (!skb->dev)
			return false;
		*out = (u32)skb->dev->ifindex;
		return true;
	case SKF_AD_NLATTR: {
		// A + 4 in 64 bits: the attribute header must fit behind A
		if (skb_is_nonlinear(skb) || (u64)A + 4 > skb->len)
			return false;
		const struct netlink_attribute *nla =
			nla_find((const struct netlink_attribute *)(skb->data + A), (int)(skb->len - A), (int)X);
		*out = nla ? (u32)((const u8 *)nla - skb->data) : 0;
		return true;
	}
	default:
		return false;
	}
}

bool load(const struct skbuff *skb, s32 o, int size, u32 A, u32 X, u32 *out)
{
	if (o >= SKF_AD_OFF && o < 0)
		return load_ancillary(skb, o, A, X, out);
	return load_bytes(skb, o, size, out);
}

void filter_free_rcu(struct rcu_head *rcu)
{
	struct attached_filter *fp = container_of(rcu, struct attached_filter, rcu);
	if (atomic_dec_and_test(&fp->refcnt))
		kfree(fp);
}

} // namespace

EXTERN_C_BEGIN

int sk_chk_filter(const struct sock_filter *filter, int flen)
{
	if (flen <= 0 || flen > BPF_MAXINSNS)
		return -EINVAL;
	for (int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];
		if (f->code > 0xff)
			return -EINVAL;
		switch (checks.c[f->code]) {
		case check::refused:
			return -EINVAL;
		case check::none:
		case check::ret:
			break;
		case check::mem_index:
			if (f->k >= BPF_MEMWORDS)
				return -EINVAL;
			break;
		case check::nonzero_k:
			if (!f->k)
				return -EINVAL;
			break;
		case check::jump_always:
			if (f->k >= (u32)(flen - pc - 1))
				return -EINVAL;
			break;
		case check::jump_cond:
			if (pc + 1 + f->jt >= flen || pc + 1 + f->jf >= flen)
				return -EINVAL;
			break;
		}
	}
	return (filter[flen - 1].code & 7) == 6 ? 0 : -EINVAL;
}
EXPORT_SYMBOL(sk_chk_filter);

unsigned int sk_run_filter(const struct skbuff *skb, const struct sock_filter *filter, int flen)
{
	u32 A = 0, X = 0, M[BPF_MEMWORDS] = {};
	for (int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];
		u32 k = f->k, v;
		switch (f->code) {
		case 0x00: A = k; break;
		case 0x01: X = k; break;
		case 0x20: case 0x28: case 0x30: {
			int size = f->code == 0x20 ? 4 : f->code == 0x28 ? 2 : 1;
			if (!load(skb, (s32)k, size, A, X, &v))
				return 0;
			A = v;
			break;
		}
		case 0x40: case 0x48: case 0x50: {
			int size = f->code == 0x40 ? 4 : f->code == 0x48 ? 2 : 1;
			if (!load(skb, (s32)(X + k), size, A, X, &v))
				return 0;
			A = v;
			break;
		}
		case 0x60: A = M[k & 15]; break;
		case 0x61: X = M[k & 15]; break;
		case 0x80: A = skb->len; break;
		case 0x81: X = skb->len; break;
		case 0xB1:
			if ((s32)k >= SKF_AD_OFF && (s32)k < 0)
				return 0;
			if (!load_bytes(skb, (s32)k, 1, &v))
				return 0;
			X = (v & 0xf) << 2;
			break;
		case 0x02: M[k & 15] = A; break;
		case 0x03: M[k & 15] = X; break;
		case 0x04: A += k; break;
		case 0x0C: A += X; break;
		case 0x14: A -= k; break;
		case 0x1C: A -= X; break;
		case 0x24: A *= k; break;
		case 0x2C: A *= X; break;
		case 0x34: A = k ? A / k : 0; break;
		case 0x3C:
			if (!X)
				return 0;
			A /= X;
			break;
		case 0x44: A |= k; break;
		case 0x4C: A |= X; break;
		case 0x54: A &= k; break;
		case 0x5C: A &= X; break;
		case 0x64: A <<= (k & 31); break;
		case 0x6C: A <<= (X & 31); break;
		case 0x74: A >>= (k & 31); break;
		case 0x7C: A >>= (X & 31); break;
		case 0x84: A = -A; break;
		case 0x05: pc += (int)k; break;
		case 0x15: pc += A == k ? f->jt : f->jf; break;
		case 0x1D: pc += A == X ? f->jt : f->jf; break;
		case 0x25: pc += A > k ? f->jt : f->jf; break;
		case 0x2D: pc += A > X ? f->jt : f->jf; break;
		case 0x35: pc += A >= k ? f->jt : f->jf; break;
		case 0x3D: pc += A >= X ? f->jt : f->jf; break;
		case 0x45: pc += (A & k) ? f->jt : f->jf; break;
		case 0x4D: pc += (A & X) ? f->jt : f->jf; break;
		case 0x06: return k;
		case 0x16: return A;
		case 0x07: X = A; break;
		case 0x87: A = X; break;
		default:
			printk(KERN_WARNING "sk_run_filter: unknown code %#x\n", f->code);
			return 0;
		}
	}
	return 0;
}
EXPORT_SYMBOL(sk_run_filter);

int sk_filter(struct sock *sk, struct skbuff *skb)
{
	if (int err = security_sock_rcv_skb(sk, skb); err)
		return err;
	// No filter: nothing to protect, and a filter attached meanwhile could
	// as well have come after this packet.
	if (!__atomic_load_n(&sk->filter, __ATOMIC_RELAXED))
		return 0;
	int err = 0;
	local_bh_disable();
	rcu_read_lock();
	if (struct attached_filter *fp = rcu_dereference(sk->filter)) {
		unsigned int res = sk_run_filter(skb, fp->insns, (int)fp->len);
		if (!res)
			err = -EPERM;
		else if (res < skb->len)
			err = skb_trim_any(skb, res);
	}
	rcu_read_unlock();
	local_bh_enable();
	return err;
}
EXPORT_SYMBOL(sk_filter);

void sk_filter_charge(struct sock *sk, struct attached_filter *fp)
{
	atomic_inc(&fp->refcnt);
	atomic_add((int)sk_filter_size(fp->len), &sk->opt_alloc);
}
EXPORT_SYMBOL(sk_filter_charge);

void sk_filter_uncharge(struct sock *sk, struct attached_filter *fp) { sock_filter_release_delayed(sk, fp); }
EXPORT_SYMBOL(sk_filter_uncharge);

void sock_filter_release_delayed(struct sock *sk, struct attached_filter *fp)
{
	atomic_sub((int)sk_filter_size(fp->len), &sk->opt_alloc);
	call_rcu_bh(&fp->rcu, filter_free_rcu);
}
EXPORT_SYMBOL(sock_filter_release_delayed);

int sock_filter_attach(const struct sock_fprog *fprog, struct sock *sk)
{
	if (!fprog->filter)
		return -EINVAL;
	// a count the checker refuses is refused before it is charged
	if (!fprog->len || fprog->len > BPF_MAXINSNS)
		return -EINVAL;
	unsigned int size = sk_filter_size(fprog->len);
	auto *fp = (struct attached_filter *)sock_kmalloc(sk, (int)size, GFP_KERNEL);
	if (!fp)
		return -ENOMEM;
	if (copy_from_user(fp->insns, fprog->filter, 8ul * fprog->len)) {
		sock_kfree_s(sk, fp, (int)size);
		return -EFAULT;
	}
	atomic_set(&fp->refcnt, 1);
	fp->len = fprog->len;
	if (int err = sk_chk_filter(fp->insns, (int)fp->len); err) {
		sock_kfree_s(sk, fp, (int)size);
		return err;
	}
	local_bh_disable();
	struct attached_filter *old = sk->filter;
	rcu_assign_pointer(sk->filter, fp);
	local_bh_enable();
	if (old)
		sock_filter_release_delayed(sk, old);
	return 0;
}
EXPORT_SYMBOL(sock_filter_attach);

int sock_filter_detach(struct sock *sk)
{
	local_bh_disable();
	struct attached_filter *fp = sk->filter;
	if (fp)
		rcu_assign_pointer(sk->filter, (struct attached_filter *)nullptr);
	local_bh_enable();
	if (!fp)
		return -ENOENT;
	sock_filter_release_delayed(sk, fp);
	return 0;
}
EXPORT_SYMBOL(sock_filter_detach);

EXTERN_C_END
