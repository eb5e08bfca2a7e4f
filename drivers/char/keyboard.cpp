// The console keyboard: the input handler "kbd" turns key events into
// characters, escape strings and console actions for the foreground
// console, drives the LEDs and emulates scan codes for raw mode.
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/input.h>
#include <quarn/interrupt.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#define MODULE_PARAM_PREFIX "keyboard."
#include <quarn/moduleparam.h>
#include <quarn/notifier.h>
#include <quarn/pid.h>
#include <quarn/printk.h>
#include <quarn/reboot.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/sysrq.h>
#include <quarn/timer.h>
#include <quarn/tty.h>
#include <quarn/vt.h>
#include <asm/hw_irq.h>
#include <asm/traps.h>
#include "keyboard_internal.h"
#include "vt_internal.h"

// Each key event enters at vt_kbd_event and goes on to vt_kbd_keycode, which points vt_kbd_current
// at the foreground console's entry here, picks a key map from the shift state and passes the
// symbol to a k_ handler chosen by its type. The handlers queue bytes to the console's tty or
// change the statics below. Those statics are one set for the whole keyboard, while modes, locks
// and LED flags are kept per console in this table, so a console switch keeps a held Shift but
// changes the locks. Handlers merely record LED changes; a tasklet sends them to the devices
// afterwards.
struct vt_kbd_state kbd_table[MAX_NR_CONSOLES];
EXPORT_SYMBOL(kbd_table);

int vt_shift_state;
// Counts the held keys per modifier, because several keys can share one. With both Shift keys down
// the count is 2, and releasing one leaves 1, so Shift stays on.
static unsigned char vt_shift_down[9];
// One bit per key code from 0 to 511, which takes in the braille keys 0x1f1 to 0x1f8.
// vt_compute_shiftstate rebuilds the shift state from it.
static unsigned long vt_key_down[512 / (8 * sizeof(unsigned long))];
static u32 vt_pending_dead;
static bool vt_next_is_dead;
// -1 means no number is being typed; 0 cannot mean that, as it is a number the user may enter.
static int vt_numeric_entry = -1;
static bool vt_numeric_hex;
static bool vt_repeat;
// Set by vt_kbd_keycode on each event before a handler runs. The handlers rely on it, so calling
// one from elsewhere would act on the console of the last event.
static struct vt_kbd_state *vt_kbd_current;
static bool vt_sysrq_active;
static unsigned vt_alt_held; // the alt key code held, 0 none
// The Alt key that was down when SysRq began. Its release ends the SysRq state; the release of the
// other Alt does not.
static unsigned vt_sysrq_alt_key;
// 0xff lies outside the three LED bits, so it differs from a real state: the first tasklet run
// sends the LEDs, and vt_kbd_start can tell that nothing was sent yet.
static unsigned vt_leds_sent = 0xff;
static unsigned vt_leds_forced;
static unsigned brl_timeout = 300;
static unsigned brl_nbchords = 1;
module_param_named(brl_timeout, brl_timeout, uint, 0644);
module_param_named(brl_nbchords, brl_nbchords, uint, 0644);
// Defined at the end of the file, but the LED, sound and rate code before it walks its list of
// attached devices.
extern struct input_handler kbd_handler;

static ATOMIC_NOTIFIER_HEAD(keyboard_notifier_list);
struct keyboard_notifier_param {
	struct vc_data *vc;
	int down;
	int shift;
	int ledstate;
	unsigned int value;
};

extern "C" int register_keyboard_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&keyboard_notifier_list, nb);
}
EXPORT_SYMBOL(register_keyboard_notifier);
extern "C" int unregister_keyboard_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&keyboard_notifier_list, nb);
}
EXPORT_SYMBOL(unregister_keyboard_notifier);

// The spawn key's process; the key takes the lock in interrupts.
static struct {
	irq_spinlock_t lock;
	struct pid *pid;
	int sig;
} vt_spawn = {__IRQ_SPIN_LOCK_UNLOCKED(vt_spawn.lock), nullptr, 0};

extern "C" void vt_kbd_spawn_register(struct pid *pid, int sig)
{
	struct pid *old;
	{
		// The interrupt-safe lock keeps fn_spawn from seeing the new pid with the old signal, or a
		// pid whose reference is being dropped.
		irqsave_guard g(vt_spawn.lock);
		old = vt_spawn.pid;
		vt_spawn.pid = get_pid(pid);
		vt_spawn.sig = sig;
	}
	// The table's reference to the old process is dropped after the swap, outside the lock, when
	// fn_spawn can no longer reach it.
	put_pid(old);
}

// Queuing input.

static void push_now(struct tty_struct *tty) { vt_flip_push_now(tty); }

extern "C" void vt_put_queue(struct vc_data *vc, int ch)
{
	struct tty_struct *tty = vc->tty;
	if (!tty)
		return;
	(void)tty_insert_flip_char(tty, (unsigned char)ch, TTY_NORMAL);
	push_now(tty);
}

extern "C" void vt_puts_queue(struct vc_data *vc, const char *s)
{
	struct tty_struct *tty = vc->tty;
	if (!tty)
		return;
	while (*s)
		(void)tty_insert_flip_char(tty, (unsigned char)*s++, TTY_NORMAL);
	push_now(tty);
}

static void put_queue_bytes(struct vc_data *vc, const unsigned char *b, int n)
{
	struct tty_struct *tty = vc->tty;
	if (!tty)
		return;
	for (int i = 0; i < n; i++)
		(void)tty_insert_flip_char(tty, b[i], TTY_NORMAL);
	push_now(tty);
}

