// The system files of the /proc root on a case's own /proc, by name: their
// texts, their writes, and reads in pieces of every size.
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/vmalloc.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/syspage.h>
#include <quarn/vmstat.h>
#include <quarn/delay.h>
#include <quarn/sched.h>
#include <asm/e820.h>
#include "ktest_proc_env.h"

namespace {

// Mounts /proc on a tree private to the case, then opens the files by path and reads or writes
// them through the VFS calls. Texts are checked by their start and by pieces they hold, and some
// numbers against live kernel state such as the event counters, the current task or a page just
// allocated. Texts that get searched as strings are read with one byte less than the buffer holds,
// so that a terminator fits behind them. The cases work on the running kernel, so the one that
// changes the bay byte puts it back at its end.
constexpr size_t text_cap = 16384;

// Every piece size from 1 to the length + 1 gives the bytes of one read.
void every_size_gives_the_same_bytes(struct ktest *t)
{
	proc_mounted_tree e(t, "proc_files_cases");
	if (!e.ok)
		return;
	// Every path is reopened once per piece size, so the comparison depends on texts that stay the
	// same from one open to the next. A file of running counters would differ without any fault in
	// the piecewise read.
	static const char *const paths[] = {"/proc/version", "/proc/cmdline", "/proc/cpuinfo", "/proc/ioports",
					    "/proc/iomem"};
	char *whole = static_cast<char *>(kmalloc(text_cap, GFP_KERNEL));
	char *pieces = static_cast<char *>(kmalloc(text_cap, GFP_KERNEL));
	KEXPECT(t, whole && pieces);
	for (const char *path : paths) {
		if (!whole || !pieces)
			break;
		long len = proc_read_whole(path, whole, text_cap, text_cap);
		// The reader stops when the buffer is full, so a length equal to text_cap may be a cut
		// text and is reported like an empty one.
		if (len <= 0 || len >= (long)text_cap) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", path, len);
			continue;
		}
		// A text of 3 bytes is read with sizes 1, 2, 3 and 4. Size 3 takes it all in one call and
		// needs a second call to see the end; size 4 asks for more than there is and must still
		// get 3.
		for (long size = 1; size <= len + 1; size++) {
			long got = proc_read_whole(path, pieces, text_cap, (size_t)size);
			if (got != len || memcmp(whole, pieces, (size_t)len)) {
				ktest_fail(t, __FILE__, __LINE__, "%s in pieces of %ld: %ld bytes, want %ld", path,
					   size, got, len);
				// One wrong size is enough to report a path; going on could print a line for
				// thousands of sizes.
				break;
			}
		}
	}
	kfree(whole);
	kfree(pieces);
}

// A row with both texts null, such as /proc/timer_list, asks just for a read of at least one byte.
// A path may have several rows, since a row has room for one inner text; the file is read anew for
// each.
struct text_case {
	const char *path;
	const char *starts; // the text's start, or null
	const char *holds;  // somewhere in the text, or null
};

