// Peer records created from several processors at once: one record per
// address, every creator holding it.
#include <net/inetpeer.h>
#include <quarn/atomic.h>
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>

namespace {

// Four kernel threads look up the same 256 addresses at once, each lookup allowed to create the
// record, and the case checks that they end up sharing 256 records. The creators leave a common
// starting gate, store their results in the shared race object and signal one completion each. The
// case reads the results after all four signals and gives the references back once everything is
// counted.
constexpr int racers = 4, addresses = 256;
// Outside the addresses of every other case.
constexpr u32 base = 0x7e000000;

struct race {
	atomic_t ready;
	struct completion done[racers];
	struct inet_peer *got[racers][addresses];
};
race r;

int creator(void *data)
{
	long me = (long)data;
	atomic_inc(&r.ready);
	// Nothing preempts a kernel thread: on fewer processors the others need a turn.
	while (atomic_read(&r.ready) < racers)
		yield();
	for (int a = 0; a < addresses; a++)
		r.got[me][a] = inet_peer_lookup(base + a, 1);
	// The thread stays alive after signalling, so that its task pointer is still good for
	// kthread_stop.
	complete(&r.done[me]);
	ktest_wait_until_stopped();
	return 0;
}

void racing_creations_share_one_record(struct ktest *t)
{
	long before = inet_peer_total();
	atomic_set(&r.ready, 0);
	struct task_struct *th[racers];
	for (long i = 0; i < racers; i++) {
		init_completion(&r.done[i]);
		th[i] = kthread_create(creator, (void *)i, "ktpeer/%ld", i);
		KEXPECT(t, !IS_ERR(th[i]));
		if (IS_ERR(th[i]))
			return;
		kthread_bind(th[i], i % num_online_cpus());
		wake_up_process(th[i]);
	}
	for (int i = 0; i < racers; i++)
		wait_for_completion(&r.done[i]);
	int split = 0, missing = 0;
	for (int a = 0; a < addresses; a++) {
		for (int i = 0; i < racers; i++) {
			if (!r.got[i][a])
				missing++;
			else if (r.got[i][a] != r.got[0][a])
				split++;
		}
		// Each successful lookup leaves one reference: 4 on a record that all creators share.
		if (r.got[0][a])
			KEXPECT_EQ(t, atomic_read(&r.got[0][a]->refcnt), racers);
	}
	KEXPECT_EQ(t, missing, 0);
	KEXPECT_EQ(t, split, 0);
	KEXPECT_EQ(t, inet_peer_total() - before, (long)addresses);
	for (int a = 0; a < addresses; a++)
		for (int i = 0; i < racers; i++)
			if (r.got[i][a])
				inet_peer_release(r.got[i][a]);
	for (int i = 0; i < racers; i++)
		(void)kthread_stop(th[i]);
}

} // namespace

KTEST_SUITE(inetpeer, "inetpeer", KTEST_LATE, {"racing creations share one record", racing_creations_share_one_record});
