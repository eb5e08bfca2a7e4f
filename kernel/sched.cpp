// The scheduler. Until run queues exist the boot task is the only task
// and nothing ever asks it to give way.
#include <quarn/sched.h>

extern "C" int need_resched(void) { return 0; }
