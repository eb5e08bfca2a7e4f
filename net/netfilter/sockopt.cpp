// Ranges of socket option numbers that filters claim, and the calls that
// route an option to its range's owner.
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/module.h>
#include "nf_internal.h"

// Keeps the claimed option ranges in one list and forwards each get or set call to the record
// whose range holds the option. Registration refuses overlaps within a family, so an option has at
// most one owner per direction. A call finds and pins the owner under the mutex, then runs the
// handler with the mutex released.
static LIST_HEAD(netfilter_sockopts); // newest first
static DEFINE_MUTEX(netfilter_sockopt_mutex);

// Half-open ranges [min1, max1) and [min2, max2).
static bool nf_ranges_overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && max2 > min1; }

// The record claiming optval, returned with its module pinned; -ENOPROTOOPT
// when nobody claims it or a claimant's module is leaving, -EINTR.
static struct netfilter_sockopt *nf_sockopt_lookup(struct sock *sk, int pf, int optval, bool get)
{
	if (int err = mutex_lock_interruptible(&netfilter_sockopt_mutex); err)
		return (struct netfilter_sockopt *)ERR_PTR(err);
	struct netfilter_sockopt *found = (struct netfilter_sockopt *)ERR_PTR(-ENOPROTOOPT);
	struct netfilter_sockopt *ops;
	list_for_each_entry(ops, &netfilter_sockopts, list)
	{
		if (ops->family != pf)
			continue;
		// Pinned while the mutex still keeps the record listed; after the unlock only this pin
		// keeps the handler's module loaded.
		if (!try_module_get(ops->owner))
			break;
		// With min 64 and max 67, options 64 to 66 match and 67 does not; equal bounds claim
		// nothing.
		if (get ? optval >= ops->get_min && optval < ops->get_max
			: optval >= ops->set_min && optval < ops->set_max) {
			found = ops;
			break;
		}
		module_put(ops->owner);
	}
	mutex_unlock(&netfilter_sockopt_mutex);
	return found;
}

static int nf_sockopt_set(struct sock *sk, int pf, int optval, user_in<char> opt, int len, bool compat)
{
	struct netfilter_sockopt *ops = nf_sockopt_lookup(sk, pf, optval, false);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	// A compat call falls back to the plain handler when the record has no compat one.
	int ret = (compat && ops->compat_set ? ops->compat_set : ops->set)(sk, optval, opt, len);
	// Dropped only after the handler has returned, since its code lives in that module.
	module_put(ops->owner);
	return ret;
}

static int nf_sockopt_get(struct sock *sk, int pf, int optval, user_inout<char> opt, int *len, bool compat)
{
	struct netfilter_sockopt *ops = nf_sockopt_lookup(sk, pf, optval, true);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	int ret = (compat && ops->compat_get ? ops->compat_get : ops->get)(sk, optval, opt, len);
	module_put(ops->owner);
	return ret;
}

EXTERN_C_BEGIN

int nf_register_sockopt(struct netfilter_sockopt *reg)
{
	if (int err = mutex_lock_interruptible(&netfilter_sockopt_mutex); err)
		return err;
	int ret = 0;
	struct netfilter_sockopt *ops;
	list_for_each_entry(ops, &netfilter_sockopts, list)
	{
		// Set is compared with set and get with get. Ranges that merely touch, such as [64, 67)
		// and [67, 70), do not clash.
		if (ops->family == reg->family &&
		    (nf_ranges_overlap(ops->set_min, ops->set_max, reg->set_min, reg->set_max) ||
		     nf_ranges_overlap(ops->get_min, ops->get_max, reg->get_min, reg->get_max))) {
			ret = -EBUSY;
			break;
		}
	}
	// The caller's record itself is linked, so it must stay valid until it is unregistered.
	if (!ret)
		list_add(&reg->list, &netfilter_sockopts);
	mutex_unlock(&netfilter_sockopt_mutex);
	return ret;
}
EXPORT_SYMBOL(nf_register_sockopt);

void nf_unregister_sockopt(struct netfilter_sockopt *reg)
{
	mutex_lock(&netfilter_sockopt_mutex);
	list_del(&reg->list);
	mutex_unlock(&netfilter_sockopt_mutex);
}
EXPORT_SYMBOL(nf_unregister_sockopt);

int nf_setsockopt(struct sock *sk, int pf, int optval, user_in<char> opt, int len)
{
	return nf_sockopt_set(sk, pf, optval, opt, len, false);
}
EXPORT_SYMBOL(nf_setsockopt);

int nf_getsockopt(struct sock *sk, int pf, int optval, user_inout<char> opt, int *len)
{
	return nf_sockopt_get(sk, pf, optval, opt, len, false);
}
EXPORT_SYMBOL(nf_getsockopt);

int compat_nf_setsockopt(struct sock *sk, int pf, int optval, user_in<char> opt, int len)
{
	return nf_sockopt_set(sk, pf, optval, opt, len, true);
}
EXPORT_SYMBOL(compat_nf_setsockopt);

int compat_nf_getsockopt(struct sock *sk, int pf, int optval, user_inout<char> opt, int *len)
{
	return nf_sockopt_get(sk, pf, optval, opt, len, true);
}
EXPORT_SYMBOL(compat_nf_getsockopt);

EXTERN_C_END
