// The NMI watchdog in IO-APIC mode: a processor that spins with interrupts
// off takes no timer interrupt, and five seconds of watchdog NMIs report
// it. The report ends in a panic, so the suite runs only when named.
#include <quarn/delay.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <asm/irqflags.h>
#include <asm/nmi.h>
#include <asm/pda.h>

static void lockup_is_reported(struct ktest *t)
{
	KEXPECT_EQ(t, nmi_watchdog, NMI_IO_APIC);
	KEXPECT(t, atomic_read(&nmi_active) > 0);
	printk(KERN_INFO "ktest: spinning with interrupts off\n");
	// Under emulation neither the delay loop nor the rate of the timer's
	// NMIs follows the host clock closely: the spin counts the NMIs. The
	// report is due at the five-thousandth.
	local_irq_disable();
	unsigned int start = read_pda(__nmi_count);
	for (int ms = 0; ms < 60000 && read_pda(__nmi_count) - start < 6 * nmi_hz; ms++)
		mdelay(1);
	unsigned int seen = read_pda(__nmi_count) - start;
	local_irq_enable();
	ktest_fail(t, __FILE__, __LINE__, "no lock-up report after %u NMIs", seen);
}

KTEST_SUITE_EXPLICIT(nmi_lockup, "nmi_lockup", KTEST_LATE, {"lockup is reported", lockup_is_reported});
