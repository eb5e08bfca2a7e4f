// Process ids on the host: the number allocator with its wrap, the hash
// lookups, the task links and the record's life. Grace periods are played
// by the test: freed records wait in rcu_waiting until end_grace_period().
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/sched.h>
#include <quarn/mmzone.h>
#include <quarn/slab.h>
#include "host_shims.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <memory>
#include <vector>

// Runs the pid allocator, its hash and the task links against host versions of the kernel calls
// they make. The fixture sets up the hash, the number map and the counters before each test; tests
// then take records with alloc_pid() and give them back with free_pid() or by detaching the last
// link. A freed record goes through call_rcu() into a queue and is released when
// end_grace_period() runs its callback. TearDown() drains that queue before it counts the live
// records, so a record that a test forgets to give back fails that test.
unsigned long nr_kernel_pages;

namespace {

// Callbacks accepted by call_rcu() and not yet run. Nothing drains the queue on its own, so a test
// decides when a grace period ends.
std::vector<struct rcu_head *> rcu_waiting;
// Backing for the pid hash: 4096 heads of 8 bytes are 32768 bytes, the largest table expected
// below. Each pidhash_init() gets this same array again.
struct hlist_head hash_store[4096];

void end_grace_period()
{
	// Moved aside first, so a callback that calls call_rcu() again queues for the next grace
	// period instead of changing the vector being walked.
	auto due = std::move(rcu_waiting);
	// A moved-from vector has unspecified contents; clear() makes sure it is empty.
	rcu_waiting.clear();
	for (struct rcu_head *head : due)
		head->func(head);
}

} // namespace

extern "C" void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	head->func = func;
	rcu_waiting.push_back(head);
}

// Nothing here may panic: a test that gets here has failed.
extern "C" void panic(const char *fmt, ...)
{
	ADD_FAILURE() << "panic: " << fmt;
	abort();
}

// Ignores align and goal. A request larger than the array gets null, the failure result of this
// call.
extern "C" void *bootmem_alloc_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	return size <= sizeof(hash_store) ? hash_store : nullptr;
}

namespace {

struct pid_fixture : testing::Test {
	// Held by pointer so that a task keeps its address while the vector grows: the pid lists link
	// to nodes inside the task.
	std::vector<std::unique_ptr<task_struct>> tasks;

	void SetUp() override
	{
		host_pda.pcurrent = &init_task;
		// Has to be set before pidhash_init(), which sizes the table from it.
		nr_kernel_pages = 262144;
		pidhash_init();
		pidmap_init();
		// The next number handed out is then 1, which the tests rely on when they name numbers
		// directly.
		init_pid_ns.last_pid = 0;
		pid_max = PID_MAX_DEFAULT;
		// Drops the line pidhash_init() has just logged.
		host_log.clear();
	}
	void TearDown() override
	{
		// Must come first: waiting records would be counted as live, and their callbacks still
		// need the cache that is destroyed below.
		end_grace_period();
		EXPECT_EQ(host_cache_live(init_pid_ns.pid_cachep), live_expected);
		kmem_cache_destroy(init_pid_ns.pid_cachep);
		for (auto &map : init_pid_ns.pidmap) {
			kfree(map.page);
			map.page = nullptr;
		}
	}

	long live_expected = 0; // records a test leaves referenced on purpose

	// A new task leads itself until a test points group_leader elsewhere. The fixture keeps
	// ownership, so the pointer is good until after TearDown().
	struct task_struct *new_task()
	{
		tasks.push_back(std::make_unique<task_struct>());
		struct task_struct *t = tasks.back().get();
		t->group_leader = t;
		return t;
	}

	// Allocates until the allocator hands out `last`, returning them all.
	std::vector<struct pid *> alloc_up_to(int last)
	{
		std::vector<struct pid *> got;
		// Ends only on the wanted number or on a failed allocation, so `last` must still be free
		// when this is called.
		for (;;) {
			struct pid *pid = alloc_pid(&init_pid_ns);
			if (!pid) {
				ADD_FAILURE() << "allocation failed after " << got.size();
				return got;
			}
			got.push_back(pid);
			if (pid_nr(pid) == last)
				return got;
		}
	}

