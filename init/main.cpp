// The start-up sequence: from the boot processor's first high-level
// routine to the first user process. The order is the contract; each step
// relies on everything before it.
#include <quarn/compiler.h>
#include <quarn/init.h>
#include <quarn/workqueue.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/panic.h>
#include <quarn/cpumask.h>
#include <quarn/bootmem.h>
#include <quarn/percpu.h>
#include <quarn/kthread.h>
#include <quarn/kmod.h>
#include <quarn/hardirq.h>
#include <quarn/irq.h>
#include <quarn/ktime.h>
#include <quarn/errno.h>
#include <quarn/pid_namespace.h>
#include <quarn/reboot.h>
#include <quarn/signal.h>
#include <asm/irqflags.h>
#include <asm/setup.h>
#include <generated/compile.h>
#include <asm/hw_irq.h>
#include <asm/smp.h>
#include <asm/timer.h>
#include <asm/traps.h>
#include <quarn/cpu.h>
#include <quarn/delay.h>
#include <quarn/extable.h>
#include <quarn/hrtimer.h>
#include <quarn/idr.h>
#include <quarn/interrupt.h>
#include <quarn/kernel_stat.h>
#include <quarn/mm.h>
#include <quarn/device.h>
#include <quarn/prio_tree.h>
#include <quarn/radix-tree.h>
#include <quarn/buffer_head.h>
#include <quarn/rcupdate.h>
#include <quarn/slab.h>
#include <quarn/tick.h>
#include <quarn/time.h>
#include <quarn/timer.h>
#include <quarn/fs.h>
#include "do_mounts.h"
#include <quarn/writeback.h>
#include "start_steps.h"
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/syscalls.h>
#include <asm/cacheflush.h>
#include <quarn/signal.h>
#include <quarn/export.h>
#ifdef CONFIG_KTEST
#include <quarn/ktest.h>
#endif

const char quarn_banner[] = "Quarn version " QUARN_RELEASE " (" QUARN_COMPILE_BY "@" QUARN_COMPILE_HOST
			    ") (" QUARN_COMPILER ") #" QUARN_BUILD_NUMBER " SMP " QUARN_BUILD_DATE "\n";

char *saved_cmdline;
static char *parse_cmdline;
int system_state;
EXPORT_SYMBOL(system_state);
int boot_threads_started;
int reset_devices;
EXPORT_SYMBOL(reset_devices);
unsigned int max_boot_cpus = NR_CPUS;
int initcall_trace;
EXTERN_C unsigned long num_physpages;
char *init_program;
char *ramfs_init_program;
const char *late_panic_format;
const char *late_panic_arg;

static void __init setup_command_line(const char *command_line)
{
	size_t saved_len = strlen(boot_command_line) + 1;
	size_t parse_len = strlen(command_line) + 1;
	saved_cmdline = (char *)bootmem_alloc(saved_len, 64, 0);
	parse_cmdline = (char *)bootmem_alloc(parse_len, 64, 0);
	memcpy(saved_cmdline, boot_command_line, saved_len);
	memcpy(parse_cmdline, command_line, parse_len);
}

static void __init boot_cpu_init(void)
{
	int cpu = smp_processor_id();
	cpu_set(cpu, cpu_online_map);
	cpu_set(cpu, cpu_present_map);
	cpu_set(cpu, cpu_possible_map);
}

static void __init setup_nr_cpu_ids(void)
{
	int highest = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_isset(cpu, cpu_possible_map))
			highest = cpu;
	nr_cpu_ids = highest + 1;
}

static noinline void __noreturn rest_init(void);
static void console_init(void);