extern "C" void vt_to_utf8(struct vc_data *vc, u32 c)
{
	unsigned char b[4];
	int n;
	if (c < 0x80)
		b[0] = (unsigned char)c, n = 1;
	else if (c < 0x800)
		b[0] = (unsigned char)(0xc0 | (c >> 6)), b[1] = (unsigned char)(0x80 | (c & 0x3f)), n = 2;
	else if (c < 0x10000) {
		// Surrogates and 0xffff are not characters, so nothing is queued for them, as for values
		// from 0x110000 up.
		if ((c >= 0xd800 && c <= 0xdfff) || c == 0xffff)
			return;
		// Three bytes carry 4, 6 and 6 bits: 0x20ac becomes e2 82 ac.
		b[0] = (unsigned char)(0xe0 | (c >> 12));
		b[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3f));
		b[2] = (unsigned char)(0x80 | (c & 0x3f));
		n = 3;
	} else if (c < 0x110000) {
		b[0] = (unsigned char)(0xf0 | (c >> 18));
		b[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3f));
		b[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3f));
		b[3] = (unsigned char)(0x80 | (c & 0x3f));
		n = 4;
	} else
		return;
	put_queue_bytes(vc, b, n);
}

// A character in the console's keyboard mode: UTF-8, or its 8-bit form.
static void put_char_mode(struct vc_data *vc, u32 c)
{
	if (vt_kbd_current->key_mode == VC_UNICODE)
		vt_to_utf8(vc, c);
	else {
		// A character with no 8-bit form in the console's mapping gives -1 and is dropped without
		// a substitute.
		int b = con_uni_to_8bit(c);
		if (b != -1)
			vt_put_queue(vc, b);
	}
}

// Shift state.

static void clear_shift_state(void)
{
	vt_shift_state = 0;
	for (auto &d : vt_shift_down)
		d = 0;
}

// Rebuilds the counts and the mask from the keys held now, for when they may have drifted apart
// from the keyboard. It looks keys up in the plain map, since a map picked by the shift state
// would depend on the very value being rebuilt.
extern "C" void vt_compute_shiftstate(void)
{
	clear_shift_state();
	for (unsigned k = 0; k < NR_KEYS; k++) {
		if (!test_bit(k, vt_key_down))
			continue;
		u16 sym = vt_key_maps[0][k];
		unsigned t = KTYP(sym), v = KVAL(sym);
		if (t != 0xf0 + KT_SHIFT && t != 0xf0 + KT_SLOCK)
			continue;
		// CapsShift counts as Shift, as in k_shift, so that a later release lowers the same count.
		if (v == KG_CAPSSHIFT)
			v = KG_SHIFT;
		// vt_shift_down has entries 0 to 8, and a loaded map may hold a larger value.
		if (v > 8)
			continue;
		vt_shift_down[v]++;
		vt_shift_state |= 1 << v;
	}
}

extern "C" int vt_kbd_shift_state(void) { return vt_shift_state; }

// Composition.

static u32 compose(struct vc_data *vc, u32 d, u32 ch)
{
	// Cleared before the result is known; k_deadunicode stores the result as the new pending
	// accent when it needs one.
	vt_pending_dead = 0;
	// Two braille patterns merge by their dot bits: 0x2801 and 0x2802 give 0x2803.
	if ((d & ~0xffu) == 0x2800 && (ch & ~0xffu) == 0x2800)
		return d | ch;
	for (unsigned i = 0; i < vt_accent_table_size; i++)
		if (vt_accent_table[i].dead == d && vt_accent_table[i].base == ch)
			return vt_accent_table[i].result;
	// A space, a blank braille pattern or the accent itself yields the bare accent, which is how
	// one types it alone.
	if (ch == ' ' || ch == 0x2800 || ch == d)
		return d;
	// No such pair exists, so neither key is lost: the accent is sent here and the caller goes on
	// with the second character.
	put_char_mode(vc, d);
	return ch;
}

static void k_unicode(struct vc_data *vc, u32 value, bool up)
{
	if (up)
		return;
	// Composition comes before the next-is-dead test, so an accent already waiting is used up
	// first and its result may itself become the pending one.
	if (vt_pending_dead)
		value = compose(vc, vt_pending_dead, value);
	// Second step of a compose sequence: after special function 14, 'o' is held here without
	// output, and a following 'a' turns it into 0345 through the accent table.
	if (vt_next_is_dead) {
		vt_next_is_dead = false;
		vt_pending_dead = value;
		return;
	}
	put_char_mode(vc, value);
}

static void k_deadunicode(struct vc_data *vc, u32 value, bool up)
{
	if (up)
		return;
	// Two different accents send the first and keep the second pending; the same accent twice
	// leaves it pending and sends nothing.
	vt_pending_dead = vt_pending_dead ? compose(vc, vt_pending_dead, value) : value;
}

// Special functions.

static void fn_enter(struct vc_data *vc)
{
	// Enter ends a composition, so a waiting accent is sent ahead of the carriage return instead
	// of attaching itself to the next line.
	if (vt_pending_dead) {
		put_char_mode(vc, vt_pending_dead);
		vt_pending_dead = 0;
	}
	vt_put_queue(vc, 13);
	if (vt_kbd_current->key_flags & (1 << VC_CRLF))
		vt_put_queue(vc, 10);
}

static void fn_caps_toggle(void)
{
	// Autorepeat is ignored, or holding the key down would flip the lock on each repeat.
	if (!vt_repeat)
		vt_kbd_current->led_bits ^= 4;
}

static void fn_num_toggle(void)
{
	if (!vt_repeat)
		vt_kbd_current->led_bits ^= 2;
}

static void fn_hold(struct vc_data *vc)
{
	struct tty_struct *tty = vc->tty;
	if (vt_repeat || !tty)
		return;
	if (tty->stopped)
		start_tty(tty);
	else
		stop_tty(tty);
}

