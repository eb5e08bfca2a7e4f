// The system-wide files of the /proc root: small texts made a page at a
// time, and the sequences of the subsystems that own the reports.
#include <quarn/swap.h>
#include <quarn/sysinfo.h>
#include <quarn/blockdev.h>
#include <quarn/genhd.h>
#include <quarn/proc_fs.h>
#include <quarn/hugetlb.h>
#include <quarn/sched_debug.h>
#include <quarn/libfs.h>
#include <quarn/capability.h>
#include <quarn/user_ptr.h>
#include <quarn/syspage.h>
#include <quarn/dma.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/cdev.h>
#include <quarn/file_lock.h>
#include <quarn/fs.h>
#include <quarn/personality.h>
#include <quarn/poll.h>
#include <quarn/syslog.h>
#include <quarn/hrtimer.h>
#include <quarn/init.h>
#include <quarn/super.h>
#include <quarn/ioport.h>
#include <quarn/irq.h>
#include <quarn/jiffies.h>
#include <quarn/kernel_stat.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/pid_namespace.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/seq_file.h>
#include <quarn/sysrq.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/tick.h>
#include <quarn/time.h>
#include <quarn/timer.h>
#include <quarn/utsname.h>
#include <quarn/vmalloc.h>
#include <quarn/vmstat.h>
#include <asm/e820.h>
#include <asm/hw_irq.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <generated/compile.h>
#include "internal.h"