// A newline at the front of an inner text ties it to the start of a line, so "\nkmalloc-64 "
// cannot match in the middle of another cache's line. Such a text cannot match on the file's first
// line.
const text_case text_cases[] = {
	{"/proc/version", "Quarn version ", " (gcc version "},
	{"/proc/ioports", "0000-001f : dma1\n", nullptr},
	{"/proc/iomem", nullptr, "\n  "}, // a range one level down
	{"/proc/iomem", nullptr, " : Kernel code\n"},
	{"/proc/vmstat", "nr_free_pages ", "\nhtlb_buddy_alloc_fail "},
	{"/proc/meminfo", "MemTotal:     ", "\nVmallocTotal: 34359738367 kB\n"},
	{"/proc/cpuinfo", "processor\t: 0\n", nullptr},
	{"/proc/dma", nullptr, " 4: cascade\n"},
	{"/proc/timer_list", nullptr, nullptr},
	{"/proc/slabinfo", "slabinfo - version: 2.1\n# name ", "\nkmalloc-64 "},
	{"/proc/interrupts", "           CPU0", "\nERR: "},
	{"/proc/schedstat", "version 14\ntimestamp ", "\ncpu0 "},
	{"/proc/devices", "Character devices:\n", "\n  1 mem\n"},
	{"/proc/stat", "cpu  ", "\nprocs_blocked "},
	{"/proc/buddyinfo", "Node 0, zone      DMA ", "\nNode 0, zone    DMA32 "},
	{"/proc/devices", nullptr, "\n\nBlock devices:\n"},
	{"/proc/irq/0/spurious", "count ", "\nlast_unhandled "},
	{"/proc/zoneinfo", "Node 0, zone      DMA\n  pages free     ", "\n  pagesets\n    cpu: 0\n              count: "},
	{"/proc/zoneinfo", nullptr, "\n    nr_free_pages "},
	{"/proc/sched_debug", "Sched Debug Version: v0.07, 0.1.0 #1\nnow at ", "\n  .sysctl_sched_latency                    : "},
	{"/proc/sched_debug", nullptr, "\ncpu#0, "},
	{"/proc/sched_debug", nullptr, "\nrunnable tasks:\n            task   PID         tree-key  switches  prio "},
	{"/proc/zoneinfo", nullptr, "\n  all_unreclaimable: 0\n  prev_priority:     "},
	{"/proc/pagetypeinfo", "Page block order: 9\nPages per block:  512\n\nFree pages count per migrate type at order       0      1 ",
	 "\nNode    0, zone    DMA32, type      Movable "},
	{"/proc/pagetypeinfo", nullptr,
	 "\n\nNumber of blocks type     Unmovable  Reclaimable      Movable      Reserve      Isolate \nNode 0, zone      DMA "},
};

