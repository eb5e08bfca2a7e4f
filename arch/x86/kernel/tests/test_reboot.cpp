// The "reboot=" option's words, and the order in which restart and
// power-off run the shutdown, the hook and the reset.
#include <quarn/reboot.h>
#include <quarn/cpumask.h>
#include <quarn/notifier.h>
#include <asm/genapic.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
std::vector<std::string> calls;
}

// The neighbours the shutdown steps call, recorded in order.
EXTERN_C_BEGIN
struct cpu_info boot_cpu_data;
struct genapic *genapic;
int set_cpus_allowed_ptr(struct task_struct *p, const cpumask_t *new_mask)
{
	calls.push_back("bind " + std::to_string(first_cpu(*new_mask)));
	return 0;
}
void smp_send_stop(void) { calls.push_back("stop others"); }
void lapic_shutdown(void) { calls.push_back("local apic"); }
void disable_local_apic(void) { calls.push_back("local apic"); }
void disable_io_apic(void) { calls.push_back("io-apics"); }
void hpet_disable(void) { calls.push_back("hpet"); }
void acpi_reboot(void) {}
void crash_save_cpu(struct entry_regs *regs, int cpu) {}
int register_die_notifier(struct notifier_block *nb) { return 0; }
void __udelay(unsigned long usecs) {}
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
EXTERN_C_END

namespace {

void reset_option_state()
{
	reboot_method = 'k';
	reboot_warm_flag = 0;
	reboot_no_shutdown = 0;
}

struct option_case {
	const char *words;
	int method;
	u16 warm;
	int no_shutdown;
};

TEST(reboot_option, words_by_first_letter)
{
	static const option_case cases[] = {
		{"w,t", 't', 0x1234, 0},
		{"b", 'k', 0, 0},		// unknown: ignored
		{"warm,triple", 't', 0x1234, 0}, // whole words read by their first letter
		{"w,c", 'k', 0, 0},		// cold after warm
		{"a", 'a', 0, 0},
		{"e", 'e', 0, 0},
		{"t,k", 'k', 0, 0},		// the last method wins
		{"f", 'k', 0, 1},
		{",,force", 'k', 0, 1},		// empty words skipped
		{"", 'k', 0, 0},
		{"x,acpi,y", 'a', 0, 0},
	};
	for (const auto &c : cases) {
		reset_option_state();
		std::string s = c.words;
		EXPECT_EQ(reboot_setup(s.data()), 1) << c.words;
		EXPECT_EQ(reboot_method, c.method) << c.words;
		EXPECT_EQ(reboot_warm_flag, c.warm) << c.words;
		EXPECT_EQ(reboot_no_shutdown, c.no_shutdown) << c.words;
	}
	reset_option_state();
}

// The table's slots replaced by recorders, so that the wrappers' order
// shows without resetting anything.
int emergency_flag_seen = -1;

void record_shutdown() { calls.push_back("shutdown"); }
void record_reset()
{
	emergency_flag_seen = reboot_emergency_flag;
	calls.push_back("reset");
}
void record_hook() { calls.push_back("hook"); }

struct ops_fixture : ::testing::Test {
	struct machine_ops saved = machine_ops;
	void SetUp() override
	{
		calls.clear();
		emergency_flag_seen = -1;
		host_log.clear();
		machine_ops.shutdown = record_shutdown;
		machine_ops.emergency_restart = record_reset;
		reset_option_state();
		reboot_emergency_flag = 0;
		pm_power_off = nullptr;
	}
	void TearDown() override
	{
		machine_ops = saved;
		pm_power_off = nullptr;
		reset_option_state();
		reboot_emergency_flag = 0;
	}
};

TEST_F(ops_fixture, restart_and_power_off_order)
{
	struct row {
		const char *what;
		void (*run)(void);
		bool hook, no_shutdown;
		std::vector<std::string> want;
	};
	const row rows[] = {
		{"restart", [] { machine_restart(nullptr); }, false, false, {"shutdown", "reset"}},
		{"restart reboot=f", [] { machine_restart(nullptr); }, false, true, {"reset"}},
		{"power off, no hook", machine_power_off, false, false, {}},
		{"power off", machine_power_off, true, false, {"shutdown", "hook"}},
		{"power off reboot=f", machine_power_off, true, true, {"hook"}},
		{"halt", machine_halt, true, false, {}},
	};
	for (const auto &r : rows) {
		calls.clear();
		pm_power_off = r.hook ? record_hook : nullptr;
		reboot_no_shutdown = r.no_shutdown;
		r.run();
		EXPECT_EQ(calls, r.want) << r.what;
	}
}

TEST_F(ops_fixture, restart_clears_the_emergency_flag_and_says_so)
{
	reboot_emergency_flag = 1;
	machine_restart(nullptr);
	EXPECT_EQ(emergency_flag_seen, 0);
	EXPECT_NE(host_log.find("machine restart\n"), std::string::npos);

	machine_emergency_restart();
	EXPECT_EQ(emergency_flag_seen, 1);
	EXPECT_EQ(calls, (std::vector<std::string>{"shutdown", "reset", "reset"}));
}

// The real shutdown slot: on CPU 0, the others first, then the interrupt
// hardware.
TEST_F(ops_fixture, shutdown_steps_in_order)
{
	machine_ops.shutdown = saved.shutdown;
	machine_shutdown();
	EXPECT_EQ(calls, (std::vector<std::string>{"bind 0", "stop others", "local apic", "io-apics", "hpet"}));
}

// With one processor online there is nobody to send the NMI to, and
// nothing to wait for.
std::vector<cpumask_t> sends;
void record_send(cpumask_t mask, int vector) { sends.push_back(mask); }

TEST(nmi_shootdown, single_processor_sends_nothing)
{
	struct genapic fake = {};
	fake.send_ipi_mask = record_send;
	struct genapic *saved = genapic;
	genapic = &fake;
	cpumask_t online = cpu_online_map;
	cpu_online_map = CPU_MASK_CPU0;
	bool ran = false;
	static bool *ran_p = &ran;
	nmi_shootdown_cpus([](int cpu, struct entry_regs *regs) { *ran_p = true; });
	EXPECT_TRUE(sends.empty());
	EXPECT_FALSE(ran);
	local_irq_enable();
	cpu_online_map = online;
	genapic = saved;
}

} // namespace
