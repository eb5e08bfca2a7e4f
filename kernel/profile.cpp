// The built-in profiler: a histogram of program-counter samples over the
// kernel's main text, chosen by "profile=" and read from /proc/profile.
// Each processor gathers hits in a small cache of its own, merged into the
// shared counters when it overflows or when the file is read. Beside it,
// the chains an external profiler follows and one per-tick hook slot.
#include <quarn/profile.h>
#include <quarn/atomic.h>
#include <quarn/bootmem.h>
#include <quarn/bug.h>
#include <quarn/cmdline.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>

// Setup runs in a fixed order: profile_parse_option picks the kind and shift, profile_init
// allocates the counters, and create_profile_file later adds the per-CPU caches and the proc file.
// A tick then passes through profile_tick and profile_pc to profile_hits, which stores it in the
// current CPU's active cache with interrupts off. Reading or writing the file flips the CPUs to
// their second caches by a cross-CPU call, so the ones left behind can be emptied without a lock
// on the sampling path. prof_on gates the sampling, and either setup step clears it on failure.
extern "C" char _stext[], _etext[];


extern "C" {
int prof_on;
EXPORT_SYMBOL(prof_on);
}
// Log2 of the text bytes that share one counter. It stays 0, one counter per byte, when an option
// such as profile=sleep gives no number.
static long profile_shift;
static unsigned long profile_slots;
static atomic_t *profile_counters;
static cpumask_t prof_cpu_mask = CPU_MASK_ALL;
static int (*profile_timer_hook)(struct entry_regs *);
static DEFINE_MUTEX(profile_drain_mutex);
static BLOCKING_NOTIFIER_HEAD(task_exit_chain);
static BLOCKING_NOTIFIER_HEAD(munmap_chain);
static ATOMIC_NOTIFIER_HEAD(task_free_chain);

static DEFINE_PER_CPU(struct profile_cache_entry *, profile_hit_pages[2]);
static DEFINE_PER_CPU(int, profile_flip);

static unsigned long text_start(void) { return (unsigned long)_stext; }
static unsigned long text_size(void) { return (unsigned long)(_etext - _stext); }

// Takes profile=schedule,3 as schedule profiling with 8 bytes of text per counter, and profile=2
// as tick profiling with 4. A value with neither a known word nor a number changes nothing, yet
// still returns 1, which marks the option as handled.
static int __init profile_parse_option(char *str)
{
	static const struct {
		const char *word;
		int kind;
		const char *text;
	} kinds[] = {
		{"sleep", SLEEP_PROFILING, "sleep "},
		{"schedule", SCHED_PROFILING, "schedule "},
		{"kvm", KVM_PROFILING, "KVM "},
	};
	for (const auto &k : kinds) {
		size_t len = strlen(k.word);
		if (strncmp(str, k.word, len))
			continue;
		prof_on = k.kind;
		if (str[len] == ',') {
			char *p = str + len + 1;
			int shift;
			if (get_option(&p, &shift))
				profile_shift = shift;
		}
		printk(KERN_INFO "kernel %sprofiling enabled (shift: %ld)\n", k.text, profile_shift);
		return 1;
	}
	char *p = str;
	int shift;
	if (get_option(&p, &shift)) {
		profile_shift = shift;
		prof_on = CPU_PROFILING;
		printk(KERN_INFO "kernel profiling enabled (shift: %ld)\n", profile_shift);
	}
	return 1;
}
__setup("profile=", profile_parse_option);

extern "C" void profile_init(void)
{
	if (!prof_on)
		return;
	if (!profile_geometry_ok(profile_shift, text_size(), &profile_slots)) {
		printk(KERN_WARNING "profiling off: shift %ld leaves no usable counters\n", profile_shift);
		prof_on = 0;
		return;
	}
	profile_counters = (atomic_t *)alloc_bootmem(profile_slots * sizeof(atomic_t), 128, 16ul << 20);
	memset(profile_counters, 0, profile_slots * sizeof(atomic_t));
}

