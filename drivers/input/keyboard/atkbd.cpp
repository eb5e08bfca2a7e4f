// The AT and PS/2 keyboard: identified and configured over the PS/2
// command protocol, its scan-code bytes (set 2, set 2 translated to set 1
// by the controller, or set 3) decoded into key events. LED and repeat
// changes from the input core are deferred to a work item, since the
// commands sleep.
#include "atkbd.h"
#include <quarn/bitops.h>
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/input.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/serio.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "atkbd."

// All but reset are copied into each keyboard at connect and can then be changed there through its
// sysfs files; reset is read at each probe, so at reconnects too.
int atkbd_set = 2, atkbd_reset, atkbd_softrepeat, atkbd_softraw = 1, atkbd_scroll, atkbd_extra;
module_param_named(set, atkbd_set, int, 0);
module_param_named(reset, atkbd_reset, bool, 0);
module_param_named(softrepeat, atkbd_softrepeat, bool, 0);
module_param_named(softraw, atkbd_softraw, bool, 0);
module_param_named(scroll, atkbd_scroll, bool, 0);
module_param_named(extra, atkbd_extra, bool, 0);

extern const struct attribute_group atkbd_attribute_group;

namespace {

// Command words for ps2_command: the low byte is the command, the next nibble the count of answer
// bytes, the top nibble the count of parameters. 0x10ed sends ED with one parameter; 0x02f2 sends
// F2 and reads two bytes back, so param must have room for two.
constexpr int ATKBD_CMD_SETLEDS = 0x10ed;
constexpr int ATKBD_CMD_EX_SETLEDS = 0x20eb;
constexpr int ATKBD_CMD_SETREP = 0x10f3;
constexpr int ATKBD_CMD_ENABLE = 0x00f4;
constexpr int ATKBD_CMD_RESET_BAT = 0x02ff;
constexpr int ATKBD_CMD_GETID = 0x02f2;
constexpr int ATKBD_CMD_SSCANSET = 0x10f0;
constexpr int ATKBD_CMD_GSCANSET = 0x11f0;
constexpr int ATKBD_CMD_OK_GETID = 0x02e8;
constexpr int ATKBD_CMD_EX_ENABLE = 0x10ea;
constexpr int ATKBD_CMD_SETALL_MBR = 0x00fa;

constexpr unsigned char ATKBD_RET_BAT = 0xaa, ATKBD_RET_EMUL0 = 0xe0, ATKBD_RET_EMUL1 = 0xe1,
			ATKBD_RET_RELEASE = 0xf0, ATKBD_RET_ACK = 0xfa, ATKBD_RET_NAK = 0xfe, ATKBD_RET_ERR = 0xff,
			ATKBD_RET_HANJA = 0xf1, ATKBD_RET_HANGEUL = 0xf2;

// Key codes with a meaning of their own.
constexpr u16 ATKBD_KEY_UNKNOWN = 0, ATKBD_KEY_NULL = 255, ATKBD_SCR_1 = 254, ATKBD_SCR_2 = 253,
	      ATKBD_SCR_4 = 252, ATKBD_SCR_8 = 251, ATKBD_SCR_CLICK = 250, ATKBD_SCR_LEFT = 249,
	      ATKBD_SCR_RIGHT = 248;
// Table values from here up are not real keys: they are kept out of keybit and pick a case of
// their own in atkbd_decode.
constexpr u16 ATKBD_SPECIAL = 248;

// Protocol bytes that a translated stream can also carry as the release of an ordinary key: 0xaa
// is 0x2a with bit 7 set. A byte's position here is its bit number in atkbd->xl_bit, so both
// functions that use the table depend on the order.
constexpr unsigned char xl_table[] = {ATKBD_RET_BAT, ATKBD_RET_ERR, ATKBD_RET_ACK,
				      ATKBD_RET_NAK, ATKBD_RET_HANJA, ATKBD_RET_HANGEUL};

struct atkbd_scroll_key {
	u16 keycode;
	u16 set2;
};
constexpr atkbd_scroll_key scroll_keys[] = {{ATKBD_SCR_1, 0xc5}, {ATKBD_SCR_2, 0x9d}, {ATKBD_SCR_4, 0xa4}, {ATKBD_SCR_8, 0x9b},
		   {ATKBD_SCR_CLICK, 0xe0}, {ATKBD_SCR_LEFT, 0xcb}, {ATKBD_SCR_RIGHT, 0xd2}};

constexpr int ATKBD_LED_EVENT_BIT = 0, ATKBD_REP_EVENT_BIT = 1;

// The machine fixup chosen at start-up: indices whose key gets a release.
const u16 *atkbd_fixup_indices;
// Zero when no machine matched, which keeps atkbd_set_keycode_table from reading the null pointer
// beside it.
size_t atkbd_fixup_count;

bool in_force_release(const struct atkbd *atkbd, unsigned int index)
{
	return test_bit(index, atkbd->force_release);
}

// Whether a translated byte's bit 7 means release (see the xl_bit rules).
bool atkbd_need_xlate(unsigned long xl_bit, unsigned char code)
{
	if (code == ATKBD_RET_EMUL0 || code == ATKBD_RET_EMUL1)
		return false;
	// A listed byte is a release only if the matching press came before: after 0x2a, 0xaa lets
	// that key go; without it, 0xaa is the self-test report.
	for (size_t i = 0; i < ARRAY_SIZE(xl_table); i++)
		if (code == xl_table[i])
			return xl_bit & (1ul << i);
	return true;
}

void atkbd_calculate_xl_bit(struct atkbd *atkbd, unsigned char code)
{
	// The mask ignores bit 7, so press and release find the same slot: 0x2a sets bit 0 of xl_bit
	// and 0xaa clears it. This must run after atkbd_need_xlate has looked at the old state, or a
	// release would wipe out the record of its own press.
	for (size_t i = 0; i < ARRAY_SIZE(xl_table); i++)
		if (!((code ^ xl_table[i]) & 0x7f)) {
			if (code & 0x80)
				atkbd->xl_bit &= ~(1ul << i);
			else
				atkbd->xl_bit |= 1ul << i;
			break;
		}
}

// In set 3 the code is the index, with 0x100 added after 0xe0. Otherwise bit 7 moves up to bit 8,
// which frees bit 7 to mark the prefix: 0x75 stays 0x75, after 0xe0 it becomes 0xf5, and 0x83
// becomes 0x103. It must be called before emul is counted down.
unsigned int atkbd_index(const struct atkbd *atkbd, unsigned int code)
{
	if (atkbd->set == 3)
		return atkbd->emul == 1 ? code | 0x100 : code;
	code = (code & 0x7f) | ((code & 0x80) << 1);
	return atkbd->emul == 1 ? code | 0x80 : code;
}

void atkbd_unknown_key(struct atkbd *atkbd, unsigned int index)
{
	printk(KERN_WARNING "atkbd: Unknown key %s (%s set %d, code %#x on %s).\n",
	       atkbd->release ? "released" : "pressed", atkbd->translated ? "translated" : "raw", atkbd->set, index,
	       atkbd->ps2dev.serio->phys);
	printk(KERN_WARNING "atkbd: Use 'setkeycodes %s%02x <keycode>' to make it known.\n",
	       index & 0x80 ? "e0" : "", index & 0x7f);
	input_sync(atkbd->dev);
}

// Picks the event value: 0 release, 1 press, 2 repeat. A press code for a key that dev->key still
// shows as down is a repeat by the keyboard. With a delay of 250 ms, the same code within 125 ms
// is passed as 1 again, a later one as 2.
void atkbd_report_key(struct atkbd *atkbd, unsigned int keycode, unsigned int index)
{
	struct input_dev *dev = atkbd->dev;
	int value;
	if (atkbd->release) {
		value = 0;
		atkbd->last = 0;
	} else if (!atkbd->softrepeat && test_bit(keycode, dev->key)) {
		// The keyboard repeats: within half the delay it is still the press.
		value = time_before(jiffies, atkbd->time) && atkbd->last == (int)index ? 1 : 2;
	} else {
		value = 1;
		atkbd->last = (int)index;
		atkbd->time = jiffies + msecs_to_jiffies((unsigned int)dev->rep[REP_DELAY]) / 2;
	}
	input_event(dev, EV_KEY, keycode, value);
	input_sync(dev);
	// A key that sends no release would stay down, so one follows the press at once. On a true
	// release value is 0 and nothing is added.
	if (value && in_force_release(atkbd, index)) {
		input_report_key(dev, keycode, 0);
		input_sync(dev);
	}
}

// Protocol bytes: true when the byte was one and is consumed.
bool atkbd_protocol_byte(struct atkbd *atkbd, struct serio *serio, unsigned int code)
{
	switch (code) {
	// A self-test report outside any command means that the keyboard was plugged in or reset and
	// has lost its settings. Decoding stays off until atkbd_reconnect has configured it again.
	case ATKBD_RET_BAT:
		atkbd->enabled = false;
		serio_reconnect(serio);
		return true;
	case ATKBD_RET_EMUL0:
		atkbd->emul = 1;
		return true;
	// Two codes follow 0xe1: atkbd_decode swallows the first while emul goes from 2 to 1, and
	// looks up the second like a code after 0xe0.
	case ATKBD_RET_EMUL1:
		atkbd->emul = 2;
		return true;
	case ATKBD_RET_RELEASE:
		// Raw sets send 0xf0 ahead of the code, so the flag must outlive this byte; atkbd_decode
		// clears it only after a complete key.
		atkbd->release = true;
		return true;
	case ATKBD_RET_ACK:
	case ATKBD_RET_NAK:
		if (printk_ratelimit())
			printk(KERN_WARNING "atkbd: Spurious %s on %s. "
					    "Some program might be trying access hardware directly.\n",
			       code == ATKBD_RET_ACK ? "ACK" : "NAK", serio->phys);
		return true;
	case ATKBD_RET_ERR:
		atkbd->err_count++;
		return true;
	}
	return false;
}

// Takes one byte at a time and keeps emul, release and xl_bit between calls. For a translated 0xe0
// 0xc8, the prefix sets emul to 1; 0xc8 then gives release and code 0x48, index 0xc8, emul drops
// to 0 and the key is reported with value 0.
void atkbd_decode(struct atkbd *atkbd, struct serio *serio, unsigned char data)
{
	struct input_dev *dev = atkbd->dev;
	unsigned int code = data;
	input_event(dev, EV_MSC, 3, code); // MSC_RAW
	if (atkbd->translated) {
		// After a prefix bit 7 is always the release mark, so the ambiguous bytes are looked up,
		// and recorded below, only outside a prefixed sequence.
		if (atkbd->emul || atkbd_need_xlate(atkbd->xl_bit, data)) {
			atkbd->release = code >> 7;
			code &= 0x7f;
		}
		if (!atkbd->emul)
			atkbd_calculate_xl_bit(atkbd, data);
	}
	if (atkbd_protocol_byte(atkbd, serio, code))
		return;
	unsigned int index = atkbd_index(atkbd, code);
	if (atkbd->emul && --atkbd->emul)
		return;
	unsigned int keycode = atkbd->keycode[index];
	if (keycode != ATKBD_KEY_NULL)
		input_event(dev, EV_MSC, 4, (int)index); // MSC_SCAN

	int click = -1, scroll = 0, hscroll = 0;
	switch (keycode) {
	case ATKBD_KEY_NULL:
		break;
	case ATKBD_KEY_UNKNOWN:
		atkbd_unknown_key(atkbd, index);
		break;
	case ATKBD_SCR_1:
		scroll = 1;
		break;
	case ATKBD_SCR_2:
		scroll = 2;
		break;
	case ATKBD_SCR_4:
		scroll = 4;
		break;
	case ATKBD_SCR_8:
		scroll = 8;
		break;
	case ATKBD_SCR_CLICK:
		click = !atkbd->release;
		break;
	case ATKBD_SCR_LEFT:
		hscroll = -1;
		break;
	case ATKBD_SCR_RIGHT:
		hscroll = 1;
		break;
	default:
		atkbd_report_key(atkbd, keycode, index);
	}
	// A wheel step comes as a press in one direction and a release in the other, so 4 with a
	// release becomes -4. An ordinary key leaves 0, which moves nothing.
	if (atkbd->release)
		scroll = -scroll;
	if (atkbd->scroll) {
		if (click != -1)
			input_report_key(dev, BTN_MIDDLE, click);
		input_report_rel(dev, REL_WHEEL, scroll);
		input_report_rel(dev, REL_HWHEEL, hscroll);
		input_sync(dev);
	}
	atkbd->release = false;
}

irqreturn_t atkbd_interrupt(struct serio *serio, unsigned char data, unsigned int)
{
	auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
	// Acknowledge and answer bytes of a running command go to the PS/2 code first, even with
	// decoding off, because connect and reconnect talk to the keyboard in that state. Only bytes
	// it does not take reach the decoder.
	if ((atkbd->ps2dev.flags & PS2_FLAG_ACK) && ps2_handle_ack(&atkbd->ps2dev, data))
		return IRQ_HANDLED;
	if ((atkbd->ps2dev.flags & PS2_FLAG_CMD) && ps2_handle_response(&atkbd->ps2dev, data))
		return IRQ_HANDLED;
	if (atkbd->enabled)
		atkbd_decode(atkbd, serio, data);
	return IRQ_HANDLED;
}

void atkbd_set_enabled(struct atkbd *atkbd, bool on)
{
	irqsave_guard g(atkbd->ps2dev.serio->lock);
	atkbd->enabled = on;
}

int atkbd_set_leds(struct atkbd *atkbd)
{
	struct input_dev *dev = atkbd->dev;
	unsigned char param[2];
	// The keyboard orders its lamps differently: num lock is bit 0 in dev->led but 0x02 in the
	// parameter, caps lock bit 1 and 0x04, scroll lock bit 2 and 0x01. Num and caps together send
	// 0x06.
	param[0] = (test_bit(2, dev->led) ? 0x01 : 0) | (test_bit(0, dev->led) ? 0x02 : 0) |
		   (test_bit(1, dev->led) ? 0x04 : 0);
	if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_SETLEDS))
		return -1;
	if (atkbd->extra) {
		param[0] = 0;
		param[1] = (test_bit(3, dev->led) ? 0x01 : 0) | (test_bit(5, dev->led) ? 0x02 : 0) |
			   (test_bit(6, dev->led) ? 0x04 : 0) | (test_bit(8, dev->led) ? 0x10 : 0) |
			   (test_bit(7, dev->led) ? 0x20 : 0);
		if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_EX_SETLEDS))
			return -1;
	}
	return 0;
}

