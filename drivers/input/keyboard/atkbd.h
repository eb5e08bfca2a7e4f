#pragma once
// The AT keyboard driver's record and tables, shared with its tests.
//
// Table index of a scan code: set 3: the code, plus 0x100 after 0xe0;
// set 2 and translated: 0x00-0x7f stay, 0x80-0xff go to 0x100-0x17f, and
// 0x80 is added after 0xe0 (and for the last byte of an 0xe1 sequence).
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/mutex.h>
#include <quarn/ps2.h>
#include <quarn/workqueue.h>

#define ATKBD_KEYMAP_SIZE 512

struct input_dev;
struct serio;

struct atkbd_table {
	u16 keycode[ATKBD_KEYMAP_SIZE];
};

extern const atkbd_table atkbd_set2_keycode;
extern const atkbd_table atkbd_set3_keycode;
extern const unsigned char atkbd_unxlate_table[128];

struct atkbd {
	struct ps2dev ps2dev;
	struct input_dev *dev;
	char name[64];
	char phys[32];
	u16 id;
	u16 keycode[ATKBD_KEYMAP_SIZE];
	unsigned long force_release[ATKBD_KEYMAP_SIZE / 64];
	unsigned char set;
	bool translated, extra, write, softrepeat, softraw, scroll;
	bool enabled; // under the port's lock
	unsigned char emul;
	bool release;
	unsigned long xl_bit;
	int last;
	unsigned long time;
	unsigned long err_count;

	struct delayed_work event_work;
	unsigned long event_jiffies;
	struct mutex event_mutex;
	unsigned long event_mask;
};

// Module parameters ("atkbd.").
extern int atkbd_set, atkbd_reset, atkbd_softrepeat, atkbd_softraw, atkbd_scroll, atkbd_extra;

// The serio driver, for tests that bind it to a fake port.
extern struct serio_driver atkbd_drv;
// Chooses the machine fixup from the DMI identity, as start-up does.
void atkbd_choose_fixup(void);
// Unbinds every keyboard and drops the driver.
void atkbd_exit(void);
