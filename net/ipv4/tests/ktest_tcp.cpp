// TCP in the running kernel: SYN-cookie hashes computed on every
// processor at once, each in its own scratch area.
#include <net/tcp.h>
#include <quarn/atomic.h>
#include <quarn/bottom_half.h>
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>

namespace {

constexpr int hashers = 4, inputs = 512;

struct hash_race {
	atomic_t ready;
	struct completion done[hashers];
	u32 want[inputs];
	int wrong[hashers];
};
hash_race hr;

u32 hash_of(int i) { return syncookie_hash(0xc0000200 + i, 0xc0000201, (u16)(40000 + i), 8080, (u32)i, i & 1); }

int hasher(void *data)
{
	long me = (long)data;
	atomic_inc(&hr.ready);
	// Nothing preempts a kernel thread: on fewer processors the others need a turn.
	while (atomic_read(&hr.ready) < hashers)
		yield();
	for (int round = 0; round < 8; round++) {
		for (int i = 0; i < inputs; i++) {
			// The scratch area is the processor's: callers exclude bottom halves.
			local_bh_disable();
			u32 got = hash_of(i);
			local_bh_enable();
			if (got != hr.want[i])
				hr.wrong[me]++;
		}
		yield();
	}
	complete(&hr.done[me]);
	ktest_wait_until_stopped();
	return 0;
}

void cookie_hashes_agree_on_every_processor(struct ktest *t)
{
	for (int i = 0; i < inputs; i++) {
		local_bh_disable();
		hr.want[i] = hash_of(i);
		local_bh_enable();
	}
	atomic_set(&hr.ready, 0);
	struct task_struct *th[hashers];
	for (long i = 0; i < hashers; i++) {
		hr.wrong[i] = 0;
		init_completion(&hr.done[i]);
		th[i] = kthread_create(hasher, (void *)i, "kttcp/%ld", i);
		KEXPECT(t, !IS_ERR(th[i]));
		if (IS_ERR(th[i]))
			return;
		kthread_bind(th[i], i % num_online_cpus());
		wake_up_process(th[i]);
	}
	for (int i = 0; i < hashers; i++)
		wait_for_completion(&hr.done[i]);
	for (int i = 0; i < hashers; i++) {
		KEXPECT_EQ(t, hr.wrong[i], 0);
		(void)kthread_stop(th[i]);
	}
	// A cookie made on this processor checks out with the same secret.
	u16 mss = 1460;
	u32 cookie = syncookie_make(0xc0000203, 0xc0000201, 40000, 8080, 77, &mss, 5);
	KEXPECT_EQ(t, syncookie_check(0xc0000203, 0xc0000201, 40000, 8080, 77, cookie, 6), 1460);
}

} // namespace

KTEST_SUITE(tcp, "tcp", KTEST_LATE,
	    {"cookie hashes agree on every processor", cookie_hashes_agree_on_every_processor});
