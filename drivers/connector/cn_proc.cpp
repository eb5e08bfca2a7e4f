// Process events on the connector: forks, program executions, identity
// changes and exits, multicast to group 1 while some program listens.
#include <quarn/atomic.h>
#include <quarn/cn_proc.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include "connector.h"

namespace {

constexpr struct cb_id cn_proc_event_id = {CN_IDX_PROC, CN_VAL_PROC};

atomic_t proc_listeners = ATOMIC_INIT(0);
DEFINE_PER_CPU(u32, proc_event_counts);

// A connector header followed by one event record.
struct proc_message {
	alignas(8) u8 buf[sizeof(struct cn_msg) + sizeof(struct proc_event)];
	struct cn_msg *msg() { return (struct cn_msg *)buf; }
	struct proc_event &ev() { return *(struct proc_event *)(buf + sizeof(struct cn_msg)); }
};

u64 monotonic_ns(void)
{
	struct timespec ts;
	ktime_get_ts(&ts);
	return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

void send_event(struct proc_message *m)
{
	m->ev().timestamp_ns = monotonic_ns();
	m->msg()->id = cn_proc_event_id;
	m->msg()->ack = 0;
	m->msg()->len = sizeof(struct proc_event);
	{
		// The counter belongs to the processor that produced the event.
		irq_off_guard g;
		int cpu = smp_processor_id();
		m->ev().cpu = (u32)cpu;
		m->msg()->seq = per_cpu(proc_event_counts, cpu)++;
	}
	(void)cn_netlink_send(m->msg(), CN_IDX_PROC, GFP_KERNEL);
}

void cn_proc_ack(int err, u32 rcvd_seq, u32 rcvd_ack)
{
	if (atomic_read(&proc_listeners) < 1)
		return;
	struct proc_message m = {};
	m.ev().what = PROC_EVENT_NONE;
	m.ev().cpu = 0xffffffffu;
	m.ev().timestamp_ns = monotonic_ns();
	m.ev().event_data.ack.err = (u32)err;
	m.msg()->id = cn_proc_event_id;
	m.msg()->seq = rcvd_seq;
	m.msg()->ack = rcvd_ack + 1;
	m.msg()->len = sizeof(struct proc_event);
	(void)cn_netlink_send(m.msg(), CN_IDX_PROC, GFP_KERNEL);
}

void cn_proc_listen_ctl(struct cn_msg *msg)
{
	if (msg->len != sizeof(u32))
		return;
	u32 op;
	memcpy(&op, msg->data, sizeof(op));
	int err = 0;
	switch (op) {
	case PROC_CN_MCAST_LISTEN:
		atomic_inc(&proc_listeners);
		break;
	case PROC_CN_MCAST_IGNORE:
		// Never below 0: an ignore without a listen leaves the count alone.
		atomic_add_unless(&proc_listeners, -1, 0);
		break;
	default:
		err = EINVAL;
		break;
	}
	cn_proc_ack(err, msg->seq, msg->ack);
}

int cn_proc_start(void)
{
	int err = cn_add_callback(&cn_proc_event_id, "cn_proc", cn_proc_listen_ctl);
	if (err)
		printk(KERN_WARNING "cn_proc failed to register\n");
	return err;
}

} // namespace

extern "C" {

void cn_proc_fork_event(struct task_struct *task)
{
	if (atomic_read(&proc_listeners) < 1)
		return;
	struct proc_message m = {};
	m.ev().what = PROC_EVENT_FORK;
	m.ev().event_data.fork = {(u32)task->real_parent->pid, (u32)task->real_parent->tgid, (u32)task->pid,
				(u32)task->tgid};
	send_event(&m);
}

void cn_proc_exec_event(struct task_struct *task)
{
	if (atomic_read(&proc_listeners) < 1)
		return;
	struct proc_message m = {};
	m.ev().what = PROC_EVENT_EXEC;
	m.ev().event_data.exec.process_pid = (u32)task->pid;
	m.ev().event_data.exec.process_tgid = (u32)task->tgid;
	send_event(&m);
}

void cn_proc_id_event(struct task_struct *task, int which_id)
{
	if (atomic_read(&proc_listeners) < 1)
		return;
	struct proc_message m = {};
	m.ev().what = (u32)which_id;
	m.ev().event_data.id.process_pid = (u32)task->pid;
	m.ev().event_data.id.process_tgid = (u32)task->tgid;
	if (which_id == PROC_EVENT_UID) {
		m.ev().event_data.id.r = task->uid;
		m.ev().event_data.id.e = task->euid;
	} else if (which_id == PROC_EVENT_GID) {
		m.ev().event_data.id.r = task->gid;
		m.ev().event_data.id.e = task->egid;
	} else {
		return;
	}
	send_event(&m);
}

void cn_proc_exit_event(struct task_struct *task)
{
	if (atomic_read(&proc_listeners) < 1)
		return;
	struct proc_message m = {};
	m.ev().what = PROC_EVENT_EXIT;
	m.ev().event_data.exit = {(u32)task->pid, (u32)task->tgid, (u32)task->exit_code, (u32)task->exit_signal};
	send_event(&m);
}

void proc_fork_connector(struct task_struct *task) __attribute__((alias("cn_proc_fork_event")));
void proc_exec_connector(struct task_struct *task) __attribute__((alias("cn_proc_exec_event")));
void proc_id_connector(struct task_struct *task, int which_id) __attribute__((alias("cn_proc_id_event")));
void proc_exit_connector(struct task_struct *task) __attribute__((alias("cn_proc_exit_event")));

} // extern "C"

device_initcall(cn_proc_start);
