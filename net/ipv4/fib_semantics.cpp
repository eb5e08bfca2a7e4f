// Shared route information: building and sharing fib_info records, their
// next hops' liveness, next-hop choice and the source-address check.
#include <net/ip_fib.h>
#include <net/inetdevice.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/jiffies.h>
#include <quarn/netdevice.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "fib_lookup.h"

// Guards the three global indexes and the tree counts.
static constinit bh_spinlock_t fib_info_lock = __BH_SPIN_LOCK_UNLOCKED(fib_info_lock);
// Guards the power counters that fib_pick_multipath spends and that the up and down handlers
// reset.
static constinit bh_spinlock_t fib_multipath_lock = __BH_SPIN_LOCK_UNLOCKED(fib_multipath_lock);
// Both arrays have fib_hash_size buckets and are null until the first record is built. The second
// lists just the records that have a preferred source.
static struct hlist_head *fib_info_hash, *fib_info_laddrhash;
static unsigned int fib_hash_size;
// Counts allocated records, including one still being built, and decides when the hash tables
// grow.
static long fib_info_cnt;
#define DEVINDEX_HASHSIZE 256
static struct hlist_head fib_info_devhash[DEVINDEX_HASHSIZE];

// For a route type, error is the lookup result it forces, with 0 for types that lead somewhere,
// and scope is the lowest request scope that fib_info_build accepts.
struct fib_type_prop {
	int error;
	u8 scope;
};
static constexpr struct fib_type_prop fib_props[RTN_MAX + 1] = {
	{0, RT_SCOPE_NOWHERE},	       {0, RT_SCOPE_UNIVERSE},	     {0, RT_SCOPE_HOST},
	{0, RT_SCOPE_LINK},	       {0, RT_SCOPE_LINK},	     {0, RT_SCOPE_UNIVERSE},
	{-EINVAL, RT_SCOPE_UNIVERSE},  {-EHOSTUNREACH, RT_SCOPE_UNIVERSE}, {-EACCES, RT_SCOPE_UNIVERSE},
	{-EAGAIN, RT_SCOPE_UNIVERSE},  {-EINVAL, RT_SCOPE_NOWHERE},  {-EINVAL, RT_SCOPE_NOWHERE},
};

int fib_type_error(u8 type) { return type <= RTN_MAX ? fib_props[type].error : -EINVAL; }
u8 fib_type_scope(u8 type) { return type <= RTN_MAX ? fib_props[type].scope : (u8)RT_SCOPE_NOWHERE; }
long fib_info_count(void) { return fib_info_cnt; }

