// Every processor at once: locks and cross-processor calls from all of
// them, TLB shoot-downs, and processors taken down and brought back while
// threads run on them, with what each one owned (threads, timers,
// interrupts) moving to the others.
#include "../../../../mm/tests/mm_harness.h"
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/hrtimer.h>
#include <quarn/irq.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/seqlock.h>
#include <quarn/smp.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/tick.h>
#include <quarn/timer.h>
#include <quarn/vmalloc.h>
#include <asm/smp.h>
#include <asm/cmos.h>
#include <asm/hpet.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pda.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>

namespace {

// Threads that count while they run, each started on one processor.
struct runner {
	struct task_struct *task;
	unsigned long count;
	int last_cpu;
};

template <typename T> T seen(const T &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
template <typename T> void put(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

int count_while_running(void *data)
{
	auto *r = static_cast<runner *>(data);
	while (!kthread_should_stop()) {
		put(r->count, r->count + 1);
		put(r->last_cpu, smp_processor_id());
		// A pass through the scheduler: the grace periods hot-plug
		// waits for need one from every processor.
		yield();
	}
	return 0;
}

bool start_runner(struct ktest *t, runner *r, int cpu)
{
	r->count = 0;
	r->last_cpu = -1;
	r->task = kthread_create(count_while_running, r, "stress_run/%d", cpu);
	if (IS_ERR(r->task)) {
		ktest_fail(t, __FILE__, __LINE__, "no thread for CPU %d: %ld", cpu, PTR_ERR(r->task));
		r->task = nullptr;
		return false;
	}
	// Bound by affinity alone, so that it may be moved back later.
	cpumask_t only = cpumask_of_cpu(cpu);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(r->task, &only), 0);
	wake_up_process(r->task);
	return true;
}

// True once the counter moved on within a second.
bool keeps_counting(runner *r)
{
	unsigned long before = seen(r->count);
	for (int i = 0; i < 100; i++) {
		if (seen(r->count) != before)
			return true;
		msleep(10);
	}
	return false;
}

// The per-processor threads of the core that must follow a processor.
const char *const per_cpu_threads[] = {"migration/%d", "ksoftirqd/%d", "events/%d"};

// Bit i: per_cpu_threads[i] of that processor is alive.
unsigned int per_cpu_threads_of(int cpu)
{
	unsigned int found = 0;
	char names[ARRAY_SIZE(per_cpu_threads)][TASK_COMM_LEN];
	for (unsigned int i = 0; i < ARRAY_SIZE(per_cpu_threads); i++)
		snprintf(names[i], sizeof(names[i]), per_cpu_threads[i], cpu);
	struct task_struct *p;
	read_lock(&tasklist_lock);
	for_each_process(p) {
		if (p->exit_state)
			continue;
		for (unsigned int i = 0; i < ARRAY_SIZE(per_cpu_threads); i++)
			if (!strcmp(p->comm, names[i]))
				found |= 1u << i;
	}
	read_unlock(&tasklist_lock);
	return found;
}

const unsigned int all_per_cpu_threads = (1u << ARRAY_SIZE(per_cpu_threads)) - 1;

// Timers left on a processor that goes down still fire, elsewhere.
struct timer_probe {
	struct wheel_timer wheel;
	struct hrtimer hr;
	int wheel_cpu;
	int hr_cpu;
};

void note_wheel(unsigned long data) { put(((timer_probe *)data)->wheel_cpu, smp_processor_id()); }

enum hrtimer_restart note_hr(struct hrtimer *timer)
{
	auto *p = container_of(timer, timer_probe, hr);
	put(p->hr_cpu, smp_processor_id());
	return HRTIMER_NORESTART;
}

// Long enough for the down to finish first on a loaded host.
constexpr unsigned int probe_delay_ms = 2000;

void arm_hr_here(void *data)
{
	auto *p = static_cast<timer_probe *>(data);
	(void)hrtimer_start(&p->hr, probe_delay_ms * NSEC_PER_MSEC, HRTIMER_MODE_REL); // it was idle
}

void down_and_up(struct ktest *t, int cpu)
{
	runner r;
	if (!start_runner(t, &r, cpu))
		return;
	while (seen(r.last_cpu) != cpu)
		msleep(1);
	KEXPECT_EQ(t, per_cpu_threads_of(cpu), all_per_cpu_threads);

	timer_probe tp;
	memset(&tp, 0, sizeof(tp));
	tp.wheel_cpu = tp.hr_cpu = -1;
	init_timer(&tp.wheel);
	tp.wheel.function = note_wheel;
	tp.wheel.data = (unsigned long)&tp;
	tp.wheel.expires = jiffies + msecs_to_jiffies(probe_delay_ms);
	queue_timer_on_cpu(&tp.wheel, cpu);
	hrtimer_init(&tp.hr, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	tp.hr.function = note_hr;
	KEXPECT_EQ(t, smp_call_function_single(cpu, arm_hr_here, &tp, 1), 0);

	ktest_capture_start();
	int err = cpu_down(cpu);
	const char *log = ktest_capture_stop();
	int wheel_at_down = seen(tp.wheel_cpu), hr_at_down = seen(tp.hr_cpu);
	KEXPECT_EQ(t, err, 0);
	char line[32];
	snprintf(line, sizeof(line), "CPU %d is now offline", cpu);
	KEXPECT_STR_CONTAINS(t, log, line);
	KEXPECT(t, !cpu_online(cpu));
	KEXPECT(t, !cpu_active(cpu));
	KEXPECT(t, keeps_counting(&r));
	KEXPECT(t, seen(r.last_cpu) != cpu);
	// A stopped thread has returned, yet may still be on its way out.
	ktest_wait_until([&] { return !per_cpu_threads_of(cpu); });
	KEXPECT_EQ(t, per_cpu_threads_of(cpu), 0);
	KEXPECT_EQ(t, cpu_down(cpu), -EINVAL);

	for (unsigned int i = 0; i < probe_delay_ms / 10 + 200 && (seen(tp.wheel_cpu) < 0 || seen(tp.hr_cpu) < 0); i++)
		msleep(10);
	// A probe that fired before the down returned ran on the processor
	// itself: the down took longer than the probes' delay.
	if (wheel_at_down >= 0 || hr_at_down >= 0)
		ktest_fail(t, __FILE__, __LINE__, "CPU %d took so long to go down that its timers fired there", cpu);
	KEXPECT(t, seen(tp.wheel_cpu) >= 0 && seen(tp.wheel_cpu) != cpu);
	KEXPECT(t, seen(tp.hr_cpu) >= 0 && seen(tp.hr_cpu) != cpu);
	(void)del_timer_sync(&tp.wheel);
	(void)hrtimer_cancel(&tp.hr);

	KEXPECT_EQ(t, cpu_up(cpu), 0);
	KEXPECT(t, cpu_online(cpu) && cpu_active(cpu));
	KEXPECT_EQ(t, per_cpu_threads_of(cpu), all_per_cpu_threads);
	KEXPECT_EQ(t, cpu_up(cpu), -EINVAL);
	// The processor runs threads again.
	cpumask_t only = cpumask_of_cpu(cpu);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(r.task, &only), 0);
	ktest_wait_until([&] { return seen(r.last_cpu) == cpu; });
	KEXPECT_EQ(t, seen(r.last_cpu), cpu);
	KEXPECT(t, keeps_counting(&r));
	(void)kthread_stop(r.task);
}

void every_processor_goes_down_and_comes_back(struct ktest *t)
{
	int cpu;
	for_each_online_cpu(cpu)
		if (cpu != 0)
			down_and_up(t, cpu);
}

// jiffies while the first CPU_DEAD callback runs: the dead processor's
// tick stopped well before, so the timekeeping it did must have moved.
struct dead_watch {
	int cpu;
	unsigned long before, after;
	int seen;
};
dead_watch watch;

int watch_jiffies_at_dead(struct notifier_block *, unsigned long action, void *hcpu)
{
	if ((action & ~(unsigned long)CPU_TASKS_FROZEN) == CPU_DEAD && (int)(long)hcpu == watch.cpu) {
		watch.before = jiffies;
		mdelay(100);
		watch.after = jiffies;
		put(watch.seen, 1);
	}
	return NOTIFY_OK;
}

struct notifier_block watch_nb = {.notifier_call = watch_jiffies_at_dead, .next = nullptr, .priority = 1000};

void jiffies_go_on_while_the_timekeeper_goes_down(struct ktest *t)
{
	int target = 0, cpu;
	for_each_online_cpu(cpu)
		target = cpu;
	if (target == 0)
		return;
	watch = {target, 0, 0, 0};
	KEXPECT_EQ(t, register_cpu_notifier(&watch_nb), 0);
	// Any processor may hold the role: the first to switch its tick to
	// one-shot mode takes it.
	timekeeping_cpu = target;
	KEXPECT_EQ(t, cpu_down(target), 0);
	unregister_cpu_notifier(&watch_nb);
	KEXPECT(t, seen(watch.seen));
	// Frozen, they would not move at all; how far they move depends on
	// when the host lets the new timekeeper run.
	if (watch.after == watch.before)
		ktest_fail(t, __FILE__, __LINE__, "jiffies stood at %lu for 100 ms", watch.before);
	int keeper = timekeeping_cpu;
	KEXPECT(t, keeper >= 0 && keeper != target && cpu_online(keeper));
	KEXPECT_EQ(t, cpu_up(target), 0);
}

void nothing(void *unused) {}

int second_online_cpu()
{
	int cpu;
	for_each_online_cpu(cpu)
		if (cpu != 0)
			return cpu;
	return -1;
}

void hotplug_refuses(struct ktest *t)
{
	if (num_online_cpus() > 1)
		KEXPECT_EQ(t, cpu_down(0), -EBUSY);
	KEXPECT(t, cpu_online(0) && cpu_active(0));
	int cpu;
	for_each_online_cpu(cpu)
		KEXPECT_EQ(t, cpu_up(cpu), -EINVAL);
	// Possible for hot-plug but never present: there is nothing to start.
	for_each_possible_cpu(cpu)
		if (!cpu_present(cpu))
			KEXPECT_EQ(t, cpu_up(cpu), -EINVAL);
}

void processor_that_never_parks_is_reported(struct ktest *t)
{
	// An online processor never reaches the dead state: after its ten
	// tries the wait says so and changes nothing.
	int cpu = num_online_cpus() > 1 ? second_online_cpu() : 0;
	ktest_capture_start();
	__cpu_die(cpu);
	const char *log = ktest_capture_stop();
	char line[40];
	snprintf(line, sizeof(line), "CPU %d didn't die...", cpu);
	KEXPECT_STR_CONTAINS(t, log, line);
	KEXPECT(t, !strstr(log, "now offline"));
	KEXPECT(t, cpu_online(cpu) && cpu_active(cpu));
	KEXPECT_EQ(t, smp_call_function_single(cpu, nothing, nullptr, 1), 0);
}

// Threads bound one to each online processor, let go together.
struct crowd {
	void (*work)(crowd *c, int cpu);
	void *arg;
	int members;
	int arrived;
	int go;
	int finished;
};

struct crowd_seat {
	crowd *c;
	int cpu;
};

int crowd_member(void *data)
{
	auto *seat = static_cast<crowd_seat *>(data);
	crowd *c = seat->c;
	__atomic_fetch_add(&c->arrived, 1, __ATOMIC_ACQ_REL);
	// Yielding: whoever shares the processor (the creator, say) must run.
	while (!seen(c->go))
		yield();
	c->work(c, seat->cpu);
	__atomic_fetch_add(&c->finished, 1, __ATOMIC_ACQ_REL);
	ktest_wait_until_stopped();
	return 0;
}

// during() runs while the members work, once they are all under way.
void run_crowd(struct ktest *t, crowd *c, void (*during)(struct ktest *t))
{
	static crowd_seat seats[NR_CPUS];
	struct task_struct *tasks[NR_CPUS] = {};
	c->members = c->arrived = c->go = c->finished = 0;
	int cpu;
	for_each_online_cpu(cpu) {
		seats[cpu] = {c, cpu};
		struct task_struct *p = kthread_create(crowd_member, &seats[cpu], "stress/%d", cpu);
		if (IS_ERR(p)) {
			ktest_fail(t, __FILE__, __LINE__, "no thread for CPU %d: %ld", cpu, PTR_ERR(p));
			continue;
		}
		cpumask_t only = cpumask_of_cpu(cpu);
		KEXPECT_EQ(t, set_cpus_allowed_ptr(p, &only), 0);
		tasks[cpu] = p;
		c->members++;
		wake_up_process(p);
	}
	while (seen(c->arrived) != c->members)
		msleep(1);
	put(c->go, 1);
	if (during)
		during(t);
	while (seen(c->finished) != c->members)
		msleep(5);
	for (auto *p : tasks)
		if (p)
			(void)kthread_stop(p);
}

// The last online processor goes down and comes back.
void cycle_last_processor(struct ktest *t)
{
	int last = 0, cpu;
	for_each_online_cpu(cpu)
		last = cpu;
	if (last == 0)
		return;
	KEXPECT_EQ(t, cpu_down(last), 0);
	msleep(20);
	KEXPECT_EQ(t, cpu_up(last), 0);
}

constexpr int lock_rounds = 20000;

struct lock_counts {
	spinlock_t spin;
	rwlock_t rw;
	struct mutex mx;
	long by_spin, by_rw, by_mutex, bad_reads;
};

void hammer_locks(crowd *c, int cpu)
{
	auto *l = static_cast<lock_counts *>(c->arg);
	for (int i = 0; i < lock_rounds; i++) {
		spin_lock(&l->spin);
		l->by_spin++;
		spin_unlock(&l->spin);
		write_lock(&l->rw);
		long before = l->by_rw;
		l->by_rw = before + 1;
		write_unlock(&l->rw);
		read_lock(&l->rw);
		// A writer inside with this reader would show as a change.
		long r1 = seen(l->by_rw);
		cpu_relax();
		if (seen(l->by_rw) != r1)
			__atomic_fetch_add(&l->bad_reads, 1, __ATOMIC_RELAXED);
		read_unlock(&l->rw);
		mutex_lock(&l->mx);
		l->by_mutex++;
		mutex_unlock(&l->mx);
		// Grace periods that hot-plug waits for need a pass through the
		// scheduler on every processor.
		if ((i & 255) == 0)
			yield();
	}
}

void lock_counters_end_exact(struct ktest *t)
{
	static lock_counts l;
	spin_lock_init(&l.spin);
	rwlock_init(&l.rw);
	mutex_init(&l.mx);
	l.by_spin = l.by_rw = l.by_mutex = l.bad_reads = 0;
	crowd c = {hammer_locks, &l};
	run_crowd(t, &c, cycle_last_processor);
	long want = (long)c.members * lock_rounds;
	KEXPECT_EQ(t, l.by_spin, want);
	KEXPECT_EQ(t, l.by_rw, want);
	KEXPECT_EQ(t, l.by_mutex, want);
	KEXPECT_EQ(t, l.bad_reads, 0);
}

// Two words a writer keeps equal; a reader that sees them differ read a
// torn pair.
struct seq_pair {
	seqlock_t lock;
	unsigned long a, b;
	int writer_done;
	long reads, torn;
};

constexpr int seq_writes = 20000;

void write_or_read_pair(crowd *c, int cpu)
{
	auto *s = static_cast<seq_pair *>(c->arg);
	if (cpu == 0) {
		for (int i = 0; i < seq_writes; i++) {
			write_seqlock(&s->lock);
			put(s->a, s->a + 1);
			cpu_relax();
			put(s->b, s->a);
			write_sequnlock(&s->lock);
		}
		put(s->writer_done, 1);
		return;
	}
	long reads = 0, torn = 0;
	while (!seen(s->writer_done) || reads == 0) {
		unsigned long a, b;
		unsigned start;
		do {
			start = read_seqbegin(&s->lock);
			a = seen(s->a);
			b = seen(s->b);
		} while (read_seqretry(&s->lock, start));
		reads++;
		if (a != b)
			torn++;
	}
	__atomic_fetch_add(&s->reads, reads, __ATOMIC_RELAXED);
	__atomic_fetch_add(&s->torn, torn, __ATOMIC_RELAXED);
}

void seqlock_pair_never_torn(struct ktest *t)
{
	static seq_pair s;
	seqlock_init(&s.lock);
	s.a = s.b = 0;
	s.writer_done = 0;
	s.reads = s.torn = 0;
	crowd c = {write_or_read_pair, &s};
	run_crowd(t, &c, nullptr);
	KEXPECT_EQ(t, s.a, seq_writes);
	KEXPECT_EQ(t, s.torn, 0);
	if (num_online_cpus() > 1)
		KEXPECT(t, s.reads > 0);
}

constexpr int call_rounds = 1000;

// calls[sender][target]: the sender's calls that ran on the target.
unsigned int calls[NR_CPUS][NR_CPUS];

void note_call_from(void *sender) { __atomic_fetch_add(&calls[(long)sender][smp_processor_id()], 1, __ATOMIC_RELAXED); }

void call_all_others(crowd *c, int cpu)
{
	for (int i = 0; i < call_rounds; i++)
		if (smp_call_function(note_call_from, (void *)(long)cpu, 1))
			__atomic_fetch_add((int *)c->arg, 1, __ATOMIC_RELAXED);
}

void calls_from_every_processor_at_once(struct ktest *t)
{
	memset(calls, 0, sizeof(calls));
	int errors = 0;
	crowd c = {call_all_others, &errors};
	run_crowd(t, &c, nullptr);
	KEXPECT_EQ(t, errors, 0);
	int sender, target;
	for_each_online_cpu(sender)
		for_each_online_cpu(target) {
			unsigned int want = sender == target ? 0 : call_rounds;
			if (calls[sender][target] != want)
				ktest_fail(t, __FILE__, __LINE__, "CPU %d's calls ran %u times on CPU %d, not %u", sender,
					   calls[sender][target], target, want);
		}
	// And one call to one processor runs there only.
	for_each_online_cpu(target) {
		memset(calls, 0, sizeof(calls));
		KEXPECT_EQ(t, smp_call_function_single(target, note_call_from, (void *)0l, 1), 0);
		int cpu;
		for_each_online_cpu(cpu)
			KEXPECT_EQ(t, calls[0][cpu], cpu == target ? 1 : 0);
	}
}

// What each processor reads at an address.
struct reads {
	const unsigned long *addr;
	unsigned long value[NR_CPUS];
};

void read_here(void *data)
{
	auto *r = static_cast<reads *>(data);
	r->value[smp_processor_id()] = seen(*r->addr);
}

void all_read(struct ktest *t, reads *r, unsigned long want, const char *when)
{
	memset(r->value, 0, sizeof(r->value));
	KEXPECT_EQ(t, on_each_cpu(read_here, r, 1), 0);
	int cpu;
	for_each_online_cpu(cpu)
		if (r->value[cpu] != want)
			ktest_fail(t, __FILE__, __LINE__, "%s: CPU %d read %#lx, not %#lx", when, cpu, r->value[cpu],
				   want);
}

void remapped_kernel_page_read_everywhere(struct ktest *t)
{
	struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	if (!pages[0] || !pages[1]) {
		ktest_fail(t, __FILE__, __LINE__, "no pages");
		for (auto *p : pages)
			if (p)
				__free_page(p);
		return;
	}
	*(unsigned long *)page_address(pages[0]) = 0x1111;
	*(unsigned long *)page_address(pages[1]) = 0x2222;
	void *v = vmap(&pages[0], 1, VM_AREA_VMAP, PAGE_KERNEL);
	KEXPECT(t, v != nullptr);
	if (v) {
		reads r = {(const unsigned long *)v, {}};
		all_read(t, &r, 0x1111, "before");
		int level;
		pte_t *pte = lookup_address((unsigned long)v, &level);
		pte_t old = *pte;
		set_pte(pte, pfn_pte(page_to_pfn(pages[1]), PAGE_KERNEL));
		flush_tlb_all();
		all_read(t, &r, 0x2222, "after flush_tlb_all");
		set_pte(pte, old);
		flush_tlb_all();
		vunmap(v);
	}
	for (auto *p : pages)
		__free_page(p);
}

// A test space loaded on every processor: a thread that adopted it runs
// on the first, the others load it by hand and wait, one of them lazily.
struct shared_space {
	struct mm_struct *mm;
	unsigned long addr;
	int lazy_cpu;
	int load, loaded, flushed, done;
	unsigned long value[NR_CPUS];
	bool left[NR_CPUS], on_kernel_tables[NR_CPUS];
};

struct space_seat {
	shared_space *s;
	int cpu;
};

unsigned long read_cr3_now()
{
	unsigned long cr3;
	__asm__ __volatile__("mov %%cr3, %0" : "=r"(cr3));
	return cr3;
}

int borrow_space(void *data)
{
	auto *seat = static_cast<space_seat *>(data);
	shared_space *s = seat->s;
	int cpu = seat->cpu;
	// Loaded only once every helper exists: from then on this one spins
	// and its processor runs nothing else.
	while (!seen(s->load))
		msleep(1);
	struct mm_struct *old = read_pda(active_mm);
	{
		irq_off_guard g;
		switch_mm(old, s->mm, current);
		(void)seen(*(const unsigned long *)s->addr); // into this processor's TLB
		if (cpu == s->lazy_cpu)
			enter_lazy_tlb(s->mm, current);
	}
	__atomic_fetch_add(&s->loaded, 1, __ATOMIC_ACQ_REL);
	// Spinning, not sleeping: the space stays loaded here meanwhile.
	while (!seen(s->flushed))
		cpu_relax();
	{
		irq_off_guard g;
		if (cpu == s->lazy_cpu) {
			s->left[cpu] = !cpu_isset(cpu, s->mm->cpu_vm_mask);
			s->on_kernel_tables[cpu] = read_cr3_now() == __pa(init_level4_pgt);
		} else {
			s->value[cpu] = seen(*(const unsigned long *)s->addr);
		}
		switch_mm(s->mm, old, current);
		enter_lazy_tlb(old, current);
	}
	__atomic_fetch_add(&s->done, 1, __ATOMIC_ACQ_REL);
	ktest_wait_until_stopped();
	return 0;
}

pte_t *user_pte(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = mm->pgd + pgd_index(addr);
	return pte_offset_kernel(pmd_offset(pud_offset(pgd, addr), addr), addr);
}

constexpr unsigned long shared_addr = 0x10000000;
constexpr unsigned long anon_rw = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

void page_shoot_down_body(struct ktest *t, struct mm_struct *mm, void *arg)
{
	cpumask_t first = cpumask_of_cpu(0);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(current, &first), 0);
	struct vm_area_struct *vma = test_vma_add(mm, shared_addr, shared_addr + PAGE_SIZE, anon_rw, nullptr);
	KEXPECT_EQ(t, mm_handle_fault(mm, vma, shared_addr, 1), 0);
	struct page *now = test_page_at(mm, shared_addr, nullptr);
	struct page *next = alloc_page(GFP_KERNEL);
	if (!now || !next) {
		ktest_fail(t, __FILE__, __LINE__, "no page for the space");
		if (next)
			__free_page(next);
		return;
	}
	*(unsigned long *)page_address(now) = 0x1111;
	*(unsigned long *)page_address(next) = 0x2222;

	static shared_space s;
	static space_seat seats[NR_CPUS];
	memset(&s, 0, sizeof(s));
	s.mm = mm;
	s.addr = shared_addr;
	s.lazy_cpu = -1;
	struct task_struct *helpers[NR_CPUS] = {};
	int helping = 0, cpu;
	for_each_online_cpu(cpu)
		if (cpu != 0)
			s.lazy_cpu = cpu;
	for_each_online_cpu(cpu) {
		if (cpu == 0)
			continue;
		seats[cpu] = {&s, cpu};
		struct task_struct *p = kthread_create(borrow_space, &seats[cpu], "stress_mm/%d", cpu);
		if (IS_ERR(p)) {
			ktest_fail(t, __FILE__, __LINE__, "no thread for CPU %d", cpu);
			continue;
		}
		cpumask_t only = cpumask_of_cpu(cpu);
		KEXPECT_EQ(t, set_cpus_allowed_ptr(p, &only), 0);
		helpers[cpu] = p;
		helping++;
		wake_up_process(p);
	}
	put(s.load, 1);
	while (seen(s.loaded) != helping)
		msleep(1);
	KEXPECT_EQ(t, seen(*(const unsigned long *)shared_addr), 0x1111);
	for_each_online_cpu(cpu)
		KEXPECT(t, cpu == s.lazy_cpu || cpu_isset(cpu, mm->cpu_vm_mask));

	pte_t *pte = user_pte(mm, shared_addr);
	pte_t old = *pte;
	set_pte(pte, __pte((pte_val(old) & ~PTE_PFN_MASK) | page_to_pfn(next) << PAGE_SHIFT));
	flush_tlb_page(vma, shared_addr);
	put(s.flushed, 1);
	while (seen(s.done) != helping)
		msleep(1);

	KEXPECT_EQ(t, seen(*(const unsigned long *)shared_addr), 0x2222);
	for_each_online_cpu(cpu) {
		if (cpu == 0 || !helpers[cpu])
			continue;
		if (cpu == s.lazy_cpu) {
			KEXPECT(t, s.left[cpu]);
			KEXPECT(t, s.on_kernel_tables[cpu]);
		} else if (s.value[cpu] != 0x2222) {
			ktest_fail(t, __FILE__, __LINE__, "CPU %d read %#lx after the shoot-down", cpu, s.value[cpu]);
		}
	}
	for (auto *p : helpers)
		if (p)
			(void)kthread_stop(p);
	set_pte(pte, old);
	flush_tlb_page(vma, shared_addr);
	__free_page(next);
}

void page_shoot_down_reaches_all_and_lazy_one_leaves(struct ktest *t)
{
	mm_harness_run(t, page_shoot_down_body, nullptr);
}

// A thread bound to cpu, started; null (and the case failed) without one.
struct task_struct *start_bound(struct ktest *t, int (*fn)(void *), void *data, const char *name, int cpu)
{
	struct task_struct *p = kthread_create(fn, data, name, cpu);
	if (IS_ERR(p)) {
		ktest_fail(t, __FILE__, __LINE__, "no thread for CPU %d", cpu);
		return nullptr;
	}
	cpumask_t only = cpumask_of_cpu(cpu);
	KEXPECT_EQ(t, set_cpus_allowed_ptr(p, &only), 0);
	wake_up_process(p);
	return p;
}

// One processor borrowing a test space lazily while another shoots down
// a space straight through the shoot-down vectors.
struct lazy_target {
	struct mm_struct *mm;
	int loaded, sent, done;
	// As the target saw itself after the shoot-down.
	bool in_mask, on_kernel_tables;
	short state;
	unsigned int shoot_downs;
};

int borrow_lazily(void *data)
{
	auto *l = static_cast<lazy_target *>(data);
	int cpu = smp_processor_id();
	struct mm_struct *old = read_pda(active_mm);
	unsigned int before;
	{
		irq_off_guard g;
		switch_mm(old, l->mm, current);
		enter_lazy_tlb(l->mm, current);
		before = read_pda(irq_tlb_count);
	}
	put(l->loaded, 1);
	// Spinning with interrupts on: the space stays borrowed here.
	while (!seen(l->sent))
		cpu_relax();
	{
		irq_off_guard g;
		l->in_mask = cpu_isset(cpu, l->mm->cpu_vm_mask);
		l->on_kernel_tables = read_cr3_now() == __pa(init_level4_pgt);
		l->state = read_pda(mmu_state);
		l->shoot_downs = read_pda(irq_tlb_count) - before;
		switch_mm(l->mm, old, current);
		enter_lazy_tlb(old, current);
	}
	put(l->done, 1);
	ktest_wait_until_stopped();
	return 0;
}

// A shoot-down for a space the target does not run only clears its
// pending bit; for the space it borrows, it leaves that space.
void lazy_target_body(struct ktest *t, struct mm_struct *mm, void *arg)
{
	static struct mm_struct elsewhere; // active on no processor
	static const struct {
		const char *what;
		bool its_own;
		unsigned long addr;
	} cases[] = {
		{"another space, one page", false, shared_addr},
		{"another space, every entry", false, FLUSH_ALL_ADDR},
		{"the borrowed space", true, shared_addr},
	};
	int target = second_online_cpu();
	for (const auto &c : cases) {
		static lazy_target l;
		memset(&l, 0, sizeof(l));
		l.mm = mm;
		struct task_struct *p = start_bound(t, borrow_lazily, &l, "stress_lazy/%d", target);
		if (!p)
			return;
		while (!seen(l.loaded))
			msleep(1);
		cpumask_t mask = cpumask_of_cpu(target);
		// Returns once the target has answered.
		flush_tlb_remote(&mask, c.its_own ? mm : &elsewhere, c.addr);
		put(l.sent, 1);
		while (!seen(l.done))
			msleep(1);
		(void)kthread_stop(p);
		KEXPECT_EQ(t, l.shoot_downs, 1u);
		KEXPECT_EQ(t, l.state, (short)TLBSTATE_LAZY);
		if (l.in_mask == c.its_own || l.on_kernel_tables != c.its_own)
			ktest_fail(t, __FILE__, __LINE__, "%s: CPU %d %s the space's mask, %s the kernel's tables",
				   c.what, target, l.in_mask ? "in" : "out of", l.on_kernel_tables ? "on" : "off");
	}
}

void shoot_down_of_a_space_not_run_only_answers(struct ktest *t)
{
	if (num_online_cpus() > 1)
		mm_harness_run(t, lazy_target_body, nullptr);
}

// The CMOS clock's periodic interrupt, counted where it arrives.
unsigned int irq8_counts[NR_CPUS];

irqreturn_t count_irq8(int irq, void *dev_id)
{
	{
		irqs_off_guard g(rtc_lock);
		(void)rtc_cmos_read(CMOS_REG_C);
	}
	__atomic_fetch_add(&irq8_counts[smp_processor_id()], 1, __ATOMIC_RELAXED);
	return IRQ_HANDLED;
}

// The processors IRQ 8 reached over 200 ms, after 50 ms for a pending
// move to take effect.
u64 where_irq8_fires(void)
{
	msleep(50);
	for (auto &c : irq8_counts)
		__atomic_store_n(&c, 0, __ATOMIC_RELAXED);
	msleep(200);
	u64 seen_on = 0;
	for (int c = 0; c < NR_CPUS; c++)
		if (__atomic_load_n(&irq8_counts[c], __ATOMIC_RELAXED))
			seen_on |= 1ull << c;
	return seen_on;
}

void periodic_clock(bool on)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	u8 a = rtc_cmos_read(CMOS_REG_A), b = rtc_cmos_read(CMOS_REG_B);
	if (on) {
		rtc_cmos_write((u8)((a & 0xf0) | 0x0a), CMOS_REG_A); // 64 Hz
		rtc_cmos_write((u8)(b | CMOS_B_PIE), CMOS_REG_B);
	} else {
		rtc_cmos_write((u8)(b & ~CMOS_B_PIE), CMOS_REG_B);
	}
	(void)rtc_cmos_read(CMOS_REG_C);
	spin_unlock_irqrestore(&rtc_lock, flags);
}

