// A device's secondary unicast and multicast addresses: counted entries,
// with a global mark for the requests made through the ioctls, which may
// be undone only once.
#include <quarn/netdevice.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Keeps each device's uc_list and mc_list as singly linked lists in which an address has one
// entry, however often it is added. The exported calls take addr_list_lock, pass one list and its
// count to the static helpers, and have the receive filter reloaded when the helper succeeds. Sync
// marks the entries it has copied to another device and holds a reference on them; unsync takes
// back the copies and those references, so the two must be given the same pair of devices.
static bool entry_matches(const struct dev_addr_entry *e, const void *addr, int alen)
{
	// The lengths are compared first, so a 6-byte address never matches a longer one that begins
	// with the same bytes.
	return e->addrlen == alen && !memcmp(e->addr, addr, (size_t)alen);
}

static int addr_list_add(struct dev_addr_entry **list, int *count, const void *addr, int alen, int global)
{
	// Checked before alen becomes a size_t, where a negative length would turn into a huge one.
	if (alen < 0 || alen > MAX_ADDR_LEN)
		return -EINVAL;
	for (struct dev_addr_entry *e = *list; e; e = e->next) {
		if (!entry_matches(e, addr, alen))
			continue;
		// The mark counts for one user at most: a plain add and then a global one give users 2 and
		// gusers 1, and a second global add changes nothing but still returns 0.
		if (global) {
			if (e->gusers)
				return 0;
			e->gusers = 1;
		}
		e->users++;
		return 0;
	}
	// The callers hold a spinlock, so the allocation may not sleep. The zeroed entry also starts
	// with synced clear.
	auto *e = (struct dev_addr_entry *)kzalloc(sizeof(struct dev_addr_entry), GFP_ATOMIC);
	if (!e)
		return -ENOMEM;
	memcpy(e->addr, addr, (size_t)alen);
	e->addrlen = (u8)alen;
	e->users = 1;
	e->gusers = global ? 1 : 0;
	e->next = *list;
	*list = e;
	(*count)++;
	return 0;
}

static int addr_list_delete(struct dev_addr_entry **list, int *count, const void *addr, int alen, int global)
{
	// pp points at the link that leads to the entry, so the head is unlinked the same way as an
	// entry further on.
	for (struct dev_addr_entry **pp = list; *pp; pp = &(*pp)->next) {
		struct dev_addr_entry *e = *pp;
		if (!entry_matches(e, addr, alen))
			continue;
		// Without the mark a global delete leaves users alone, so it can't take away a reference
		// that a plain add made.
		if (global) {
			if (!e->gusers)
				return -ENOENT;
			e->gusers = 0;
		}
		if (--e->users)
			return 0;
		*pp = e->next;
		kfree(e);
		(*count)--;
		return 0;
	}
	return -ENOENT;
}

// Copies from's new entries into to, each holding one reference of the
// copy; an entry whose owner dropped it (only the copy's reference left)
// goes from both. An error stops the walk and is returned.
static int addr_list_sync(struct dev_addr_entry **to, int *to_count, struct dev_addr_entry **from, int *from_count)
{
	for (struct dev_addr_entry **pp = from; *pp;) {
		struct dev_addr_entry *e = *pp;
		// An entry with users 1 goes to 2 here. When its owner deletes it, users falls back to 1,
		// and the next sync finds it marked with 1 left and removes it from both lists.
		if (!e->synced) {
			if (int err = addr_list_add(to, to_count, e->addr, e->addrlen, 0); err)
				return err;
			e->synced = 1;
			e->users++;
		} else if (e->users == 1) {
			(void)addr_list_delete(to, to_count, e->addr, e->addrlen, 0);
			*pp = e->next;
			// Freed only after the delete above, which reads the address out of e.
			kfree(e);
			(*from_count)--;
			continue;
		}
		pp = &e->next;
	}
	return 0;
}

// Takes every copy made by addr_list_sync back out of to, and the copies'
// references off from's entries.
static void addr_list_unsync(struct dev_addr_entry **to, int *to_count, struct dev_addr_entry **from, int *from_count)
{
	for (struct dev_addr_entry **pp = from; *pp;) {
		struct dev_addr_entry *e = *pp;
		if (e->synced) {
			(void)addr_list_delete(to, to_count, e->addr, e->addrlen, 0);
			e->synced = 0;
			// Zero here means the owner had already let go and the copy's reference was the last.
			if (--e->users == 0) {
				*pp = e->next;
				kfree(e);
				(*from_count)--;
				continue;
			}
		}
		pp = &e->next;
	}
}

