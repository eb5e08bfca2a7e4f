// The table of flash devices: registration, users told of devices coming
// and going, counted references, vectored writes and /proc/mtd.
#include <quarn/mtd.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/string.h>
#include <asm/page.h>

// Keeps the registered flash devices in a fixed table, where a device's number is its slot. One
// mutex guards the table, the list of users and the use counts. A device is added first, then
// looked up by number, pointer or name for a counted reference, and it can be deleted only when
// its count is back at zero. Users are called with the mutex held, so their add and remove must
// not call functions here that take it.
struct mtd_device *mtd_table[MAX_MTD_DEVICES];
EXPORT_SYMBOL(mtd_table);
DEFINE_MUTEX(mtd_table_mutex);
EXPORT_SYMBOL(mtd_table_mutex);

// Newest user first.
static LIST_HEAD(mtd_notifiers);

// Takes the lowest empty slot, so a number freed by del_mtd_device is given out again. Callers
// must test for any non-zero result: a full table returns 1, not a negative error.
extern "C" int add_mtd_device(struct mtd_device *mtd)
{
	// A write unit of 0 would make every caller's rounding divide by 0.
	MTD_BUG_ON_AT(mtd->writesize == 0, "drivers/mtd/mtdcore", 49);
	mutex_guard guard(mtd_table_mutex);
	for (int i = 0; i < MAX_MTD_DEVICES; i++) {
		if (mtd_table[i])
			continue;
		mtd_table[i] = mtd;
		mtd->index = i;
		mtd->usecount = 0;
		// A failed unlock only warns, and the device stays registered. This runs before the users
		// are told, so they meet the device after the attempt.
		if ((mtd->flags & MTD_FLAG_WRITEABLE) && (mtd->flags & MTD_FLAG_UNLOCK_AT_ADD) && mtd->unlock &&
		    mtd->unlock(mtd, 0, mtd->size))
			printk(KERN_WARNING "%s: unlock failed, writes may not work\n", mtd->name);
		struct mtd_user *user;
		list_for_each_entry(user, &mtd_notifiers, list)
			user->add(mtd);
		return 0;
	}
	return 1;
}
EXPORT_SYMBOL(add_mtd_device);

extern "C" int del_mtd_device(struct mtd_device *mtd)
{
	mutex_guard guard(mtd_table_mutex);
	// The slot must hold this very device. A zeroed one that never got a slot has index 0, and the
	// comparison refuses it instead of clearing another device's entry.
	if (mtd->index < 0 || mtd->index >= MAX_MTD_DEVICES || mtd_table[mtd->index] != mtd)
		return -ENODEV;
	if (mtd->usecount) {
		printk(KERN_NOTICE "Removing MTD device #%d (%s) with use count %d\n", mtd->index, mtd->name,
		       mtd->usecount);
		return -EBUSY;
	}
	struct mtd_user *user;
	list_for_each_entry(user, &mtd_notifiers, list)
		user->remove(mtd);
	mtd_table[mtd->index] = nullptr;
	return 0;
}
EXPORT_SYMBOL(del_mtd_device);

// Called with the table's mutex held on a device found in the table.
static struct mtd_device *take_reference(struct mtd_device *mtd)
{
	// The module is pinned before the get_device hook runs and let go if the hook fails. The count
	// rises last, so a failure leaves it unchanged.
	if (!try_module_get(mtd->owner))
		return (struct mtd_device *)ERR_PTR(-ENODEV);
	if (mtd->get_device) {
		int err = mtd->get_device(mtd);
		if (err) {
			module_put(mtd->owner);
			return (struct mtd_device *)ERR_PTR(err);
		}
	}
	mtd->usecount++;
	return mtd;
}

// A num of -1 searches by pointer; otherwise num picks the slot, and a non-null mtd must match it.
// Failure is an ERR_PTR, never null.
extern "C" struct mtd_device *get_mtd_device(struct mtd_device *mtd, int num)
{
	mutex_guard guard(mtd_table_mutex);
	struct mtd_device *found = nullptr;
	if (num == -1) {
		for (int i = 0; i < MAX_MTD_DEVICES; i++)
			if (mtd && mtd_table[i] == mtd)
				found = mtd;
	} else if (num >= 0 && num < MAX_MTD_DEVICES) {
		found = mtd_table[num];
		if (mtd && mtd != found)
			found = nullptr;
	}
	if (!found)
		return (struct mtd_device *)ERR_PTR(-ENODEV);
	return take_reference(found);
}
EXPORT_SYMBOL(get_mtd_device);