namespace {

// The window every page-made text shares: the part from off, at most
// count bytes, with the end flag once nothing follows.
int proc_calc_metrics(char *page, char **start, loff_t off, int count, int *eof, int len)
{
	// With len 100 and count 50, offset 0 returns 50 bytes without the end flag, and offset 50
	// returns the other 50 with it.
	if (len <= off + count)
		*eof = 1;
	*start = page + off;
	// The subtraction is signed so that an offset beyond the text gives a negative length, which
	// the return turns into 0.
	long n = (long)len - (long)off;
	if (n > count)
		n = count;
	return n < 0 ? 0 : (int)n;
}

// The page is 4096 bytes; every text here is cut to it.
constexpr size_t page_text = 4096;

int loadavg_read_proc(char *page, char **start, loff_t off, int count, int *eof, void *)
{
	// The three change together under the time lock: read them as one.
	unsigned long a, b, c;
	unsigned int seq;
	// A writer that got in during the copy makes read_seqretry true, and the three values are
	// taken again. The loop only copies, so repeating it has no effect on anything else.
	do {
		seq = read_seqbegin(&xtime_lock);
		// The averages are fixed-point numbers with 11 fraction bits, so one hundredth is about 20
		// units and adding 10 rounds to the nearest. A stored 20 becomes 30, and 30 * 100 >> 11
		// prints as 0.01; without the addition it would print as 0.00.
		a = avenrun[0] + 10, b = avenrun[1] + 10, c = avenrun[2] + 10;
	} while (read_seqretry(&xtime_lock, seq));
	auto whole = [](unsigned long x) { return (int)(x >> 11); };
	// The low 11 bits are scaled to hundredths. The largest, 2047, gives 99, so the fraction never
	// needs a third digit.
	auto part = [](unsigned long x) { return (int)(((x & 2047) * 100) >> 11); };
	// The last two fields are running against existing threads, and the last pid handed out in the
	// initial pid namespace, whichever namespace the reader is in.
	int len = scnprintf(page, page_text, "%d.%02d %d.%02d %d.%02d %ld/%d %d\n", whole(a), part(a), whole(b),
			    part(b), whole(c), part(c), (long)nr_running(), nr_threads, init_pid_ns.last_pid);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

int uptime_read_proc(char *page, char **start, loff_t off, int count, int *eof, void *)
{
	struct timespec up;
	ktime_get_ts(&up);
	monotonic_to_bootbased(&up);
	// The boot processor's idle task; jiffies are milliseconds.
	u64 idle_ms = init_task.utime + init_task.stime;
	// Both times are cut to hundredths, not rounded: 250000000 ns prints as .25, and 12345 ms of
	// idle time prints as 12.34.
	int len = scnprintf(page, page_text, "%lu.%02lu %lu.%02lu\n", (unsigned long)up.tv_sec,
			    (unsigned long)(up.tv_nsec / 10000000), (unsigned long)(idle_ms / 1000),
			    (unsigned long)(idle_ms % 1000 / 10));
	return proc_calc_metrics(page, start, off, count, eof, len);
}

// Sizes of the vmalloc areas inside the range and the largest gap.
void vmalloc_figures(unsigned long *used, unsigned long *chunk)
{
	*used = 0;
	*chunk = 0;
	// prev_end is the end of the last area seen, so the distance from it to the next area is a
	// free gap. With areas at offsets 0 to 0x3000 and 0x8000 to 0x9000, the middle gap is 0x5000,
	// and the last one runs from 0x9000 to VMALLOC_END.
	unsigned long prev_end = VMALLOC_START;
	read_lock(&vm_area_list_lock);
	struct vm_struct *v = vm_area_list;
	// With no areas at all the whole range is one gap.
	if (!v) {
		*chunk = VMALLOC_END - VMALLOC_START;
	} else {
		for (; v; v = v->next) {
			unsigned long addr = (unsigned long)v->addr;
			// Areas below the range are skipped, but the first one above it ends the walk. That
			// holds only while the list is sorted by ascending address, and the unsigned gap
			// subtraction below relies on the same order.
			if (addr < VMALLOC_START)
				continue;
			if (addr >= VMALLOC_END)
				break;
			*used += v->size;
			if (addr - prev_end > *chunk)
				*chunk = addr - prev_end;
			prev_end = addr + v->size;
		}
		// The space after the last area belongs to no later area, so it has to be compared
		// separately.
		if (VMALLOC_END - prev_end > *chunk)
			*chunk = VMALLOC_END - prev_end;
	}
	read_unlock(&vm_area_list_lock);
}

// With 4096-byte pages the shift is 2, so 3 pages print as 12 kB.
unsigned long kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }
unsigned long state(enum zone_stat_item item) { return global_page_state(item); }

int meminfo_read_proc(char *page, char **start, loff_t off, int count, int *eof, void *)
{
	unsigned long used, chunk;
	vmalloc_figures(&used, &chunk);
	unsigned long total = totalram_pages;
	// The counter is read as signed, and the report shows a negative value as 0 instead of a huge
	// unsigned number.
	long committed = (long)atomic64_read(&vm_committed_space);
	struct sysinfo swap = {};
	swap_info_totals(&swap);
	unsigned long swapped = swap_cache_pages(), files = state(NR_FILE_PAGES), buffers = blockdev_page_total();
	// The block devices' pages are file pages too, shown as Buffers. The
	// counters are summed apart: keep the difference from wrapping.
	unsigned long cached = files > swapped + buffers ? files - swapped - buffers : 0;
	// The arguments must stay in the order of the labels. Most figures are pages and go through
	// kb(), while the vmalloc ones are bytes and are shifted by 10. CommitLimit is the given
	// percentage of non-hugetlb memory plus all swap: 1000000 pages without huge pages, a ratio of
	// 50 and 200000 swap pages give 700000 pages, or 2800000 kB with 4096-byte pages.
	int len = scnprintf(page, page_text,
			    "MemTotal:     %8lu kB\nMemFree:      %8lu kB\nBuffers:      %8lu kB\n"
			    "Cached:       %8lu kB\nSwapCached:   %8lu kB\nActive:       %8lu kB\n"
			    "Inactive:     %8lu kB\nSwapTotal:    %8lu kB\nSwapFree:     %8lu kB\n"
			    "Dirty:        %8lu kB\nWriteback:    %8lu kB\nAnonPages:    %8lu kB\n"
			    "Mapped:       %8lu kB\nSlab:         %8lu kB\nSReclaimable: %8lu kB\n"
			    "SUnreclaim:   %8lu kB\nPageTables:   %8lu kB\nNFS_Unstable: %8lu kB\n"
			    "Bounce:       %8lu kB\nWritebackTmp: %8lu kB\nCommitLimit:  %8lu kB\n"
			    "Committed_AS: %8lu kB\nVmallocTotal: %8lu kB\nVmallocUsed:  %8lu kB\n"
			    "VmallocChunk: %8lu kB\n",
			    kb(total), kb(state(NR_FREE_PAGES)), kb(buffers), kb(cached),
			    kb(swapped), kb(state(NR_ACTIVE)), kb(state(NR_INACTIVE)), kb(swap.totalswap), kb(swap.freeswap),
			    kb(state(NR_FILE_DIRTY)),
			    kb(state(NR_WRITEBACK)), kb(state(NR_ANON_PAGES)), kb(state(NR_FILE_MAPPED)),
			    kb(state(NR_SLAB_RECLAIMABLE) + state(NR_SLAB_UNRECLAIMABLE)),
			    kb(state(NR_SLAB_RECLAIMABLE)), kb(state(NR_SLAB_UNRECLAIMABLE)),
			    kb(state(NR_PAGETABLE)), kb(state(NR_UNSTABLE_NFS)), kb(state(NR_BOUNCE)),
			    kb(state(NR_WRITEBACK_TEMP)), kb((total - hugetlb_total_page_count()) * (unsigned long)overcommit_ratio / 100 + swap.totalswap),
			    kb(committed < 0 ? 0ul : (unsigned long)committed), (VMALLOC_END - VMALLOC_START) >> 10,
			    used >> 10, chunk >> 10);
	// scnprintf returns the characters stored without the terminating NUL, so page + len is that
	// NUL and the added lines continue the text without a break.
	len += hugetlb_meminfo_lines(page + len);
	len += directmap_meminfo_lines(page + len);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

int version_read_proc(char *page, char **start, loff_t off, int count, int *eof, void *)
{
	struct new_utsname *u = utsname();
	// The builder, host and compiler strings are joined into the format at compile time; only the
	// three names from utsname() are filled in on each read.
	int len = scnprintf(page, page_text, "%s version %s (" QUARN_COMPILE_BY "@" QUARN_COMPILE_HOST
					     ") (" QUARN_COMPILER ") %s\n",
			    u->sysname, u->release, u->version);
	return proc_calc_metrics(page, start, off, count, eof, len);
}

int cmdline_read_proc(char *page, char **start, loff_t off, int count, int *eof, void *)
{
	// Without a saved command line the file is a single newline.
	int len = scnprintf(page, page_text, "%s\n", saved_cmdline ? saved_cmdline : "");
	return proc_calc_metrics(page, start, off, count, eof, len);
}

int cpuinfo_open(struct inode *, struct file *file) { return seq_open(file, &cpuinfo_op); }

// The sequence's private pointer names the tree the file shows.
int ioresources_open(struct file *file, struct resource *root)
{
	// seq_open puts the new seq_file in private_data, so the root can be stored only after it has
	// succeeded.
	int err = seq_open(file, &resource_op);
	if (!err)
		static_cast<struct seq_file *>(file->private_data)->priv = root;
	return err;
}
int ioports_open(struct inode *, struct file *file) { return ioresources_open(file, &ioport_resource); }
int iomem_open(struct inode *, struct file *file) { return ioresources_open(file, &iomem_resource); }

// /proc/vmstat: the zone counters, then the event counters, one per line.
constexpr int vmstat_lines = (int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_EVENT_ITEMS;

// Takes a snapshot of all counters into a buffer that next and show index and stop frees. The
// sequence is started again for each further read, so a report read in several pieces can mix
// snapshots.
void *vmstat_start(struct seq_file *m, s64 *pos)
{
	// Past the last line nothing is allocated. The stop that follows finds the null pointer left
	// by the previous stop, and freeing null does nothing.
	if (*pos < 0 || *pos >= vmstat_lines)
		return nullptr;
	auto *v = static_cast<unsigned long *>(kmalloc(vmstat_lines * sizeof(unsigned long), GFP_KERNEL));
	// Stored before the check, so that after a failed allocation stop sees null and not a stale
	// pointer.
	m->priv = v;
	if (!v)
		return ERR_PTR(-ENOMEM);
	for (int i = 0; i < (int)NR_VM_ZONE_STAT_ITEMS; i++)
		v[i] = global_page_state((enum zone_stat_item)i);
	// The event counters follow the zone counters directly, in the order vmstat_text names them.
	unsigned long *ev = v + NR_VM_ZONE_STAT_ITEMS;
	all_vm_events(ev);
	// Block I/O counts 512-byte sectors; the file shows KiB.
	ev[PGPGIN] /= 2;
	// Two 512-byte sectors make one KiB, so 7 sectors show as 3.
	ev[PGPGOUT] /= 2;
	return v + *pos;
}

void *vmstat_next(struct seq_file *m, void *arg, s64 *pos)
{
	(*pos)++;
	// At the end the position stays at vmstat_lines, so a later start finds it out of range and
	// ends the file.
	if (*pos >= vmstat_lines)
		return nullptr;
	return static_cast<unsigned long *>(m->priv) + *pos;
}

int vmstat_show(struct seq_file *m, void *arg)
{
	auto *l = static_cast<unsigned long *>(arg);
	// The distance from the start of the snapshot is the line number, which also picks the name. A
	// counter added to either enum therefore needs its name at the same place in vmstat_text.
	long off = l - static_cast<unsigned long *>(m->priv);
	seq_printf(m, "%s %lu\n", vmstat_text[off], *l);
	return 0;
}

void vmstat_stop(struct seq_file *m, void *arg)
{
	// Clearing the pointer after freeing keeps a later stop, whose start allocated nothing, from
	// freeing the buffer twice.
	kfree(m->priv);
	m->priv = nullptr;
}

const struct seq_operations vmstat_op = {
	.start = vmstat_start,
	.stop = vmstat_stop,
	.next = vmstat_next,
	.show = vmstat_show,
};

int vmstat_open(struct inode *, struct file *file) { return seq_open(file, &vmstat_op); }

// /proc/vmallocinfo: the areas by address, under the list's lock.
void *vmalloc_start(struct seq_file *m, s64 *pos)
{
	// The lock is taken even when the list turns out empty or the position lies past its end,
	// because seq_file calls stop after a null start too and stop always unlocks.
	read_lock(&vm_area_list_lock);
	struct vm_struct *v = vm_area_list;
	// The position is a plain count of areas. If areas come or go between two reads, the walk
	// resumes at the same count, which may then be another area.
	for (s64 n = *pos; v && n > 0; n--)
		v = v->next;
	return v;
}

void *vmalloc_next(struct seq_file *m, void *p, s64 *pos)
{
	// The pointer stays valid because the lock taken in start is held until stop.
	++*pos;
	return static_cast<struct vm_struct *>(p)->next;
}

void vmalloc_stop(struct seq_file *m, void *p) { read_unlock(&vm_area_list_lock); }

int vmalloc_show(struct seq_file *m, void *p)
{
	char line[512];
	vmallocinfo_show_line(static_cast<struct vm_struct *>(p), line, sizeof(line));
	seq_puts(m, line); // a line too long marks the buffer full: shown again
	return 0;
}

const struct seq_operations vmalloc_op = {
	.start = vmalloc_start,
	.stop = vmalloc_stop,
	.next = vmalloc_next,
	.show = vmalloc_show,
};

int vmallocinfo_open(struct inode *, struct file *file) { return seq_open(file, &vmalloc_op); }

int timer_list_single_show(struct seq_file *m, void *) { return timer_list_show(m); }
int timer_list_open(struct inode *, struct file *file) { return single_open(file, timer_list_single_show, nullptr); }

int timer_stats_single_show(struct seq_file *m, void *) { return timer_stats_show(m); }
int timer_stats_open(struct inode *, struct file *file)
{
	return single_open(file, timer_stats_single_show, nullptr);
}
// The position is passed by value, so a write here leaves the file's own position where it was.
ssize_t timer_stats_file_write(struct file *, const char *buf, size_t count, loff_t *pos)
{
	return timer_stats_write(buf, count, *pos);
}

// /proc/kmsg: the log's reader; opening and closing announce it.
int kmsg_open(struct inode *, struct file *) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0); }
int kmsg_release(struct inode *, struct file *)
{
	(void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0); // closing cannot fail
	return 0;
}
ssize_t kmsg_read(struct file *file, char *buf, size_t count, loff_t *)
{
	// Without this test a non-blocking reader would wait in the read below for the next message.
	if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0))
		return -EAGAIN;
	// do_syslog takes an int length. A larger count is cut to the largest int, since the cast
	// could otherwise make it negative.
	return do_syslog(SYSLOG_ACTION_READ, buf, count > 0x7fffffff ? 0x7fffffff : (int)count);
}
unsigned int kmsg_poll(struct file *file, struct poll_table_struct *wait)
{
	// The caller is put on the wait queue before the log is checked, so a message that arrives
	// between the two steps still wakes it.
	poll_wait(file, &syslog_wait, wait);
	// Only a positive size reports readable; zero and an error code both give no events.
	return do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0) > 0 ? POLLIN | POLLRDNORM : 0;
}
constexpr struct file_operations proc_kmsg_operations = {
	.read = kmsg_read,
	.poll = kmsg_poll,
	.open = kmsg_open,
	.release = kmsg_release,
};