	// The numbers are free on return, but the records still wait for end_grace_period().
	void release(std::vector<struct pid *> &pids)
	{
		for (struct pid *pid : pids)
			free_pid(pid);
		pids.clear();
	}
};

TEST_F(pid_fixture, numbers_go_up_from_1_then_wrap_to_300_skipping_used_ones)
{
	pid_max = 1000;
	std::vector<struct pid *> all = alloc_up_to(999);
	ASSERT_EQ(all.size(), 999u);
	for (int i = 0; i < 999; i++)
		ASSERT_EQ(pid_nr(all[i]), i + 1);
	// Keep 300, 301 and 305; everything else is free again, 1..299 too.
	std::vector<struct pid *> kept, freed;
	for (struct pid *pid : all)
		(pid_nr(pid) == 300 || pid_nr(pid) == 301 || pid_nr(pid) == 305 ? kept : freed).push_back(pid);
	// The last number given out stays 999, so the next search runs off the end and wraps to 300.
	// It therefore yields 302 first, although 1 to 299 are free, and later steps over 305.
	release(freed);
	std::vector<struct pid *> next;
	for (int want : {302, 303, 304, 306, 307}) {
		next.push_back(alloc_pid(&init_pid_ns));
		ASSERT_NE(next.back(), nullptr);
		EXPECT_EQ(pid_nr(next.back()), want);
	}
	release(next);
	release(kept);
}

TEST_F(pid_fixture, numbers_continue_into_a_second_bitmap_page)
{
	pid_max = 40000;
	// A bitmap page covers BITS_PER_PAGE numbers, so the first allocation takes the last bit of
	// page 0 and the second the first bit of page 1.
	init_pid_ns.last_pid = BITS_PER_PAGE - 2;
	std::vector<struct pid *> got;
	for (int want : {BITS_PER_PAGE - 1, BITS_PER_PAGE, BITS_PER_PAGE + 1}) {
		got.push_back(alloc_pid(&init_pid_ns));
		ASSERT_NE(got.back(), nullptr);
		EXPECT_EQ(pid_nr(got.back()), want);
	}
	EXPECT_NE(init_pid_ns.pidmap[1].page, nullptr);
	// Two of the three numbers lie in page 1. They count as free again right after release(), with
	// no grace period in between.
	EXPECT_EQ(atomic_read(&init_pid_ns.pidmap[1].nr_free), BITS_PER_PAGE - 2);
	release(got);
	EXPECT_EQ(atomic_read(&init_pid_ns.pidmap[1].nr_free), BITS_PER_PAGE);
}

TEST_F(pid_fixture, pid_max_301_with_300_used_fails_every_allocation_though_lower_numbers_are_free)
{
	// The largest number is then 300, which is also where a wrapped search starts. Once it is in
	// use the search has nothing left to try, and 5 and 17 lie below its start.
	pid_max = pid_max_min;
	std::vector<struct pid *> all = alloc_up_to(300);
	ASSERT_EQ(all.size(), 300u);
	free_pid(all[4]);  // 5
	free_pid(all[16]); // 17
	// Lets the two freed records leave the cache, so that live_before counts only those in use.
	end_grace_period();
	int free_before = atomic_read(&init_pid_ns.pidmap[0].nr_free);
	long live_before = host_cache_live(init_pid_ns.pid_cachep);
	for (int attempt = 0; attempt < 3; attempt++)
		EXPECT_EQ(alloc_pid(&init_pid_ns), nullptr) << "attempt " << attempt;
	// A refused allocation takes no number and keeps no record.
	EXPECT_EQ(atomic_read(&init_pid_ns.pidmap[0].nr_free), free_before);
	EXPECT_EQ(host_cache_live(init_pid_ns.pid_cachep), live_before);
	// 5 was freed, so the next number in use after 4 is 6.
	EXPECT_EQ(next_pidmap(&init_pid_ns, 4), 6);
	for (size_t i = 0; i < all.size(); i++)
		if (i != 4 && i != 16)
			free_pid(all[i]);
}

TEST_F(pid_fixture, lookups_find_hashed_records_only)
{
	std::vector<struct pid *> got = alloc_up_to(3);
	for (struct pid *pid : got)
		EXPECT_EQ(find_pid_ns(pid_nr(pid), &init_pid_ns), pid);
	EXPECT_EQ(find_pid_ns(4, &init_pid_ns), nullptr);
	EXPECT_EQ(find_pid_ns(0, &init_pid_ns), nullptr) << "number 0 is nobody's to find";
	EXPECT_EQ(find_vpid(2), got[1]);
	struct pid *ref = find_get_pid(2);
	EXPECT_EQ(ref, got[1]);
	// One reference from the allocation, one from find_get_pid().
	EXPECT_EQ(atomic_read(&ref->count), 2);
	free_pid(got[1]);
	// Unhashed at once, though the record lives on for its holder.
	EXPECT_EQ(find_pid_ns(2, &init_pid_ns), nullptr);
	// The callback drops the allocation's reference. The one held through ref keeps the record, so
	// all three are still live.
	end_grace_period();
	EXPECT_EQ(atomic_read(&ref->count), 1);
	EXPECT_EQ(host_cache_live(init_pid_ns.pid_cachep), 3);
	// Dropping the last reference releases the record at once, without another grace period.
	put_pid(ref);
	EXPECT_EQ(host_cache_live(init_pid_ns.pid_cachep), 2);
	put_pid(nullptr);
	free_pid(got[0]);
	free_pid(got[2]);
}

TEST_F(pid_fixture, number_stays_taken_while_any_link_uses_its_record)
{
	struct task_struct *leader = new_task(), *member = new_task();
	struct pid *pid = alloc_pid(&init_pid_ns);
	ASSERT_NE(pid, nullptr);
	int nr = pid_nr(pid);
	attach_pid(leader, PIDTYPE_PID, pid);
	attach_pid(leader, PIDTYPE_PGID, pid);
	attach_pid(member, PIDTYPE_PGID, pid);
	EXPECT_EQ(find_task_by_vpid(nr), leader);
	// The task attached last stands first in the list, so the group lookup gives member, not
	// leader.
	EXPECT_EQ(find_task_by_pid_type_ns(PIDTYPE_PGID, nr, &init_pid_ns), member);

	// The leader is gone; its process group lives on in the member.
	detach_pid(leader, PIDTYPE_PID);
	detach_pid(leader, PIDTYPE_PGID);
	EXPECT_EQ(leader->pids[PIDTYPE_PID].pid, nullptr);
	EXPECT_EQ(find_task_by_vpid(nr), nullptr);
	EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), pid);
	// next_pidmap() returns the first used number above its argument, so nr here means that the
	// number is still taken; -1 further down means it is free.
	EXPECT_EQ(next_pidmap(&init_pid_ns, nr - 1), nr);
	end_grace_period();
	EXPECT_EQ(host_cache_live(init_pid_ns.pid_cachep), 1);

	// With the last link gone, detach_pid() itself unhashes the record and frees its number. A
	// free_pid() here would be a second release.
	detach_pid(member, PIDTYPE_PGID);
	EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), nullptr);
	EXPECT_EQ(next_pidmap(&init_pid_ns, nr - 1), -1);
}