int atkbd_set_repeat_rate(struct atkbd *atkbd)
{
	static constexpr short period[32] = {33,  37,  42,  46,  50,  54,  58,  63,  67,  75,  83,
					     92,  100, 109, 116, 125, 133, 149, 167, 182, 200, 217,
					     232, 250, 270, 303, 333, 370, 400, 435, 470, 500};
	static constexpr short delay[4] = {250, 500, 750, 1000};
	struct input_dev *dev = atkbd->dev;
	int i = 0, j = 0;
	// Rounds up to the next step and stops at the last. A period of 90 gives 92 (i = 11) and a
	// delay of 600 gives 750 (j = 2), so the parameter is 11 | 2 << 5 = 0x4b; a period of 900 ends
	// at 500.
	while (i < 31 && period[i] < dev->rep[REP_PERIOD])
		i++;
	while (j < 3 && delay[j] < dev->rep[REP_DELAY])
		j++;
	// The rounded values go back into the device, so that it shows the rate asked of the keyboard
	// and atkbd_report_key halves the matching delay.
	dev->rep[REP_PERIOD] = period[i];
	dev->rep[REP_DELAY] = delay[j];
	unsigned char param = (unsigned char)(i | (j << 5));
	return ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETREP);
}

void atkbd_event_work(struct work_struct *work)
{
	struct atkbd *atkbd = container_of(work, struct atkbd, event_work.work);
	mutex_guard g(atkbd->event_mutex);
	// The bit is cleared before the LED state is read, so a change made while the command runs
	// sets it again and gets another run.
	if (test_and_clear_bit(ATKBD_LED_EVENT_BIT, &atkbd->event_mask))
		(void)atkbd_set_leds(atkbd);
	if (test_and_clear_bit(ATKBD_REP_EVENT_BIT, &atkbd->event_mask))
		(void)atkbd_set_repeat_rate(atkbd);
}

