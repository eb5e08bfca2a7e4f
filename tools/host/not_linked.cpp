// What a host test does not link of the kernel's folders: each routine
// here does what the kernel would do with its owner absent (nothing, no error, the value the
// caller assumes), so that a test sees only the code it links. Each is weak:
// the kernel routine, or a test's own fake, replaces it when linked.
#include <quarn/syspage.h>
#include <quarn/ratelimit.h>
#include <quarn/extable.h>
#include <quarn/coredump.h>
#include <quarn/compiler.h>
#include <quarn/sched.h>
#include <quarn/utrace.h>
#include <quarn/wait.h>
#include <quarn/mm.h>
#include <quarn/proc_fs.h>
#include <quarn/cpu.h>
#include <quarn/smp.h>
#include <quarn/interrupt.h>
#include <quarn/mutex.h>
#include <quarn/kthread.h>
#include <quarn/hrtimer.h>
#include <quarn/kernel_stat.h>
#include <quarn/posix-timers.h>
#include <quarn/irq.h>
#include <quarn/sysdev.h>
#include <quarn/device.h>
#include <quarn/init.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/rtmutex.h>
#include <quarn/time.h>
#include <quarn/timex.h>
#include <quarn/timer.h>
#include <quarn/clocksource.h>
#include <quarn/profile.h>
#include <quarn/module.h>
#include <quarn/seq_file.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/pagevec.h>
#include <quarn/memory.h>
#include <quarn/miscdevice.h>
#include <quarn/sysrq.h>
#include <quarn/sysctl.h>
#include <quarn/mount.h>
#include <quarn/fsnotify.h>
#include <quarn/eventpoll.h>
#include <quarn/file_lock.h>
#include <quarn/cdev.h>
#include <quarn/printk.h>
#include <quarn/path.h>
#include <quarn/file.h>
#include <quarn/signal.h>
#include <quarn/oom.h>
#include <quarn/backing-dev.h>
#include <quarn/bootmem.h>
#include <asm/hw_irq.h>
#include <asm/ioremap.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include "../../kernel/sched_rq.h"

extern "C" {

// The time-stamp-counter control of the process-control call: reads stay allowed.
struct key;
__weak int set_user_tsc_mode(unsigned long mode) { return -EINVAL; }
__weak int get_user_tsc_mode(unsigned long addr) { return -EFAULT; }
__weak void disable_user_tsc(void) {}

// Address spaces: no mapping exists.
__weak struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) { return nullptr; }
// With no mapping found, nothing reaches the region and page calls below.
__weak int stack_expand(struct vm_area_struct *vma, unsigned long address) { return -ENOMEM; }
__weak int get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, int len, int write,
			  int force, struct page **pages, struct vm_area_struct **vmas)
{
	return -EFAULT;
}
__weak int mm_handle_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int write)
{
	return VM_FAULT_SIGBUS;
}
__weak void put_page(struct page *page) {}
// No per-CPU list to take from: every page comes from alloc_page.
__weak unsigned int alloc_pages_bulk(gfp_t gfp, unsigned int nr, struct page **pages) { return 0; }
__weak void pages_release(struct page **pages, int nr, int cold)
{
	for (int i = 0; i < nr; i++)
		put_page(pages[i]);
}
__weak struct inode *igrab(struct inode *inode) { return inode; }
__weak void iput(struct inode *inode) {}
// User page tables (mm/memory.cpp, kernel only): no fault builds any, so
// a region has no pages to unmap and no tables to free.
__weak struct mmu_gather *tlb_gather_begin(struct mm_struct *mm, unsigned int full_mm) { return nullptr; }
__weak void tlb_gather_finish(struct mmu_gather *tlb, unsigned long start, unsigned long end) {}
__weak unsigned long unmap_vma_list(struct mmu_gather **tlbp, struct vm_area_struct *vma, unsigned long start,
				    unsigned long end, unsigned long *nr_accounted, struct zap_details *details)
{
	for (; vma && vma->vm_start < end; vma = vma->vm_next)
		if (vma->vm_flags & VM_ACCOUNT) {
			unsigned long s = vma->vm_start > start ? vma->vm_start : start;
			unsigned long e = vma->vm_end < end ? vma->vm_end : end;
			*nr_accounted += (e - s) >> PAGE_SHIFT;
		}
	return end;
}
__weak void free_region_tables(struct mmu_gather **tlbp, struct vm_area_struct *vma, unsigned long floor,
			       unsigned long ceiling)
{
}
__weak int fault_in_range(unsigned long start, unsigned long end) { return 0; }
// The region control calls (kernel only): locking is allowed.
__weak bool can_do_mlock(void) { return true; }
// Page release: no test that lacks the page allocator maps a page.
__weak void __free_pages(struct page *page, unsigned int order) {}
// Committed memory: every commitment fits; no low limit on mappings.
__weak int vm_commit_check(struct mm_struct *mm, long pages, int cap_sys_admin) { return 0; }
__weak unsigned long mmap_min_addr;

