// /dev/hpet (misc minor 228): one comparator of an HPET block per open,
// programmed for periodic or one-shot interrupts that read, poll and
// SIGIO report; the block's page can be mapped to read the counter.
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/acpi_status.h>
#include <quarn/capability.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/hpet_dev.h>
#include <quarn/hpet_ioctl.h>
#include <quarn/init.h>
#include <quarn/irq.h>
#include <quarn/kernel.h>
#include <quarn/memory.h>
#include <quarn/miscdevice.h>
#include <quarn/mm_types.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/sysctl.h>
#include <quarn/uaccess.h>
#include <quarn/wait.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/pgtable.h>

// Hands comparators of the known HPET blocks to user programs. Blocks enter the hpets list through
// hpet_alloc, called directly or from the ACPI probe; open claims the first free comparator and
// keeps it in the file's private_data until release. A program sets a rate with HPET_IRQFREQ, may
// choose periodic mode with HPET_EPI, and then starts interrupts with HPET_IE_ON. The interrupt
// handler counts into hd_irqdata and wakes sleepers, and read takes the count and resets it.
// hpet_lock protects the count and the claiming of comparators.
#define HPET_MINOR 228

// Registers of a block and of timer n.
#define HPET_CAP 0x000
#define HPET_CONFIG 0x010
#define HPET_ISR 0x020
#define HPET_MC 0x0f0
// Timers lie 0x20 bytes apart: timer 2 has its configuration at 0x140 and its comparator at 0x148.
#define HPET_TN_CONFIG(n) (0x100 + 0x20 * (n))
#define HPET_TN_COMPARE(n) (0x108 + 0x20 * (n))
// The field holds the number of the last timer, one less than the count.
#define CAP_NUM_TIM_MASK 0x1f00u
#define CAP_COUNTER_64 (1u << 13)
#define CONFIG_ENABLE 1u
#define TN_LEVEL 0x0002u
#define TN_INT_ENB 0x0004u
#define TN_PERIODIC 0x0008u
#define TN_PERIODIC_CAP 0x0010u
#define TN_SETVAL 0x0040u

// Marks a comparator as taken, either by an open file or, from hpet_alloc on, by the platform; the
// latter is never handed out by open.
#define HD_OPEN 0x1
#define HD_IE 0x2
#define HD_PERIODIC 0x4
#define HD_SHARED_IRQ 0x8

struct hpets;

struct hpet_dev {
	struct hpets *hd_hpets;
	unsigned int hd_timer; // index in the block
	unsigned long hd_ireqfreq; // main-counter ticks per interrupt; 0 = not set
	unsigned long hd_irqdata; // interrupts since the last read
	struct wait_queue_head hd_waitqueue;
	struct fasync_struct *hd_async_queue;
	unsigned int hd_flags;
	// 0 while no interrupt is requested, which is how release knows whether there is one to free.
	unsigned int hd_irq; // requested
	unsigned int hd_hdwirq;
	char hd_name[8];
};

struct hpets {
	struct hpets *hp_next;
	unsigned int hp_which;
	char *hp_hpet; // mapped registers
	unsigned long hp_hpet_phys;
	u64 hp_tick_freq;
	// Ticks added to a deadline to make up for the time the comparator write takes; 0 until
	// hpet_calibrate has run.
	unsigned long hp_delta;
	unsigned int hp_ntimer;
	// Allocated together with the block, with hp_ntimer elements.
	struct hpet_dev hp_dev[];
};

// The interrupt handler takes it too, so process context must hold it with interrupts off, or the
// handler could spin on its own CPU.
static DEFINE_IRQ_SPINLOCK(hpet_lock);
static struct hpets *hpets;
static unsigned int hpet_nhpet;
static int hpet_max_freq = 64;