void atkbd_schedule_event_work(struct atkbd *atkbd, int event_bit)
{
	// The first change after a quiet spell goes out at once; those that follow within 50 ms wait
	// and are merged, since the bits tell only which kind changed and the work reads the newest
	// state.
	unsigned long delay = msecs_to_jiffies(50);
	if (time_after(jiffies, atkbd->event_jiffies + delay))
		delay = 0;
	atkbd->event_jiffies = jiffies;
	set_bit((unsigned long)event_bit, &atkbd->event_mask);
	schedule_delayed_work(&atkbd->event_work, delay);
}

// From the input core with the device's event lock held: only queue.
int atkbd_event(struct input_dev *dev, unsigned int type, unsigned int, int)
{
	auto *atkbd = static_cast<struct atkbd *>(input_get_drvdata(dev));
	if (!atkbd->write)
		return -1;
	switch (type) {
	case EV_LED:
		atkbd_schedule_event_work(atkbd, ATKBD_LED_EVENT_BIT);
		return 0;
	case EV_REP:
		if (!atkbd->softrepeat)
			atkbd_schedule_event_work(atkbd, ATKBD_REP_EVENT_BIT);
		return 0;
	}
	return -1;
}

int atkbd_probe(struct atkbd *atkbd)
{
	struct ps2dev *ps2dev = &atkbd->ps2dev;
	unsigned char param[2];
	if (atkbd_reset && ps2_command(ps2dev, nullptr, ATKBD_CMD_RESET_BAT))
		printk(KERN_WARNING "atkbd: keyboard reset failed on %s\n", ps2dev->serio->phys);
	param[0] = param[1] = 0xa5;
	if (ps2_command(ps2dev, param, ATKBD_CMD_GETID)) {
		// Some keyboards answer no get-id but take LED commands.
		param[0] = 0;
		if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
			return -1;
		atkbd->id = 0xabba;
		return 0;
	}
	if (!ps2_is_keyboard_id(param[0]))
		return -1;
	atkbd->id = (u16)((param[0] << 8) | param[1]);
	if (atkbd->id == 0xaca1 && atkbd->translated) {
		printk(KERN_ERR "atkbd: NCD terminal keyboards are only supported on non-translating\n");
		printk(KERN_ERR "atkbd: controllers. Use i8042.direct=1 to disable translation.\n");
		return -1;
	}
	return 0;
}

