// The synchronous kiocb: a method that queues the request returns at once,
// and the submitter sleeps until the completion, here from a work item,
// hands it the result.
#include <quarn/aio.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/workqueue.h>

namespace {

struct queued_request {
	struct work_struct work;
	struct kiocb *iocb;
	int completed;
};

void complete_later(struct work_struct *w)
{
	auto *q = container_of(w, struct queued_request, work);
	q->completed = aio_complete(q->iocb, 4096, 0);
}

void a_queued_request_is_waited_for_and_gives_its_result(struct ktest *t)
{
	struct kiocb iocb;
	init_sync_kiocb(&iocb, nullptr);
	KEXPECT(t, is_sync_kiocb(&iocb) && iocb.key == 0xFFFFFFFFu);
	KEXPECT(t, iocb.users == 1 && iocb.owner == current && !iocb.ctx && !iocb.retry);

	queued_request q = {};
	q.iocb = &iocb;
	INIT_WORK(&q.work, complete_later);
	schedule_work(&q.work); // what a method does before answering -EIOCBQUEUED
	KEXPECT(t, wait_on_sync_kiocb(&iocb) == 4096);
	flush_scheduled_work();
	KEXPECT(t, q.completed == 1 && iocb.users == 0);
}

} // namespace

KTEST_SUITE(kiocb, "kiocb", KTEST_LATE,
	    {"a_queued_request_is_waited_for_and_gives_its_result",
	     a_queued_request_is_waited_for_and_gives_its_result}, );
