// The system-control interrupt: fixed events of the PM1 block and the
// general-purpose events of GPE0, each GPE's _Lxx or _Exx method run on
// "kacpid". A level GPE stays disabled until its method has run.
#include "aml.h"
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <quarn/irq.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>

// Drives the ACPI system-control interrupt: a GPE or the power button raises it, acpi_sci_dispatch
// finds the source, and a driver's handler or a queued AML method answers it. The gpes table holds
// the wanted state of each event, and write_enable copies it to the hardware, a register at a
// time. acpi_sci_gpe_init must run first, since it sets gpe_count, which bounds the event numbers
// accepted and places the fixed events' counter files after the GPEs. The second half publishes
// the counts in sysfs, where a write can also switch, clear or reset an event.
#define ACPI_MAX_GPES 256
#define PM1_PWRBTN (1u << 8)

extern "C" int acpi_bus_generate_proc_event4(const char *device_class, const char *bus_id, u8 type, int data);

namespace {

struct gpe {
	struct acpi_ns_node *method;
	acpi_gpe_handler handler; // a driver's, in place of the method
	void *context;
	u8 type; // ACPI_GPE_TYPE_*; wake-only GPEs stay off while running
	// Picks when the status bit is cleared: after the method for level, before it for edge.
	bool level;
	// The software copy from which write_enable rebuilds the hardware's enable bits; changing it
	// alone does nothing to the hardware.
	bool enabled;
	u32 count;
};

constinit gpe gpes[ACPI_MAX_GPES];
constinit u32 gpe_count;
// sci_count rises on each call of the dispatcher, even one that finds nothing to handle; gpe_total
// counts just the enabled GPEs found pending.
constinit u32 sci_count, gpe_total;
// The fixed events' bits in PM1_EN and PM1_STS, and their counts.
constexpr u32 fixed_bits[5] = {1u << 0, 1u << 5, 1u << 8, 1u << 9, 1u << 10};
constexpr const char *fixed_names[5] = {"ff_pmtimer", "ff_gbl_lock", "ff_pwr_btn", "ff_slp_btn", "ff_rt_clk"};
// Indexed like fixed_bits and fixed_names, so slot 2 is the power button.
constinit u32 fixed_count[5];
// Guards the gpes entries and their registers. The dispatcher takes it in interrupt context, so
// other holders must keep interrupts off or they could deadlock against it on their own CPU.
DEFINE_IRQ_SPINLOCK(gpe_lock);

// The block holds status registers in its first half and enable registers in its second. A length
// of 8 gives 4 bytes of each, so 32 GPEs.
u32 gpe_half() { return acpi_gbl_FADT.gpe0_block_length / 2; }

// Writes the whole enable byte that holds GPE n, built from the table, so neighbours keep their
// state without a port read. GPE 0x1D is 29: register 3, bit 5, rebuilt from entries 24 to 31.
// Once events are live the caller must hold gpe_lock.
void write_enable(u32 n)
{
	u32 reg = n / 8, bits = 0;
	for (u32 i = 0; i < 8; i++)
		if (gpes[reg * 8 + i].enabled)
			bits |= 1u << i;
	acpi_os_write_port(acpi_gbl_FADT.gpe0_block + gpe_half() + reg, bits, 8);
}

// Status bits clear when written as 1, so a single set bit leaves the other seven events pending.
void clear_status(u32 n) { acpi_os_write_port(acpi_gbl_FADT.gpe0_block + n / 8, 1u << (n % 8), 8); }

// Upper-case digits only; -1 makes the caller skip a name such as _LID.
int hex(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; }

void run_gpe(void *p)
{
	// The GPE number itself travels as the pointer, so queueing in the interrupt needs no
	// allocation.
	u32 n = (u32)(unsigned long)p;
	// Evaluated before gpe_lock is taken, so AML does not run with the lock held and interrupts
	// off.
	acpi_status s = acpi_evaluate_object(gpes[n].method, nullptr, nullptr, nullptr);
	if (s != AE_OK)
		printk(KERN_ERR "ACPI: GPE %02x method failed: %s\n", n, acpi_format_exception(s));
	irqsave_guard g(gpe_lock);
	// The method has now quieted the source, so the latched status can go. Clearing must precede
	// enabling, or the stale bit would raise the interrupt again at once. This also happens when
	// the method failed.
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
	// Enables go off before statuses are cleared, so nothing left by the firmware can interrupt
	// during the setup.
	for (u32 reg = 0; reg < gpe_half(); reg++) {
		acpi_os_write_port(f.gpe0_block + gpe_half() + reg, 0, 8);
		acpi_os_write_port(f.gpe0_block + reg, 0xff, 8);
	}
	acpi_handle scope;
	// Without a \_GPE scope there are no methods to bind; gpe_count is already set, so drivers can
	// still install handlers.
	if (acpi_get_handle(nullptr, "\\_GPE", &scope) != AE_OK)
		return AE_OK;
	// Methods _Lxx and _Exx name their GPE in hex; without _PRW they serve at run time.
	for (auto *c = ((struct acpi_ns_node *)scope)->child; c; c = c->next) {
		char nm[5];
		acpi_get_segment(c, nm);
		if (c->type != ACPI_TYPE_METHOD || nm[0] != '_' || (nm[1] != 'L' && nm[1] != 'E'))
			continue;
		// _L1D gives hi 1 and lo 13, so GPE 29, level-triggered. Numbers beyond the block are
		// ignored.
		int hi = hex(nm[2]), lo = hex(nm[3]);
		if (hi < 0 || lo < 0 || (u32)(hi * 16 + lo) >= gpe_count)
			continue;
		gpe &g = gpes[hi * 16 + lo];
		g.method = c;
		g.level = nm[1] == 'L';
		g.type = ACPI_GPE_TYPE_RUNTIME;
		g.enabled = true;
	}
	irqsave_guard g(gpe_lock);
	// One write per register: stepping by 8 names the first GPE of each byte.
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
		// PM1 is split like the GPE block: with a length of 4, status is at offset 0 and enable at
		// offset 2.
		u32 half = f.pm1_event_length / 2;
		acpi_os_read_port(f.pm1a_event_block, &sts, 16);
		acpi_os_read_port(f.pm1a_event_block + half, &en, 16);
		// Status can be set for a disabled event, so both bits must be set before it counts as
		// ours.
		if (sts & en & PM1_PWRBTN) {
			// Only the button's bit is written, which leaves other fixed events latched.
			acpi_os_write_port(f.pm1a_event_block, PM1_PWRBTN, 16);
			fixed_count[2]++;
			acpi_bus_generate_proc_event4("button/power", "PWRF", 0x80, (int)fixed_count[2]);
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
		gpe_total++;
		handled = IRQ_HANDLED;
		// A handler takes the place of the method. It is called with gpe_lock held and interrupts
		// off, so it must not sleep or call the GPE functions here that take the lock. Status is
		// cleared first, so an event arriving during the call latches again.
		if (gpes[n].handler) {
			clear_status(n);
			gpes[n].handler(gpes[n].context);
			continue;
		}
		if (gpes[n].level) {
			// A level source stays asserted until its method runs, so it is masked here; otherwise
			// the interrupt would fire again as soon as it returned.
			gpes[n].enabled = false;
			write_enable(n);
		} else {
			// An edge is cleared before its method is queued, so another edge meanwhile is latched
			// and not lost.
			clear_status(n);
		}
		// When queueing fails, run_gpe will not re-enable the event, so it is done here. A level
		// GPE with neither method nor handler stays disabled.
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

namespace {

// The one GPE block is the FADT's: no GPE device names another.
gpe *gpe_of(acpi_handle device, u32 n) { return device || n >= gpe_count ? nullptr : &gpes[n]; }

} // namespace

// Installing does not enable the GPE; the caller follows with acpi_enable_gpe if it is off. One
// handler per GPE.
extern "C" acpi_status acpi_install_gpe_handler(acpi_handle device, u32 n, u32 type, acpi_gpe_handler handler,
						void *context)
{
	irqsave_guard g(gpe_lock);
	gpe *e = gpe_of(device, n);
	if (!e || !handler)
		return AE_BAD_PARAMETER;
	if (e->handler)
		return AE_ALREADY_EXISTS;
	e->handler = handler;
	e->context = context;
	e->level = type == ACPI_GPE_LEVEL_TRIGGERED;
	return AE_OK;
}

extern "C" acpi_status acpi_remove_gpe_handler(acpi_handle device, u32 n, acpi_gpe_handler handler)
{
	irqsave_guard g(gpe_lock);
	gpe *e = gpe_of(device, n);
	if (!e || !handler)
		return AE_BAD_PARAMETER;
	if (e->handler != handler)
		return AE_NOT_EXIST;
	e->handler = nullptr;
	e->context = nullptr;
	// With a method to fall back on, the GPE keeps its enable state; with none it is switched off,
	// as nobody would answer it.
	if (!e->method) {
		e->enabled = false;
		write_enable(n);
	}
	return AE_OK;
}

extern "C" acpi_status acpi_set_gpe_type(acpi_handle device, u32 n, u8 type)
{
	irqsave_guard g(gpe_lock);
	gpe *e = gpe_of(device, n);
	if (!e || type < ACPI_GPE_TYPE_WAKE || type > ACPI_GPE_TYPE_WAKE_RUN)
		return AE_BAD_PARAMETER;
	// Setting the same type again leaves an enabled GPE running.
	if (e->type == type)
		return AE_OK;
	e->type = type;
	// A new type starts disabled; enabling follows.
	e->enabled = false;
	write_enable(n);
	return AE_OK;
}

static acpi_status set_gpe(acpi_handle device, u32 n, bool on)
{
	irqsave_guard g(gpe_lock);
	gpe *e = gpe_of(device, n);
	if (!e)
		return AE_BAD_PARAMETER;
	e->enabled = on;
	write_enable(n);
	return AE_OK;
}

extern "C" acpi_status acpi_enable_gpe(acpi_handle device, u32 n, u32) { return set_gpe(device, n, true); }
extern "C" acpi_status acpi_disable_gpe(acpi_handle device, u32 n, u32) { return set_gpe(device, n, false); }

extern "C" acpi_status acpi_clear_gpe(acpi_handle device, u32 n, u32)
{
	irqsave_guard g(gpe_lock);
	if (!gpe_of(device, n))
		return AE_BAD_PARAMETER;
	clear_status(n);
	return AE_OK;
}

extern "C" acpi_status acpi_disable_all_gpes(void)
{
	irqsave_guard g(gpe_lock);
	for (u32 n = 0; n < gpe_count; n++) {
		gpes[n].enabled = false;
		if (n % 8 == 7 || n + 1 == gpe_count)
			write_enable(n);
	}
	// Drops what was already latched, so no old event shows as pending later.
	for (u32 reg = 0; reg < gpe_half(); reg++)
		acpi_os_write_port(acpi_gbl_FADT.gpe0_block + reg, 0xff, 8);
	return AE_OK;
}

// /sys/firmware/acpi/interrupts: a count per GPE and fixed event, the
// totals, and the switch of an event between enabled and disabled.
namespace {

// One sysfs file. The callbacks get back from attr to this structure, so it must live as long as
// the file.
struct counter_file {
	struct kobject_attribute attr;
	char name[12];
	// With 32 GPEs: 0 to 31 are GPEs, 32 to 36 fixed events, 37 gpe_all, 38 sci, 39 error.
	int index; // GPE number; then fixed events, gpe_all, sci, error
};

u32 pm1_enable(void)
{
	u32 en = 0;
	if (acpi_gbl_FADT.pm1a_event_block)
		acpi_os_read_port(acpi_gbl_FADT.pm1a_event_block + acpi_gbl_FADT.pm1_event_length / 2, &en, 16);
	return en;
}

// Read, change one bit, write back, so the other fixed events keep their enables. The caller holds
// gpe_lock to keep the sequence whole.
void pm1_set_enable(u32 bit, bool on)
{
	u32 en = pm1_enable();
	en = on ? en | bit : en & ~bit;
	acpi_os_write_port(acpi_gbl_FADT.pm1a_event_block + acpi_gbl_FADT.pm1_event_length / 2, en, 16);
}

u32 pm1_status(void)
{
	u32 st = 0;
	if (acpi_gbl_FADT.pm1a_event_block)
		acpi_os_read_port(acpi_gbl_FADT.pm1a_event_block, &st, 16);
	return st;
}

// GPE n's enable and status bits; a number in no block has none.
int gpe_status(u32 n, bool *enabled, bool *pending)
{
	if (n >= gpe_count) {
		acpi_error("system", "Invalid GPE 0x%x", n);
		return -ENODEV;
	}
	u32 st = 0;
	acpi_os_read_port(acpi_gbl_FADT.gpe0_block + n / 8, &st, 8);
	*enabled = gpes[n].enabled;
	*pending = st & (1u << (n % 8));
	return 0;
}

// What a counter file shows of its event beside the count.
struct event_state {
	bool is_event, handled, enabled, pending;
};

// Counter i and, for an event, its state. Null with *err set when the
// event's status cannot be read.
u32 *counter_of(int i, event_state *st, int *err)
{
	*st = {};
	*err = 0;
	int n = (int)gpe_count;
	if (i < n) {
		if ((*err = gpe_status((u32)i, &st->enabled, &st->pending)))
			return nullptr;
		st->is_event = true;
		st->handled = gpes[i].method || gpes[i].handler;
		return &gpes[i].count;
	}
	if (i < n + 5) {
		st->is_event = true;
		// The power button is the one fixed event the dispatcher answers.
		st->handled = fixed_bits[i - n] == PM1_PWRBTN;
		st->enabled = pm1_enable() & fixed_bits[i - n];
		st->pending = pm1_status() & fixed_bits[i - n];
		return &fixed_count[i - n];
	}
	static u32 error_count;
	return i == n + 5 ? &gpe_total : i == n + 6 ? &sci_count : &error_count;
}

ssize_t counter_show(struct kobject *, struct kobject_attribute *a, char *buf)
{
	int i = container_of(a, counter_file, attr)->index;
	event_state st;
	int err;
	irqsave_guard g(gpe_lock);
	u32 *c = counter_of(i, &st, &err);
	if (!c)
		return err;
	int len = snprintf(buf, 4096, "%8u", *c);
	if (st.is_event)
		len += snprintf(buf + len, 4096 - len, "%s",
				!st.handled ? "  invalid" : st.enabled ? "\tenable" : "  disable");
	buf[len++] = '\n';
	return len;
}

bool text_is(const char *buf, size_t count, const char *word)
{
	return count == strlen(word) && !memcmp(buf, word, count);
}

ssize_t counter_store(struct kobject *, struct kobject_attribute *a, const char *buf, size_t count)
{
	int i = container_of(a, counter_file, attr)->index;
	int n = (int)gpe_count;
	irqsave_guard g(gpe_lock);
	// Any write to the sci file, whatever its text, zeroes the GPE, fixed-event and total counts.
	if (i == n + 6) {
		for (u32 k = 0; k < gpe_count; k++)
			gpes[k].count = 0;
		memset(fixed_count, 0, sizeof(fixed_count));
		gpe_total = sci_count = 0;
		return (ssize_t)count;
	}
	event_state st;
	int err;
	u32 *c = counter_of(i, &st, &err);
	if (!c)
		return err;
	// The totals, and events nobody answers, cannot be written.
	if (!st.is_event || !st.handled)
		return -EINVAL;
	// A command that finds its event already so leaves it, and the count.
	bool on = text_is(buf, count, "enable\n");
	// The newline is part of the match; text that is no command is read as a number and becomes
	// the count.
	if (on || text_is(buf, count, "disable\n")) {
		if (st.enabled != on) {
			if (i < n) {
				gpes[i].enabled = on;
				write_enable((u32)i);
			} else {
				pm1_set_enable(fixed_bits[i - n], on);
			}
		}
	} else if (text_is(buf, count, "clear\n")) {
		// Both status registers clear the bits written as 1.
		if (st.pending) {
			if (i < n)
				clear_status((u32)i);
			else
				acpi_os_write_port(acpi_gbl_FADT.pm1a_event_block, fixed_bits[i - n], 16);
		}
	} else {
		*c = (u32)simple_strtoul(buf, nullptr, 0);
	}
	return (ssize_t)count;
}

} // namespace

extern "C" int acpi_irq_stats_init(struct kobject *acpi)
{
	struct kobject *dir = kobject_create_and_add("interrupts", acpi);
	if (!dir)
		return -ENOMEM;
	// The GPEs, then five fixed events and three totals.
	int total = (int)gpe_count + 8;
	for (int i = 0; i < total; i++) {
		auto *f = (counter_file *)kzalloc(sizeof(counter_file), GFP_KERNEL);
		if (!f)
			return -ENOMEM;
		int n = (int)gpe_count;
		if (i < n)
			snprintf(f->name, sizeof(f->name), "gpe%02X", i);
		else if (i < n + 5)
			strlcpy(f->name, fixed_names[i - n], sizeof(f->name));
		else
			strlcpy(f->name, i == n + 5 ? "gpe_all" : i == n + 6 ? "sci" : "error", sizeof(f->name));
		f->index = i;
		f->attr.attr.name = f->name;
		f->attr.attr.mode = 0644;
		f->attr.show = counter_show;
		f->attr.store = counter_store;
		if (sysfs_create_file(dir, &f->attr.attr)) {
			kfree(f);
			return -ENOMEM;
		}
	}
	return 0;
}