// Returns the set to decode by, which need not be the one asked for, so callers must store or
// compare the result. It also decides atkbd->extra anew and may replace the id.
int atkbd_select_set(struct atkbd *atkbd, int target_set, int allow_extra)
{
	struct ps2dev *ps2dev = &atkbd->ps2dev;
	unsigned char param[2];
	atkbd->extra = false;
	// The controller translates from set 2, so no other set can be chosen here, and extra stays
	// off.
	if (atkbd->translated)
		return 2;
	if (atkbd->id == 0xaca1) {
		param[0] = 3;
		(void)ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET);
		return 3;
	}
	if (allow_extra) {
		param[0] = 0x71;
		if (!ps2_command(ps2dev, param, ATKBD_CMD_EX_ENABLE)) {
			atkbd->extra = true;
			return 2;
		}
	}
	if (target_set != 3)
		return 2;
	// A keyboard that answers this command stays in set 2 even if 3 was asked for, and the answer
	// becomes its id.
	if (!ps2_command(ps2dev, param, ATKBD_CMD_OK_GETID)) {
		atkbd->id = (u16)(param[0] << 8 | param[1]);
		return 2;
	}
	param[0] = 3;
	if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET))
		return 2;
	param[0] = 0;
	if (ps2_command(ps2dev, param, ATKBD_CMD_GSCANSET))
		return 2;
	if (param[0] != 3) {
		param[0] = 2;
		if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET))
			return 2;
	}
	(void)ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MBR);
	return 3;
}

// Turns the LEDs off and sets the fastest repeat: parameter 0 picks the first entries of the
// tables in atkbd_set_repeat_rate, 33 ms and 250 ms, the values atkbd_set_device_attrs stores in
// rep. Enabling comes last, with the settings in place.
int atkbd_activate(struct atkbd *atkbd)
{
	struct ps2dev *ps2dev = &atkbd->ps2dev;
	unsigned char param = 0;
	if (ps2_command(ps2dev, &param, ATKBD_CMD_SETLEDS))
		return -1;
	param = 0;
	if (ps2_command(ps2dev, &param, ATKBD_CMD_SETREP))
		return -1;
	if (ps2_command(ps2dev, nullptr, ATKBD_CMD_ENABLE)) {
		printk(KERN_ERR "atkbd: Failed to enable keyboard on %s\n", ps2dev->serio->phys);
		return -1;
	}
	return 0;
}

// Set by the reboot chain, which runs before the devices shut down.
bool atkbd_system_going_down;

int atkbd_reboot_event(struct notifier_block *, unsigned long, void *)
{
	WRITE_ONCE(atkbd_system_going_down, true);
	return NOTIFY_DONE;
}

struct notifier_block atkbd_reboot_nb = {.notifier_call = atkbd_reboot_event};

// Before suspend and shutdown. The reset is skipped once the system is
// going down: other processors may be stopped with the keyboard's
// interrupt routed to them and the tick gone, so its answer might never
// be seen and the wait would not end.
void atkbd_cleanup(struct serio *serio)
{
	auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
	// Decoding goes off first, or a stray self-test byte from the reset could be taken for a
	// replug and start a reconnect.
	atkbd_set_enabled(atkbd, false);
	if (!READ_ONCE(atkbd_system_going_down))
		(void)ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_RESET_BAT);
}