// Two separate 32-bit reads, fit for registers that hold still; the running counter goes through
// read_counter.
static u64 rd64(const struct hpets *h, unsigned long off)
{
	return (u64)readl(h->hp_hpet + off + 4) << 32 | readl(h->hp_hpet + off);
}
static void wr64(u64 v, struct hpets *h, unsigned long off)
{
	writel((u32)v, h->hp_hpet + off);
	writel((u32)(v >> 32), h->hp_hpet + off + 4);
}
// The 64-bit counter read twice when its low half wrapped in between.
static u64 read_counter(const struct hpets *h)
{
	u32 hi, lo;
	// If the counter passes from 0x0ffffffff to 0x100000000 between the reads, hi is 0 and lo is
	// 0; the second read of the high half gives 1 and the loop starts over.
	do {
		hi = readl(h->hp_hpet + HPET_MC + 4);
		lo = readl(h->hp_hpet + HPET_MC);
	} while (hi != readl(h->hp_hpet + HPET_MC + 4));
	return (u64)hi << 32 | lo;
}

// Rounded division that works both ways, rate to ticks and ticks to rate. At 14318180 Hz, 64 Hz
// becomes 223722 ticks, and 223722 ticks become 64 Hz again. dis must not be zero.
static u64 hpet_time_div(const struct hpets *h, unsigned long dis) { return (h->hp_tick_freq + dis / 2) / dis; }

// Sets the next deadline one period from now, counted from the present counter value and not from
// the previous deadline.
static void rearm(struct hpet_dev *devp)
{
	struct hpets *h = devp->hd_hpets;
	wr64(devp->hd_ireqfreq + h->hp_delta + read_counter(h), h, HPET_TN_COMPARE(devp->hd_timer));
}

static irqreturn_t hpet_interrupt(int, void *data)
{
	struct hpet_dev *devp = (struct hpet_dev *)data;
	struct hpets *h = devp->hd_hpets;
	unsigned long isr = 1ul << devp->hd_timer;
	// A shared line may have been raised by another device; without this timer's status bit the
	// interrupt is not ours.
	if ((devp->hd_flags & HD_SHARED_IRQ) && !(readl(h->hp_hpet + HPET_ISR) & isr))
		return IRQ_NONE;
	{
		spin_lock_guard<irq_mode::irqs_off> guard(hpet_lock);
		devp->hd_irqdata++;
		// One-shot mode has to be armed again for each interrupt, while a periodic comparator
		// advances by itself.
		if ((devp->hd_flags & (HD_IE | HD_PERIODIC)) == HD_IE)
			rearm(devp);
		// Writing a one clears the status bit of a level-triggered timer, which otherwise would
		// keep the line asserted.
		if (devp->hd_flags & HD_SHARED_IRQ)
			writel((u32)isr, h->hp_hpet + HPET_ISR);
	}
	wake_up_interruptible(&devp->hd_waitqueue);
	kill_fasync(&devp->hd_async_queue, SIGIO, POLL_IN);
	return IRQ_HANDLED;
}

static struct hpet_dev *file_dev(struct file *file) { return (struct hpet_dev *)file->private_data; }

static int hpet_open(struct inode *, struct file *file)
{
	if ((file->f_flags & O_ACCMODE) != O_RDONLY)
		return -EINVAL;
	struct hpet_dev *devp = nullptr;
	lock_kernel();
	{
		irqsave_guard guard(hpet_lock);
		// The break leaves the inner loop, and the !devp test ends the outer one, so the first
		// free comparator is taken.
		for (struct hpets *h = hpets; h && !devp; h = h->hp_next)
			for (unsigned int i = 0; i < h->hp_ntimer; i++)
				if (!(h->hp_dev[i].hd_flags & HD_OPEN)) {
					devp = &h->hp_dev[i];
					break;
				}
		if (devp) {
			// Set under the same lock as the search, so two opens cannot claim the same
			// comparator.
			devp->hd_flags |= HD_OPEN;
			devp->hd_irqdata = 0;
			file->private_data = devp;
		}
	}
	unlock_kernel();
	return devp ? 0 : -EBUSY;
}