TEST_F(pid_fixture, a_thread_reads_its_group_ids_through_its_leader)
{
	struct task_struct *leader = new_task(), *thread = new_task();
	thread->group_leader = leader;
	// The records carry the numbers 1 to 4 in order, so each expected value below tells which
	// record it was read from.
	std::vector<struct pid *> ids = alloc_up_to(4);
	attach_pid(leader, PIDTYPE_PID, ids[0]);
	attach_pid(leader, PIDTYPE_PGID, ids[1]);
	attach_pid(leader, PIDTYPE_SID, ids[2]);
	attach_pid(thread, PIDTYPE_PID, ids[3]);
	struct {
		const char *what;
		int got, want;
	} rows[] = {
		{"thread id", task_pid_nr_ns(thread, &init_pid_ns), 4},
		{"group id", task_tgid_nr_ns(thread, &init_pid_ns), 1},
		{"process group", task_pgrp_nr_ns(thread, &init_pid_ns), 2},
		{"session", task_session_nr_ns(thread, &init_pid_ns), 3},
		{"null record", pid_nr_ns(nullptr, &init_pid_ns), 0},
		{"vnr", pid_vnr(ids[2]), 3},
		{"leader is pid 1", is_container_init(leader), 1},
		{"thread is not", is_container_init(thread), 0},
	};
	for (auto &row : rows)
		EXPECT_EQ(row.got, row.want) << row.what;
	struct pid *own = get_task_pid(thread, PIDTYPE_SID);
	EXPECT_EQ(own, ids[2]);
	put_pid(own);
	struct task_struct *found = get_pid_task(ids[3], PIDTYPE_PID);
	EXPECT_EQ(found, thread);
	// The count started at zero, so this one reference was taken by get_pid_task().
	EXPECT_EQ(atomic_read(&thread->usage), 1);

	detach_pid(thread, PIDTYPE_PID);
	detach_pid(leader, PIDTYPE_SID);
	detach_pid(leader, PIDTYPE_PGID);
	detach_pid(leader, PIDTYPE_PID);
}