extern "C" struct mtd_device *get_mtd_device_nm(const char *name)
{
	mutex_guard guard(mtd_table_mutex);
	for (int i = 0; i < MAX_MTD_DEVICES; i++)
		if (mtd_table[i] && mtd_table[i]->name && !strcmp(name, mtd_table[i]->name))
			return take_reference(mtd_table[i]);
	return (struct mtd_device *)ERR_PTR(-ENODEV);
}
EXPORT_SYMBOL(get_mtd_device_nm);

extern "C" void put_mtd_device(struct mtd_device *mtd)
{
	{
		mutex_guard guard(mtd_table_mutex);
		int c = --mtd->usecount;
		if (mtd->put_device)
			mtd->put_device(mtd);
		// Put more often than taken: a caller's count is wrong.
		MTD_BUG_ON_AT(c < 0, "drivers/mtd/mtdcore", 290);
	}
	module_put(mtd->owner);
}
EXPORT_SYMBOL(put_mtd_device);

extern "C" void register_mtd_user(struct mtd_user *user)
{
	mutex_guard guard(mtd_table_mutex);
	list_add(&user->list, &mtd_notifiers);
	// Joining the list and this replay share one hold of the mutex, so a device added meanwhile is
	// neither missed nor told twice.
	for (int i = 0; i < MAX_MTD_DEVICES; i++)
		if (mtd_table[i])
			user->add(mtd_table[i]);
}
EXPORT_SYMBOL(register_mtd_user);

extern "C" int unregister_mtd_user(struct mtd_user *user)
{
	mutex_guard guard(mtd_table_mutex);
	for (int i = 0; i < MAX_MTD_DEVICES; i++)
		if (mtd_table[i])
			user->remove(mtd_table[i]);
	list_del(&user->list);
	return 0;
}
EXPORT_SYMBOL(unregister_mtd_user);

extern "C" int default_mtd_writev(struct mtd_device *mtd, const struct mtd_kvec *vecs, unsigned long count, u32 to,
				  size_t *retlen)
{
	size_t total = 0;
	int ret = 0;
	if (!mtd->write) {
		ret = -EROFS;
	} else {
		for (unsigned long i = 0; i < count; i++) {
			if (!vecs[i].len)
				continue;
			size_t done = 0;
			ret = mtd->write(mtd, to, vecs[i].len, &done, (const u8 *)vecs[i].base);
			total += done;
			// A short write ends the loop with ret still 0, so callers must compare *retlen too:
			// pieces of 100 and 50 bytes with only 20 of the second stored give 0 and 120.
			if (ret || done != vecs[i].len)
				break;
			to += (u32)done;
		}
	}
	if (retlen)
		*retlen = total;
	return ret;
}
EXPORT_SYMBOL(default_mtd_writev);

// One line per filled slot; the text never runs past the page.
extern "C" int mtd_read_proc(char *page, char **start, loff_t off, int count, int *eof, void *)
{
	mutex_guard guard(mtd_table_mutex);
	const size_t room = PAGE_SIZE;
	size_t len = (size_t)scnprintf(page, room, "dev:    size   erasesize  name\n");
	loff_t begin = 0;
	bool all = true;
	for (int i = 0; i < MAX_MTD_DEVICES; i++) {
		struct mtd_device *m = mtd_table[i];
		if (m) {
			int need = snprintf(page + len, room - len, "mtd%d: %8.8x %8.8x \"%s\"\n", i, m->size,
					    m->erasesize, m->name ? m->name : "");
			if ((size_t)need >= room - len) {
				// The page is full: what fits is given, the rest at a later offset.
				len = room - 1;
				all = false;
				break;
			}
			len += (size_t)need;
		}
		if ((loff_t)len + begin > off + count) {
			all = false;
			break;
		}
		// Text wholly before off is dropped and the page reused. With off 40 and slot 0 empty, the
		// 31-byte header goes and begin becomes 31; a 37-byte line for slot 1 then ends at 68, so
		// *start is page + 9 and 28 bytes are left.
		if ((loff_t)len + begin < off) {
			begin += (loff_t)len;
			len = 0;
		}
	}
	if (all)
		*eof = 1;
	if (off >= (loff_t)len + begin)
		return 0;
	*start = page + (off - begin);
	loff_t left = begin + (loff_t)len - off;
	return count < left ? count : (int)left;
}

extern "C" int __init init_mtd(void)
{
	// Without the entry the table still works; only its listing is missing.
	create_proc_read_entry("mtd", 0, nullptr, mtd_read_proc, nullptr);
	return 0;
}
device_initcall(init_mtd);
