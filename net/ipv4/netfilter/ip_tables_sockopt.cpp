// The rule socket options: replace a table, add to its counters, read its
// summary, rules and revisions, and the access-list counter report.
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/netfilter.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include "ip_tables_internal.h"

namespace {

constexpr unsigned int IPT_MAX_COUNTERS = 2147483647u / sizeof(struct ipt_counter_record);

// A zeroed buffer from the small-object allocator or, when large, virtual
// memory. Sizes come from the caller's request: memory that cannot be had
// fails the request and never sets off the OOM killer.
struct big_buffer {
	void *p = nullptr;
	size_t size = 0;
	explicit big_buffer(size_t n) : size(n)
	{
		constexpr gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
		if (n)
			p = n <= 4096 ? kzalloc(n, gfp)
				      : __vmalloc(n, gfp | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL_DATA);
	}
	~big_buffer()
	{
		if (size > 4096)
			vfree(p);
		else
			kfree(p);
	}
	bool failed() const { return size && !p; }
};

// The table of that name with its family lock held, asking for its module
// once when request is set; an error pointer (-ENOENT when none).
struct xt_table *ipt_find_table(struct net_namespace *net, const char *name, bool request)
{
	struct xt_table *t = xt_find_table_lock(net, IPT_FAMILY, name);
	if (!t && request) {
		request_module("iptable_%s", name);
		t = xt_find_table_lock(net, IPT_FAMILY, name);
	}
	return t ? t : (struct xt_table *)ERR_PTR(-ENOENT);
}

void ipt_put_table(struct xt_table *t)
{
	module_put(t->owner);
	xt_table_unlock(t);
}

void release_rules(struct xt_table_info *info)
{
	char *base = (char *)ipt_local_copy(info);
	for (unsigned int off = 0; off < info->size; off += ipt_entry_at(base, off)->next_entry)
		ipt_release_rule(ipt_entry_at(base, off), nullptr);
}

// Owner references after a swap: one is held while user rules are in.
void adjust_owner(struct xt_table *t, const struct xt_table_info *old, const struct xt_table_info *newinfo)
{
	bool old_user = old->number > old->initial_rules;
	bool new_base = newinfo->number <= newinfo->initial_rules;
	if (old_user || new_base)
		module_put(t->owner);
	if (old_user && new_base)
		module_put(t->owner);
}

int do_replace(struct net_namespace *net, user_in<char> user, int len)
{
	struct ipt_replace_request req;
	if (copy_from((char *)&req, user, sizeof(req)))
		return -EFAULT;
	if (req.num_counters >= IPT_MAX_COUNTERS)
		return -ENOMEM;
	if (!ipt_blob_fits(len, sizeof(req), req.size))
		return -EINVAL;
	req.name[sizeof(req.name) - 1] = 0;
	struct xt_table_info *newinfo = xt_alloc_table_info(req.size);
	if (!newinfo)
		return -ENOMEM;
	void *loc = ipt_local_copy(newinfo);
	int err = copy_from((char *)loc, user.at(sizeof(req)), req.size);
	if (!err)
		err = ipt_validate_blob(req.name, req.served_hooks, newinfo, loc, req.size, req.num_entries,
					req.hook_start, req.hook_policy);
	if (err) {
		xt_free_table_info(newinfo);
		return err;
	}
	return ipt_commit_replace(net, req.name, req.served_hooks, req.num_counters, newinfo,
				  user_out<char>((char *)req.counters));
}

int do_add_counters(struct net_namespace *net, user_in<char> user, unsigned int len, unsigned int header)
{
	struct ipt_counters_request req;
	if (len < header || copy_from((char *)&req, user, header))
		return len < header ? -EINVAL : -EFAULT;
	req.name[sizeof(req.name) - 1] = 0;
	if ((u64)len != header + (u64)req.num_counters * sizeof(struct ipt_counter_record))
		return -EINVAL;
	struct xt_table *t = ipt_find_table(net, req.name, false);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	// The family lock keeps the rule count; a count the table does not
	// have is refused before its records are taken in.
	if (t->rules->number != req.num_counters) {
		ipt_put_table(t);
		return -EINVAL;
	}
	big_buffer buf((size_t)req.num_counters * sizeof(struct ipt_counter_record));
	int err = buf.failed() ? -ENOMEM : 0;
	if (!err && copy_from((char *)buf.p, user.at(header), buf.size))
		err = -EFAULT;
	if (!err) {
		xt_write_guard g(t->lock);
		struct xt_table_info *info = t->rules;
		auto *rec = (const struct ipt_counter_record *)buf.p;
		char *base = (char *)ipt_local_copy(info);
		for (unsigned int off = 0; off < info->size; off += ipt_entry_at(base, off)->next_entry, rec++) {
			ipt_entry_at(base, off)->packets += rec->packets;
			ipt_entry_at(base, off)->bytes += rec->bytes;
		}
	}
	ipt_put_table(t);
	return err;
}

int get_info(struct net_namespace *net, user_inout<char> user, int *len, bool compat)
{
	if (*len != (int)sizeof(struct ipt_table_summary))
		return -EINVAL;
	struct ipt_table_summary reply = {};
	if (copy_from(reply.name, user, sizeof(reply.name)))
		return -EFAULT;
	reply.name[sizeof(reply.name) - 1] = 0;
	if (compat)
		xt_compat_lock(IPT_FAMILY);
	struct xt_table *t = ipt_find_table(net, reply.name, true);
	int err = 0;
	if (IS_ERR(t)) {
		err = (int)PTR_ERR(t);
	} else {
		struct xt_table_info *info = t->rules;
		reply.served_hooks = t->served_hooks;
		memcpy(reply.hook_start, info->hook_start, sizeof(reply.hook_start));
		memcpy(reply.hook_policy, info->hook_policy, sizeof(reply.hook_policy));
		reply.num_entries = info->number;
		reply.size = info->size;
		if (compat)
			ipt_compat_get_info_sizes(info, &reply);
		if (copy_to(user, (const char *)&reply, sizeof(reply)))
			err = -EFAULT;
		ipt_put_table(t);
	}
	if (compat)
		xt_compat_unlock(IPT_FAMILY);
	return err;
}

// One extension header as the caller sees it: size, name and revision only.
template <typename H> void user_ext_header(H *h, const char *name)
{
	H out = {};
	out.size = h->size;
	strlcpy(out.name, name, sizeof(out.name));
	out.revision = h->revision;
	*h = out;
}

// Turns a kernel copy of a rule into the caller's view: the summed counters
// in place of the kernel's, and names in place of the resolved records.
void user_rule_view(struct ipt_rule_entry *e, const struct ipt_counter_record *c)
{
	memcpy((char *)e + __builtin_offsetof(struct ipt_rule_entry, packets), c, sizeof(*c));
	for (unsigned int off = sizeof(*e); off < e->target_start; off += ipt_match_at(e, off)->size) {
		struct ipt_rule_match *m = ipt_match_at(e, off);
		user_ext_header(m, xt_ext_match(m)->name);
	}
	struct ipt_rule_target *t = ipt_target_of(e);
	user_ext_header(t, xt_ext_target(t)->name);
}

// Each rule's view is made in kernel memory and only then copied, so the
// caller never sees a kernel value, not even part way or after a fault.
int copy_entries_to_user(struct xt_table *t, user_out<char> dst)
{
	struct xt_table_info *info = t->rules;
	big_buffer counters((size_t)info->number * sizeof(struct ipt_counter_record));
	if (counters.failed())
		return -ENOMEM;
	{
		xt_write_guard g(t->lock);
		ipt_sum_counters(info, (struct ipt_counter_record *)counters.p);
	}
	char *base = (char *)ipt_local_copy(info);
	unsigned int largest = 0;
	for (unsigned int off = 0; off < info->size; off += ipt_entry_at(base, off)->next_entry)
		largest = ipt_entry_at(base, off)->next_entry > largest ? ipt_entry_at(base, off)->next_entry : largest;
	big_buffer view(largest);
	if (view.failed())
		return -ENOMEM;
	auto *e = (struct ipt_rule_entry *)view.p;
	auto *c = (const struct ipt_counter_record *)counters.p;
	for (unsigned int off = 0; off < info->size; off += e->next_entry, c++) {
		memcpy(e, ipt_entry_at(base, off), ipt_entry_at(base, off)->next_entry);
		user_rule_view(e, c);
		if (copy_to(dst.at(off), (const char *)e, e->next_entry))
			return -EFAULT;
	}
	return 0;
}

int get_entries(struct net_namespace *net, user_inout<char> user, int *len, bool compat)
{
	unsigned int header = compat ? IPT_RULES_HEADER32 : sizeof(struct ipt_rules_request);
	struct ipt_rules_request req;
	if (*len < (int)header)
		return -EINVAL;
	if (copy_from((char *)&req, user, header))
		return -EFAULT;
	req.name[sizeof(req.name) - 1] = 0;
	if ((u64)*len != (u64)req.size + header)
		return -EINVAL;
	if (compat)
		xt_compat_lock(IPT_FAMILY);
	struct xt_table *t = ipt_find_table(net, req.name, false);
	int err;
	if (IS_ERR(t)) {
		err = (int)PTR_ERR(t);
	} else {
		if (compat) {
			err = ipt_compat_get_entries(t, req.size, user.at(header));
		} else {
			err = t->rules->size == req.size ? copy_entries_to_user(t, user.at(header))
							 : -EAGAIN;
		}
		ipt_put_table(t);
	}
	if (compat)
		xt_compat_unlock(IPT_FAMILY);
	return err;
}

int get_revision(user_inout<char> user, int len, int target)
{
	struct ipt_revision_request rev;
	if (len != (int)sizeof(rev))
		return -EINVAL;
	if (copy_from((char *)&rev, user, sizeof(rev)))
		return -EFAULT;
	rev.name[sizeof(rev.name) - 1] = 0;
	int ret;
	if (!xt_find_revision(IPT_FAMILY, rev.name, rev.revision, target, &ret)) {
		request_module("ipt_%s", rev.name);
		xt_find_revision(IPT_FAMILY, rev.name, rev.revision, target, &ret);
	}
	return ret;
}

// The rules of the hook's window: from its first rule to the next served
// hook's, or to the end of the blob.
void acl_window(const struct xt_table *t, const struct xt_table_info *info, unsigned int hook, unsigned int *begin,
		unsigned int *end)
{
	*begin = info->hook_start[hook];
	*end = info->size;
	for (unsigned int h = hook + 1; h < XT_HOOKS; h++) {
		if (!(t->served_hooks & (1u << h)))
			continue;
		if (info->hook_start[h])
			*end = info->hook_start[h];
		break;
	}
	if (*end < *begin || *end > info->size)
		*end = info->size;
}

// Fills rec with the rule's changes over all copies and marks them seen.
bool acl_take(struct xt_table_info *info, unsigned int off, struct ipt_acl_record *rec)
{
	u64 p = 0, ps = 0, b = 0, bs = 0;
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!info->entries[cpu])
			continue;
		const struct ipt_rule_entry *e = ipt_entry_at(info->entries[cpu], off);
		p += e->packets, ps += e->packets_seen, b += e->bytes, bs += e->bytes_seen;
	}
	if (p == ps)
		return false;
	const struct ipt_rule_entry *e = ipt_entry_at(ipt_local_copy(info), off);
	rec->acl_id = e->acl_id;
	rec->acl_sub_id = e->acl_sub_id;
	rec->packets = p - ps;
	rec->bytes = b - bs;
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!info->entries[cpu])
			continue;
		struct ipt_rule_entry *c = ipt_entry_at(info->entries[cpu], off);
		c->packets_seen = c->packets;
		c->bytes_seen = c->bytes;
	}
	return true;
}