// /proc/kpagecount and /proc/kpageflags: one little-endian 64-bit entry
// per page frame, read in whole entries.
u64 kpage_count_of(struct page *page) { return (u64)page_mapcount(page); }
u64 kpage_flags_of(struct page *page)
{
	// The flags are read once, so all the bits of an entry come from the same moment even if the
	// page changes meanwhile.
	const unsigned long f = page->flags;
	// The low eight bits are passed on in place, so the file's layout depends on the order of
	// those page flags. The next three are moved from wherever the kernel keeps them to bits 8, 9
	// and 10.
	u64 v = f & 0xff; // locked, error, referenced, up-to-date, dirty, lru, active, slab
	if (f & (1ul << PG_writeback))
		v |= 1u << 8;
	if (f & (1ul << PG_reclaim))
		v |= 1u << 9;
	if (f & (1ul << PG_buddy))
		v |= 1u << 10;
	return v;
}

// Serves both files; entry turns a page into its 64-bit value. The offset is the frame number
// times 8, so frame 256 is at offset 2048.
ssize_t kpage_read(char *buf, size_t count, loff_t *ppos, u64 (*entry)(struct page *))
{
	const u64 end = (u64)mapped_end_pfn * 8;
	const u64 pos = (u64)*ppos;
	if (*ppos < 0 || pos % 8)
		return -EINVAL;
	// A position at or past the end gives 0 bytes, the normal end of file, and not an error.
	u64 n = pos < end ? end - pos : 0;
	if (n > count)
		n = count;
	// The check comes after the cut to the file's end. A request for 100 bytes succeeds with 40
	// when only 40 are left, but is refused when more than 100 remain.
	if (n % 8)
		return -EINVAL;
	user_out<u64> out(reinterpret_cast<u64 *>(buf));
	const unsigned long first = (unsigned long)(pos / 8);
	for (unsigned long i = 0; i < n / 8; i++) {
		const unsigned long pfn = first + i;
		// Frames without a page structure read as 0 instead of being skipped, which keeps each
		// entry at the offset of its frame number.
		const u64 v = pfn_valid(pfn) ? entry(pfn_to_page(pfn)) : 0;
		// On a fault the position moves past the i entries already delivered, although the call
		// itself reports only the error.
		if (copy_to(out.at(i), &v)) {
			*ppos += (loff_t)(i * 8);
			return -EFAULT;
		}
	}
	*ppos += (loff_t)n;
	return (ssize_t)n;
}

