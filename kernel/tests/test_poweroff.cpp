// The power-off sysrq key on the host: what its registration offers the
// keyboard, and that pressing it only queues the shutdown, which then
// runs on the first online processor.
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/sysrq.h>
#include <quarn/workqueue.h>
#include "host_shims.h"

#include <gtest/gtest.h>

extern "C" int pm_sysrq_init(void); // an initcall, run by hand here

namespace {
int registered_key;
struct sysrq_key_op *registered_op;
int refusal;
int queued_on = -1;
struct work_struct *queued;
int power_offs;
} // namespace

extern "C" {
int register_sysrq_key(int key, struct sysrq_key_op *op)
{
	if (refusal)
		return refusal;
	registered_key = key;
	registered_op = op;
	return 0;
}
int schedule_work_on(int cpu, struct work_struct *work)
{
	queued_on = cpu;
	queued = work;
	return 1;
}
void kernel_power_off(void) { power_offs++; }
}

TEST(poweroff, the_o_key_queues_the_power_off_for_a_worker)
{
	ASSERT_EQ(pm_sysrq_init(), 0);
	ASSERT_EQ(registered_key, 'o');
	ASSERT_NE(registered_op, nullptr);
	EXPECT_STREQ(registered_op->help_msg, "powerOff");
	EXPECT_STREQ(registered_op->action_msg, "Power Off");
	EXPECT_EQ(registered_op->enable_mask, 0x80);

	cpumask_t saved = cpu_online_map;
	cpus_clear(cpu_online_map);
	cpu_set(3, cpu_online_map);
	cpu_set(2, cpu_online_map);
	registered_op->handler('o', nullptr);
	cpu_online_map = saved;
	EXPECT_EQ(power_offs, 0) << "not from the keyboard's context";
	ASSERT_NE(queued, nullptr);
	EXPECT_EQ(queued_on, 2);
	queued->func(queued);
	EXPECT_EQ(power_offs, 1);
}

TEST(poweroff, a_refused_registration_is_reported)
{
	host_log.clear();
	refusal = -EEXIST;
	EXPECT_EQ(pm_sysrq_init(), -EEXIST);
	EXPECT_EQ(host_log, "<3>power off: cannot register sysrq key 'o' (-17)\n");
	refusal = 0;
}
