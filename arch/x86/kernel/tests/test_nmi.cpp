// The NMI watchdog's decisions at each NMI: five seconds of NMIs without a
// timer interrupt report a lock-up once, a timer interrupt or a touch
// starts the count over, and which processors may switch it on.
#include <quarn/atomic.h>
#include <quarn/notifier.h>
#include <asm/nmi.h>
#include <asm/pda.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include "host_shims.h"
#include "apic_neighbours.h"
#include <gtest/gtest.h>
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

extern "C" {
struct x8664_pda **_cpu_pda;
int panic_on_oops;
unsigned long oops_begin(void) { return 0; }
void oops_end(unsigned long flags, struct entry_regs *regs, int signr) {}
void print_oops_registers(struct entry_regs *regs) {}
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