void texts_have_their_formats(struct ktest *t)
{
	proc_mounted_tree e(t, "proc_files_cases");
	if (!e.ok)
		return;
	char *buf = static_cast<char *>(kmalloc(text_cap, GFP_KERNEL));
	KEXPECT(t, buf);
	if (!buf)
		return;
	for (const auto &c : text_cases) {
		// At most 16383 bytes are kept, which leaves buf[len] inside the buffer. A longer file is
		// cut without an error, so an inner text must lie within that part.
		long len = proc_read_whole(c.path, buf, text_cap - 1, text_cap);
		if (len <= 0) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", c.path, len);
			continue;
		}
		buf[len] = 0;
		if (c.starts && strncmp(buf, c.starts, strlen(c.starts)))
			ktest_fail(t, __FILE__, __LINE__, "%s does not start \"%s\"", c.path, c.starts);
		if (c.holds && !strstr(buf, c.holds))
			ktest_fail(t, __FILE__, __LINE__, "%s has no \"%s\"", c.path, c.holds);
	}
	// The release, builder and compiler, as the boot banner names them: all
	// up to the compiler's closing parenthesis is the banner's too.
	long vlen = proc_read_whole("/proc/version", buf, text_cap - 1, text_cap);
	// A failed read gives a negative length; the empty string then makes the search below fail
	// instead of storing in front of the buffer.
	buf[vlen > 0 ? vlen : 0] = 0;
	// The match is the end of the builder's parentheses and the start of the compiler's. Stepping
	// 3 characters past it skips the first closing parenthesis, so strchr stops at the compiler's
	// own.
	char *compiler = strstr(buf, ") (");
	char *compiler_end = compiler ? strchr(compiler + 3, ')') : nullptr;
	KEXPECT(t, compiler_end != nullptr);
	if (compiler_end)
		KEXPECT(t, !strncmp(buf, quarn_banner, (size_t)(compiler_end + 1 - buf)));
	// One line per zone counter and per event: 15 and 38.
	long len = proc_read_whole("/proc/vmstat", buf, text_cap - 1, text_cap);
	// A negative length runs the loop zero times and shows up as a count of 0.
	int lines = 0;
	for (long i = 0; i < len; i++)
		lines += buf[i] == '\n';
	// The number is 15 + 38, so a counter added to either group has to be added here too.
	KEXPECT_EQ(t, lines, 53);
	// Sectors read are shown as KiB: half the event count, read around it.
	unsigned long before[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];
	// Other tasks may read from disk meanwhile, so an exact value cannot be expected. Snapshots on
	// both sides of the read bound it: with 101 before and 104 after, 50 to 52 KiB pass.
	all_vm_events(before);
	len = proc_read_whole("/proc/vmstat", buf, text_cap - 1, text_cap);
	all_vm_events(after);
	buf[len > 0 ? len : 0] = 0;
	const char *in = strstr(buf, "\npgpgin ");
	KEXPECT(t, in != nullptr);
	if (in) {
		// The matched "\npgpgin " is 8 characters long with its newline and space, so the number
		// starts at in + 8.
		unsigned long kib = simple_strtoul(in + 8, nullptr, 10);
		KEXPECT(t, kib >= before[PGPGIN] / 2 && kib <= after[PGPGIN] / 2);
	}
	// Interrupt 0's row names its handler.
	len = proc_read_whole("/proc/interrupts", buf, text_cap - 1, text_cap);
	buf[len > 0 ? len : 0] = 0;
	char *row0 = strstr(buf, "\n  0: ");
	KEXPECT(t, row0 != nullptr);
	if (row0) {
		// The match begins with a newline, so the search for the row's end starts one character
		// later. Cutting the text there keeps a "timer" in some later row from passing the check.
		char *end = strchr(row0 + 1, '\n');
		if (end)
			*end = 0;
		KEXPECT_STR_CONTAINS(t, row0, "timer");
	}
	// A page-made text read at an offset gives the bytes found there.
	char whole[128] = {}, part[8] = {};
	long wlen = proc_read_whole("/proc/loadavg", whole, sizeof(whole) - 1, sizeof(whole));
	struct file *f = filp_open("/proc/loadavg", O_RDONLY, 0);
	// The read below takes bytes 10 to 14, so the text must reach past them. With load averages
	// below 10 these are the third average and the space after it, which hardly move between the
	// two reads.
	KEXPECT(t, wlen > 15 && !IS_ERR(f));
	if (wlen > 15 && !IS_ERR(f)) {
		loff_t pos = 10;
		KEXPECT_EQ(t, vfs_read(f, part, 5, &pos), 5);
		KEXPECT(t, !memcmp(part, whole + 10, 5));
	}
	if (!IS_ERR(f))
		(void)filp_close(f, current->files);
	// kcore's size covers the direct mapping and its header page.
	struct kstat st;
	KEXPECT_EQ(t, vfs_stat(user_in<char>("/proc/kcore"), &st), 0);
	// For a mapped_end_pfn of 0x1000 and 4096-byte pages this is 0x1000000 + 0x1000 = 0x1001000.
	KEXPECT_EQ(t, st.size, (long long)(mapped_end_pfn << PAGE_SHIFT) + PAGE_SIZE);
	// The result is the link's 11 characters. No terminator is written, and buf still holds an
	// older text behind them, so the comparison is limited to 11.
	KEXPECT_EQ(t, sys_readlink(as_user{"/proc/mounts"}, as_user{buf}, 32), 11);
	KEXPECT(t, !strncmp(buf, "self/mounts", 11));
	kfree(buf);
}

void vmallocinfo_shows_a_new_area(struct ktest *t)
{
	proc_mounted_tree e(t, "proc_files_cases");
	if (!e.ok)
		return;
	void *area = vmalloc(4096);
	char *buf = static_cast<char *>(kmalloc(text_cap, GFP_KERNEL));
	KEXPECT(t, area && buf);
	if (area && buf) {
		long len = proc_read_whole("/proc/vmallocinfo", buf, text_cap - 1, text_cap);
		KEXPECT(t, len > 0);
		buf[len > 0 ? len : 0] = 0;
		char start[40];
		// The dash ends the address, which picks the line whose range begins at the new area.
		snprintf(start, sizeof(start), "0x%p-", area);
		char *line = strstr(buf, start);
		KEXPECT(t, line != nullptr);
		if (line) {
			// The line is cut at its end so that the size or page count of a neighbouring area
			// cannot satisfy the checks.
			char *end = strchr(line, '\n');
			if (end)
				*end = 0;
			// The size shown includes the guard page after the area: 4096 + 4096 = 8192, while one
			// page is really allocated.
			KEXPECT_STR_CONTAINS(t, line, " 8192 ");
			KEXPECT_STR_CONTAINS(t, line, " pages=1");
			KEXPECT_STR_CONTAINS(t, line, " vmalloc");
		}
	}
	kfree(buf);
	vfree(area);
}