static void fn_spawn(void)
{
	struct pid *gone = nullptr;
	{
		irqsave_guard g(vt_spawn.lock);
		// A nonzero result means the signal could not be delivered, so the process is forgotten
		// and later presses do nothing until another one registers.
		if (vt_spawn.pid && kill_pid(vt_spawn.pid, vt_spawn.sig, 1)) {
			gone = vt_spawn.pid;
			vt_spawn.pid = nullptr;
		}
	}
	put_pid(gone);
}

static void fn_step_console(int dir)
{
	// Starts from a switch that is still pending, so quick presses step on one console each
	// instead of asking for the same one again.
	int cur = vt_want_console >= 0 ? vt_want_console : fg_console;
	int i = cur;
	do {
		// Adding MAX_NR_CONSOLES keeps the remainder from going negative: from 0 with dir -1 the
		// result is the last console. The loop ends at the latest when it is back at the start.
		i = (i + dir + MAX_NR_CONSOLES) % MAX_NR_CONSOLES;
	} while (i != cur && !vt_console_allocated((unsigned)i));
	if (i != cur)
		(void)vt_set_console(i);
}

static void fn_show_regs(void)
{
	// Saved registers exist just while an interrupt is being handled; without them there is
	// nothing to print.
	struct entry_regs *r = get_irq_regs();
	if (r)
		show_regs(r);
}

static void k_spec(struct vc_data *vc, unsigned v, bool up)
{
	if (up || v > 19)
		return;
	unsigned mode = vt_kbd_current->key_mode;
	// In the raw modes the program reading the keys handles them itself, so 15, the secure
	// attention key, is the one function still honoured.
	if ((mode == VC_RAW || mode == VC_MEDIUMRAW) && v != 15)
		return;
	switch (v) {
	case 0: vt_compute_shiftstate(); break;
	case 1: fn_enter(vc); break;
	case 2: fn_show_regs(); break;
	case 3: show_mem(); break;
	case 4: show_state_filter(0); break;
	case 5:
		if (vc->tty) {
			(void)tty_insert_flip_char(vc->tty, 0, TTY_BREAK);
			push_now(vc->tty);
		}
		break;
	case 6: (void)vt_set_console(vt_last_console); break;
	case 7: fn_caps_toggle(); break;
	case 8:
		// In application keypad mode Num Lock is a key for the program and sends ESC O P. Function
		// 19 toggles the lock regardless of that mode.
		if (vt_kbd_current->key_flags & (1 << VC_APPLIC))
			vt_puts_queue(vc, "\033OP");
		else
			fn_num_toggle();
		break;
	case 9: fn_hold(vc); break;
	case 10: vt_scrollfront(vc, 0); break;
	case 11: vt_scrollback(vc, 0); break;
	case 12: ctrl_alt_del(); break;
	case 13:
		if (!vt_repeat)
			vt_kbd_current->led_bits |= 4;
		break;
	case 14: vt_next_is_dead = true; break;
	// Deferred to a work item, because key events may arrive in interrupt context, where the job
	// could not sleep.
	case 15: schedule_work(&vc_cons[fg_console].sak_job); break;
	case 16: fn_step_console(-1); break;
	case 17: fn_step_console(1); break;
	case 18: fn_spawn(); break;
	case 19: fn_num_toggle(); break;
	}
}

// Other key types.

static void k_fn(struct vc_data *vc, unsigned v, bool up)
{
	if (!up && vt_func_table[v])
		vt_puts_queue(vc, vt_func_table[v]);
}

static void applkey(struct vc_data *vc, int key, bool appl)
{
	char buf[4] = {'\033', appl ? 'O' : '[', (char)key, 0};
	vt_puts_queue(vc, buf);
}

static void k_cur(struct vc_data *vc, unsigned v, bool up)
{
	static const char cur_chars[] = "BDCA";
	if (up || v > 3)
		return;
	applkey(vc, cur_chars[v], vt_kbd_current->key_flags & (1 << VC_CKMODE));
}

static void k_pad(struct vc_data *vc, unsigned v, bool up)
{
	static const char pad_chars[] = "0123456789+-*/\015,.?()";
	static const char app_map[] = "pqrstuvwxylSRQMnnmPQS";
	if (up || v > 19)
		return;
	// Application mode yields to a held Shift, which lets the user still reach digits or cursor
	// functions. Keypad 7 here sends ESC O w.
	if ((vt_kbd_current->key_flags & (1 << VC_APPLIC)) && !vt_shift_down[KG_SHIFT]) {
		applkey(vc, app_map[v], true);
		return;
	}
	// With Num Lock off the digits and the two point keys act as editing and cursor keys: 7 sends
	// function string 20, as Home does, and 8 goes to k_cur as up. Keys such as plus or Enter have
	// no case and fall through to their characters.
	if (!(vt_kbd_current->led_bits & 2)) {
		switch (v) {
		case 15:
		case 16: k_fn(vc, 22, false); return;
		case 0: k_fn(vc, 21, false); return;
		case 1: k_fn(vc, 23, false); return;
		case 3: k_fn(vc, 25, false); return;
		case 7: k_fn(vc, 20, false); return;
		case 9: k_fn(vc, 24, false); return;
		case 2: k_cur(vc, 0, false); return;
		case 4: k_cur(vc, 1, false); return;
		case 6: k_cur(vc, 2, false); return;
		case 8: k_cur(vc, 3, false); return;
		case 5: applkey(vc, 'G', vt_kbd_current->key_flags & (1 << VC_APPLIC)); return;
		}
	}
	vt_put_queue(vc, pad_chars[v]);
	if (v == 14 && (vt_kbd_current->key_flags & (1 << VC_CRLF)))
		vt_put_queue(vc, 10);
}