// Returns the number of interrupts since the last read as one unsigned long. It needs a rate to be
// set first, and sleeps while the count is zero unless the file is non-blocking.
static ssize_t hpet_read(struct file *file, char *buf, size_t count, loff_t *)
{
	struct hpet_dev *devp = file_dev(file);
	if (!devp->hd_ireqfreq)
		return -EIO;
	if (count < sizeof(unsigned long))
		return -EINVAL;
	unsigned long data;
	for (;;) {
		{
			irqsave_guard guard(hpet_lock);
			// Fetching and clearing under the lock loses no interrupt in between. A sleeper that
			// wakes comes back here, since another reader may have taken the count already.
			data = devp->hd_irqdata;
			devp->hd_irqdata = 0;
		}
		if (data)
			break;
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		if (wait_event_interruptible(devp->hd_waitqueue, devp->hd_irqdata != 0))
			return -ERESTARTSYS;
	}
	if (copy_to_user(buf, &data, sizeof(data)))
		return -EFAULT;
	return sizeof(data);
}

static unsigned int hpet_poll(struct file *file, poll_table *wait)
{
	struct hpet_dev *devp = file_dev(file);
	// Without a rate the file is reported as not ready, and the caller is not added to the wait
	// queue.
	if (!devp->hd_ireqfreq)
		return 0;
	poll_wait(file, &devp->hd_waitqueue, wait);
	irqsave_guard guard(hpet_lock);
	return devp->hd_irqdata ? POLLIN | POLLRDNORM : 0;
}

static int hpet_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct hpet_dev *devp = file_dev(file);
	if (vma->vm_end - vma->vm_start != PAGE_SIZE || vma->vm_pgoff != 0)
		return -EINVAL;
	unsigned long addr = devp->hd_hpets->hp_hpet_phys;
	// Mappings work in whole pages, so a block that starts inside a page would not appear at the
	// start of the mapping.
	if (addr & (PAGE_SIZE - 1))
		return -ENOSYS;
	vma->vm_flags |= VM_IO;
	// Caching is turned off so that each load reaches the device and sees the counter move.
	if (remap_pfn_range(vma, vma->vm_start, addr >> PAGE_SHIFT, PAGE_SIZE,
			    __pgprot(vma->vm_page_prot | _PAGE_PCD))) {
		printk(KERN_ERR "%s: io_remap_pfn_range failed\n", "hpet_mmap");
		return -EAGAIN;
	}
	return 0;
}

static int hpet_fasync(int fd, struct file *file, int on)
{
	// fasync_helper may return a positive value on success, which is reduced to 0 here.
	return fasync_helper(fd, file, on, &file_dev(file)->hd_async_queue) >= 0 ? 0 : -EIO;
}

static int hpet_release(struct inode *, struct file *file)
{
	struct hpet_dev *devp = file_dev(file);
	struct hpets *h = devp->hd_hpets;
	unsigned int irq = 0;
	{
		irqsave_guard guard(hpet_lock);
		// The timer is silenced in hardware before its handler is removed.
		u32 cfg = readl(h->hp_hpet + HPET_TN_CONFIG(devp->hd_timer));
		cfg &= ~TN_INT_ENB;
		if (devp->hd_flags & HD_PERIODIC)
			cfg &= ~TN_PERIODIC;
		writel(cfg, h->hp_hpet + HPET_TN_CONFIG(devp->hd_timer));
		irq = devp->hd_irq;
		devp->hd_irq = 0;
		devp->hd_ireqfreq = 0;
		devp->hd_flags &= ~(HD_OPEN | HD_IE | HD_PERIODIC);
	}
	// Done after the lock is dropped, as the handler being removed takes hpet_lock itself.
	if (irq)
		free_irq(irq, devp);
	(void)hpet_fasync(-1, file, 0);
	// Cleared after hpet_fasync, which finds the comparator through it.
	file->private_data = nullptr;
	return 0;
}