void short_and_tuning_writes_are_refused(struct ktest *t)
{
	proc_mounted_tree e(t, "proc_files_cases");
	if (!e.ok)
		return;
	KEXPECT_EQ(t, proc_write_text("/proc/slabinfo", "kmalloc-64 1 1 1\n", 17), -EINVAL);
	// The same digit is tried 1 byte long here and 3 bytes long below, and both must be refused.
	KEXPECT_EQ(t, proc_write_text("/proc/timer_stats", "1", 1), -EINVAL);
	// The timer's line keeps its processor; a default without one is refused.
	KEXPECT_EQ(t, proc_write_text("/proc/irq/0/smp_affinity", "1", 1), -EIO);
	KEXPECT_EQ(t, proc_write_text("/proc/irq/default_smp_affinity", "0", 1), -EINVAL);
	KEXPECT_EQ(t, proc_write_text("/proc/timer_stats", "1\n\n", 3), -EINVAL);
	char buf[256];
	// After the refused writes the file must still give a text. Its length is all that is checked,
	// so the buffer needs no terminator.
	KEXPECT(t, proc_read_whole("/proc/timer_stats", buf, sizeof(buf), sizeof(buf)) > 0);
}

// Reads one entry of a page-frame file: the read's result, the entry in v.
long kpage_entry(const char *path, unsigned long pfn, u64 *v, loff_t pos_bias = 0, size_t count = 8)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	// An entry takes 8 bytes, so frame 3 starts at byte 24; a pos_bias of 4 moves that to 28, in
	// the middle of the entry.
	loff_t pos = (loff_t)pfn * 8 + pos_bias;
	// The count goes through unchecked, so v must have room for it: a count of 16 fills two
	// elements.
	long n = vfs_read(f, (char *)v, count, &pos);
	(void)filp_close(f, current->files);
	return n;
}

void page_frame_files_read_whole_entries(struct ktest *t)
{
	proc_mounted_tree e(t, "proc_files_cases");
	if (!e.ok)
		return;
	u64 v[2] = {};
	// Position 4 and then a count of 12 are not multiples of 8, and each alone must be refused.
	KEXPECT_EQ(t, kpage_entry("/proc/kpageflags", 0, v, 4), -EINVAL);
	KEXPECT_EQ(t, kpage_entry("/proc/kpagecount", 0, v, 0, 12), -EINVAL);
	// The first frame past the end reads as end of file, not as an error. From the last frame, 16
	// bytes are asked for and the 8 that exist come back.
	KEXPECT_EQ(t, kpage_entry("/proc/kpageflags", mapped_end_pfn, v), 0);
	KEXPECT_EQ(t, kpage_entry("/proc/kpageflags", mapped_end_pfn - 1, v, 0, 16), 8);
	void *obj = kmalloc(64, GFP_KERNEL);
	struct page *plain = alloc_page(GFP_KERNEL);
	KEXPECT(t, obj && plain);
	if (obj && plain) {
		KEXPECT_EQ(t, kpage_entry("/proc/kpageflags", page_to_pfn(virt_to_page(obj)), v), 8);
		KEXPECT(t, v[0] & (1u << 7)); // slab
		KEXPECT_EQ(t, kpage_entry("/proc/kpageflags", page_to_pfn(plain), v), 8);
		KEXPECT_EQ(t, v[0] & ((1u << 7) | (1u << 10)), 0u);
		KEXPECT_EQ(t, kpage_entry("/proc/kpagecount", page_to_pfn(plain), v), 8);
		// The file counts mappings, not references: the page is allocated but mapped nowhere, so
		// its entry is 0.
		KEXPECT_EQ(t, v[0], 0u);
	}
	kfree(obj);
	if (plain)
		__free_page(plain);
}