// Start-up state: never reached on the host.
__weak int scheduler_running;
__weak int boot_threads_started;

// Processors: one, with no other to interrupt, start or stop.
__weak int register_cpu_notifier(struct notifier_block *nb) { return 0; }
__weak void get_online_cpus(void) {}
__weak void put_online_cpus(void) {}
__weak int on_each_cpu(void (*func)(void *info), void *info, int wait)
{
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}
__weak void smp_send_reschedule(int cpu) {}
__weak void arch_send_call_function_single_ipi(int cpu) {}
__weak void arch_send_call_function_ipi(cpumask_t mask) {}
__weak int __cpu_up(unsigned int cpu) { return -ENOSYS; }
__weak int __cpu_disable(void) { return -ENOSYS; }
__weak void __cpu_die(unsigned int cpu) {}

// Software interrupts: nothing raised runs.
__weak void open_softirq(int nr, void (*action)(struct softirq_action *h)) {}
__weak void raise_softirq(unsigned int nr) {}

// The might-sleep check: a test that cares supplies its own.
__weak void __might_sleep(const char *file, int line) {}

// Sleeping locks: one thread, never contended.
__weak void mutex_lock(struct mutex *lock) {}
__weak void mutex_unlock(struct mutex *lock) {}

// Threads: none can be made; a test that runs one fakes these.
__weak struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
{
	return (struct task_struct *)ERR_PTR(-ENOSYS);
}
__weak int kthread_should_stop(void) { return 1; }
__weak int kthread_stop(struct task_struct *k) { return 0; }
__weak void kthread_bind(struct task_struct *k, unsigned int cpu) {}

// The scheduler: one task that never gives the processor away.
__weak void schedule(void) {}
__weak void yield(void) {}
__weak int _cond_resched(void) { return 0; }
// Wait queues: with one task nobody else sleeps or wakes.
__weak void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, int state) {}
__weak void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *wait) {}
__weak void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key) {}
__weak int autoremove_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key) { return 0; }
__weak int idle_cpu(int cpu) { return 0; }
__weak unsigned long nr_active(void) { return 0; }
__weak void scheduler_tick(void) {}
__weak int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	return 0;
}
__weak void __put_task_struct(struct task_struct *t) {}
__weak void pi_reapply(struct task_struct *p) {}
__weak int sched_balance_self(int cpu, int flag) { return cpu; }
__weak void idle_balance(int this_cpu, struct rq *this_rq) {}
__weak void active_load_balance(struct rq *busiest_rq, int busiest_cpu) {}
__weak void set_rq_online(struct rq *rq) {}
__weak void set_rq_offline(struct rq *rq) {}
// Each CPU its own core and package, unless a test builds a topology.
__weak cpumask_t thread_sibling_map(int cpu) { return cpumask_of_cpu(cpu); }
__weak cpumask_t core_group_map(int cpu) { return cpumask_of_cpu(cpu); }
// The balancing tunables, without the whole sysctl table behind them.
__weak unsigned int sysctl_sched_migration_cost = 500000;
__weak unsigned int sysctl_sched_nr_migrate = 32;
__weak void hrtick_clear(struct rq *rq) {}
// The high-resolution tick: never enabled, so never started.
__weak void init_rq_hrtick(struct rq *rq) {}
__weak int hrtick_enabled(struct rq *rq) { return 0; }
__weak void hrtick_start(struct rq *rq, u64 delay) {}
__weak void mmgrab(struct mm_struct *mm) {}
__weak void mmdrop(struct mm_struct *mm) {}
__weak void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk) {}
__weak void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk) {}
__weak void deactivate_mm(struct task_struct *tsk, struct mm_struct *mm) {}

