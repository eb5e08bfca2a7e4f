// Non-maskable interrupts: the appliance's hook first, then the reason
// port of the board, and a report of what nobody claimed.
#include <quarn/delay.h>
#include <quarn/export.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/signal.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/pda.h>
#include <asm/traps.h>

#define NMI_REASON_PORT 0x61

EXTERN_C_BEGIN
int (*zor_itco_exception)(struct entry_regs *regs);
int ignore_nmis;
int panic_on_unrecovered_nmi;
EXTERN_C_END
EXPORT_SYMBOL(zor_itco_exception);

static void unknown_nmi_error(unsigned char reason, struct entry_regs *regs)
{
	if (notify_die(DIE_EVENT_NMI_UNKNOWN, "nmi", regs, reason, 2, SIGINT) == NOTIFY_STOP)
		return;
	printk(KERN_EMERG "Uhhuh. NMI received for unknown reason %02x.\n", reason);
	printk(KERN_EMERG "Do you have a strange power saving mode enabled?\n");
	if (panic_on_unrecovered_nmi)
		panic("NMI: Not continuing");
	printk(KERN_EMERG "Dazed and confused, but trying to continue\n");
}

static void mem_parity_error(unsigned char reason, struct entry_regs *regs)
{
	printk(KERN_EMERG "Uhhuh. NMI received for unknown reason %02x.\n", reason);
	printk(KERN_EMERG "You have some hardware problem, likely on the PCI bus.\n");
	// An EDAC handler takes the report here once there is one.
	if (panic_on_unrecovered_nmi)
		panic("NMI: Not continuing");
	printk(KERN_EMERG "Dazed and confused, but trying to continue\n");
	// Clear and disable the error line.
	outb((reason & 0xb) | 0x4, NMI_REASON_PORT);
}

static void io_check_error(unsigned char reason, struct entry_regs *regs)
{
	printk("NMI: IOCK error (debug interrupt?)\n");
	print_oops_registers(regs);
	unsigned char v = (reason & 0x7) | 0x8;
	outb(v, NMI_REASON_PORT);
	for (int i = 0; i < 2000; i++)
		mdelay(1);
	outb(v & ~0x8, NMI_REASON_PORT);
}

extern "C" void nmi_dispatch(struct entry_regs *regs)
{
	unsigned char reason = smp_processor_id() == 0 ? inb(NMI_REASON_PORT) : 0;

	if (zor_itco_exception && zor_itco_exception(regs))
		return;
	if (!(reason & 0xc0)) {
		if (notify_die(DIE_EVENT_NMI_IPI, "nmi_ipi", regs, reason, 2, SIGINT) == NOTIFY_STOP)
			return;
		// The NMI watchdog and its panic option are asked here once
		// the watchdog exists.
		unknown_nmi_error(reason, regs);
		return;
	}
	if (notify_die(DIE_EVENT_NMI, "nmi", regs, reason, 2, SIGINT) == NOTIFY_STOP)
		return;
	if (reason & 0x80)
		mem_parity_error(reason, regs);
	if (reason & 0x40)
		io_check_error(reason, regs);
}

extern "C" void nmi_entry_handler(struct entry_regs *regs)
{
	// NMI context: the preemption count is raised here once it exists.
	write_pda(__nmi_count, read_pda(__nmi_count) + 1);
	if (!READ_ONCE(ignore_nmis))
		nmi_dispatch(regs);
}

extern "C" void die_nmi(const char *str, struct entry_regs *regs, int do_panic)
{
	if (notify_die(DIE_EVENT_NMI_WATCHDOG, str, regs, 0, 2, SIGINT) == NOTIFY_STOP)
		return;
	unsigned long flags = oops_begin();
	printk(KERN_EMERG "%s", str);
	printk(" on CPU%d, ip %08lx, registers:\n", smp_processor_id(), regs->ip);
	print_oops_registers(regs);
	// A loaded crash kernel is started here once there is one.
	if (do_panic || panic_on_oops)
		panic("Non maskable interrupt");
	oops_end(flags, nullptr, SIGBUS);
	// Ending the task comes with the process code; until then an NMI
	// oops cannot leave anything consistent behind.
	panic("Non maskable interrupt");
}

extern "C" void nmi_ignore_begin(void)
{
	// The ACPI watchdog source is switched off here once it exists.
	__atomic_add_fetch(&ignore_nmis, 1, __ATOMIC_SEQ_CST);
}

extern "C" void nmi_ignore_end(void) { __atomic_sub_fetch(&ignore_nmis, 1, __ATOMIC_SEQ_CST); }
