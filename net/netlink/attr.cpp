// Netlink attributes: appending them to a message being built, and
// validating and looking them up in a received one.
#include <net/netlink.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

// Builds and reads the length-prefixed attributes that make up netlink message payloads. On the
// sending side, the put functions check tailroom, then reserve an aligned slot and copy the data
// in, while the double-underscore forms skip that check and rely on the caller to have made it. On
// the receiving side, nla_parse checks attributes against a per-type policy and fills a table of
// pointers into the message, so those pointers live no longer than its buffer. The remaining
// helpers look up, copy or compare one attribute.
constexpr u16 policy_minlen[policy_type_max + 1] = {
	[policy_unspec] = 0,
	[policy_u8] = 1,
	[policy_u16] = 2,
	[policy_u32] = 4,
	[policy_u64] = 8,
	[policy_string] = 0,
	[policy_flag] = 0,
	[policy_msecs] = 0,
	[policy_nested] = NLA_HDRLEN,
};

// Types outside 1..maxtype pass unchecked, so a request carrying newer attributes is still
// accepted; nla_parse leaves them out of its table.
int validate_nla(const struct netlink_attribute *nla, int maxtype, const struct attribute_policy *policy)
{
	int type = nla_type(nla);
	if (type <= 0 || type > maxtype)
		return 0;
	const struct attribute_policy *pt = &policy[type];
	// The type indexes policy_minlen below, so a bad policy table must stop here.
	BUG_ON(pt->type > policy_type_max);
	int attrlen = nla_len(nla);

	switch (pt->type) {
	case policy_flag:
		if (attrlen > 0)
			return -ERANGE;
		return 0;

	case policy_nul_string: {
		// The terminator must lie within the first len + 1 bytes, or within the whole payload when
		// that is shorter or len is 0. With len 15 and a 20-byte payload, only 16 bytes are
		// searched.
		int minlen = pt->len ? (pt->len + 1 < attrlen ? pt->len + 1 : attrlen) : attrlen;
		if (!minlen || !memchr(nla_data(nla), '\0', (size_t)minlen))
			return -EINVAL;
	}
		[[fallthrough]];
	case policy_string: {
		if (attrlen < 1)
			return -ERANGE;
		if (pt->len) {
			const char *buf = (const char *)nla_data(nla);
			// One trailing zero byte is not counted against the limit, so len 15 admits 15
			// characters plus terminator.
			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				return -ERANGE;
		}
		return 0;
	}

	case policy_binary:
		if (pt->len && attrlen > pt->len)
			return -ERANGE;
		return 0;

	case policy_nested_compat: {
		// A bare structure, or the structure followed by nested attributes.
		int a = NLA_ALIGN((int)pt->len);
		// With len 6 the aligned size is 8: payloads of 6 or 7 bytes pass as a bare structure, 8
		// to 11 fail, and from 12 on the nested header is read and its length checked.
		if (attrlen < pt->len)
			return -ERANGE;
		if (attrlen < a)
			return 0;
		if (attrlen < a + NLA_HDRLEN)
			return -ERANGE;
		struct netlink_attribute inner;
		memcpy(&inner, (const u8 *)nla_data(nla) + a, sizeof(inner));
		if (attrlen < a + inner.length)
			return -ERANGE;
		return 0;
	}

	default: {
		// Here len is a minimum, not a maximum, and replaces the table value when set. A
		// policy_u32 without len needs 4 bytes, and a longer payload passes.
		int minlen = pt->len ? pt->len : policy_minlen[pt->type];
		if (attrlen < minlen)
			return -ERANGE;
		return 0;
	}
	}
}

} // namespace

extern "C" {

void nl_skb_trim_to(struct skbuff *skb, const void *mark)
{
	// The tail is kept as an offset from head, so the mark is converted first. Tail 120 with a
	// mark at offset 100 takes 20 off len.
	auto tail = (u32)((const u8 *)mark - skb->head);
	skb->len -= skb->tail - tail;
	skb->tail = tail;
}
EXPORT_SYMBOL(nl_skb_trim_to);

int nla_validate(const struct netlink_attribute *head, int len, int maxtype, const struct attribute_policy *policy)
{
	const struct netlink_attribute *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem)
	{
		if (int err = validate_nla(nla, maxtype, policy); err < 0)
			return err;
	}
	return 0;
}
EXPORT_SYMBOL(nla_validate);

// The table needs maxtype + 1 slots and is cleared first, so an absent attribute reads as null.
// When a type repeats, the last one wins. On a policy error the slots already filled stay filled.
// A null policy skips validation.
int nla_parse(struct netlink_attribute **tb, int maxtype, const struct netlink_attribute *head, int len,
	      const struct attribute_policy *policy)
{
	memset(tb, 0, sizeof(struct netlink_attribute *) * (size_t)(maxtype + 1));
	const struct netlink_attribute *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem)
	{
		int type = nla_type(nla);
		if (type <= 0 || type > maxtype)
			continue;
		if (policy) {
			if (int err = validate_nla(nla, maxtype, policy); err < 0)
				return err;
		}
		tb[type] = (struct netlink_attribute *)nla;
	}
	// Trailing bytes too short to form an attribute are only logged; the parse still succeeds.
	if (rem > 0)
		printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes.\n", rem);
	return 0;
}
EXPORT_SYMBOL(nla_parse);

