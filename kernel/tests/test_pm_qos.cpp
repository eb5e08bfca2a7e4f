// Quality-of-service targets on the host: requirements combining into
// each class's target, removal restoring the default, and the listeners
// told only of changes.
#include <quarn/notifier.h>
#include <quarn/pm_qos_params.h>
#include "fake_tasks.h"
#include "host_shims.h"

#include <vector>
#include <gtest/gtest.h>

int boot_threads_started = 1;

extern "C" long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

namespace {
std::vector<unsigned long> told;
int listener(struct notifier_block *nb, unsigned long target, void *data)
{
	told.push_back(target);
	return NOTIFY_DONE;
}
} // namespace

TEST(pm_qos, two_latency_requirements_then_their_removal)
{
	struct notifier_block nb = {.notifier_call = listener};
	told.clear();
	ASSERT_EQ(pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &nb), 0);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 2000000000);
	ASSERT_EQ(pm_qos_add_requirement(PM_QOS_CPU_DMA_LATENCY, "process_1", 100), 0);
	ASSERT_EQ(pm_qos_add_requirement(PM_QOS_CPU_DMA_LATENCY, "process_2", 50), 0);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 50);
	pm_qos_update_requirement(PM_QOS_CPU_DMA_LATENCY, "process_9", 1); // nobody of that name
	pm_qos_remove_requirement(PM_QOS_CPU_DMA_LATENCY, "process_9");
	pm_qos_remove_requirement(PM_QOS_CPU_DMA_LATENCY, "process_2");
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 100);
	pm_qos_remove_requirement(PM_QOS_CPU_DMA_LATENCY, "process_1");
	EXPECT_EQ(pm_qos_requirement(PM_QOS_CPU_DMA_LATENCY), 2000000000);
	EXPECT_EQ(told, (std::vector<unsigned long>{100, 50, 100, 2000000000}));
	EXPECT_EQ(pm_qos_remove_notifier(PM_QOS_CPU_DMA_LATENCY, &nb), 0);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_NETWORK_LATENCY), 2000000000) << "another class untouched";
}

TEST(pm_qos, throughput_takes_the_largest_and_minus_one_is_the_default)
{
	ASSERT_EQ(pm_qos_add_requirement(PM_QOS_NETWORK_THROUGHPUT, "a", 10), 0);
	ASSERT_EQ(pm_qos_add_requirement(PM_QOS_NETWORK_THROUGHPUT, "b", PM_QOS_DEFAULT_VALUE), 0);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 10);
	pm_qos_update_requirement(PM_QOS_NETWORK_THROUGHPUT, "b", 30);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 30);
	pm_qos_update_requirement(PM_QOS_NETWORK_THROUGHPUT, "b", PM_QOS_DEFAULT_VALUE);
	EXPECT_EQ(pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 10);
	pm_qos_remove_requirement(PM_QOS_NETWORK_THROUGHPUT, "a");
	pm_qos_remove_requirement(PM_QOS_NETWORK_THROUGHPUT, "b");
	EXPECT_EQ(pm_qos_requirement(PM_QOS_NETWORK_THROUGHPUT), 0);
}