// CPU-time accounting and the clocks: nothing counted, time stamps 0.
__weak void account_user_time(struct task_struct *p, u64 t) {}
__weak void account_user_time_scaled(struct task_struct *p, u64 t) {}
__weak void account_system_time(struct task_struct *p, int hardirq_offset, u64 t) {}
__weak void account_system_time_scaled(struct task_struct *p, u64 t) {}
__weak unsigned long long cpu_clock(int cpu) { return 0; }
__weak void run_posix_cpu_timers(struct task_struct *p) {}
// CPU-time timers: none are armed, so exits and limits have none to touch.
__weak void posix_cpu_timers_exit(struct task_struct *tsk) {}
__weak void update_rlimit_cpu(unsigned long rlim_new) {}
__weak void posix_cpu_timers_exit_group(struct task_struct *tsk) {}
__weak void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval) {}
__weak void touch_softlockup_watchdog(void) {}
__weak void softlockup_check_tick(void) {}
__weak void profile_tick(int type) {}
__weak void profile_hits(int type, void *ip, unsigned int nr_hits) {}
// Profiling is off unless a test links the profiler.
__weak int prof_on;
__weak unsigned long get_wchan(struct task_struct *p) { return 0; }
__weak void profile_report_munmap(unsigned long addr) {}
__weak void profile_report_task_exit(struct task_struct *task) {}
__weak int profile_handoff_task(struct task_struct *task) { return 0; }
__weak void print_modules(void) {}
__weak bool try_module_get(struct module *mod) { return true; }
__weak void module_put(struct module *mod) {}
__weak struct module *module_text_address(unsigned long addr) { return nullptr; }
__weak const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
					 char **modname, char *namebuf)
{
	return nullptr;
}
__weak unsigned long module_kallsyms_lookup_name(const char *name) { return 0; }
__weak void module_free(struct module *mod, void *region) {}
__weak int system_state;
__weak const struct exception_table_entry *module_search_extables(unsigned long addr) { return nullptr; }

// The file layer's stand-ins: no mount, watcher, lock or device to tell.
__weak int filp_close(struct file *filp, struct files_struct *id) { return 0; }
__weak struct vfsmount *mntget(struct vfsmount *mnt) { return mnt; }
__weak void mntput(struct vfsmount *mnt) {}
__weak int mnt_want_write(struct vfsmount *mnt) { return 0; }
__weak void mnt_drop_write(struct vfsmount *mnt) {}
__weak void fsnotify_close(struct file *file) {}
__weak void epoll_file_released(struct file *file) {}
__weak void locks_release_file(struct file *file) {}
// Asynchronous-notification lists: none holds an entry (0).
__weak int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp) { return 0; }
// Leases: none exists to change.
__weak int lease_modify(struct file_lock **before, int arg) { return -EINVAL; }
__weak void cdev_put(struct cdev *p) {}

