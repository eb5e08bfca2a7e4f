// Finding the i8042: Plug and Play devices naming its ports and lines
// (or the defaults), the machines whose controllers need options, and
// the platform driver and device the probe runs under.
#include "i8042.h"
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/panic.h>
#include <quarn/platform_device.h>
#include <quarn/pnp.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

// Finds the controller's ports and interrupt lines, sets machine-specific options, then registers
// the platform driver and the device it binds to. i8042_init puts default lines in place, and
// registering the Plug and Play drivers runs probes that record their findings in shared
// file-level variables. i8042_pnp_adopt then checks those findings against the defaults and writes
// the outcome to the globals that the controller code reads. Quirk tables are applied afterwards.
// This order matters, because the defaults must exist before adoption and the options must be
// final before the controller is touched.
struct i8042_pnp_found {
	int count;
	int irq;
	char name[32];
};

// Filled by the probe callbacks and read by i8042_pnp_adopt. A zero irq means that no line was
// reported, so a device can be counted and still need a default.
i8042_pnp_found i8042_pnp_kbd, i8042_pnp_aux;
unsigned long i8042_pnp_data_reg, i8042_pnp_command_reg;
// Record which registrations succeeded, so that i8042_pnp_unregister undoes just those.
bool i8042_pnp_kbd_registered, i8042_pnp_aux_registered;

// A register is taken only from a range exactly one port wide.
void i8042_pnp_take_port(struct pnp_dev *dev, unsigned int num, unsigned long *reg)
{
	struct resource *res = pnp_get_resource(dev, IORESOURCE_IO, num);
	// Otherwise *reg keeps its value: 0x60-0x60 is taken, 0x60-0x6f is not. A register still zero
	// after all probes gets its default in i8042_pnp_fix_register.
	if (res && !(res->flags & IORESOURCE_DISABLED) && res->start && res->end == res->start)
		*reg = (unsigned long)res->start;
}

// Shared by the keyboard and aux probes. Both write the same two port variables, so an aux device
// without ports of its own leaves the keyboard's values standing. If several devices match one
// driver, the last one's name replaces the earlier one, while count adds up. Returning 0 claims
// the device.
int i8042_pnp_probe(struct pnp_dev *dev, const struct pnp_device_id *did, i8042_pnp_found *found)
{
	i8042_pnp_take_port(dev, 0, &i8042_pnp_data_reg);
	i8042_pnp_take_port(dev, 1, &i8042_pnp_command_reg);
	struct resource *irq = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
	if (irq && !(irq->flags & IORESOURCE_DISABLED))
		found->irq = (int)irq->start;
	// The name is used for the log line only. The size-bounded copies cut a long name short rather
	// than run past the 32 bytes.
	strlcpy(found->name, did->id, sizeof(found->name));
	if (dev->name[0]) {
		strlcat(found->name, ":", sizeof(found->name));
		strlcat(found->name, dev->name, sizeof(found->name));
	}
	found->count++;
	return 0;
}

int i8042_pnp_kbd_probe(struct pnp_dev *dev, const struct pnp_device_id *did)
{
	return i8042_pnp_probe(dev, did, &i8042_pnp_kbd);
}

int i8042_pnp_aux_probe(struct pnp_dev *dev, const struct pnp_device_id *did)
{
	return i8042_pnp_probe(dev, did, &i8042_pnp_aux);
}

// The last entry ends the list, so new ids go before it.
const struct pnp_device_id pnp_kbd_devids[] = {{"PNP0303", 0}, {"PNP030b", 0}, {"", 0}};
const struct pnp_device_id pnp_aux_devids[] = {{"FJC6000", 0}, {"FJC6001", 0}, {"PNP0f03", 0}, {"PNP0f0b", 0},
					       {"PNP0f0e", 0}, {"PNP0f12", 0}, {"PNP0f13", 0}, {"PNP0f19", 0},
					       {"PNP0f1c", 0}, {"SYN0801", 0}, {"", 0}};

struct pnp_driver i8042_pnp_kbd_driver = {
	.name = "i8042 kbd",
	.id_table = pnp_kbd_devids,
	.probe = i8042_pnp_kbd_probe,
};

struct pnp_driver i8042_pnp_aux_driver = {
	.name = "i8042 aux",
	.id_table = pnp_aux_devids,
	.probe = i8042_pnp_aux_probe,
};

// Both strings of an entry must match. The second field is just a label, and the empty entry ends
// the table, as in the tables below.
const struct dmi_system_id i8042_dmi_nopnp_table[] = {
	{nullptr,
	 "Intel MBO Desktop D845PESV",
	 {DMI_MATCH(DMI_BOARD_NAME, "D845PESV"), DMI_MATCH(DMI_BOARD_VENDOR, "Intel Corporation")},
	 nullptr},
	{},
};