void atkbd_set_keycode_table(struct atkbd *atkbd)
{
	// The table is rebuilt from nothing: earlier edits of single codes are lost, and no
	// force_release bit of the former set survives.
	memset(atkbd->keycode, 0, sizeof(atkbd->keycode));
	memset(atkbd->force_release, 0, sizeof(atkbd->force_release));
	if (atkbd->translated) {
		// The controller has turned set 2 codes into set 1. The unxlate table leads from code i
		// back to the set 2 code, whose keycode is then filed under i; the upper half does the
		// same for codes after 0xe0.
		for (unsigned int i = 0; i < 128; i++) {
			unsigned int scancode = atkbd_unxlate_table[i];
			atkbd->keycode[i] = atkbd_set2_keycode.keycode[scancode];
			atkbd->keycode[i | 0x80] = atkbd_set2_keycode.keycode[scancode | 0x80];
			if (atkbd->scroll)
				for (auto &k : scroll_keys)
					if ((scancode | 0x80) == k.set2)
						atkbd->keycode[i | 0x80] = k.keycode;
		}
	} else if (atkbd->set == 3) {
		memcpy(atkbd->keycode, atkbd_set3_keycode.keycode, sizeof(atkbd->keycode));
	} else {
		memcpy(atkbd->keycode, atkbd_set2_keycode.keycode, sizeof(atkbd->keycode));
		if (atkbd->scroll)
			for (auto &k : scroll_keys)
				atkbd->keycode[k.set2] = k.keycode;
	}
	// Hangeul and Hanja send no release.
	unsigned int hangeul = atkbd->set == 3 ? ATKBD_RET_HANGEUL : ((ATKBD_RET_HANGEUL & 0x7f) | 0x100);
	// The index that atkbd_index gives for this byte without a prefix: 0xf1 in set 3, otherwise
	// 0x71 | 0x100 = 0x171. Both entries are written after the tables are copied, or the copy
	// would overwrite them.
	unsigned int hanja = atkbd->set == 3 ? ATKBD_RET_HANJA : ((ATKBD_RET_HANJA & 0x7f) | 0x100);
	atkbd->keycode[hangeul] = 122;
	__set_bit(hangeul, atkbd->force_release);
	atkbd->keycode[hanja] = 123;
	__set_bit(hanja, atkbd->force_release);
	if (atkbd->set == 2)
		for (size_t i = 0; i < atkbd_fixup_count; i++)
			__set_bit(atkbd_fixup_indices[i], atkbd->force_release);
}

// Describes the keyboard's present shape in atkbd->dev, so set, extra, scroll and the keycode
// table must be settled before the call. name and phys point into atkbd, which must therefore
// outlive the device's use of them.
void atkbd_set_device_attrs(struct atkbd *atkbd)
{
	struct input_dev *dev = atkbd->dev;
	if (atkbd->extra)
		snprintf(atkbd->name, sizeof(atkbd->name), "AT Set 2 Extra keyboard");
	else
		snprintf(atkbd->name, sizeof(atkbd->name), "AT %s Set %d keyboard",
			 atkbd->translated ? "Translated" : "Raw", atkbd->set);
	snprintf(atkbd->phys, sizeof(atkbd->phys), "%s/input0", atkbd->ps2dev.serio->phys);
	dev->name = atkbd->name;
	dev->phys = atkbd->phys;
	dev->id.bustype = BUS_I8042;
	dev->id.vendor = 0x0001;
	dev->id.product = atkbd->translated ? 1 : atkbd->set;
	dev->id.version = atkbd->id;
	dev->event = atkbd_event;
	dev->dev.parent = &atkbd->ps2dev.serio->dev;
	input_set_drvdata(dev, atkbd);

	dev->evbit[0] = (1ul << EV_KEY) | (1ul << EV_REP) | (1ul << EV_MSC);
	if (atkbd->write) {
		dev->evbit[0] |= 1ul << EV_LED;
		dev->ledbit[0] = 0x7; // num, caps, scroll lock
	}
	if (atkbd->extra)
		dev->ledbit[0] |= (1ul << 3) | (1ul << 5) | (1ul << 6) | (1ul << 7) | (1ul << 8);
	if (!atkbd->softrepeat) {
		dev->rep[REP_DELAY] = 250;
		dev->rep[REP_PERIOD] = 33;
	}
	dev->mscbit[0] = atkbd->softraw ? (1ul << 4) : (1ul << 4) | (1ul << 3);
	if (atkbd->scroll) {
		dev->evbit[0] |= 1ul << EV_REL;
		dev->relbit[0] = (1ul << REL_WHEEL) | (1ul << REL_HWHEEL);
		__set_bit(BTN_MIDDLE, dev->keybit);
	}
	dev->keycode = atkbd->keycode;
	dev->keycodesize = sizeof(u16);
	dev->keycodemax = ATKBD_KEYMAP_SIZE;
	// Announces real keys only, leaving out 0 and the special values; the input core drops events
	// for a key that is not in keybit.
	for (unsigned int i = 0; i < ATKBD_KEYMAP_SIZE; i++)
		if (atkbd->keycode[i] && atkbd->keycode[i] < ATKBD_SPECIAL)
			__set_bit(atkbd->keycode[i], dev->keybit);
}