// High-resolution timers: none armed, none expire.
__weak void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode) {}
__weak int hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode) { return 0; }
__weak unsigned long hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval) { return 0; }
__weak void hrtimer_run_pending(void) {}
__weak void hrtimer_run_queues(void) {}
__weak void clock_was_set(void) {}
__weak void hrtimers_resume(void) {}
__weak void init_timer_stats(void) {}
__weak void timer_stats_account(void *timer, int pid, void *start_site, void *function, const char *comm,
				unsigned flag)
{
}

// Timekeeping's neighbours: nominal ticks, no real-time clock, no copy
// for user programs.
__weak u64 ntp_tick_length = NTP_INTERVAL_LENGTH << 32;
__weak void ntp_init(void) {}
__weak void ntp_reset(void) {}
__weak void second_overflow(unsigned long secs) {}
__weak void rtc_sync_arm(void) {}
__weak int rtc_full_write_pending;
__weak int timekeeping_frozen;
__weak unsigned long persistent_clock_read(void) { return 0; }
__weak void update_vsyscall(struct timespec *wall, struct clocksource *c) {}
__weak void update_vsyscall_tz(void) {}
// The system page's tick writes (mm), for tests of the tick alone.
__weak void syspage_systime_update(u64 jiffies) {}
__weak void syspage_task_times_update(struct task_struct *tsk) {}
// Its slot claim (prctl 17): the page is absent, so no slot.
__weak int syspage_ustime_claim(void) { return -1; }
// Core dumps (fs) for tests of the signal and exit code alone.
__weak void dump_core_file(long signr, int exit_code, struct entry_regs *regs) {}
__weak void coredump_park(struct mm_struct *mm) {}

// Interrupts: no descriptors, no registers of an interrupted task, no
// entropy pool.
__weak struct irq_desc irq_desc[NR_IRQS];
__weak int set_irq_affinity(unsigned int irq, u64 mask) { return -EINVAL; }
__weak struct entry_regs *get_irq_regs(void) { return nullptr; }
__weak struct entry_regs *set_irq_regs(struct entry_regs *regs) { return nullptr; }
__weak atomic_t irq_err_count;
__weak void random_add_irq_timing(unsigned int irq) {}
__weak int random_irq_state_alloc(unsigned int irq) { return 0; }

// Memory and files: no boot allocator, one address space, no sequence files.
__weak void *bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal) { return nullptr; }
__weak void sync_kernel_mappings(void) {}
__weak void vmalloc_sync_directories(void) {}
// A machine of 1 GiB, for code that sizes itself by the memory it has.
__weak unsigned long totalram_pages = 262144;
__weak int seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}
__weak int seq_puts(struct seq_file *m, const char *s) { return printk("%s", s); }

// The vsyscall page's image: empty, as in the kernel until code is placed there.
__weak char __vsyscall_0[1];
// The IO-APIC's "leave it alone" option, for tests without the IO-APIC code.
__weak int skip_ioapic_setup;

// The security folder (commoncap.cpp, security.cpp), for tests that do not
// link it: what the default table holds.
struct dentry;
struct sock;
struct skbuff;
struct flow_key;
struct file;
struct exec_request;
__weak int cap_netlink_send(struct sock *sk, struct skbuff *skb) { return 0; }
__weak int cap_netlink_recv(struct skbuff *skb, int cap) { return -EPERM; }
__weak void security_sk_classify_flow(struct sock *sk, struct flow_key *fl) {}
// The kernel log's tests act as its administrator.
__weak int security_syslog(int type) { return 0; }

