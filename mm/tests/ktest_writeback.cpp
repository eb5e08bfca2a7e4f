// The write-back thread pool and write_one_page. The pool cases wait for
// the pool to grow and shrink, a second per thread, so the suite runs only
// when named.
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/writeback.h>
#include "../pdflush.h"

namespace {

int jobs_done; // atomics
int release_jobs;

void hold_until_released(unsigned long)
{
	while (!__atomic_load_n(&release_jobs, __ATOMIC_SEQ_CST))
		msleep(20);
	__atomic_add_fetch(&jobs_done, 1, __ATOMIC_SEQ_CST);
}

void sleep_a_while(unsigned long ms) { msleep((unsigned int)ms); }

int threads(void) { return __atomic_load_n(&nr_pdflush_threads, __ATOMIC_SEQ_CST); }

// A dispatched job may not have started yet: wait for all to end.
void wait_jobs_done(struct ktest *t, int dispatched)
{
	__atomic_store_n(&release_jobs, 1, __ATOMIC_SEQ_CST);
	(void)ktest_wait_until([&] { return __atomic_load_n(&jobs_done, __ATOMIC_SEQ_CST) >= dispatched; });
	KEXPECT_EQ(t, __atomic_load_n(&jobs_done, __ATOMIC_SEQ_CST), dispatched);
	__atomic_store_n(&release_jobs, 0, __ATOMIC_SEQ_CST);
	__atomic_store_n(&jobs_done, 0, __ATOMIC_SEQ_CST);
}

// Threads that just finished a job may not be back on the idle list yet.
bool idle_threads_wait(int want)
{
	for (int i = 0; i < 200; i++) {
		int n = 0;
		{
			irqsave_guard guard(pdflush_lock);
			struct list_head *p;
			list_for_each(p, &pdflush_list) n++;
		}
		if (n >= want)
			return true;
		msleep(10);
	}
	return false;
}

void dispatch_fails_with_every_thread_busy(struct ktest *t)
{
	KEXPECT(t, idle_threads_wait(PDFLUSH_MIN_THREADS));
	int dispatched = 0;
	while (dispatched <= PDFLUSH_MAX_THREADS && pdflush_dispatch(hold_until_released, 0) == 0)
		dispatched++;
	KEXPECT(t, dispatched >= 1 && dispatched <= PDFLUSH_MAX_THREADS);
	KEXPECT_EQ(t, pdflush_dispatch(hold_until_released, 0), -1);
	wait_jobs_done(t, dispatched);
}

bool on_idle_list(struct task_struct *who)
{
	irqsave_guard guard(pdflush_lock);
	struct pdflush_work *w;
	list_for_each_entry(w, &pdflush_list, list) {
		if (w->who == who)
			return true;
	}
	return false;
}

void a_wakeup_without_work_is_reported(struct ktest *t)
{
	KEXPECT(t, idle_threads_wait(2));
	struct task_struct *who = nullptr;
	ktest_capture_start();
	{
		irqsave_guard guard(pdflush_lock);
		if (!list_empty(&pdflush_list)) {
			struct pdflush_work *w = list_entry(pdflush_list.next, struct pdflush_work, list);
			list_del_init(&w->list);
			who = w->who;
			wake_up_process(who);
		}
	}
	// A wake-up that leaves the slot on the list is silent.
	{
		irqsave_guard guard(pdflush_lock);
		if (!list_empty(&pdflush_list))
			wake_up_process(list_entry(pdflush_list.prev, struct pdflush_work, list)->who);
	}
	msleep(100);
	const char *log = ktest_capture_stop();
	KEXPECT(t, who != nullptr);
	KEXPECT_STR_CONTAINS(t, log, "pdflush: bogus wakeup\n");
	const char *first = strstr(log, "pdflush: bogus wakeup\n");
	KEXPECT(t, first && !strstr(first + 1, "pdflush: bogus wakeup"));
	// The thread went back to the idle list.
	bool back = false;
	for (int i = 0; i < 50 && !back; i++) {
		back = on_idle_list(who);
		if (!back)
			msleep(10);
	}
	KEXPECT(t, back);
}

// With every thread busy for over a second, each finishing job adds a
// thread up to 8; idle, one leaves a second down to 2.
void the_pool_grows_to_eight_and_shrinks_to_two(struct ktest *t)
{
	const int start = threads();
	KEXPECT(t, start >= PDFLUSH_MIN_THREADS);
	int most = start;
	unsigned long stop = jiffies + KTEST_HANG_TICKS;
	while (time_before(jiffies, stop) && most < PDFLUSH_MAX_THREADS) {
		while (pdflush_dispatch(sleep_a_while, 1200) == 0)
			;
		msleep(50);
		if (threads() > most)
			most = threads();
	}
	KEXPECT_EQ(t, most, PDFLUSH_MAX_THREADS);
	msleep(100);
	KEXPECT(t, threads() <= PDFLUSH_MAX_THREADS);

	// Let the jobs end. A thread leaves after finishing a job, so short
	// jobs keep coming; the count falls a thread a second.
	msleep(1500);
	int before = threads();
	unsigned long began = jiffies;
	for (int i = 0; i < 200 && threads() > PDFLUSH_MIN_THREADS; i++) {
		(void)pdflush_dispatch(sleep_a_while, 5);
		msleep(100);
	}
	long took = (long)(jiffies - began);
	KEXPECT_EQ(t, threads(), PDFLUSH_MIN_THREADS);
	// Never more than one leaves per second.
	if (before > PDFLUSH_MIN_THREADS + 1)
		KEXPECT(t, took >= (long)(before - PDFLUSH_MIN_THREADS - 2) * HZ);
}

// A writer whose block fails: the page is written, then ends with its
// error flag.
int failing_writepage(struct page *page, struct writeback_control *wbc)
{
	(void)test_set_page_writeback(page);
	unlock_page(page);
	SetPageError(page);
	end_page_writeback(page);
	return 0;
}

int clean_writepage(struct page *page, struct writeback_control *wbc)
{
	(void)test_set_page_writeback(page);
	unlock_page(page);
	end_page_writeback(page);
	return 0;
}

void write_one_page_reports_a_failed_block(struct ktest *t)
{
	static const struct address_space_operations failing = {.writepage = failing_writepage};
	static const struct address_space_operations clean = {.writepage = clean_writepage};
	static struct backing_dev_info bdi = {.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB};
	struct address_space mapping = {};
	spin_lock_init(&mapping.tree_lock);
	mapping.bdi = &bdi;
	struct {
		const struct address_space_operations *ops;
		int want;
	} rows[] = {{&failing, -EIO}, {&clean, 0}};
	for (auto &row : rows) {
		mapping.ops = row.ops;
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page) {
			KEXPECT(t, page);
			return;
		}
		__SetPageLocked(page);
		KEXPECT_EQ(t, add_to_page_cache_locked(page, &mapping, 0, GFP_KERNEL), 0);
		SetPageUptodate(page);
		KEXPECT_EQ(t, __set_page_dirty_nobuffers(page), 1);
		KEXPECT_EQ(t, write_one_page(page, 1), row.want);
		KEXPECT(t, !PageDirty(page) && !PageWriteback(page) && !PageLocked(page));

		// A clean page is only unlocked.
		lock_page(page);
		KEXPECT_EQ(t, write_one_page(page, 1), 0);
		KEXPECT(t, !PageLocked(page));

		lock_page(page);
		page_cache_remove(page);
		unlock_page(page);
		ClearPageError(page);
		put_page(page); // the cache's
		put_page(page);
	}
}

} // namespace

KTEST_SUITE_EXPLICIT(writeback, "writeback", KTEST_LATE,
		     {"dispatch fails with every thread busy", dispatch_fails_with_every_thread_busy},
		     {"a wakeup without work is reported", a_wakeup_without_work_is_reported},
		     {"write_one_page reports a failed block", write_one_page_reports_a_failed_block},
		     {"the pool grows to eight and shrinks to two", the_pool_grows_to_eight_and_shrinks_to_two});