// Each macro expands to the braced match list of one table entry. SYS3 and SYS2 compare system
// strings, BOARD3 those of the mainboard; use SYS2 where the version doesn't matter.
#define SYS3(v, p, ver) {DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p), DMI_MATCH(DMI_PRODUCT_VERSION, ver)}
#define BOARD3(v, n, ver) {DMI_MATCH(DMI_BOARD_VENDOR, v), DMI_MATCH(DMI_BOARD_NAME, n), DMI_MATCH(DMI_BOARD_VERSION, ver)}
#define SYS2(v, p) {DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p)}

const struct dmi_system_id i8042_dmi_noloop_table[] = {
	{nullptr, "Arima-Rioworks HDAMB", BOARD3("RIOWORKS", "HDAMB", "Rev E"), nullptr},
	{nullptr, "ASUS P65UP5", BOARD3("ASUSTeK Computer INC.", "P/I-P65UP5", "REV 2.X"), nullptr},
	{nullptr, "Compaq Proliant 8500", SYS3("Compaq", "ProLiant", "8500"), nullptr},
	{nullptr, "Compaq Proliant DL760", SYS3("Compaq", "ProLiant", "DL760"), nullptr},
	{nullptr, "OQO Model 01", SYS3("OQO", "ZEPTO", "00"), nullptr},
	{nullptr, "ULI EV4873", SYS3("ULI", "EV4873", "5a"), nullptr},
	{nullptr, "Microsoft Virtual Machine", SYS3("Microsoft Corporation", "Virtual Machine", "VS2005R2"), nullptr},
	{nullptr, "Medion MAM 2070", SYS3("Notebook", "MAM 2070", "5a"), nullptr},
	{nullptr, "Blue FB5601", SYS3("blue", "FB5601", "M606"), nullptr},
	{},
};

// The match strings decide, not the label: one P7010 entry is recognised by a product name made of
// zeros.
const struct dmi_system_id i8042_dmi_nomux_table[] = {
	{nullptr, "Fujitsu Lifebook P7010/P7010D", SYS2("FUJITSU", "P7010"), nullptr},
	{nullptr, "Fujitsu Lifebook P7010", SYS2("FUJITSU SIEMENS", "0000000000"), nullptr},
	{nullptr, "Fujitsu Lifebook P5020D", SYS2("FUJITSU", "LifeBook P Series"), nullptr},
	{nullptr, "Fujitsu Lifebook S2000", SYS2("FUJITSU", "LifeBook S Series"), nullptr},
	{nullptr, "Fujitsu Lifebook S6230", SYS2("FUJITSU", "LifeBook S6230"), nullptr},
	{nullptr, "Fujitsu T70H", SYS2("FUJITSU", "FMVLT70H"), nullptr},
	{nullptr, "Fujitsu-Siemens Lifebook T3010", SYS2("FUJITSU SIEMENS", "LIFEBOOK T3010"), nullptr},
	{nullptr, "Fujitsu-Siemens Lifebook E4010", SYS2("FUJITSU SIEMENS", "LIFEBOOK E4010"), nullptr},
	{nullptr, "Fujitsu-Siemens Amilo Pro 2010", SYS2("FUJITSU SIEMENS", "AMILO Pro V2010"), nullptr},
	{nullptr, "Fujitsu-Siemens Amilo Pro 2030", SYS2("FUJITSU SIEMENS", "AMILO PRO V2030"), nullptr},
	{nullptr, "Panasonic CF-29", SYS2("Matsushita", "CF-29"), nullptr},
	{nullptr, "HP Pavilion DV4017EA", SYS2("Hewlett-Packard", "Pavilion dv4000 (EA032EA#ABF)"), nullptr},
	{nullptr,
	 "HP Pavilion ZT1000",
	 SYS3("Hewlett-Packard", "HP Pavilion Notebook PC", "HP Pavilion Notebook ZT1000"),
	 nullptr},
	{nullptr, "HP Pavilion DV4270ca", SYS2("Hewlett-Packard", "Pavilion dv4000 (EH476UA#ABL)"), nullptr},
	{nullptr, "Toshiba P10", SYS2("TOSHIBA", "Satellite P10"), nullptr},
	{nullptr, "Toshiba Equium A110", SYS2("TOSHIBA", "EQUIUM A110"), nullptr},
	{nullptr, "Alienware Sentia", SYS2("ALIENWARE", "Sentia"), nullptr},
	{nullptr, "Sharp Actius MM20", SYS2("SHARP", "PC-MM20 Series"), nullptr},
	{nullptr, "Sony Vaio FS-115b", SYS2("Sony Corporation", "VGN-FS115B"), nullptr},
	{nullptr, "Amoi M636/A737", SYS2("Amoi Electronics CO.,LTD.", "M636/A737 platform"), nullptr},
	{nullptr, "Lenovo 3000 n100", SYS2("LENOVO", "076804U"), nullptr},
	{nullptr, "Acer Aspire 1360", SYS2("Acer", "Aspire 1360"), nullptr},
	{nullptr, "Gericom Bellagio", SYS2("Gericom", "N34AS6"), nullptr},
	{nullptr, "IBM 2656", SYS2("IBM", "2656"), nullptr},
	{nullptr, "Dell XPS M1530", SYS2("Dell Inc.", "XPS M1530"), nullptr},
	{nullptr, "Compal HEL80I", SYS2("COMPAL", "HEL80I"), nullptr},
	{},
};