// The file layer (fs): tests without it hold no file references.
__weak void fput(struct file *file) {}
// The misc devices and sysrq keys (drivers/char): registered nowhere.
__weak int misc_register(struct miscdevice *misc) { return 0; }
__weak int misc_deregister(struct miscdevice *misc) { return 0; }
__weak int register_sysrq_key(int key, struct sysrq_key_op *op) { return 0; }
__weak int unregister_sysrq_key(int key, struct sysrq_key_op *op) { return 0; }
// The sysctl registry (kernel), for tests that do not link it: rows are shown nowhere.
__weak struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	return reinterpret_cast<struct ctl_table_header *>(table);
}
__weak int proc_dointvec(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			 long long *ppos)
{
	return -ENOSYS;
}
__weak int proc_dointvec_minmax(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
				long long *ppos)
{
	return -ENOSYS;
}
__weak int sysctl_intvec(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp, void *newval,
			 size_t newlen)
{
	return -ENOSYS;
}
// The file layer's ownership changes (fs/attr_calls.cpp): none made.
__weak long sys_chown(user_in<char> filename, u32 user, u32 group) { return -ENOSYS; }
__weak long sys_lchown(user_in<char> filename, u32 user, u32 group) { return -ENOSYS; }
__weak long sys_fchown(unsigned int fd, u32 user, u32 group) { return -ENOSYS; }

} // extern "C"


// The identity calls' neighbours: the process connector, the dump flag
// and the key rings.
extern "C" {
__weak void proc_id_connector(struct task_struct *task, int which_id) {}
__weak int suid_dumpable;
__weak void set_dumpable(struct mm_struct *mm, int value) {}
__weak void key_fsuid_changed(struct task_struct *tsk) {}
__weak void key_fsgid_changed(struct task_struct *tsk) {}
__weak void key_put(struct key *key) {}

// The file layer: nothing is mounted and no task has an open-file table.
__weak void path_get(struct path *path) {}
__weak void path_put(struct path *path) {}
__weak void dput(struct dentry *dentry) {}
__weak int mm_get_dumpable(struct mm_struct *mm) { return 1; }

// Reclaim (mm/vmscan.cpp): nothing to wake, nothing reclaimed.
__weak void kswapd_wake(struct zone *zone, int order) {}
__weak unsigned long reclaim_pages_direct(struct zonelist *zonelist, int order, gfp_t gfp) { return 0; }
__weak struct files_struct *files_struct_dup(struct files_struct *old, int *errorp)
{
	*errorp = -ENOMEM;
	return nullptr;
}
__weak void put_files_struct(struct files_struct *files) {}
// Namespaces: every task shares the boot set.
__weak int copy_namespaces(unsigned long flags, struct task_struct *tsk) { return 0; }
__weak void exit_task_namespaces(struct task_struct *tsk) {}
// Process ids: the lists as the pid code keeps them, without the hash.
__weak struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	struct hlist_node *first = pid ? pid->tasks[type].first : nullptr;
	if (!first)
		return nullptr;
	auto *link = container_of(first, struct pid_link, node);
	return container_of(link - type, struct task_struct, pids);
}
__weak void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	struct pid_link *link = &task->pids[type];
	hlist_del_init(&link->node);
	link->pid = pid;
	hlist_add_head(&link->node, &pid->tasks[type]);
}
// Signal state: a task's lock, taken as the signal code would.
__weak struct sighand_struct *lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	spin_lock_irqsave(&tsk->sighand->siglock, *flags);
	return tsk->sighand;
}
__weak void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}
}

