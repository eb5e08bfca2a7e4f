// The per-family registries of rule matches and targets: registration,
// look-up by name and revision, and the checks of an extension against the
// rule that uses it.
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "x_tables_internal.h"

// Keeps one registry per family, whose lock guards both its match list and its target list. The
// exported calls are thin wrappers around templates that do the work once for both record types.
// xt_families_alloc has to succeed first, because the other registry calls index this array
// without testing it. A successful look-up leaves a reference on the record's module for the
// caller to drop, whereas xt_find_revision takes none. The extension checks work from their
// arguments alone and need no lock.
struct xt_family_registry *xt_families;

namespace {

// Registers or unregisters one record of either list.
template <typename T> int xt_register_one(T *rec, struct list_head *(*list)(struct xt_family_registry *))
{
	struct xt_family_registry *f = &xt_families[rec->family];
	// If the wait is interrupted, the record is not on any list, so the caller must not unregister
	// it.
	if (int err = mutex_lock_interruptible(&f->lock); err)
		return err;
	// Adding at the head makes the newest record win when two have the same name and revision.
	list_add(&rec->list, list(f));
	mutex_unlock(&f->lock);
	return 0;
}

template <typename T> void xt_unregister_one(T *rec)
{
	struct xt_family_registry *f = &xt_families[rec->family];
	// Unlike registration this cannot be interrupted, since the function returns nothing and a
	// caller could not learn that its record was still listed.
	mutex_lock(&f->lock);
	list_del(&rec->list);
	mutex_unlock(&f->lock);
}

// These two pick the list for xt_register_one, which finds the registry itself from the record's
// family.
struct list_head *matches_of(struct xt_family_registry *f) { return &f->matches; }
struct list_head *targets_of(struct xt_family_registry *f) { return &f->targets; }

// Walks a list for name and revision: the record pinned, none, or -EPROTOTYPE
// when the name exists only with other revisions.
template <typename T> T *xt_find_in(u8 af, struct list_head *head, const char *name, u8 revision)
{
	// The list passed as head has to belong to this same family, because this is the lock that
	// keeps it stable during the walk.
	struct xt_family_registry *f = &xt_families[af];
	if (int err = mutex_lock_interruptible(&f->lock); err)
		return (T *)ERR_PTR(err);
	// Zero becomes a null pointer through ERR_PTR, so one return at the end serves both "not
	// found" and -EPROTOTYPE.
	int pending = 0;
	T *rec;
	list_for_each_entry(rec, head, list)
	{
		if (strcmp(rec->name, name))
			continue;
		if (rec->revision == revision) {
			// The reference is taken while the lock is still held, so the record cannot be
			// unregistered between being found and being pinned. If the module is going away, the
			// walk carries on and may find another equal record.
			if (try_module_get(rec->owner)) {
				mutex_unlock(&f->lock);
				return rec;
			}
		} else {
			// With "probe" registered as revisions 0 and 2, a request for 1 ends with this error,
			// while a request for 2 still succeeds whichever record is met first.
			pending = -EPROTOTYPE;
		}
	}
	mutex_unlock(&f->lock);
	return (T *)ERR_PTR(pending);
}

// The four checks common to matches and targets; kind is "match" or "target".
template <typename T>
int xt_check_ext(const T *ext, const char *kind, unsigned short family, unsigned int size, const char *table,
		 unsigned int hook_mask, unsigned short proto, int inv_proto)
{
	const char *pfx = xt_prefix(family);
	// The rule stores the padded size, so the extension's own size is rounded up before comparing:
	// 10 has to appear as 16. The checks stop at the first failure, which logs one line.
	if (XT_ALIGN(ext->size) != size) {
		printk("%s_tables: %s %s: invalid size %zu != %u\n", pfx, ext->name, kind,
		       (size_t)XT_ALIGN(ext->size), size);
		return -EINVAL;
	}
	// A null table means that the extension may be used in any table.
	if (ext->table && strcmp(ext->table, table)) {
		printk("%s_tables: %s %s: only valid in %s table, not %s\n", pfx, ext->name, kind, ext->table,
		       table);
		return -EINVAL;
	}
	// A hooks value of zero means no restriction. Otherwise each requested bit must be allowed:
	// 0x3 against 0x19 leaves bit 1 over and fails.
	if (ext->hooks && (hook_mask & ~ext->hooks)) {
		printk("%s_tables: %s %s: bad hook_mask %u/%u\n", pfx, ext->name, kind, hook_mask, ext->hooks);
		return -EINVAL;
	}
	// An extension tied to a protocol also refuses an inverted rule, since "not protocol 6" would
	// hand it packets of the other protocols.
	if (ext->proto && (ext->proto != proto || inv_proto)) {
		printk("%s_tables: %s %s: only valid for protocol %u\n", pfx, ext->name, kind, ext->proto);
		return -EINVAL;
	}
	return 0;
}

} // namespace

EXTERN_C_BEGIN

const char *xt_prefix(int af)
{
	switch (af) {
	case 0:
		return "arp";
	case 2:
		return "ip";
	case 10:
		return "ip6";
	default:
		return "";
	}
}