const struct dmi_system_id i8042_dmi_dritek_table[] = {
	{nullptr, "Acer Aspire 5630", SYS2("Acer", "Aspire 5630"), nullptr},
	{nullptr, "Acer Aspire 5650", SYS2("Acer", "Aspire 5650"), nullptr},
	{nullptr, "Acer Aspire 5680", SYS2("Acer", "Aspire 5680"), nullptr},
	{nullptr, "Acer Aspire 5720", SYS2("Acer", "Aspire 5720"), nullptr},
	{nullptr, "Acer Aspire 9110", SYS2("Acer", "Aspire 9110"), nullptr},
	{nullptr, "Acer TravelMate 660", SYS2("Acer", "TravelMate 660"), nullptr},
	{nullptr, "Acer TravelMate 2490", SYS2("Acer", "TravelMate 2490"), nullptr},
	{nullptr, "Acer TravelMate 4280", SYS2("Acer", "TravelMate 4280"), nullptr},
	{},
};

// Clearing the flags makes a second call do nothing. That happens when i8042_pnp_init finds no
// device and unregisters, and i8042_init later fails and calls i8042_pnp_exit.
void i8042_pnp_unregister()
{
	if (i8042_pnp_kbd_registered)
		pnp_unregister_driver(&i8042_pnp_kbd_driver);
	if (i8042_pnp_aux_registered)
		pnp_unregister_driver(&i8042_pnp_aux_driver);
	i8042_pnp_kbd_registered = i8042_pnp_aux_registered = false;
}

// Decimal text of a line, empty when the device was not found.
void i8042_irq_text(char *buf, size_t len, const i8042_pnp_found &f)
{
	buf[0] = 0;
	if (f.count)
		snprintf(buf, len, "%d", f.irq);
}

void i8042_pnp_fix_register(unsigned long *reg, unsigned long def, const char *what, bool *suspect)
{
	// True when the two addresses differ in their low four bits at most. With a default of 0x60, a
	// reported 0x62 is in the same block but wrong, so it is replaced; 0x300 lies elsewhere and is
	// accepted as a relocated controller. Zero is always replaced.
	bool same_block = !((*reg ^ def) & ~0xful);
	if (*reg && (!same_block || *reg == def))
		return;
	printk(KERN_WARNING "PNP: PS/2 controller has invalid %s port %#lx; using default %#lx\n", what, *reg, def);
	*reg = def;
	*suspect = true;
}

// The i8042_* globals still hold the defaults here and are overwritten only at the end, so they
// serve as fallbacks until then. Each correction sets suspect, which affects how a missing aux
// line is read.
void i8042_pnp_adopt()
{
	bool suspect = false;
	i8042_pnp_fix_register(&i8042_pnp_data_reg, i8042_data_reg, "data", &suspect);
	i8042_pnp_fix_register(&i8042_pnp_command_reg, i8042_command_reg, "command", &suspect);
	if (!i8042_nokbd && !i8042_pnp_kbd.irq) {
		printk(KERN_WARNING "PNP: PS/2 controller doesn't have KBD irq; using default %d\n", i8042_kbd_irq);
		i8042_pnp_kbd.irq = i8042_kbd_irq;
		suspect = true;
	}
	if (!i8042_noaux && !i8042_pnp_aux.irq) {
		// A missing aux line is believed only if the ports and the keyboard line were all reported
		// properly; then the aux port is turned off. If anything had to be corrected, or no
		// keyboard line is known, the firmware's silence proves little and the default line is
		// used.
		if (!suspect && i8042_pnp_kbd.irq) {
			printk(KERN_WARNING "PNP: PS/2 appears to have AUX port disabled, "
					    "if this is incorrect please boot with i8042.nopnp\n");
			i8042_noaux = 1;
		} else {
			printk(KERN_WARNING "PNP: PS/2 controller doesn't have AUX irq; using default %d\n",
			       i8042_aux_irq);
			i8042_pnp_aux.irq = i8042_aux_irq;
		}
	}
	i8042_data_reg = i8042_pnp_data_reg;
	i8042_command_reg = i8042_pnp_command_reg;
	i8042_kbd_irq = i8042_pnp_kbd.irq;
	i8042_aux_irq = i8042_pnp_aux.irq;
}

} // namespace