// Neighbours of the namespace, host-name and execution-domain code: the
// one record of each namespace the kernel's stand-ins share, no signal
// sent, no work queued, reader-writer semaphores always free on one thread.
#include <quarn/ipc_namespace.h>
#include <quarn/kmod.h>
#include <quarn/mnt_namespace.h>
#include <quarn/rwsem.h>
#include <quarn/semaphore.h>
#include <quarn/dma-mapping.h>
#include <quarn/user_namespace.h>
#include <quarn/workqueue.h>
#include <quarn/pagemap.h>
#include <net/net_namespace.h>
extern "C" {
__weak struct ipc_namespace init_ipc_ns = {.kref = {ATOMIC_INIT(1)}};
__weak struct ipc_namespace *copy_ipcs(unsigned long flags, struct ipc_namespace *ns) { return ns; }
__weak void put_ipc_ns(struct ipc_namespace *ns) {}
__weak struct net_namespace init_net = {.count = ATOMIC_INIT(1)};
__weak struct net_namespace *copy_net_ns(unsigned long flags, struct net_namespace *old) { return old; }
__weak void __put_net(struct net_namespace *net) {}
__weak struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct fs_struct *fs)
{
	return ns;
}
__weak void put_mnt_ns(struct mnt_namespace *ns) {}
__weak struct user_namespace *copy_user_ns(unsigned long flags, struct user_namespace *old) { return old; }
__weak void free_user_ns(struct kref *kref) {}
__weak int send_sig(int sig, struct task_struct *p, int priv) { return 0; }
// Tracing stops: no tracer, so the stop ends at once.
__weak void ptrace_notify(int exit_code) {}
// No engine attaches to a host test's tasks.
__weak void utrace_report_exec(const struct binary_format *fmt, const struct exec_request *req,
			       struct entry_regs *regs) {}
__weak int utrace_unsafe_exec(struct task_struct *task) { return 0; }
__weak int utrace_get_signal(struct task_struct *task, struct entry_regs *regs, struct siginfo *info,
			     struct k_sigaction *return_ka) { return 0; }
__weak void utrace_report_jctl(int notify) {}
__weak void utrace_signal_handler(struct task_struct *task, int stepping) {}
__weak bool utrace_interrupt_pending(void) { return false; }
__weak int kill_pid(struct pid *pid, int sig, int priv) { return 0; }
__weak int schedule_work(struct work_struct *work) { return 1; }
__weak const char *module_name(struct module *mod) { return ""; }
__weak int request_module(const char *fmt, ...) { return -ENOSYS; }
// Counting semaphores: always free on one thread.
__weak void down(struct semaphore *sem) { sem->count--; }
__weak void up(struct semaphore *sem) { sem->count++; }
__weak void down_read(struct rwsem *sem) { sem->activity++; }
__weak void up_read(struct rwsem *sem) { sem->activity--; }
__weak void down_write(struct rwsem *sem) { sem->activity = -1; }
__weak void up_write(struct rwsem *sem) { sem->activity = 0; }
__weak int down_write_trylock(struct rwsem *sem)
{
	if (sem->activity)
		return 0;
	sem->activity = -1;
	return 1;
}
__weak void truncate_inode_pages(struct address_space *mapping, loff_t lstart) {}
__weak void page_cache_remove_locked(struct page *page) {}
// Write congestion (backing devices): nothing is ever congested.
__weak long congestion_wait(int rw, long timeout) { return 0; }
// Backing records without the memory folder: nothing to count, set up at once.
__weak int bdi_init(struct backing_dev_info *bdi) { return 0; }
// The OOM killer (kernel only): the zones are always free, nothing is killed.
__weak int oom_zones_lock(struct zonelist *zonelist, gfp_t gfp) { return 1; }
__weak void oom_zones_unlock(struct zonelist *zonelist, gfp_t gfp) {}
__weak void oom_handle(struct zonelist *zonelist, gfp_t gfp, int order) {}
// The file layer's writer denial and mandatory-lock test: nothing denied, no lock.
__weak int write_access_deny(struct file *file) { return 0; }
__weak int locks_mandatory_locked(struct inode *inode) { return 0; }
__weak void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend) {}
// The executable-file count (/proc): counted, with no file held to drop.
__weak void mm_exe_file_vma_added(struct mm_struct *mm) { mm->num_exe_file_vmas++; }
__weak void mm_exe_file_vma_removed(struct mm_struct *mm) { mm->num_exe_file_vmas--; }
}