extern "C" void __init start_kernel(void)
{
	char *command_line;

	smp_setup_processor_id();
	local_irq_disable();
	lock_kernel();
	tick_init();
	boot_cpu_init();
	printk(KERN_NOTICE);
	printk("%s", quarn_banner);
	setup_arch(&command_line);
	setup_command_line(command_line);
	percpu_areas_setup();
	setup_nr_cpu_ids();
	smp_prepare_boot_cpu();

	sched_init();
	build_all_zonelists();
	page_alloc_init();

	printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
	parse_early_options();
	(void)parse_boot_options(parse_cmdline); // reports a bad option itself; start-up goes on
#ifdef CONFIG_KTEST
	ktest_run_stage(KTEST_EARLY);
#endif

	if (!irqs_disabled()) {
		printk(KERN_WARNING "start_kernel(): bug: interrupts were enabled *very* early, fixing it\n");
		local_irq_disable();
	}
	sort_main_extable();
	trap_init();
	rcu_start_up();
	init_IRQ();
	pidhash_init();
	init_timers();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	time_init();
	sched_clock_init();
	profile_init();
	if (!irqs_disabled())
		printk("start_kernel(): bug: interrupts were enabled early\n");
	local_irq_enable();

	console_init();
	if (late_panic_format)
		panic(late_panic_format, late_panic_arg);
	check_initrd();

	dentry_hash_setup_early();
	inode_hash_setup_early();
	mem_init();
	cpu_hotplug_init();
	kmem_cache_init();
	idr_init_cache();
	late_time_init_hook();
	calibrate_delay();
	pidmap_init();
	prio_tree_init();
	anon_vma_init();
	fork_init(num_physpages);
	proc_caches_init();
	buffer_cache_setup();
	anon_dev_ids_init();
	key_init();
	(void)security_init(); // the default table cannot fail
	vfs_cache_setup(num_physpages);
	radix_tree_setup();
	signals_init();
	writeback_boot_init();
	proc_root_init();

	check_bugs();
	acpi_early_init();
	syspage_setup();
	tovra_region_init();

	rest_init();
}

extern "C" int board_eusb_reset(void);

int __init do_one_initcall(initcall_t fn)
{
	unsigned int count = preempt_count();
	ktime_t t0 = 0;
	if (initcall_trace) {
		printk("calling  %pF\n", fn);
		t0 = ktime_get();
	}
	int ret = fn();
	if (initcall_trace) {
		s64 ns = ktime_get() - t0;
		printk("initcall %pF returned %d after %Ld msecs\n", fn, ret, (long long)(ns >> 20));
	}
	char msgbuf[64];
	msgbuf[0] = 0;
	if (ret && ret != -ENODEV && initcall_trace)
		snprintf(msgbuf, sizeof(msgbuf), "error code %d ", ret);
	if (preempt_count() != count) {
		strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		preempt_count() = count;
	}
	if (irqs_disabled()) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		local_irq_enable();
	}
	if (msgbuf[0])
		printk("initcall %pF returned with %s\n", fn, msgbuf);
	return ret;
}

static void __init do_initcalls(initcall_t *start, initcall_t *end)
{
	for (initcall_t *call = start; call < end; call++)
		(void)do_one_initcall(*call); // a failing initcall is reported; the others still run
}

// Signals that would end the first process are ignored from now on.
static void mark_init_unkillable(void)
{
	spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
	current->signal->flags |= SIGNAL_UNKILLABLE;
}

// Returns only when the program could not be executed.
static void run_init_program(const char *path)
{
	init_argv[0] = path;
	long err = exec_from_kernel(path, init_argv, init_envp);
	printk(KERN_DEBUG "exec of %s: %ld\n", path, err);
}