ssize_t kpagecount_read(struct file *, char *buf, size_t count, loff_t *ppos)
{
	return kpage_read(buf, count, ppos, kpage_count_of);
}
ssize_t kpageflags_read(struct file *, char *buf, size_t count, loff_t *ppos)
{
	return kpage_read(buf, count, ppos, kpage_flags_of);
}
constexpr struct file_operations proc_kpagecount_operations = {.llseek = default_llseek, .read = kpagecount_read};
constexpr struct file_operations proc_kpageflags_operations = {.llseek = default_llseek, .read = kpageflags_read};

// /proc/exiting_bays: the system page's bay byte.
ssize_t exiting_bays_read(struct file *, char *buf, size_t count, loff_t *ppos)
{
	// A byte takes at most three digits, so with the newline and the NUL five of the eight
	// characters are used.
	char text[8];
	int len = scnprintf(text, sizeof(text), "%u\n", syspage ? (unsigned int)syspage[SYSPAGE_OFF_EXITING_BAYS] : 0u);
	return simple_read_from_buffer(buf, count, ppos, text, (size_t)len);
}
ssize_t exiting_bays_write(struct file *, const char *buf, size_t count, loff_t *)
{
	// The capability is checked on each write, in addition to the file's mode.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// One byte more than the 20 that can be copied, and all zero, so the parser always meets a
	// NUL.
	char text[21] = {};
	size_t n = count < 20 ? count : 20;
	if (copy_from(text, user_in<char>(buf), n))
		return -EFAULT;
	char *end;
	// Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0: 16, 0x10 and 020 are
	// the same value.
	long v = simple_strtol(text, &end, 0);
	size_t used = (size_t)(end - text);
	// A newline right after the number counts as consumed, so that writing "3\n" returns 2 and the
	// writer does not send the newline again by itself.
	if (used && used < n && *end == '\n')
		used++;
	syspage_flags_update(used ? (unsigned long)v : 0);
	return used ? (ssize_t)used : -EIO;
}
constexpr struct file_operations proc_exiting_bays_operations = {.read = exiting_bays_read, .write = exiting_bays_write};