int atkbd_connect(struct serio *serio, struct serio_driver *drv)
{
	auto *atkbd = static_cast<struct atkbd *>(kzalloc(sizeof(struct atkbd), GFP_KERNEL));
	struct input_dev *dev = input_allocate_device();
	int err = -ENOMEM;
	if (!atkbd || !dev)
		goto fail1;
	atkbd->dev = dev;
	ps2_init(&atkbd->ps2dev, serio);
	INIT_DELAYED_WORK(&atkbd->event_work, atkbd_event_work);
	mutex_init(&atkbd->event_mutex);
	// A keyboard on a serial line matches neither case: write and translated stay false, so it is
	// not probed and is taken to be in set 2 below.
	switch (serio->id.type) {
	case SERIO_8042_XL:
		atkbd->translated = true;
		[[fallthrough]];
	case SERIO_8042:
		if (serio->write)
			atkbd->write = true;
		break;
	}
	atkbd->softraw = atkbd_softraw;
	atkbd->softrepeat = atkbd_softrepeat;
	atkbd->scroll = atkbd_scroll;
	if (atkbd->softrepeat)
		atkbd->softraw = true;
	// Must precede serio_open, since bytes can arrive once the port is open and atkbd_interrupt
	// fetches its state from here.
	serio_set_drvdata(serio, atkbd);
	err = serio_open(serio, drv);
	if (err)
		goto fail2;
	if (atkbd->write) {
		if (atkbd_probe(atkbd)) {
			err = -ENODEV;
			goto fail3;
		}
		atkbd->set = (unsigned char)atkbd_select_set(atkbd, atkbd_set, atkbd_extra);
		(void)atkbd_activate(atkbd);
	} else {
		atkbd->set = 2;
		atkbd->id = 0xab00;
	}
	atkbd_set_keycode_table(atkbd);
	atkbd_set_device_attrs(atkbd);
	err = sysfs_create_group(&serio->dev.kobj, &atkbd_attribute_group);
	if (err)
		goto fail3;
	// Only now are the keycode table and the device filled in, which atkbd_decode uses without
	// checking.
	atkbd_set_enabled(atkbd, true);
	err = input_register_device(atkbd->dev);
	if (err)
		goto fail4;
	return 0;
// The labels undo the steps in reverse, each falling through to those below, so a new step needs
// its label at the matching place.
fail4:
	atkbd_set_enabled(atkbd, false);
	sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
fail3:
	serio_close(serio);
fail2:
	serio_set_drvdata(serio, nullptr);
fail1:
	input_free_device(dev);
	kfree(atkbd);
	return err;
}

void atkbd_disconnect(struct serio *serio)
{
	auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
	atkbd_set_enabled(atkbd, false);
	cancel_delayed_work_sync(&atkbd->event_work);
	sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
	input_unregister_device(atkbd->dev);
	// The handlers' goodbyes may have queued an LED change.
	cancel_delayed_work_sync(&atkbd->event_work);
	// Closed after the last work item has ended, as that work sends its commands through this
	// port. atkbd holds the work item itself and is freed last.
	serio_close(serio);
	serio_set_drvdata(serio, nullptr);
	kfree(atkbd);
}

int atkbd_reconnect(struct serio *serio)
{
	auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
	if (!atkbd || !serio->drv) {
		printk(KERN_DEBUG "atkbd: reconnect request, but serio is disconnected, ignoring...\n");
		return -1;
	}
	atkbd_set_enabled(atkbd, false);
	if (atkbd->write) {
		// A failure from here on returns with decoding still off, so a missing or different
		// keyboard reports no keys until a later reconnect succeeds.
		if (atkbd_probe(atkbd))
			return -1;
		// The keycode table and the registered device were built for one set, so a keyboard that
		// comes back in another is refused.
		if (atkbd->set != atkbd_select_set(atkbd, atkbd->set, atkbd->extra))
			return -1;
		if (atkbd_activate(atkbd))
			return -1;
		// atkbd_activate has just reset rate and LEDs, so the state that dev kept is sent again.
		if (!atkbd->softrepeat)
			(void)atkbd_set_repeat_rate(atkbd);
		(void)atkbd_set_leds(atkbd);
	}
	atkbd_set_enabled(atkbd, true);
	return 0;
}

const struct serio_device_id atkbd_serio_ids[] = {
	{SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY},
	{SERIO_8042_XL, SERIO_ANY, SERIO_ANY, SERIO_ANY},
	{SERIO_RS232, SERIO_ANY, SERIO_ANY, SERIO_PS2SER},
	{0, 0, 0, 0},
};

} // namespace

struct serio_driver atkbd_drv = {
	.description = "AT and PS/2 keyboard driver",
	.id_table = atkbd_serio_ids,
	.interrupt = atkbd_interrupt,
	.connect = atkbd_connect,
	.reconnect = atkbd_reconnect,
	.disconnect = atkbd_disconnect,
	.cleanup = atkbd_cleanup,
	.driver = {.name = "atkbd"},
};

