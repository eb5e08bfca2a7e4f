// Rule blobs of 32-bit programs: the replace request translated into the
// kernel's layout, and the summary and rules translated back.
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include "ip_tables_internal.h"

namespace {

constexpr u32 IPT_NO_HOOK = 0xFFFFFFFFu;

// A 32-bit blob being translated: its resolved rules hold module references.
struct compat_blob {
	char *base;
	unsigned int size;
	unsigned int resolved = 0; // bytes of rules whose extensions are pinned
	unsigned int grown = 0;    // total growth
	u32 hook_start[XT_HOOKS], hook_policy[XT_HOOKS];
};

template <typename T, typename H> T *compat_find(T *(*find)(u8, const char *, u8), H *h)
{
	char name[XT_NAME_LEN];
	memcpy(name, h->name, sizeof(name));
	name[XT_NAME_LEN - 1] = 0;
	T *ext = find(IPT_FAMILY, name, h->revision);
	if (!ext) {
		request_module("ipt_%s", name);
		ext = find(IPT_FAMILY, name, h->revision);
	}
	return ext ? ext : (T *)ERR_PTR(-ENOENT);
}

// The 32-bit record must hold exactly the extension's 32-bit data.
template <typename H, typename T> bool compat_size_ok(const H *h, const T *ext)
{
	u32 csize = ext->compat_size ? ext->compat_size : ext->size;
	return h->size == sizeof(*h) + XT_COMPAT_ALIGN(csize);
}

// A 32-bit blob's entries are 4-aligned: their headers are read into a copy.
struct ipt_rule_entry entry_header(const char *p)
{
	struct ipt_rule_entry h;
	memcpy(&h, p, sizeof(h));
	return h;
}

struct ipt_rule_match *match_at(char *p, unsigned int off) { return (struct ipt_rule_match *)(p + off); }
struct ipt_rule_target *target_at(char *p, unsigned int off) { return (struct ipt_rule_target *)(p + off); }

void compat_put_entry(char *p, unsigned int matches_end)
{
	struct ipt_rule_entry h = entry_header(p);
	for (unsigned int off = sizeof(h); off < matches_end; off += match_at(p, off)->size)
		module_put(xt_ext_match(match_at(p, off))->owner);
	if (matches_end == h.target_start)
		module_put(xt_ext_target(target_at(p, h.target_start))->owner);
}

void compat_put_all(struct compat_blob *b)
{
	for (unsigned int off = 0; off < b->resolved; off += entry_header(b->base + off).next_entry)
		compat_put_entry(b->base + off, entry_header(b->base + off).target_start);
}

// Pins the entry's matches and target; its growth, or a negative error.
int compat_resolve_entry(char *p, const char *table)
{
	struct ipt_rule_entry h = entry_header(p);
	int grow = 0, err = 0;
	unsigned int off = sizeof(h);
	for (; off < h.target_start; off += match_at(p, off)->size) {
		struct ipt_rule_match *m = match_at(p, off);
		struct xt_match *match = compat_find(xt_find_match, m);
		if (IS_ERR(match)) {
			err = (int)PTR_ERR(match);
			break;
		}
		xt_ext_set(m, match);
		grow += xt_compat_match_offset(match);
		if (!compat_size_ok(m, match)) {
			xt_check_match(match, IPT_FAMILY, m->size - sizeof(*m) + xt_compat_match_offset(match), table,
				       0, match->proto, 0);
			off += m->size;
			err = -EINVAL;
			break;
		}
	}
	if (!err) {
		struct ipt_rule_target *t = target_at(p, h.target_start);
		struct xt_target *target = compat_find(xt_find_target, t);
		if (IS_ERR(target)) {
			err = (int)PTR_ERR(target);
		} else {
			xt_ext_set(t, target);
			grow += xt_compat_target_start(target);
			if (!compat_size_ok(t, target)) {
				module_put(target->owner);
				err = -EINVAL;
			}
		}
	}
	if (err) {
		for (unsigned int done = sizeof(h); done < off; done += match_at(p, done)->size)
			module_put(xt_ext_match(match_at(p, done))->owner);
		return err;
	}
	return grow;
}

int compat_check_entry(struct compat_blob *b, unsigned int off, const struct ipt_replace_request32 *req)
{
	char *p = b->base + off;
	if (((unsigned long)p % 4) || off + sizeof(struct ipt_rule_entry) >= b->size)
		return -EINVAL;
	struct ipt_rule_entry h = entry_header(p);
	if (h.next_entry < sizeof(h) + 32 || h.next_entry > b->size - off)
		return -EINVAL;
	if (int err = ipt_check_rule_header(p, 4); err)
		return err;
	int grow = compat_resolve_entry(p, req->name);
	if (grow < 0)
		return grow;
	if (int err = xt_compat_add_offset(IPT_FAMILY, off, (short)grow); err) {
		compat_put_entry(p, h.target_start);
		return err;
	}
	b->grown += grow;
	for (int k = 0; k < XT_HOOKS; k++) {
		if (off == req->hook_start[k])
			b->hook_start[k] = off;
		if (off == req->hook_policy[k])
			b->hook_policy[k] = off;
	}
	h.packets = h.bytes = h.packets_seen = h.bytes_seen = 0;
	h.came_from = 0;
	memcpy(p, &h, sizeof(h));
	return 0;
}

int compat_size_pass(struct compat_blob *b, const struct ipt_replace_request32 *req)
{
	for (int h = 0; h < XT_HOOKS; h++)
		b->hook_start[h] = b->hook_policy[h] = IPT_NO_HOOK;
	unsigned int count = 0;
	for (unsigned int off = 0; off < b->size; off += entry_header(b->base + off).next_entry, count++) {
		if (int err = compat_check_entry(b, off, req); err)
			return err;
		b->resolved = off + entry_header(b->base + off).next_entry;
	}
	if (count != req->num_entries)
		return -EINVAL;
	for (int h = 0; h < XT_HOOKS; h++) {
		if ((req->served_hooks & (1u << h)) &&
		    (b->hook_start[h] == IPT_NO_HOOK || b->hook_policy[h] == IPT_NO_HOOK))
			return -EINVAL;
	}
	return 0;
}

// The kernel copy keeps the name readable: validation resolves it again.
template <typename H> void restore_name(H *h, const char *name)
{
	memset(h->name, 0, sizeof(h->name));
	strlcpy(h->name, name, sizeof(h->name));
}

// Copies one rule into the kernel layout at *dst.
void compat_copy_entry(char *p, unsigned int off, void **dst, unsigned int *size, u32 *hook_start,
		       u32 *hook_policy, const struct compat_blob *b)
{
	struct ipt_rule_entry h = entry_header(p);
	auto *de = (struct ipt_rule_entry *)*dst;
	memcpy(de, &h, sizeof(h));
	*dst = (char *)*dst + sizeof(h);
	unsigned int origsize = *size;
	for (unsigned int m = sizeof(h); m < h.target_start; m += match_at(p, m)->size) {
		auto *dm = (struct ipt_rule_match *)*dst;
		xt_compat_match_from_user(match_at(p, m), dst, size);
		restore_name(dm, xt_ext_match(match_at(p, m))->name);
	}
	de->target_start = (u16)(h.target_start + (*size - origsize));
	auto *dt = (struct ipt_rule_target *)*dst;
	xt_compat_target_from_user(target_at(p, h.target_start), dst, size);
	restore_name(dt, xt_ext_target(target_at(p, h.target_start))->name);
	de->next_entry = (u16)(h.next_entry + (*size - origsize));
	for (int k = 0; k < XT_HOOKS; k++) {
		if (b->hook_start[k] != IPT_NO_HOOK && b->hook_start[k] > off)
			hook_start[k] += *size - origsize;
		if (b->hook_policy[k] != IPT_NO_HOOK && b->hook_policy[k] > off)
			hook_policy[k] += *size - origsize;
	}
}

// The 64-bit rule set of a 32-bit blob, not yet validated; an error pointer.
struct xt_table_info *compat_translate(struct compat_blob *b, const struct ipt_replace_request32 *req,
				       u32 *hook_start, u32 *hook_policy)
{
	xt_compat_lock(IPT_FAMILY);
	struct xt_table_info *newinfo = nullptr;
	int err = compat_size_pass(b, req);
	if (!err && !(newinfo = xt_alloc_table_info(b->size + b->grown)))
		err = -ENOMEM;
	if (!err) {
		memcpy(hook_start, b->hook_start, sizeof(b->hook_start));
		memcpy(hook_policy, b->hook_policy, sizeof(b->hook_policy));
		void *dst = ipt_local_copy(newinfo);
		unsigned int size = b->size;
		for (unsigned int off = 0; off < b->size; off += entry_header(b->base + off).next_entry)
			compat_copy_entry(b->base + off, off, &dst, &size, hook_start, hook_policy, b);
	}
	xt_compat_flush_offsets(IPT_FAMILY);
	xt_compat_unlock(IPT_FAMILY);
	compat_put_all(b);
	return err ? (struct xt_table_info *)ERR_PTR(err) : newinfo;
}

// Growth of every rule recorded at its kernel offset; the 32-bit size.
unsigned int compat_record_sizes(struct xt_table_info *info, struct ipt_table_summary *reply)
{
	char *base = (char *)ipt_local_copy(info);
	unsigned int size = info->size;
	for (unsigned int off = 0; off < info->size; off += ipt_entry_at(base, off)->next_entry) {
		struct ipt_rule_entry *e = ipt_entry_at(base, off);
		int shrink = xt_compat_target_start(xt_ext_target(ipt_target_of(e)));
		for (unsigned int m = sizeof(*e); m < e->target_start; m += ipt_match_at(e, m)->size)
			shrink += xt_compat_match_offset(xt_ext_match(ipt_match_at(e, m)));
		if (xt_compat_add_offset(IPT_FAMILY, off, (short)shrink))
			return 0;
		size -= shrink;
		for (int h = 0; h < XT_HOOKS && reply; h++) {
			if (info->hook_start[h] && info->hook_start[h] != IPT_NO_HOOK && info->hook_start[h] > off)
				reply->hook_start[h] -= shrink;
			if (info->hook_policy[h] && info->hook_policy[h] != IPT_NO_HOOK && info->hook_policy[h] > off)
				reply->hook_policy[h] -= shrink;
		}
	}
	return size;
}

int compat_put_entry_user(struct ipt_rule_entry *e, user_out<char> *pos, unsigned int *size,
			  const struct ipt_counter_record *c)
{
	user_out<char> start = *pos;
	if (copy_to(start, (const char *)e, sizeof(*e)) ||
	    copy_to(start.at(__builtin_offsetof(struct ipt_rule_entry, packets)), (const char *)c, sizeof(*c)))
		return -EFAULT;
	*pos = start.at(sizeof(*e));
	unsigned int origsize = *size;
	for (unsigned int m = sizeof(*e); m < e->target_start; m += ipt_match_at(e, m)->size) {
		if (xt_compat_match_to_user(ipt_match_at(e, m), pos, size))
			return -EFAULT;
	}
	u16 target_start = (u16)(e->target_start - (origsize - *size));
	if (xt_compat_target_to_user(ipt_target_of(e), pos, size))
		return -EFAULT;
	u16 next_entry = (u16)(e->next_entry - (origsize - *size));
	if (copy_to(start.at(__builtin_offsetof(struct ipt_rule_entry, target_start)), (const char *)&target_start,
		    sizeof(u16)) ||
	    copy_to(start.at(__builtin_offsetof(struct ipt_rule_entry, next_entry)), (const char *)&next_entry,
		    sizeof(u16)))
		return -EFAULT;
	return 0;
}

int compat_copy_entries(struct xt_table *t, struct xt_table_info *info, user_out<char> dst)
{
	unsigned int n = info->number;
	auto *counters = (struct ipt_counter_record *)vmalloc(n ? n * sizeof(struct ipt_counter_record) : 1);
	if (!counters)
		return -ENOMEM;
	{
		xt_write_guard g(t->lock);
		ipt_sum_counters(info, counters);
	}
	char *base = (char *)ipt_local_copy(info);
	user_out<char> pos = dst;
	unsigned int size = info->size;
	int err = 0;
	const struct ipt_counter_record *c = counters;
	for (unsigned int off = 0; off < info->size && !err; off += ipt_entry_at(base, off)->next_entry, c++)
		err = compat_put_entry_user(ipt_entry_at(base, off), &pos, &size, c);
	vfree(counters);
	return err;
}

} // namespace