static void k_shift(struct vc_data *vc, unsigned v, bool up)
{
	if (vt_repeat || v > 8)
		return;
	// Kept so that the end of this method can tell whether the release really changed the
	// modifier, which it does not while another key of the same modifier is down.
	int old = vt_shift_state;
	if (v == KG_CAPSSHIFT) {
		v = KG_SHIFT;
		if (!up)
			vt_kbd_current->led_bits &= (u8)~4;
	}
	if (up) {
		// A release whose press was not counted, say after the state was rebuilt, must not wrap
		// the unsigned count to 255.
		if (vt_shift_down[v])
			vt_shift_down[v]--;
	} else
		vt_shift_down[v]++;
	if (vt_shift_down[v])
		vt_shift_state |= 1 << v;
	else
		vt_shift_state &= ~(1 << v);
	// Letting go of the modifier finishes a number typed on the keypad: Alt with 2, 3, 3 gives
	// 233, sent as one character. Outside Unicode mode it is cut to eight bits.
	if (up && vt_shift_state != old && vt_numeric_entry != -1) {
		put_char_mode(vc, (u32)vt_numeric_entry & (vt_kbd_current->key_mode == VC_UNICODE ? ~0u : 0xffu));
		vt_numeric_entry = -1;
	}
}

static void k_meta(struct vc_data *vc, unsigned v, bool up)
{
	if (up)
		return;
	// Two conventions for Alt: 'a' (0x61) is sent either as ESC followed by 'a', or as the single
	// byte 0xe1 with the top bit set.
	if (vt_kbd_current->key_flags & (1 << VC_META)) {
		vt_put_queue(vc, '\033');
		vt_put_queue(vc, (int)v);
	} else
		vt_put_queue(vc, (int)(v | 0x80));
}

static void k_ascii(struct vc_data *vc, unsigned v, bool up)
{
	if (up || v > 25)
		return;
	// Values 0 to 9 are decimal digits and 10 to 25 are hex digits 0 to 15.
	int base = v < 10 ? 10 : 16;
	int digit = v < 10 ? (int)v : (int)v - 10;
	// A digit of the other base starts a new number, as the digits so far cannot be carried over.
	// In one base they add up: 2, then 23, then 233.
	if (vt_numeric_entry == -1 || (base == 16) != vt_numeric_hex) {
		vt_numeric_hex = base == 16;
		vt_numeric_entry = digit;
	} else
		vt_numeric_entry = vt_numeric_entry * base + digit;
}

static void k_lock(struct vc_data *vc, unsigned v, bool up)
{
	if (up || vt_repeat || v > 8)
		return;
	vt_kbd_current->locks ^= (u8)(1 << v);
}

static void k_slock(struct vc_data *vc, unsigned v, bool up)
{
	// While held, the key acts as an ordinary modifier as well; the sticky bit is what remains
	// after its release, until vt_kbd_keycode clears it.
	k_shift(vc, v, up);
	if (up || vt_repeat || v > 8)
		return;
	vt_kbd_current->sticky_locks ^= (u8)(1 << v);
	// When the combination has no key map, the earlier sticky bits are dropped and this key alone
	// stays, so the next key still finds a map if one exists for it.
	if (!vt_key_maps[vt_kbd_current->locks ^ vt_kbd_current->sticky_locks])
		vt_kbd_current->sticky_locks = (u8)(1 << v);
}

// Braille chords.

static unsigned brl_pressed, brl_committing, brl_chords_seen, brl_combined;
static unsigned long brl_releasestart;

static void brl_commit(struct vc_data *vc, unsigned pattern)
{
	// With brl_nbchords at 0 each chord becomes a pending accent, and compose merges the chords
	// until a blank pattern or another character ends them.
	if (!brl_nbchords) {
		k_deadunicode(vc, pattern | 0x2800, false);
		return;
	}
	// Otherwise the dots of brl_nbchords chords are joined into one character, so a pattern can be
	// entered with one hand in several strokes.
	brl_combined |= pattern;
	if (++brl_chords_seen >= brl_nbchords) {
		k_unicode(vc, brl_combined | 0x2800, false);
		brl_combined = 0;
		brl_chords_seen = 0;
	}
}

static void k_brl(struct vc_data *vc, unsigned v, bool up)
{
	if (vt_kbd_current->key_mode != VC_UNICODE) {
		if (!up)
			printk("keyboard mode must be unicode for braille patterns\n");
		return;
	}
	if (!v) {
		k_unicode(vc, 0x2800, up);
		return;
	}
	if (v > 8)
		return;
	if (!up) {
		// Dot v sets bit v-1, the layout of the Unicode braille block: dots 1, 2 and 4 give 0x0b
		// and so U+280B.
		brl_pressed |= 1u << (v - 1);
		// Without a timeout the chord is whatever is down at the latest press, and the first
		// release commits it.
		if (!brl_timeout)
			brl_committing = brl_pressed;
		return;
	}
	if (brl_timeout) {
		// Fingers do not leave together, so the first release records the full chord and later
		// releases within brl_timeout milliseconds leave it alone. A slower release takes a new
		// record, which lets a user lift a wrong dot, wait, and then release the rest.
		if (!brl_committing || time_after(jiffies, brl_releasestart + msecs_to_jiffies(brl_timeout))) {
			brl_committing = brl_pressed;
			brl_releasestart = jiffies;
		}
		brl_pressed &= ~(1u << (v - 1));
		// The chord goes out once the last dot is up.
		if (!brl_pressed && brl_committing) {
			brl_commit(vc, brl_committing);
			brl_committing = 0;
		}
	} else {
		if (brl_committing) {
			brl_commit(vc, brl_committing);
			brl_committing = 0;
		}
		brl_pressed &= ~(1u << (v - 1));
	}
}

