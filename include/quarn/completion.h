#pragma once
// One-shot events: done counts signals not yet consumed; complete_all
// adds so many that every later waiter passes.
#include <quarn/wait.h>

struct completion {
	unsigned int done;
	struct wait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) {0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}

#define INIT_COMPLETION(x) ((x).done = 0)

EXTERN_C_BEGIN
void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_interruptible(struct completion *x);
[[nodiscard]] long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_killable(struct completion *x);
int try_wait_for_completion(struct completion *x);
int completion_done(struct completion *x);
EXTERN_C_END