// /proc/devices: character majors at positions 0 to 254, block majors at
// 255 to 509.
constexpr s64 devices_positions = 510;
// The position itself is the iterator: start and next return its address, and show reads the
// number through it. Nothing is allocated or locked, so stop has nothing to do.
void *devinfo_start(struct seq_file *, s64 *pos) { return *pos >= 0 && *pos < devices_positions ? pos : nullptr; }
void *devinfo_next(struct seq_file *, void *v, s64 *pos)
{
	++*pos;
	return *pos < devices_positions ? pos : nullptr;
}
void devinfo_stop(struct seq_file *, void *) {}
int devinfo_show(struct seq_file *f, void *v)
{
	s64 i = *static_cast<s64 *>(v);
	// Position 8 is character major 8 and position 263 is block major 8. Each heading is printed
	// together with major 0 of its half, so it appears once and even when no driver is listed.
	if (i < 255) {
		if (i == 0)
			seq_printf(f, "Character devices:\n");
		chrdev_list_show(f, (long)i);
	} else {
		if (i == 255)
			seq_printf(f, "\nBlock devices:\n");
		blkdev_major_show(f, (long)(i - 255));
	}
	return 0;
}
const struct seq_operations devinfo_op = {
	.start = devinfo_start,
	.stop = devinfo_stop,
	.next = devinfo_next,
	.show = devinfo_show,
};
int devices_open(struct inode *, struct file *file) { return seq_open(file, &devinfo_op); }
int locks_open(struct inode *, struct file *file) { return seq_open(file, &locks_seq_operations); }
int execdomains_open(struct inode *, struct file *file) { return single_open(file, execdomains_proc_show, nullptr); }

// /proc/stat: processor times in clock ticks, interrupt counts, and the
// scheduler's totals.
void add_usage(struct cpu_usage_stat *sum, const struct cpu_usage_stat *c)
{
	sum->user += c->user;
	sum->nice += c->nice;
	sum->system += c->system;
	sum->idle += c->idle;
	sum->iowait += c->iowait;
	sum->irq += c->irq;
	sum->softirq += c->softirq;
	sum->steal += c->steal;
	sum->guest += c->guest;
}

void show_usage(struct seq_file *p, const char *label, const struct cpu_usage_stat *c)
{
	// The stored times are in jiffies, while the file's readers expect clock ticks.
	auto t = [](u64 j) { return (unsigned long long)jiffies_64_to_clock_t(j); };
	seq_printf(p, "%s %llu %llu %llu %llu %llu %llu %llu %llu %llu\n", label, t(c->user), t(c->nice),
		   t(c->system), t(c->idle), t(c->iowait), t(c->irq), t(c->softirq), t(c->steal), t(c->guest));
}

// seq_file runs this again with a larger buffer when the text did not fit, so it must start its
// sums afresh and change nothing outside itself.
int show_stat(struct seq_file *p, void *)
{
	// Zeroed because the counts of the processors are added up in it.
	auto *per_irq = static_cast<u64 *>(kzalloc(NR_IRQS * sizeof(u64), GFP_KERNEL));
	if (!per_irq)
		return -ENOMEM;
	struct timespec boottime;
	getboottime(&boottime);
	struct cpu_usage_stat sum = {};
	u64 sum_irqs = 0;
	int cpu;
	// The totals cover every possible processor, so they do not drop when one goes offline. The
	// lines below list only the online ones and may therefore add up to less.
	for_each_possible_cpu(cpu) {
		const struct kernel_stat &ks = kstat_cpu(cpu);
		add_usage(&sum, &ks.cpustat);
		for (unsigned int j = 0; j < NR_IRQS; j++) {
			unsigned int n = ks.irqs[j];
			per_irq[j] += n;
			sum_irqs += n;
		}
		// These counts belong to no interrupt number. They enter the total alone, so the first
		// figure of the intr line can exceed the sum of the figures after it.
		sum_irqs += arch_irq_stat_cpu((unsigned int)cpu);
	}
	sum_irqs += arch_irq_stat();
	// The space in the label, with the one in the format, leaves two spaces after cpu on the
	// summary line.
	show_usage(p, "cpu ", &sum);
	for_each_online_cpu(cpu) {
		char label[16];
		// The prefix, ten digits and the NUL take 14 bytes, so any processor number fits.
		snprintf(label, sizeof(label), "cpu%d", cpu);
		show_usage(p, label, &kstat_cpu(cpu).cpustat);
	}
	seq_printf(p, "intr %llu", (unsigned long long)sum_irqs);
	for (unsigned int j = 0; j < NR_IRQS; j++)
		seq_printf(p, " %u", (unsigned int)per_irq[j]);
	seq_printf(p, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
		   nr_context_switches(), (unsigned long)boottime.tv_sec, total_forks, nr_running(), nr_iowait());
	kfree(per_irq);
	return 0;
}
// Sized for the processors at once, so a read renders the text in one go.
int stat_open(struct inode *, struct file *file)
{
	// One page, plus one for each full 32 possible processors: 64 processors give 3 pages, or
	// 12288 bytes with 4096-byte pages. The size is capped at 128 KiB.
	size_t size = PAGE_SIZE * (1 + (size_t)num_possible_cpus() / 32);
	if (size > 128 * 1024)
		size = 128 * 1024;
	char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	// On failure there is no seq_file to own the buffer, so it is freed here.
	if (int err = single_open(file, show_stat, nullptr); err) {
		kfree(buf);
		return err;
	}
	auto *m = static_cast<struct seq_file *>(file->private_data);
	// From here the seq_file owns the buffer and frees it on release, which is why it comes from
	// kmalloc. Buffer and size must be set together, before the first read, or seq_read would
	// allocate its own.
	m->buf = buf;
	m->size = size;
	return 0;
}