static void run_handler(struct vc_data *vc, unsigned type, unsigned v, bool up)
{
	static const u8 dead_chars[6] = {'`', '\'', '^', '~', '"', ','};
	switch (type) {
	case KT_LATIN: k_unicode(vc, con_8bit_to_uni((u8)v), up); break;
	// Letters arrive here as Latin once caps lock was applied.
	case KT_LETTER: printk(KERN_ERR "keyboard.c: k_lowercase was called - impossible\n"); break;
	case KT_FN: k_fn(vc, v, up); break;
	case KT_SPEC: k_spec(vc, v, up); break;
	case KT_PAD: k_pad(vc, v, up); break;
	case KT_DEAD:
		// dead_chars has six entries; a larger value from a loaded map is ignored.
		if (v <= 5)
			k_deadunicode(vc, dead_chars[v], up);
		break;
	case KT_CONS:
		if (!up)
			(void)vt_set_console((int)v);
		break;
	case KT_CUR: k_cur(vc, v, up); break;
	case KT_SHIFT: k_shift(vc, v, up); break;
	case KT_META: k_meta(vc, v, up); break;
	case KT_ASCII: k_ascii(vc, v, up); break;
	case KT_LOCK: k_lock(vc, v, up); break;
	case KT_SLOCK: k_slock(vc, v, up); break;
	case KT_DEAD2: k_deadunicode(vc, v, up); break;
	case KT_BRL: k_brl(vc, v, up); break;
	}
}

// Raw emulation and the SysRq table.

// Scan codes from 84 on; 84 maps to itself like the codes before it.
static constexpr u16 x86_keycodes[256] = {
	0,     1,     2,     3,	    4,	   5,	  6,	 7,	8,     9,     10,    11,    12,    13,    14,
	15,    16,    17,    18,    19,	   20,	  21,	 22,	23,    24,    25,    26,    27,    28,    29,
	30,    31,    32,    33,    34,	   35,	  36,	 37,	38,    39,    40,    41,    42,    43,    44,
	45,    46,    47,    48,    49,	   50,	  51,	 52,	53,    54,    55,    56,    57,    58,    59,
	60,    61,    62,    63,    64,	   65,	  66,	 67,	68,    69,    70,    71,    72,    73,    74,
	75,    76,    77,    78,    79,	   80,	  81,	 82,	83,    84,    0x76,  0x56,  0x57,  0x58,  0x73,  0x78,
	0x77,  0x79,  0x70,  0x7B,  0x5C,  0x11C, 0x11D, 0x135, 0,     0x138, 0x5B,  0x147, 0x148, 0x149, 0x14B,
	0x14D, 0x14F, 0x150, 0x151, 0x152, 0x153, 0x16F, 0x120, 0x12E, 0x130, 0x15E, 0x59,  0x14E, 0x146, 0x10B,
	0x7E,  0x10C, 0x10D, 0x7D,  0x15B, 0x15C, 0x15D, 0x168, 0x105, 0x106, 0x107, 0x10C, 0x178, 0x64,  0x65,
	0x141, 0x13C, 0x175, 0x11E, 0x121, 0x66,  0x15F, 0x163, 0x67,  0x68,  0x69,  0x113, 0x11F, 0x117, 0x102,
	0x6A,  0x112, 0x6B,  0x126, 0x16C, 0x166, 0x16B, 0x16A, 0x169, 0x123, 0x6C,  0x17D, 0x119, 0x122, 0x110,
	0x124, 0x131, 0x118, 0x63,  0x70,  0x101, 0x132, 0x167, 0x71,  0x72,  0x108, 0x75,  0x10F, 0x176, 0x17B,
	0x109, 0x10A, 0x5D,  0x5E,  0x5F,  0x55,  0x103, 0x177, 0x104, 0x5A,  0x74,  0x179, 0x6D,  0x6F,  0x115,
	0x116, 0x11A, 0x11B, 0x127, 0x128, 0x129, 0x12B, 0x12C, 0x12D, 0x125, 0x12F, 0x133, 0x134, 0x136, 0x139,
	0x13A, 0x13B, 0x13D, 0x13E, 0x13F, 0x140, 0x165, 0x142, 0x143, 0x144, 0x145, 0x114, 0x14A, 0x14C, 0x154,
	0x16D, 0x156, 0x157, 0x158, 0x159, 0x15A, 0x164, 0x10E, 0x155, 0x170, 0x171, 0x172, 0x173, 0x174, 0,
	0,     0,     0,
};

extern "C" int vt_emulate_raw(unsigned keycode, int up, unsigned char *out)
{
	unsigned char rel = up ? 0x80 : 0;
	int n = 0;
	// This key has no single code but a fixed sequence: e1 1d 45 on press and e1 9d c5 on release.
	// The prefix already has the top bit, so or-ing in the release bit leaves it as it is.
	if (keycode == 119) {
		out[n++] = 0xe1 | rel;
		out[n++] = 0x1d | rel;
		out[n++] = 0x45 | rel;
		return n;
	}
	// These two keys report a press alone. A release returns 0, meaning nothing to queue, while -1
	// means the key has no code.
	if (keycode == 122 || keycode == 123) {
		if (!up)
			out[n++] = keycode == 122 ? 0xf2 : 0xf1;
		return n;
	}
	if (keycode == 99) {
		// With Alt held this key sends 54; otherwise it sends e0 2a e0 37, the longest sequence,
		// which is why callers need room for four bytes.
		if (vt_alt_held) {
			out[n++] = 0x54 | rel;
			return n;
		}
		static const unsigned char seq[4] = {0xe0, 0x2a, 0xe0, 0x37};
		for (unsigned char b : seq)
			out[n++] = b | rel;
		return n;
	}
	if (keycode > 255 || !x86_keycodes[keycode])
		return -1;
	u16 code = x86_keycodes[keycode];
	// Bit 8 of a table entry asks for the e0 prefix: key 103 has 0x148 and sends e0 48 on press,
	// e0 c8 on release.
	if (code & 0x100)
		out[n++] = 0xe0;
	out[n++] = (unsigned char)((code & 0x7f) | rel);
	return n;
}