static int hpet_ioctl_ieon(struct hpet_dev *devp)
{
	struct hpets *h = devp->hd_hpets;
	unsigned int t = devp->hd_timer;
	if (!devp->hd_ireqfreq)
		return -EIO;
	{
		irqsave_guard guard(hpet_lock);
		// Testing and setting HD_IE under one lock lets a single caller through; a second one gets
		// -EBUSY. The flag is taken back below if no interrupt can be had.
		if (devp->hd_flags & HD_IE)
			return -EBUSY;
		devp->hd_flags |= HD_IE;
		// A level-triggered timer may share its line, so the handler must check and clear the
		// status bit.
		if (readl(h->hp_hpet + HPET_TN_CONFIG(t)) & TN_LEVEL)
			devp->hd_flags |= HD_SHARED_IRQ;
	}
	// Interrupt 0 is no route: the timer cannot interrupt.
	unsigned int irq = devp->hd_hdwirq;
	if (irq) {
		unsigned long flags = (devp->hd_flags & HD_SHARED_IRQ) ? IRQA_SHARED : IRQA_IRQS_OFF;
		if (request_irq(irq, hpet_interrupt, flags, devp->hd_name, devp)) {
			printk(KERN_ERR "hpet: IRQ %d is not free\n", irq);
			irq = 0;
		}
	}
	if (!irq) {
		irqsave_guard guard(hpet_lock);
		devp->hd_flags &= ~HD_IE;
		return -EIO;
	}
	devp->hd_irq = irq;
	unsigned long flags;
	// An interrupt between reading the counter and writing the comparator could let the deadline
	// slip past before it is set.
	local_irq_save(flags);
	u32 cfg = readl(h->hp_hpet + HPET_TN_CONFIG(t)) | TN_INT_ENB;
	if (devp->hd_flags & HD_PERIODIC) {
		wr64(devp->hd_ireqfreq, h, HPET_TN_COMPARE(t));
		cfg |= TN_PERIODIC | TN_SETVAL;
		writel(cfg, h->hp_hpet + HPET_TN_CONFIG(t));
		rearm(devp);
	} else {
		// This sets just the first deadline; hpet_interrupt sets the later ones.
		rearm(devp);
	}
	if (devp->hd_flags & HD_SHARED_IRQ)
		writel(1u << t, h->hp_hpet + HPET_ISR);
	// In one-shot mode this is the write that lets the timer interrupt, after its comparator has
	// been set.
	writel(cfg, h->hp_hpet + HPET_TN_CONFIG(t));
	local_irq_restore(flags);
	return 0;
}

