// Restarting the machine when nothing else can be trusted.
#include <quarn/compiler.h>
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
