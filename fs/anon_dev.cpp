// Anonymous device numbers: minors of major 0 for filesystems without a
// device, lowest free first.
#include <quarn/super.h>
#include <quarn/errno.h>
#include <quarn/idr.h>
#include <quarn/spinlock.h>

// Hands out integer ids from one shared allocator and takes them back, with a spinlock around each
// change and the memory preloaded before it is taken.
static struct ida anon_dev_ids;
static DEFINE_SPINLOCK(anon_dev_lock);

extern "C" void anon_dev_ids_init(void) { ida_init(&anon_dev_ids); }

extern "C" int anon_dev_id_get(void)
{
	int id, err;
	do {
		if (!ida_pre_get(&anon_dev_ids, GFP_ATOMIC))
			return -ENOMEM;
		spin_lock(&anon_dev_lock);
		// -EAGAIN means the preloaded memory was used up meanwhile, so the loop preloads again.
		err = ida_get_new(&anon_dev_ids, &id);
		spin_unlock(&anon_dev_lock);
	} while (err == -EAGAIN);
	if (err)
		return -EAGAIN;
	if (id >= ANON_DEV_LIMIT) {
		anon_dev_id_put(id);
		return -EMFILE;
	}
	return id;
}

extern "C" void anon_dev_id_put(int id)
{
	spin_guard g(anon_dev_lock);
	ida_remove(&anon_dev_ids, id);
}

