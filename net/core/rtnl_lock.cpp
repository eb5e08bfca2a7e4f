// The configuration lock: every device registration, rename, move and
// state change runs under it; its release finishes the unregistrations
// queued while it was held.
#include <quarn/netdevice.h>
#include <quarn/export.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>

EXTERN_C_BEGIN

// Lent to the routing sockets as their dump mutex.
DEFINE_MUTEX(rtnl_mutex);

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }
EXPORT_SYMBOL(rtnl_lock);

void __rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }
EXPORT_SYMBOL(__rtnl_unlock);

void rtnl_unlock(void)
{
	mutex_unlock(&rtnl_mutex);
	netdev_reap_unregistered();
}
EXPORT_SYMBOL(rtnl_unlock);

int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }
EXPORT_SYMBOL(rtnl_trylock);

int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }
EXPORT_SYMBOL(rtnl_is_locked);

void rtnl_assert_held(const char *file, int line)
{
	if (!mutex_is_locked(&rtnl_mutex)) {
		printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", file, line);
		dump_stack();
	}
}
EXPORT_SYMBOL(rtnl_assert_held);

EXTERN_C_END