EXTERN_C_BEGIN

void ipt_standard_compat_from_user(void *dst, const void *src)
{
	s32 v;
	memcpy(&v, src, sizeof(v));
	if (v > 0)
		v += xt_compat_calc_jump(IPT_FAMILY, (unsigned int)v);
	memcpy(dst, &v, sizeof(v));
}

int ipt_standard_compat_to_user(user_out<char> dst, const void *src)
{
	s32 v;
	memcpy(&v, src, sizeof(v));
	if (v > 0)
		v -= xt_compat_calc_jump(IPT_FAMILY, (unsigned int)v);
	return copy_to(dst, (const char *)&v, sizeof(v)) ? -EFAULT : 0;
}

int ipt_compat_get_info_sizes(struct xt_table_info *info, struct ipt_table_summary *reply)
{
	reply->size = compat_record_sizes(info, reply);
	xt_compat_flush_offsets(IPT_FAMILY);
	return 0;
}

int ipt_compat_get_entries(struct xt_table *t, unsigned int size, user_out<char> dst)
{
	struct xt_table_info *info = t->rules;
	int err = compat_record_sizes(info, nullptr) == size ? compat_copy_entries(t, info, dst) : -EAGAIN;
	xt_compat_flush_offsets(IPT_FAMILY);
	return err;
}

