// The kernel's own sysctl tables: the root with its kernel, vm, fs, debug
// and dev directories, and the host-identity rows registered over kernel.
#include <quarn/softlockup.h>
#include <quarn/coredump.h>
#include <quarn/proc_fs.h>
#include <quarn/sysrq.h>
#include <quarn/syspage.h>
#include <asm/nmi.h>
#include <quarn/sysctl.h>
#include <quarn/swap.h>
#include <quarn/compat_fs.h>
#include <quarn/key.h>
#include <quarn/aio.h>
#include <quarn/binfmts.h>
#include <quarn/dcache.h>
#include <quarn/eventpoll.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/hugetlb.h>
#include <quarn/identity.h>
#include <quarn/init.h>
#include <quarn/kobject.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/oom.h>
#include <quarn/panic.h>
#include <quarn/pid_namespace.h>
#include <quarn/printk.h>
#include <quarn/ratelimit.h>
#include <quarn/reboot.h>
#include <quarn/rtmutex.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/utsname.h>
#include <quarn/vmstat.h>
#include <quarn/writeback.h>
#include <asm/bootparam.h>
#include <asm/fault.h>
#include <asm/traps.h>
#include <quarn/nsproxy.h>
#include <quarn/pid.h>
#include <quarn/rwsem.h>
#include <quarn/user_ptr.h>
#include "sched_rq.h"
#include "sysctl_internal.h"

extern "C" {

// The row's variable is the first namespace's; the caller's namespace
// holds the same field at the same offset.
static char *uts_field(struct ctl_table *table)
{
	// The row's address is turned into an offset within init_uts_ns and applied to the caller's
	// structure: a field 130 bytes into the first is found 130 bytes into the second. This holds
	// only while table->data points inside init_uts_ns; for any other variable the result would be
	// a meaningless address.
	char *which = static_cast<char *>(table->data);
	return which - reinterpret_cast<char *>(&init_uts_ns) + reinterpret_cast<char *>(current->nsproxy->uts_ns);
}

// Shared for a read, exclusive for a write, as the name-setting calls take it.
class uts_lock {
public:
	// The constructor takes uts_sem and the destructor gives it back, so every return path of the
	// two handlers below releases it, faults included.
	explicit uts_lock(bool write) : write_(write) { write ? down_write(&uts_sem) : down_read(&uts_sem); }
	~uts_lock() { write_ ? up_write(&uts_sem) : up_read(&uts_sem); }
	// A copy would release the semaphore a second time when it went out of scope.
	uts_lock(const uts_lock &) = delete;
	uts_lock &operator=(const uts_lock &) = delete;

private:
	// Remembers the mode taken, because a shared hold and an exclusive one are released by
	// different calls and must not be mixed.
	bool write_;
};

int proc_do_uts_string(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
		       long long *ppos)
{
	// The row in the table is shared by all callers, so the namespace's address goes into a copy
	// on the stack. Written into the table itself, it would send callers from other namespaces to
	// this one's string, and the next uts_field would start from the wrong base.
	struct ctl_table row = *table;
	// Held until the function returns, and so across the whole of proc_dostring: a reader cannot
	// see a half-written name. That call may sleep while it copies or allocates, which a semaphore
	// permits and a spinlock would not.
	uts_lock lock(write);
	row.data = uts_field(table);
	return proc_dostring(&row, write, filp, buffer, lenp, ppos);
}

int sysctl_uts_string(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp, void *newval,
		      size_t newlen)
{
	struct ctl_table row = *table;
	// The mode follows the pointer alone, so a call with a new value also reads the old one under
	// the exclusive hold, and no other writer can come between the two.
	uts_lock lock(newval != nullptr);
	row.data = uts_field(table);
	return sysctl_string(&row, name, nlen, oldval, oldlenp, newval, newlen);
}

int proc_cad_pid_handler(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			 long long *ppos)
{
	// The number starts as that of the current target, translated to the caller's pid namespace. A
	// read prints it; a write parses over it. The table's row has no variable, and
	// do_proc_dointvec reports 0 bytes for a null pointer, so the copy must be given this local.
	int nr = pid_vnr(cad_pid);
	struct ctl_table row = *table;
	row.data = &nr;
	row.maxlen = sizeof(nr);
	// Reads are finished here, and so are writes whose text was refused; cad_pid has not changed
	// in either case.
	if (int err = proc_dointvec(&row, write, filp, buffer, lenp, ppos); err < 0 || !write)
		return err;
	// The lookup takes a reference, which passes to cad_pid below and keeps the structure alive
	// after the process has gone.
	struct pid *new_pid = find_get_pid(nr);
	// No process has this number in the caller's namespace; the old target stays.
	if (!new_pid)
		return -ESRCH;
	// The exchange hands each old pointer to exactly one writer. With a separate load and store,
	// two writers could both pick up the same pointer and drop its reference twice.
	put_pid(__atomic_exchange_n(&cad_pid, new_pid, __ATOMIC_SEQ_CST));
	return 0;
}

} // extern "C"