extern "C" void profile_hits(int type, void *ip, unsigned int nr_hits)
{
	// profile_counters is still null between option parsing and profile_init, so samples that
	// early are dropped.
	if (prof_on != type || !profile_counters)
		return;
	// With shift 4, an address 0x123 bytes past _stext falls in bucket 0x12. One below _stext
	// wraps to a huge unsigned offset and so ends in the last counter, like one beyond _etext.
	u32 b = (u32)profile_bucket((unsigned long)ip, text_start(), profile_shift, profile_slots);
	unsigned long flags;
	// Interrupts stay off from choosing the cache to finishing the entry. Otherwise a nested tick
	// could change the same entry, or the flip call could arrive midway and leave this CPU writing
	// to a cache that a reader is emptying.
	local_irq_save(flags);
	[[maybe_unused]] int cpu = smp_processor_id();
	struct profile_cache_entry *cache = per_cpu(profile_hit_pages, cpu)[per_cpu(profile_flip, cpu)];
	if (cache)
		profile_cache_add(cache, profile_counters, b, nr_hits);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(profile_hits);

// Inside a lock routine the sample goes to its caller: the first of the
// two words at the stack pointer that looks like a text address (a saved
// flags word has nothing above bit 21).
extern "C" unsigned long profile_pc(struct entry_regs *regs)
{
	unsigned long pc = regs->ip;
	if (!user_mode(regs) && in_lock_functions(pc)) {
		const unsigned long *sp = (const unsigned long *)regs->sp;
		if (sp[0] >> 22)
			return sp[0];
		if (sp[1] >> 22)
			return sp[1];
	}
	return pc;
}
EXPORT_SYMBOL(profile_pc);

extern "C" void profile_tick(int type)
{
	struct entry_regs *regs = get_irq_regs();
	if (!regs)
		return;
	// The hook sees user-mode ticks too and runs whether or not profiling was chosen; only the
	// histogram below is limited to kernel mode and prof_cpu_mask.
	if (type == CPU_PROFILING && profile_timer_hook)
		(void)profile_timer_hook(regs);
	if (!user_mode(regs) && cpu_isset(smp_processor_id(), prof_cpu_mask))
		profile_hits(type, (void *)profile_pc(regs), 1);
}

extern "C" int register_timer_hook(int (*hook)(struct entry_regs *))
{
	if (profile_timer_hook)
		return -EBUSY;
	profile_timer_hook = hook;
	return 0;
}
EXPORT_SYMBOL(register_timer_hook);

extern "C" void unregister_timer_hook(int (*hook)(struct entry_regs *))
{
	WARN_ON(hook != profile_timer_hook);
	profile_timer_hook = nullptr;
	synchronize_rcu(); // no CPU still runs the old hook
}
EXPORT_SYMBOL(unregister_timer_hook);

extern "C" int profile_event_register(int type, struct notifier_block *n)
{
	if (type == PROFILE_EVENT_TASK_EXIT)
		return blocking_notifier_chain_register(&task_exit_chain, n);
	if (type == PROFILE_EVENT_MUNMAP)
		return blocking_notifier_chain_register(&munmap_chain, n);
	return -EINVAL;
}
EXPORT_SYMBOL(profile_event_register);

extern "C" int profile_event_unregister(int type, struct notifier_block *n)
{
	if (type == PROFILE_EVENT_TASK_EXIT)
		return blocking_notifier_chain_unregister(&task_exit_chain, n);
	if (type == PROFILE_EVENT_MUNMAP)
		return blocking_notifier_chain_unregister(&munmap_chain, n);
	return -EINVAL;
}
EXPORT_SYMBOL(profile_event_unregister);

extern "C" int task_handoff_register(struct notifier_block *n)
{
	return atomic_notifier_chain_register(&task_free_chain, n);
}
EXPORT_SYMBOL(task_handoff_register);

extern "C" int task_handoff_unregister(struct notifier_block *n)
{
	return atomic_notifier_chain_unregister(&task_free_chain, n);
}
EXPORT_SYMBOL(task_handoff_unregister);

extern "C" void profile_report_task_exit(struct task_struct *task)
{
	(void)blocking_notifier_call_chain(&task_exit_chain, 0, task);
}

extern "C" void profile_report_munmap(unsigned long addr)
{
	(void)blocking_notifier_call_chain(&munmap_chain, 0, (void *)addr);
}

// Gives 1 only when the chain's result is exactly NOTIFY_OK; any other result, even NOTIFY_OK with
// the stop bit added, gives 0.
extern "C" int profile_handoff_task(struct task_struct *task)
{
	return atomic_notifier_call_chain(&task_free_chain, 0, task) == NOTIFY_OK ? 1 : 0;
}

// Refuses every multiplier, so a four-byte write to the file fails with -EINVAL and clears
// nothing.
extern "C" int setup_profiling_timer(unsigned int multiplier) { return -EINVAL; }

static void profile_flip_one(void *unused)
{
	[[maybe_unused]] int cpu = smp_processor_id();
	per_cpu(profile_flip, cpu) = !per_cpu(profile_flip, cpu);
}

static void profile_nop(void *unused) {}

// Every CPU turns to its other cache; the one it left is then ours to walk.
static int flip_all_caches(void)
{
	// Read before the flip, so it names the cache this CPU is about to leave. The last argument of
	// the call below makes it wait for every CPU; returning sooner would let the walk start while
	// one was still filling its old cache.
	int j = per_cpu(profile_flip, smp_processor_id());
	(void)on_each_cpu(profile_flip_one, nullptr, 1);
	return j;
}

static void profile_drain_caches(void)
{
	// A second flip during the walk would make the cache being emptied active again, so one drain
	// or discard runs at a time.
	mutex_lock(&profile_drain_mutex);
	int j = flip_all_caches();
	int cpu;
	for_each_online_cpu(cpu) {
		struct profile_cache_entry *cache = per_cpu(profile_hit_pages, cpu)[j];
		if (!cache)
			continue;
		for (int i = 0; i < PROFILE_CACHE_ENTRIES; i++) {
			if (cache[i].hits) {
				atomic_add((int)cache[i].hits, &profile_counters[cache[i].bucket]);
				// Zero hits is what marks an entry free for profile_cache_add.
				cache[i].hits = 0;
			}
			cache[i].bucket = 0;
		}
	}
	mutex_unlock(&profile_drain_mutex);
}

static void profile_discard_caches(void)
{
	mutex_lock(&profile_drain_mutex);
	int j = flip_all_caches();
	int cpu;
	for_each_online_cpu(cpu) {
		struct profile_cache_entry *cache = per_cpu(profile_hit_pages, cpu)[j];
		if (cache)
			memset(cache, 0, PROFILE_CACHE_ENTRIES * sizeof(*cache));
	}
	mutex_unlock(&profile_drain_mutex);
}

// The file is one 32-bit step, the text bytes per counter, followed by the counters. Each read
// drains first, even one at the end of the file, so a file read in pieces can mix samples from
// different moments.
static ssize_t read_profile_file(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	u32 step = 1u << profile_shift;
	profile_drain_caches();
	unsigned long size = (profile_slots + 1) * 4;
	unsigned long p = (unsigned long)*ppos;
	if (*ppos < 0 || p >= size)
		return 0;
	if (count > size - p)
		count = size - p;
	ssize_t done = 0;
	// The step word goes out byte by byte, since a read may begin or end inside it. Six bytes from
	// offset 2 give its last two bytes; then p is 4 and the remaining four bytes are counter 0.
	while (p < 4 && count > 0) {
		if (copy_to_user(buf, (const char *)&step + p, 1))
			return -EFAULT;
		buf++;
		p++;
		count--;
		done++;
	}
	if (count && copy_to_user(buf, (const char *)profile_counters + (p - 4), count))
		return -EFAULT;
	done += (ssize_t)count;
	*ppos += done;
	return done;
}

static ssize_t write_profile_file(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	if (count == sizeof(u32)) {
		u32 multiplier;
		if (copy_from_user(&multiplier, buf, sizeof(multiplier)))
			return -EFAULT;
		if (setup_profiling_timer(multiplier))
			return -EINVAL;
	}
	// The caches are emptied as well as the counters, or old hits would be merged into the cleared
	// counters by the next read.
	profile_discard_caches();
	memset(profile_counters, 0, profile_slots * sizeof(atomic_t));
	return (ssize_t)count;
}

static const struct file_operations proc_profile_operations = {
	.read = read_profile_file,
	.write = write_profile_file,
};

static void free_caches(int cpu)
{
	for (int i = 0; i < 2; i++) {
		struct profile_cache_entry *&cache = per_cpu(profile_hit_pages, cpu)[i];
		if (cache)
			free_page((unsigned long)cache);
		cache = nullptr;
	}
}

// Cache 1, then cache 0; false, with neither kept, when a page is lacking.
static bool alloc_caches(int cpu)
{
	for (int i = 1; i >= 0; i--) {
		struct profile_cache_entry *&cache = per_cpu(profile_hit_pages, cpu)[i];
		if (cache)
			continue;
		// Zeroed, because zero hits means a free entry.
		cache = (struct profile_cache_entry *)get_zeroed_page(GFP_KERNEL);
		if (!cache) {
			free_caches(cpu);
			return false;
		}
	}
	return true;
}

static int profile_cpu_event(struct notifier_block *block, unsigned long event, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	switch (event) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN:
		per_cpu(profile_flip, cpu) = 0;
		if (!alloc_caches(cpu))
			return NOTIFY_BAD;
		break;
	case CPU_ONLINE:
	case CPU_ONLINE | CPU_TASKS_FROZEN:
		cpu_set(cpu, prof_cpu_mask);
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED | CPU_TASKS_FROZEN:
	case CPU_DEAD:
	case CPU_DEAD | CPU_TASKS_FROZEN:
		cpu_clear(cpu, prof_cpu_mask);
		free_caches(cpu);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block profile_cpu_nb = {.notifier_call = profile_cpu_event};

static int __init create_profile_file(void)
{
	if (!prof_on)
		return 0;
	int cpu;
	for_each_online_cpu(cpu) {
		if (!alloc_caches(cpu)) {
			// Sampling may already be running on caches allocated in earlier rounds. Clearing
			// prof_on stops new samples; then every CPU has to answer the empty call, and one that
			// is storing a sample has interrupts off and answers only afterwards. The pages are
			// freed after that.
			prof_on = 0;
			__sync_synchronize();
			(void)on_each_cpu(profile_nop, nullptr, 1);
			for_each_online_cpu(cpu)
				free_caches(cpu);
			return -1;
		}
	}
	struct proc_dir_entry *entry = proc_create("profile", S_IWUSR | S_IRUSR | S_IRGRP | S_IROTH, nullptr, &proc_profile_operations);
	if (!entry)
		return 0;
	entry->size = (loff_t)((profile_slots + 1) * 4);
	(void)register_cpu_notifier(&profile_cpu_nb);
	return 0;
}
device_initcall(create_profile_file);