static long hpet_do_ioctl(struct hpet_dev *devp, unsigned int cmd, unsigned long arg)
{
	struct hpets *h = devp->hd_hpets;
	unsigned int t = devp->hd_timer;
	switch (cmd) {
	case HPET_IE_ON:
		return hpet_ioctl_ieon(devp);
	case HPET_IE_OFF:
		// Does nothing when interrupts are already off, so it may be repeated.
		if (devp->hd_flags & HD_IE) {
			writel(readl(h->hp_hpet + HPET_TN_CONFIG(t)) & ~TN_INT_ENB, h->hp_hpet + HPET_TN_CONFIG(t));
			free_irq(devp->hd_irq, devp);
			devp->hd_irq = 0;
			devp->hd_flags &= ~HD_IE;
		}
		return 0;
	case HPET_INFO: {
		struct hpet_info info = {};
		// Stays 0 while no rate is set, which also avoids dividing by zero.
		if (devp->hd_ireqfreq)
			info.hi_ireqfreq = hpet_time_div(h, devp->hd_ireqfreq);
		info.hi_flags = readl(h->hp_hpet + HPET_TN_CONFIG(t)) & TN_PERIODIC_CAP;
		info.hi_hpet = (unsigned short)h->hp_which;
		info.hi_timer = (unsigned short)t;
		return copy_to_user((void *)arg, &info, sizeof(info)) ? -EFAULT : 0;
	}
	case HPET_EPI:
		if (!(readl(h->hp_hpet + HPET_TN_CONFIG(t)) & TN_PERIODIC_CAP))
			return -ENXIO;
		// Just records the choice; the hardware bit is written when interrupts are switched on.
		devp->hd_flags |= HD_PERIODIC;
		return 0;
	case HPET_DPI: {
		u32 cfg = readl(h->hp_hpet + HPET_TN_CONFIG(t));
		if (!(cfg & TN_PERIODIC_CAP))
			return -ENXIO;
		if (cfg & TN_PERIODIC)
			writel(cfg & ~TN_PERIODIC, h->hp_hpet + HPET_TN_CONFIG(t));
		devp->hd_flags &= ~HD_PERIODIC;
		return 0;
	}
	case HPET_IRQFREQ:
		// Rates above the sysctl limit, 64 at first, need CAP_SYS_RESOURCE. Zero passes this test
		// and is refused next, before it could become a divisor.
		if (arg > (unsigned long)hpet_max_freq && !capable(CAP_SYS_RESOURCE))
			return -EACCES;
		if (!arg)
			return -EINVAL;
		// A running one-shot timer picks up the new period at its next rearm.
		devp->hd_ireqfreq = (unsigned long)hpet_time_div(h, arg);
		return 0;
	}
	return -EINVAL;
}

static int hpet_ioctl(struct inode *, struct file *file, unsigned int cmd, unsigned long arg)
{
	return (int)hpet_do_ioctl(file_dev(file), cmd, arg);
}

static loff_t hpet_no_llseek(struct file *, loff_t, int) { return -ESPIPE; }

static const struct file_operations hpet_fops = {
	.llseek = hpet_no_llseek,
	.read = hpet_read,
	.poll = hpet_poll,
	.ioctl = hpet_ioctl,
	.mmap = hpet_mmap,
	.open = hpet_open,
	.release = hpet_release,
	.fasync = hpet_fasync,
};

// The main-counter ticks that writing a comparator costs, so that arming
// "now + period" is not already in the past.
static unsigned long hpet_calibrate(struct hpets *h)
{
	struct hpet_dev *devp = nullptr;
	// Writes go to a comparator nobody holds; if all are taken the cost is left at 0.
	for (unsigned int i = 0; i < h->hp_ntimer; i++)
		if (!(h->hp_dev[i].hd_flags & HD_OPEN)) {
			devp = &h->hp_dev[i];
			break;
		}
	if (!devp)
		return 0;
	unsigned int t = devp->hd_timer;
	u64 count = hpet_time_div(h, 1000);
	unsigned long flags;
	local_irq_save(flags);
	u64 old = rd64(h, HPET_TN_COMPARE(t));
	u64 start = read_counter(h), m;
	unsigned long i = 0;
	// Repeats for about a millisecond and returns the average: 14318 ticks over 2000 rounds gives
	// 7. The counter must already be running, or the loop would not end. Interrupts are off so
	// that handlers do not inflate the result.
	do {
		m = read_counter(h);
		wr64(old + m + h->hp_delta, h, HPET_TN_COMPARE(t));
		i++;
	} while (m - start < count);
	local_irq_restore(flags);
	return (unsigned long)((m - start) / i);
}