void irq8_follows_its_affinity_and_its_processor(struct ktest *t)
{
	if (is_hpet_enabled()) {
		printk(KERN_INFO "ktest: smp_stress: the HPET holds IRQ 8; boot with nohpet for this case\n");
		return;
	}
	static int dev;
	KEXPECT_EQ(t, request_irq(8, count_irq8, 0, "stress_rtc", &dev), 0);
	periodic_clock(true);
	int cpu, last = 0;
	for_each_online_cpu(cpu) {
		KEXPECT_EQ(t, set_irq_affinity(8, 1ull << cpu), 0);
		u64 seen_on = where_irq8_fires();
		if (seen_on != 1ull << cpu)
			ktest_fail(t, __FILE__, __LINE__, "affine to CPU %d, IRQ 8 came to %#llx", cpu,
				   (unsigned long long)seen_on);
		last = cpu;
	}
	if (last != 0) {
		ktest_capture_start();
		int err = cpu_down(last);
		const char *log = ktest_capture_stop();
		KEXPECT_EQ(t, err, 0);
		KEXPECT_STR_CONTAINS(t, log, "Broke affinity for irq 8");
		u64 seen_on = where_irq8_fires();
		KEXPECT(t, seen_on != 0);
		KEXPECT_EQ(t, seen_on & ~cpu_online_map.bits[0], 0);
		KEXPECT_EQ(t, cpu_up(last), 0);
	}
	periodic_clock(false);
	free_irq(8, &dev);
}