// /proc/buddyinfo: each populated zone's free blocks per order.
int show_buddyinfo(struct seq_file *m, void *)
{
	for_each_zone(zone) {
		if (!populated_zone(zone))
			continue;
		unsigned long flags;
		// The lock keeps the counts of all orders consistent with each other. Printing under it is
		// possible because seq_printf only fills the buffer and does not sleep.
		spin_lock_irqsave(&zone->lock, flags);
		seq_printf(m, "Node %d, zone %8s ", contig_page_data.node_id, zone_names[zone_idx(zone)]);
		// The columns count blocks, not pages: a 3 in the column of order 2 stands for 12 free
		// pages.
		for (int order = 0; order < MAX_ORDER; order++)
			seq_printf(m, "%6lu ", zone->free_blocks[order].block_count);
		spin_unlock_irqrestore(&zone->lock, flags);
		seq_putc(m, '\n');
	}
	return 0;
}
int buddyinfo_open(struct inode *, struct file *file) { return single_open(file, show_buddyinfo, nullptr); }

unsigned long zone_counter(struct zone *zone, int item)
{
	// The counter is signed and is shown as 0 when negative; cast directly, -1 would print as
	// 18446744073709551615.
	long v = (long)atomic64_read(&zone->vm_stat[item]);
	return v < 0 ? 0 : (unsigned long)v;
}

// /proc/zoneinfo: each populated zone's counters, limits and per-CPU lists.
int zoneinfo_show(struct seq_file *m, void *)
{
	for_each_zone(zone) {
		if (!populated_zone(zone))
			continue;
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		seq_printf(m, "Node %d, zone %8s", contig_page_data.node_id, zone_names[zone_idx(zone)]);
		seq_printf(m,
			   "\n  pages free     %lu\n        min      %lu\n        low      %lu\n        high     %lu"
			   "\n        scanned  %lu (a: %lu i: %lu)\n        spanned  %lu\n        present  %lu",
			   zone_counter(zone, NR_FREE_PAGES), zone->watermark_min, zone->watermark_low,
			   zone->watermark_high, zone->pages_scanned, zone->scan_credit_active, zone->scan_credit_inactive,
			   zone->spanned, zone->present);
		// The zone counters' names are the first entries of vmstat_text, so the same index serves
		// for both the name and the value.
		for (int i = 0; i < (int)NR_VM_ZONE_STAT_ITEMS; i++)
			seq_printf(m, "\n    %-12s %lu", vmstat_text[i], zone_counter(zone, i));
		// The first value is printed outside the loop so that commas appear only between values.
		seq_printf(m, "\n        protection: (%lu", zone->lowmem_reserve[0]);
		for (int i = 1; i < MAX_NR_ZONES; i++)
			seq_printf(m, ", %lu", zone->lowmem_reserve[i]);
		seq_printf(m, ")\n  pagesets");
		int cpu;
		for_each_online_cpu(cpu) {
			const struct per_cpu_pageset *ps = &zone->pageset[cpu];
			seq_printf(m, "\n    cpu: %i\n              count: %i\n              high:  %i\n              batch: %i",
				   cpu, ps->pcp.count, ps->pcp.high, ps->pcp.batch);
			seq_printf(m, "\n  vm stats threshold: %d", ps->stat_threshold);
		}
		// Only bit 0 of the zone's flags goes into all_unreclaimable.
		seq_printf(m, "\n  all_unreclaimable: %u\n  prev_priority:     %i\n  start_pfn:         %lu",
			   (unsigned int)(zone->flags & 1), zone->last_scan_priority, zone->start_pfn);
		spin_unlock_irqrestore(&zone->lock, flags);
		seq_putc(m, '\n');
	}
	return 0;
}
int zoneinfo_open(struct inode *, struct file *file) { return single_open(file, zoneinfo_show, nullptr); }