static void addr_list_discard(struct dev_addr_entry **list, int *count)
{
	while (struct dev_addr_entry *e = *list) {
		*list = e->next;
		// A global mark is itself one of the users, so 1 and 1 goes quietly, while users 2 with
		// gusers 1 means a plain reference is still out. The entry is freed either way.
		if (e->users > e->gusers)
			printk("__dev_addr_discard: address leakage! da_users=%d\n", e->users);
		kfree(e);
	}
	*count = 0;
}

EXTERN_C_BEGIN

int dev_unicast_add(struct netdevice *dev, const void *addr, int alen)
{
	ASSERT_RTNL();
	spin_bh_guard g(dev->addr_list_lock);
	int err = addr_list_add(&dev->uc_list, &dev->uc_count, addr, alen, 0);
	// Success also covers an add that only raised a count, so the filter is reloaded then too,
	// still under the lock.
	if (!err)
		dev_reload_rx_filter(dev);
	return err;
}
EXPORT_SYMBOL(dev_unicast_add);

int dev_unicast_delete(struct netdevice *dev, const void *addr, int alen)
{
	ASSERT_RTNL();
	spin_bh_guard g(dev->addr_list_lock);
	int err = addr_list_delete(&dev->uc_list, &dev->uc_count, addr, alen, 0);
	if (!err)
		dev_reload_rx_filter(dev);
	return err;
}
EXPORT_SYMBOL(dev_unicast_delete);

int dev_mc_add(struct netdevice *dev, const void *addr, int alen, int global)
{
	spin_bh_guard g(dev->addr_list_lock);
	int err = addr_list_add(&dev->mc_list, &dev->mc_count, addr, alen, global);
	if (!err)
		dev_reload_rx_filter(dev);
	return err;
}
EXPORT_SYMBOL(dev_mc_add);

int dev_mc_delete(struct netdevice *dev, const void *addr, int alen, int global)
{
	spin_bh_guard g(dev->addr_list_lock);
	int err = addr_list_delete(&dev->mc_list, &dev->mc_count, addr, alen, global);
	if (!err)
		dev_reload_rx_filter(dev);
	return err;
}
EXPORT_SYMBOL(dev_mc_delete);

// The caller holds from's lock.
int dev_unicast_sync(struct netdevice *to, struct netdevice *from)
{
	spin_bh_guard g(to->addr_list_lock);
	int err = addr_list_sync(&to->uc_list, &to->uc_count, &from->uc_list, &from->uc_count);
	if (!err)
		dev_reload_rx_filter(to);
	return err;
}
EXPORT_SYMBOL(dev_unicast_sync);

int dev_mc_sync(struct netdevice *to, struct netdevice *from)
{
	// from's entries are changed as well, but only to's lock is taken here: from's must already be
	// held, as for the unicast call.
	spin_bh_guard g(to->addr_list_lock);
	int err = addr_list_sync(&to->mc_list, &to->mc_count, &from->mc_list, &from->mc_count);
	if (!err)
		dev_reload_rx_filter(to);
	return err;
}
EXPORT_SYMBOL(dev_mc_sync);

void dev_unicast_unsync(struct netdevice *to, struct netdevice *from)
{
	// Unlike the sync calls, this takes both locks itself, so the caller must not hold from's. The
	// order, from before to, is the one sync follows.
	spin_bh_guard f(from->addr_list_lock);
	spin_bh_guard t(to->addr_list_lock);
	addr_list_unsync(&to->uc_list, &to->uc_count, &from->uc_list, &from->uc_count);
	dev_reload_rx_filter(to);
}
EXPORT_SYMBOL(dev_unicast_unsync);

void dev_mc_unsync(struct netdevice *to, struct netdevice *from)
{
	spin_bh_guard f(from->addr_list_lock);
	spin_bh_guard t(to->addr_list_lock);
	addr_list_unsync(&to->mc_list, &to->mc_count, &from->mc_list, &from->mc_count);
	dev_reload_rx_filter(to);
}
EXPORT_SYMBOL(dev_mc_unsync);

void dev_addr_lists_discard(struct netdevice *dev)
{
	spin_bh_guard g(dev->addr_list_lock);
	addr_list_discard(&dev->uc_list, &dev->uc_count);
	addr_list_discard(&dev->mc_list, &dev->mc_count);
}
EXPORT_SYMBOL(dev_addr_lists_discard);

EXTERN_C_END