int ipt_compat_set_replace(struct net_namespace *net, user_in<char> user, int len)
{
	struct ipt_replace_request32 req;
	if (copy_from((char *)&req, user, sizeof(req)))
		return -EFAULT;
	if (req.num_counters >= 2147483647u / sizeof(struct ipt_counter_record) ||
	    req.size >= 2147483647u / (unsigned int)num_possible_cpus())
		return -ENOMEM;
	if (!ipt_blob_fits(len, sizeof(req), req.size))
		return -EINVAL;
	req.name[sizeof(req.name) - 1] = 0;
	struct xt_table_info *staging = xt_alloc_table_info(req.size);
	if (!staging)
		return -ENOMEM;
	struct compat_blob b = {.base = (char *)ipt_local_copy(staging), .size = req.size};
	if (copy_from(b.base, user.at(sizeof(req)), req.size)) {
		xt_free_table_info(staging);
		return -EFAULT;
	}
	u32 hook_start[XT_HOOKS], hook_policy[XT_HOOKS];
	struct xt_table_info *newinfo = compat_translate(&b, &req, hook_start, hook_policy);
	xt_free_table_info(staging);
	if (IS_ERR(newinfo))
		return (int)PTR_ERR(newinfo);
	void *loc = ipt_local_copy(newinfo);
	int err = ipt_validate_blob(req.name, req.served_hooks, newinfo, loc, newinfo->size, req.num_entries,
				    hook_start, hook_policy);
	if (err) {
		xt_free_table_info(newinfo);
		return err;
	}
	return ipt_commit_replace(net, req.name, req.served_hooks, req.num_counters, newinfo,
				  user_out<char>((char *)(unsigned long)req.counters));
}

EXTERN_C_END