extern "C" int hpet_alloc(struct hpet_desc *hdp)
{
	for (struct hpets *h = hpets; h; h = h->hp_next)
		if (h->hp_hpet_phys == hdp->hd_phys_address) {
			printk(KERN_DEBUG "%s: duplicate HPET ignored\n", "hpet_alloc");
			return 0;
		}
	unsigned int nirqs = hdp->hd_nirqs > HPET_MAX_IRQ ? HPET_MAX_IRQ : hdp->hd_nirqs;
	struct hpets *h = (struct hpets *)kzalloc(sizeof(*h) + nirqs * sizeof(struct hpet_dev), GFP_KERNEL);
	if (!h)
		return -ENOMEM;
	h->hp_which = hpet_nhpet;
	h->hp_hpet = (char *)hdp->hd_address;
	h->hp_hpet_phys = hdp->hd_phys_address;
	h->hp_ntimer = nirqs;

	u64 cap = rd64(h, HPET_CAP);
	// A field of 2 means three timers. The count must equal the interrupts supplied, and a zero
	// period is refused because it is a divisor below.
	unsigned int ntimer = (((u32)cap & CAP_NUM_TIM_MASK) >> 8) + 1;
	u32 period = (u32)(cap >> 32);
	if (ntimer != nirqs || !period) {
		printk(KERN_WARNING "hpet: number irqs doesn't agree with number of timers\n");
		kfree(h);
		return -ENODEV;
	}
	hpet_nhpet++;
	struct hpets **tail = &hpets;
	while (*tail)
		tail = &(*tail)->hp_next;
	*tail = h;
	// The period is in femtoseconds, hence 10^15. A period of 69841279 gives 14318180 Hz, where
	// plain truncation would give 14318179.
	h->hp_tick_freq = (1000000000000000ull + period / 2) / period;

	printk(KERN_INFO "hpet%d: at MMIO 0x%lx, IRQ%s", h->hp_which, h->hp_hpet_phys, nirqs > 1 ? "s" : "");
	for (unsigned int i = 0; i < nirqs; i++)
		printk("%s %d", i > 0 ? "," : "", hdp->hd_irq[i]);
	printk("\n");
	printk(KERN_INFO "hpet%u: %u %d-bit timers, %Lu Hz\n", h->hp_which, ntimer, (cap & CAP_COUNTER_64) ? 64 : 32,
	       (unsigned long long)h->hp_tick_freq);

	u32 config = readl(h->hp_hpet + HPET_CONFIG);
	// A counter that is already running is left alone, since zeroing it would disturb whoever
	// relies on it.
	if (!(config & CONFIG_ENABLE)) {
		wr64(0, h, HPET_MC);
		writel(config | CONFIG_ENABLE, h->hp_hpet + HPET_CONFIG);
	}
	for (unsigned int i = 0; i < nirqs; i++) {
		struct hpet_dev *devp = &h->hp_dev[i];
		devp->hd_hpets = h;
		devp->hd_timer = i;
		devp->hd_hdwirq = hdp->hd_irq[i];
		snprintf(devp->hd_name, sizeof(devp->hd_name), "hpet%u", i);
		// A set bit reserves timer i, so open and hpet_calibrate pass over it and its wait queue
		// is not needed.
		if (hdp->hd_state & (1u << i))
			devp->hd_flags = HD_OPEN;
		else
			init_waitqueue_head(&devp->hd_waitqueue);
	}
	// Comes after the counter is enabled and the reserved timers are marked, as the calibration
	// depends on both.
	h->hp_delta = hpet_calibrate(h);
	return 0;
}
EXPORT_SYMBOL(hpet_alloc);

static struct miscdevice hpet_misc = {
	.minor = HPET_MINOR,
	.name = "hpet",
	.fops = &hpet_fops,
};