// Returns zeroed, and so empty, buckets or null. Above 4096 bytes it takes whole pages: 5000 bytes
// need order 1, which is 8192 bytes.
struct hlist_head *fib_hash_array_alloc(size_t bytes)
{
	if (bytes <= 4096)
		return (struct hlist_head *)kzalloc(bytes, GFP_KERNEL);
	unsigned int order = 0;
	while ((4096ul << order) < bytes)
		order++;
	return (struct hlist_head *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
}

// bytes must be the size given at allocation, because it decides between kfree and free_pages and
// sets the page order. Null is accepted.
void fib_hash_array_free(struct hlist_head *p, size_t bytes)
{
	if (!p)
		return;
	if (bytes <= 4096) {
		kfree(p);
		return;
	}
	unsigned int order = 0;
	while ((4096ul << order) < bytes)
		order++;
	free_pages((unsigned long)p, order);
}

// Folds the higher bytes in so that indexes above 255 spread too: 258 is 0x102, xor 0x1 gives
// 0x103, and the mask leaves bucket 3.
static unsigned int fib_devindex_hashfn(unsigned int i) { return (i ^ (i >> 8) ^ (i >> 16)) & (DEVINDEX_HASHSIZE - 1); }

// Every value mixed in here is also compared by fib_find_info or nh_equal, so equal records land
// in the same bucket. The mask works because size is a power of two.
static unsigned int fib_info_hashfn(const struct fib_info *fi, unsigned int size)
{
	unsigned int v = fi->nhs ^ fi->protocol ^ fi->prefsrc ^ fi->priority;
	for (int i = 0; i < fi->nhs; i++)
		v ^= fib_devindex_hashfn(fi->nh[i].oif);
	return (v ^ (v >> 7) ^ (v >> 12)) & (size - 1);
}

static unsigned int fib_laddr_hashfn(u32 a, unsigned int size) { return (a ^ (a >> 7) ^ (a >> 14)) & (size - 1); }

// Drops the device references and frees the record. Callers must set dead first; a record not
// marked dead is reported and kept, since it may still be listed.
static void free_fib_info(struct fib_info *fi)
{
	if (!fi->dead) {
		printk(KERN_WARNING "Freeing alive fib_info %p\n", fi);
		return;
	}
	for (int i = 0; i < fi->nhs; i++)
		if (fi->nh[i].dev)
			dev_put(fi->nh[i].dev);
	fib_info_cnt--;
	kfree(fi);
}

void fib_info_put(struct fib_info *fi)
{
	if (atomic_dec_and_test(&fi->clntref))
		free_fib_info(fi);
}

// Drops one route's hold. treeref counts the routes sharing the record, and clntref counts users
// of the memory, with one count held on behalf of all routes. The last route unlists the record,
// but lookup results may keep the memory a while longer.
void fib_info_release_tree(struct fib_info *fi)
{
	spin_bh_guard g(fib_info_lock);
	if (fi && --fi->treeref == 0) {
		hlist_del(&fi->hash);
		// The conditions mirror those in fib_info_link, as a record is removed just from the lists
		// it was put on.
		if (fi->prefsrc)
			hlist_del(&fi->prefsrc_hash);
		for (int i = 0; i < fi->nhs; i++)
			if (fi->nh[i].dev)
				hlist_del(&fi->nh[i].dev_hash);
		fi->dead = 1;
		fib_info_put(fi);
	}
}

// The dead flag is left out because it tells the present state of a hop and not what was
// configured.
static bool nh_equal(const struct fib_nexthop *a, const struct fib_nexthop *b)
{
	return a->oif == b->oif && a->gw == b->gw && a->scope == b->scope && a->weight == b->weight &&
	       ((a->flags ^ b->flags) & ~RTNH_F_DEAD) == 0;
}

// Must be called with fib_info_lock held, as fib_info_link does, so that the record found cannot
// be unlisted before its count is raised.
static struct fib_info *fib_find_info(const struct fib_info *nfi)
{
	if (!fib_hash_size)
		return nullptr;
	struct fib_info *fi;
	struct hlist_node *pos;
	hlist_for_each_entry(fi, pos, &fib_info_hash[fib_info_hashfn(nfi, fib_hash_size)], hash)
	{
		if (fi->net != nfi->net || fi->nhs != nfi->nhs)
			continue;
		if (fi->protocol != nfi->protocol || fi->prefsrc != nfi->prefsrc || fi->priority != nfi->priority ||
		    memcmp(fi->metrics, nfi->metrics, sizeof(fi->metrics)) ||
		    ((fi->flags ^ nfi->flags) & ~RTNH_F_DEAD))
			continue;
		bool same = true;
		for (int i = 0; i < fi->nhs && same; i++)
			same = nh_equal(&fi->nh[i], &nfi->nh[i]);
		if (same)
			return fi;
	}
	return nullptr;
}

// Doubles both indexes; a failed allocation keeps the old ones.
static void fib_hash_grow(void)
{
	// Sizes run 1, 2, 4 and so on, which keeps the hash masks valid.
	unsigned int new_size = fib_hash_size ? fib_hash_size * 2 : 1;
	size_t bytes = new_size * sizeof(struct hlist_head);
	// Allocated before the lock is taken, because GFP_KERNEL may sleep and a spinlock holder must
	// not.
	struct hlist_head *nh = fib_hash_array_alloc(bytes), *nl = fib_hash_array_alloc(bytes);
	if (!nh || !nl) {
		fib_hash_array_free(nh, bytes);
		fib_hash_array_free(nl, bytes);
		return;
	}
	struct hlist_head *oh, *ol;
	unsigned int old_size;
	{
		spin_bh_guard g(fib_info_lock);
		oh = fib_info_hash;
		ol = fib_info_laddrhash;
		old_size = fib_hash_size;
		// Every record is hashed again with the new size. The arrays and the size are then
		// switched under the same lock hold, so a lookup cannot pair an old array with the new
		// size.
		for (unsigned int i = 0; i < old_size; i++) {
			struct hlist_node *pos, *n;
			struct fib_info *fi;
			hlist_for_each_entry_safe(fi, pos, n, &oh[i], hash)
			{
				hlist_del(&fi->hash);
				hlist_add_head(&fi->hash, &nh[fib_info_hashfn(fi, new_size)]);
			}
			hlist_for_each_entry_safe(fi, pos, n, &ol[i], prefsrc_hash)
			{
				hlist_del(&fi->prefsrc_hash);
				hlist_add_head(&fi->prefsrc_hash, &nl[fib_laddr_hashfn(fi->prefsrc, new_size)]);
			}
		}
		fib_info_hash = nh;
		fib_info_laddrhash = nl;
		fib_hash_size = new_size;
	}
	fib_hash_array_free(oh, old_size * sizeof(struct hlist_head));
	fib_hash_array_free(ol, old_size * sizeof(struct hlist_head));
}

struct nlattr_view {
	u16 len, type;
};
static constexpr int NLA_ALIGN4(int n) { return (n + 3) & ~3; }

// Calls fn(type, value, value length) for each attribute of a block; -EINVAL when one is malformed.
template <typename F> static int attr_walk(const void *block, int len, F fn)
{
	const u8 *p = (const u8 *)block;
	while (len >= 4) {
		struct nlattr_view a;
		memcpy(&a, p, 4);
		// A length below the 4-byte header would stall the walk, and one beyond the remaining
		// bytes would read past the block.
		if (a.len < 4 || a.len > len)
			return -EINVAL;
		// The mask removes the two flag bits at the top of the type. A negative return from fn
		// ends the walk and becomes its result.
		if (int err = fn(a.type & 0x3fff, p + 4, a.len - 4); err < 0)
			return err;
		int step = NLA_ALIGN4(a.len);
		// The last attribute may come without padding: with 6 bytes left and length 6, the step is
		// 8 and the walk ends normally.
		if (step > len)
			break;
		p += step;
		len -= step;
	}
	return 0;
}

static u32 attr_u32(const u8 *v)
{
	u32 x;
	memcpy(&x, v, 4);
	return x;
}

// The number of whole next-hop entries of a multipath block; 0 when it has leftovers.
static int fib_count_nexthops(const u8 *p, int len)
{
	int n = 0;
	while (len >= (int)sizeof(struct rtnexthop)) {
		struct rtnexthop nh;
		memcpy(&nh, p, sizeof(nh));
		// An entry has to cover its own header and fit in what is left. A zero length would
		// otherwise loop for ever.
		if (nh.len < sizeof(nh) || nh.len > len)
			return 0;
		n++;
		int step = NLA_ALIGN4(nh.len);
		if (step >= len)
			return n;
		p += step;
		len -= step;
	}
	// Bytes too few for another header make the block invalid. With an 8-byte header, a 16-byte
	// entry in a 20-byte block leaves 4, so the answer is 0.
	return len ? 0 : n;
}

// Settles device and scope of one next hop and takes a device reference in nh->dev. On an error
// the reference may already be held; free_fib_info drops it when the caller gives the record up.
static int fib_check_nh(struct fib_route_request *cfg, struct fib_nexthop *nh)
{
	struct net_namespace *net = cfg->net;
	if (nh->gw) {
		// With the on-link flag the caller vouches that the gateway is on the named device, so no
		// route to it is looked up.
		if (nh->flags & RTNH_F_ONLINK) {
			if (cfg->scope >= RT_SCOPE_LINK)
				return -EINVAL;
			if (inet_addr_type(net, nh->gw) != RTN_UNICAST)
				return -EINVAL;
			struct netdevice *dev = dev_get_by_index(net, nh->oif);
			if (!dev)
				return -ENODEV;
			// Stored before the up test, so that the reference is dropped with the record if the
			// device is down.
			nh->dev = dev;
			if (!(dev->flags & IFF_UP))
				return -ENETDOWN;
			nh->scope = RT_SCOPE_LINK;
			return 0;
		}
		struct flow_key key = {};
		key.dst = nh->gw;
		// The gateway must be reached by a route of narrower scope than the new one, and at least
		// link scope. A universe route (0) looks up with link scope (253), a link route with host
		// scope (254).
		key.scope = cfg->scope + 1 > RT_SCOPE_LINK ? cfg->scope + 1 : RT_SCOPE_LINK;
		key.oif = nh->oif;
		struct fib_lookup_result res = {};
		if (int err = ipv4_fib_lookup(net, &key, &res); err)
			return err;
		int err = -EINVAL;
		if (res.type == RTN_UNICAST || res.type == RTN_LOCAL) {
			struct fib_nexthop *rnh = fib_res_nh(&res);
			nh->scope = res.scope;
			nh->oif = rnh->oif;
			nh->dev = rnh->dev;
			if (nh->dev) {
				// The device belongs to the looked-up route, whose reference is dropped just
				// below, so the hop takes its own first.
				dev_hold(nh->dev);
				err = nh->dev->flags & IFF_UP ? 0 : -ENETDOWN;
			}
		}
		fib_result_release(&res);
		return err;
	}
	if (nh->flags & (RTNH_F_DEAD | RTNH_F_PERVASIVE))
		return -EINVAL;
	struct in_device *in_dev = inetdev_by_index(net, nh->oif);
	if (!in_dev)
		return -ENODEV;
	if (!(in_dev->dev->flags & IFF_UP)) {
		in_dev_put(in_dev);
		return -ENETDOWN;
	}
	nh->dev = in_dev->dev;
	dev_hold(nh->dev);
	// Without a gateway the destination is on the link itself. fib_check_source later reads host
	// scope as a directly attached sender.
	nh->scope = RT_SCOPE_HOST;
	in_dev_put(in_dev);
	return 0;
}

// The route's metrics attributes into fi. 0 or -EINVAL.
static int fib_info_metrics(struct fib_info *fi, const struct fib_route_request *cfg)
{
	if (!cfg->metrics)
		return 0;
	return attr_walk(cfg->metrics, cfg->metrics_len, [&](int type, const u8 *v, int len) {
		if (!type)
			return 0;
		// Attribute types count from 1 and the array from 0, so type 1 goes to metrics[0]. Type 0
		// is skipped above and would index -1.
		if (type > RTAX_MAX || len < 4)
			return -EINVAL;
		fi->metrics[type - 1] = attr_u32(v);
		return 0;
	});
}

// fi's next hops from the request: each of a multipath list (whose first
// must agree with the request's own device and gateway), or the one the
// request names. 0 or the error.
static int fib_info_nexthops(struct fib_info *fi, const struct fib_route_request *cfg)
{
	if (!cfg->multipath) {
		fi->nh[0].oif = cfg->oif;
		fi->nh[0].gw = cfg->gateway;
		fi->nh[0].flags = cfg->flags;
		fi->nh[0].weight = 1;
		return 0;
	}
	const u8 *p = (const u8 *)cfg->multipath;
	for (int i = 0; i < fi->nhs; i++) {
		struct rtnexthop rtnh;
		// Entry lengths are not tested again here: fib_count_nexthops has already walked the same
		// block and set nhs from it.
		memcpy(&rtnh, p, sizeof(rtnh));
		struct fib_nexthop *nh = &fi->nh[i];
		// The low byte of the flags is the entry's own, the rest the request's: request flags
		// 0x301 and entry flags 0x04 give 0x304.
		nh->flags = (cfg->flags & ~0xffu) | rtnh.flags;
		nh->oif = rtnh.ifindex;
		nh->weight = rtnh.hops + 1;
		int err = attr_walk(p + sizeof(rtnh), rtnh.len - sizeof(rtnh), [&](int type, const u8 *v, int len) {
			// Type 5 is the gateway attribute, RTA_GATEWAY in fib_msg.cpp. Other types are passed
			// over without an error.
			if (type == 5 && len >= 4)
				nh->gw = attr_u32(v);
			return 0;
		});
		if (err)
			return err;
		p += NLA_ALIGN4(rtnh.len);
	}
	if ((cfg->oif && fi->nh[0].oif != cfg->oif) || (cfg->gateway && fi->nh[0].gw != cfg->gateway))
		return -EINVAL;
	return 0;
}

// The next hops' devices and scopes for a route that is not an error type,
// and its preferred source, which must be a local address. 0 or the error.
static int fib_info_check(struct fib_info *fi, struct fib_route_request *cfg)
{
	if (cfg->scope > RT_SCOPE_HOST)
		return -EINVAL;
	// A host-scope route stays on this machine, so it has one next hop and no gateway. Its hop
	// gets scope nowhere, which fib_nexthops_down spares unless it is forced.
	if (cfg->scope == RT_SCOPE_HOST) {
		struct fib_nexthop *nh = &fi->nh[0];
		if (fi->nhs != 1 || nh->gw)
			return -EINVAL;
		nh->scope = RT_SCOPE_NOWHERE;
		nh->dev = dev_get_by_index(cfg->net, nh->oif);
		if (!nh->dev)
			return -ENODEV;
	} else {
		for (int i = 0; i < fi->nhs; i++)
			if (int err = fib_check_nh(cfg, &fi->nh[i]); err != 0)
				return err;
	}
	// A local route may name its own destination as source. That address is not looked up, since
	// the route that makes it local may be this very one.
	if (fi->prefsrc && (cfg->type != RTN_LOCAL || !cfg->dst || fi->prefsrc != cfg->dst) &&
	    inet_addr_type(cfg->net, fi->prefsrc) != RTN_LOCAL)
		return -EINVAL;
	return 0;
}

// Shares an equal record that is already listed (fi is freed then), or
// lists fi in the hash tables. Returns the record the route is to use.
static struct fib_info *fib_info_link(struct fib_info *fi)
{
	// Search and insertion share one lock hold, so two equal records cannot both be listed. The
	// caller's route owns one treeref on the record returned.
	struct fib_info *ofi;
	{
		spin_bh_guard g(fib_info_lock);
		ofi = fib_find_info(fi);
		if (ofi) {
			ofi->treeref++;
		} else {
			fi->treeref = 1;
			atomic_set(&fi->clntref, 1);
			hlist_add_head(&fi->hash, &fib_info_hash[fib_info_hashfn(fi, fib_hash_size)]);
			if (fi->prefsrc)
				hlist_add_head(&fi->prefsrc_hash,
					       &fib_info_laddrhash[fib_laddr_hashfn(fi->prefsrc, fib_hash_size)]);
			for (int i = 0; i < fi->nhs; i++)
				if (fi->nh[i].dev)
					hlist_add_head(&fi->nh[i].dev_hash,
						       &fib_info_devhash[fib_devindex_hashfn(fi->nh[i].dev->ifindex)]);
		}
	}
	if (ofi) {
		// The duplicate was not listed and its counts were not set, so it is marked dead and freed
		// directly, bypassing fib_info_put.
		fi->dead = 1;
		free_fib_info(fi);
		return ofi;
	}
	return fi;
}

// The shared route record a request asks for: metrics, next hops and
// their checks, then an equal listed record shared or this one listed.
// Returns it, or an error pointer with nothing left behind.
struct fib_info *fib_info_build(struct fib_route_request *cfg)
{
	// The type's scope is a lower limit: a local route, for example, needs at least host scope.
	// The type is tested first as it indexes the table.
	if (cfg->type > RTN_MAX || fib_props[cfg->type].scope > cfg->scope)
		return (struct fib_info *)ERR_PTR(-EINVAL);
	int nhs = 1;
	if (cfg->multipath) {
		nhs = fib_count_nexthops((const u8 *)cfg->multipath, cfg->multipath_len);
		if (nhs == 0)
			return (struct fib_info *)ERR_PTR(-EINVAL);
	}

