// Signal state as the scheduler and the sleeping paths read it. Nothing
// sends signals yet: the pending flag is all there is.
#include <quarn/sched.h>

extern "C" int signal_pending(struct task_struct *p) { return test_tsk_thread_flag(p, TI_SIGPENDING); }

// No signal can be fatal before there are signal queues to hold one.
extern "C" int fatal_signal_pending(struct task_struct *p) { return 0; }
