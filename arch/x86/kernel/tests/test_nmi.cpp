// The NMI watchdog's decisions at each NMI: five seconds of NMIs without a
// timer interrupt report a lock-up once, a timer interrupt or a touch
// starts the count over, and which processors may switch it on.
#include <quarn/atomic.h>
#include <quarn/errno.h>
#include <quarn/notifier.h>
#include <quarn/sysctl.h>
#include <asm/apicdef.h>
#include <asm/nmi.h>
#include <asm/pda.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include "host_shims.h"
#include "apic_neighbours.h"
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<std::string> reports;
struct x8664_pda *pdas[NR_CPUS];
struct entry_regs frame;

// The lock-up report asks the die chain first; stopping it there keeps
// the test alive.
int catch_report(struct notifier_block *nb, unsigned long event, void *data)
{
	if (event != DIE_EVENT_NMI_WATCHDOG)
		return NOTIFY_DONE;
	reports.push_back(static_cast<struct die_args *>(data)->str);
	return NOTIFY_STOP;
}
struct notifier_block report_nb = {.notifier_call = catch_report};

class nmi_watchdog_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (auto &p : pdas)
			p = &host_pda;
		_cpu_pda = pdas;
		host_pda.cpunumber = 0;
		cpu_present_map = CPU_MASK_CPU0;
		nmi_watchdog = NMI_IO_APIC;
		nmi_hz = 1000;
		reports.clear();
		static bool listening;
		if (!listening) {
			ASSERT_EQ(register_die_notifier(&report_nb), 0);
			listening = true;
		}
		setup_apic_nmi_watchdog(nullptr);
	}
	// n watchdog NMIs; the timer interrupts every_nth of them (0: never).
	int nmis(int n, int every_nth = 0)
	{
		int handled = 0;
		for (int i = 1; i <= n; i++) {
			if (every_nth && i % every_nth == 0)
				host_pda.apic_timer_irqs++;
			handled += nmi_watchdog_tick(&frame, 0);
		}
		return handled;
	}
};

} // namespace

// The start-up check's busy-wait: each millisecond of it the case moves
// the counters as the processor's NMIs and timer would.
namespace {
std::function<void(unsigned int ms)> each_ms;
unsigned int waited_ms;
} // namespace

extern "C" {
void __udelay(unsigned long usecs)
{
	if (each_ms)
		each_ms(waited_ms);
	waited_ms++;
}
struct x8664_pda **_cpu_pda;
int panic_on_oops;
unsigned long oops_begin(void) { return 0; }
void oops_end(unsigned long flags, struct entry_regs *regs, int signr) {}
void print_oops_registers(struct entry_regs *regs) {}
atomic_t machine_check_in_progress;
}

TEST_F(nmi_watchdog_test, five_seconds_without_a_timer_interrupt_report_once)
{
	EXPECT_EQ(atomic_read(&nmi_active), 1);
	// Every NMI is the watchdog's in this mode.
	EXPECT_EQ(nmis(4999), 4999);
	EXPECT_TRUE(reports.empty());
	(void)nmis(1);
	EXPECT_EQ(reports, (std::vector<std::string>{"BUG: NMI Watchdog detected LOCKUP"}));
	(void)nmis(20000);
	EXPECT_EQ(reports.size(), 1u);
	// Progress, then another lock-up: reported again.
	(void)nmis(1, 1);
	(void)nmis(5000);
	EXPECT_EQ(reports.size(), 2u);
}

TEST_F(nmi_watchdog_test, a_processor_taking_timer_interrupts_is_never_reported)
{
	(void)nmis(60000, 4000);
	EXPECT_TRUE(reports.empty());
	// The interrupt-0 counter counts as progress too.
	for (int i = 0; i < 12; i++) {
		(void)nmis(4000);
		host_pda.irq0_irqs++;
	}
	EXPECT_TRUE(reports.empty());
}

TEST_F(nmi_watchdog_test, a_processor_inside_a_machine_check_is_never_reported)
{
	atomic_set(&machine_check_in_progress, 1);
	(void)nmis(20000);
	atomic_set(&machine_check_in_progress, 0);
	EXPECT_TRUE(reports.empty());
	// The count starts over once the handler is left.
	(void)nmis(4999);
	EXPECT_TRUE(reports.empty());
	(void)nmis(1);
	EXPECT_EQ(reports.size(), 1u);
}