// Neighbours of the object model: no sysfs tree (directories, files and
// renames count as made) and no helper runner (nothing runs, -ENOENT).
#include <quarn/kobject.h>
extern "C" {
__weak void dump_stack(void) {}
__weak int sysfs_dir_create(struct kobject *kobj) { return 0; }
__weak void sysfs_dir_remove(struct kobject *kobj) {}
__weak int sysfs_dir_rename(struct kobject *kobj, const char *new_name) { return 0; }
__weak int sysfs_dir_move(struct kobject *kobj, struct kobject *new_parent) { return 0; }
__weak int sysfs_create_file(struct kobject *kobj, const struct attribute *attr) { return 0; }
__weak int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp) { return 0; }
__weak int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name) { return 0; }
__weak void sysfs_remove_link(struct kobject *kobj, const char *name) {}
__weak int sysfs_create_link_quiet(struct kobject *kobj, struct kobject *target, const char *name) { return 0; }
__weak void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr) {}
__weak void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp) {}
__weak int sysfs_create_bin_file(struct kobject *kobj, struct bin_attribute *attr) { return 0; }
__weak void sysfs_remove_bin_file(struct kobject *kobj, struct bin_attribute *attr) {}
__weak int sysfs_schedule_callback(struct kobject *kobj, void (*func)(void *), void *data, struct module *owner)
{
	return -ENOMEM;
}
// No coherent DMA memory on the host.
__weak void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma, gfp_t gfp) { return nullptr; }
__weak void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma) {}
// No resource is ever managed on the host: nothing to give back.
__weak int devres_release_device(struct device *dev) { return 0; }
__weak struct umh_request *call_usermodehelper_setup(char *path, char **argv, char **envp, gfp_t gfp_mask)
{
	return nullptr;
}
__weak int call_usermodehelper_exec(struct umh_request *info, enum umh_wait wait) { return -ENOENT; }
// The restart option the stop of the other processors reads.
__weak int reboot_no_shutdown;
// The APIC code's neighbours: register pages that read 0, no NMI
// watchdog, no CMOS clock, no UV hub, no measured TSC.
__weak u32 host_apic_read(u32 reg) { return 0; }
__weak void host_apic_write(u32 reg, u32 v) {}
__weak u32 host_io_apic_read(int apic, u32 reg) { return 0; }
__weak void host_io_apic_write(int apic, u32 reg, u32 value) {}
// Quiet APIC set-up.
__weak int apic_verbosity;
__weak int nmi_watchdog;
__weak void setup_apic_nmi_watchdog(void *unused) {}
__weak int check_nmi_watchdog(void) { return 0; }
__weak void setup_nmi(void) {}
__weak void nmi_trigger_all_cpu_backtrace(void) {}
__weak int lapic_watchdog_init(unsigned int nmi_hz) { return -ENODEV; }
__weak void lapic_watchdog_stop(void) {}
__weak int lapic_watchdog_event(unsigned int nmi_hz) { return 0; }
__weak unsigned int lapic_watchdog_adjust_hz(unsigned int hz) { return hz; }
__weak u8 rtc_cmos_read(u8 reg) { return 0; }
__weak void rtc_cmos_write(u8 value, u8 reg) {}
__weak void uv_ipi_one(int cpu, int vector) {}
__weak unsigned int tsc_khz;
__weak u32 acpi_pm_timer_read_checked(void) { return 0; }
__weak int disabled_cpu_count;
__weak int bootmem_reserve(unsigned long addr, unsigned long size, int flags) { return 0; }
__weak u8 host_inb(u16 port) { return 0; }
__weak void host_outb(u8 v, u16 port) {}
// /proc/irq: no /proc on the host, so no line gets a directory.
__weak void register_irq_proc(unsigned int irq) {}
__weak void register_handler_proc(unsigned int irq, struct irqaction *action) {}
__weak void unregister_handler_proc(unsigned int irq, struct irqaction *action) {}
// The processor clock from the time-stamp counter: unknown (0).
__weak unsigned int cpu_khz;
// Interrupt lines: the driver core's managed form reaches them; no line
// exists on the host, so nothing is claimed or freed.
__weak int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
		       void *dev_id)
{
	return 0;
}
__weak void free_irq(unsigned int irq, void *dev_id) {}
// Shutdown at restart, halt and power-off: no devices to shut down.
__weak void device_shutdown_all(void) {}
__weak void sysdev_shutdown_all(void) {}
// /sys/module: absent, so drivers get no module links.
__weak struct kset *module_kset;
// The driver model's processor class: no processors to show.
__weak int cpu_dev_init(void) { return 0; }
// Memory: one past the highest frame; none on the host.
__weak unsigned long num_physpages;
}

