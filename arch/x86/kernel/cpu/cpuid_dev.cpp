// /dev/cpu/<n>/cpuid (major 203): CPUID as CPU n answers it. The file
// position's low half is the leaf, its high half the sub-leaf; each 16
// bytes read are EAX, EBX, ECX and EDX of one leaf, and move to the next.
#include <quarn/compiler.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/device.h>
#include <quarn/cdev.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/smp.h>
#include <quarn/spinlock.h>
#include <quarn/uaccess.h>
#include <asm/processor.h>
#include "cpu_devices.h"

// Serves one character device node per CPU, the minor number being the CPU number. cpuid_init
// takes the major, then makes the class, then the nodes of the online CPUs, and last registers the
// notifier that adds and removes nodes at hotplug. A read runs cpuid_here on the target CPU and
// copies the registers out on the caller's side.
#define CPUID_MAJOR 203

static struct dev_class *cpuid_class;

// Lives on the stack of cpuid_read while another CPU fills in regs, so the caller must wait for
// the call to end.
struct cpuid_request {
	u32 leaf, subleaf;
	struct cpuid_regs regs;
};

// Runs as a cross-CPU call, where sleeping is not allowed; the copy to user space is therefore
// left to cpuid_read.
static void cpuid_here(void *info)
{
	struct cpuid_request *req = (struct cpuid_request *)info;
	req->regs = native_cpuid(req->leaf, req->subleaf);
}

static ssize_t cpuid_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	unsigned int cpu = MINOR(file_inode(file)->i_rdev);
	if (count % 16)
		return -EINVAL;
	ssize_t bytes = 0;
	int err = 0;
	for (; count; count -= 16) {
		u64 pos = (u64)*ppos;
		// Position 0x100000004 asks for leaf 4, sub-leaf 1. The step to the next position carries
		// from leaf 0xffffffff into the sub-leaf.
		struct cpuid_request req = {(u32)pos, (u32)(pos >> 32), {}};
		err = smp_call_function_single((int)cpu, cpuid_here, &req, 1);
		if (err)
			break;
		u32 data[4] = {req.regs.eax, req.regs.ebx, req.regs.ecx, req.regs.edx};
		if (copy_to_user(buf, data, 16)) {
			err = -EFAULT;
			break;
		}
		buf += 16;
		bytes += 16;
		*ppos = (loff_t)(pos + 1);
	}
	// Progress wins over an error: if the third of three leaves fails, the caller gets 32 and the
	// position has moved by 2.
	return bytes ? bytes : err;
}

static int cpuid_open(struct inode *inode, struct file *)
{
	unsigned int cpu = MINOR(inode->i_rdev);
	lock_kernel();
	int ret = 0;
	// The range test comes first, since cpu_online must not look up a number beyond the mask.
	if (cpu >= NR_CPUS || !cpu_online((int)cpu))
		ret = -ENXIO;
	else if (cpu_data(cpu).cpuid_level < 0)
		ret = -EIO;
	unlock_kernel();
	return ret;
}

static const struct file_operations cpuid_fops = {
	.llseek = cpu_dev_llseek,
	.read = cpuid_read,
	.open = cpuid_open,
};

static int cpuid_device_create(unsigned int cpu)
{
	struct device *dev =
		device_create(cpuid_class, nullptr, MKDEV(CPUID_MAJOR, cpu), nullptr, "cpu%d", cpu);
	return IS_ERR(dev) ? (int)PTR_ERR(dev) : 0;
}

static void cpuid_device_destroy(unsigned int cpu) { device_destroy(cpuid_class, MKDEV(CPUID_MAJOR, cpu)); }

static int cpuid_class_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	switch (action) {
	case CPU_UP_PREPARE:
		// The node is made before the CPU starts, and a failure here vetoes the start.
		if (cpuid_device_create(cpu))
			return NOTIFY_BAD;
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED | CPU_TASKS_FROZEN:
	case CPU_DEAD:
		cpuid_device_destroy(cpu);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block cpuid_class_cpu_notifier = {
	.notifier_call = cpuid_class_cpu_callback,
	.next = nullptr,
	.priority = 0,
};

static int __init cpuid_init(void)
{
	if (register_chrdev(CPUID_MAJOR, "cpu/cpuid", &cpuid_fops)) {
		printk(KERN_ERR "cpuid: unable to get major %d for cpuid\n", CPUID_MAJOR);
		return -EBUSY;
	}
	cpuid_class = class_create(nullptr, "cpuid");
	if (IS_ERR(cpuid_class)) {
		int err = (int)PTR_ERR(cpuid_class);
		unregister_chrdev(CPUID_MAJOR, "cpu/cpuid");
		return err;
	}
	int i, err = 0;
	for_each_online_cpu(i) {
		err = cpuid_device_create((unsigned int)i);
		if (err)
			break;
	}
	if (!err)
		err = register_cpu_notifier(&cpuid_class_cpu_notifier);
	if (err) {
		// Also covers CPUs the loop above did not reach; device_destroy does nothing for a number
		// without a device.
		for_each_online_cpu(i)
			cpuid_device_destroy((unsigned int)i);
		class_destroy(cpuid_class);
		unregister_chrdev(CPUID_MAJOR, "cpu/cpuid");
	}
	return err;
}
device_initcall(cpuid_init);
