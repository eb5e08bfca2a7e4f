// Processor hot-plug on the host: the order of the notifier events, the
// roll-back after a refusal or an architecture failure, and the reader
// side against a transition.
#include <gtest/gtest.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/notifier.h>
#include "fake_hotplug.h"

// The records below hold C++ members next to the kernel's, so they are not
// standard layout; g++ lays them out in order all the same, as container_of needs.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

// Runs cpu_up and cpu_down against fake architecture and scheduler steps and compares the exact
// order of what happened. Four recorders sit on the notifier chain; their shared callback appends
// to fake::events, the same log the fakes write to, so one vector shows how notifications and
// hardware steps interleave. A test picks a refusal or an injected error, clears the log once its
// setup transitions are done, then checks the log, the online and active masks and that the
// hot-plug lock is free again.
struct recorder {
	struct notifier_block nb;
	const char *name;
	unsigned long veto; // the event it refuses, 0 for none
	std::function<void()> during;
};

std::vector<recorder *> chain_members;

int record(struct notifier_block *nb, unsigned long event, void *hcpu)
{
	// One callback serves all four recorders; the address of the embedded block leads back to the
	// recorder it belongs to.
	recorder *r = container_of(nb, recorder, nb);
	fake::events.push_back(std::string(r->name) + " " + std::to_string(event) + " cpu" +
			       std::to_string((unsigned long)hcpu));
	// Runs after the event is logged and before the answer is given, so the action happens in the
	// middle of the transition.
	if (r->during)
		r->during();
	// NOTIFY_BAD ends the walk, so recorders registered later do not hear the event.
	return event == r->veto ? NOTIFY_BAD : NOTIFY_OK;
}

class hotplug : public ::testing::Test {
protected:
	recorder a{{record}, "a", 0}, b{{record}, "b", 0}, c{{record}, "c", 0}, d{{record}, "d", 0};

	void SetUp() override
	{
		fake::reset();
		cpu_hotplug_init();
		cpus_clear(cpu_possible_map);
		for (int i = 0; i < 4; i++)
			cpu_set(i, cpu_possible_map);
		cpu_present_map = cpu_possible_map;
		// Processors 0 to 3 are possible and present but just 0 runs, so 1, 2 and 3 can be brought
		// up and processor 0 alone is the last one online.
		cpu_online_map = cpumask_of_cpu(0);
		cpu_active_map = cpumask_of_cpu(0);
		for (recorder *r : {&a, &b, &c, &d})
			ASSERT_EQ(register_cpu_notifier(&r->nb), 0);
		fake::events.clear();
	}
	// The recorders are members of the fixture; left on the chain, their blocks would be dangling
	// pointers for the next test.
	void TearDown() override
	{
		for (recorder *r : {&a, &b, &c, &d})
			unregister_cpu_notifier(&r->nb);
	}
	// Builds the entries of a full walk in registration order: four(3, 1) gives "a 3 cpu1" through
	// "d 3 cpu1".
	static std::vector<std::string> four(int event, int cpu)
	{
		std::vector<std::string> v;
		for (const char *n : {"a", "b", "c", "d"})
			v.push_back(std::string(n) + " " + std::to_string(event) + " cpu" + std::to_string(cpu));
		return v;
	}
	static void append(std::vector<std::string> &v, const std::vector<std::string> &w)
	{
		v.insert(v.end(), w.begin(), w.end());
	}
	static void expect_unlocked()
	{
		// A transition left over would make the next reader take a held lock.
		get_online_cpus();
		put_online_cpus();
	}
};

TEST_F(hotplug, cpu_up_tells_every_callback_prepare_then_online)
{
	EXPECT_EQ(cpu_up(2), 0);
	std::vector<std::string> want = four(CPU_UP_PREPARE, 2);
	want.push_back("arch up 2");
	append(want, four(CPU_ONLINE, 2));
	EXPECT_EQ(fake::events, want);
	EXPECT_TRUE(cpu_online(2));
	EXPECT_TRUE(cpu_active(2));
	expect_unlocked();
}

TEST_F(hotplug, up_prepare_veto_by_the_third_cancels_the_first_two_only)
{
	c.veto = CPU_UP_PREPARE;
	EXPECT_EQ(cpu_up(1), -EINVAL);
	// Event 3 is CPU_UP_PREPARE and 4 is CPU_UP_CANCELED. The refusing callback gets no cancel, d
	// hears nothing, and the missing "arch up" entry shows the hardware was not touched.
	std::vector<std::string> want = {"a 3 cpu1", "b 3 cpu1", "c 3 cpu1", "a 4 cpu1", "b 4 cpu1"};
	EXPECT_EQ(fake::events, want);
	EXPECT_EQ(host_log, "_cpu_up: attempt to bring up CPU 1 failed\n");
	EXPECT_FALSE(cpu_online(1));
	EXPECT_FALSE(cpu_active(1));
	expect_unlocked();
}