// I/O mappings: no device memory exists on the host.
__weak void *ioremap_nocache(unsigned long phys, unsigned long size) { return nullptr; }
__weak void *ioremap_cache(unsigned long phys, unsigned long size) { return nullptr; }
__weak void iounmap(volatile void *addr) {}
__weak void *early_ioremap(unsigned long phys, unsigned long size) { return nullptr; }
__weak void early_iounmap(void *addr, unsigned long size) {}

// Loaded images and crash dumps (kernel/kexec*.cpp, crash_*.cpp): none loaded.
#include <quarn/kexec.h>
extern "C" {
__weak struct kimage *kexec_image;
__weak struct kimage *kexec_crash_image;
__weak note_buf_t *crash_notes;
__weak u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];
__weak void crash_kexec(struct entry_regs *regs) {}
__weak bool kexec_should_crash(struct task_struct *p) { return false; }
__weak void crash_save_cpu(struct entry_regs *regs, int cpu) {}
}

// The IOMMUs (arch/x86/kernel/gart_*.cpp, calgary.cpp): no remapping hardware.
#include <asm/calgary.h>
#include <asm/gart.h>
extern "C" {
__weak void gart_aperture_check(void) {}
__weak void gart_parse_option(char *p) {}
__weak void gart_iommu_setup(void) {}
__weak void gart_disable_all(void) {}
__weak void calgary_detect(void) {}
__weak int calgary_iommu_setup(void) { return -ENODEV; }
// usbfs: the devices file's times, touched when USB drivers come and go.
__weak void usbfs_touch_devices(void) {}
}

// The virtual consoles (drivers/char/vt*.cpp): none exist.
#include <quarn/vt.h>
extern "C" {
__weak struct vc vc_cons[MAX_NR_CONSOLES];
__weak int fg_console;
__weak struct vt_kbd_state kbd_table[MAX_NR_CONSOLES];
__weak int default_utf8 = 1;
__weak struct tty_driver *vt_tty_driver;
__weak int vt_tty_init(void) { return 0; }
__weak int vt_tioc_console_control(struct tty_struct *tty, unsigned long arg) { return -EINVAL; }
__weak int vt_compat_console_ioctl(struct file *file, unsigned cmd, unsigned long arg) { return -EINVAL; }
__weak int __ratelimit(struct rate_limit_state *rs) { return 1; }
// No symbol table on the host: the bare address.
__weak int sprint_symbol(char *buffer, unsigned long address) { return __builtin_sprintf(buffer, "0x%lx", address); }
}

// The page attribute layer (arch/x86/mm): every memory type is granted as
// asked and the direct mapping is left alone.
#include <asm/cacheflush.h>
#include <asm/e820.h>
#include <asm/pat.h>
extern "C" {
__weak unsigned long low_mapped_end_pfn;
__weak unsigned long mapped_end_pfn;
__weak int reserve_memtype(u64, u64, unsigned long req_type, unsigned long *new_type)
{
	if (new_type)
		*new_type = req_type;
	return 0;
}
__weak int free_memtype(u64, u64) { return 0; }
__weak int _set_memory_uc(unsigned long, int) { return 0; }
__weak int _set_memory_wc(unsigned long, int) { return 0; }
}