TEST_F(pid_fixture, transfer_moves_the_link_and_change_swaps_the_record)
{
	struct task_struct *old_leader = new_task(), *heir = new_task();
	std::vector<struct pid *> ids = alloc_up_to(2);
	attach_pid(old_leader, PIDTYPE_PGID, ids[0]);
	transfer_pid(old_leader, heir, PIDTYPE_PGID);
	EXPECT_EQ(pid_task(ids[0], PIDTYPE_PGID), heir);
	EXPECT_EQ(heir->pids[PIDTYPE_PGID].pid, ids[0]);
	// The heir takes over the old task's place in the list; as its only entry it has no successor.
	EXPECT_EQ(heir->pids[PIDTYPE_PGID].node.next, nullptr);

	change_pid(heir, PIDTYPE_PGID, ids[1]); // the last link goes: ids[0] is freed
	EXPECT_EQ(find_pid_ns(1, &init_pid_ns), nullptr);
	EXPECT_EQ(pid_task(ids[1], PIDTYPE_PGID), heir);
	EXPECT_EQ(pid_task(nullptr, PIDTYPE_PID), nullptr);
	detach_pid(heir, PIDTYPE_PGID);
}

TEST_F(pid_fixture, find_ge_pid_takes_the_next_number_in_use)
{
	std::vector<struct pid *> got = alloc_up_to(5);
	free_pid(got[2]);
	// 3 was freed, so the first number in use from 3 upwards is 4.
	EXPECT_EQ(find_ge_pid(3, &init_pid_ns), got[3]);
	EXPECT_EQ(find_ge_pid(1, &init_pid_ns), got[0]);
	EXPECT_EQ(find_ge_pid(6, &init_pid_ns), nullptr);
	EXPECT_EQ(next_pidmap(&init_pid_ns, 5), -1);
	// A start at the very end of the number range must give -1 rather than look beyond the last
	// map.
	EXPECT_EQ(next_pidmap(&init_pid_ns, pid_max_max), -1);
	for (int i : {0, 1, 3, 4})
		free_pid(got[i]);
}

TEST_F(pid_fixture, hash_size_follows_memory)
{
	// Covers both limits and both sides of a step: 64000 pages are 250 MiB and give 1024 entries,
	// 65536 are 256 MiB and give 2048. The byte count is entries times an 8-byte head, as in 1024
	// * 8 = 8192.
	struct {
		unsigned long pages;
		const char *line;
	} rows[] = {
		{0, "PID hash table entries: 16 (order: 4, 128 bytes)\n"},
		{512, "PID hash table entries: 16 (order: 4, 128 bytes)\n"}, // 2 MiB
		{64000, "PID hash table entries: 1024 (order: 10, 8192 bytes)\n"},
		{65536, "PID hash table entries: 2048 (order: 11, 16384 bytes)\n"},
		{262144, "PID hash table entries: 4096 (order: 12, 32768 bytes)\n"}, // 1 GiB
		{1ul << 22, "PID hash table entries: 4096 (order: 12, 32768 bytes)\n"},
	};
	for (auto &row : rows) {
		host_log.clear();
		nr_kernel_pages = row.pages;
		// Resizing works here because nothing is hashed yet; a record's bucket depends on the
		// table size.
		pidhash_init();
		EXPECT_EQ(host_log, row.line) << row.pages << " pages";
	}
	// Every size still finds what it hashed.
	std::vector<struct pid *> got = alloc_up_to(50);
	for (struct pid *pid : got)
		EXPECT_EQ(find_pid_ns(pid_nr(pid), &init_pid_ns), pid);
	release(got);
}

} // namespace