// Variables the rows show whose owners live elsewhere and declare them in
// no header of their own.
extern "C" {
extern int real_root_dev;
// The size is repeated as maxlen in the table's row, and the string handlers trust that number. If
// the array is made smaller, the row must follow, or a long write would run past its end.
extern char modprobe_path[256];
extern char poweroff_cmd[256];
extern int io_delay_kind;
extern int vm_swappiness;
extern int leases_enable, lease_break_time;
extern int dir_notify_enable;
extern int inotify_max_user_instances, inotify_max_user_watches, inotify_max_queued_events;
// The SCSI generic driver has no such value of its own: the row shows the
// size its reserve buffer starts with.
int sg_big_buff = 32768;
}

// Copied at start-up: the boot loader's byte, shown as an integer row.
static int bootloader_type_value;
// A variable only because a row needs an address to read from; its mode of 0444 offers no writing.
static int ngroups_max = NGROUPS_MAX;

// Bounds.
static int zero;
// Bounds are variables because a row stores pointers to them. Several are shared, zero above all,
// so changing a value moves the limit of every row that points to it.
static int one = 1;
// With sixty this gives softlockup_thresh the range -1 to 60, both ends included.
static int minus_one = -1;
static int sixty = 60;
static int one_hundred = 100;
static int sixty_five_k = 65535;
// With the maximum below, the first two scheduler rows accept 100 microseconds to one second, as
// nanoseconds.
static int min_sched_granularity_ns = 100000;
static int max_sched_granularity_ns = 1000000000;
static int max_wakeup_granularity_ns = 1000000000;
static int two = 2;
static int min_percpu_pagelist_fract = 8;
// These two bound 8-byte rows and are unsigned long for that reason: do_proc_doulongvec reads
// bounds at that width, and a 4-byte int read so would take in its neighbour's bytes. The upper
// one is the largest value the type holds, so it excludes nothing.
static unsigned long hugetlb_zero;
static unsigned long hugetlb_infinity = ~0ul;

