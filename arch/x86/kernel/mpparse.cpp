// The interrupt wiring read from the firmware's tables, kept in the layout
// of the multiprocessor table's records whichever table gave it.
#include <asm/mpspec.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/string.h>

struct mpc_config_ioapic mp_ioapics[MAX_IO_APICS];
int nr_ioapics;
struct mpc_config_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];
int mp_config_found;

extern "C" void mp_add_irq_source(const struct mpc_config_intsrc *m)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	if (mp_irq_entries == MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
	mp_irqs[mp_irq_entries++] = *m;
}