// Has to run before anything registers or looks up an extension. On failure xt_families stays
// null.
int xt_families_alloc(void)
{
	xt_families = (struct xt_family_registry *)kzalloc(sizeof(*xt_families) * XT_FAMILIES, GFP_KERNEL);
	if (!xt_families)
		return -ENOMEM;
	for (int i = 0; i < XT_FAMILIES; i++) {
		struct xt_family_registry *f = &xt_families[i];
		__mutex_init(&f->lock, "&xt[i].mutex", nullptr);
		__mutex_init(&f->compat_lock, "&xt[i].compat_mutex", nullptr);
		// An empty list head points to itself, so the zeroed memory from kzalloc is not yet a
		// valid list.
		INIT_LIST_HEAD(&f->matches);
		INIT_LIST_HEAD(&f->targets);
		f->compat_offsets = nullptr;
	}
	return 0;
}

int xt_register_match(struct xt_match *match) { return xt_register_one(match, matches_of); }
EXPORT_SYMBOL(xt_register_match);
void xt_unregister_match(struct xt_match *match) { xt_unregister_one(match); }
EXPORT_SYMBOL(xt_unregister_match);
int xt_register_target(struct xt_target *target) { return xt_register_one(target, targets_of); }
EXPORT_SYMBOL(xt_register_target);
void xt_unregister_target(struct xt_target *target) { xt_unregister_one(target); }
EXPORT_SYMBOL(xt_unregister_target);

// Registers all n records or none. With n of 0 it does nothing and succeeds.
int xt_register_matches(struct xt_match *match, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		if (int err = xt_register_match(&match[i]); err) {
			// i is the number already registered: a failure at index 2 removes records 0 and 1 and
			// leaves the failed one alone.
			xt_unregister_matches(match, i);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(xt_register_matches);

void xt_unregister_matches(struct xt_match *match, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		xt_unregister_match(&match[i]);
}
EXPORT_SYMBOL(xt_unregister_matches);

// Follows the same all-or-none rule as xt_register_matches, on the target lists.
int xt_register_targets(struct xt_target *target, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		if (int err = xt_register_target(&target[i]); err) {
			xt_unregister_targets(target, i);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL(xt_register_targets);

void xt_unregister_targets(struct xt_target *target, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		xt_unregister_target(&target[i]);
}
EXPORT_SYMBOL(xt_unregister_targets);

// Returns a pinned record, null or an error pointer, so a caller has to test for both kinds of
// failure.
struct xt_match *xt_find_match(u8 af, const char *name, u8 revision)
{
	return xt_find_in<struct xt_match>(af, &xt_families[af].matches, name, revision);
}
EXPORT_SYMBOL(xt_find_match);

struct xt_target *xt_find_target(u8 af, const char *name, u8 revision)
{
	return xt_find_in<struct xt_target>(af, &xt_families[af].targets, name, revision);
}
EXPORT_SYMBOL(xt_find_target);

struct xt_target *xt_request_find_target(u8 af, const char *name, u8 revision)
{
	struct xt_target *t = xt_find_target(af, name, revision);
	// Only a null result leads to a module request. An error pointer, from an interruption or a
	// name with other revisions, skips it and becomes null below.
	if (!t) {
		// The family lock is free at this point, which it has to be: a module that registers its
		// target while loading takes that same lock.
		request_module("%st_%s", xt_prefix(af), name);
		t = xt_find_target(af, name, revision);
	}
	// The caller cannot tell a missing target from a wrong revision or an interrupted wait.
	return IS_ERR(t) ? nullptr : t;
}
EXPORT_SYMBOL(xt_request_find_target);

// Answers in two parts: the return value says whether the name exists, and *err holds the highest
// revision or a negative error. With revisions 0 and 2 registered, asking for 0 returns 1 with 2
// in *err, and asking for 1 returns 1 with -EPROTONOSUPPORT.
int xt_find_revision(u8 af, const char *name, u8 revision, int target, int *err)
{
	struct xt_family_registry *f = &xt_families[af];
	// Returning 1 keeps an interrupted wait from being taken for an unknown name.
	if (mutex_lock_interruptible(&f->lock)) {
		*err = -EINTR;
		return 1;
	}
	// The name needs its own flag because revision 0 is valid, so a best of 0 does not mean that
	// nothing was found.
	bool named = false, have = false;
	int best = 0;
	auto see = [&](const char *n, u8 rev) {
		if (strcmp(n, name))
			return;
		named = true;
		if (rev > best)
			best = rev;
		if (rev == revision)
			have = true;
	};
	// A non-zero target selects the target list. The same name may exist as a match and as a
	// target, and the two are not mixed.
	if (target) {
		struct xt_target *t;
		list_for_each_entry(t, &f->targets, list) see(t->name, t->revision);
	} else {
		struct xt_match *m;
		list_for_each_entry(m, &f->matches, list) see(m->name, m->revision);
	}
	mutex_unlock(&f->lock);
	if (!named) {
		*err = -ENOENT;
		return 0;
	}
	*err = have ? best : -EPROTONOSUPPORT;
	return 1;
}
EXPORT_SYMBOL(xt_find_revision);

int xt_check_match(const struct xt_match *match, unsigned short family, unsigned int size, const char *table,
		   unsigned int hook_mask, unsigned short proto, int inv_proto)
{
	// The kind word appears only in the log lines; the checks are the same for both types.
	return xt_check_ext(match, "match", family, size, table, hook_mask, proto, inv_proto);
}
EXPORT_SYMBOL(xt_check_match);

int xt_check_target(const struct xt_target *target, unsigned short family, unsigned int size,
		    const char *table, unsigned int hook_mask, unsigned short proto, int inv_proto)
{
	return xt_check_ext(target, "target", family, size, table, hook_mask, proto, inv_proto);
}
EXPORT_SYMBOL(xt_check_target);

EXTERN_C_END