int i8042_pnp_init()
{
	if (dmi_check_system(i8042_dmi_nopnp_table))
		i8042_nopnp = 1;
	if (i8042_nopnp) {
		printk(KERN_INFO "i8042: PNP detection disabled\n");
		return 0;
	}
	// Must be reset before registering, since the probes fill these in and count is tested right
	// after.
	i8042_pnp_kbd = {};
	i8042_pnp_aux = {};
	i8042_pnp_data_reg = i8042_pnp_command_reg = 0;
	i8042_pnp_kbd_registered = pnp_register_driver(&i8042_pnp_kbd_driver) == 0;
	i8042_pnp_aux_registered = pnp_register_driver(&i8042_pnp_aux_driver) == 0;
	// One device of either kind is enough to go on. With none, the default ports and lines stay in
	// force and 0 is returned, so initialisation continues.
	if (!i8042_pnp_kbd.count && !i8042_pnp_aux.count) {
		i8042_pnp_unregister();
		printk(KERN_INFO "PNP: No PS/2 controller found. Probing ports directly.\n");
		return 0;
	}
	// Room for three digits and the terminator. These texts go to the log only; the lines adopted
	// come from the numeric fields.
	char kbd_irq[4], aux_irq[4];
	i8042_irq_text(kbd_irq, sizeof(kbd_irq), i8042_pnp_kbd);
	i8042_irq_text(aux_irq, sizeof(aux_irq), i8042_pnp_aux);
	bool both = i8042_pnp_kbd.count && i8042_pnp_aux.count;
	printk(KERN_INFO "PNP: PS/2 Controller [%s%s%s] at %#lx,%#lx irq %s%s%s\n", i8042_pnp_kbd.name,
	       both ? "," : "", i8042_pnp_aux.name, i8042_pnp_data_reg, i8042_pnp_command_reg, kbd_irq,
	       both ? "," : "", aux_irq);
	i8042_pnp_adopt();
	return 0;
}

void i8042_pnp_exit() { i8042_pnp_unregister(); }

// Options are only ever switched on here, so one already set by the user stays set whether or not
// a table matches.
void i8042_apply_quirks()
{
	if (dmi_check_system(i8042_dmi_noloop_table))
		i8042_noloop = 1;
	if (dmi_check_system(i8042_dmi_nomux_table))
		i8042_nomux = 1;
	if (dmi_check_system(i8042_dmi_dritek_table))
		i8042_dritek = 1;
}

namespace {

struct platform_driver i8042_driver = {
	.probe = i8042_probe,
	.remove = i8042_remove,
	.shutdown = i8042_shutdown,
	.suspend = i8042_suspend,
	.resume = i8042_resume,
	.driver = {.name = "i8042"},
};

int __init i8042_init(void)
{
	i8042_start_time = jiffies;
	// Needed before i8042_pnp_init, which falls back on these lines or leaves them untouched when
	// discovery is off or finds nothing.
	i8042_kbd_irq = 1;
	i8042_aux_irq = 12;
	int err = i8042_pnp_init();
	if (err)
		return err;
	i8042_apply_quirks();
	err = i8042_controller_check();
	if (err)
		goto err_platform_exit;
	// The driver goes first, so that it is there to bind when platform_device_add adds the device
	// of the same name.
	err = platform_driver_register(&i8042_driver);
	if (err)
		goto err_platform_exit;
	i8042_platform_device = platform_device_alloc("i8042", -1);
	if (!i8042_platform_device) {
		err = -ENOMEM;
		goto err_unregister_driver;
	}
	err = platform_device_add(i8042_platform_device);
	if (err)
		goto err_free_device;
	// Installed last, once nothing can fail any more, so the error paths have no hook to take
	// back.
	panic_blink = i8042_panic_blink;
	return 0;
// The labels undo the steps in reverse and fall through. A device that was allocated but not added
// is released with a put, and the shared pointer is cleared so that it doesn't dangle.
err_free_device:
	platform_device_put(i8042_platform_device);
	i8042_platform_device = nullptr;
err_unregister_driver:
	platform_driver_unregister(&i8042_driver);
err_platform_exit:
	i8042_pnp_exit();
	return err;
}

} // namespace

device_initcall(i8042_init);
