// Packet loggers, one per family; the image registers none of its own.
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/rcupdate.h>
#include "nf_internal.h"

const struct netfilter_logger *netfilter_loggers[NF_FAMILIES];
DEFINE_MUTEX(netfilter_log_mutex);

EXTERN_C_BEGIN

int nf_log_register(int pf, const struct netfilter_logger *logger)
{
	if (pf < 0 || pf >= NF_FAMILIES)
		return -EINVAL;
	if (int err = mutex_lock_interruptible(&netfilter_log_mutex); err)
		return err;
	int ret = 0;
	if (netfilter_loggers[pf] == logger)
		ret = -EEXIST;
	else if (netfilter_loggers[pf])
		ret = -EBUSY;
	else
		rcu_assign_pointer(netfilter_loggers[pf], logger);
	mutex_unlock(&netfilter_log_mutex);
	return ret;
}
EXPORT_SYMBOL(nf_log_register);

void nf_log_unregister(const struct netfilter_logger *logger)
{
	mutex_lock(&netfilter_log_mutex);
	for (auto &slot : netfilter_loggers)
		if (slot == logger)
			rcu_assign_pointer(slot, (const struct netfilter_logger *)nullptr);
	mutex_unlock(&netfilter_log_mutex);
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_log_unregister);

void nf_log_unregister_pf(int pf)
{
	if (pf < 0 || pf >= NF_FAMILIES)
		return;
	mutex_lock(&netfilter_log_mutex);
	rcu_assign_pointer(netfilter_loggers[pf], (const struct netfilter_logger *)nullptr);
	mutex_unlock(&netfilter_log_mutex);
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_log_unregister_pf);

void nf_log_packet(int pf, unsigned int hooknum, const struct skbuff *skb, const struct netdevice *in,
		   const struct netdevice *out, const void *loginfo, const char *fmt, ...)
{
	if (pf < 0 || pf >= NF_FAMILIES)
		return;
	rcu_read_lock();
	if (const struct netfilter_logger *logger = rcu_dereference(netfilter_loggers[pf]); logger) {
		char prefix[128];
		va_list args;
		va_start(args, fmt);
		vsnprintf(prefix, sizeof(prefix), fmt, args);
		va_end(args);
		logger->log_fn((u8)pf, hooknum, skb, in, out, loginfo, prefix);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_log_packet);

EXTERN_C_END