// The bay byte: bit 7 of the written number sets its low two bits, else
// clears them; at most 20 characters are read.
void exiting_bays_sets_and_clears_bits(struct ktest *t)
{
	proc_mounted_tree e(t, "proc_files_cases");
	if (!e.ok)
		return;
	// The byte belongs to the running kernel, so it is kept here and put back after the last row.
	const u8 saved = syspage[SYSPAGE_OFF_EXITING_BAYS];
	// The result is the number of characters taken or a negated error; reads is the file's text
	// after that write.
	struct bay_case {
		const char *text;
		long result;
		const char *reads;
	};
	// Rows build on each other and must stay in order. The first clears both bits, whatever was
	// there before. After "0x83" gives 3, "2" clears bit 1 and leaves 1, and "abc" must keep that
	// 1. The long rows are cut at 20 characters: the first becomes 0x81 and sets bit 0, the second
	// becomes 1 and clears it, where an uncut 0x10 would leave it set.
	static const bay_case cases[] = {
		{"3", 1, "0\n"},	{"0x81\n", 5, "1\n"}, {"1", 1, "0\n"},
		{"0x83", 4, "3\n"},	{"2\n\n", 2, "1\n"}, {"abc", -EIO, "1\n"},
		{"0x00000000000000008100000", 20, "1\n"}, {"0x0000000000000000010", 20, "0\n"},
	};
	for (const auto &c : cases) {
		long n = proc_write_text("/proc/exiting_bays", c.text, strlen(c.text));
		char got[8] = {};
		long len = proc_read_whole("/proc/exiting_bays", got, sizeof(got) - 1, sizeof(got));
		if (n != c.result || len != (long)strlen(c.reads) || strcmp(got, c.reads))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %ld, reads \"%s\"; want %ld, \"%s\"", c.text, n,
				   got, c.result, c.reads);
	}
	syspage[SYSPAGE_OFF_EXITING_BAYS] = saved;
}

// The task's own "sched" file; a write resets its counters. The task
// dump goes to the console (its boot check reads it there).
void sched_file_shows_and_resets_the_task(struct ktest *t)
{
	proc_mounted_tree e(t, "proc_files_cases");
	if (!e.ok)
		return;
	char *buf = static_cast<char *>(kmalloc(text_cap, GFP_KERNEL));
	KEXPECT(t, buf);
	if (!buf)
		return;
	// Sleeping makes the task give up the processor by itself, so its voluntary switch count is
	// above 0 when it is checked before the reset.
	msleep(1);
	long len = proc_read_whole("/proc/self/sched", buf, text_cap - 1, text_cap);
	KEXPECT(t, len > 0);
	buf[len > 0 ? len : 0] = 0;
	char head[64];
	// The expected head has a thread count of 1, so the case must run in a task with no other
	// threads.
	snprintf(head, sizeof(head), "%s (%d, #threads: 1)\n----", current->comm, current->pid);
	KEXPECT(t, !strncmp(buf, head, strlen(head)));
	KEXPECT_STR_CONTAINS(t, buf, "\nse.sum_exec_runtime                :");
	KEXPECT_STR_CONTAINS(t, buf, "\nclock-delta                        :");
	// Without a nonzero count before the write, the zero after it would prove nothing.
	KEXPECT(t, current->nr_voluntary_switches > 0);
	KEXPECT_EQ(t, proc_write_text("/proc/self/sched", "0", 1), 1);
	KEXPECT_EQ(t, current->nr_voluntary_switches, 0u);
	KEXPECT_EQ(t, current->se.wait_count, 0u);
	kfree(buf);
	show_state_filter(TASK_UNINTERRUPTIBLE);
}

} // namespace

// The names are strings beside the functions, so renaming a case means changing both.
KTEST_SUITE(proc_files, "proc_files", KTEST_LATE, {"every_size_gives_the_same_bytes", every_size_gives_the_same_bytes},
	    {"texts_have_their_formats", texts_have_their_formats},
	    {"vmallocinfo_shows_a_new_area", vmallocinfo_shows_a_new_area},
	    {"short_and_tuning_writes_are_refused", short_and_tuning_writes_are_refused},
	    {"page_frame_files_read_whole_entries", page_frame_files_read_whole_entries},
	    {"exiting_bays_sets_and_clears_bits", exiting_bays_sets_and_clears_bits},
	    {"sched_file_shows_and_resets_the_task", sched_file_shows_and_resets_the_task});
