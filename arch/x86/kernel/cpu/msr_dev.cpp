// /dev/cpu/<n>/msr (major 202): the model-specific registers of CPU n for
// privileged programs. The file position selects the register; each
// 8 bytes read or written are one access of it, low half first.
#include <quarn/capability.h>
#include <quarn/compiler.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/device.h>
#include <quarn/cdev.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/uaccess.h>
#include <asm/msr.h>
#include "cpu_devices.h"

#define MSR_MAJOR 202

static struct dev_class *msr_class;

extern "C" loff_t cpu_dev_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	mutex_guard guard(inode->i_mutex);
	switch (whence) {
	case 0:
		file->f_pos = offset;
		return file->f_pos;
	case 1:
		file->f_pos += offset;
		return file->f_pos;
	default:
		return -EINVAL;
	}
}

static ssize_t msr_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	u32 reg = (u32)*ppos;
	unsigned int cpu = MINOR(file_inode(file)->i_rdev);
	if (count % 8)
		return -EINVAL;
	ssize_t bytes = 0;
	int err = 0;
	for (; count; count -= 8) {
		u32 data[2];
		err = rdmsr_safe_on_cpu(cpu, reg, &data[0], &data[1]);
		if (err) {
			// A register that faulted is the device's I/O error, not the caller's.
			if (err == -EFAULT)
				err = -EIO;
			break;
		}
		if (copy_to_user(buf, data, 8)) {
			err = -EFAULT;
			break;
		}
		buf += 8;
		bytes += 8;
	}
	return bytes ? bytes : err;
}

static ssize_t msr_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	u32 reg = (u32)*ppos;
	unsigned int cpu = MINOR(file_inode(file)->i_rdev);
	if (count % 8)
		return -EINVAL;
	ssize_t bytes = 0;
	int err = 0;
	for (; count; count -= 8) {
		u32 data[2];
		if (copy_from_user(data, buf, 8)) {
			err = -EFAULT;
			break;
		}
		err = wrmsr_safe_on_cpu(cpu, reg, data[0], data[1]);
		if (err) {
			if (err == -EFAULT)
				err = -EIO;
			break;
		}
		buf += 8;
		bytes += 8;
	}
	return bytes ? bytes : err;
}

// A writer could point the system-call entry anywhere: only a holder of the
// raw I/O capability opens the device, whatever the node's mode.
static int msr_open(struct inode *inode, struct file *)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	unsigned int cpu = MINOR(inode->i_rdev);
	lock_kernel();
	int ret = (cpu >= NR_CPUS || !cpu_online((int)cpu)) ? -ENXIO : 0;
	unlock_kernel();
	return ret;
}

static const struct file_operations msr_fops = {
	.llseek = cpu_dev_llseek,
	.read = msr_read,
	.write = msr_write,
	.open = msr_open,
};

static int msr_device_create(unsigned int cpu)
{
	struct device *dev = device_create(msr_class, nullptr, MKDEV(MSR_MAJOR, cpu), nullptr, "msr%d", cpu);
	return IS_ERR(dev) ? (int)PTR_ERR(dev) : 0;
}

static void msr_device_destroy(unsigned int cpu) { device_destroy(msr_class, MKDEV(MSR_MAJOR, cpu)); }

static int msr_class_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	switch (action) {
	case CPU_UP_PREPARE:
		if (msr_device_create(cpu))
			return NOTIFY_BAD;
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED | CPU_TASKS_FROZEN:
	case CPU_DEAD:
		msr_device_destroy(cpu);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block msr_class_cpu_notifier = {
	.notifier_call = msr_class_cpu_callback,
	.next = nullptr,
	.priority = 0,
};

static int __init msr_init(void)
{
	if (register_chrdev(MSR_MAJOR, "cpu/msr", &msr_fops)) {
		printk(KERN_ERR "msr: unable to get major %d for msr\n", MSR_MAJOR);
		return -EBUSY;
	}
	msr_class = class_create(nullptr, "msr");
	if (IS_ERR(msr_class)) {
		int err = (int)PTR_ERR(msr_class);
		unregister_chrdev(MSR_MAJOR, "cpu/msr");
		return err;
	}
	int i, err = 0;
	for_each_online_cpu(i) {
		err = msr_device_create((unsigned int)i);
		if (err)
			break;
	}
	if (!err)
		err = register_cpu_notifier(&msr_class_cpu_notifier);
	if (err) {
		for_each_online_cpu(i)
			msr_device_destroy((unsigned int)i);
		class_destroy(msr_class);
		unregister_chrdev(MSR_MAJOR, "cpu/msr");
	}
	return err;
}
device_initcall(msr_init);
