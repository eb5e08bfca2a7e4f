// Start-up of the ACPI layer: the namespace from the DSDT and SSDTs, the
// switch into ACPI mode, the start of the interpreter with its objects,
// the system-control interrupt, the sleep state S5 for power-off, and the
// interrupt model handed to the firmware through _PIC.
#include "aml.h"
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/acpi_ec.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/pci_x86.h>
#include <quarn/delay.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/irq.h>
#include <quarn/kobject.h>
#include <quarn/proc_fs.h>
#include <quarn/printk.h>
#include <quarn/reboot.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#define ACPI_CA_VERSION 0x20080609

extern struct proc_dir_entry *acpi_root_dir;
extern struct kobject *acpi_kobj;

int acpi_no_auto_ssdt;
// The interpreter runs one method at a time under its lock in any case;
// the switch is kept for what asks for it.
int acpi_gbl_all_methods_serialized;
extern int acpi_permanent_mmap;
extern "C" int acpi_os_workqueues_init(void);
extern "C" void acpi_os_workqueues_destroy(void);
extern "C" acpi_status acpi_sci_gpe_init(void);
extern "C" irqreturn_t acpi_sci_dispatch(void);

// PM1 control: the sleep type in bits 10-12, sleep enable bit 13, SCI_EN bit 0.
#define ACPI_SLP_TYP_SHIFT 10
#define ACPI_SLP_EN (1u << 13)
#define ACPI_SCI_EN 1u

namespace {

bool sleep_s5;
u8 s5_type_a, s5_type_b;

// A copy in kernel memory: methods run from the table's bytes for good.
// False when there is no such table; a table that fails to load only
// reports it, whatever the AML's status (AE_NOT_FOUND included), so that
// the tables after it still load.
bool load_copy(const char *sig, int instance)
{
	struct acpi_table_header *t = acpi_get_table(sig, instance);
	if (!t)
		return false;
	u32 len = t->length;
	auto *copy = (struct acpi_table_header *)kmalloc(len, GFP_KERNEL);
	acpi_status s = AE_NO_MEMORY;
	if (copy)
		memcpy(copy, t, len);
	acpi_put_table(t);
	if (copy)
		s = acpi_load_table(copy);
	if (s != AE_OK)
		printk(KERN_ERR "ACPI: %.4s load failed (%s), going on without the rest of it\n", sig,
		       acpi_format_exception(s));
	return true;
}

u32 pm1_control_read(void)
{
	u32 v = 0;
	if (acpi_gbl_FADT.pm1a_control_block)
		acpi_os_read_port(acpi_gbl_FADT.pm1a_control_block, &v, 16);
	return v;
}

// SMI_CMD takes the firmware's "enable" value; SCI_EN reports the switch.
int enter_acpi_mode(void)
{
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	if (pm1_control_read() & ACPI_SCI_EN)
		return 0;
	if (!f.smi_command || !f.acpi_enable)
		return -ENODEV;
	outb(f.acpi_enable, (u16)f.smi_command);
	for (int i = 0; i < 3000; i++) {
		if (pm1_control_read() & ACPI_SCI_EN)
			return 0;
		mdelay(1);
	}
	return -ETIMEDOUT;
}

void disable_acpi(void)
{
	acpi_disabled = 1;
	acpi_pci_disabled = 1;
	acpi_irq_routing_off = 1;
	acpi_interrupt_model = 0;
}

void acpi_power_off_prepare(void)
{
	printk(KERN_INFO "ACPI: Preparing to enter system sleep state S5\n");
	acpi_enable_wakeup_device_prep(5);
	union acpi_object arg = {};
	arg.integer = {ACPI_TYPE_INTEGER, 5};
	struct acpi_object_list args = {1, &arg};
	acpi_evaluate_object(nullptr, "\\_PTS", &args, nullptr);
	acpi_evaluate_object(nullptr, "\\_GTS", &args, nullptr);
	acpi_disable_all_gpes();
}

// \_Sx_: a package whose first two values are the PM1a and PM1b sleep types.
acpi_status sleep_type_data(u8 state, u8 *type_a, u8 *type_b)
{
	char path[] = "\\_S0_";
	path[3] = (char)('0' + state);
	struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
	if (state > 5 || acpi_evaluate_object(nullptr, path, nullptr, &b) != AE_OK)
		return AE_NOT_FOUND;
	auto *o = (union acpi_object *)b.pointer;
	bool good = o && o->type == ACPI_TYPE_PACKAGE && o->package.count >= 1 &&
		    o->package.elements[0].type == ACPI_TYPE_INTEGER;
	if (good) {
		*type_a = (u8)(o->package.elements[0].integer.value & 7);
		*type_b = *type_a;
		if (o->package.count >= 2 && o->package.elements[1].type == ACPI_TYPE_INTEGER)
			*type_b = (u8)(o->package.elements[1].integer.value & 7);
	}
	kfree(b.pointer);
	return good ? AE_OK : AE_AML_OPERAND_TYPE;
}

void acpi_power_off(void)
{
	printk(KERN_DEBUG "acpi_power_off called\n");
	local_irq_disable();
	acpi_enable_wakeup_device(5);
	(void)acpi_enter_sleep_state(5);
}

bool read_s5(void) { return sleep_type_data(5, &s5_type_a, &s5_type_b) == AE_OK; }

unsigned int sci_irq;

irqreturn_t sci_handler(int irq, void *dev)
{
	return acpi_sci_dispatch();
}

bool root_notify_installed;

void install_sci(void)
{
	unsigned int irq;
	u32 gsi = acpi_gbl_FADT.sci_interrupt;
	if (acpi_gsi_to_irq(gsi, &irq) < 0) {
		printk(KERN_ERR "ACPI: SCI (ACPI GSI %d) not registered\n", gsi);
		return;
	}
	if (request_irq(irq, sci_handler, IRQA_SHARED, "acpi", &sci_irq)) {
		printk(KERN_ERR "ACPI: SCI (IRQ%d) allocation failed\n", irq);
		return;
	}
	sci_irq = irq;
}

} // namespace

