// The 8250 driver's Plug and Play front end: serial ports and modems a
// PnP protocol describes, by identifier; a device of unknown identity
// passes when its name says modem and it can sit at a legacy COM address.
#include <quarn/serial_core.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/pnp.h>
#include <quarn/serial.h>
#include <quarn/string.h>

namespace {

#define UNKNOWN_DEV 0x3000

const struct pnp_device_id serial_pnp_ids[] = {
	{"AAC000F", 0}, {"ADC0001", 0}, {"ADC0002", 0}, {"AEI0250", 0}, {"AEI1240", 0}, {"AKY1021", 0},
	{"AZT4001", 0}, {"BDP3336", 0}, {"BRI0A49", 0}, {"BRI1400", 0}, {"BRI3400", 0}, {"BRI0A49", 0},
	{"BDP3336", 0}, {"CPI4050", 0}, {"CTL3001", 0}, {"CTL3011", 0}, {"DAV0336", 0}, {"DMB1032", 0},
	{"DMB2001", 0}, {"ETT0002", 0}, {"FUJ0202", 0}, {"FUJ0205", 0}, {"FUJ0206", 0}, {"FUJ0209", 0},
	{"GVC000F", 0}, {"GVC0303", 0}, {"HAY0001", 0}, {"HAY000C", 0}, {"HAY000D", 0}, {"HAY5670", 0},
	{"HAY5674", 0}, {"HAY5675", 0}, {"HAYF000", 0}, {"HAYF001", 0}, {"IBM0033", 0}, {"IXDC801", 0},
	{"IXDC901", 0}, {"IXDD801", 0}, {"IXDD901", 0}, {"IXDF401", 0}, {"IXDF801", 0}, {"IXDF901", 0},
	{"KOR4522", 0}, {"KORF661", 0}, {"LAS4040", 0}, {"LAS4540", 0}, {"LAS5440", 0}, {"MNP0281", 0},
	{"MNP0336", 0}, {"MNP0339", 0}, {"MNP0342", 0}, {"MNP0500", 0}, {"MNP0501", 0}, {"MNP0502", 0},
	{"MOT1105", 0}, {"MOT1111", 0}, {"MOT1114", 0}, {"MOT1115", 0}, {"MOT1190", 0}, {"MOT1501", 0},
	{"MOT1502", 0}, {"MOT1505", 0}, {"MOT1509", 0}, {"MOT150A", 0}, {"MOT150F", 0}, {"MOT1510", 0},
	{"MOT1550", 0}, {"MOT1560", 0}, {"MOT1580", 0}, {"MOT15B0", 0}, {"MOT15F0", 0}, {"MVX00A1", 0},
	{"MVX00F2", 0}, {"nEC8241", 0}, {"PMC2430", 0}, {"PNP0500", 0}, {"PNP0501", 0}, {"PNPC000", 0},
	{"PNPC001", 0}, {"PNPC031", 0}, {"PNPC032", 0}, {"PNPC100", 0}, {"PNPC101", 0}, {"PNPC102", 0},
	{"PNPC103", 0}, {"PNPC104", 0}, {"PNPC105", 0}, {"PNPC106", 0}, {"PNPC107", 0}, {"PNPC108", 0},
	{"PNPC109", 0}, {"PNPC10A", 0}, {"PNPC10B", 0}, {"PNPC10C", 0}, {"PNPC10D", 0}, {"PNPC10E", 0},
	{"PNPC10F", 0}, {"PNP2000", 0}, {"ROK0030", 0}, {"ROK0100", 0}, {"ROK4120", 0}, {"ROK4920", 0},
	{"RSS00A0", 0}, {"RSS0262", 0}, {"RSS0250", 0}, {"SUP1310", 0}, {"SUP1421", 0}, {"SUP1590", 0},
	{"SUP1620", 0}, {"SUP1760", 0}, {"SUP2171", 0}, {"TEX0011", 0}, {"UAC000F", 0}, {"USR0000", 0},
	{"USR0002", 0}, {"USR0004", 0}, {"USR0006", 0}, {"USR0007", 0}, {"USR0009", 0}, {"USR2002", 0},
	{"USR2070", 0}, {"USR2080", 0}, {"USR3031", 0}, {"USR3050", 0}, {"USR3070", 0}, {"USR3080", 0},
	{"USR3090", 0}, {"USR9100", 0}, {"USR9160", 0}, {"USR9170", 0}, {"USR9180", 0}, {"USR9190", 0},
	{"WACF004", 0}, {"WACF005", 0}, {"WACF006", 0}, {"WACF007", 0}, {"WACF008", 0}, {"FPI2002", 0},
	{"FUJ02B2", 0}, {"FUJ02B3", 0}, {"FUJ02B4", 0}, {"FUJ02B6", 0}, {"FUJ02B7", 0}, {"FUJ02B8", 0},
	{"FUJ02B9", 0}, {"FUJ02BC", 0}, {"FUJ02E5", 0}, {"FUJ02E6", 0}, {"LTS0001", 0}, {"WCI0003", 0},
	{"PNPCXXX", UNKNOWN_DEV}, {"PNPDXXX", UNKNOWN_DEV},
	{"", 0},
};
static_assert(sizeof(serial_pnp_ids) / sizeof(serial_pnp_ids[0]) == 153);

constexpr const char *modem_names[] = {
	"MODEM", "Modem", "modem", "FAX", "Fax", "fax", "56K", "56k", "K56", "33.6", "28.8", "14.4",
	"33,600", "28,800", "14,400", "33.600", "28.800", "14.400", "33600", "28800", "14400", "V.90", "V.34", "V.32",
};

bool check_name(const char *name)
{
	for (const char *m : modem_names)
		if (strstr(name, m))
			return true;
	return false;
}

bool check_resources(struct pnp_dev *dev)
{
	static constexpr u64 base[] = {0x2f8, 0x3f8, 0x2e8, 0x3e8};
	for (u64 b : base)
		if (pnp_possible_config(dev, b, 8, IORESOURCE_IO))
			return true;
	return false;
}

int serial_pnp_guess_board(struct pnp_dev *dev)
{
	if (!check_name(dev->name) && !(dev->card && check_name(dev->card->name)))
		return -ENODEV;
	return check_resources(dev) ? 0 : -ENODEV;
}

struct resource *valid_resource(struct pnp_dev *dev, unsigned long type)
{
	struct resource *r = pnp_get_resource(dev, type, 0);
	return r && !(r->flags & IORESOURCE_DISABLED) ? r : nullptr;
}

long stored_line(struct pnp_dev *dev) { return (long)dev_get_drvdata(&dev->dev) - 1; }

} // namespace

