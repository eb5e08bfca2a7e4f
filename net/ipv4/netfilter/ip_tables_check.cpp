// Validation of a rule blob before it is installed: the entries' sizes and
// places, the chains reachable from each hook (no loops), and every match
// and target resolved and checked against its rule.
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include "ip_tables_internal.h"

namespace {

constexpr u32 IPT_ON_PATH = 1u << 5; // came_from: on the current marking path
constexpr u32 IPT_NO_HOOK = 0xFFFFFFFFu;

// Which offsets start an entry, one bit per 8 bytes.
struct entry_starts {
	unsigned long *bits = nullptr;
	unsigned int size = 0;
	~entry_starts()
	{
		if (size > 4096)
			vfree(bits);
		else
			kfree(bits);
	}
	bool alloc(unsigned int blob)
	{
		size = (blob / 8 + 64) / 64 * 8;
		bits = (unsigned long *)(size > 4096 ? vmalloc(size) : kmalloc(size, GFP_KERNEL));
		if (bits)
			memset(bits, 0, size);
		return bits;
	}
	void set(unsigned int off) { bits[off / 8 / 64] |= 1ul << (off / 8 % 64); }
	bool test(unsigned int off) const { return !(off % 8) && (bits[off / 8 / 64] >> (off / 8 % 64) & 1); }
};

// Resolving a target needs its name resolved first; before the check pass
// only the name tells a standard target.
bool named_standard(const struct ipt_rule_target *t) { return t->name[0] == 0; }

// One entry of the size pass; its header is checked here already, so that
// the chain marking reads only targets that lie inside their entries.
int check_entry_size(struct xt_table_info *newinfo, void *base, unsigned int off, unsigned int size,
		     const unsigned int *hook_entries, const unsigned int *hook_policys)
{
	struct ipt_rule_entry *e = ipt_entry_at(base, off);
	if (((unsigned long)e % 8) || off + sizeof(*e) >= size || e->next_entry < sizeof(*e) + 32 ||
	    e->next_entry > size - off)
		return -EINVAL;
	if (int err = ipt_check_rule_header(e, 8); err)
		return err;
	for (int h = 0; h < XT_HOOKS; h++) {
		if (off == hook_entries[h])
			newinfo->hook_start[h] = off;
		if (off == hook_policys[h])
			newinfo->hook_policy[h] = off;
	}
	e->packets = e->bytes = e->packets_seen = e->bytes_seen = 0;
	e->came_from = 0;
	return 0;
}

int size_pass(struct xt_table_info *newinfo, void *base, unsigned int size, unsigned int number,
	      const unsigned int *hook_entries, const unsigned int *hook_policys, entry_starts &starts)
{
	unsigned int count = 0;
	for (unsigned int off = 0; off < size; off += ipt_entry_at(base, off)->next_entry) {
		if (int err = check_entry_size(newinfo, base, off, size, hook_entries, hook_policys); err)
			return err;
		starts.set(off);
		count++;
	}
	return count == number ? 0 : -EINVAL;
}

// A served hook's default-policy rule must end the walk: unconditional with
// a negative standard verdict other than return, else a return reaching it
// would leave the blob. (The marking refuses verdicts below stop.)
bool policy_is_final(void *base, unsigned int off)
{
	const struct ipt_rule_entry *e = ipt_entry_at(base, off);
	if (!ipt_entry_unconditional(e) || e->target_start != sizeof(*e) || !named_standard(ipt_target_of(e)))
		return false;
	s32 v = ipt_standard_verdict(ipt_target_of(e));
	return v < 0 && v != IPT_V_RETURN;
}

int check_hooks(const struct xt_table_info *newinfo, void *base, unsigned int served_hooks)
{
	for (int h = 0; h < XT_HOOKS; h++) {
		if (!(served_hooks & (1u << h)))
			continue;
		if (newinfo->hook_start[h] == IPT_NO_HOOK || newinfo->hook_policy[h] == IPT_NO_HOOK)
			return -EINVAL;
		if (!policy_is_final(base, newinfo->hook_policy[h]))
			return -EINVAL;
	}
	return 0;
}

// The end of a path: an unconditional final standard rule.
bool ends_path(const struct ipt_rule_entry *e)
{
	const struct ipt_rule_target *t = ipt_target_of(e);
	return e->target_start == sizeof(*e) && named_standard(t) && ipt_standard_verdict(t) < 0 &&
	       ipt_entry_unconditional(e);
}

// Walks back to the last jump and steps past it; false when the hook is done.
bool backtrack(void *base, unsigned int *pos)
{
	struct ipt_rule_entry *e = ipt_entry_at(base, *pos);
	unsigned int oldpos;
	do {
		e->came_from &= ~IPT_ON_PATH;
		oldpos = *pos;
		*pos = (unsigned int)e->packets;
		e->packets = 0;
		if (*pos == oldpos)
			return false;
		e = ipt_entry_at(base, *pos);
	} while (oldpos == *pos + e->next_entry);
	return true;
}

// The offset after the entry at pos, checked to hold an entry.
int step_to(void *base, unsigned int size, unsigned int pos, unsigned int newpos, const entry_starts &starts,
	    unsigned int *out)
{
	if (newpos > size - sizeof(struct ipt_rule_entry))
		return -ELOOP;
	if (!starts.test(newpos))
		return -EINVAL;
	ipt_entry_at(base, newpos)->packets = pos;
	*out = newpos;
	return 0;
}

int mark_hook(void *base, unsigned int size, int hook, unsigned int start, const entry_starts &starts)
{
	unsigned int pos = start;
	ipt_entry_at(base, pos)->packets = pos;
	for (;;) {
		struct ipt_rule_entry *e = ipt_entry_at(base, pos);
		const struct ipt_rule_target *t = ipt_target_of(e);
		if (e->came_from & IPT_ON_PATH) {
			printk("iptables: loop hook %u pos %u %08X.\n", hook, pos, e->came_from);
			return -ELOOP;
		}
		bool visited = e->came_from & (1u << hook);
		e->came_from |= (1u << hook) | IPT_ON_PATH;
		if (ends_path(e) || visited) {
			if (named_standard(t) && ipt_standard_verdict(t) < IPT_V_STOP)
				return -ELOOP;
			if (!backtrack(base, &pos))
				return 0;
			e = ipt_entry_at(base, pos);
			if (int err = step_to(base, size, pos, pos + e->next_entry, starts, &pos); err)
				return err;
			continue;
		}
		unsigned int newpos = pos + e->next_entry;
		if (named_standard(t) && ipt_standard_verdict(t) >= 0)
			newpos = (unsigned int)ipt_standard_verdict(t);
		if (int err = step_to(base, size, pos, newpos, starts, &pos); err)
			return err;
	}
}

int mark_chains(void *base, unsigned int size, unsigned int served_hooks, const struct xt_table_info *info,
		const entry_starts &starts)
{
	for (int h = 0; h < XT_HOOKS; h++) {
		if (!(served_hooks & (1u << h)))
			continue;
		if (int err = mark_hook(base, size, h, info->hook_start[h], starts); err)
			return err;
	}
	return 0;
}

// The name of a record, terminated even when the user's was not.
template <typename H> void ext_name(const H *h, char *buf)
{
	memcpy(buf, h->name, XT_NAME_LEN);
	buf[XT_NAME_LEN - 1] = 0;
}

template <typename T, typename H> T *find_ext(T *(*find)(u8, const char *, u8), const H *h)
{
	char name[XT_NAME_LEN];
	ext_name(h, name);
	T *ext = find(IPT_FAMILY, name, h->revision);
	if (!ext) {
		request_module("ipt_%s", name);
		ext = find(IPT_FAMILY, name, h->revision);
	}
	return ext ? ext : (T *)ERR_PTR(-ENOENT);
}

int check_match(struct ipt_rule_match *m, const char *table, const struct ipt_rule_entry *e)
{
	struct xt_match *match = find_ext(xt_find_match, m);
	if (IS_ERR(match))
		return (int)PTR_ERR(match);
	xt_ext_set(m, match);
	int err = xt_check_match(match, IPT_FAMILY, m->size - sizeof(*m), table, e->came_from, e->proto,
				 e->invert_bits & IPT_INV_PROTO);
	if (!err && match->check && !match->check(table, e, match, xt_ext_data(m), e->came_from))
		err = -EINVAL;
	if (err)
		module_put(match->owner);
	return err;
}

int check_target(struct ipt_rule_target *t, const char *table, const struct ipt_rule_entry *e)
{
	struct xt_target *target = find_ext(xt_find_target, t);
	if (IS_ERR(target))
		return (int)PTR_ERR(target);
	xt_ext_set(t, target);
	int err = xt_check_target(target, IPT_FAMILY, t->size - sizeof(*t), table, e->came_from, e->proto,
				  e->invert_bits & IPT_INV_PROTO);
	if (!err && target->check && !target->check(table, e, target, xt_ext_data(t), e->came_from))
		err = -EINVAL;
	if (err)
		module_put(target->owner);
	return err;
}

void release_match(struct ipt_rule_match *m)
{
	const struct xt_match *match = xt_ext_match(m);
	if (match->destroy)
		match->destroy(match, xt_ext_data(m));
	module_put(match->owner);
}

int check_entry(struct ipt_rule_entry *e, const char *table)
{
	if (int err = ipt_check_rule_header(e, 8); err)
		return err;
	unsigned int off = sizeof(*e);
	int err = 0;
	for (; off < e->target_start; off += ipt_match_at(e, off)->size) {
		if ((err = check_match(ipt_match_at(e, off), table, e)))
			break;
	}
	if (!err)
		err = check_target(ipt_target_of(e), table, e);
	if (!err)
		return 0;
	for (unsigned int done = sizeof(*e); done < off; done += ipt_match_at(e, done)->size)
		release_match(ipt_match_at(e, done));
	return err;
}

} // namespace