extern "C" void acpi_interpreter_early_start(void)
{
	if (acpi_disabled)
		return;
	printk(KERN_INFO "ACPI: Core revision %08x\n", ACPI_CA_VERSION);
	acpi_permanent_mmap = 1;
	if (acpi_reallocate_root_table() != AE_OK) {
		printk(KERN_ERR "ACPI: Unable to reallocate ACPI tables\n");
		disable_acpi();
		return;
	}
	if (acpi_ns_initialize() != AE_OK) {
		printk(KERN_ERR "ACPI: Unable to initialize the ACPI Interpreter\n");
		disable_acpi();
		return;
	}
	if (!load_copy("DSDT", 0)) {
		printk(KERN_ERR "ACPI: Unable to load the System Description Tables\n");
		disable_acpi();
		return;
	}
	if (!acpi_no_auto_ssdt)
		for (int i = 1; load_copy("SSDT", i); i++)
			;
	// The SCI is shared and level-triggered unless an override said otherwise.
	if (acpi_interrupt_model == 0) {
		if (!(acpi_sci_flags & 0xc))
			acpi_sci_flags = (u16)((acpi_sci_flags & ~0xc) | 0xc);
		acpi_pic_sci_set_trigger(acpi_gbl_FADT.sci_interrupt, (u16)((acpi_sci_flags & 0xc) >> 2));
	}
	if (enter_acpi_mode() < 0) {
		printk(KERN_ERR "ACPI: Unable to enable ACPI\n");
		disable_acpi();
	}
}

// The firmware's sleep types for state written to PM1 control.
extern "C" acpi_status acpi_enter_sleep_state(u8 state)
{
	u8 type_a, type_b;
	if (state == 5) {
		if (!sleep_s5)
			return AE_NOT_EXIST;
		type_a = s5_type_a, type_b = s5_type_b;
	} else if (acpi_status st = sleep_type_data(state, &type_a, &type_b); st != AE_OK) {
		return st;
	}
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	u32 ctl = pm1_control_read() & ~(7u << ACPI_SLP_TYP_SHIFT);
	// Type first, then the enable bit: the hardware acts on the second write.
	acpi_os_write_port(f.pm1a_control_block, ctl | (u32)type_a << ACPI_SLP_TYP_SHIFT, 16);
	if (f.pm1b_control_block)
		acpi_os_write_port(f.pm1b_control_block, ctl | (u32)type_b << ACPI_SLP_TYP_SHIFT, 16);
	acpi_os_write_port(f.pm1a_control_block, ctl | (u32)type_a << ACPI_SLP_TYP_SHIFT | ACPI_SLP_EN, 16);
	if (f.pm1b_control_block)
		acpi_os_write_port(f.pm1b_control_block, ctl | (u32)type_b << ACPI_SLP_TYP_SHIFT | ACPI_SLP_EN, 16);
	return AE_OK;
}

extern "C" void acpi_early_init(void) { acpi_interpreter_early_start(); }

static const char *const irq_models[] = {"PIC", "IOAPIC", "IOSAPIC", "platform specific model"};

// Bus (0) and device (1) checks on any device: its status is read again.
static void acpi_bus_notify(acpi_handle handle, u32 type, void *)
{
	struct acpi_device *device;
	if (type > 1 || acpi_bus_get_device(handle, &device))
		return;
	(void)acpi_bus_get_status(device);
}

// The ACPI bit set in pm_flags, or -ENODEV when APM owns the machine.
static int claim_power_management(void)
{
	if (pm_flags & PM_APM) {
		printk(KERN_INFO "ACPI: APM is already active, exiting\n");
		return -ENODEV;
	}
	pm_flags |= PM_ACPI;
	return 0;
}

