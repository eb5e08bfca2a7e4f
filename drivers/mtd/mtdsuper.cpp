// Mounting on flash devices: the device named by label, by number or by a
// major-31 block node, one super block per device.
#include <quarn/mtd_super.h>
#include <quarn/blockdev.h>
#include <quarn/ctype.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/mtd.h>
#include <quarn/printk.h>
#include <quarn/rwsem.h>
#include <quarn/string.h>

static int super_match_mtd(struct super_block *sb, void *data) { return sb->s_mtd == data; }

static int super_set_mtd(struct super_block *sb, void *data)
{
	sb->s_mtd = static_cast<struct mtd_device *>(data);
	sb->s_dev = MKDEV(MTD_BLOCK_MAJOR, sb->s_mtd->index);
	return 0;
}

// Mounts on mtd, whose reference the instance keeps or this gives back.
static int get_sb_mtd_common(struct file_system_type *type, int flags, void *data, fill_super_t fill,
			     struct vfsmount *mnt, struct mtd_device *mtd)
{
	struct super_block *sb = sget(type, super_match_mtd, super_set_mtd, mtd);
	if (IS_ERR(sb)) {
		put_mtd_device(mtd);
		return (int)PTR_ERR(sb);
	}
	if (sb->s_root) {
		put_mtd_device(mtd); // the instance holds the device already
		return simple_set_mnt(mnt, sb);
	}
	sb->s_flags = flags;
	if (int err = fill(sb, data, flags & MS_SILENT ? 1 : 0); err < 0) {
		up_write(&sb->s_umount);
		deactivate_super(sb); // kill_mtd_super puts the device
		return err;
	}
	sb->s_flags |= MS_ACTIVE;
	return simple_set_mnt(mnt, sb);
}

static int get_sb_mtd_nr(struct file_system_type *type, int flags, void *data, fill_super_t fill,
			 struct vfsmount *mnt, int nr)
{
	struct mtd_device *mtd = get_mtd_device(nullptr, nr);
	if (IS_ERR(mtd))
		return (int)PTR_ERR(mtd);
	return get_sb_mtd_common(type, flags, data, fill, mnt, mtd);
}

// The device whose name is label, with a reference, or null.
static struct mtd_device *mtd_by_label(const char *label)
{
	for (int nr = 0; nr < MAX_MTD_DEVICES; nr++) {
		struct mtd_device *mtd = get_mtd_device(nullptr, nr);
		if (IS_ERR(mtd))
			continue;
		if (mtd->name && !strcmp(mtd->name, label))
			return mtd;
		put_mtd_device(mtd);
	}
	return nullptr;
}

extern "C" int get_sb_mtd(struct file_system_type *type, int flags, const char *dev_name, void *data,
			  fill_super_t fill, struct vfsmount *mnt)
{
	if (!dev_name)
		return -EINVAL;
	if (!strncmp(dev_name, "mtd", 3)) {
		if (dev_name[3] == ':') {
			if (struct mtd_device *mtd = mtd_by_label(dev_name + 4))
				return get_sb_mtd_common(type, flags, data, fill, mnt, mtd);
			printk(KERN_NOTICE "MTD: MTD device with name \"%s\" not found.\n", dev_name + 4);
		} else if (isdigit(dev_name[3])) {
			char *end;
			unsigned long nr = simple_strtoul(dev_name + 3, &end, 0);
			// A number past the table is no device rather than a wrapped index.
			if (!*end)
				return nr < MAX_MTD_DEVICES ? get_sb_mtd_nr(type, flags, data, fill, mnt, (int)nr)
							    : -ENODEV;
		}
	}
	struct block_device *bdev = lookup_bdev(dev_name);
	if (IS_ERR(bdev))
		return (int)PTR_ERR(bdev);
	u32 dev = bdev->dev_number;
	bdput(bdev);
	if (MAJOR(dev) == MTD_BLOCK_MAJOR)
		return MINOR(dev) < MAX_MTD_DEVICES ? get_sb_mtd_nr(type, flags, data, fill, mnt, (int)MINOR(dev))
						    : -ENODEV;
	if (!(flags & MS_SILENT))
		printk(KERN_NOTICE "MTD: Attempt to mount non-MTD device \"%s\"\n", dev_name);
	return -EINVAL;
}
EXPORT_SYMBOL(get_sb_mtd);

extern "C" void kill_mtd_super(struct super_block *sb)
{
	generic_shutdown_super(sb);
	put_mtd_device(sb->s_mtd);
	sb->s_mtd = nullptr;
}
EXPORT_SYMBOL(kill_mtd_super);
