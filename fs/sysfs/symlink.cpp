// Links between objects: a node that holds its target's node and reads
// as the relative path from the link's directory to it.
#include "sysfs.h"
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/kobject.h>
#include <quarn/namei.h>
#include <quarn/string.h>

// Makes, removes and resolves links between the directories of two objects. Both create calls meet
// in sysfs_do_create_link, which takes a counted reference on the target's node under
// sysfs_kobject_lock, hands it to a new link node and adds that node inside a change bracket;
// after a failed add, putting the link node gives up the target as well. When a link is followed,
// its path is worked out afresh under sysfs_tree_mutex into a page that sysfs_put_link later
// frees, so a link follows its target's current name and place.
static int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name, bool warn)
{
	struct sysfs_dirent *parent_sd = kobj ? kobj->sd : &sysfs_root_node;
	if (!parent_sd)
		return -EFAULT;
	spin_lock(&sysfs_kobject_lock);
	struct sysfs_dirent *target_sd = target ? sysfs_dirent_get(target->sd) : nullptr;
	spin_unlock(&sysfs_kobject_lock);
	if (!target_sd)
		return -ENOENT;
	struct sysfs_dirent *sd = sysfs_dirent_new(name, S_IFLNK | 0777, SYSFS_KOBJ_LINK);
	if (!sd) {
		sysfs_dirent_put(target_sd);
		return -ENOMEM;
	}
	sd->s_symlink.target_sd = target_sd; // freed with the node from here on
	struct sysfs_change_ctx ctx;
	sysfs_change_begin(&ctx, parent_sd);
	int error = warn ? sysfs_change_add(&ctx, sd) : __sysfs_change_add(&ctx, sd);
	sysfs_change_end(&ctx);
	if (error)
		sysfs_dirent_put(sd);
	return error;
}

extern "C" int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, true);
}
EXPORT_SYMBOL(sysfs_create_link);

extern "C" int sysfs_create_link_quiet(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, false);
}
EXPORT_SYMBOL(sysfs_create_link_quiet);

extern "C" void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	sysfs_hash_and_remove(kobj ? kobj->sd : &sysfs_root_node, name);
}
EXPORT_SYMBOL(sysfs_remove_link);

// "../" for each level up to the nearest directory above the target,
// then the names down to it. Under sysfs_tree_mutex.
static int sysfs_get_target_path(struct sysfs_dirent *parent_sd, struct sysfs_dirent *target_sd, char *path)
{
	char *s = path;
	struct sysfs_dirent *base = parent_sd;
	while (base->s_parent) {
		// Starts above the target, so a link to its own directory still gets a name: from a to a
		// it climbs one level and reads "../a".
		struct sysfs_dirent *sd = target_sd->s_parent;
		while (sd->s_parent && base != sd)
			sd = sd->s_parent;
		if (base == sd)
			break;
		memcpy(s, "../", 3);
		s += 3;
		base = base->s_parent;
	}
	size_t len = 0;
	for (struct sysfs_dirent *sd = target_sd; sd->s_parent && sd != base; sd = sd->s_parent)
		len += strlen(sd->s_name) + 1;
	// A name counts for its length plus a slash, so less than 2 means there was no name to write.
	if (len < 2)
		return -EINVAL;
	len--;
	// The last name has no slash after it, hence the decrement. The page came zeroed, so a total
	// below PAGE_SIZE leaves a terminating zero.
	if ((size_t)(s - path) + len >= PAGE_SIZE)
		return -ENAMETOOLONG;
	// Filled from the end backwards, since the walk goes from the target up. For b/c, len is 3:
	// "c" lands at 2, the slash at 1 and "b" at 0, all behind the "../" already written.
	for (struct sysfs_dirent *sd = target_sd; sd->s_parent && sd != base; sd = sd->s_parent) {
		size_t slen = strlen(sd->s_name);
		len -= slen;
		memcpy(s + len, sd->s_name, slen);
		if (len)
			s[--len] = '/';
	}
	return 0;
}

static void *sysfs_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	auto *page = (char *)get_zeroed_page(GFP_KERNEL);
	int error = -ENOMEM;
	if (page) {
		auto *sd = (struct sysfs_dirent *)dentry->d_fsdata;
		mutex_lock(&sysfs_tree_mutex);
		error = sysfs_get_target_path(sd->s_parent, sd->s_symlink.target_sd, page);
		mutex_unlock(&sysfs_tree_mutex);
	}
	// A failure is stored as an error pointer in place of the path; sysfs_put_link skips such a
	// pointer, so the page is freed here instead.
	nd_set_link(nd, error ? (char *)ERR_PTR(error) : page);
	if (error && page)
		free_page((unsigned long)page);
	return nullptr;
}

static void sysfs_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie)
{
	char *page = nd_get_link(nd);
	if (!IS_ERR(page))
		free_page((unsigned long)page);
}

const struct inode_operations sysfs_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = sysfs_follow_link,
	.put_link = sysfs_put_link,
	.setattr = sysfs_setattr,
};
