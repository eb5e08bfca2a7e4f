// Attribute groups: a named set of files made or removed at once, in a
// subdirectory when the group has a name, filtered by its visibility test.
#include "sysfs.h"
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kobject.h>
#include <quarn/printk.h>

// Creates, refreshes and removes the files of a group by walking its null-terminated attrs array.
// The create and update entry points share internal_create_group, which picks the target directory
// and pins it while create_files adds the entries. The first failure ends the walk and removes the
// group's files, along with the subdirectory if the group is named. Removal goes by name and skips
// absent files, so hidden attributes need no special handling.
static void remove_files(struct sysfs_dirent *dir_sd, const struct attribute_group *grp)
{
	for (struct attribute *const *attr = grp->attrs; *attr; attr++)
		sysfs_hash_and_remove(dir_sd, (*attr)->name);
}

static int create_files(struct sysfs_dirent *dir_sd, struct kobject *kobj, const struct attribute_group *grp,
			bool update)
{
	int error = 0;
	int i = 0;
	for (struct attribute *const *attr = grp->attrs; *attr && !error; attr++, i++) {
		u16 mode = 0;
		// Removing first lets a changed visibility take effect.
		if (update)
			sysfs_hash_and_remove(dir_sd, (*attr)->name);
		// A result of zero hides the file. Any other result is ORed into the attribute's own mode,
		// so it can add bits but not take them away: 0444 with a result of 0200 gives 0644.
		if (grp->is_visible) {
			mode = grp->is_visible(kobj, *attr, i);
			if (!mode)
				continue;
		}
		error = sysfs_add_file_mode(dir_sd, *attr, SYSFS_KOBJ_ATTR, (u16)((*attr)->mode | mode));
	}
	if (error)
		remove_files(dir_sd, grp);
	return error;
}

static int internal_create_group(struct kobject *kobj, bool update, const struct attribute_group *grp)
{
	BUG_ON(!kobj || (!update && !kobj->sd));
	if (update && !kobj->sd)
		return -EINVAL;
	struct sysfs_dirent *sd;
	if (grp->name) {
		if (int error = sysfs_subdir_create(kobj, grp->name, &sd); error)
			return error;
	} else {
		sd = kobj->sd;
	}
	// Keeps the directory node valid through the error path, where sysfs_subdir_remove is followed
	// by one more use of sd.
	sysfs_dirent_get(sd);
	int error = create_files(sd, kobj, grp, update);
	if (error && grp->name)
		sysfs_subdir_remove(sd);
	sysfs_dirent_put(sd);
	return error;
}

extern "C" int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, false, grp);
}
EXPORT_SYMBOL(sysfs_create_group);

extern "C" int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, true, grp);
}
EXPORT_SYMBOL(sysfs_update_group);

extern "C" void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct sysfs_dirent *dir_sd = kobj->sd;
	struct sysfs_dirent *sd;
	if (!dir_sd)
		return;
	if (grp->name) {
		// The lookup returns a counted node, matching the explicit get in the unnamed case, so a
		// single put at the end serves both.
		sd = sysfs_dirent_lookup_get(dir_sd, grp->name);
		if (!sd) {
			WARN(1, KERN_WARNING "sysfs group %p not found for kobject '%s'\n", grp, kobject_name(kobj));
			return;
		}
	} else {
		sd = sysfs_dirent_get(dir_sd);
	}
	remove_files(sd, grp);
	if (grp->name)
		sysfs_subdir_remove(sd);
	sysfs_dirent_put(sd);
}
EXPORT_SYMBOL(sysfs_remove_group);