// The model handed to the firmware through \_PIC; 0, or -ENODEV.
static int report_interrupt_model(void)
{
	if (acpi_interrupt_model < 0 || acpi_interrupt_model > 3) {
		printk(KERN_WARNING "ACPI: Unknown interrupt routing model\n");
		return -ENODEV;
	}
	printk(KERN_INFO "ACPI: Using %s for interrupt routing\n", irq_models[acpi_interrupt_model]);
	union acpi_object arg = {};
	arg.integer = {ACPI_TYPE_INTEGER, (u64)acpi_interrupt_model};
	struct acpi_object_list args = {1, &arg};
	acpi_status s = acpi_evaluate_object(nullptr, "\\_PIC", &args, nullptr);
	if (s != AE_OK && s != AE_NOT_FOUND) {
		acpi_exception("bus", s, "Evaluating _PIC");
		return -ENODEV;
	}
	return 0;
}

static void setup_sleep_states(void)
{
	sleep_s5 = read_s5();
	if (sleep_s5) {
		pm_power_off = acpi_power_off;
		pm_power_off_prepare = acpi_power_off_prepare;
	}
	printk(KERN_INFO "ACPI: (supports S0%s)\n", sleep_s5 ? " S5" : "");
}

extern "C" acpi_status acpi_terminate(void)
{
	if (root_notify_installed) {
		(void)acpi_remove_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY, acpi_bus_notify);
		root_notify_installed = false;
	}
	(void)acpi_disable_all_gpes();
	if (sci_irq) {
		free_irq(sci_irq, &sci_irq);
		sci_irq = 0;
	}
	acpi_os_workqueues_destroy();
	return AE_OK;
}

static int __init acpi_init(void)
{
	if (acpi_disabled) {
		printk(KERN_INFO "ACPI: Interpreter disabled.\n");
		return -ENODEV;
	}
	acpi_kobj = kobject_create_and_add("acpi", firmware_kobj);
	if (!acpi_kobj)
		printk(KERN_WARNING "%s: kset create error\n", "acpi_init");
	// The events and the SCI come up before the boot EC, whose GPE they serve.
	if (acpi_os_workqueues_init() < 0) {
		printk(KERN_ERR "ACPI: Unable to start the ACPI Interpreter\n");
		goto fail;
	}
	install_sci();
	acpi_sci_gpe_init();
	// The boot EC first: _INI methods may read its region.
	(void)acpi_boot_ec_probe();
	if (acpi_initialize_objects(0) != AE_OK) {
		printk(KERN_ERR "ACPI: Unable to initialize ACPI objects\n");
		goto fail;
	}
	printk(KERN_INFO "ACPI: Interpreter enabled\n");
	setup_sleep_states();
	if (report_interrupt_model() < 0)
		goto fail;
	if (acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY, acpi_bus_notify, nullptr) != AE_OK) {
		printk(KERN_ERR "ACPI: Unable to register for device notifications\n");
		goto fail;
	}
	root_notify_installed = true;
	acpi_root_dir = proc_mkdir("acpi", nullptr);
	mmconfig_late_setup();
	if (claim_power_management() < 0)
		goto fail;
	return 0;
fail:
	(void)acpi_terminate();
	disable_acpi();
	return -ENODEV;
}
subsys_initcall(acpi_init);

static int __init parse_acpi_no_auto_ssdt(char *)
{
	printk(KERN_NOTICE "ACPI: SSDT auto-load disabled\n");
	acpi_no_auto_ssdt = 1;
	return 1;
}
__setup("acpi_no_auto_ssdt", parse_acpi_no_auto_ssdt);

// Every control method already runs under the interpreter's one lock, so
// the switch is recorded and changes nothing.
static int __init parse_acpi_serialize(char *)
{
	printk(KERN_INFO "ACPI: serialize enabled\n");
	acpi_gbl_all_methods_serialized = 1;
	return 1;
}
__setup("acpi_serialize", parse_acpi_serialize);

static int __init parse_acpi_os_name(char *s) { return acpi_os_name_setup(s); }
__setup("acpi_os_name=", parse_acpi_os_name);

static int __init parse_acpi_osi(char *s) { return acpi_osi_setup(s); }
__setup("acpi_osi=", parse_acpi_osi);

static int __init parse_acpi_enforce(char *s)
{
	extern int acpi_enforce_resources;
	if (!strcmp(s, "strict"))
		acpi_enforce_resources = 2;
	else if (!strcmp(s, "lax"))
		acpi_enforce_resources = 1;
	else if (!strcmp(s, "no"))
		acpi_enforce_resources = 0;
	else if (!*s)
		return 0;
	return 1;
}
__setup("acpi_enforce_resources=", parse_acpi_enforce);