struct bench_run {
	u64 *samples;
	int runs;
	int taken;
};

// The caller stays on the first processor while it measures.
template <typename Op> int time_each(u64 *samples, int runs, Op op)
{
	cpumask_t old = current->cpus_allowed, first = cpumask_of_cpu(0);
	if (set_cpus_allowed_ptr(current, &first))
		return 0;
	for (int i = 0; i < runs; i++) {
		u64 start = rdtsc();
		op();
		samples[i] = rdtsc() - start;
	}
	(void)set_cpus_allowed_ptr(current, &old); // it held before
	return runs;
}

// The shoot-down of one page of a space that one other processor holds.
void shoot_down_bench_body(struct ktest *t, struct mm_struct *mm, void *arg)
{
	auto *b = static_cast<bench_run *>(arg);
	int target = second_online_cpu();
	struct vm_area_struct *vma = test_vma_add(mm, shared_addr, shared_addr + PAGE_SIZE, anon_rw, nullptr);
	if (target < 0 || mm_handle_fault(mm, vma, shared_addr, 1)) {
		ktest_fail(t, __FILE__, __LINE__, "no second processor or no page");
		return;
	}
	static shared_space s;
	static space_seat seat;
	memset(&s, 0, sizeof(s));
	s.mm = mm;
	s.addr = shared_addr;
	s.lazy_cpu = -1;
	seat = {&s, target};
	struct task_struct *p = start_bound(t, borrow_space, &seat, "bench_mm/%d", target);
	if (!p)
		return;
	put(s.load, 1);
	while (seen(s.loaded) != 1)
		msleep(1);
	b->taken = time_each(b->samples, b->runs, [&] { flush_tlb_page(vma, shared_addr); });
	put(s.flushed, 1);
	while (seen(s.done) != 1)
		msleep(1);
	(void)kthread_stop(p);
}

} // namespace