// The hand-over runs from ordinary text, never inlined into its start-up
// caller: the start-up code is gone by now.
static noinline void __noreturn hand_over_to_user_space(void)
{
	free_kernel_init_memory();
	unlock_kernel();
	protect_kernel_rodata();
	system_state = SYSTEM_RUNNING;
	if (sys_open(user_in<char>("/dev/console"), O_RDWR, 0) < 0)
		printk(KERN_WARNING "Warning: unable to open an initial console.\n");
	// Without a console both fail alike: the program runs without 0 to 2.
	(void)sys_dup(0);
	(void)sys_dup(0);
	mark_init_unkillable();
	if (ramfs_init_program) {
		run_init_program(ramfs_init_program);
		printk(KERN_WARNING "Failed to execute %s\n", ramfs_init_program);
	}
	if (init_program) {
		run_init_program(init_program);
		printk(KERN_WARNING "Failed to execute %s.  Attempting defaults...\n", init_program);
	}
	run_init_program("/sbin/init");
	run_init_program("/etc/init");
	run_init_program("/bin/init");
	run_init_program("/bin/sh");
	panic("No init found.  Try passing init= option to kernel.");
}

// The boot task has no descriptor table; the start-up thread needs one for
// the archive's files and the first program's console.
static void __init give_descriptor_table(void)
{
	static struct files_struct first __initdata;
	files_struct_init_empty(&first);
	int err = 0;
	current->files = files_struct_dup(&first, &err);
	if (!current->files)
		panic("No descriptor table for the first process: %d", err);
}

// The other processors, as many as "maxcpus=" allows; one that does not
// start has said why and stays out of the present map.
static void __init smp_init(void)
{
	int cpu;
	for_each_present_cpu(cpu) {
		if ((unsigned int)num_online_cpus() >= max_boot_cpus)
			break;
		if (!cpu_online(cpu))
			(void)cpu_up(cpu);
	}
	printk(KERN_INFO "Brought up %ld CPUs\n", (long)num_online_cpus());
	smp_cpus_done(max_boot_cpus);
}

static int __init kernel_init(void *unused)
{
	lock_kernel();
	cpumask_t all = CPU_MASK_ALL;
	(void)set_cpus_allowed_ptr(current, &all); // this processor is online, so it cannot fail
	// Orphans and ctrl-alt-del come to this task, the first process.
	init_pid_ns.child_reaper = current;
	cad_pid = get_pid(task_pid(current));
	give_descriptor_table();
	smp_prepare_cpus(max_boot_cpus);
	do_initcalls(__initcall_start, __early_initcall_end);
	cpu_set(smp_processor_id(), cpu_active_map);
	smp_init();
	sched_init_smp();
	board_eusb_reset();
	init_workqueues();
	usermodehelper_init();
	if (int err = driver_model_init(); err)
		printk(KERN_ERR "driver core: start-up failed (%d)\n", err);
	init_irq_proc();
	do_initcalls(__early_initcall_end, __initcall_end);
	flush_scheduled_work();
#ifdef CONFIG_KTEST
	// The suites run in the state the hand-over gives, but while the
	// start-up code they also test is still there. A chosen suite ends the
	// machine, so it never races the first program.
	unlock_kernel();
	system_state = SYSTEM_RUNNING;
	mark_init_unkillable();
	ktest_run_stage(KTEST_LATE);
	system_state = SYSTEM_BOOTING;
	lock_kernel();
#endif

	if (!ramfs_init_program)
		ramfs_init_program = (char *)"/init";
	if (sys_access(user_in<char>(ramfs_init_program), 0) != 0) {
		ramfs_init_program = nullptr;
		prepare_root();
	}
	hand_over_to_user_space();
}

// Never inlined into start_kernel: the boot processor idles here after the
// start-up code is freed.
static noinline void __noreturn rest_init(void)
{
	boot_threads_started = 1;
	if (kernel_thread(kernel_init, nullptr, CLONE_FS | CLONE_SIGHAND) < 0)
		panic("Cannot start kernel_init");
	long pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
	read_lock(&tasklist_lock);
	kthreadd_task = find_task_by_vpid(pid);
	read_unlock(&tasklist_lock);
	unlock_kernel();
	init_idle_bootup_task(current);
	schedule();
	idle_loop();
}

static void __init console_init(void)
{
	tty_ldisc_begin();
	for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}