// Returns the first match, whereas nla_parse keeps the last.
struct netlink_attribute *nla_find(const struct netlink_attribute *head, int len, int attrtype)
{
	const struct netlink_attribute *nla;
	int rem;
	nla_for_each_attr(nla, head, len, rem) if (nla_type(nla) == attrtype) return (struct netlink_attribute *)nla;
	return nullptr;
}
EXPORT_SYMBOL(nla_find);

// Returns the source length without its trailing zero, so a result of dstsize or more means
// truncation. For "hello" with its terminator and dstsize 4, "hel" is stored and 5 returned.
size_t nla_strlcpy(char *dst, const struct netlink_attribute *nla, size_t dstsize)
{
	size_t srclen = (size_t)nla_len(nla);
	const char *src = (const char *)nla_data(nla);
	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	if (dstsize > 0) {
		size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
		// Clearing the whole buffer supplies the terminator and leaves no old bytes behind the
		// string.
		memset(dst, 0, dstsize);
		memcpy(dst, src, len);
	}
	return srclen;
}
EXPORT_SYMBOL(nla_strlcpy);

// Copies the smaller of the two sizes; bytes of dest past the returned count keep their old
// contents.
int nla_memcpy(void *dest, const struct netlink_attribute *src, int count)
{
	int minlen = count < nla_len(src) ? count : nla_len(src);
	memcpy(dest, nla_data(src), (size_t)minlen);
	return minlen;
}
EXPORT_SYMBOL(nla_memcpy);

int nla_memcmp(const struct netlink_attribute *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - (int)size;
	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}
EXPORT_SYMBOL(nla_memcmp);

int nla_strcmp(const struct netlink_attribute *nla, const char *str)
{
	// The terminator counts, so "eth0" equals only a 5-byte payload.
	int len = (int)strlen(str) + 1;
	int d = nla_len(nla) - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, (size_t)len);
	return d;
}
EXPORT_SYMBOL(nla_strcmp);

struct netlink_attribute *__nla_reserve(struct skbuff *skb, int attrtype, int attrlen)
{
	auto *nla = (struct netlink_attribute *)skb_put(skb, (unsigned int)nla_total_size(attrlen));
	nla->type = (u16)attrtype;
	nla->length = (u16)nla_attr_size(attrlen);
	// The length field excludes padding: 5 bytes of data give length 9 in a 12-byte slot, and the
	// last 3 bytes are zeroed so that no stale memory is sent. The payload itself is left for the
	// caller to fill.
	memset((u8 *)nla + nla->length, 0, (size_t)(nla_total_size(attrlen) - nla_attr_size(attrlen)));
	return nla;
}
EXPORT_SYMBOL(__nla_reserve);

void *__nla_reserve_nohdr(struct skbuff *skb, int attrlen)
{
	void *start = skb_put(skb, (unsigned int)NLA_ALIGN(attrlen));
	memset(start, 0, (size_t)NLA_ALIGN(attrlen));
	return start;
}
EXPORT_SYMBOL(__nla_reserve_nohdr);

struct netlink_attribute *nla_reserve(struct skbuff *skb, int attrtype, int attrlen)
{
	if (nl_tailroom(skb) < nla_total_size(attrlen))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}
EXPORT_SYMBOL(nla_reserve);

void *nla_reserve_nohdr(struct skbuff *skb, int attrlen)
{
	if (nl_tailroom(skb) < NLA_ALIGN(attrlen))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}
EXPORT_SYMBOL(nla_reserve_nohdr);

void __nla_put(struct skbuff *skb, int attrtype, int attrlen, const void *data)
{
	struct netlink_attribute *nla = __nla_reserve(skb, attrtype, attrlen);
	// An empty attribute may come with null data.
	if (attrlen)
		memcpy(nla_data(nla), data, (size_t)attrlen);
}
EXPORT_SYMBOL(__nla_put);

void __nla_put_nohdr(struct skbuff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);
	if (attrlen)
		memcpy(start, data, (size_t)attrlen);
}
EXPORT_SYMBOL(__nla_put_nohdr);

int nla_put(struct skbuff *skb, int attrtype, int attrlen, const void *data)
{
	// Checked before anything is written, so a failure leaves the message as it was.
	if (nl_tailroom(skb) < nla_total_size(attrlen))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}
EXPORT_SYMBOL(nla_put);

int nla_put_nohdr(struct skbuff *skb, int attrlen, const void *data)
{
	if (nl_tailroom(skb) < NLA_ALIGN(attrlen))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}
EXPORT_SYMBOL(nla_put_nohdr);

int nla_append(struct skbuff *skb, int attrlen, const void *data)
{
	if (nl_tailroom(skb) < NLA_ALIGN(attrlen))
		return -EMSGSIZE;
	// Room is checked for the rounded size, but the tail advances by exactly attrlen, with no
	// header or padding.
	memcpy(skb_put(skb, (unsigned int)attrlen), data, (size_t)attrlen);
	return 0;
}
EXPORT_SYMBOL(nla_append);

void __rta_fill(struct skbuff *skb, int attrtype, int attrlen, const void *data)
{
	__nla_put(skb, attrtype, attrlen, data);
}
EXPORT_SYMBOL(__rta_fill);

} // extern "C"
