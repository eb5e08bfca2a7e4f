// Quality-of-service targets on the host: requirements combining into
// each class's target, removal restoring the default, the listeners told
// only of changes, and the per-class devices through which processes hold
// requirements of their own.
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/miscdevice.h>
#include <quarn/notifier.h>
#include <quarn/pm_qos_params.h>
#include "fake_tasks.h"
#include "fake_user_copy.h"
#include "host_shims.h"

#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>

// Drives the quality-of-service classes in two ways: by direct calls with named requirements, and
// through the open, write and release operations of the devices that pm_qos_power_init()
// registers. The misc_register() below collects those devices in a map, from which the fixture
// takes their minors and operations. The class targets live as long as the program, so a test has
// to remove what it added. Devices are registered when the map is empty and then kept for later
// tests. A process is played by setting current->pid before each operation.
int boot_threads_started = 1;

extern "C" long schedule_timeout_interruptible(long timeout)
{
	// Set before the call, because schedule_timeout() sleeps in whatever state the task already
	// has.
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

namespace {
// Targets in the order listener() received them.
std::vector<unsigned long> told;
int listener(struct notifier_block *nb, unsigned long target, void *data)
{
	told.push_back(target);
	return NOTIFY_DONE;
}
} // namespace

TEST(pm_qos, two_latency_requirements_then_their_removal)
{
	// Lives on the stack while linked into the class's notifier chain, so it has to be removed
	// before the test returns.
	struct notifier_block nb = {.notifier_call = listener};
	told.clear();
	ASSERT_EQ(pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &nb), 0);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 2000000000);
	ASSERT_EQ(pm_qos_add_requirement(PM_QOS_CPU_DMA_LATENCY, "process_1", 100), 0);
	ASSERT_EQ(pm_qos_add_requirement(PM_QOS_CPU_DMA_LATENCY, "process_2", 50), 0);
	// Latency classes take the smallest requirement: of 100 and 50, 50 wins.
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 50);
	pm_qos_update_requirement(PM_QOS_CPU_DMA_LATENCY, "process_9", 1); // nobody of that name
	pm_qos_remove_requirement(PM_QOS_CPU_DMA_LATENCY, "process_9");
	pm_qos_remove_requirement(PM_QOS_CPU_DMA_LATENCY, "process_2");
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 100);
	pm_qos_remove_requirement(PM_QOS_CPU_DMA_LATENCY, "process_1");
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 2000000000);
	// One call per change: 100, 50, back to 100 when process_2 leaves, then the default. The two
	// calls naming process_9 changed no target and so told nobody.
	EXPECT_EQ(told, (std::vector<unsigned long>{100, 50, 100, 2000000000}));
	EXPECT_EQ(pm_qos_remove_notifier(PM_QOS_CPU_DMA_LATENCY, &nb), 0);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_NETWORK_LATENCY), 2000000000) << "another class untouched";
}

TEST(pm_qos, throughput_takes_the_largest_and_minus_one_is_the_default)
{
	ASSERT_EQ(pm_qos_add_requirement(PM_QOS_NETWORK_THROUGHPUT, "a", 10), 0);
	// Counts as the class default, 0 for throughput, so it does not displace the 10.
	ASSERT_EQ(pm_qos_add_requirement(PM_QOS_NETWORK_THROUGHPUT, "b", PM_QOS_DEFAULT_VALUE), 0);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 10);
	pm_qos_update_requirement(PM_QOS_NETWORK_THROUGHPUT, "b", 30);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 30);
	// b falls from 30 to the default, which leaves a's 10 as the largest again.
	pm_qos_update_requirement(PM_QOS_NETWORK_THROUGHPUT, "b", PM_QOS_DEFAULT_VALUE);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 10);
	pm_qos_remove_requirement(PM_QOS_NETWORK_THROUGHPUT, "a");
	pm_qos_remove_requirement(PM_QOS_NETWORK_THROUGHPUT, "b");
	EXPECT_EQ(pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 0);
}

namespace {
// Registered devices by name. The structs belong to the code that registered them.
std::map<std::string, struct miscdevice *> devices;
// Dynamic minors are handed out downwards, a different one each time.
int next_minor = 63;
int refuse_registrations_after = 1000; // registrations that succeed
std::vector<std::string> deregistered;
} // namespace

extern "C" int misc_register(struct miscdevice *misc)
{
	// Refused calls count down too. Starting from 1, the first call sees 1 and succeeds, the
	// second sees 0 and is refused.
	if (refuse_registrations_after-- <= 0)
		return -EBUSY;
	// Written back into the caller's struct, since an open finds its class by this minor.
	if (misc->minor == MISC_DYNAMIC_MINOR)
		misc->minor = next_minor--;
	devices[misc->name] = misc;
	return 0;
}
extern "C" int misc_deregister(struct miscdevice *misc)
{
	deregistered.push_back(misc->name);
	devices.erase(misc->name);
	return 0;
}

class pm_qos_device : public ::testing::Test {
protected:
	struct open_file {
		struct inode inode;
		struct file file;
		int pid;
	};
	// Read when the fixture is built, before any helper changes the current task's pid.
	int saved_pid = current->pid;