// Lets the administrator change the rate open to unprivileged users; the empty entry ends the
// table.
static struct ctl_table hpet_table[] = {
	{.ctl_name = 0, .procname = "max-user-freq", .data = &hpet_max_freq, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{},
};
static struct ctl_table hpet_root[] = {
	{.ctl_name = 0, .procname = "hpet", .mode = 0555, .child = hpet_table},
	{},
};
static struct ctl_table dev_root[] = {
	{.ctl_name = 7, .procname = "dev", .mode = 0555, .child = hpet_root},
	{},
};

// A block the firmware describes: its registers and interrupts from _CRS.
static acpi_status hpet_resources(struct acpi_resource *res, void *data)
{
	auto *hdp = static_cast<struct hpet_desc *>(data);
	unsigned long phys = 0, len = 0;
	struct acpi_resource_address64 addr;
	if (acpi_resource_to_address64(res, &addr) == AE_OK) {
		phys = (unsigned long)addr.minimum;
		len = (unsigned long)addr.address_length;
	} else if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) {
		phys = res->data.memory.minimum;
		// The length given by a fixed-memory resource is not used; 1024 bytes are mapped.
		len = 1024;
	} else if (res->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
		const struct acpi_resource_extended_irq *irqp = &res->data.extended_irq;
		unsigned int n = irqp->interrupt_count;
		if (n > ACPI_MAX_RES_IRQS)
			n = ACPI_MAX_RES_IRQS;
		// Stops at HPET_MAX_IRQ over all interrupt resources together, which keeps hd_irq within
		// bounds.
		for (unsigned int i = 0; i < n && hdp->hd_nirqs < HPET_MAX_IRQ; i++) {
			int irq = acpi_register_gsi(irqp->interrupts[i], irqp->triggering, irqp->polarity);
			if (irq < 0)
				return AE_ERROR;
			hdp->hd_irq[hdp->hd_nirqs++] = (unsigned int)irq;
		}
		return AE_OK;
	} else {
		return AE_OK;
	}
	// The first usable memory range wins; later ones and empty ones are passed over.
	if (!len || hdp->hd_address)
		return AE_OK;
	for (struct hpets *h = hpets; h; h = h->hp_next)
		if (h->hp_hpet_phys == phys) {
			printk(KERN_DEBUG "%s: 0x%lx is busy\n", "hpet_resources", phys);
			return AE_ALREADY_EXISTS;
		}
	void *regs = ioremap_nocache(phys, len);
	if (!regs)
		return AE_ERROR;
	hdp->hd_phys_address = phys;
	hdp->hd_address = regs;
	return AE_OK;
}

static int hpet_acpi_add(struct acpi_device *device)
{
	struct hpet_desc hd = {};
	int err = -ENODEV;
	if (acpi_walk_resources(device->handle, "_CRS", hpet_resources, &hd) != AE_OK)
		goto out;
	if (!hd.hd_address || !hd.hd_nirqs) {
		printk("%s: no address or irqs in _CRS\n", "hpet_acpi_add");
		goto out;
	}
	err = hpet_alloc(&hd);
	if (!err)
		return 0;
out:
	// The walk may have failed after the registers were mapped, so the mapping is undone whenever
	// there is one.
	if (hd.hd_address)
		iounmap(hd.hd_address);
	return err;
}

// Refuses removal, because blocks are never taken off the hpets list and open files point into
// them.
static int hpet_acpi_remove(struct acpi_device *, int) { return -EINVAL; }

static const struct acpi_device_id hpet_device_ids[] = {{"PNP0103"}, {""}};

static struct acpi_driver hpet_acpi_driver = {
	.name = "hpet",
	.ids = hpet_device_ids,
	.ops = {.add = hpet_acpi_add, .remove = hpet_acpi_remove},
};

static int __init hpet_dev_init(void)
{
	if (misc_register(&hpet_misc))
		return -ENODEV;
	struct ctl_table_header *sysctl = register_sysctl_table(dev_root); // the limit then stays at its default
	// Without ACPI the platform's own block still serves the device.
	if (acpi_disabled)
		return 0;
	// On failure the sysctl table and the misc device are withdrawn in reverse order, so no device
	// node stays behind.
	if (int err = acpi_bus_register_driver(&hpet_acpi_driver)) {
		if (sysctl)
			unregister_sysctl_table(sysctl);
		(void)misc_deregister(&hpet_misc);
		return err;
	}
	return 0;
}
device_initcall(hpet_dev_init);