	// Grows when there are as many records as buckets. If growing fails the old tables still serve
	// with longer chains; only having no table is an error.
	if (fib_info_cnt >= (long)fib_hash_size) {
		fib_hash_grow();
		if (!fib_hash_size)
			return (struct fib_info *)ERR_PTR(-ENOBUFS);
	}

	struct fib_info *fi =
		(struct fib_info *)kzalloc(sizeof(*fi) + nhs * sizeof(struct fib_nexthop), GFP_KERNEL);
	if (!fi)
		return (struct fib_info *)ERR_PTR(-ENOBUFS);
	// Counted before anything can fail, because free_fib_info on the failure path counts it down
	// again.
	fib_info_cnt++;
	fi->net = cfg->net;
	fi->protocol = cfg->protocol;
	fi->flags = cfg->flags;
	fi->priority = cfg->priority;
	fi->prefsrc = cfg->prefsrc;
	fi->nhs = nhs;
	// The device hash lists hops and not records, so its walkers need the way back to the record.
	for (int i = 0; i < nhs; i++)
		fi->nh[i].parent = fi;

	int err;
	if ((err = fib_info_metrics(fi, cfg)) || (err = fib_info_nexthops(fi, cfg)))
		goto failure;
	if (fib_props[cfg->type].error) {
		// An error route leads nowhere.
		err = -EINVAL;
		if (cfg->gateway || cfg->oif || cfg->multipath)
			goto failure;
	} else if ((err = fib_info_check(fi, cfg))) {
		goto failure;
	}
	return fib_info_link(fi);

failure:
	fi->dead = 1;
	free_fib_info(fi);
	return (struct fib_info *)ERR_PTR(err);
}

// Picks the first usable alias of a prefix. It returns 0 with res filled and a reference on its
// record, a negative error for types such as unreachable, or 1 when nothing fits and the table
// should search on.
int fib_semantic_match(struct list_head *head, const struct flow_key *key, struct fib_lookup_result *res,
		       int prefixlen)
{
	struct fib_route_alias *fa;
	list_for_each_entry(fa, head, fa_list)
	{
		// An alias with tos 0 accepts any flow; another value must match exactly.
		if (fa->fa_tos && fa->fa_tos != key->tos)
			continue;
		// The alias must be at least as narrow as asked: a lookup with link scope passes over
		// universe routes, which is what keeps a gateway from being reached through another
		// gateway.
		if (fa->fa_scope < key->scope)
			continue;
		fa->fa_state |= FA_S_ACCESSED;
		int err = fib_type_error(fa->fa_type);
		// An error type decides the lookup at once. Throw gives -EAGAIN, which fib_rules_lookup,
		// if the rule's action hands it on, takes as a request to try the next rule.
		if (err)
			return err;
		struct fib_info *fi = fa->fa_info;
		if (fi->flags & RTNH_F_DEAD)
			continue;
		switch (fa->fa_type) {
		case RTN_UNICAST: case RTN_LOCAL: case RTN_BROADCAST: case RTN_ANYCAST: case RTN_MULTICAST:
			for (int i = 0; i < fi->nhs; i++) {
				const struct fib_nexthop *nh = &fi->nh[i];
				if (nh->flags & RTNH_F_DEAD)
					continue;
				if (key->oif && key->oif != nh->oif)
					continue;
				res->prefixlen = prefixlen;
				res->nh_sel = i;
				res->type = fa->fa_type;
				res->scope = fa->fa_scope;
				res->fi = fi;
				atomic_inc(&fi->clntref);
				return 0;
			}
			break;
		default:
			printk(KERN_WARNING "fib_semantic_match bad type %#x\n", fa->fa_type);
			return -EINVAL;
		}
	}
	return 1;
}

u32 fib_result_default_source(const struct fib_lookup_result *res)
{
	const struct fib_nexthop *nh = fib_res_nh(res);
	return inet_select_addr(nh->dev, nh->gw, res->scope);
}

// Gives back the route record and rule references that lookups leave in res. The pointers are
// cleared, so res can be released twice or used for another lookup, as fib_check_source does.
void fib_result_release(struct fib_lookup_result *res)
{
	if (res->fi) {
		fib_info_put(res->fi);
		res->fi = nullptr;
	}
	if (res->rule) {
		fib_rule_put(res->rule);
		res->rule = nullptr;
	}
}

// Tells whether a request describes this record: 0 when it does, 1 when it differs, -EINVAL for a
// malformed multipath block. Values the request leaves out are not compared, so an empty request
// fits any record.
int fib_match_nexthops(const struct fib_route_request *cfg, const struct fib_info *fi)
{
	if (cfg->priority && cfg->priority != fi->priority)
		return 1;
	if (cfg->oif || cfg->gateway) {
		// A plain device or gateway is compared with the first next hop only, and the multipath
		// list is then not looked at.
		if ((!cfg->oif || cfg->oif == fi->nh[0].oif) && (!cfg->gateway || cfg->gateway == fi->nh[0].gw))
			return 0;
		return 1;
	}
	if (!cfg->multipath)
		return 0;
	const u8 *p = (const u8 *)cfg->multipath;
	int len = cfg->multipath_len;
	for (int i = 0; i < fi->nhs; i++) {
		if (len < (int)sizeof(struct rtnexthop))
			return -EINVAL;
		struct rtnexthop rtnh;
		memcpy(&rtnh, p, sizeof(rtnh));
		if (rtnh.len < sizeof(rtnh) || rtnh.len > len)
			return -EINVAL;
		if (rtnh.ifindex && rtnh.ifindex != fi->nh[i].oif)
			return 1;
		int mismatch = 0;
		if (attr_walk(p + sizeof(rtnh), rtnh.len - sizeof(rtnh), [&](int type, const u8 *v, int l) {
			    if (type == 5 && l >= 4 && attr_u32(v) != fi->nh[i].gw)
				    mismatch = 1;
			    return 0;
		    }) < 0)
			return -EINVAL;
		if (mismatch)
			return 1;
		int step = NLA_ALIGN4(rtnh.len);
		p += step;
		len -= step;
	}
	return 0;
}

// Marks the hops on dev dead and returns how many records are dead as a whole. With force 0, hops
// of scope nowhere are spared; force 1 takes them too, as no scope equals -1; above 1, one hop on
// dev condemns the whole record.
int fib_nexthops_down(struct netdevice *dev, int force)
{
	int ret = 0;
	int scope = force ? -1 : RT_SCOPE_NOWHERE;
	struct fib_info *prev_fi = nullptr;
	struct fib_nexthop *nh;
	struct hlist_node *pos;
	hlist_for_each_entry(nh, pos, &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)], dev_hash)
	{
		struct fib_info *fi = nh->parent;
		// A bucket may mix several devices. A record with two hops on dev is listed twice in a
		// row, as fib_info_link adds its hops together, and prev_fi keeps it from being handled
		// and counted twice.
		if (nh->dev != dev || fi == prev_fi)
			continue;
		prev_fi = fi;
		int dead = 0;
		for (int i = 0; i < fi->nhs; i++) {
			struct fib_nexthop *n = &fi->nh[i];
			if (n->flags & RTNH_F_DEAD)
				dead++;
			else if (n->dev == dev && n->scope != scope) {
				n->flags |= RTNH_F_DEAD;
				spin_bh_guard g(fib_multipath_lock);
				// The hop's unspent share leaves the record's total as well, since that total must
				// match what the live hops still hold.
				fi->power -= n->power;
				n->power = 0;
				dead++;
			}
			if (force > 1 && n->dev == dev) {
				dead = fi->nhs;
				break;
			}
		}
		// A route with some live hops stays usable; the record itself is marked dead just when
		// none remain.
		if (dead == fi->nhs) {
			fi->flags |= RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}

// Revives dead hops on dev once it is up and has IPv4 settings. It returns the number of records
// on dev with at least one live hop, including those that were alive already.
int fib_nexthops_up(struct netdevice *dev)
{
	if (!(dev->flags & IFF_UP))
		return 0;
	int ret = 0;
	struct fib_info *prev_fi = nullptr;
	struct fib_nexthop *nh;
	struct hlist_node *pos;
	hlist_for_each_entry(nh, pos, &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)], dev_hash)
	{
		struct fib_info *fi = nh->parent;
		if (nh->dev != dev || fi == prev_fi)
			continue;
		prev_fi = fi;
		int alive = 0;
		for (int i = 0; i < fi->nhs; i++) {
			struct fib_nexthop *n = &fi->nh[i];
			if (!(n->flags & RTNH_F_DEAD)) {
				alive++;
				continue;
			}
			if (!n->dev || !(n->dev->flags & IFF_UP))
				continue;
			if (n->dev != dev || !__in_dev_get(dev))
				continue;
			alive++;
			spin_bh_guard g(fib_multipath_lock);
			// With power 0 the hop is not picked yet. It joins when the record's total is spent
			// and fib_pick_multipath deals out the weights anew.
			n->power = 0;
			n->flags &= ~RTNH_F_DEAD;
		}
		if (alive > 0) {
			fi->flags &= ~RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}

// Marks the records of this namespace that use a vanished local address as source, and returns
// their number. The hops keep their state; the record's own flag makes fib_semantic_match pass
// over it.
int fib_prefsrc_down(struct net_namespace *net, u32 local)
{
	if (!fib_hash_size)
		return 0;
	int ret = 0;
	struct fib_info *fi;
	struct hlist_node *pos;
	hlist_for_each_entry(fi, pos, &fib_info_laddrhash[fib_laddr_hashfn(local, fib_hash_size)], prefsrc_hash)
	{
		if (fi->net == net && fi->prefsrc == local) {
			fi->flags |= RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}

// Returns 0 when a live next hop on dev uses gw, otherwise -1.
int fib_check_gateway_on_dev(u32 gw, struct netdevice *dev)
{
	spin_bh_guard g(fib_info_lock);
	struct fib_nexthop *nh;
	struct hlist_node *pos;
	hlist_for_each_entry(nh, pos, &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)], dev_hash)
	{
		if (nh->dev == dev && nh->gw == gw && !(nh->flags & RTNH_F_DEAD))
			return 0;
	}
	return -1;
}

// Spreads flows over the hops by weight, each pick costing one unit of power. With weights 3 and 1
// the total is 4: the first hop is taken until its 3 units are spent, then the second once, and
// the next call refills both.
void fib_pick_multipath(const struct flow_key *key, struct fib_lookup_result *res)
{
	struct fib_info *fi = res->fi;
	spin_bh_guard g(fib_multipath_lock);
	if (fi->power <= 0) {
		int power = 0;
		for (int i = 0; i < fi->nhs; i++) {
			if (!(fi->nh[i].flags & RTNH_F_DEAD)) {
				power += fi->nh[i].weight;
				fi->nh[i].power = fi->nh[i].weight;
			}
		}
		fi->power = power;
		// With no live hop there is nothing to share out. Returning here also avoids a division by
		// zero below.
		if (power <= 0) {
			res->nh_sel = 0;
			return;
		}
	}
	// Starts at a point below the total that varies with time, then walks the hops, subtracting
	// each one's power until the value drops to zero or less.
	int w = jiffies % fi->power;
	for (int i = 0; i < fi->nhs; i++) {
		struct fib_nexthop *nh = &fi->nh[i];
		if (!(nh->flags & RTNH_F_DEAD) && nh->power) {
			if ((w -= nh->power) <= 0) {
				nh->power--;
				fi->power--;
				res->nh_sel = i;
				return;
			}
		}
	}
	res->nh_sel = 0;
}

// Tells whether the gateway of a default route should be passed over. A reachable neighbour is
// taken at once, and one merely valid is taken unless it is the current default dflt, so doubt
// about the present choice moves it on. Passed-over candidates may be noted as last resort.
static bool fib_gateway_dead(struct fib_info *fi, int order, struct fib_info **last_resort, int *last_idx,
			     int dflt)
{
	u8 state = fib_gateway_nud_state(fi->nh[0].gw, fi->nh[0].dev);
	if (state == NUD_REACHABLE)
		return false;
	if ((state & NUD_VALID) && order != dflt)
		return false;
	if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
		*last_resort = fi;
		*last_idx = order;
	}
	return true;
}

