// The policy-rule engine: an ordered list of rules per family and
// namespace, each choosing a table or a verdict for a flow.
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/netdevice.h>
#include <quarn/printk.h>
#include <quarn/rculist.h>
#include <quarn/slab.h>
#include <quarn/string.h>


static void fib_rule_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct fib_policy_rule, rcu));
}

// The last reference does not free the rule directly. Lookups walk the list under RCU and may
// still be reading it, so kfree waits for a grace period through call_rcu.
void fib_rule_put(struct fib_policy_rule *r)
{
	if (atomic_dec_and_test(&r->refcnt))
		call_rcu(&r->rcu, fib_rule_free_rcu);
}

struct fib_rules_family *fib_rules_ops_of(struct net_namespace *net, int family)
{
	spin_guard g(net->ipv4.rules_mod_lock);
	struct fib_rules_family *ops;
	list_for_each_entry(ops, &net->ipv4.rules_ops, list)
	{
		if (ops->family == family)
			return ops;
	}
	return nullptr;
}

int fib_rules_register(struct fib_rules_family *ops)
{
	// Rules are allocated with rule_size bytes and used as struct fib_policy_rule, so a family may
	// add fields behind the common part but may not ask for less.
	if (ops->rule_size < (int)sizeof(struct fib_policy_rule))
		return -EINVAL;
	// These five callbacks are called without a null test later on. default_pref and flush_cache
	// may be left out and are tested where they are used.
	if (!ops->match || !ops->configure || !ops->compare || !ops->fill || !ops->action)
		return -EINVAL;
	struct net_namespace *net = ops->net;
	spin_guard g(net->ipv4.rules_mod_lock);
	struct fib_rules_family *o;
	list_for_each_entry(o, &net->ipv4.rules_ops, list)
	{
		// The check and the insertion share one lock hold, so two registrations of the same family
		// cannot both succeed.
		if (o->family == ops->family)
			return -EEXIST;
	}
	list_add_tail_rcu(&ops->list, &net->ipv4.rules_ops);
	return 0;
}

void fib_rules_cleanup_ops(struct fib_rules_family *ops)
{
	struct fib_policy_rule *r, *n;
	list_for_each_entry_safe(r, n, &ops->rules_list, list)
	{
		list_del_rcu(&r->list);
		fib_rule_put(r);
	}
}

void fib_rules_unregister(struct fib_rules_family *ops)
{
	{
		// The family leaves the list first, so no new search finds it while its rules are being
		// dropped. synchronize_rcu then waits for readers that were already walking.
		spin_guard g(ops->net->ipv4.rules_mod_lock);
		list_del_rcu(&ops->list);
	}
	fib_rules_cleanup_ops(ops);
	synchronize_rcu();
}

// Tests input interface, mark and then the family's own match. FIB_RULE_INVERT turns the final
// result round, so it also applies when the interface or mark test fails.
static bool fib_rule_match(struct fib_policy_rule *r, struct fib_rules_family *ops, const struct flow_key *key,
			   int flags)
{
	bool ret = false;
	if (r->ifindex && r->ifindex != key->iif)
		goto out;
	// Only bits in the mask count. With mark 0x10 and mask 0xf0, a flow mark of 0x1f matches, as
	// the xor 0x0f has no masked bit; 0x2f gives 0x3f and fails. A mask of 0 accepts any mark.
	if ((r->mark ^ key->mark) & r->mark_mask)
		goto out;
	ret = ops->match(r, key, flags);
out:
	return (r->flags & FIB_RULE_INVERT) ? !ret : ret;
}