// /proc/pagetypeinfo: free blocks per migrate type and order, then the
// page blocks of each type.
int pagetypeinfo_show_text(struct seq_file *m, void *)
{
	const int node = contig_page_data.node_id;
	// The names of the migrate types come after all zone and event names in vmstat_text. Adding a
	// counter without its name would shift every type name here.
	const char *const *type_names = vmstat_text + NR_VM_ZONE_STAT_ITEMS + NR_VM_EVENT_ITEMS;
	seq_printf(m, "Page block order: %d\n", pageblock_order);
	seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
	seq_putc(m, '\n');
	seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
	for (int order = 0; order < MAX_ORDER; order++)
		seq_printf(m, "%6d ", order);
	seq_putc(m, '\n');
	for_each_zone(zone) {
		if (!populated_zone(zone))
			continue;
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		for (int type = 0; type < MIGRATE_TYPES; type++) {
			seq_printf(m, "Node %4d, zone %8s, type %12s ", node, zone_names[zone_idx(zone)], type_names[type]);
			for (int order = 0; order < MAX_ORDER; order++) {
				unsigned long n = 0;
				struct list_head *pos;
				// block_count covers a whole order, so the share of each type has to be counted by
				// walking its list. This runs with the zone lock held and interrupts off, and
				// takes longer the more free blocks there are.
				list_for_each(pos, &zone->free_blocks[order].lists[type])
					n++;
				seq_printf(m, "%6lu ", n);
			}
			seq_putc(m, '\n');
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	seq_printf(m, "\n%-23s", "Number of blocks type ");
	for (int type = 0; type < MIGRATE_TYPES; type++)
		seq_printf(m, "%12s ", type_names[type]);
	seq_putc(m, '\n');
	for_each_zone(zone) {
		if (!populated_zone(zone))
			continue;
		unsigned long count[MIGRATE_TYPES] = {};
		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		// One step per page block, so a zone of 2048 pages with blocks of 512 needs four lookups.
		// A block whose first frame is not valid is left out.
		for (unsigned long pfn = zone->start_pfn; pfn < zone->start_pfn + zone->spanned; pfn += pageblock_nr_pages) {
			if (!pfn_valid(pfn))
				continue;
			int type = get_pageblock_migratetype(pfn_to_page(pfn));
			// The type is used as an array index, so a value outside the table is dropped rather
			// than counted.
			if (type >= 0 && type < MIGRATE_TYPES)
				count[type]++;
		}
		spin_unlock_irqrestore(&zone->lock, flags);
		// The counts are now in a local array, so the lock is no longer needed for printing.
		seq_printf(m, "Node %d, zone %8s ", node, zone_names[zone_idx(zone)]);
		for (int type = 0; type < MIGRATE_TYPES; type++)
			seq_printf(m, "%12lu ", count[type]);
		seq_putc(m, '\n');
	}
	return 0;
}
int pagetypeinfo_open(struct inode *, struct file *file)
{
	return single_open(file, pagetypeinfo_show_text, nullptr);
}

int dma_open(struct inode *, struct file *file) { return single_open(file, proc_dma_show, nullptr); }

int schedstat_open(struct inode *, struct file *file) { return single_open(file, show_schedstat, nullptr); }

int interrupts_open(struct inode *, struct file *file) { return seq_open(file, &interrupts_op); }

int slabinfo_open(struct inode *, struct file *file) { return seq_open(file, &slabinfo_op); }
ssize_t slabinfo_file_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	return slabinfo_write(file, buf, count, pos);
}

// The operations of a sequence file with its own open (and write).
constexpr struct file_operations seq_file_ops(int (*open)(struct inode *, struct file *),
					      int (*release)(struct inode *, struct file *) = seq_release,
					      ssize_t (*write)(struct file *, const char *, size_t, loff_t *) = nullptr)
{
	// The release function must match the open function: single_open allocates a small operations
	// table that single_release frees and seq_release would leak. Files opened with seq_open use
	// the default. A null write leaves the file without a write operation.
	return {.llseek = seq_lseek, .read = seq_read, .write = write, .open = open, .release = release};
}

constexpr struct file_operations proc_cpuinfo_operations = seq_file_ops(cpuinfo_open);
constexpr struct file_operations proc_ioports_operations = seq_file_ops(ioports_open);
constexpr struct file_operations proc_iomem_operations = seq_file_ops(iomem_open);
constexpr struct file_operations proc_vmstat_operations = seq_file_ops(vmstat_open);
constexpr struct file_operations proc_vmallocinfo_operations = seq_file_ops(vmallocinfo_open);
constexpr struct file_operations proc_timer_list_operations = seq_file_ops(timer_list_open, single_release);
constexpr struct file_operations proc_timer_stats_operations =
	seq_file_ops(timer_stats_open, single_release, timer_stats_file_write);
constexpr struct file_operations proc_schedstat_operations = seq_file_ops(schedstat_open, single_release);
constexpr struct file_operations proc_interrupts_operations = seq_file_ops(interrupts_open);
constexpr struct file_operations proc_slabinfo_operations =
	seq_file_ops(slabinfo_open, seq_release, slabinfo_file_write);
constexpr struct file_operations proc_dma_operations = seq_file_ops(dma_open, single_release);
constexpr struct file_operations proc_stat_operations = seq_file_ops(stat_open, single_release);
constexpr struct file_operations proc_buddyinfo_operations = seq_file_ops(buddyinfo_open, single_release);
int sched_debug_open(struct inode *, struct file *file) { return single_open(file, sched_debug_show, nullptr); }
constexpr struct file_operations proc_sched_debug_operations = seq_file_ops(sched_debug_open, single_release);
constexpr struct file_operations proc_zoneinfo_operations = seq_file_ops(zoneinfo_open, single_release);
constexpr struct file_operations proc_pagetypeinfo_operations = seq_file_ops(pagetypeinfo_open, single_release);
constexpr struct file_operations proc_devices_operations = seq_file_ops(devices_open);
constexpr struct file_operations proc_locks_operations = seq_file_ops(locks_open);
constexpr struct file_operations proc_execdomains_operations = seq_file_ops(execdomains_open, single_release);

// A file whose whole text is made in one page by a read function; proc_calc_metrics cuts out the
// part asked for.
struct read_entry {
	const char *name;
	read_proc_t *read;
};

const struct read_entry read_entries[] = {
	{"loadavg", loadavg_read_proc}, {"uptime", uptime_read_proc},	  {"meminfo", meminfo_read_proc},
	{"version", version_read_proc}, {"filesystems", proc_filesystems_read}, {"cmdline", cmdline_read_proc},
};

// A file that brings its own operations, together with its permission bits.
struct seq_entry {
	const char *name;
	unsigned int mode;
	const struct file_operations *fops;
};

// Not every entry is a sequence: kmsg, the two kpage files and exiting_bays have their own read
// functions. The log, the vmalloc areas and the page frame files are readable by their owner only.
const struct seq_entry seq_entries[] = {
	{"execdomains", 0444, &proc_execdomains_operations}, {"kmsg", 0400, &proc_kmsg_operations},
	{"locks", 0444, &proc_locks_operations},	{"devices", 0444, &proc_devices_operations},
	{"cpuinfo", 0444, &proc_cpuinfo_operations},	{"stat", 0444, &proc_stat_operations},	{"interrupts", 0444, &proc_interrupts_operations},
	{"slabinfo", 0644, &proc_slabinfo_operations},	{"schedstat", 0444, &proc_schedstat_operations},	{"vmallocinfo", 0400, &proc_vmallocinfo_operations},
	{"buddyinfo", 0444, &proc_buddyinfo_operations},	{"vmstat", 0444, &proc_vmstat_operations},	{"ioports", 0444, &proc_ioports_operations},
	{"iomem", 0444, &proc_iomem_operations},	{"dma", 0444, &proc_dma_operations},
	{"timer_list", 0444, &proc_timer_list_operations}, {"timer_stats", 0644, &proc_timer_stats_operations},
	{"kpagecount", 0400, &proc_kpagecount_operations}, {"kpageflags", 0400, &proc_kpageflags_operations},
	{"exiting_bays", 0644, &proc_exiting_bays_operations},
	{"zoneinfo", 0444, &proc_zoneinfo_operations}, {"pagetypeinfo", 0444, &proc_pagetypeinfo_operations},
	{"sched_debug", 0644, &proc_sched_debug_operations},
};

} // namespace

