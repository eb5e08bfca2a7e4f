// klists: iteration across concurrent deletion, the get/put callbacks and
// the wait in klist_remove.
#include <quarn/klist.h>
#include <quarn/slab.h>
#include "host_shims.h"
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The host's stand-in locks assume one thread; the remove test has two,
// so this test takes one real lock for all of them (there is one klist).
static std::mutex test_lock;
extern "C" void __spin_lock_init(spinlock_t *lock, const char *name, void *key)
{
	*lock = spinlock_t __SPIN_LOCK_UNLOCKED(x);
}
extern "C" void _spin_lock(spinlock_t *) { test_lock.lock(); }
extern "C" void _spin_unlock(spinlock_t *) { test_lock.unlock(); }
// Likewise a real sleep on the completion klist_remove waits for; its wait
// queue is never used.
extern "C" void init_waitqueue_head(struct wait_queue_head *) {}
static std::mutex done_lock;
static std::condition_variable done_changed;
extern "C" void complete(struct completion *x)
{
	std::lock_guard<std::mutex> g(done_lock);
	x->done++;
	done_changed.notify_all();
}
extern "C" void wait_for_completion(struct completion *x)
{
	std::unique_lock<std::mutex> g(done_lock);
	done_changed.wait(g, [x] { return x->done > 0; });
	x->done--;
}

namespace {

struct obj {
	struct klist_node kn;
	char name;
};

std::string events; // "+x" for get, "-x" for put, in order

void obj_get(struct klist_node *n) { events += std::string("+") + container_of(n, obj, kn)->name; }
void obj_put(struct klist_node *n) { events += std::string("-") + container_of(n, obj, kn)->name; }

std::string walk(struct klist *k)
{
	std::string out;
	struct klist_iter it;
	klist_iter_init(k, &it);
	while (struct klist_node *n = klist_next(&it))
		out += container_of(n, obj, kn)->name;
	klist_iter_exit(&it);
	return out;
}

struct klist_fixture {
	struct klist k;
	obj a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'}, d{{}, 'd'};
	klist_fixture()
	{
		klist_init(&k, obj_get, obj_put);
		events.clear();
		klist_add_tail(&b.kn, &k);
		klist_add_head(&a.kn, &k);
		klist_add_tail(&d.kn, &k);
		klist_add_before(&c.kn, &d.kn);
	}
};

} // namespace

TEST(klist, add_order_and_callbacks)
{
	klist_fixture f;
	EXPECT_EQ(events, "+b+a+d+c");
	EXPECT_EQ(walk(&f.k), "abcd");
	EXPECT_EQ(f.a.kn.n_klist, &f.k);

	obj e{{}, 'e'};
	klist_add_after(&e.kn, &f.a.kn);
	EXPECT_EQ(walk(&f.k), "aebcd");

	events.clear();
	klist_del(&f.c.kn);
	EXPECT_EQ(events, "-c");
	EXPECT_FALSE(klist_node_attached(&f.c.kn));
	EXPECT_EQ(walk(&f.k), "aebd");
	EXPECT_EQ(events, "-c") << "a walk leaves the list's references alone";
}

TEST(klist, iterator_standing_on_deleted_node_reaches_its_successor)
{
	klist_fixture f;
	struct klist_iter it;
	klist_iter_init(&f.k, &it);
	EXPECT_EQ(klist_next(&it), &f.a.kn);
	EXPECT_EQ(klist_next(&it), &f.b.kn);

	events.clear();
	klist_del(&f.b.kn); // the iterator's reference keeps b linked
	EXPECT_EQ(events, "");
	EXPECT_TRUE(klist_node_attached(&f.b.kn));
	EXPECT_EQ(klist_next(&it), &f.c.kn);
	EXPECT_EQ(events, "-b") << "b's put runs when the iterator moves on";
	EXPECT_FALSE(klist_node_attached(&f.b.kn));

	klist_iter_exit(&it);
	EXPECT_EQ(it.i_cur, nullptr);
	EXPECT_EQ(walk(&f.k), "acd");
	EXPECT_EQ(events, "-b");
}

TEST(klist, iterator_from_node_and_deleting_the_current_node_at_exit)
{
	klist_fixture f;
	struct klist_iter it;
	klist_iter_init_node(&f.k, &it, &f.b.kn);
	klist_del(&f.b.kn); // the start reference keeps it linked
	EXPECT_TRUE(klist_node_attached(&f.b.kn));
	events.clear();
	EXPECT_EQ(klist_next(&it), &f.c.kn);
	EXPECT_EQ(events, "-b");
	klist_del(&f.c.kn);
	EXPECT_EQ(events, "-b");
	klist_iter_exit(&it); // the iterator held c's last reference
	EXPECT_EQ(events, "-b-c");
	EXPECT_EQ(walk(&f.k), "ad");
}

TEST(klist, remove_waits_until_the_iterator_lets_go)
{
	klist_fixture f;
	struct klist_iter it;
	klist_iter_init(&f.k, &it);
	klist_next(&it);
	ASSERT_EQ(klist_next(&it), &f.b.kn);

	std::atomic<bool> returned{false};
	std::thread remover([&] {
		klist_remove(&f.b.kn);
		returned = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(returned) << "klist_remove returned while b was still in use";
	{
		std::lock_guard<std::mutex> g(test_lock);
		EXPECT_NE(events.find("+c"), std::string::npos); // nothing else happened meanwhile
		EXPECT_EQ(events.find("-b"), std::string::npos);
	}
	EXPECT_EQ(klist_next(&it), &f.c.kn);
	remover.join();
	EXPECT_TRUE(returned);
	EXPECT_FALSE(klist_node_attached(&f.b.kn));
	klist_iter_exit(&it);
	EXPECT_EQ(walk(&f.k), "acd");

	// With no iterator on it, removal is immediate.
	klist_remove(&f.d.kn);
	EXPECT_EQ(walk(&f.k), "ac");
}

static int released;
static void count_release(struct kref *) { released++; }

TEST(kref, last_put_releases_and_misuse_is_reported)
{
	struct kref r;
	released = 0;
	host_log.clear();
	kref_init(&r);
	kref_get(&r);
	EXPECT_EQ(kref_put(&r, count_release), 0);
	EXPECT_EQ(released, 0);
	EXPECT_EQ(kref_put(&r, count_release), 1);
	EXPECT_EQ(released, 1);
	EXPECT_EQ(host_log, "");

	kref_get(&r); // from zero: reported, still counted
	EXPECT_NE(host_log.find("WARNING: at "), std::string::npos);
	EXPECT_EQ(r.refcount.counter, 1);

	host_log.clear();
	kref_get(&r); // not the last reference, so kfree is not reached
	EXPECT_EQ(kref_put(&r, (void (*)(struct kref *))kfree), 0);
	EXPECT_NE(host_log.find("WARNING: at "), std::string::npos) << "kfree as release";
	EXPECT_EQ(r.refcount.counter, 1);

	host_log.clear();
}

TEST(kref, null_release_is_reported_not_called)
{
	struct kref r;
	kref_init(&r);
	host_log.clear();
	EXPECT_EQ(kref_put(&r, nullptr), 1);
	EXPECT_NE(host_log.find("WARNING: at "), std::string::npos);
	EXPECT_EQ(r.refcount.counter, 0);
	host_log.clear();
}
