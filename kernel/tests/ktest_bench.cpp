// Benchmarks, run only when named ("ktest=bench"): each prints the median
// cost in TSC cycles of many runs. Under "-icount shift=0" the counter
// follows executed instructions, so the figures repeat run after run.
#include <quarn/compiler.h>
#include <quarn/completion.h>
#include <quarn/cpufreq.h>
#include <quarn/err.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/smp.h>
#include <quarn/sort.h>
#include <quarn/string.h>
#include <quarn/timer.h>
#include <asm/processor.h>

namespace {

constexpr int runs = 1001;
u64 samples[runs];

int cmp_u64(const void *a, const void *b)
{
	u64 x = *(const u64 *)a, y = *(const u64 *)b;
	return x < y ? -1 : x > y;
}

// No path measured here takes seconds even on a loaded host; a difference
// that wrapped (the later stamp was taken first) shows as about 2^64.
constexpr u64 sample_bound = 1ull << 36;

// Refuses a set that holds an impossible sample, since its median would
// not be a cost.
void report(struct ktest *t, const char *what, int n)
{
	if (!n) {
		ktest_fail(t, __FILE__, __LINE__, "%s: no samples", what);
		return;
	}
	for (int i = 0; i < n; i++) {
		if ((s64)samples[i] < 0) {
			ktest_fail(t, __FILE__, __LINE__, "%s: sample %d wrapped: %llu cycles", what, i,
				   (unsigned long long)samples[i]);
			return;
		}
		if (samples[i] > sample_bound) {
			ktest_fail(t, __FILE__, __LINE__, "%s: sample %d is %llu cycles, beyond %llu", what, i,
				   (unsigned long long)samples[i], (unsigned long long)sample_bound);
			return;
		}
	}
	sort(samples, n, sizeof(samples[0]), cmp_u64, nullptr);
	printk(KERN_INFO "bench: %s: median %llu cycles (%d runs)\n", what,
	       (unsigned long long)samples[n / 2], n);
}

// Each round trip is two switches: the partner stamps the time it starts
// running, the caller the time it is back.
struct switch_pair {
	struct completion ping, pong;
	volatile u64 sent, arrived;
};

int switch_partner(void *data)
{
	auto *sp = static_cast<switch_pair *>(data);
	for (int i = 0; i < runs; i++) {
		wait_for_completion(&sp->ping);
		sp->arrived = rdtsc();
		complete(&sp->pong);
	}
	return 0;
}

void context_switch(struct ktest *t)
{
	static switch_pair sp;
	init_completion(&sp.ping);
	init_completion(&sp.pong);
	struct task_struct *k = kthread_run(switch_partner, &sp, "bench-switch");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	for (int i = 0; i < runs; i++) {
		complete(&sp.ping);
		// The partner only runs once this thread sleeps.
		sp.sent = rdtsc();
		wait_for_completion(&sp.pong);
		samples[i] = sp.arrived - sp.sent;
	}
	report(t, "context switch", runs);
}

// The cost of waking a thread that sleeps, up to its return to the run queue.
int sleeper(void *data)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

void sleeper_wake_up(struct ktest *t)
{
	struct task_struct *k = kthread_run(sleeper, nullptr, "bench-sleeper");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	int n = 0;
	while (n < runs) {
		// Let it reach its sleep first.
		schedule_timeout_uninterruptible(1);
		if (k->state != TASK_INTERRUPTIBLE)
			continue;
		u64 t0 = rdtsc();
		wake_up_process(k);
		samples[n++] = rdtsc() - t0;
	}
	kthread_stop(k);
	report(t, "wake-up", n);
}

// Expiry: many timers on one jiffy; each callback's cost is the gap since
// the previous one ran. On a loaded host the jiffy can come before the
// last insertion, so the count starts before the first one and the gaps
// have their own array.
u64 last_expiry;
int expired;
u64 expiry_gaps[runs];

void on_expiry(unsigned long)
{
	u64 now = rdtsc();
	if (expired && expired <= runs)
		expiry_gaps[expired - 1] = now - last_expiry;
	last_expiry = now;
	expired++;
}

struct wheel_timer timers[runs + 1];

void timer_wheel(struct ktest *t)
{
	unsigned long when = jiffies + 10;
	WRITE_ONCE(expired, 0);
	for (int i = 0; i < runs; i++) {
		init_timer(&timers[i]);
		timers[i].function = on_expiry;
		u64 t0 = rdtsc();
		mod_timer(&timers[i], when);
		samples[i] = rdtsc() - t0;
	}
	init_timer(&timers[runs]);
	timers[runs].function = on_expiry;
	mod_timer(&timers[runs], when);
	report(t, "timer insertion", runs);
	while (READ_ONCE(expired) < runs + 1)
		schedule_timeout_uninterruptible(1);
	memcpy(samples, expiry_gaps, sizeof(samples));
	report(t, "timer expiry", runs);
}

int exit_at_once(void *) { return 0; }

// The whole life of a kernel-side process: made, run to its end, collected.
void fork_exit_wait(struct ktest *t)
{
	int n = 0;
	for (int i = 0; i < runs; i++) {
		u64 t0 = rdtsc();
		long pid = kernel_thread(exit_at_once, nullptr, SIGCHLD);
		if (pid <= 0 || sys_wait4((int)pid, as_user{nullptr}, 0, as_user{nullptr}) != pid) {
			ktest_fail(t, __FILE__, __LINE__, "run %d: fork or wait failed (%ld)", i, pid);
			return;
		}
		samples[n++] = rdtsc() - t0;
	}
	report(t, "fork+exit+wait of a kernel-side process", n);
}

// Page faults on a test address space (mm/tests/ktest_mm_harness.cpp).
extern "C" int mm_bench_anon_fault(u64 *samples, int runs);
extern "C" int mm_bench_cow_fault(u64 *samples, int runs);

void anonymous_page_fault(struct ktest *t) { report(t, "anonymous page fault", mm_bench_anon_fault(samples, runs)); }

void copy_on_write_fault(struct ktest *t) { report(t, "copy-on-write fault", mm_bench_cow_fault(samples, runs)); }

// A journal commit of one changed metadata buffer (fs/jbd/tests/ktest_jbd.cpp).
// On the test store (memmap=64M$320M tstore=64M@320M with --memory 384M); -1 without it.
extern "C" int swap_bench_out_page(struct ktest *t, u64 *samples, int runs);
extern "C" int swap_bench_in_page(struct ktest *t, u64 *samples, int runs);

void swap_page(struct ktest *t, const char *what, int (*sampler)(struct ktest *, u64 *, int))
{
	int n = sampler(t, samples, runs);
	if (n < 0)
		printk(KERN_INFO "bench: %s: skipped (no tstore)\n", what);
	else
		report(t, what, n);
}

void swap_out_page(struct ktest *t) { swap_page(t, "swap_out_page", swap_bench_out_page); }

void swap_in_page(struct ktest *t) { swap_page(t, "swap_in_page", swap_bench_in_page); }

extern "C" int jbd_bench_commit(u64 *samples, int runs);

void jbd_commit(struct ktest *t) { report(t, "jbd_commit", jbd_bench_commit(samples, runs)); }

// ext3_get_block of a mapped block two levels of indirection down
// (fs/ext3/tests/ktest_ext3_bench.cpp).
extern "C" int ext3_bench_map_mapped(u64 *samples, int runs);

void ext3_map_mapped(struct ktest *t) { report(t, "ext3_map_mapped", ext3_bench_map_mapped(samples, runs)); }

// A FAT chain walk and a vfat long-name search (fs/fat/tests/ktest_fat.cpp).
extern "C" int fat_bench_chain_walk(u64 *samples, int runs);
extern "C" int fat_bench_lookup_long(u64 *samples, int runs);

void fat_chain_walk(struct ktest *t) { report(t, "fat_chain_walk", fat_bench_chain_walk(samples, runs)); }

void vfat_lookup_long(struct ktest *t) { report(t, "vfat_lookup_long", fat_bench_lookup_long(samples, runs)); }

// ntfs_decompress of one 64 KiB block of text (fs/ntfs/tests/ktest_ntfs_bench.cpp).
extern "C" int ntfs_bench_lznt1_unit(u64 *samples, int runs);

void ntfs_lznt1_unit(struct ktest *t) { report(t, "ntfs_lznt1_unit", ntfs_bench_lznt1_unit(samples, runs)); }

// A 4096-byte JFFS2 write per node on NOR test flash, and a mount's scan
// and build per node of a 1 MiB image (fs/jffs2/tests/ktest_jffs2_bench.cpp).
extern "C" int jffs2_bench_write_node(u64 *samples, int runs);
extern "C" int jffs2_bench_scan_node(u64 *samples, int runs, u32 *nodes);

void jffs2_write_node(struct ktest *t) { report(t, "jffs2_write_node", jffs2_bench_write_node(samples, runs)); }

void jffs2_scan_node(struct ktest *t)
{
	u32 nodes = 0;
	report(t, "jffs2_scan_node", jffs2_bench_scan_node(samples, 21, &nodes));
	if (nodes && !t->failures)
		printk(KERN_INFO "bench: jffs2_scan_node: the image holds %u nodes\n", nodes);
}

// On the image tool's NTFS volume on sdb: ntfs_lookup_inode_by_name of the
// last of 2000 names, and a page filled from a mapped 4 KiB cluster; -1
// without the volume.
extern "C" int ntfs_bench_lookup_2000(u64 *samples, int runs);
extern "C" int ntfs_bench_read_cluster(u64 *samples, int runs);

void ntfs_on_disk(struct ktest *t, const char *what, int (*sampler)(u64 *, int))
{
	int n = sampler(samples, runs);
	if (n < 0)
		printk(KERN_INFO "bench: %s: skipped (no NTFS volume on sdb)\n", what);
	else
		report(t, what, n);
}

void ntfs_lookup_2000(struct ktest *t) { ntfs_on_disk(t, "ntfs_lookup_2000", ntfs_bench_lookup_2000); }

void ntfs_read_cluster(struct ktest *t) { ntfs_on_disk(t, "ntfs_read_cluster", ntfs_bench_read_cluster); }

// Creates, appends and rm -rf on ext3 (fs/ext3/tests/ktest_ext3_bench.cpp).
extern "C" void ext3_bench_files(struct ktest *t);

void ext3_files(struct ktest *t) { ext3_bench_files(t); }

// An output route lookup that hits the cache (net/ipv4/tests/ktest_route_cache.cpp).
extern "C" int route_bench_output_hit(u64 *samples, int runs);

void route_output_hit(struct ktest *t) { report(t, "route output hit", route_bench_output_hit(samples, runs)); }

// Connection tracking of an ACK of an established flow (net/netfilter/tests/ktest_conntrack.cpp).
extern "C" int conntrack_bench_established_ack(u64 *samples, int runs);

void conntrack_established_ack(struct ktest *t)
{
	report(t, "nf_conntrack_in established ACK", conntrack_bench_established_ack(samples, runs));
}

// The boot's decoding of the built-in archive (init/tests/ktest_rootfs_bench.cpp),
// three runs, also per output byte.
extern "C" int rootfs_bench_inflate(u64 *samples, int runs, unsigned long *out_bytes);

void rootfs_inflate(struct ktest *t)
{
	unsigned long bytes = 0;
	const int n = rootfs_bench_inflate(samples, 3, &bytes);
	report(t, "rootfs_inflate", n);
	if (n && bytes && !t->failures)
		printk(KERN_INFO "bench: rootfs_inflate: %llu.%02llu cycles per output byte (%lu bytes)\n",
		       (unsigned long long)(samples[n / 2] / bytes),
		       (unsigned long long)(samples[n / 2] % bytes * 100 / bytes), bytes);
}

// One in-order 1448-byte segment fed to tcp_v4_receive on an established
// loopback connection (net/ipv4/tests/ktest_tcp_input.cpp).
extern "C" int tcp_bench_rcv_segment(u64 *samples, int runs);

void tcp_rcv_segment(struct ktest *t)
{
	int n = tcp_bench_rcv_segment(samples, runs);
	if (n < 0)
		ktest_fail(t, __FILE__, __LINE__, "tcp in-order segment: one missed header prediction");
	else
		report(t, "tcp in-order segment", n);
}

// A digest of one 4 KiB page through the hash interface (crypto/tests/ktest_crypto.cpp);
// the median also as cycles per byte.
extern "C" int crypto_bench_digest_4k(struct ktest *t, const char *name, u64 *samples, int runs);
void digest_4k(struct ktest *t, const char *name)
{
	char what[32];
	snprintf(what, sizeof(what), "%s of 4096 bytes", name);
	int n = crypto_bench_digest_4k(t, name, samples, runs);
	report(t, what, n);
	if (n && !t->failures)
		printk(KERN_INFO "bench: %s: %llu.%02llu cycles per byte\n", name,
		       (unsigned long long)(samples[n / 2] / 4096),
		       (unsigned long long)(samples[n / 2] % 4096 * 100 / 4096));
}
void md5_4k(struct ktest *t) { digest_4k(t, "md5"); }
void sha1_4k(struct ktest *t) { digest_4k(t, "sha1"); }
void crc32c_4k(struct ktest *t) { digest_4k(t, "crc32c"); }

// Runs as its own process, with actions of its own: each sample is one
// kill to itself and the dequeue that takes the signal back.
int signal_self_loop(void *data)
{
	int sig = (int)(long)data;
	{
		spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
		current->sighand->action[sig - 1].sa.sa_handler = SIG_KTHREAD;
	}
	for (int i = 0; i < runs; i++) {
		struct siginfo info;
		struct k_sigaction ka;
		u64 t0 = rdtsc();
		if (sys_kill(current->pid, sig) || get_signal_to_deliver(&info, &ka, nullptr, nullptr) != sig)
			return (i + 1) << 8;
		samples[i] = rdtsc() - t0;
	}
	return 0;
}

void signal_to_self(struct ktest *t, int sig, const char *what)
{
	long pid = kernel_thread(signal_self_loop, (void *)(long)sig, SIGCHLD);
	int status = -1;
	if (pid <= 0 || sys_wait4((int)pid, as_user{&status}, 0, as_user{nullptr}) != pid || status) {
		ktest_fail(t, __FILE__, __LINE__, "%s: process %ld ended with %#x", what, pid, status);
		return;
	}
	report(t, what, runs);
}

void signal_to_self_classic(struct ktest *t) { signal_to_self(t, SIGUSR1, "signal to self, classic"); }

void signal_to_self_real_time(struct ktest *t) { signal_to_self(t, SIGRTMIN, "signal to self, real-time"); }

// A read of one cached page of a file the page-cache suite builds
// (mm/tests/ktest_pagecache.cpp).
extern "C" int pagecache_cached_read_samples(struct ktest *t, u64 *samples, int runs);

void cached_page_read(struct ktest *t)
{
	report(t, "cached 4 KiB page read through generic_file_aio_read",
	       pagecache_cached_read_samples(t, samples, runs));
}

// A dentry cache hit on the vfs_cache suite's super block
// (fs/tests/ktest_vfs_cache.cpp).
extern "C" int vfs_cache_d_lookup_hit_samples(struct ktest *t, u64 *samples, int runs);

void d_lookup_hit(struct ktest *t) { report(t, "d_lookup hit", vfs_cache_d_lookup_hit_samples(t, samples, runs)); }

// open+close of a three-component ramfs path (fs/tests/ktest_namei.cpp).
extern "C" int names_open_close_samples(struct ktest *t, u64 *samples, int runs);

void open_close(struct ktest *t) { report(t, "open+close of /a/b/c on ramfs", names_open_close_samples(t, samples, runs)); }

extern "C" int proc_self_stat_samples(struct ktest *t, u64 *samples, int runs);
void proc_self_stat(struct ktest *t)
{
	report(t, "open, 4096-byte read and close of /proc/self/stat", proc_self_stat_samples(t, samples, runs));
}

// A class device made and unregistered, and a read of a device's "uevent"
// file (drivers/base/tests/ktest_driver_core.cpp).
extern "C" int class_device_add_remove_samples(struct ktest *t, u64 *samples, int runs);
extern "C" int uevent_file_read_samples(struct ktest *t, u64 *samples, int runs);

void class_device_add_remove(struct ktest *t)
{
	report(t, "class_device_add_remove", class_device_add_remove_samples(t, samples, runs));
}
void uevent_file_read(struct ktest *t) { report(t, "uevent_file_read", uevent_file_read_samples(t, samples, runs)); }

// QEMU's HID descriptors without USB (drivers/hid/tests/ktest_hid.cpp).
extern "C" int hid_parse_keyboard_samples(struct ktest *t, u64 *samples, int runs);
extern "C" int hid_mouse_report_samples(struct ktest *t, u64 *samples, int runs);

void hid_parse_keyboard(struct ktest *t) { report(t, "hid_parse_keyboard", hid_parse_keyboard_samples(t, samples, runs)); }
void hid_mouse_report(struct ktest *t) { report(t, "hid_mouse_report", hid_mouse_report_samples(t, samples, runs)); }

// A zero-time-out poll of 8 event counters (fs/tests/ktest_waits.cpp).
extern "C" int waits_poll_8_samples(struct ktest *t, u64 *samples, int runs);

void poll_8_descriptors(struct ktest *t)
{
	report(t, "zero-time-out poll of 8 descriptors", waits_poll_8_samples(t, samples, runs));
}

// LNKA's _STA and the root bridge's _PRT through the interpreter
// (drivers/acpi/tests/ktest_acpi.cpp).
extern "C" int acpi_eval_sta_samples(struct ktest *t, u64 *samples, int runs);
extern "C" int acpi_eval_prt_samples(struct ktest *t, u64 *samples, int runs);

void acpi_eval_sta(struct ktest *t) { report(t, "acpi_eval_sta", acpi_eval_sta_samples(t, samples, runs)); }
void acpi_eval_prt(struct ktest *t) { report(t, "acpi_eval_prt", acpi_eval_prt_samples(t, samples, runs)); }

// One byte to a partner thread and back over two pipes
// (fs/tests/ktest_pipes.cpp).
extern "C" int pipe_round_trip_samples(struct ktest *t, u64 *samples, int runs);

void pipe_round_trip(struct ktest *t)
{
	report(t, "one-byte pipe round trip between two threads", pipe_round_trip_samples(t, samples, runs));
}

// A getppid round trip from user mode through the system-call entry
// (arch/x86/kernel/tests/ktest_syscall.cpp).
extern "C" int syscall_getppid_samples(struct ktest *t, u64 *samples, int runs);

void getppid_from_user_mode(struct ktest *t)
{
	report(t, "getppid from user mode", syscall_getppid_samples(t, samples, runs));
}

// A call of a function whose first instruction carries a boosted kprobe,
// against the bare call (kernel/tests/ktest_kprobes.cpp).
extern "C" int kprobe_hit_samples(struct ktest *t, u64 *samples, int runs, bool probed);

void kprobe_boosted_hit(struct ktest *t)
{
	report(t, "bare call of a one-instruction function", kprobe_hit_samples(t, samples, runs, false));
	report(t, "the same call through a boosted kprobe", kprobe_hit_samples(t, samples, runs, true));
}

// A 2048-byte write to ttyS1 (drivers/serial/tests/ktest_serial.cpp); the
// line drains at its speed, so fewer runs.
extern "C" int serial_write_samples(struct ktest *t, u64 *samples, int runs);

void ttys1_write(struct ktest *t)
{
	report(t, "2048-byte write to ttyS1, per byte", serial_write_samples(t, samples, 101));
}

// A byte through a pseudo terminal: written to the master, read from its
// raw slave (drivers/char/tests/ktest_pty.cpp).
extern "C" int pty_byte_samples(struct ktest *t, u64 *samples, int runs);

void pty_byte(struct ktest *t)
{
	report(t, "per byte written to a pty master and read from its raw slave", pty_byte_samples(t, samples, runs));
}

// Cross-processor calls and shoot-downs measured from the first processor
// (arch/x86/kernel/tests/ktest_smp_stress.cpp); one processor has no
// other to reach.
extern "C" int smp_call_single_samples(struct ktest *t, u64 *samples, int runs);
extern "C" int smp_call_all_samples(struct ktest *t, u64 *samples, int runs);
extern "C" int flush_tlb_all_samples(struct ktest *t, u64 *samples, int runs);
extern "C" int page_shoot_down_samples(struct ktest *t, u64 *samples, int runs);

void across_processors(struct ktest *t, const char *what, int (*sampler)(struct ktest *, u64 *, int))
{
	if (num_online_cpus() < 2) {
		printk(KERN_INFO "bench: %s: skipped, one processor online\n", what);
		return;
	}
	report(t, what, sampler(t, samples, runs));
}

void call_one_processor(struct ktest *t)
{
	across_processors(t, "smp_call_function_single with wait", smp_call_single_samples);
}

void call_all_other_processors(struct ktest *t)
{
	across_processors(t, "smp_call_function to all others", smp_call_all_samples);
}

void flush_every_tlb(struct ktest *t) { across_processors(t, "flush_tlb_all", flush_tlb_all_samples); }

void one_page_shoot_down(struct ktest *t)
{
	across_processors(t, "one-page shoot-down to one CPU", page_shoot_down_samples);
}

// A module reference taken and dropped (kernel/tests/ktest_module.cpp).
extern "C" int module_get_put_samples(struct ktest *t, u64 *samples, int runs);

void module_get_put(struct ktest *t) { report(t, "module_get_put", module_get_put_samples(t, samples, runs)); }

// A helper program's whole life as its caller waits for it: khelper's
// thread, the wait thread, fork, exec of the image's busybox, exit.
void umh_wait_proc(struct ktest *t)
{
	static char busybox[] = "/bb/busybox", truth[] = "true";
	static char *argv[] = {busybox, truth, nullptr};
	static char *envp[] = {nullptr};
	int n = 0;
	for (int i = 0; i < 21; i++) {
		u64 t0 = rdtsc();
		struct umh_request *info = call_usermodehelper_setup(busybox, argv, envp, GFP_KERNEL);
		int err = info ? call_usermodehelper_exec(info, UMH_WAIT_PROC) : -ENOMEM;
		samples[n] = rdtsc() - t0;
		KEXPECT_EQ(t, err, 0);
		if (!err)
			n++;
	}
	report(t, "umh_wait_proc", n);
}

// The profiler: a sample into its ring, and the drain per sample
// (drivers/profiler/tests/ktest_profiler.cpp).
extern "C" int profiler_bench_record(u64 *samples, int runs);
extern "C" int profiler_bench_drain(u64 *samples, int runs);

void profiler_record(struct ktest *t) { report(t, "record_sample", profiler_bench_record(samples, runs)); }
void profiler_drain(struct ktest *t) { report(t, "profiler drain per sample", profiler_bench_drain(samples, runs)); }

void cpufreq_quick_get_cost(struct ktest *t)
{
	for (int i = 0; i < runs; i++) {
		u64 t0 = rdtsc();
		(void)cpufreq_quick_get(0);
		samples[i] = rdtsc() - t0;
	}
	report(t, "cpufreq_quick_get", runs);
}

} // namespace

