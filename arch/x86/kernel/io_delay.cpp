// The delay between two slow port accesses: a write to an unused port by
// default, another port on boards where port 0x80 is taken.
#include <quarn/delay.h>
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/timer.h>

// Spends a short, selectable pause between slow port accesses. One variable holds the method in
// use, and native_io_delay switches on it at every call. Two boot-time paths set it: the io_delay=
// option, which also raises an override flag, and a board table that is consulted only while that
// flag is clear.
enum io_delay_kind { IO_DELAY_0X80, IO_DELAY_0XED, IO_DELAY_UDELAY, IO_DELAY_NONE };

int io_delay_kind = IO_DELAY_0X80;
static int io_delay_override;

void native_io_delay(void)
{
	switch (io_delay_kind) {
	case IO_DELAY_0X80:
#ifndef QUARN_HOST
		__asm__ __volatile__("outb %al, $0x80");
#endif
		break;
	case IO_DELAY_0XED:
#ifndef QUARN_HOST
		__asm__ __volatile__("outb %al, $0xed");
#endif
		break;
	case IO_DELAY_UDELAY:
		udelay(2);
		break;
	// IO_DELAY_NONE lands here and returns at once.
	default:
		break;
	}
}
EXPORT_SYMBOL(native_io_delay);

static int __init use_0xed_port(const struct dmi_system_id *id)
{
	// Only the default is replaced, so a second matching entry changes nothing and prints nothing.
	if (io_delay_kind == IO_DELAY_0X80) {
		printk(KERN_NOTICE "%s: using 0xed I/O delay port\n", id->ident);
		io_delay_kind = IO_DELAY_0XED;
	}
	return 0;
}

#define QUANTA_BOARD(name, board) \
	{.callback = use_0xed_port, \
	 .ident = (name), \
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, (board))}}

// Boards whose port 0x80 is used by the firmware.
static const struct dmi_system_id io_delay_0xed_boards[] = {
	QUANTA_BOARD("Compaq Presario V6000", "30B7"),
	QUANTA_BOARD("HP Pavilion dv9000z", "30B9"),
	QUANTA_BOARD("HP Pavilion dv6000", "30B8"),
	QUANTA_BOARD("HP Pavilion tx1000", "30BF"),
	QUANTA_BOARD("Presario F700", "30D3"),
	{},
};

extern "C" void __init io_delay_quirks(void)
{
	// The flag is needed because io_delay=0x80 leaves the kind at its default value; without it, a
	// listed board would still be moved to 0xed.
	if (!io_delay_override)
		(void)dmi_check_system(io_delay_0xed_boards);
}

static int __init io_delay_param(char *s)
{
	// The order must follow the enum, since the index found is stored as the kind: "udelay" is
	// index 2, IO_DELAY_UDELAY.
	static const char *const kinds[] = {"0x80", "0xed", "udelay", "none"};
	if (!s)
		return -EINVAL;
	for (int k = 0; k < 4; k++) {
		if (!strcmp(s, kinds[k])) {
			io_delay_kind = k;
			io_delay_override = 1;
			return 0;
		}
	}
	return -EINVAL;
}
early_param("io_delay", io_delay_param);