EXTERN_C_BEGIN

// The rule's own fields and the place of its matches and target.
int ipt_check_rule_header(const void *entry, unsigned int align)
{
	struct ipt_rule_entry e; // a 32-bit blob's entry need not be 8-aligned
	memcpy(&e, entry, sizeof(e));
	if ((e.flags & ~IPT_F_MASK) || (e.invert_bits & ~IPT_INV_MASK))
		return -EINVAL;
	if (e.target_start < sizeof(e) || e.target_start % align ||
	    e.target_start + sizeof(struct ipt_rule_target) > e.next_entry)
		return -EINVAL;
	const auto *t = (const struct ipt_rule_target *)((const char *)entry + e.target_start);
	if (t->size < sizeof(*t) || e.target_start + t->size > e.next_entry)
		return -EINVAL;
	if (named_standard(t) && t->size < sizeof(*t) + sizeof(s32))
		return -EINVAL;
	for (unsigned int off = sizeof(e); off < e.target_start;) {
		const auto *m = (const struct ipt_rule_match *)((const char *)entry + off);
		if (m->size < sizeof(*m) || m->size % align || off + m->size > e.target_start)
			return -EINVAL;
		off += m->size;
	}
	return 0;
}

int ipt_check_entries(void *base, unsigned int size, const char *table)
{
	unsigned int off = 0;
	int err = 0;
	for (; off < size; off += ipt_entry_at(base, off)->next_entry) {
		if ((err = check_entry(ipt_entry_at(base, off), table)))
			break;
	}
	if (!err)
		return 0;
	for (unsigned int done = 0; done < off; done += ipt_entry_at(base, done)->next_entry)
		ipt_release_rule(ipt_entry_at(base, done), nullptr);
	return err;
}