// The report's walk under the table's write lock: -EINVAL or 0 with more set
// when the window goes on past the records.
int acl_collect(struct xt_table *t, struct ipt_acl_report *hdr, struct ipt_acl_record *recs, bool *more)
{
	xt_write_guard g(t->lock);
	struct xt_table_info *info = t->rules;
	if (hdr->start > info->number || !(t->served_hooks & (1u << hdr->hook)))
		return -EINVAL;
	unsigned int begin, end;
	acl_window(t, info, hdr->hook, &begin, &end);
	char *base = (char *)ipt_local_copy(info);
	u64 n = 0;
	for (unsigned int off = begin; off < end; off += ipt_entry_at(base, off)->next_entry, n++) {
		if (n < hdr->start)
			continue;
		if (n == (u64)hdr->start + hdr->count) {
			*more = true;
			break;
		}
		if (ipt_entry_at(base, off)->acl_hook == hdr->hook)
			acl_take(info, off, &recs[n - hdr->start]);
	}
	return 0;
}

int acl_copy_out(user_inout<char> user, const struct ipt_acl_record *recs, unsigned int slots, unsigned int *copied)
{
	user_out<char> dst = user.at(sizeof(struct ipt_acl_report));
	for (unsigned int i = 0; i < slots; i++) {
		if (!recs[i].packets)
			continue;
		if (copy_to(dst.at(*copied * sizeof(*recs)), (const char *)&recs[i], sizeof(*recs)))
			return -EFAULT;
		++*copied;
	}
	return 0;
}

