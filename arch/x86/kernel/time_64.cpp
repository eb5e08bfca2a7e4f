// Start of the tick: time_init at start-up, then, once interrupts are set
// up, the global clock-event device and the timer interrupt on line 0.
#include <quarn/clockchips.h>
#include <quarn/init.h>
#include <quarn/irq.h>
#include <quarn/bug.h>
#include <asm/hpet.h>
#include <asm/pda.h>
#include <asm/timer.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/vsyscall.h>

void (*late_time_init)(void);

static irqreturn_t timer_interrupt(int irq, void *dev_id)
{
	write_pda(irq0_irqs, read_pda(irq0_irqs) + 1);
	global_clock_event->event_handler(global_clock_event);
	return IRQ_HANDLED;
}

// Runs with interrupts off, may be polled when spurious interrupts are
// hunted, and is never moved by balancing.
static struct irqaction irq0 = {
	.handler = timer_interrupt,
	.flags = IRQA_IRQS_OFF | IRQA_POLL | IRQA_NO_BALANCING,
	.name = "timer",
};

// Without an HPET on its legacy route the PIT drives interrupt 0.
void __init timer_late_init(void)
{
	if (!hpet_start())
		pit_clockevent_setup();
	WARN_ON(install_irq_action(0, &irq0) < 0);
}

void __init time_init(void)
{
	tsc_setup();
	// The processor number for user mode: RDTSCP's auxiliary word where
	// the processor has it, else the per-CPU segment's limit.
	vgetcpu_mode = boot_cpu_has(X86_FEATURE_RDTSCP) ? VGETCPU_RDTSCP : VGETCPU_LSL;
	late_time_init = timer_late_init;
}

// The start-up step that runs the hook.
extern "C" void __init late_time_init_hook(void)
{
	if (late_time_init)
		late_time_init();
}