TEST_F(nmi_watchdog_test, a_touch_protects_the_next_nmi_only)
{
	(void)nmis(4999);
	touch_nmi_watchdog();
	(void)nmis(1);
	EXPECT_TRUE(reports.empty());
	(void)nmis(4999);
	EXPECT_TRUE(reports.empty());
	(void)nmis(1);
	EXPECT_EQ(reports.size(), 1u);
}

TEST_F(nmi_watchdog_test, who_may_switch_it_on)
{
	// Switched on once per processor.
	setup_apic_nmi_watchdog(nullptr);
	EXPECT_EQ(atomic_read(&nmi_active), 1);
	stop_apic_nmi_watchdog(nullptr);
	EXPECT_EQ(atomic_read(&nmi_active), 0);
	// Without a counter the local-APIC mode stays off.
	nmi_watchdog = NMI_LOCAL_APIC;
	setup_apic_nmi_watchdog(nullptr);
	EXPECT_EQ(atomic_read(&nmi_active), 0);
	// Once the boot processor has none, no other processor starts one.
	nmi_watchdog = NMI_IO_APIC;
	host_pda.cpunumber = 1;
	setup_apic_nmi_watchdog(nullptr);
	EXPECT_EQ(atomic_read(&nmi_active), 0);
	// An NMI nobody claims is not the watchdog's when it is off.
	EXPECT_EQ(nmi_watchdog_tick(&frame, 0), 0);
}

// The "nmi_watchdog" sysctl: what a write may switch in each mode, and the
// masking of the IO-APIC mode's NMIs while NMIs are ignored.
namespace {
int lapic_enables, lapic_disables;
std::map<u32, u32> apic_regs;

int sysctl_write(const char *text)
{
	struct ctl_table row = {0, "nmi_watchdog", &nmi_watchdog_enabled, 4, 0644};
	std::string copy(text); // the handler may write into its buffer
	size_t len = copy.size();
	long long pos = 0;
	char *buf = copy.data();
	return proc_nmi_enabled(&row, 1, nullptr, buf, &len, &pos);
}

std::string sysctl_read()
{
	struct ctl_table row = {0, "nmi_watchdog", &nmi_watchdog_enabled, 4, 0644};
	char buf[8] = {};
	size_t len = sizeof(buf) - 1;
	long long pos = 0;
	EXPECT_EQ(proc_nmi_enabled(&row, 0, nullptr, buf, &len, &pos), 0);
	return std::string(buf, len);
}
} // namespace

extern "C" void enable_lapic_watchdog(void)
{
	lapic_enables++;
	atomic_set(&nmi_active, 1);
}
extern "C" void disable_lapic_watchdog(void)
{
	lapic_disables++;
	atomic_set(&nmi_active, 0);
}
extern "C" void host_apic_write(u32 reg, u32 v) { apic_regs[reg] = v; }
extern "C" int capable(int cap) { return 1; } // the integer handlers ask for some rows