// All four agreed to the prepare here, so all four need the cancel, d included. The caller gets
// the architecture's -EIO, not the -EINVAL of a veto.
TEST_F(hotplug, arch_failure_to_start_cancels_every_callback_and_returns_its_error)
{
	fake::arch_up_error = -EIO;
	EXPECT_EQ(cpu_up(3), -EIO);
	std::vector<std::string> want = four(CPU_UP_PREPARE, 3);
	want.push_back("arch up 3");
	append(want, four(CPU_UP_CANCELED, 3));
	EXPECT_EQ(fake::events, want);
	EXPECT_FALSE(cpu_online(3));
	EXPECT_FALSE(cpu_active(3));
	expect_unlocked();
}

TEST_F(hotplug, refused_transitions_change_nothing)
{
	const char *not_hotadd = "<3>can't online cpu %d because it is not configured as may-hotadd at boot time\n"
				 "<3>please check additional_cpus= boot parameter\n";
	char cpu5[256], cpu64[256];
	snprintf(cpu5, sizeof(cpu5), not_hotadd, 5);
	snprintf(cpu64, sizeof(cpu64), not_hotadd, 64);
	// Processor 2 stays possible, so its refusal comes without the may-hotadd message that 5 and
	// 64 produce.
	cpu_clear(2, cpu_present_map);
	// The offline row first brings up processor 3, so that two are online and the -EBUSY for the
	// last online processor cannot be the answer. Processor 3 then stays up for the final row.
	struct row {
		const char *what;
		std::function<int()> call;
		int err;
		const char *log;
		int also_online = -1; // brought up before the call
	} rows[] = {
		{"up of an online processor", [] { return cpu_up(0); }, -EINVAL, ""},
		{"up of a processor not present", [] { return cpu_up(2); }, -EINVAL, ""},
		{"up of a processor not possible", [] { return cpu_up(5); }, -EINVAL, cpu5},
		{"up of a number past the masks", [] { return cpu_up(64); }, -EINVAL, cpu64},
		{"down of the last online processor", [] { return cpu_down(0); }, -EBUSY, ""},
		{"down of an offline processor", [] { return cpu_down(1); }, -EINVAL, "", 3},
		{"down of a number past the masks", [] { return cpu_down(1000); }, -EINVAL, ""},
	};
	for (const row &r : rows) {
		if (r.also_online >= 0) {
			ASSERT_EQ(cpu_up(r.also_online), 0) << r.what;
		}
		host_log.clear();
		fake::events.clear();
		// Taken after the optional bring-up, so the comparison covers the refused call alone.
		cpumask_t online = cpu_online_map, active = cpu_active_map;
		EXPECT_EQ(r.call(), r.err) << r.what;
		EXPECT_EQ(host_log, r.log) << r.what;
		// A refused cpu_down may already have waited for RCU, but no callback and no architecture
		// step may have run.
		for (const std::string &e : fake::events)
			EXPECT_TRUE(e == "synchronize_rcu") << r.what << ": " << e;
		EXPECT_TRUE(cpus_equal(cpu_online_map, online)) << r.what;
		EXPECT_TRUE(cpus_equal(cpu_active_map, active)) << r.what;
		expect_unlocked();
	}
}

TEST_F(hotplug, cpu_down_runs_the_whole_sequence_and_restores_the_callers_affinity)
{
	ASSERT_EQ(cpu_up(1), 0);
	// A full mask makes both affinity changes visible: bit 1 is cleared for the move off processor
	// 1, giving a last hex digit of d, and the full mask comes back later.
	cpus_setall(current->cpus_allowed);
	fake::events.clear();

	EXPECT_EQ(cpu_down(1), 0);
	// The dying event falls inside stop_machine, before the architecture disables the processor;
	// dead follows once it is really gone. Post-dead comes last, after the affinity has been
	// restored.
	std::vector<std::string> want = {"synchronize_rcu"};
	append(want, four(CPU_DOWN_PREPARE, 1));
	want.push_back("allowed fffffffffffffffd");
	want.push_back("stop_machine on 1");
	append(want, four(CPU_DYING, 1));
	want.push_back("arch disable 1");
	want.push_back("idle next");
	want.push_back("arch die 1");
	append(want, four(CPU_DEAD, 1));
	want.push_back("allowed ffffffffffffffff");
	append(want, four(CPU_POST_DEAD, 1));
	EXPECT_EQ(fake::events, want);
	EXPECT_FALSE(cpu_online(1));
	EXPECT_FALSE(cpu_active(1));
	expect_unlocked();
}

