// Restarting the machine when nothing else can be trusted, and the table
// the shutdown sequences end in.
#include <quarn/compiler.h>
#include <quarn/printk.h>
#include <quarn/reboot.h>
#include <asm/desc.h>
#include <asm/io.h>
#include <asm/irqflags.h>

extern "C" void machine_emergency_restart(void)
{
	local_irq_disable();
	// The keyboard controller's reset line, then a triple fault.
	for (int i = 0; i < 10; i++) {
		for (int t = 0; t < 0x10000 && (inb(0x64) & 0x02); t++)
			cpu_relax();
		outb(0xfe, 0x64);
	}
	static const struct desc_ptr no_idt = {0, 0};
	load_idt(&no_idt);
	__asm__ __volatile__("int3");
	for (;;)
		native_halt();
}

extern "C" {

void (*pm_power_off)(void);

static void native_machine_restart(char *cmd)
{
	printk("machine restart\n");
	machine_emergency_restart();
}

// Halting leaves the processors running: the caller decides what follows.
static void native_machine_halt(void) {}

static void native_machine_power_off(void)
{
	if (pm_power_off)
		pm_power_off();
}

struct machine_ops machine_ops = {
	.restart = native_machine_restart,
	.halt = native_machine_halt,
	.power_off = native_machine_power_off,
};

void machine_restart(char *cmd) { machine_ops.restart(cmd); }
void machine_halt(void) { machine_ops.halt(); }
void machine_power_off(void) { machine_ops.power_off(); }

} // extern "C"