// Samples for the bench suite (kernel/tests/ktest_bench.cpp), in TSC
// cycles, taken on the first processor; each needs a second one online.
EXTERN_C int smp_call_single_samples(struct ktest *t, u64 *samples, int runs)
{
	int target = second_online_cpu();
	if (target < 0)
		return 0;
	return time_each(samples, runs, [&] { (void)smp_call_function_single(target, nothing, nullptr, 1); });
}

EXTERN_C int smp_call_all_samples(struct ktest *t, u64 *samples, int runs)
{
	return time_each(samples, runs, [] { (void)smp_call_function(nothing, nullptr, 1); });
}

EXTERN_C int flush_tlb_all_samples(struct ktest *t, u64 *samples, int runs)
{
	return time_each(samples, runs, [] { flush_tlb_all(); });
}

EXTERN_C int page_shoot_down_samples(struct ktest *t, u64 *samples, int runs)
{
	bench_run b = {samples, runs, 0};
	mm_harness_run(t, shoot_down_bench_body, &b);
	return b.taken;
}

// The space a processor's idle task borrowed is given back when the
// processor goes down: its idle task holds no space afterwards, and a
// cycle ends with the record's count one below where it started. (Other
// processors' idle tasks may borrow the space meanwhile, so the count is
// asked of one cycle in the three.)
void borrowed_space_body(struct ktest *t, struct mm_struct *mm, void *arg)
{
	int target = second_online_cpu();
	cpumask_t there = cpumask_of_cpu(target), home = cpumask_of_cpu(0);
	constexpr int rounds = 4;
	int given_back = 0, borrowed = 0;
	// Round 0 only settles where the thread ran before it was bound.
	for (int round = 0; round < rounds; round++) {
		// Run there, then leave: what runs there next borrows the space.
		KEXPECT_EQ(t, set_cpus_allowed_ptr(current, &there), 0);
		msleep(5);
		KEXPECT_EQ(t, smp_processor_id(), target);
		KEXPECT_EQ(t, set_cpus_allowed_ptr(current, &home), 0);
		msleep(5);
		struct task_struct *idle = idle_task_of_cpu[target];
		bool held = idle->active_mm == mm;
		int before = atomic_read(&mm->mm_count);
		KEXPECT_EQ(t, cpu_down(target), 0);
		int after = atomic_read(&mm->mm_count);
		KEXPECT(t, idle->active_mm != mm);
		KEXPECT(t, !cpu_isset(target, mm->cpu_vm_mask));
		KEXPECT_EQ(t, cpu_up(target), 0);
		if (round && held) {
			borrowed++;
			given_back += after == before - 1;
		}
	}
	if (borrowed && !given_back)
		ktest_fail(t, __FILE__, __LINE__, "the count never fell when a borrowing processor went down (%d rounds)",
			   borrowed);
}