// Translates by a fixed US layout rather than the loaded key maps, so the SysRq commands stay on
// the same keys whatever map is in use. Keys without a character give 0.
static unsigned char sysrq_char(unsigned code)
{
	static const char row1[] = "\0331234567890-=";
	static const char row2[] = "qwertyuiop[]";
	static const char row3[] = "asdfghjkl;'`";
	static const char row4[] = "\\zxcvbnm,./";
	static const char pad[] = "789-456+1230\177";
	if (code >= 1 && code <= 13)
		return (unsigned char)row1[code - 1];
	if (code == 14)
		return 127;
	if (code == 15)
		return 9;
	if (code >= 16 && code <= 27)
		return (unsigned char)row2[code - 16];
	if (code == 28 || code == 98)
		return 13;
	if (code >= 30 && code <= 41)
		return (unsigned char)row3[code - 30];
	if (code >= 43 && code <= 53)
		return (unsigned char)row4[code - 43];
	if (code == 55)
		return '*';
	if (code == 57)
		return ' ';
	if (code >= 59 && code <= 68)
		return (unsigned char)(0x81 + code - 59);
	if (code >= 71 && code <= 83)
		return (unsigned char)pad[code - 71];
	if (code == 86 || code == 87)
		return (unsigned char)(0x8b + code - 86);
	if (code == 100)
		return '/';
	return 0;
}

// Key handling.

static int kbd_notify(unsigned long ev, struct vc_data *vc, int down, unsigned value)
{
	// The value is a key code for events 1 and 2 and a key symbol for 3 (a direct Unicode symbol),
	// 4 (before a handler) and 5 (after it). NOTIFY_STOP is acted on for 1, 3 and 4.
	struct keyboard_notifier_param p = {vc, down, vt_shift_state, vt_kbd_current->led_bits, value};
	return atomic_notifier_call_chain(&keyboard_notifier_list, ev, &p);
}

static bool handle_sysrq_key(struct vc_data *vc, unsigned keycode, int down)
{
	// Key 99 pressed while an Alt is held starts SysRq, and the state outlasts its release, so the
	// command key may follow while just Alt stays down.
	if (keycode == 99 && down && (vt_alt_held || vt_sysrq_active)) {
		if (!vt_sysrq_active)
			vt_sysrq_alt_key = vt_alt_held;
		vt_sysrq_active = true;
		return true;
	}
	if (vt_sysrq_active && !down && keycode == vt_sysrq_alt_key)
		vt_sysrq_active = false;
	// Matching 1 and not 2 keeps autorepeat from running a command again. Releases return false
	// and take the normal path, which keeps the key bitmap right.
	if (vt_sysrq_active && down == 1) {
		handle_sysrq(sysrq_char(keycode), vc->tty);
		return true;
	}
	return false;
}

static void queue_medium_raw(struct vc_data *vc, unsigned keycode, int down)
{
	if (keycode < 128) {
		vt_put_queue(vc, (int)(keycode | (down ? 0 : 0x80)));
		return;
	}
	// Larger codes take three bytes: 0 or 0x80 for press or release, then the upper and lower
	// seven bits, each with the top bit set. Key 240 pressed is 00 81 f0.
	unsigned char b[3] = {(unsigned char)(down ? 0 : 0x80), (unsigned char)(((keycode >> 7) & 0x7f) | 0x80),
			      (unsigned char)((keycode & 0x7f) | 0x80)};
	put_queue_bytes(vc, b, 3);
}

static bool repeat_dropped(struct vc_data *vc, int down)
{
	if (down != 2)
		return false;
	if (!(vt_kbd_current->key_flags & (1 << VC_REPEAT)))
		return true;
	struct tty_struct *tty = vc->tty;
	// With echo off and output still waiting, the program is behind, and more repeats would pile
	// up after the key is let go.
	return tty && !(tty->termios->c_lflag & ECHO) && tty_chars_in_buffer(tty) > 0;
}