TEST_F(hotplug, down_prepare_veto_tells_the_earlier_callbacks_it_failed)
{
	ASSERT_EQ(cpu_up(1), 0);
	fake::events.clear();
	host_log.clear();
	b.veto = CPU_DOWN_PREPARE;

	EXPECT_EQ(cpu_down(1), -EINVAL);
	// Event 5 is CPU_DOWN_PREPARE and 6 is CPU_DOWN_FAILED. No "allowed" entry appears because the
	// veto comes before the caller is moved.
	std::vector<std::string> want = {"synchronize_rcu", "a 5 cpu1", "b 5 cpu1", "a 6 cpu1"};
	EXPECT_EQ(fake::events, want);
	EXPECT_EQ(host_log, "_cpu_down: attempt to take down CPU 1 failed\n");
	EXPECT_TRUE(cpu_online(1));
	EXPECT_TRUE(cpu_active(1));
	expect_unlocked();
}

// By the time of this failure the callbacks have heard both prepare and dying, so all four are
// told down-failed and none hears dead. The caller's affinity is restored on this path too.
TEST_F(hotplug, arch_failure_to_disable_reports_down_failed_and_keeps_the_processor)
{
	ASSERT_EQ(cpu_up(1), 0);
	cpus_setall(current->cpus_allowed);
	fake::events.clear();
	fake::arch_disable_error = -EBUSY;

	EXPECT_EQ(cpu_down(1), -EBUSY);
	std::vector<std::string> want = {"synchronize_rcu"};
	append(want, four(CPU_DOWN_PREPARE, 1));
	want.push_back("allowed fffffffffffffffd");
	want.push_back("stop_machine on 1");
	append(want, four(CPU_DYING, 1));
	want.push_back("arch disable 1");
	append(want, four(CPU_DOWN_FAILED, 1));
	want.push_back("allowed ffffffffffffffff");
	EXPECT_EQ(fake::events, want);
	EXPECT_TRUE(cpu_online(1));
	EXPECT_TRUE(cpu_active(1));
	expect_unlocked();
}

// The task running the transition must pass through the reader side without waiting, since it
// would otherwise wait for itself. The action runs at both the prepare and the online event.
TEST_F(hotplug, a_callback_may_take_the_reader_side_during_its_own_transition)
{
	a.during = [] {
		get_online_cpus();
		put_online_cpus();
	};
	EXPECT_EQ(cpu_up(1), 0);
	EXPECT_TRUE(cpu_online(1));
	expect_unlocked();
}

TEST_F(hotplug, a_reader_inside_delays_the_transition_until_it_leaves)
{
	ASSERT_EQ(cpu_up(1), 0);
	struct task_struct reader = {};
	struct thread_info reader_info = {};
	reader.stack = &reader_info;
	// The reader enters as a different task from the writer; taken as the main task, both sides
	// would belong to one task.
	host_pda.pcurrent = &reader;
	get_online_cpus();
	host_pda.pcurrent = &fake::main_task;
	fake::events.clear();

	// While the writer sleeps, the reader leaves.
	fake::on_schedule = [&] {
		host_pda.pcurrent = &reader;
		put_online_cpus();
		host_pda.pcurrent = &fake::main_task;
	};
	EXPECT_EQ(cpu_down(1), 0);
	// Guards the copy of the first four entries, which would run past the end of a shorter log.
	ASSERT_GE(fake::events.size(), 4u);
	std::vector<std::string> head(fake::events.begin(), fake::events.begin() + 4);
	// The first notification comes after the wake-up, so no callback runs while a reader is still
	// inside.
	std::vector<std::string> want = {"synchronize_rcu", "schedule", "wake main", "a 5 cpu1"};
	EXPECT_EQ(head, want);
	EXPECT_FALSE(cpu_online(1));
	expect_unlocked();
}