// Walks the rules in list order until an action returns something other than -EAGAIN, and returns
// that, be it 0 or an error. It gives -ESRCH when the list runs out. arg must point to a struct
// fib_lookup_result, since the deciding rule is stored there.
int fib_rules_lookup(struct fib_rules_family *ops, const struct flow_key *key, int flags, void *arg)
{
	struct fib_lookup_result *res = (struct fib_lookup_result *)arg;
	rcu_read_lock();
	struct fib_policy_rule *r;
	for (r = list_entry(ops->rules_list.next, struct fib_policy_rule, list); &r->list != &ops->rules_list;
	     r = list_entry(r->list.next, struct fib_policy_rule, list)) {
	again:
		if (!fib_rule_match(r, ops, key, flags))
			continue;
		if (r->action == FR_ACT_GOTO) {
			struct fib_policy_rule *target = r->ctarget;
			// A jump whose target does not exist at present is passed over like a rule that did
			// not match.
			if (!target)
				continue;
			r = target;
			// The target must match the flow as well. If it does not, the walk goes on from the
			// target, and the rules between the jump and the target stay skipped.
			goto again;
		}
		if (r->action == FR_ACT_NOP)
			continue;
		int err = ops->action(r, key, flags, arg);
		if (err != -EAGAIN) {
			// The reference is taken before the RCU section ends, which keeps the rule alive for
			// the caller. fib_result_release gives it back.
			atomic_inc(&r->refcnt);
			res->rule = r;
			rcu_read_unlock();
			return err;
		}
	}
	rcu_read_unlock();
	return -ESRCH;
}