TEST(nmi_watchdog_sysctl, a_write_switches_only_the_local_apic_watchdog)
{
	const struct {
		const char *what;
		int mode, active;
		const char *write;
		int result, enables, disables;
		const char *log;
	} rows[] = {
		{"none: 1 cannot start it", NMI_NONE, 0, "1\n", -EIO, 0, 0, "NMI watchdog is permanently disabled\n"},
		{"none: 0 agrees", NMI_NONE, 0, "0\n", 0, 0, 0, nullptr},
		{"failed check: off for good", NMI_LOCAL_APIC, -1, "1\n", -EIO, 0, 0, "NMI watchdog is permanently disabled\n"},
		{"local APIC: 0 stops it", NMI_LOCAL_APIC, 1, "0\n", 0, 0, 1, nullptr},
		{"local APIC: 1 starts it", NMI_LOCAL_APIC, 0, "1\n", 0, 1, 0, nullptr},
		{"local APIC: 1 while it runs", NMI_LOCAL_APIC, 1, "1\n", 0, 0, 0, nullptr},
		{"local APIC: not a number", NMI_LOCAL_APIC, 1, "x\n", -EINVAL, 0, 0, nullptr},
		{"IO-APIC: 0 cannot stop it", NMI_IO_APIC, 1, "0\n", -EIO, 0, 0,
		 "NMI watchdog doesn't know what hardware to touch\n"},
		{"IO-APIC: 1 while it runs", NMI_IO_APIC, 1, "1\n", 0, 0, 0, nullptr},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		nmi_watchdog = r.mode;
		atomic_set(&nmi_active, r.active);
		lapic_enables = lapic_disables = 0;
		host_log.clear();
		EXPECT_EQ(sysctl_write(r.write), r.result);
		EXPECT_EQ(lapic_enables, r.enables);
		EXPECT_EQ(lapic_disables, r.disables);
		if (r.log) {
			EXPECT_NE(host_log.find(r.log), std::string::npos) << host_log;
		} else {
			EXPECT_EQ(host_log.find("NMI watchdog"), std::string::npos) << host_log;
		}
	}
	// A read shows whether it runs.
	atomic_set(&nmi_active, 2);
	EXPECT_EQ(sysctl_read(), "1\n");
	atomic_set(&nmi_active, -1);
	EXPECT_EQ(sysctl_read(), "0\n");
}

TEST(nmi_watchdog_sysctl, ignored_nmis_mask_the_io_apic_watchdog_on_lint0)
{
	const struct {
		const char *what;
		int mode, active;
		bool written;
	} rows[] = {
		{"IO-APIC, running", NMI_IO_APIC, 1, true},
		{"IO-APIC, not running", NMI_IO_APIC, 0, false},
		{"local APIC", NMI_LOCAL_APIC, 1, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		nmi_watchdog = r.mode;
		atomic_set(&nmi_active, r.active);
		apic_regs.clear();
		nmi_ignore_begin();
		EXPECT_EQ(apic_regs.count(APIC_LVT0), r.written ? 1u : 0u);
		if (r.written) {
			EXPECT_EQ(apic_regs[APIC_LVT0], APIC_DM_NMI | APIC_LVT_MASKED);
		}
		nmi_ignore_end();
		if (r.written) {
			EXPECT_EQ(apic_regs[APIC_LVT0], APIC_DM_NMI);
		}
	}
}

TEST_F(nmi_watchdog_test, the_start_up_check_waits_for_the_processor_not_the_clock)
{
	struct row {
		const char *what;
		std::function<void(unsigned int ms)> each_ms;
		int result;
		const char *said;
		unsigned int waited_at_most;
	} rows[] = {
		{"held up for a second, then NMIs and ticks", [](unsigned int ms) {
			 if (ms >= 1000) {
				 host_pda.__nmi_count++;
				 host_pda.apic_timer_irqs++;
			 }
		 }, 0, "OK.", 1010},
		{"ticks without NMIs", [](unsigned int) { host_pda.apic_timer_irqs++; }, -1,
		 "WARNING: CPU#0: NMI appears to be stuck (0->0)!", 25},
		{"neither", [](unsigned int) {}, -1, "WARNING: CPU#0: NMI appears to be stuck (0->0)!", 10000},
	};
	cpumask_t online = cpu_online_map, possible = cpu_possible_map;
	cpu_online_map = cpu_possible_map = CPU_MASK_CPU0;
	for (const auto &r : rows) {
		stop_apic_nmi_watchdog(nullptr);
		host_pda.__nmi_count = host_pda.apic_timer_irqs = host_pda.irq0_irqs = 0;
		atomic_set(&nmi_active, 0);
		setup_apic_nmi_watchdog(nullptr);
		host_log.clear();
		waited_ms = 0;
		each_ms = r.each_ms;
		EXPECT_EQ(check_nmi_watchdog(), r.result) << r.what;
		each_ms = nullptr;
		EXPECT_NE(host_log.find(r.said), std::string::npos) << r.what << ": " << host_log;
		EXPECT_LE(waited_ms, r.waited_at_most) << r.what;
	}
	cpu_online_map = online;
	cpu_possible_map = possible;
}
