// Read-copy-update for one processor that is never preempted.
//
// A callback may be queued from inside a read-side section, or by an
// interrupt handler that interrupted one, so it must wait for the processor
// to pass a quiescent state: a context switch, or a tick that interrupted
// user mode or the idle loop. At that point no read-side section is open on
// the processor, so everything queued before it may run. Callbacks run from
// the tick, or from synchronize_rcu and rcu_barrier, whose caller is in
// task context outside any section and is the only code running.
#include <quarn/rcupdate.h>
#include <asm/irqflags.h>
#include <asm/pda.h>

namespace {

struct rcu_list {
	struct rcu_head *head;
	struct rcu_head **tail;
};

// Queued since the last quiescent state, and past one (ready to run).
// Both are touched only with interrupts off.
constinit rcu_list rcu_waiting = {nullptr, &rcu_waiting.head};
constinit rcu_list rcu_done = {nullptr, &rcu_done.head};

void rcu_quiescent_state()
{
	unsigned long flags;
	local_irq_save(flags);
	if (rcu_waiting.head) {
		*rcu_done.tail = rcu_waiting.head;
		rcu_done.tail = rcu_waiting.tail;
		rcu_waiting.head = nullptr;
		rcu_waiting.tail = &rcu_waiting.head;
	}
	local_irq_restore(flags);
}

// Takes the ready list whole, so a tick that arrives while callbacks run
// from task context finds nothing to run twice; callbacks queued by these
// callbacks wait for the next quiescent state.
void rcu_run_done()
{
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_head *list = rcu_done.head;
	rcu_done.head = nullptr;
	rcu_done.tail = &rcu_done.head;
	local_irq_restore(flags);

	while (list) {
		struct rcu_head *next = list->next;
		list->func(list);
		list = next;
	}
}

} // namespace

void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	head->func = func;
	head->next = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	*rcu_waiting.tail = head;
	rcu_waiting.tail = &head->next;
	local_irq_restore(flags);
}

void synchronize_rcu(void)
{
	rcu_quiescent_state();
	rcu_run_done();
}

void rcu_barrier(void)
{
	synchronize_rcu();
}

int rcu_has_work(int cpu)
{
	return READ_ONCE(rcu_waiting.head) != nullptr || READ_ONCE(rcu_done.head) != nullptr;
}

void rcu_tick(int cpu, int user_tick)
{
	if (user_tick || read_pda(isidle))
		rcu_quiescent_state();
	rcu_run_done();
}

void rcu_note_context_switch(int cpu)
{
	rcu_quiescent_state();
}
