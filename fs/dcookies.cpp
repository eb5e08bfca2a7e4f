// Dentry cookies: stable numbers for files while a profiler runs, turned
// back into paths by lookup_dcookie. The service lives from the first
// registration to the last unregistration.
#include <quarn/dcookies.h>
#include <quarn/fs.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/mount.h>
#include <asm/page.h>
#include <quarn/mutex.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>

// Gives a file a number and turns that number back into a path while at least one user is
// registered. get_dcookie makes a record on the first request for an entry and links it twice:
// from the entry's d_cookie, for repeat requests, and from a hash chain, for sys_lookup_dcookie,
// which has just the number. One mutex covers the users, the cache, the table and the records. The
// last unregistration frees every record, so a number means nothing beyond that point.
struct dcookie_struct {
	struct path path;
	struct list_head hash_list;
};

// One page of chains.
static constexpr unsigned int dcookie_hash_size = PAGE_SIZE / sizeof(struct list_head);
static_assert(dcookie_hash_size == 256);

static DEFINE_MUTEX(dcookie_service_mutex);
// under dcookie_service_mutex:
static LIST_HEAD(dcookie_users);
static struct kmem_cache *dcookie_cache;
static struct list_head *dcookie_hashtable;

// The user list doubles as the on/off state: while it is non-empty, the cache and table exist.
// Call with the mutex held.
static bool is_live(void) { return !list_empty(&dcookie_users); }

// The cookie is the entry's address, so a second request for the same
// entry finds the same record.
static unsigned long dcookie_value(const struct dcookie_struct *dcs) { return (unsigned long)dcs->path.dentry; }
// Drops the low 7 bits, which alignment makes much alike, and masks to 0..255, which needs a
// power-of-two table size. For example 0x1280 >> 7 is 37, so chain 37.
static unsigned int dcookie_hash(unsigned long dcookie) { return (dcookie >> 7) & (dcookie_hash_size - 1); }

// The number may come from user space, so it is compared and never followed as a pointer.
static struct dcookie_struct *find_dcookie(unsigned long dcookie)
{
	struct list_head *head = dcookie_hashtable + dcookie_hash(dcookie);
	struct list_head *p;
	list_for_each(p, head) {
		auto *dcs = list_entry(p, struct dcookie_struct, hash_list);
		if (dcookie_value(dcs) == dcookie)
			return dcs;
	}
	return nullptr;
}

extern "C" int get_dcookie(struct path *path, unsigned long *cookie)
{
	mutex_guard g(dcookie_service_mutex);
	if (!is_live())
		return -EINVAL;
	struct dentry *d = path->dentry;
	// Records are per dentry, so a request through another mount of the same entry gets the record
	// holding the first path.
	auto *dcs = static_cast<struct dcookie_struct *>(d->d_cookie);
	if (!dcs) {
		dcs = static_cast<struct dcookie_struct *>(kmem_cache_alloc(dcookie_cache, GFP_KERNEL));
		if (!dcs)
			return -ENOMEM;
		d->d_cookie = dcs;
		dcs->path = *path;
		// The struct copy takes no reference of its own. This one pins the dentry; without it the
		// address could be reused and the cookie would name another file.
		path_get(path);
		list_add(&dcs->hash_list, dcookie_hashtable + dcookie_hash(dcookie_value(dcs)));
	}
	*cookie = dcookie_value(dcs);
	return 0;
}

extern "C" long sys_lookup_dcookie(u64 cookie64, user_out<char> buf, size_t len)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	mutex_guard g(dcookie_service_mutex);
	if (!is_live())
		return -EINVAL;
	struct dcookie_struct *dcs = find_dcookie((unsigned long)cookie64);
	if (!dcs)
		return -EINVAL;
	// The mutex stays held through the copy to user space, since dcookie_exit could otherwise free
	// dcs.
	char *kbuf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!kbuf)
		return -ENOMEM;
	long err;
	char *path = d_path(&dcs->path, kbuf, PAGE_SIZE);
	if (IS_ERR(path)) {
		err = PTR_ERR(path);
	} else {
		// d_path builds the string at the end of the buffer: "/bin/ls" starts at kbuf + PAGE_SIZE
		// - 8, giving 8. A len of 7 then yields -ERANGE with nothing copied.
		size_t pathlen = kbuf + PAGE_SIZE - path; // with its NUL
		if (pathlen > len)
			err = -ERANGE;
		else if (copy_to(buf, path, pathlen))
			err = -EFAULT;
		else
			err = (long)pathlen;
	}
	kfree(kbuf);
	return err;
}

static int dcookie_init(void)
{
	dcookie_cache = kmem_cache_create("dcookie_cache", sizeof(struct dcookie_struct), 0, 0, nullptr);
	if (!dcookie_cache)
		return -ENOMEM;
	dcookie_hashtable = static_cast<struct list_head *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!dcookie_hashtable) {
		kmem_cache_destroy(dcookie_cache);
		dcookie_cache = nullptr;
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < dcookie_hash_size; i++)
		INIT_LIST_HEAD(dcookie_hashtable + i);
	return 0;
}

static void free_dcookie(struct dcookie_struct *dcs)
{
	// Must precede path_put, which may drop the last reference to the dentry. A pointer left
	// behind would make a later get_dcookie use a freed record.
	dcs->path.dentry->d_cookie = nullptr;
	path_put(&dcs->path);
	kmem_cache_free(dcookie_cache, dcs);
}

static void dcookie_exit(void)
{
	for (unsigned int i = 0; i < dcookie_hash_size; i++) {
		struct list_head *head = dcookie_hashtable + i;
		// Takes the head afresh each round because the record just handled is gone.
		while (!list_empty(head)) {
			auto *dcs = list_entry(head->next, struct dcookie_struct, hash_list);
			list_del(&dcs->hash_list);
			free_dcookie(dcs);
		}
	}
	kfree(dcookie_hashtable);
	dcookie_hashtable = nullptr;
	kmem_cache_destroy(dcookie_cache);
	dcookie_cache = nullptr;
}

struct dcookie_user {
	struct list_head next;
};

extern "C" struct dcookie_user *dcookie_register(void)
{
	mutex_guard g(dcookie_service_mutex);
	auto *user = static_cast<struct dcookie_user *>(kmalloc(sizeof(struct dcookie_user), GFP_KERNEL));
	if (!user)
		return nullptr;
	// Runs before the user is linked, so a failed setup leaves the service off. Later users skip
	// it, which keeps the existing table and its records.
	if (!is_live() && dcookie_init() < 0) {
		kfree(user);
		return nullptr;
	}
	list_add(&user->next, &dcookie_users);
	return user;
}

extern "C" void dcookie_unregister(struct dcookie_user *user)
{
	mutex_guard g(dcookie_service_mutex);
	// Unlinking comes before the is_live test, so the last user sees an empty list and tears the
	// service down.
	list_del(&user->next);
	kfree(user);
	if (!is_live())
		dcookie_exit();
}