// A failed creation leaves that file out and the others in place.
// The trigger's writer keeps its position as long long.
static ssize_t sysrq_trigger_proc_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	// loff_t and long long may be distinct types, so the position goes through a local variable
	// instead of a pointer cast. It is copied back whatever the writer returns.
	long long pos = *ppos;
	ssize_t ret = sysrq_trigger_write(file, buf, count, &pos);
	*ppos = (loff_t)pos;
	return ret;
}

static const struct file_operations proc_sysrq_trigger_operations = {
	.write = sysrq_trigger_proc_write,
};

// Creates the files from the two tables, then those that need something more. kcore is outside the
// tables because its entry is needed to set a first size; read_kcore replaces that size with the
// computed one on each read.
extern "C" void proc_misc_setup(void)
{
	for (const auto &e : read_entries)
		if (!create_proc_read_entry(e.name, 0, nullptr, e.read, nullptr))
			printk(KERN_ERR "proc: no /proc/%s\n", e.name);
	// The link goes through self, so each reader is led to the mounts of its own process.
	if (!proc_symlink("mounts", nullptr, "self/mounts"))
		printk(KERN_ERR "proc: no /proc/mounts\n");
	for (const auto &e : seq_entries)
		if (!proc_create(e.name, e.mode, nullptr, e.fops))
			printk(KERN_ERR "proc: no /proc/%s\n", e.name);
	// Only the owner may write, and nobody is given read permission, as the file has no read
	// operation.
	if (!proc_create("sysrq-trigger", S_IWUSR, nullptr, &proc_sysrq_trigger_operations))
		printk(KERN_ERR "proc: no /proc/sysrq-trigger\n");
	// The direct mapping starts at PAGE_OFFSET, so its length is its end;
	// the page more is the header.
	if (struct proc_dir_entry *kcore = proc_create("kcore", 0400, nullptr, &proc_kcore_operations))
		kcore->size = (loff_t)(mapped_end_pfn << PAGE_SHIFT) + PAGE_SIZE;
	else
		printk(KERN_ERR "proc: no /proc/kcore\n");
}
