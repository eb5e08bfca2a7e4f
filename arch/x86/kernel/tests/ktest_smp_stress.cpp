// Every processor at once: processors taken down and brought back while
// threads run on them, with what each one owned (threads, timers,
// interrupts) moving to the others.
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/hrtimer.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/irq.h>
#include <quarn/kthread.h>
#include <quarn/printk.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/timer.h>
#include <asm/cmos.h>
#include <asm/hpet.h>
#include <asm/irqflags.h>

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

void arm_hr_here(void *data)
{
	auto *p = static_cast<timer_probe *>(data);
	(void)hrtimer_start(&p->hr, 300 * NSEC_PER_MSEC, HRTIMER_MODE_REL); // it was idle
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
	tp.wheel.expires = jiffies + msecs_to_jiffies(300);
	queue_timer_on_cpu(&tp.wheel, cpu);
	hrtimer_init(&tp.hr, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	tp.hr.function = note_hr;
	KEXPECT_EQ(t, smp_call_function_single(cpu, arm_hr_here, &tp, 1), 0);

	ktest_capture_start();
	int err = cpu_down(cpu);
	const char *log = ktest_capture_stop();
	KEXPECT_EQ(t, err, 0);
	char line[32];
	snprintf(line, sizeof(line), "CPU %d is now offline", cpu);
	KEXPECT_STR_CONTAINS(t, log, line);
	KEXPECT(t, !cpu_online(cpu));
	KEXPECT(t, !cpu_active(cpu));
	KEXPECT(t, keeps_counting(&r));
	KEXPECT(t, seen(r.last_cpu) != cpu);
	KEXPECT_EQ(t, per_cpu_threads_of(cpu), 0);
	KEXPECT_EQ(t, cpu_down(cpu), -EINVAL);

	for (int i = 0; i < 200 && (seen(tp.wheel_cpu) < 0 || seen(tp.hr_cpu) < 0); i++)
		msleep(10);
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
	for (int i = 0; i < 100 && seen(r.last_cpu) != cpu; i++)
		msleep(10);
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

// The CMOS clock's periodic interrupt, counted where it arrives.
unsigned int irq8_counts[NR_CPUS];

irqreturn_t count_irq8(int irq, void *dev_id)
{
	spin_lock(&rtc_lock);
	(void)rtc_cmos_read(CMOS_REG_C);
	spin_unlock(&rtc_lock);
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

} // namespace

KTEST_SUITE_EXPLICIT(smp_stress, "smp_stress", KTEST_LATE,
		     {"hot-plug refuses", hotplug_refuses},
		     {"every processor goes down and comes back", every_processor_goes_down_and_comes_back},
		     {"IRQ 8 follows its affinity and its processor", irq8_follows_its_affinity_and_its_processor});
