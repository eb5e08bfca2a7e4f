// The SCSI generic driver: a character device sg0, sg1, ... (major 21)
// for every SCSI unit, through which programs send the unit commands of
// their own with SG_IO. The commands run as packet requests on the unit's
// queue; the record of each open file keeps its time-out.
#include <quarn/capability.h>
#include <quarn/cdev.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/idr.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>
#include <quarn/uaccess.h>

#include "scsi_priv.h"

namespace {

constexpr unsigned SCSI_GENERIC_MAJOR = 21;
constexpr int SG_MAX_DEVS = 256; // the minors register_chrdev gives
constexpr int SG_VERSION_NUM = 30534;
constexpr int SG_DEFAULT_TIMEOUT = 60 * HZ;

struct sg_device {
	struct scsi_device *device;
	int index;
	struct device *class_dev;
	int openers; // under sg_index_mutex
	bool detached;
	bool excl;
};

struct sg_file {
	struct sg_device *parent;
	int timeout; // jiffies
};

DEFINE_MUTEX(sg_index_mutex); // the index map, openers, detached
DEFINE_IDR(sg_index_idr);
struct dev_class *sg_sysfs_class;

void sg_device_free(struct sg_device *sdp)
{
	idr_remove(&sg_index_idr, sdp->index);
	kfree(sdp);
}

int sg_open(struct inode *inode, struct file *filp)
{
	int index = MINOR(inode->i_rdev);
	mutex_lock(&sg_index_mutex);
	auto *sdp = static_cast<struct sg_device *>(idr_find(&sg_index_idr, index));
	int err = -ENXIO;
	if (!sdp || sdp->detached)
		goto out;
	err = -ENODEV;
	if (scsi_device_get(sdp->device))
		goto out;
	if (!(filp->f_flags & O_NONBLOCK) && !scsi_block_when_processing_errors(sdp->device)) {
		scsi_device_put(sdp->device);
		err = -ENXIO;
		goto out;
	}
	err = -EBUSY;
	if (sdp->excl || ((filp->f_flags & O_EXCL) && sdp->openers)) {
		scsi_device_put(sdp->device);
		goto out;
	}
	{
		auto *sfp = static_cast<struct sg_file *>(kzalloc(sizeof(struct sg_file), GFP_KERNEL));
		err = -ENOMEM;
		if (!sfp) {
			scsi_device_put(sdp->device);
			goto out;
		}
		sfp->parent = sdp;
		sfp->timeout = SG_DEFAULT_TIMEOUT;
		sdp->openers++;
		if (filp->f_flags & O_EXCL)
			sdp->excl = true;
		filp->private_data = sfp;
		err = 0;
	}
out:
	mutex_unlock(&sg_index_mutex);
	return err;
}

int sg_release(struct inode *inode, struct file *filp)
{
	auto *sfp = static_cast<struct sg_file *>(filp->private_data);
	struct sg_device *sdp = sfp->parent;
	struct scsi_device *sdev = sdp->device;
	mutex_lock(&sg_index_mutex);
	sdp->excl = false;
	// The record and its index go with the last file of a removed unit.
	if (!--sdp->openers && sdp->detached)
		sg_device_free(sdp);
	mutex_unlock(&sg_index_mutex);
	scsi_device_put(sdev);
	kfree(sfp);
	return 0;
}

long sg_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	auto *sfp = static_cast<struct sg_file *>(filp->private_data);
	struct sg_device *sdp = sfp->parent;
	void *p = reinterpret_cast<void *>(arg);
	if (sdp->detached)
		return -ENODEV;
	switch (cmd) {
	case SG_IO: {
		struct sg_io_hdr h;
		if (copy_from_user(&h, p, sizeof(h)))
			return -EFAULT;
		if (h.interface_id != 'S')
			return -ENOSYS;
		if (h.cmd_len > MAX_COMMAND_SIZE || h.cmd_len < 6)
			return -EMSGSIZE;
		// A command the opener may not send is refused before anything moves.
		unsigned char cdb[MAX_COMMAND_SIZE];
		if (copy_from_user(cdb, reinterpret_cast<const void *>(h.cmdp), h.cmd_len))
			return -EFAULT;
		struct request_queue *q = sdp->device->request_queue;
		if (blk_verify_command(&q->command_filter, cdb, filp->f_mode & FILE_MODE_WRITE))
			return -EPERM;
		if (!scsi_block_when_processing_errors(sdp->device))
			return -ENXIO;
		return scsi_cmd_ioctl(filp, q, nullptr, cmd, arg);
	}
	case SG_GET_VERSION_NUM: {
		int v = SG_VERSION_NUM;
		return copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case SG_SET_TIMEOUT: {
		int val;
		if (copy_from_user(&val, p, sizeof(val)))
			return -EFAULT;
		if (val < 0)
			return -EIO;
		sfp->timeout = val;
		return 0;
	}
	case SG_GET_TIMEOUT:
		return sfp->timeout;
	case SG_EMULATED_HOST: {
		int v = sdp->device->host->hostt->emulated;
		return copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case SG_SCSI_RESET: {
		int err = scsi_nonblockable_ioctl(sdp->device, cmd, p, filp);
		return err;
	}
	case SCSI_IOCTL_SEND_COMMAND:
		return -ENODEV;
	default:
		if (!scsi_block_when_processing_errors(sdp->device))
			return -ENXIO;
		return scsi_ioctl(sdp->device, cmd, p);
	}
}

const struct file_operations sg_fops = {
	.unlocked_ioctl = sg_ioctl,
	.compat_ioctl = sg_ioctl,
	.open = sg_open,
	.release = sg_release,
};

int sg_add(struct device *cl_dev, struct class_interface *)
{
	struct scsi_device *sdev = to_scsi_device(cl_dev->parent);
	auto *sdp = static_cast<struct sg_device *>(kzalloc(sizeof(struct sg_device), GFP_KERNEL));
	if (!sdp)
		return -ENOMEM;
	sdp->device = sdev;
	mutex_lock(&sg_index_mutex);
	int err;
	do {
		if (!idr_pre_get(&sg_index_idr, GFP_KERNEL)) {
			err = -ENOMEM;
			break;
		}
		err = idr_get_new_above(&sg_index_idr, sdp, 0, &sdp->index);
	} while (err == -EAGAIN);
	if (!err && sdp->index >= SG_MAX_DEVS) {
		idr_remove(&sg_index_idr, sdp->index);
		sdev_printk("<4>", sdev, "Unable to attach sg device type=%d, minor number exceeds %d\n", sdev->type,
			    SG_MAX_DEVS - 1);
		err = -ENODEV;
	}
	mutex_unlock(&sg_index_mutex);
	if (err) {
		kfree(sdp);
		return err;
	}
	struct device *cd = device_create(sg_sysfs_class, &sdev->sdev_gendev, MKDEV(SCSI_GENERIC_MAJOR, sdp->index),
					  sdp, "sg%d", sdp->index);
	if (IS_ERR(cd)) {
		printk("<3>sg_add: class_device_create failed\n");
		mutex_lock(&sg_index_mutex);
		sg_device_free(sdp);
		mutex_unlock(&sg_index_mutex);
		return PTR_ERR(cd);
	}
	sdp->class_dev = cd;
	if (sysfs_create_link(&sdev->sdev_gendev.kobj, &cd->kobj, "generic"))
		sdev_printk("<4>", sdev, "Failed to create link \"generic\"\n");
	dev_set_drvdata(cl_dev, sdp);
	sdev_printk("<5>", sdev, "Attached scsi generic sg%d type %d\n", sdp->index, sdev->type);
	return 0;
}

void sg_remove(struct device *cl_dev, struct class_interface *)
{
	auto *sdp = static_cast<struct sg_device *>(dev_get_drvdata(cl_dev));
	if (!sdp)
		return;
	struct scsi_device *sdev = sdp->device;
	sysfs_remove_link(&sdev->sdev_gendev.kobj, "generic");
	device_destroy(sg_sysfs_class, MKDEV(SCSI_GENERIC_MAJOR, sdp->index));
	dev_set_drvdata(cl_dev, nullptr);
	mutex_lock(&sg_index_mutex);
	sdp->detached = true;
	if (!sdp->openers)
		sg_device_free(sdp);
	mutex_unlock(&sg_index_mutex);
}

struct class_interface sg_interface = {
	.add_dev = sg_add,
	.remove_dev = sg_remove,
};

int sg_version_show(struct seq_file *s, void *)
{
	seq_printf(s, "%d\t%s [%s]\n", SG_VERSION_NUM, "3.5.34", "20061027");
	return 0;
}

int sg_version_open(struct inode *inode, struct file *file) { return single_open(file, sg_version_show, nullptr); }

const struct file_operations sg_version_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sg_version_open,
	.release = single_release,
};

struct proc_dir_entry *sg_proc_dir;

int __init init_sg(void)
{
	int err = register_chrdev(SCSI_GENERIC_MAJOR, "sg", &sg_fops);
	if (err)
		return err;
	sg_sysfs_class = class_create(nullptr, "scsi_generic");
	if (IS_ERR(sg_sysfs_class)) {
		err = PTR_ERR(sg_sysfs_class);
		goto err_out;
	}
	err = scsi_register_interface(&sg_interface);
	if (err)
		goto err_out_class;
	sg_proc_dir = proc_mkdir("sg", proc_scsi);
	if (sg_proc_dir)
		(void)proc_create_data("version", S_IFREG | 0444, sg_proc_dir, &sg_version_fops, nullptr);
	return 0;
err_out_class:
	class_destroy(sg_sysfs_class);
err_out:
	unregister_chrdev(SCSI_GENERIC_MAJOR, "sg");
	return err;
}

} // namespace

device_initcall(init_sg);
