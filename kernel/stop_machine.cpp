// stop_machine: every online processor runs a "kstop" thread at the top
// real-time priority; together they step through the states below, so the
// chosen function runs while every other processor spins with interrupts
// off.
#include <quarn/stop_machine.h>
#include <quarn/atomic.h>
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/cpu.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kthread.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <asm/irqflags.h>

enum stopmachine_state {
	STOPMACHINE_NONE = 0,
	STOPMACHINE_PREPARE = 1,
	STOPMACHINE_DISABLE_IRQ = 2,
	STOPMACHINE_RUN = 3,
	STOPMACHINE_EXIT = 4,
};

// One role; the active one is shared by every processor that runs fn.
struct stop_machine_data {
	int (*fn)(void *data);
	void *data;
	int fnret; // OR of the results, updated atomically
};

// One stop_machine at a time, under stop_machine_mutex.
static DEFINE_MUTEX(stop_machine_mutex);
static enum stopmachine_state state;
static unsigned int num_threads;
static atomic_t thread_ack;
static struct completion finished;

static void make_top_fifo(struct task_struct *p)
{
	struct sched_param param = {MAX_RT_PRIO - 1};
	BUG_ON(sched_setscheduler_nocheck(p, POLICY_FIFO, &param));
}

static void set_state(enum stopmachine_state newstate)
{
	atomic_set(&thread_ack, (int)num_threads);
	__atomic_store_n(&state, newstate, __ATOMIC_RELEASE);
}

// The last thread to acknowledge a state moves everyone to the next one.
static void ack_state(void)
{
	if (atomic_dec_and_test(&thread_ack)) {
		enum stopmachine_state cur = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
		if (cur == STOPMACHINE_EXIT)
			complete(&finished);
		else
			set_state((enum stopmachine_state)(cur + 1));
	}
}

static int stop_cpu(void *arg)
{
	struct stop_machine_data *smdata = (struct stop_machine_data *)arg;
	enum stopmachine_state curstate = STOPMACHINE_NONE;

	do {
		cpu_relax();
		enum stopmachine_state now = __atomic_load_n(&state, __ATOMIC_ACQUIRE);
		if (now == curstate)
			continue;
		curstate = now;
		switch (curstate) {
		case STOPMACHINE_DISABLE_IRQ:
			local_irq_disable();
			break;
		case STOPMACHINE_RUN:
			__atomic_fetch_or(&smdata->fnret, smdata->fn(smdata->data), __ATOMIC_SEQ_CST);
			break;
		default:
			break;
		}
		ack_state();
	} while (curstate != STOPMACHINE_EXIT);

	local_irq_enable();
	return 0;
}

static int chill(void *unused) { return 0; }

static bool runs_fn(int cpu, const cpumask_t *cpus)
{
	if (!cpus || cpus_empty(*cpus))
		return cpu == first_cpu(cpu_online_map);
	return cpu_isset(cpu, *cpus);
}

extern "C" int __stop_machine(int (*fn)(void *data), void *data, const cpumask_t *cpus)
{
	struct stop_machine_data active = {fn, data, 0};
	struct stop_machine_data idle = {chill, nullptr, 0};
	int i, ret = 0;

	struct task_struct **threads = (struct task_struct **)kcalloc(NR_CPUS, sizeof(threads[0]), GFP_KERNEL);
	if (!threads)
		return -ENOMEM;

	mutex_lock(&stop_machine_mutex);
	init_completion(&finished);
	num_threads = (unsigned int)num_online_cpus();
	set_state(STOPMACHINE_PREPARE);
	for_each_online_cpu(i) {
		struct stop_machine_data *sm = runs_fn(i, cpus) ? &active : &idle;
		struct task_struct *p = kthread_create(stop_cpu, sm, "kstop%u", (unsigned int)i);
		if (IS_ERR(p)) {
			ret = (int)PTR_ERR(p);
			goto kill_threads;
		}
		threads[i] = p;
		kthread_bind(p, (unsigned int)i);
		make_top_fifo(p);
	}
	for_each_online_cpu(i)
		wake_up_process(threads[i]);
	wait_for_completion(&finished);
	mutex_unlock(&stop_machine_mutex);
	kfree(threads);
	return active.fnret;

kill_threads:
	// Never woken, so they return without running stop_cpu.
	for_each_online_cpu(i)
		if (threads[i])
			kthread_stop(threads[i]);
	__atomic_store_n(&state, STOPMACHINE_NONE, __ATOMIC_RELEASE);
	mutex_unlock(&stop_machine_mutex);
	kfree(threads);
	return ret;
}

extern "C" int stop_machine(int (*fn)(void *data), void *data, const cpumask_t *cpus)
{
	get_online_cpus();
	int ret = __stop_machine(fn, data, cpus);
	put_online_cpus();
	return ret;
}
EXPORT_SYMBOL_GPL(stop_machine);