TEST_F(hotplug, a_prepare_veto_reaches_back_to_exactly_the_callbacks_before_it)
{
	const char *names[] = {"a", "b", "c", "d"};
	recorder *members[] = {&a, &b, &c, &d};
	for (int down = 0; down < 2; down++) {
		unsigned long prepare = down ? CPU_DOWN_PREPARE : CPU_UP_PREPARE;
		unsigned long undo = down ? CPU_DOWN_FAILED : CPU_UP_CANCELED;
		// Eight cases in all. For a down refused by c, index 2, the log is the RCU wait, 5 for a,
		// b and c, then 6 for a and b; for a refusal by a there is nothing to undo.
		for (int vetoer = 0; vetoer < 4; vetoer++) {
			if (down) {
				ASSERT_EQ(cpu_up(1), 0);
			}
			fake::events.clear();
			host_log.clear();
			members[vetoer]->veto = prepare;
			EXPECT_EQ(down ? cpu_down(1) : cpu_up(1), -EINVAL);
			// Lifted at once, because the cleanup at the end of the loop and the later rounds need
			// this recorder to agree.
			members[vetoer]->veto = 0;

			std::vector<std::string> want;
			if (down)
				want.push_back("synchronize_rcu");
			for (int i = 0; i <= vetoer; i++)
				want.push_back(std::string(names[i]) + " " + std::to_string(prepare) + " cpu1");
			for (int i = 0; i < vetoer; i++)
				want.push_back(std::string(names[i]) + " " + std::to_string(undo) + " cpu1");
			EXPECT_EQ(fake::events, want) << (down ? "down" : "up") << ", veto by " << names[vetoer];
			EXPECT_EQ(cpu_online(1), down == 1);
			EXPECT_EQ(cpu_active(1), down == 1);
			expect_unlocked();
			// Each down round starts with a cpu_up, which refuses a processor that is already
			// online.
			if (down) {
				cpus_setall(current->cpus_allowed);
				ASSERT_EQ(cpu_down(1), 0);
			}
		}
	}
}

TEST_F(hotplug, processes_left_on_a_dead_processor_are_reported_if_they_ever_ran)
{
	ASSERT_EQ(cpu_up(2), 0);
	cpus_setall(current->cpus_allowed);
	struct proc {
		struct task_struct task;
		struct thread_info info;
	} ran = {}, never_ran = {}, elsewhere = {};
	// Only the first is reported: it sits on processor 2 and has system time 5. The second sits
	// there too but has zero time, and the third has time but is on processor 0.
	struct row {
		proc *p;
		const char *comm;
		int pid, cpu;
		u64 stime;
	} rows[] = {{&ran, "left", 42, 2, 5}, {&never_ran, "fresh", 43, 2, 0}, {&elsewhere, "moved", 44, 0, 7}};
	for (const row &r : rows) {
		r.p->task.stack = &r.p->info;
		__builtin_strcpy(r.p->task.comm, r.comm);
		r.p->task.pid = r.pid;
		r.p->task.stime = r.stime;
		r.p->task.state = TASK_UNINTERRUPTIBLE;
		r.p->task.flags = 0x40;
		__set_task_cpu(&r.p->task, r.cpu);
		list_add_tail(&r.p->task.tasks, &init_task.tasks);
	}
	host_log.clear();
	EXPECT_EQ(cpu_down(2), 0);
	EXPECT_EQ(host_log, "<4>Task left (pid = 42) is on cpu 2\t\t\t\t(state = 2, flags = 40) \n");
	// The three tasks are locals, so the global list must drop them before they go out of scope.
	INIT_LIST_HEAD(&init_task.tasks);
}

TEST_F(hotplug, a_veto_of_what_cannot_be_undone_is_fatal)
{
	// In this style the child process runs the test again from its start up to the fatal
	// statement, so the setup above the loop is repeated there.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct row {
		const char *what;
		unsigned long event;
		int disable_error;
	} rows[] = {
		{"dead", CPU_DEAD, 0},
		{"post-dead", CPU_POST_DEAD, 0},
		{"down-failed", CPU_DOWN_FAILED, -EBUSY},
	};
	ASSERT_EQ(cpu_up(1), 0);
	cpus_setall(current->cpus_allowed);
	for (const row &r : rows) {
		// The failing cpu_down runs in the child, so in the parent processor 1 stays online for
		// the next row.
		c.veto = r.event;
		// Down-failed is sent just when the disable step fails, so that row needs the injected
		// error to reach its veto.
		fake::arch_disable_error = r.disable_error;
		EXPECT_DEATH((void)cpu_down(1), "kernel BUG") << r.what;
	}
}

} // namespace