extern "C" void vt_kbd_keycode(unsigned keycode, int down, int hw_raw)
{
	struct vc_data *vc = vc_cons[fg_console].console_record;
	if (!vc)
		return;
	struct tty_struct *tty = vc->tty;
	if (tty && !tty->driver_data)
		tty->driver_data = vc;
	vt_kbd_current = &kbd_table[fg_console];
	if (keycode == 56 || keycode == 100)
		vt_alt_held = down ? keycode : 0;
	vt_repeat = down == 2;
	bool raw_mode = vt_kbd_current->key_mode == VC_RAW;
	// Devices that deliver their own scan codes had those bytes queued by vt_kbd_event; emulating
	// them too would double the input.
	if (raw_mode && !hw_raw) {
		unsigned char b[4];
		int n = vt_emulate_raw(keycode, !down, b);
		if (n > 0)
			put_queue_bytes(vc, b, n);
		else if (n < 0 && keycode < NR_KEYS && printk_ratelimit())
			printk(KERN_WARNING "keyboard.c: can't emulate rawmode for keycode %d\n", keycode);
	}
	// Comes after the raw bytes but before the medium raw ones, and works in each mode, so a
	// program holding the keyboard raw cannot block SysRq.
	if (handle_sysrq_key(vc, keycode, down))
		return;
	if (vt_kbd_current->key_mode == VC_MEDIUMRAW) {
		queue_medium_raw(vc, keycode, down);
		raw_mode = true;
	}
	if (keycode < 512) {
		if (down)
			set_bit(keycode, vt_key_down);
		else
			clear_bit(keycode, vt_key_down);
	}
	if (repeat_dropped(vc, down))
		return;
	// The modifiers form a bit mask that indexes the maps. Locks are flipped rather than added, so
	// holding a locked modifier cancels it.
	unsigned idx = (unsigned)(vt_shift_state | vt_kbd_current->sticky_locks) ^ vt_kbd_current->locks;
	u16 *map = vt_key_maps[idx & 0xff];
	// The notifier runs first even when there is no map. On this path the shift state is rebuilt
	// from the held keys, since the event will not reach k_shift.
	if (kbd_notify(1, vc, down, keycode) == NOTIFY_STOP || !map) {
		(void)kbd_notify(2, vc, down, keycode);
		vt_compute_shiftstate();
		vt_kbd_current->sticky_locks = 0;
		return;
	}
	u16 sym;
	if (keycode < NR_KEYS)
		sym = map[keycode];
	else if (keycode >= 0x1f1 && keycode <= 0x1f8)
		sym = (u16)(0xf000 | (KT_BRL << 8) | (keycode - 0x1f0));
	else
		return;
	unsigned type = KTYP(sym);
	bool up = !down;
	// Types below 0xf0 are not typed symbols but plain Unicode values, sent as UTF-8 whatever the
	// keyboard mode.
	if (type < 0xf0) {
		if (kbd_notify(3, vc, down, sym) == NOTIFY_STOP)
			return;
		if (down && !raw_mode)
			vt_to_utf8(vc, sym);
		return;
	}
	type -= 0xf0;
	if (type == KT_LETTER) {
		type = KT_LATIN;
		// Caps Lock takes the letter from the map with Shift flipped: Caps alone gives 'A', Caps
		// with Shift gives 'a'. Other symbols are untouched, so digits keep their meaning.
		if (vt_kbd_current->led_bits & 4) {
			u16 *alt = vt_key_maps[(idx ^ (1 << KG_SHIFT)) & 0xff];
			if (alt)
				sym = alt[keycode];
		}
	}
	if (kbd_notify(4, vc, down, sym) == NOTIFY_STOP)
		return;
	// Raw modes still run the shift handler, so the modifiers are right when the mode is left, and
	// the special one for the secure attention key.
	if (raw_mode && type != KT_SPEC && type != KT_SHIFT)
		return;
	run_handler(vc, type, KVAL(sym), up);
	(void)kbd_notify(5, vc, down, sym);
	// A sticky modifier lasts until a key event of another type has been handled; the sticky key's
	// own release must not end it.
	if (type != KT_SLOCK)
		vt_kbd_current->sticky_locks = 0;
}

// LEDs.

static struct tasklet_struct vt_led_tasklet;

static unsigned current_leds(void)
{
	struct vt_kbd_state *k = &kbd_table[fg_console];
	return k->led_source == LED_SHOW_IOCTL ? vt_leds_forced : k->led_bits;
}

static void send_leds(struct input_handle *h, unsigned leds)
{
	// The LED numbers of input events are ordered differently from the bits here: 1 is event code
	// 2, 2 is code 0 and 4 is code 1. A value of 6 lights codes 0 and 1.
	input_inject_event(h, EV_LED, 2, !!(leds & 1));
	input_inject_event(h, EV_LED, 0, !!(leds & 2));
	input_inject_event(h, EV_LED, 1, !!(leds & 4));
	input_inject_event(h, EV_SYN, SYN_REPORT, 0);
}

static void vt_led_tasklet_fn(unsigned long)
{
	unsigned leds = current_leds();
	// The tasklet is queued on each input event, so most runs find nothing changed and leave the
	// devices alone.
	if (leds == vt_leds_sent)
		return;
	struct input_handle *h;
	list_for_each_entry(h, &kbd_handler.h_list, h_node)
		send_leds(h, leds);
	vt_leds_sent = leds;
}

extern "C" void vt_kbd_schedule_leds(void) { tasklet_queue(&vt_led_tasklet); }

extern "C" void vt_kbd_set_leds(struct vt_kbd_state *k, unsigned value)
{
	// Values 0 to 7 override the LEDs, and larger ones hand them back to the lock flags. The
	// source is per console, but the forced value is shared by the consoles.
	if (value <= 7) {
		k->led_source = LED_SHOW_IOCTL;
		vt_leds_forced = value;
	} else
		k->led_source = LED_SHOW_FLAGS;
	vt_kbd_schedule_leds();
}

// Reports what was last sent to the devices, so a change still waiting for the tasklet does not
// show, and 0xff comes back before the first send.
extern "C" unsigned vt_kbd_get_leds(void) { return vt_leds_sent; }

// Sound, rate and key codes through the attached devices.

static struct wheel_timer kd_silence_timer;

static void kd_nosound(unsigned long)
{
	struct input_handle *h;
	// It is not recorded which device is sounding, so each one with a tone or bell is silenced.
	list_for_each_entry(h, &kbd_handler.h_list, h_node) {
		struct input_dev *d = h->dev;
		if (test_bit(EV_SND, d->evbit)) {
			if (test_bit(2, d->sndbit))
				input_inject_event(h, EV_SND, 2, 0);
			if (test_bit(1, d->sndbit))
				input_inject_event(h, EV_SND, 1, 0);
		}
	}
}

extern "C" void kd_mksound(unsigned hz, unsigned ticks)
{
	// A timer left from an earlier sound would otherwise cut this one short.
	del_timer(&kd_silence_timer);
	if (!hz) {
		kd_nosound(0);
		return;
	}
	struct input_handle *h;
	list_for_each_entry_reverse(h, &kbd_handler.h_list, h_node) {
		struct input_dev *d = h->dev;
		if (!test_bit(EV_SND, d->evbit))
			continue;
		// A tone takes the frequency, a bell can just be switched on. The first device found with
		// either is used and the loop stops there.
		if (test_bit(2, d->sndbit))
			input_inject_event(h, EV_SND, 2, (int)hz);
		else if (test_bit(1, d->sndbit))
			input_inject_event(h, EV_SND, 1, 1);
		else
			continue;
		break;
	}
	// With ticks at 0 no timer is set, and the sound lasts until a later call ends it.
	if (ticks)
		mod_timer(&kd_silence_timer, jiffies + ticks);
}
EXPORT_SYMBOL(kd_mksound);