void borrowed_space_goes_with_its_processor(struct ktest *t)
{
	if (num_online_cpus() < 2)
		return;
	mm_harness_run(t, borrowed_space_body, nullptr);
}

KTEST_SUITE_EXPLICIT(smp_stress, "smp_stress", KTEST_LATE,
		     {"hot-plug refuses", hotplug_refuses},
		     {"a processor that never parks is reported", processor_that_never_parks_is_reported},
		     {"lock counters end exact", lock_counters_end_exact},
		     {"seqlock pair never torn", seqlock_pair_never_torn},
		     {"calls from every processor at once", calls_from_every_processor_at_once},
		     {"remapped kernel page read everywhere", remapped_kernel_page_read_everywhere},
		     {"page shoot-down reaches all and the lazy one leaves", page_shoot_down_reaches_all_and_lazy_one_leaves},
		     {"shoot-down of a space not run only answers", shoot_down_of_a_space_not_run_only_answers},
		     {"every processor goes down and comes back", every_processor_goes_down_and_comes_back},
		     {"jiffies go on while the timekeeper goes down", jiffies_go_on_while_the_timekeeper_goes_down},
		     {"a borrowed space goes with its processor", borrowed_space_goes_with_its_processor},
		     {"IRQ 8 follows its affinity and its processor", irq8_follows_its_affinity_and_its_processor});
