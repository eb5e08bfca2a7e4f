// The system-control interrupt: fixed events of the PM1 block and the
// general-purpose events of GPE0, each GPE's _Lxx or _Exx method run on
// "kacpid". A level GPE stays disabled until its method has run.
#include "aml.h"
#include <quarn/acpi.h>
#include <quarn/irq.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>

#define ACPI_MAX_GPES 256
#define PM1_PWRBTN (1u << 8)

namespace {

struct gpe {
	struct acpi_ns_node *method;
	bool level;
	bool enabled;
	u32 count;
};

constinit gpe gpes[ACPI_MAX_GPES];
constinit u32 gpe_count;
constinit u32 sci_count, pwrbtn_count;
DEFINE_IRQ_SPINLOCK(gpe_lock);

u32 gpe_half() { return acpi_gbl_FADT.gpe0_block_length / 2; }

void write_enable(u32 n)
{
	u32 reg = n / 8, bits = 0;
	for (u32 i = 0; i < 8; i++)
		if (gpes[reg * 8 + i].enabled)
			bits |= 1u << i;
	acpi_os_write_port(acpi_gbl_FADT.gpe0_block + gpe_half() + reg, bits, 8);
}

void clear_status(u32 n) { acpi_os_write_port(acpi_gbl_FADT.gpe0_block + n / 8, 1u << (n % 8), 8); }

int hex(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; }

void run_gpe(void *p)
{
	u32 n = (u32)(unsigned long)p;
	acpi_status s = acpi_evaluate_object(gpes[n].method, nullptr, nullptr, nullptr);
	if (s != AE_OK)
		printk(KERN_ERR "ACPI: GPE %02x method failed: %s\n", n, acpi_format_exception(s));
	irqsave_guard g(gpe_lock);
	if (gpes[n].level) {
		clear_status(n);
		gpes[n].enabled = true;
		write_enable(n);
	}
}

} // namespace

extern "C" acpi_status acpi_sci_gpe_init(void)
{
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	if (!f.gpe0_block || !f.gpe0_block_length)
		return AE_OK;
	gpe_count = gpe_half() * 8;
	if (gpe_count > ACPI_MAX_GPES)
		gpe_count = ACPI_MAX_GPES;
	for (u32 reg = 0; reg < gpe_half(); reg++) {
		acpi_os_write_port(f.gpe0_block + gpe_half() + reg, 0, 8);
		acpi_os_write_port(f.gpe0_block + reg, 0xff, 8);
	}
	acpi_handle scope;
	if (acpi_get_handle(nullptr, "\\_GPE", &scope) != AE_OK)
		return AE_OK;
	// Methods _Lxx and _Exx name their GPE in hex; without _PRW they serve at run time.
	for (auto *c = ((struct acpi_ns_node *)scope)->child; c; c = c->next) {
		char nm[5];
		acpi_get_segment(c, nm);
		if (c->type != ACPI_TYPE_METHOD || nm[0] != '_' || (nm[1] != 'L' && nm[1] != 'E'))
			continue;
		int hi = hex(nm[2]), lo = hex(nm[3]);
		if (hi < 0 || lo < 0 || (u32)(hi * 16 + lo) >= gpe_count)
			continue;
		gpe &g = gpes[hi * 16 + lo];
		g.method = c;
		g.level = nm[1] == 'L';
		g.enabled = true;
	}
	irqsave_guard g(gpe_lock);
	for (u32 n = 0; n < gpe_count; n += 8)
		write_enable(n);
	return AE_OK;
}

extern "C" irqreturn_t acpi_sci_dispatch(void)
{
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	irqreturn_t handled = IRQ_NONE;
	sci_count++;
	if (f.pm1a_event_block) {
		u32 sts = 0, en = 0;
		u32 half = f.pm1_event_length / 2;
		acpi_os_read_port(f.pm1a_event_block, &sts, 16);
		acpi_os_read_port(f.pm1a_event_block + half, &en, 16);
		if (sts & en & PM1_PWRBTN) {
			acpi_os_write_port(f.pm1a_event_block, PM1_PWRBTN, 16);
			pwrbtn_count++;
			handled = IRQ_HANDLED;
		}
	}
	irqsave_guard g(gpe_lock);
	for (u32 n = 0; n < gpe_count; n++) {
		if (!gpes[n].enabled)
			continue;
		u32 sts = 0;
		acpi_os_read_port(f.gpe0_block + n / 8, &sts, 8);
		if (!(sts & (1u << (n % 8))))
			continue;
		gpes[n].count++;
		handled = IRQ_HANDLED;
		if (gpes[n].level) {
			gpes[n].enabled = false;
			write_enable(n);
		} else {
			clear_status(n);
		}
		if (!gpes[n].method || acpi_os_execute(0, run_gpe, (void *)(unsigned long)n) != AE_OK) {
			clear_status(n);
			if (gpes[n].level && gpes[n].method) {
				gpes[n].enabled = true;
				write_enable(n);
			}
		}
	}
	return handled;
}