KTEST_SUITE_EXPLICIT(bench, "bench", KTEST_LATE,
		     {"context switch", context_switch},
		     {"wake-up", sleeper_wake_up},
		     {"timer wheel", timer_wheel},
		     {"fork+exit+wait", fork_exit_wait},
		     {"anonymous page fault", anonymous_page_fault},
		     {"copy-on-write fault", copy_on_write_fault},
		     {"signal to self, classic", signal_to_self_classic},
		     {"signal to self, real-time", signal_to_self_real_time},
		     {"cached page read", cached_page_read},
		     {"d_lookup hit", d_lookup_hit},
		     {"open+close", open_close},
		     {"proc_self_stat", proc_self_stat},
		     {"class_device_add_remove", class_device_add_remove},
		     {"uevent_file_read", uevent_file_read},
		     {"poll of 8 descriptors", poll_8_descriptors},
		     {"pipe round trip", pipe_round_trip},
		     {"getppid from user mode", getppid_from_user_mode},
		     {"kprobe boosted hit", kprobe_boosted_hit},
		     {"ttyS1 write", ttys1_write},
		     {"pty byte", pty_byte},
		     {"jbd_commit", jbd_commit},
		     {"swap_out_page", swap_out_page},
		     {"swap_in_page", swap_in_page},
		     {"ext3_map_mapped", ext3_map_mapped},
		     {"ext3 files", ext3_files},
		     {"fat_chain_walk", fat_chain_walk},
		     {"vfat_lookup_long", vfat_lookup_long},
		     {"ntfs_lznt1_unit", ntfs_lznt1_unit},
		     {"jffs2_write_node", jffs2_write_node},
		     {"jffs2_scan_node", jffs2_scan_node},
		     {"ntfs_lookup_2000", ntfs_lookup_2000},
		     {"ntfs_read_cluster", ntfs_read_cluster},
		     {"route output hit", route_output_hit},
		     {"nf_conntrack_in established ACK", conntrack_established_ack},
		     {"tcp in-order segment", tcp_rcv_segment},
		     {"rootfs_inflate", rootfs_inflate},
		     {"md5 4 KiB", md5_4k},
		     {"sha1 4 KiB", sha1_4k},
		     {"crc32c 4 KiB", crc32c_4k},
		     {"smp_call_function_single with wait", call_one_processor},
		     {"smp_call_function to all others", call_all_other_processors},
		     {"flush_tlb_all", flush_every_tlb},
		     {"one-page shoot-down to one CPU", one_page_shoot_down},
		     {"module_get_put", module_get_put},
		     {"umh_wait_proc", umh_wait_proc},
		     {"acpi_eval_sta", acpi_eval_sta},
		     {"acpi_eval_prt", acpi_eval_prt},
		     {"record_sample", profiler_record},
		     {"profiler drain per sample", profiler_drain},
		     {"cpufreq_quick_get", cpufreq_quick_get_cost},
		     {"hid_parse_keyboard", hid_parse_keyboard},
		     {"hid_mouse_report", hid_mouse_report});