extern "C" int vt_kbd_set_rate(struct vt_kbd_repeat *rep)
{
	struct input_handle *h;
	int delay = 0, period = 0;
	list_for_each_entry(h, &kbd_handler.h_list, h_node) {
		struct input_dev *d = h->dev;
		if (!test_bit(EV_REP, d->evbit))
			continue;
		// Zero or less leaves a setting unchanged, so a caller can pass zeros to read the current
		// rate.
		if (rep->delay > 0)
			input_inject_event(h, EV_REP, REP_DELAY, rep->delay);
		if (rep->period > 0)
			input_inject_event(h, EV_REP, REP_PERIOD, rep->period);
		// Read back after the change; with several devices the last one's values are reported, and
		// zeros when none can repeat.
		delay = d->rep[REP_DELAY];
		period = d->rep[REP_PERIOD];
	}
	rep->delay = delay;
	rep->period = period;
	return 0;
}

extern "C" int vt_kbd_getkeycode(unsigned scancode)
{
	struct input_handle *h;
	int err = -ENODEV;
	list_for_each_entry(h, &kbd_handler.h_list, h_node) {
		int key;
		// The first device that knows the scan code answers. The caller gets a key code, or the
		// last device's negative error, or -ENODEV with no device attached.
		err = input_get_keycode(h->dev, (int)scancode, &key);
		if (!err)
			return key;
	}
	return err;
}

extern "C" int vt_kbd_setkeycode(unsigned scancode, unsigned keycode)
{
	struct input_handle *h;
	int err = -ENODEV;
	list_for_each_entry(h, &kbd_handler.h_list, h_node) {
		err = input_set_keycode(h->dev, (int)scancode, (int)keycode);
		if (!err)
			break;
	}
	return err;
}

// The input handler.

static bool delivers_at_scancodes(struct input_dev *d)
{
	return test_bit(EV_MSC, d->evbit) && test_bit(3, d->mscbit) && d->id.bustype == BUS_I8042 &&
	       d->id.vendor == 1 && d->id.product == 1;
}

static void vt_kbd_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	struct input_dev *d = handle->dev;
	// The device's own bytes go to the tty unchanged in raw mode; the key event for the same press
	// then skips emulation.
	if (type == EV_MSC && code == 3 && delivers_at_scancodes(d)) {
		struct vc_data *vc = vc_cons[fg_console].console_record;
		if (vc && kbd_table[fg_console].key_mode == VC_RAW)
			vt_put_queue(vc, value & 0xff);
	}
	if (type == EV_KEY)
		vt_kbd_keycode(code, value, delivers_at_scancodes(d));
	tasklet_queue(&vt_led_tasklet);
	vt_poke_pending = 1;
	vt_schedule_console_work();
}

static int vt_kbd_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *id)
{
	bool keys = false;
	// Key codes below 256 are keyboard keys, and mouse or joystick buttons lie above, so a device
	// with nothing but buttons is refused even though the id table matches it.
	for (int i = 0; i < 256 && !keys; i++)
		keys = test_bit(i, dev->keybit);
	if (!keys && !test_bit(EV_SND, dev->evbit))
		return -ENODEV;
	struct input_handle *h = (struct input_handle *)kzalloc(sizeof(*h), GFP_KERNEL);
	if (!h)
		return -ENOMEM;
	h->dev = dev;
	h->handler = handler;
	h->name = "kbd";
	int err = input_register_handle(h);
	if (err) {
		kfree(h);
		return err;
	}
	err = input_open_device(h);
	if (err) {
		// Undoes the steps in reverse; the handle must be off the lists before its memory is
		// freed.
		input_unregister_handle(h);
		kfree(h);
		return err;
	}
	return 0;
}

static void vt_kbd_disconnect(struct input_handle *h)
{
	input_close_device(h);
	input_unregister_handle(h);
	kfree(h);
}

static void vt_kbd_start(struct input_handle *h)
{
	// Keeps the LED tasklet from running between reading the last sent state and passing it on, so
	// a newly attached keyboard does not end up with an older state than the others.
	tasklet_disable(&vt_led_tasklet);
	if (vt_leds_sent != 0xff)
		send_leds(h, vt_leds_sent);
	tasklet_enable(&vt_led_tasklet);
}

static const struct input_device_id vt_kbd_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = {1ul << EV_KEY}},
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = {1ul << EV_SND}},
	{},
};

struct input_handler kbd_handler = {
	.event = vt_kbd_event,
	.connect = vt_kbd_connect,
	.disconnect = vt_kbd_disconnect,
	.start = vt_kbd_start,
	.name = "kbd",
	.id_table = vt_kbd_ids,
};

extern "C" int vt_kbd_init(void)
{
	// Maps, console state, timer and tasklet must be ready before the handler is registered, since
	// devices may connect and send keys during that call.
	vt_keymaps_init();
	for (auto &k : kbd_table) {
		k = {};
		k.key_flags = (1 << VC_REPEAT) | (1 << VC_META);
		k.key_mode = default_utf8 ? VC_UNICODE : VC_XLATE;
	}
	init_timer(&kd_silence_timer);
	kd_silence_timer.function = kd_nosound;
	tasklet_init(&vt_led_tasklet, vt_led_tasklet_fn, 0);
	// Held off until registration is done. Disabling nests, so the disable and enable pair in
	// vt_kbd_start does not let it run early.
	tasklet_disable(&vt_led_tasklet);
	int err = input_register_handler(&kbd_handler);
	if (err)
		return err;
	tasklet_enable(&vt_led_tasklet);
	tasklet_queue(&vt_led_tasklet);
	return 0;
}