// sysfs controls of the bound port.
namespace {

// Runs fn with the port's driver lock held and the driver still ours.
template <class F> ssize_t atkbd_attr(struct device *dev, F fn)
{
	struct serio *serio = to_serio_port(dev);
	if (int err = mutex_lock_interruptible(&serio->drv_mutex); err)
		return err;
	ssize_t ret = -ENODEV;
	// The port may have lost its driver or got another while this call waited for the mutex; its
	// data is then not ours and fn must not run.
	if (serio->drv == &atkbd_drv)
		ret = fn(static_cast<struct atkbd *>(serio_get_drvdata(serio)));
	mutex_unlock(&serio->drv_mutex);
	return ret;
}

// A decimal number and nothing after it.
int atkbd_parse(const char *buf, size_t count, unsigned long *value)
{
	if (!count)
		return -EINVAL;
	unsigned long v = 0;
	for (size_t i = 0; i < count; i++) {
		// Anything but a digit is refused, a sign, blank or newline included. The limit is tested
		// before the next digit is added, so v ends at 10000009 at most and cannot overflow.
		if (buf[i] < '0' || buf[i] > '9' || v > 1000000)
			return -EINVAL;
		v = v * 10 + (unsigned long)(buf[i] - '0');
	}
	*value = v;
	return 0;
}

enum class atkbd_field { extra, scroll, set, softrepeat, softraw };

struct atkbd_shape {
	bool extra, scroll, softrepeat, softraw;
	unsigned char set;
};

atkbd_shape atkbd_shape_of(const struct atkbd *a) { return {a->extra, a->scroll, a->softrepeat, a->softraw, a->set}; }

// Applies one change to the record; set and extra reselect the set.
void atkbd_apply(struct atkbd *atkbd, atkbd_field field, unsigned long value, bool activate)
{
	switch (field) {
	// The other setting is passed at its present value, so changing one keeps asking for the
	// other. The set that results can still be 2 after 3 was written.
	case atkbd_field::extra:
		atkbd->set = (unsigned char)atkbd_select_set(atkbd, atkbd->set, (int)value);
		break;
	case atkbd_field::set:
		atkbd->set = (unsigned char)atkbd_select_set(atkbd, (int)value, atkbd->extra);
		break;
	case atkbd_field::scroll:
		atkbd->scroll = value;
		break;
	case atkbd_field::softrepeat:
		atkbd->softrepeat = value;
		if (atkbd->softrepeat)
			atkbd->softraw = true;
		break;
	case atkbd_field::softraw:
		atkbd->softraw = value;
		break;
	}
	if (activate && (field == atkbd_field::extra || field == atkbd_field::set))
		(void)atkbd_activate(atkbd);
	// The two soft flags do not enter into the keycode table, so it is left alone for them and
	// edits of single codes survive.
	if (field == atkbd_field::extra || field == atkbd_field::set || field == atkbd_field::scroll)
		atkbd_set_keycode_table(atkbd);
}

void atkbd_restore(struct atkbd *atkbd, const atkbd_shape &old)
{
	atkbd->scroll = old.scroll;
	atkbd->softrepeat = old.softrepeat;
	atkbd->softraw = old.softraw;
	if (atkbd->set != old.set || atkbd->extra != old.extra)
		atkbd->set = (unsigned char)atkbd_select_set(atkbd, old.set, old.extra);
	atkbd_set_keycode_table(atkbd);
}

// A change of shape is a new input device; the old one goes only once
// the new one is registered.
ssize_t atkbd_reshape(struct atkbd *atkbd, atkbd_field field, unsigned long value, size_t count)
{
	struct input_dev *old_dev = atkbd->dev;
	struct input_dev *new_dev = input_allocate_device();
	if (!new_dev)
		return -ENOMEM;
	atkbd_shape old = atkbd_shape_of(atkbd);
	// atkbd_set_device_attrs fills in whatever atkbd->dev points to, so the switch comes first.
	// The caller has turned decoding off, so no key is reported to the device before it is
	// registered.
	atkbd->dev = new_dev;
	atkbd_apply(atkbd, field, value, true);
	atkbd_set_device_attrs(atkbd);
	int err = input_register_device(new_dev);
	if (err) {
		input_free_device(new_dev);
		atkbd->dev = old_dev;
		atkbd_restore(atkbd, old);
		atkbd_set_device_attrs(atkbd);
		return err;
	}
	input_unregister_device(old_dev);
	return (ssize_t)count;
}

// Decides and applies one write; decoding is off around it.
ssize_t atkbd_store_locked(struct atkbd *atkbd, const char *buf, size_t count, atkbd_field field)
{
	if ((field == atkbd_field::extra || field == atkbd_field::set) && !atkbd->write)
		return -EIO;
	unsigned long value;
	if (atkbd_parse(buf, count, &value))
		return -EINVAL;
	atkbd_shape cur = atkbd_shape_of(atkbd);
	unsigned long now;
	switch (field) {
	case atkbd_field::set:
		if (value != 2 && value != 3)
			return -EINVAL;
		now = cur.set;
		break;
	default:
		if (value > 1)
			return -EINVAL;
		now = field == atkbd_field::extra	 ? cur.extra
		      : field == atkbd_field::scroll	 ? cur.scroll
		      : field == atkbd_field::softrepeat ? cur.softrepeat
							 : cur.softraw;
	}
	// Writing the present value again must change nothing, or each such write would replace the
	// input device and user space would see it vanish.
	if (value == now)
		return (ssize_t)count;
	return atkbd_reshape(atkbd, field, value, count);
}

ssize_t atkbd_store(struct device *dev, const char *buf, size_t count, atkbd_field field)
{
	return atkbd_attr(dev, [&](struct atkbd *atkbd) -> ssize_t {
		// Put back as found: a keyboard waiting for its reconnect stays off.
		const bool was_enabled = atkbd->enabled;
		atkbd_set_enabled(atkbd, false);
		ssize_t ret = atkbd_store_locked(atkbd, buf, count, field);
		atkbd_set_enabled(atkbd, was_enabled);
		return ret;
	});
}

// The argument is pasted into the function names, the file name, the atkbd_field value and the
// member read, so all of them must be spelled alike.
#define ATKBD_FLAG_ATTR(field)                                                                             \
	ssize_t atkbd_show_##field(struct device *dev, struct device_attribute *, char *buf)               \
	{                                                                                                  \
		return atkbd_attr(dev, [&](struct atkbd *a) -> ssize_t {                                   \
			return snprintf(buf, 4096, "%d\n", (int)a->field);                                 \
		});                                                                                        \
	}                                                                                                  \
	ssize_t atkbd_set_##field(struct device *dev, struct device_attribute *, const char *buf,          \
				  size_t count)                                                            \
	{                                                                                                  \
		return atkbd_store(dev, buf, count, atkbd_field::field);                                   \
	}                                                                                                  \
	struct device_attribute atkbd_attr_##field = __ATTR(field, 0644, atkbd_show_##field, atkbd_set_##field);

