// Power off from the keyboard: the sysrq key runs in interrupt context,
// so it only queues the shutdown for a worker that may sleep.
#include <quarn/cpumask.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/reboot.h>
#include <quarn/sysrq.h>
#include <quarn/workqueue.h>

namespace {

void do_poweroff(struct work_struct *dummy) { kernel_power_off(); }

DECLARE_WORK(poweroff_work, do_poweroff);

void handle_poweroff(int key, struct tty_struct *tty)
{
	(void)schedule_work_on(first_cpu(cpu_online_map), &poweroff_work);
}

struct sysrq_key_op sysrq_poweroff_op = {
	.handler = handle_poweroff,
	.help_msg = "powerOff",
	.action_msg = "Power Off",
	.enable_mask = SYSRQ_ENABLE_BOOT,
};

} // namespace

extern "C" int pm_sysrq_init(void)
{
	if (int err = register_sysrq_key('o', &sysrq_poweroff_op); err) {
		printk(KERN_ERR "power off: cannot register sysrq key 'o' (%d)\n", err);
		return err;
	}
	return 0;
}
subsys_initcall(pm_sysrq_init);