// Swaps the record in res and keeps the counts right: the old one is given back and the new one
// held.
static void fib_result_assign(struct fib_lookup_result *res, struct fib_info *fi)
{
	if (res->fi)
		fib_info_put(res->fi);
	res->fi = fi;
	atomic_inc(&fi->clntref);
}

// Chooses among equal default routes by the state of their gateways. order numbers the candidates
// from 0, and tb_default remembers the number chosen, or -1 for none, for the next call.
void fib_select_default_in(struct fib_route_table *tb, struct hlist_head *chain, struct fib_lookup_result *res)
{
	struct fib_info *fi = nullptr, *last_resort = nullptr;
	int order = -1, last_idx = -1;
	bool stop = false;
	if (chain) {
		struct fib_prefix_node *f;
		struct hlist_node *pos;
		hlist_for_each_entry(f, pos, chain, fn_hash)
		{
			struct fib_route_alias *fa;
			list_for_each_entry(fa, &f->fn_alias, fa_list)
			{
				struct fib_info *next_fi = fa->fa_info;
				if (fa->fa_scope != res->scope || fa->fa_type != RTN_UNICAST)
					continue;
				// Aliases with a higher priority value are less preferred, so only those as good
				// as the route already found compete.
				if (next_fi->priority > res->fi->priority)
					break;
				if (!next_fi->nh[0].gw || next_fi->nh[0].scope != RT_SCOPE_LINK)
					continue;
				fa->fa_state |= FA_S_ACCESSED;
				if (!fi) {
					// The first candidate has to be the route the lookup found. If it is not, the
					// choice is left as it is.
					if (next_fi != res->fi) {
						stop = true;
						break;
					}
				} else if (!fib_gateway_dead(fi, order, &last_resort, &last_idx, tb->tb_default)) {
					fib_result_assign(res, fi);
					tb->tb_default = order;
					return;
				}
				// A candidate is tested one step late, when the next one turns up. A lone
				// candidate is thus not probed at all.
				fi = next_fi;
				order++;
			}
			if (stop)
				break;
		}
	}
	// With order 0 there was just one candidate, so there is nothing to choose and the remembered
	// default is cleared.
	if (order <= 0 || !fi) {
		tb->tb_default = -1;
		return;
	}
	if (!fib_gateway_dead(fi, order, &last_resort, &last_idx, tb->tb_default)) {
		fib_result_assign(res, fi);
		tb->tb_default = order;
		return;
	}
	// No gateway passed. The last resort noted on the way is used if there is one; otherwise res
	// keeps the route it came with.
	if (last_idx >= 0)
		fib_result_assign(res, last_resort);
	tb->tb_default = last_idx;
}