ATKBD_FLAG_ATTR(extra)
ATKBD_FLAG_ATTR(scroll)
ATKBD_FLAG_ATTR(set)
ATKBD_FLAG_ATTR(softrepeat)
ATKBD_FLAG_ATTR(softraw)

ssize_t atkbd_show_err_count(struct device *dev, struct device_attribute *, char *buf)
{
	return atkbd_attr(dev, [&](struct atkbd *a) -> ssize_t { return snprintf(buf, 4096, "%lu\n", a->err_count); });
}
struct device_attribute atkbd_attr_err_count = __ATTR(err_count, 0444, atkbd_show_err_count, nullptr);

struct attribute *atkbd_attributes[] = {
	&atkbd_attr_extra.attr,	     &atkbd_attr_scroll.attr,  &atkbd_attr_set.attr,
	&atkbd_attr_softrepeat.attr, &atkbd_attr_softraw.attr, &atkbd_attr_err_count.attr,
	nullptr,
};

} // namespace

const struct attribute_group atkbd_attribute_group = {.attrs = atkbd_attributes};

// Machine fixups: keys of some laptops that send no release.
namespace {

// These are indices into the keycode table, not raw bytes: 0x85 is code 0x05 after 0xe0, since bit
// 7 marks the prefix.
constexpr u16 dell_laptop_forced_release_keys[] = {0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8f, 0x93};
constexpr u16 hp_2133_forced_release_keys[] = {0x94};
constexpr u16 inventec_forced_release_keys[] = {0xae, 0xb0};
constexpr u16 samsung_nc10_forced_release_keys[] = {0x82, 0x83, 0x84, 0x86, 0x88, 0x89, 0xb3, 0xf7, 0xf9};

struct atkbd_fixup {
	const u16 *indices;
	size_t count;
};

// Takes the count from the array's type, so a list can grow without a number to keep in step.
template <size_t N> constexpr atkbd_fixup fixup_of(const u16 (&a)[N]) { return {a, N}; }

const atkbd_fixup dell_fixup = fixup_of(dell_laptop_forced_release_keys);
const atkbd_fixup hp_2133_fixup = fixup_of(hp_2133_forced_release_keys);
const atkbd_fixup inventec_fixup = fixup_of(inventec_forced_release_keys);
const atkbd_fixup samsung_fixup = fixup_of(samsung_nc10_forced_release_keys);

int atkbd_setup_fixup(const struct dmi_system_id *id)
{
	auto *f = static_cast<const atkbd_fixup *>(id->driver_data);
	atkbd_fixup_indices = f->indices;
	atkbd_fixup_count = f->count;
	return 0;
}

const struct dmi_system_id atkbd_dmi_quirk_table[] = {
	{atkbd_setup_fixup,
	 "Dell Laptop",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_CHASSIS_TYPE, "8")},
	 const_cast<atkbd_fixup *>(&dell_fixup)},
	{atkbd_setup_fixup,
	 "Dell Laptop",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Dell Computer Corporation"), DMI_MATCH(DMI_CHASSIS_TYPE, "8")},
	 const_cast<atkbd_fixup *>(&dell_fixup)},
	{atkbd_setup_fixup,
	 "HP 2133",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP 2133")},
	 const_cast<atkbd_fixup *>(&hp_2133_fixup)},
	{atkbd_setup_fixup,
	 "Inventec Symphony",
	 {DMI_MATCH(DMI_SYS_VENDOR, "INVENTEC"), DMI_MATCH(DMI_PRODUCT_NAME, "SYMPHONY 6.0/7.0")},
	 const_cast<atkbd_fixup *>(&inventec_fixup)},
	{atkbd_setup_fixup,
	 "Samsung NC10",
	 {DMI_MATCH(DMI_SYS_VENDOR, "SAMSUNG ELECTRONICS CO., LTD."), DMI_MATCH(DMI_PRODUCT_NAME, "NC10")},
	 const_cast<atkbd_fixup *>(&samsung_fixup)},
	{},
};

} // namespace

void atkbd_choose_fixup(void)
{
	// Cleared first, so that a machine without a match ends up with no fixup, also on a repeated
	// call.
	atkbd_fixup_indices = nullptr;
	atkbd_fixup_count = 0;
	(void)dmi_check_system(atkbd_dmi_quirk_table);
}

namespace {

int __init atkbd_init(void)
{
	// Chosen before the driver is registered, as a keyboard may connect from then on and build its
	// keycode table from the fixup.
	atkbd_choose_fixup();
	if (int err = register_reboot_notifier(&atkbd_reboot_nb); err)
		return err;
	return __serio_register_driver(&atkbd_drv, nullptr, "atkbd");
}

} // namespace

device_initcall(atkbd_init);

void atkbd_exit(void)
{
	// The driver goes first, so that the reboot flag is still kept up to date for atkbd_cleanup
	// while a keyboard is bound.
	serio_unregister_driver(&atkbd_drv);
	(void)unregister_reboot_notifier(&atkbd_reboot_nb);
}