int ipt_check_layout(const char *name, unsigned int served_hooks, struct xt_table_info *newinfo, void *entry0,
		     unsigned int size, unsigned int number, const unsigned int *hook_entries,
		     const unsigned int *hook_policys)
{
	newinfo->size = size;
	newinfo->number = number;
	for (int h = 0; h < XT_HOOKS; h++)
		newinfo->hook_start[h] = newinfo->hook_policy[h] = IPT_NO_HOOK;
	entry_starts starts;
	if (!starts.alloc(size))
		return -ENOMEM;
	if (int err = size_pass(newinfo, entry0, size, number, hook_entries, hook_policys, starts); err)
		return err;
	if (int err = check_hooks(newinfo, entry0, served_hooks); err)
		return err;
	return mark_chains(entry0, size, served_hooks, newinfo, starts);
}

void ipt_copy_to_all_cpus(struct xt_table_info *newinfo, const void *entry0)
{
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (newinfo->entries[cpu] && newinfo->entries[cpu] != entry0)
			memcpy(newinfo->entries[cpu], entry0, newinfo->size);
	}
}

int ipt_validate_blob(const char *name, unsigned int served_hooks, struct xt_table_info *newinfo, void *entry0,
		      unsigned int size, unsigned int number, const unsigned int *hook_entries,
		      const unsigned int *hook_policys)
{
	int err = ipt_check_layout(name, served_hooks, newinfo, entry0, size, number, hook_entries, hook_policys);
	if (!err)
		err = ipt_check_entries(entry0, size, name);
	if (!err)
		ipt_copy_to_all_cpus(newinfo, entry0);
	return err;
}
EXPORT_SYMBOL(ipt_validate_blob);

void ipt_release_rule(struct ipt_rule_entry *e, unsigned int *countdown)
{
	if (countdown && (*countdown)-- == 0)
		return;
	for (unsigned int off = sizeof(*e); off < e->target_start; off += ipt_match_at(e, off)->size)
		release_match(ipt_match_at(e, off));
	struct ipt_rule_target *t = ipt_target_of(e);
	const struct xt_target *target = xt_ext_target(t);
	if (target->destroy)
		target->destroy(target, xt_ext_data(t));
	module_put(target->owner);
}
EXPORT_SYMBOL(ipt_release_rule);

EXTERN_C_END