int get_acl_counters(struct net_namespace *net, user_inout<char> user, int len)
{
	struct ipt_acl_report hdr;
	if (len < (int)sizeof(hdr))
		return -EINVAL;
	if (copy_from((char *)&hdr, user, sizeof(hdr)))
		return -EFAULT;
	hdr.name[sizeof(hdr.name) - 1] = 0;
	if ((u64)len != sizeof(hdr) + (u64)hdr.count * sizeof(struct ipt_acl_record))
		return -EINVAL;
	if (hdr.hook != NF_INET_LOCAL_IN && hdr.hook != NF_INET_LOCAL_OUT)
		return -EINVAL;
	struct xt_table *t = ipt_find_table(net, hdr.name, false);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	// No window holds more rules than the table (the family lock keeps its
	// count): slots past that stay empty and take no memory.
	unsigned int slots = hdr.count < t->rules->number ? hdr.count : t->rules->number;
	big_buffer recs((size_t)slots * sizeof(struct ipt_acl_record));
	bool more = false;
	unsigned int copied = 0;
	// No room for the records is -ENOMEM, not the header handed back
	// unchanged with 0: a caller would take that for a window without
	// changes.
	int err = recs.failed() ? -ENOMEM : acl_collect(t, &hdr, (struct ipt_acl_record *)recs.p, &more);
	if (!err)
		err = acl_copy_out(user, (const struct ipt_acl_record *)recs.p, slots, &copied);
	ipt_put_table(t);
	if (err)
		return err;
	hdr.result = more ? copied : 0xFFFFFFFFu;
	return copy_to(user, (const char *)&hdr, sizeof(hdr));
}

