// /dev/rtc (misc minor 135): the CMOS clock's time and alarm for user
// programs. Built without its interrupt: reads and the in-kernel task
// interface give -EIO, alarms are set and shown but never fire.
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/kernel.h>
#include <quarn/miscdevice.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/spinlock.h>
#include <quarn/sysctl.h>
#include <asm/cmos.h>
#include "rtc_dev.h"

// Registers the clock with the misc device layer, procfs and sysctl, and leaves the register work
// to rtc_do_ioctl and rtc_format_proc. An ioctl passes through under the kernel lock, while the
// proc file is formatted without it. One open flag, guarded by rtc_lock, limits the device to a
// single opener; the proc file ignores it. Init must own the I/O ports before it registers
// anything.
#define RTC_MINOR 135

static bool rtc_is_open;
static int rtc_max_user_freq = 64;

// The unlocked entry point is called without the kernel lock, so it is taken here; it keeps one
// ioctl from changing rtc_epoch while another checks and writes a date against it.
static long rtc_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	lock_kernel();
	long ret = rtc_do_ioctl(cmd, (void *)arg);
	unlock_kernel();
	return ret;
}

static ssize_t rtc_read(struct file *, char *, size_t, loff_t *) { return -EIO; }

static int rtc_open(struct inode *, struct file *)
{
	lock_kernel();
	// Test and set are one step under the lock; otherwise two openers could both find the flag
	// clear. The loser gets -EBUSY at once.
	unsigned long flags = spin_ops::lock_irqsave(&rtc_lock);
	int ret = 0;
	if (rtc_is_open)
		ret = -EBUSY;
	else
		rtc_is_open = true;
	spin_ops::unlock_irqrestore(&rtc_lock, flags);
	unlock_kernel();
	return ret;
}

// Runs when the last reference to the open file goes, so descriptors shared by dup or fork keep
// the device busy until then.
static int rtc_release(struct inode *, struct file *)
{
	unsigned long flags = spin_ops::lock_irqsave(&rtc_lock);
	rtc_is_open = false;
	spin_ops::unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

static loff_t rtc_no_llseek(struct file *, loff_t, int) { return -ESPIPE; }

static const struct file_operations rtc_fops = {
	.llseek = rtc_no_llseek,
	.read = rtc_read,
	.unlocked_ioctl = rtc_ioctl,
	.open = rtc_open,
	.release = rtc_release,
};

static struct miscdevice rtc_dev = {
	.minor = RTC_MINOR,
	.name = "rtc",
	.fops = &rtc_fops,
};

static int rtc_proc_show(struct seq_file *seq, void *)
{
	char buf[512];
	rtc_format_proc(buf, sizeof(buf));
	seq_printf(seq, "%s", buf);
	return 0;
}

static int rtc_proc_open(struct inode *, struct file *file) { return single_open(file, rtc_proc_show, nullptr); }

// single_open allocates state that single_release frees, so the two must stay paired.
static const struct file_operations rtc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rtc_proc_open,
	.release = single_release,
};

static struct ctl_table rtc_table[] = {
	{.ctl_name = 0, .procname = "max-user-freq", .data = &rtc_max_user_freq, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{},
};
static struct ctl_table rtc_root[] = {
	{.ctl_name = 0, .procname = "rtc", .mode = 0555, .child = rtc_table},
	{},
};
static struct ctl_table dev_root[] = {
	{.ctl_name = 7, .procname = "dev", .mode = 0555, .child = rtc_root},
	{},
};

// Without the interrupt there is nothing for a kernel task to hook.
extern "C" int rtc_register(void *) { return -EIO; }
EXPORT_SYMBOL(rtc_register);
extern "C" int rtc_unregister(void *) { return -EIO; }
EXPORT_SYMBOL(rtc_unregister);
extern "C" int rtc_control(void *, unsigned int, unsigned long) { return -EIO; }
EXPORT_SYMBOL(rtc_control);

static int __init rtc_init(void)
{
	// Eight ports from 0x70 are tried first, then just 0x70 and 0x71; the size obtained is kept so
	// that a failed misc_register releases exactly that range.
	u64 ports = 8;
	if (!request_region(0x70, ports, "rtc")) {
		ports = 2;
		if (!request_region(0x70, ports, "rtc")) {
			printk(KERN_ERR "rtc: I/O resource %lx is not free.\n", 0x70ul);
			return -EIO;
		}
	}
	if (misc_register(&rtc_dev)) {
		release_region(0x70, ports);
		return -ENODEV;
	}
	// A missing proc file costs only a warning, since the device is already registered.
	if (!proc_create("driver/rtc", 0, nullptr, &rtc_proc_fops))
		printk(KERN_WARNING "rtc: Failed to register with procfs.\n");
	(void)register_sysctl_table(dev_root); // the limit is unused without the interrupt
	printk(KERN_INFO "Real Time Clock Driver v1.12ac\n");
	return 0;
}
device_initcall(rtc_init);