	void SetUp() override
	{
		if (devices.empty()) {
			ASSERT_EQ(pm_qos_power_init(), 0);
		}
	}
	void TearDown() override { current->pid = saved_pid; }

	// Open, write and close run as the process with that id.
	int open_as(open_file &f, int pid, const char *device)
	{
		f = {};
		f.pid = pid;
		// The misc devices share major 10. An unknown name gets minor 200, which none of them has,
		// as they count down from 63. count() is asked first because indexing the map would insert
		// a null entry for a missing name.
		f.inode.i_rdev = MKDEV(10, devices.count(device) ? devices[device]->minor : 200);
		// Must precede the open: the requirement is named after the current process, as in
		// "process_10".
		current->pid = pid;
		return fops()->open(&f.inode, &f.file);
	}
	// The classes share one table; the minor tells them apart.
	static const struct file_operations *fops() { return devices.begin()->second->fops; }
	ssize_t write_as(open_file &f, const void *buf, size_t count)
	{
		// Another process may have run since the open, so the file's owner is made current again.
		current->pid = f.pid;
		loff_t pos = 0;
		return fops()->write(&f.file, (const char *)buf, count, &pos);
	}
	int close_as(open_file &f)
	{
		current->pid = f.pid;
		return fops()->release(&f.inode, &f.file);
	}
};

TEST_F(pm_qos_device, each_class_has_its_device_with_its_own_minor)
{
	// Stops the test before the lookups below, which would insert null entries for missing names.
	ASSERT_EQ(devices.size(), 3u);
	EXPECT_NE(devices["cpu_dma_latency"]->minor, devices["network_latency"]->minor);
	EXPECT_NE(devices["network_latency"]->minor, devices["network_throughput"]->minor);
	EXPECT_NE(devices["cpu_dma_latency"]->minor, MISC_DYNAMIC_MINOR);
}

TEST_F(pm_qos_device, two_processes_write_then_close_one_by_one)
{
	open_file a, b;
	ASSERT_EQ(open_as(a, 7, "cpu_dma_latency"), 0);
	ASSERT_EQ(open_as(b, 8, "cpu_dma_latency"), 0);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 2000000000) << "an open holds the default";
	s32 hundred = 100, fifty = 50;
	EXPECT_EQ(write_as(a, &hundred, 4), 4);
	EXPECT_EQ(write_as(b, &fifty, 4), 4);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 50);
	// The smaller requirement leaves first, so the target rises to the 100 still held by a, not to
	// the default.
	EXPECT_EQ(close_as(b), 0);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 100);
	EXPECT_EQ(close_as(a), 0);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 2000000000);
}

TEST_F(pm_qos_device, a_write_takes_exactly_four_readable_bytes)
{
	open_file f;
	ASSERT_EQ(open_as(f, 9, "network_throughput"), 0);
	s32 values[2] = {300, 400};
	// target is the class target after each write. The refused writes leave it at 0, so the later
	// 400 comes from the accepted one, and the last row shows the default replacing that 400. The
	// order of the rows therefore matters. A null buf makes the loop use minus_one.
	static const struct {
		const char *what;
		const void *buf;
		size_t count;
		ssize_t result;
		int target;
	} cases[] = {
		{"two bytes", values, 2, -EINVAL, 0},
		{"eight bytes", values, 8, -EINVAL, 0},
		{"nothing", values, 0, -EINVAL, 0},
		{"an unreadable value", bad_page, 4, -EFAULT, 0},
		{"a native int", &values[1], 4, 4, 400},
		{"minus one, the default", nullptr, 4, 4, 0},
	};
	s32 minus_one = -1;
	for (const auto &c : cases) {
		EXPECT_EQ(write_as(f, c.buf ? c.buf : &minus_one, c.count), c.result) << c.what;
		EXPECT_EQ(pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), c.target) << c.what;
	}
	EXPECT_EQ(close_as(f), 0);
}

TEST_F(pm_qos_device, an_unknown_minor_is_refused_and_holds_nothing)
{
	open_file f;
	EXPECT_EQ(open_as(f, 10, "no_such_device"), -EPERM);
	pm_qos_remove_requirement(PM_QOS_CPU_DMA_LATENCY, "process_10");
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 2000000000);
}

TEST_F(pm_qos_device, a_refused_registration_gives_back_the_devices_registered_before_it)
{
	// The real registrations are set aside so that the map shows this attempt alone.
	auto saved = devices;
	devices.clear();
	deregistered.clear();
	host_log.clear();
	// The first device registers and the second is refused, so the first has to be given back.
	refuse_registrations_after = 1;
	EXPECT_EQ(pm_qos_power_init(), -EBUSY);
	EXPECT_EQ(deregistered, std::vector<std::string>{"cpu_dma_latency"});
	EXPECT_TRUE(devices.empty());
	EXPECT_EQ(host_log, "<3>pm_qos: cannot register the network_latency device (-16)\n");
	refuse_registrations_after = 1000;
	// The entries still match their structs: misc_register() assigns a minor only where
	// MISC_DYNAMIC_MINOR was asked for.
	devices = saved;
}