int ipt_set_option(struct sock *sk, int cmd, user_in<char> user, int len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	switch (cmd) {
	case IPT_SO_SET_REPLACE:
		return do_replace(sk->net, user, len);
	case IPT_SO_SET_ADD_COUNTERS:
		return do_add_counters(sk->net, user, (unsigned int)len, sizeof(struct ipt_counters_request));
	default:
		return -EINVAL;
	}
}

int ipt_get_option(struct sock *sk, int cmd, user_inout<char> user, int *len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	switch (cmd) {
	case IPT_SO_GET_INFO:
		return get_info(sk->net, user, len, false);
	case IPT_SO_GET_ENTRIES:
		return get_entries(sk->net, user, len, false);
	case IPT_SO_GET_REVISION_MATCH:
	case IPT_SO_GET_REVISION_TARGET:
		return get_revision(user, *len, cmd == IPT_SO_GET_REVISION_TARGET);
	case IPT_SO_GET_ACL_COUNTERS:
		return get_acl_counters(sk->net, user, *len);
	default:
		return -EINVAL;
	}
}

int ipt_compat_set_option(struct sock *sk, int cmd, user_in<char> user, int len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	switch (cmd) {
	case IPT_SO_SET_REPLACE:
		return ipt_compat_set_replace(sk->net, user, len);
	case IPT_SO_SET_ADD_COUNTERS:
		return do_add_counters(sk->net, user, (unsigned int)len, IPT_COUNTERS_HEADER32);
	default:
		return -EINVAL;
	}
}

int ipt_compat_get_option(struct sock *sk, int cmd, user_inout<char> user, int *len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	switch (cmd) {
	case IPT_SO_GET_INFO:
		return get_info(sk->net, user, len, true);
	case IPT_SO_GET_ENTRIES:
		return get_entries(sk->net, user, len, true);
	default:
		return ipt_get_option(sk, cmd, user, len);
	}
}

} // namespace

EXTERN_C_BEGIN

int ipt_commit_replace(struct net_namespace *net, const char *name, unsigned int served_hooks,
		       unsigned int num_counters, struct xt_table_info *newinfo, user_out<char> counters)
{
	struct xt_table *t = ipt_find_table(net, name, true);
	int err = IS_ERR(t) ? (int)PTR_ERR(t) : 0;
	struct xt_table_info *old = nullptr;
	if (!err && served_hooks != t->served_hooks)
		err = -EINVAL;
	// A stale count is refused before the old counters' buffer is sized
	// by it; the family lock keeps the count until the swap.
	if (!err && num_counters != t->rules->number)
		err = -EAGAIN;
	big_buffer buf(err ? 0 : (size_t)num_counters * sizeof(struct ipt_counter_record));
	if (buf.failed())
		err = -ENOMEM;
	if (!err && !(old = xt_replace_table(t, num_counters, newinfo, &err)))
		err = err ? err : -EAGAIN;
	if (err) {
		if (!IS_ERR(t))
			ipt_put_table(t);
		release_rules(newinfo);
		xt_free_table_info(newinfo);
		return err;
	}
	adjust_owner(t, old, newinfo);
	ipt_sum_counters(old, (struct ipt_counter_record *)buf.p);
	release_rules(old);
	xt_free_table_info(old);
	if (buf.size && copy_to(counters, (const char *)buf.p, buf.size))
		err = -EFAULT;
	xt_table_unlock(t);
	return err;
}

struct netfilter_sockopt ipt_sockopts = {
	.family = IPT_FAMILY,
	.set_min = IPT_SO_SET_REPLACE,
	.set_max = IPT_SO_SET_MAX,
	.set = ipt_set_option,
	.compat_set = ipt_compat_set_option,
	.get_min = IPT_SO_GET_INFO,
	.get_max = IPT_SO_GET_MAX,
	.get = ipt_get_option,
	.compat_get = ipt_compat_get_option,
};

EXTERN_C_END