// Applies only to a result reached through a table rule and a gateway on the link. In other cases
// res stays unchanged.
void fib_pick_default(struct net_namespace *net, const struct flow_key *key, struct fib_lookup_result *res)
{
	if (!res->rule || res->rule->action != FR_ACT_TO_TBL)
		return;
	const struct fib_nexthop *nh = fib_res_nh(res);
	if (!nh->gw || nh->scope != RT_SCOPE_LINK)
		return;
	struct fib_route_table *tb = fib_route_table_find(net, res->rule->table);
	if (tb)
		tb->tb_select_default(tb, key, res);
}

// Looks up the way back to a packet's sender. Negative means refuse, 0 accept, and 1 accept with a
// sender directly attached to the link. Once a unicast route back is found, spec_dst gets the
// local address to answer from.
int fib_check_source(u32 src, u32 dst, u8 tos, int oif, struct netdevice *dev, u32 *spec_dst)
{
	struct in_device *in_dev = __in_dev_get(dev);
	if (!in_dev)
		return -EINVAL;
	struct net_namespace *net = dev->net;
	// Strict checking needs both the device's own setting and the one for all devices.
	bool rpf = ipv4_devconf_get(in_dev, IPV4_DEVCONF_RP_FILTER) && ipv4_devconf_all(net, IPV4_DEVCONF_RP_FILTER);
	bool no_addr = !in_dev->ifa_list;

	struct flow_key key = {};
	// Source and destination change places, as the question is how a reply would travel.
	key.dst = src;
	key.src = dst;
	key.tos = tos;
	key.iif = oif;
	struct fib_lookup_result res = {};
	int ret;
	if (ipv4_fib_lookup(net, &key, &res))
		goto last_resort;
	if (res.type != RTN_UNICAST) {
		fib_result_release(&res);
		return -EINVAL;
	}
	*spec_dst = res.fi->prefsrc ? res.fi->prefsrc : fib_result_default_source(&res);
	// The route back leaves by the device the packet came in on, or has several hops of which one
	// was selected, so a differing device proves nothing.
	if (fib_res_nh(&res)->dev == dev || res.fi->nhs > 1) {
		ret = fib_res_nh(&res)->scope >= RT_SCOPE_HOST;
		fib_result_release(&res);
		return ret;
	}
	fib_result_release(&res);
	if (no_addr)
		goto last_resort;
	if (rpf)
		return -EINVAL;
	// The best way back uses another device, which is allowed without strict checking. A second
	// lookup tied to dev finds a better local address if there is one; its failure still accepts
	// the packet.
	key.oif = dev->ifindex;
	ret = 0;
	if (ipv4_fib_lookup(net, &key, &res) == 0) {
		if (res.type == RTN_UNICAST) {
			*spec_dst = res.fi->prefsrc ? res.fi->prefsrc : fib_result_default_source(&res);
			ret = fib_res_nh(&res)->scope >= RT_SCOPE_HOST;
		}
		fib_result_release(&res);
	}
	return ret;

last_resort:
	// Reached when there is no route back, or when the way back uses another device and dev has no
	// addresses. Strict checking refuses; otherwise an address is selected for dev and the packet
	// is accepted.
	if (rpf)
		return -EINVAL;
	*spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
	return 0;
}