// Appends at the tail without sorting by preference, so default rules have to be added in rising
// order of pref.
int fib_default_rule_add(struct fib_rules_family *ops, u32 pref, u32 table, u32 flags)
{
	struct fib_policy_rule *r = (struct fib_policy_rule *)kzalloc(ops->rule_size, GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	atomic_set(&r->refcnt, 1);
	r->action = FR_ACT_TO_TBL;
	r->pref = pref;
	r->table = table;
	r->flags = flags;
	r->net = ops->net;
	list_add_tail(&r->list, &ops->rules_list);
	return 0;
}

static u32 attr_u32(const struct fib_rule_attrs *tb, int type)
{
	u32 v;
	memcpy(&v, tb->a[type], 4);
	return v;
}

static bool has_u32(const struct fib_rule_attrs *tb, int type) { return tb->a[type] && tb->len[type] >= 4; }

static int fib_rule_header_check(struct fib_rules_family *ops, const struct fib_rule_hdr *h,
				 const struct fib_rule_attrs *tb)
{
	// A prefix length needs an address of exactly the family's size. With an addr_size of 4,
	// lengths up to 32 pass and 33 is refused; a length of 0 needs no address.
	if (h->src_len && (!tb->a[FRA_SRC] || tb->len[FRA_SRC] != ops->addr_size || h->src_len > 8 * ops->addr_size))
		return -EINVAL;
	if (h->dst_len && (!tb->a[FRA_DST] || tb->len[FRA_DST] != ops->addr_size || h->dst_len > 8 * ops->addr_size))
		return -EINVAL;
	return 0;
}

// Adds a rule from a request, under the RTNL lock. Until the rule is in the list an error simply
// frees it; past that point nothing fails.
int fib_rule_new(struct net_namespace *net, const struct fib_rule_hdr *h, const struct fib_rule_attrs *tb)
{
	ASSERT_RTNL();
	struct fib_rules_family *ops = fib_rules_ops_of(net, h->family);
	if (!ops)
		return -EAFNOSUPPORT;
	if (int err = fib_rule_header_check(ops, h, tb); err)
		return err;
	struct fib_policy_rule *rule = (struct fib_policy_rule *)kzalloc(ops->rule_size, GFP_KERNEL);
	if (!rule)
		return -ENOMEM;
	atomic_set(&rule->refcnt, 1);
	rule->net = net;
	if (has_u32(tb, FRA_PRIORITY))
		rule->pref = attr_u32(tb, FRA_PRIORITY);
	if (tb->a[FRA_IFNAME]) {
		// The name is kept and the index stays -1 while no such device exists.
		// fib_rules_device_change fills the index in when the device appears.
		rule->ifindex = -1;
		// At most 15 bytes are copied, leaving room for the closing zero.
		int n = tb->len[FRA_IFNAME] < 15 ? tb->len[FRA_IFNAME] : 15;
		memcpy(rule->ifname, tb->a[FRA_IFNAME], n);
		rule->ifname[n] = 0;
		if (struct netdevice *dev = __dev_get_by_name(net, rule->ifname))
			rule->ifindex = dev->ifindex;
	}
	if (has_u32(tb, FRA_FWMARK)) {
		rule->mark = attr_u32(tb, FRA_FWMARK);
		// A mark without a mask means an exact match. An explicit FRA_FWMASK, read next, replaces
		// this default, so the order of the two blocks matters.
		if (rule->mark)
			rule->mark_mask = 0xffffffff;
	}
	if (has_u32(tb, FRA_FWMASK))
		rule->mark_mask = attr_u32(tb, FRA_FWMASK);
	rule->action = h->action;
	rule->flags = h->flags;
	rule->table = has_u32(tb, FRA_TABLE) ? attr_u32(tb, FRA_TABLE) : h->table;
	if (!rule->pref && ops->default_pref)
		rule->pref = ops->default_pref(ops);

	int err = -EINVAL;
	bool unresolved = false;
	struct fib_policy_rule *r, *last = nullptr;
	if (tb->a[FRA_GOTO]) {
		if (rule->action != FR_ACT_GOTO || !has_u32(tb, FRA_GOTO))
			goto errout;
		rule->target = attr_u32(tb, FRA_GOTO);
		// A jump may only go forward: lookups must end.
		if (rule->target <= rule->pref)
			goto errout;
		list_for_each_entry(r, &ops->rules_list, list)
		{
			if (r->pref == rule->target) {
				rule->ctarget = r;
				break;
			}
		}
		// A jump to a preference that no rule has yet is accepted and counted; the rule that later
		// arrives with that preference completes it.
		if (!rule->ctarget)
			unresolved = true;
	} else if (rule->action == FR_ACT_GOTO) {
		goto errout;
	}

	if ((err = ops->configure(rule, h, tb)) != 0)
		goto errout;

	// Finds the last rule whose preference is not above the new one. Adding 100 to a list of 0,
	// 100, 200 puts it after the existing 100, so equal rules keep their order of arrival.
	list_for_each_entry(r, &ops->rules_list, list)
	{
		if (r->pref > rule->pref)
			break;
		last = r;
	}
	// One reference is for the list and one for this function, so the rule stays valid through the
	// notification below until fib_rule_put.
	atomic_inc(&rule->refcnt);
	if (last)
		list_add_rcu(&rule->list, &last->list);
	else
		list_add_rcu(&rule->list, &ops->rules_list);

	if (ops->unresolved_rules) {
		// The new rule may be what earlier jumps were waiting for. The count of unresolved rules
		// lets this scan be skipped when there are none.
		list_for_each_entry(r, &ops->rules_list, list)
		{
			if (r->action == FR_ACT_GOTO && r->target == rule->pref && !r->ctarget) {
				r->ctarget = rule;
				ops->unresolved_rules--;
			}
		}
	}
	if (rule->action == FR_ACT_GOTO)
		ops->nr_goto_rules++;
	if (unresolved)
		ops->unresolved_rules++;
	fib_rule_notify(32, rule, ops);
	fib_rule_put(rule);
	if (ops->flush_cache)
		ops->flush_cache(ops);
	return 0;

errout:
	kfree(rule);
	return err;
}

// Removes the first rule that agrees with the request. A zero action or table in the header and an
// absent attribute are not compared, so a sparse request fits more rules.
int fib_rule_del(struct net_namespace *net, const struct fib_rule_hdr *h, const struct fib_rule_attrs *tb)
{
	ASSERT_RTNL();
	struct fib_rules_family *ops = fib_rules_ops_of(net, h->family);
	if (!ops)
		return -EAFNOSUPPORT;
	if (int err = fib_rule_header_check(ops, h, tb); err)
		return err;
	struct fib_policy_rule *rule;
	list_for_each_entry(rule, &ops->rules_list, list)
	{
		if (h->action && h->action != rule->action)
			continue;
		if (h->table && (has_u32(tb, FRA_TABLE) ? attr_u32(tb, FRA_TABLE) : h->table) != rule->table)
			continue;
		if (has_u32(tb, FRA_PRIORITY) && rule->pref != attr_u32(tb, FRA_PRIORITY))
			continue;
		if (tb->a[FRA_IFNAME]) {
			char name[16] = {};
			memcpy(name, tb->a[FRA_IFNAME], tb->len[FRA_IFNAME] < 15 ? tb->len[FRA_IFNAME] : 15);
			if (strncmp(rule->ifname, name, 16))
				continue;
		}
		if (has_u32(tb, FRA_FWMARK) && rule->mark != attr_u32(tb, FRA_FWMARK))
			continue;
		if (has_u32(tb, FRA_FWMASK) && rule->mark_mask != attr_u32(tb, FRA_FWMASK))
			continue;
		if (!ops->compare(rule, h, tb))
			continue;
		// The search ends at the first rule that fits: if that one is permanent the call fails,
		// and later matches are not tried.
		if (rule->flags & FIB_RULE_PERMANENT)
			return -EPERM;

		list_del_rcu(&rule->list);
		if (rule->action == FR_ACT_GOTO) {
			ops->nr_goto_rules--;
			if (!rule->ctarget)
				ops->unresolved_rules--;
		}
		// Jumps to the removed rule lose their target and count as unresolved, so lookups pass
		// over them and do not follow a stale pointer.
		if (ops->nr_goto_rules > 0) {
			struct fib_policy_rule *r;
			list_for_each_entry(r, &ops->rules_list, list)
			{
				if (r->ctarget == rule) {
					r->ctarget = nullptr;
					ops->unresolved_rules++;
				}
			}
		}
		// Waits until no lookup can still be standing on the rule before it is announced and the
		// list's reference is dropped.
		synchronize_rcu();
		fib_rule_notify(33, rule, ops);
		fib_rule_put(rule);
		if (ops->flush_cache)
			ops->flush_cache(ops);
		return 0;
	}
	return -ENOENT;
}

int fib_rule_fill(struct fib_rules_family *ops, struct fib_policy_rule *r, struct fib_rule_msg *m)
{
	memset(m, 0, sizeof(*m));
	m->hdr.table = r->table & 0xff;
	m->hdr.action = r->action;
	m->hdr.flags = r->flags;
	// These two flags are not stored in the rule. They are worked out for each message from the
	// missing jump target and from an interface index of -1.
	if (r->action == FR_ACT_GOTO && !r->ctarget)
		m->hdr.flags |= FIB_RULE_UNRESOLVED;
	if (r->ifindex == -1)
		m->hdr.flags |= FIB_RULE_DEV_DETACHED;
	return ops->fill(r, m);
}

// Ties rules to devices by name on arrival and unties them by index on removal. An untied rule has
// index -1, which equals no real interface, so its interface test fails until the device returns.
void fib_rules_device_change(struct net_namespace *net, struct netdevice *dev, int registered)
{
	ASSERT_RTNL();
	spin_guard g(net->ipv4.rules_mod_lock);
	struct fib_rules_family *ops;
	list_for_each_entry(ops, &net->ipv4.rules_ops, list)
	{
		struct fib_policy_rule *r;
		list_for_each_entry(r, &ops->rules_list, list)
		{
			if (registered && r->ifindex == -1 && !strcmp(dev->name, r->ifname))
				r->ifindex = dev->ifindex;
			else if (!registered && r->ifindex == dev->ifindex)
				r->ifindex = -1;
		}
	}
}