namespace {

// Builds a leaf. The bounds matter only to a handler or strategy that looks at them: proc_dointvec
// ignores both, while proc_dointvec_minmax and sysctl_intvec apply them. maxlen must not exceed
// the variable's size, since it is the only limit the handlers have.
constexpr struct ctl_table row(int number, const char *name, void *data, int maxlen, unsigned int mode,
			      proc_handler_t *handler, ctl_handler_t *strategy = nullptr, void *min = nullptr,
			      void *max = nullptr)
{
	// The initializer goes by position, so its order must match the fields of ctl_table. The sixth
	// entry is the child table, which is null in a leaf.
	return {number, name, data, maxlen, mode, nullptr, nullptr, handler, strategy, min, max};
}

// Builds a directory: readable and searchable by everyone, with a child table in place of a
// variable and handlers.
constexpr struct ctl_table dir(int number, const char *name, struct ctl_table *child)
{
	return {number, name, nullptr, 0, 0555, child, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// Closes every table, as no length is stored beside it. Number 0 alone does not mark the end,
// because many rows carry it; this one has no name either.
constexpr struct ctl_table end_row = {};

} // namespace

// Defined ahead of kern_table, whose "keys" directory takes its address. The same order, children
// first, runs through to root_table.
static constinit struct ctl_table key_table[] = {
	row(0, "maxkeys", &key_quota_maxkeys, 4, 0644, proc_dointvec),
	row(0, "maxbytes", &key_quota_maxbytes, 4, 0644, proc_dointvec),
	row(0, "root_maxkeys", &key_quota_root_maxkeys, 4, 0644, proc_dointvec),
	row(0, "root_maxbytes", &key_quota_root_maxbytes, 4, 0644, proc_dointvec),
	end_row,
};

// maxlen decides how much a handler shows: printk's 16 bytes are four integers on one line, and
// each hung_task row's 8 bytes are one unsigned long, so those go to the unsigned long handler.
// cad_pid has a null variable because its handler supplies one for each call. A write to tainted
// adds bits to the value and does not replace it. The constinit on the tables makes the compiler
// reject a row that would need code to run at start-up.
static constinit struct ctl_table kern_table[] = {
	row(0, "sched_min_granularity_ns", &sysctl_sched_min_granularity, 4, 0644, sched_nr_latency_handler,
	    sysctl_intvec, &min_sched_granularity_ns, &max_sched_granularity_ns),
	row(0, "sched_latency_ns", &sysctl_sched_latency, 4, 0644, sched_nr_latency_handler, sysctl_intvec,
	    &min_sched_granularity_ns, &max_sched_granularity_ns),
	row(0, "sched_wakeup_granularity_ns", &sysctl_sched_wakeup_granularity, 4, 0644, proc_dointvec_minmax,
	    sysctl_intvec, &zero, &max_wakeup_granularity_ns),
	row(0, "sched_shares_ratelimit", &sysctl_sched_shares_ratelimit, 4, 0644, proc_dointvec),
	row(0, "sched_child_runs_first", &sysctl_sched_child_runs_first, 4, 0644, proc_dointvec),
	row(0, "sched_features", &sysctl_sched_features, 4, 0644, proc_dointvec),
	row(0, "sched_migration_cost", &sysctl_sched_migration_cost, 4, 0644, proc_dointvec),
	row(0, "sched_nr_migrate", &sysctl_sched_nr_migrate, 4, 0644, proc_dointvec),
	row(0, "sched_rt_period_us", &sysctl_sched_rt_period, 4, 0644, rt_bandwidth_sysctl_handler),
	row(0, "sched_rt_runtime_us", &sysctl_sched_rt_runtime, 4, 0644, rt_bandwidth_sysctl_handler),
	row(0, "sched_compat_yield", &sysctl_sched_compat_yield, 4, 0644, proc_dointvec),
	row(15, "panic", &panic_reboot_delay, 4, 0644, proc_dointvec),
	row(52, "core_uses_pid", &core_uses_pid, 4, 0644, proc_dointvec),
	row(56, "core_pattern", core_pattern, 128, 0644, proc_dostring, sysctl_string),
	row(0, "tainted", &taint_flags, 4, 0644, proc_dointvec_tainted),
	row(16, "real-root-dev", &real_root_dev, 4, 0644, proc_dointvec),
	row(0, "print-fatal-signals", &print_fatal_signals, 4, 0644, proc_dointvec),
	row(22, "ctrl-alt-del", &ctrl_alt_del_restarts, 4, 0644, proc_dointvec),
	row(28, "modprobe", modprobe_path, 256, 0644, proc_dostring, sysctl_string),
	row(49, "hotplug", uevent_helper, 256, 0644, proc_dostring, sysctl_string),
	row(29, "sg-big-buff", &sg_big_buff, 4, 0444, proc_dointvec),
	row(38, "sysrq", &sysrq_enabled, 4, 0644, proc_dointvec),
	row(0, "cad_pid", nullptr, 4, 0600, proc_cad_pid_handler),
	row(39, "threads-max", &max_threads, 4, 0644, proc_dointvec),
	row(46, "overflowuid", &overflowuid, 4, 0644, proc_dointvec_minmax, sysctl_intvec, &zero, &sixty_five_k),
	row(47, "overflowgid", &overflowgid, 4, 0644, proc_dointvec_minmax, sysctl_intvec, &zero, &sixty_five_k),
	row(55, "pid_max", &pid_max, 4, 0644, proc_dointvec_minmax, sysctl_intvec, &pid_max_min, &pid_max_max),
	row(57, "panic_on_oops", &panic_on_oops, 4, 0644, proc_dointvec),
	row(23, "printk", console_printk, 16, 0644, proc_dointvec),
	row(60, "printk_ratelimit", &printk_limit_state.interval, 4, 0644, proc_dointvec_jiffies, sysctl_jiffies),
	row(61, "printk_ratelimit_burst", &printk_limit_state.burst, 4, 0644, proc_dointvec),
	row(63, "ngroups_max", &ngroups_max, 4, 0444, proc_dointvec),
	row(66, "unknown_nmi_panic", &unknown_nmi_panic, 4, 0644, proc_dointvec),
	row(0, "nmi_watchdog", &nmi_watchdog_enabled, 4, 0644, proc_nmi_enabled),
	row(76, "panic_on_unrecovered_nmi", &panic_on_unrecovered_nmi, 4, 0644, proc_dointvec),
	row(67, "bootloader_type", &bootloader_type_value, 4, 0444, proc_dointvec),
	row(0, "kstack_depth_to_print", &kstack_depth_to_print, 4, 0644, proc_dointvec),
	row(0, "io_delay_type", &io_delay_kind, 4, 0644, proc_dointvec),
	row(68, "randomize_va_space", &randomize_va_space, 4, 0644, proc_dointvec),
	row(0, "core_dump_shm", &core_dump_shm, 4, 0644, proc_dointvec),
	row(0, "core_dump_gzip", &core_dump_gzip, 4, 0644, proc_dointvec),
	row(0, "softlockup_panic", &softlockup_panic, 4, 0644, proc_dointvec_minmax, sysctl_intvec, &zero, &one),
	row(0, "softlockup_thresh", &softlockup_thresh, 4, 0644, proc_dointvec_minmax, sysctl_intvec, &minus_one,
	    &sixty),
	row(0, "hung_task_check_count", &sysctl_hung_task_check_count, 8, 0644, proc_doulongvec_minmax,
	    sysctl_intvec),
	row(0, "hung_task_timeout_secs", &sysctl_hung_task_timeout_secs, 8, 0644, proc_doulongvec_minmax,
	    sysctl_intvec),
	row(0, "hung_task_warnings", &sysctl_hung_task_warnings, 8, 0644, proc_doulongvec_minmax, sysctl_intvec),
	row(73, "compat-log", &compat_log, 4, 0644, proc_dointvec),
	row(74, "max_lock_depth", &max_lock_depth, 4, 0644, proc_dointvec),
	row(0, "maps_protect", &maps_protect, 4, 0644, proc_dointvec),
	row(0, "poweroff_cmd", poweroff_cmd, 256, 0644, proc_dostring, sysctl_string),
	dir(0, "keys", key_table),
	end_row,
};

// Units differ between text and variable in some rows: laptop_mode and stat_interval are written
// in seconds and kept in jiffies, so 2 is stored as 2000 at HZ 1000, and dirty_expire_centisecs
// goes through the USER_HZ conversion. lowmem_reserve_ratio's 12 bytes are three integers. Rows
// such as min_free_kbytes pass only a lower bound, which leaves the upper side open.
static constinit struct ctl_table vm_table[] = {
	row(5, "overcommit_memory", &overcommit_memory, 4, 0644, proc_dointvec),
	row(33, "panic_on_oom", &sysctl_panic_on_oom, 4, 0644, proc_dointvec),
	row(0, "oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, 4, 0644, proc_dointvec),
	row(0, "oom_dump_tasks", &sysctl_oom_dump_tasks, 4, 0644, proc_dointvec),
	row(16, "overcommit_ratio", &overcommit_ratio, 4, 0644, proc_dointvec),
	row(10, "page-cluster", &page_cluster, 4, 0644, proc_dointvec),
	row(11, "dirty_background_ratio", &dirty_background_ratio, 4, 0644, proc_dointvec_minmax, sysctl_intvec,
	    &zero, &one_hundred),
	row(12, "dirty_ratio", &vm_dirty_ratio, 4, 0644, dirty_ratio_handler, sysctl_intvec, &zero, &one_hundred),
	row(0, "dirty_writeback_centisecs", &dirty_writeback_interval, 4, 0644, dirty_writeback_interval_handler),
	row(0, "dirty_expire_centisecs", &dirty_expire_interval, 4, 0644, proc_dointvec_userhz_jiffies),
	row(15, "nr_pdflush_threads", &nr_pdflush_threads, 4, 0444, proc_dointvec),
	row(VM_SWAPPINESS, "swappiness", &vm_swappiness, 4, 0644, proc_dointvec_minmax, sysctl_intvec, &zero, &one_hundred),
	row(0, "nr_hugepages", &max_huge_pages, 8, 0644, hugetlb_pool_sysctl, nullptr, &hugetlb_zero,
	    &hugetlb_infinity),
	row(25, "hugetlb_shm_group", &sysctl_hugetlb_shm_group, 4, 0644, proc_dointvec),
	row(0, "hugepages_treat_as_movable", &hugepages_treat_as_movable, 4, 0644, hugetlb_movable_sysctl),
	row(0, "nr_overcommit_hugepages", &nr_overcommit_huge_pages, 8, 0644, hugetlb_overcommit_sysctl, nullptr,
	    &hugetlb_zero, &hugetlb_infinity),
	row(20, "lowmem_reserve_ratio", lowmem_reserve_ratio, 12, 0644, lowmem_reserve_ratio_changed, sysctl_intvec),
	row(29, "drop_caches", &sysctl_drop_caches, 4, 0644, drop_caches_handler, sysctl_intvec),
	row(21, "min_free_kbytes", &min_free_kbytes, 4, 0644, min_free_kbytes_changed, sysctl_intvec, &zero),
	row(30, "percpu_pagelist_fraction", &percpu_pagelist_fraction, 4, 0644, percpu_pagelist_fraction_changed,
	    sysctl_intvec, &min_percpu_pagelist_fract),
	row(22, "max_map_count", &max_map_count, 4, 0644, proc_dointvec),
	row(23, "laptop_mode", &laptop_mode, 4, 0644, proc_dointvec_jiffies, sysctl_jiffies),
	row(24, "block_dump", &block_dump, 4, 0644, proc_dointvec, sysctl_intvec, &zero),
	row(26, "vfs_cache_pressure", &sysctl_vfs_cache_pressure, 4, 0644, proc_dointvec, sysctl_intvec, &zero),
	row(27, "legacy_va_layout", &legacy_va_layout, 4, 0644, proc_dointvec, sysctl_intvec, &zero),
	row(0, "stat_interval", &stat_interval, 4, 0644, proc_dointvec_jiffies, sysctl_jiffies),
	row(0, "mmap_min_addr", &mmap_min_addr, 8, 0644, proc_doulongvec_minmax),
	row(36, "syspage_uaddr", &syspage_uaddr, 8, 0444, syspage_uaddr_handler, syspage_uaddr_strategy),
	row(37, "syspage_tz_string", syspage_tz_string, SYSPAGE_TZ_LEN, 0644, syspage_tz_handler, syspage_tz_strategy),
	row(38, "syspage_log_level", &syspage_log_level, 4, 0644, syspage_log_level_handler,
	    syspage_log_level_strategy),
	row(39, "syspage_chassis_type", &syspage_chassis_type, 4, 0644, syspage_chassis_type_handler,
	    syspage_chassis_type_strategy),
	end_row,
};

// The three limits have a lower bound of zero and no upper one, so a negative number is refused
// with -EINVAL, through /proc as well as by the strategy.
static constinit struct ctl_table inotify_table[] = {
	row(1, "max_user_instances", &inotify_max_user_instances, 4, 0644, proc_dointvec_minmax, sysctl_intvec,
	    &zero),
	row(2, "max_user_watches", &inotify_max_user_watches, 4, 0644, proc_dointvec_minmax, sysctl_intvec, &zero),
	row(3, "max_queued_events", &inotify_max_queued_events, 4, 0644, proc_dointvec_minmax, sysctl_intvec,
	    &zero),
	end_row,
};

// There is no strategy here, so the lower bound is applied by the /proc handler alone.
static constinit struct ctl_table epoll_table[] = {
	row(0, "max_user_watches", &max_user_watches, 4, 0644, proc_dointvec_minmax, nullptr, &zero),
	end_row,
};

// Filled by the binary-format registrations.
static constinit struct ctl_table binfmt_misc_table[] = {end_row};

// Two rows can show one structure at different lengths: inode-nr gives the first 2 integers of
// icache_counters in its 8 bytes, and inode-state gives 7 in its 28. dentry-state likewise shows
// 6. Reordering the fields of those structures would therefore change what user programs read. The
// two aio rows are 8 bytes wide and use the unsigned long handler without bounds.
static constinit struct ctl_table fs_table[] = {
	row(1, "inode-nr", &icache_counters, 8, 0444, proc_dointvec),
	row(2, "inode-state", &icache_counters, 28, 0444, proc_dointvec),
	row(0, "file-nr", &files_stat, 12, 0444, proc_nr_files),
	row(7, "file-max", &files_stat.max_files, 4, 0644, proc_dointvec),
	row(0, "nr_open", &sysctl_nr_open, 4, 0644, proc_dointvec_minmax, nullptr, &sysctl_nr_open_min,
	    &sysctl_nr_open_max),
	row(8, "dentry-state", &dcache_counters, 24, 0444, proc_dointvec),
	row(11, "overflowuid", &fs_overflowuid, 4, 0644, proc_dointvec_minmax, sysctl_intvec, &zero, &sixty_five_k),
	row(12, "overflowgid", &fs_overflowgid, 4, 0644, proc_dointvec_minmax, sysctl_intvec, &zero, &sixty_five_k),
	row(13, "leases-enable", &leases_enable, 4, 0644, proc_dointvec),
	row(14, "dir-notify-enable", &dir_notify_enable, 4, 0644, proc_dointvec),
	row(15, "lease-break-time", &lease_break_time, 4, 0644, proc_dointvec_minmax, sysctl_intvec, &zero, &two),
	row(0, "aio-nr", &aio_nr, 8, 0444, proc_doulongvec_minmax),
	row(0, "aio-max-nr", &aio_max_nr, 8, 0644, proc_doulongvec_minmax),
	dir(20, "inotify", inotify_table),
	dir(0, "epoll", epoll_table),
	row(69, "suid_dumpable", &suid_dumpable, 4, 0644, proc_dointvec),
	dir(0, "binfmt_misc", binfmt_misc_table),
	end_row,
};

// Has one switch, which takes any integer because proc_dointvec checks no range.
static constinit struct ctl_table debug_table[] = {
	row(0, "exception-trace", &exception_trace, 4, 0644, proc_dointvec),
	end_row,
};

// Holds nothing but the end mark, so "dev" exists as an empty directory.
static constinit struct ctl_table dev_table[] = {end_row};

// Not static, unlike the tables it points to, because sysctl_internal.h declares it for use
// elsewhere together with root_table_header. New top-level directories go before end_row.
constinit struct ctl_table root_table[] = {
	dir(CTL_KERN, "kernel", kern_table),
	dir(CTL_VM, "vm", vm_table),
	dir(CTL_FS, "fs", fs_table),
	dir(CTL_DEBUG, "debug", debug_table),
	dir(CTL_DEV, "dev", dev_table),
	end_row,
};

// The host-identity rows: their variables are the first namespace's, which
// the handlers move to the caller's namespace.
static constinit struct ctl_table uts_kern_table[] = {
	row(KERN_OSTYPE, "ostype", init_uts_ns.name.sysname, 65, 0444, proc_do_uts_string, sysctl_uts_string),
	row(KERN_OSRELEASE, "osrelease", init_uts_ns.name.release, 65, 0444, proc_do_uts_string, sysctl_uts_string),
	row(KERN_VERSION, "version", init_uts_ns.name.version, 65, 0444, proc_do_uts_string, sysctl_uts_string),
	row(KERN_NODENAME, "hostname", init_uts_ns.name.nodename, 65, 0644, proc_do_uts_string, sysctl_uts_string),
	row(KERN_DOMAINNAME, "domainname", init_uts_ns.name.domainname, 65, 0644, proc_do_uts_string,
	    sysctl_uts_string),
	end_row,
};

// Repeats the number and name of root_table's "kernel" directory, so that its rows belong to the
// same place. Of those rows only hostname and domainname can be written. Their length of 65 leaves
// 64 characters and the NUL.
static constinit struct ctl_table uts_root_table[] = {
	dir(CTL_KERN, "kernel", uts_kern_table),
	end_row,
};

static int bootloader_type_row_init(void)
{
	// The row's handler reads a whole int. Pointed straight at the boot loader's byte, it would
	// take in the three bytes after it, hence the widened copy. Until this has run, the row shows
	// 0.
	bootloader_type_value = bootloader_type;
	return 0;
}
core_initcall(bootloader_type_row_init);

extern "C" int utsname_sysctl_init(void)
{
	// The result is only tested and not kept, so nothing here can remove the rows again; they stay
	// for the life of the kernel.
	if (!register_sysctl_table(uts_root_table))
		printk(KERN_ERR "sysctl: no memory for the host-identity rows\n");
	// Success is returned even when the registration failed: the rows are then absent, the log
	// says so, and start-up goes on.
	return 0;
}
core_initcall(utsname_sysctl_init);