extern "C" int serial_pnp_probe(struct pnp_dev *dev, const struct pnp_device_id *dev_id)
{
	if (dev_id->driver_data & UNKNOWN_DEV)
		if (int ret = serial_pnp_guess_board(dev); ret < 0)
			return ret;
	struct uart_port port = {};
	struct resource *irq = valid_resource(dev, IORESOURCE_IRQ);
	if (irq)
		port.irq = (unsigned int)irq->start;
	if (struct resource *io = valid_resource(dev, IORESOURCE_IO)) {
		port.iobase = io->start;
		port.iotype = UPIO_PORT;
	} else if (struct resource *mem = valid_resource(dev, IORESOURCE_MEM)) {
		port.mapbase = mem->start;
		port.iotype = UPIO_MEM;
		port.flags = UPF_IOREMAP;
	} else {
		return -ENODEV;
	}
	port.flags |= UPF_SKIP_TEST | UPF_BOOT_AUTOCONF;
	if (irq && (irq->flags & IORESOURCE_IRQ_SHAREABLE))
		port.flags |= UPF_SHARE_IRQ;
	port.uartclk = 1843200;
	port.dev = &dev->dev;
	int line = serial8250_register_port(&port);
	if (line < 0)
		return -ENODEV;
	dev_set_drvdata(&dev->dev, (void *)(long)(line + 1));
	return 0;
}

extern "C" void serial_pnp_remove(struct pnp_dev *dev)
{
	long line = stored_line(dev);
	dev_set_drvdata(&dev->dev, nullptr);
	if (line >= 0)
		serial8250_unregister_port((int)line);
}

extern "C" int serial_pnp_suspend(struct pnp_dev *dev, pm_message_t state)
{
	long line = stored_line(dev);
	if (line < 0)
		return -ENODEV;
	serial8250_suspend_port((int)line);
	return 0;
}

extern "C" int serial_pnp_resume(struct pnp_dev *dev)
{
	long line = stored_line(dev);
	if (line < 0)
		return -ENODEV;
	serial8250_resume_port((int)line);
	return 0;
}

static struct pnp_driver serial_pnp_driver = {
	.name = "serial",
	.id_table = serial_pnp_ids,
	.probe = serial_pnp_probe,
	.remove = serial_pnp_remove,
	.suspend = serial_pnp_suspend,
	.resume = serial_pnp_resume,
};

static int __init serial8250_pnp_init(void) { return pnp_register_driver(&serial_pnp_driver); }
device_initcall(serial8250_pnp_init);

// Built into the image the driver is never unloaded; this is what an
// unload would run.
[[maybe_unused]] static void serial8250_pnp_exit(void) { pnp_unregister_driver(&serial_pnp_driver); }
