// The virtual consoles in the running kernel: escape sequences land in a
// background console's cells, replies reach its input, the keyboard's
// events become bytes in the foreground console's input in each mode, the
// switching ioctls check their arguments, and resizing keeps the rows
// around the cursor.
#include <quarn/console.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/fb.h>
#include <quarn/gfp.h>
#include <quarn/mmzone.h>
#include <quarn/fs.h>
#include <quarn/input.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/termbits.h>
#include <quarn/tty.h>
#include <quarn/vt.h>
#include <quarn/vt_ioctl.h>
#include <quarn/workqueue.h>

namespace {

// The three objects point at one another by address once open_node has filled them, so a node must
// stay in place until close_node. The cases keep theirs static, which also keeps them off the
// kernel stack.
struct node {
	struct inode inode;
	struct dentry dentry;
	struct file file;
};

// Builds the file by hand and calls tty_open directly, with no path lookup or device node. Returns
// 0 or a negative errno. The memset makes a closed node reusable; on an open one it would wipe the
// live file.
int open_node(struct node *n, u32 dev)
{
	memset(n, 0, sizeof(*n));
	n->inode.i_mode = S_IFCHR | 0620;
	n->inode.i_rdev = dev;
	n->inode.i_flags = INODE_NOCMTIME | INODE_NOATIME;
	mutex_init(&n->inode.i_mutex);
	n->dentry.d_inode = &n->inode;
	n->file.f_path.dentry = &n->dentry;
	n->file.f_op = &tty_fops;
	// O_NOCTTY keeps an open from making the console the controlling terminal of whoever runs the
	// suite.
	n->file.f_flags = O_RDWR | O_NOCTTY;
	n->file.f_mode = FILE_MODE_READ | FILE_MODE_WRITE;
	// The suite's own reference. The file is part of static storage, so its end is the direct
	// release in close_node, not a dropped last reference.
	atomic64_set(&n->file.f_count, 1);
	// An empty list head points at itself; the zeroes left by the memset would be null links to
	// any code that walks or unlinks them.
	INIT_LIST_HEAD(&n->file.f_u.fu_list);
	INIT_LIST_HEAD(&n->file.f_ep_links);
	return tty_open(&n->inode, &n->file);
}

void close_node(struct node *n) { (void)n->file.f_op->release(&n->inode, &n->file); }
// Valid only after open_node returned 0, since tty_open fills private_data.
struct tty_struct *tty_of(struct node *n) { return (struct tty_struct *)n->file.private_data; }
long ioctl(struct node *n, unsigned int cmd, unsigned long arg) { return n->file.f_op->unlocked_ioctl(&n->file, cmd, arg); }

// The line in raw, non-echoing mode, so that input stays as it came.
void make_raw(struct node *n)
{
	struct termios tio;
	(void)n->file.f_op->unlocked_ioctl(&n->file, TCGETS, (unsigned long)&tio);
	// Without ECHO the console's replies are not drawn back onto the screen under test, and
	// without ISIG control bytes raise no signals. Clearing ICRNL below keeps a carriage return as
	// it is, which the pasted lines in selections_paste_text rely on.
	tio.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
	tio.c_iflag &= ~(ICRNL | IXON);
	(void)n->file.f_op->unlocked_ioctl(&n->file, TCSETS, (unsigned long)&tio);
}

// What arrived in the line's input since the last call, consumed.
int take_input(struct tty_struct *tty, unsigned char *out, int max)
{
	// Input may still be on its way in queued work; waiting for that work first makes the count
	// below complete.
	flush_scheduled_work();
	int n = 0;
	// Takes bytes straight out of the line's ring, so an empty input gives 0 instead of a sleeping
	// read. Beyond max the rest stays for the next call.
	while (tty->read_count && n < max) {
		out[n++] = tty->read_buf[tty->read_tail];
		// The mask wraps the index and needs a power-of-two size: with 4096 entries, tail 4095
		// goes to 0.
		tty->read_tail = (tty->read_tail + 1) & (N_TTY_BUF_SIZE - 1);
		tty->read_count--;
	}
	return n;
}

struct vc_data *console_of(struct node *n) { return (struct vc_data *)tty_of(n)->driver_data; }

// x and y count from 0. The low byte is the glyph and the high byte the attribute; on 80 columns,
// (9, 4) is cell 4 * 80 + 9 = 329.
u16 cell(struct vc_data *vc, int x, int y) { return ((u16 *)vc->origin)[y * vc->cols + x]; }

// Hands the bytes to the console directly, past the line's output processing, so "\n" stays a bare
// line feed and a new line needs "\r\n". The length comes from strlen, so a string cannot carry a
// zero byte.
void write_str(struct node *n, const char *s)
{
	(void)do_con_write(tty_of(n), (const unsigned char *)s, (int)strlen(s));
}

void allocation_limits(struct ktest *t)
{
	// Indices here count from 0, so this is the same console that VT_ACTIVATE calls 64. The
	// refusal must also leave no console behind, which the last check sees.
	KEXPECT_EQ(t, vt_allocate(63), -ENXIO);
	KEXPECT_EQ(t, vt_allocate(0), 0);
	KEXPECT(t, vt_console_allocated(0));
	KEXPECT(t, !vt_console_allocated(63));
}

// The rows run in order on one console, and attributes, character set and tab stops carry over
// from row to row. That is why many rows start by homing the cursor and resetting the attribute.
struct escape_case {
	const char *bytes;
	int x, y; // the cell looked at
	// The attribute's high nibble is the background and the low nibble the foreground, in VGA
	// colour order: 0x0c41 is 'A' (0x41) in bright red (4 + 8) on black.
	u16 want; // its glyph and attribute
};

void escapes_land_in_cells(struct ktest *t)
{
	static struct node n;
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, 5)), 0);
	struct vc_data *vc = console_of(&n);
	// Minor numbers count consoles from 1, as minor 0 means the foreground one; minor 5 is
	// therefore index 4.
	KEXPECT(t, vc && vc->num == 4);
	if (!vc)
		return;
	KEXPECT_EQ(t, tty_of(&n)->window_size.ws_col, 80);
	KEXPECT_EQ(t, tty_of(&n)->window_size.ws_row, 25);
	// ANSI and VGA number colours differently: blue background 44 is VGA 1, giving 0x17. Underline
	// and half-bright show as colours 3 and 8. The overlong pair c0 80 draws the replacement glyph
	// 0xfe. U+4E00 takes two cells, the second a space, so that row looks at x 1. With all tab
	// stops cleared, a tab runs to the last column.
	static const escape_case cases[] = {
		{"\033[H\033[2J\033[1;31mA", 0, 0, 0x0c41},
		{"\033[H\033[0;44mB", 0, 0, 0x1742},
		{"\033[H\033[0;7mC", 0, 0, 0x7043},
		{"\033[H\033[0;4mD", 0, 0, 0x0344},
		{"\033[H\033[0;2mE", 0, 0, 0x0845},
		{"\033[0m\033[H\033%@\033(0q\033(B\033%G", 0, 0, 0x07c4},
		{"\033[H\xc0\x80", 0, 0, 0x07fe},
		{"\033[H\xe4\xb8\x80", 1, 0, 0x0720},
		{"\033[H\033[3g\tX", 79, 0, 0x0758},
		{"\033[5;10HY", 9, 4, 0x0759},
		{"\033[H\033[3gZ\033[1;2H\033[K", 0, 0, 0x075a},
		{"\033[H\xc3\xa9", 0, 0, 0x0782},
		{"\033[H\xc3\x9bX", 1, 0, 0x0758}, // U+00DB is text, not a CSI
	};
	for (auto &c : cases) {
		write_str(&n, c.bytes);
		KEXPECT_EQ(t, cell(vc, c.x, c.y), c.want);
	}
	// Autowrap: the 80th character leaves the wrap pending.
	write_str(&n, "\033[2J\033[1;80Hx");
	// Escape positions count from 1 and vc->x from 0, so column 80 is x 79, and the cursor stays
	// on it after the draw.
	KEXPECT_EQ(t, vc->x, 79u);
	KEXPECT(t, vc->wrap_pending);
	// The next printable character carries out the wrap first and is then drawn at the start of
	// row 1.
	write_str(&n, "y");
	KEXPECT_EQ(t, vc->y, 1u);
	KEXPECT_EQ(t, cell(vc, 0, 1), 0x0779);
	// A UTF-8 pair split over two writes draws one character.
	write_str(&n, "\033[H\xc3");
	// The lead byte 0xc3 has to survive in the console's decoder between the writes. The x of 1
	// checked below shows that the two bytes took one cell, not two.
	write_str(&n, "\xa9");
	KEXPECT_EQ(t, cell(vc, 0, 0), 0x0782);
	KEXPECT_EQ(t, vc->x, 1u);
	// Palette entry 1 loaded, then the defaults back.
	write_str(&n, "\033]P1ff0000");
	// The palette is flat, three bytes to an entry, so entry 1 starts at index 3: red ff at 3,
	// green 00 at 4. The default red put back below is 170.
	KEXPECT_EQ(t, vc->palette[3], 255);
	KEXPECT_EQ(t, vc->palette[4], 0);
	write_str(&n, "\033]R");
	KEXPECT_EQ(t, vc->palette[3], 170);
	// The setting command 12 switches to console 5 (counted from 1).
	int old_fg = fg_console;
	write_str(&n, "\033[12;5]");
	// The switch is done by queued work, so fg_console is read only after the flush.
	flush_scheduled_work();
	KEXPECT_EQ(t, fg_console, 4);
	// fg_console counts from 0 and VT_ACTIVATE from 1, hence the + 1 wherever a case returns to
	// the earlier console.
	KEXPECT_EQ(t, ioctl(&n, VT_ACTIVATE, old_fg + 1), 0L);
	flush_scheduled_work();
	KEXPECT_EQ(t, fg_console, old_fg);
	close_node(&n);
}

void replies_reach_the_input(struct ktest *t)
{
	static struct node n;
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, 6)), 0);
	struct tty_struct *tty = tty_of(&n);
	make_raw(&n);
	unsigned char buf[64];
	(void)take_input(tty, buf, sizeof(buf));
	// Reported positions are row;column from 1. In origin mode they are relative to the scroll
	// region: with region 5 to 20, the home position is screen row 5 but is reported as 1;1. The
	// last row turns origin mode and the region off first, so that 3;7 is a screen position again.
	// A device query with parameter 1 gets no answer.
	struct {
		const char *bytes;
		const char *reply;
	} cases[] = {
		{"\033[H\033[6n", "\033[1;1R"},
		{"\033[5n", "\033[0n"},
		{"\033Z", "\033[?6c"},
		{"\033[c", "\033[?6c"},
		{"\033[1c", ""},
		{"\033[5;20r\033[?6h\033[1;1H\033[6n", "\033[1;1R"},
		{"\033[?6l\033[r\033[3;7H\033[6n", "\033[3;7R"},
	};
	for (auto &c : cases) {
		write_str(&n, c.bytes);
		// One byte is held back so that the terminator written at buf[got] stays inside the
		// buffer.
		int got = take_input(tty, buf, sizeof(buf) - 1);
		buf[got] = 0;
		KEXPECT_EQ(t, got, (int)strlen(c.reply));
		KEXPECT(t, !memcmp(buf, c.reply, strlen(c.reply)));
	}
	close_node(&n);
}

void switching_ioctls_check_arguments(struct ktest *t)
{
	static struct node n;
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, 7)), 0);
	// Console numbers run from 1 here: 0 names none, and 64 would be index 63, which vt_allocate
	// refuses as well.
	KEXPECT_EQ(t, ioctl(&n, VT_ACTIVATE, 0), (long)-ENXIO);
	KEXPECT_EQ(t, ioctl(&n, VT_ACTIVATE, 64), (long)-ENXIO);
	struct vt_switch_mode m = {2, 0, 0, 0, 0};
	KEXPECT_EQ(t, ioctl(&n, VT_SETMODE, (unsigned long)&m), (long)-EINVAL);
	// The refused VT_SETMODE left the console switching by itself, so there is no pending release
	// to answer.
	KEXPECT_EQ(t, ioctl(&n, VT_RELDISP, 1), (long)-EINVAL);
	unsigned char sub = TIOCL_GETFGCONSOLE;
	KEXPECT_EQ(t, ioctl(&n, TIOCVTCTL, (unsigned long)&sub), (long)fg_console);
	int old_fg = fg_console;
	KEXPECT_EQ(t, ioctl(&n, VT_ACTIVATE, 7), 0L);
	flush_scheduled_work();
	KEXPECT_EQ(t, fg_console, 6);
	// Console 7 is already in front, so this must return at once; were it not, the call would wait
	// for a switch that nobody requests.
	KEXPECT_EQ(t, ioctl(&n, VT_WAITACTIVE, 7), 0L);
	struct vt_stat st = {};
	KEXPECT_EQ(t, ioctl(&n, VT_GETSTATE, (unsigned long)&st), 0L);
	KEXPECT_EQ(t, st.v_active, 7);
	KEXPECT(t, st.v_state & (1 << 6));
	// Console 7 is both in front and held open by n, so it cannot be given up.
	KEXPECT_EQ(t, ioctl(&n, VT_DISALLOCATE, 7), (long)-EBUSY);
	KEXPECT_EQ(t, ioctl(&n, VT_ACTIVATE, old_fg + 1), 0L);
	flush_scheduled_work();
	KEXPECT_EQ(t, fg_console, old_fg);
	// A font buffer smaller than the font.
	static u8 glyphs[200 * 32];
	struct console_font_op op = {KD_FONT_OP_GET, 0, 8, 32, 200, glyphs};
	KEXPECT_EQ(t, ioctl(&n, KDFONTOP, (unsigned long)&op), (long)-ENOSPC);
	close_node(&n);
}

// Returns a device that is allocated but not yet registered, or null with the failure noted. The
// caller registers it, and unregistering it later also gives up the device, so the cases do not
// free it.
struct input_dev *make_keys(struct ktest *t)
{
	struct input_dev *dev = input_allocate_device();
	KEXPECT(t, dev);
	if (!dev)
		return nullptr;
	dev->name = "ktest vt keys";
	dev->id = {BUS_HOST, 0x7e57, 2, 1};
	// The keys must be declared before registration, because handlers are matched on a device's
	// capabilities and the input core drops codes that were not declared.
	for (unsigned k = 1; k < 256; k++)
		input_set_capability(dev, EV_KEY, k);
	return dev;
}

// The sync after each half makes press and release two separate packets. The release is needed
// too: a key already held down would not count as pressed again.
void press(struct input_dev *dev, unsigned code)
{
	input_report_key(dev, code, 1);
	input_sync(dev);
	input_report_key(dev, code, 0);
	input_sync(dev);
}

// What one press and release of code puts into the input in the given mode; only the first n bytes
// count.
struct key_case {
	int mode;
	unsigned code;
	int n;
	unsigned char bytes[8];
};

void keys_become_input(struct ktest *t)
{
	static struct node n;
	// Keyboard input goes to the foreground console, so the case has to open that one and not a
	// background console.
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, fg_console + 1)), 0);
	struct tty_struct *tty = tty_of(&n);
	make_raw(&n);
	struct input_dev *dev = make_keys(t);
	if (!dev)
		return;
	KEXPECT_EQ(t, input_register_device(dev), 0);
	unsigned char buf[32];
	(void)take_input(tty, buf, sizeof(buf));
	// Medium raw sends a code below 128 as one byte, with bit 7 set on release: 30 gives 1e, then
	// 9e. A larger code takes three: 00 or 80 for down or up, then the code's upper and lower
	// seven bits, each with bit 7 set, so 200 (1 * 128 + 72) gives 81 c8. Raw mode sends PC
	// scancodes instead: Pause is e1 1d 45 on press and e1 9d c5 on release.
	static const key_case cases[] = {
		{K_UNICODE, 30, 1, {'a'}},
		{K_UNICODE, 59, 4, {0x1b, '[', '[', 'A'}},
		{K_UNICODE, 103, 3, {0x1b, '[', 'A'}},
		{K_MEDIUMRAW, 30, 2, {0x1e, 0x9e}},
		{K_MEDIUMRAW, 200, 6, {0x00, 0x81, 0xc8, 0x80, 0x81, 0xc8}},
		{K_RAW, 30, 2, {0x1e, 0x9e}},
		{K_RAW, 119, 6, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}},
		{K_RAW, 103, 4, {0xe0, 0x48, 0xe0, 0xc8}},
	};
	for (auto &c : cases) {
		KEXPECT_EQ(t, ioctl(&n, KDSKBMODE, (unsigned long)c.mode), 0L);
		press(dev, c.code);
		int got = take_input(tty, buf, sizeof(buf));
		KEXPECT_EQ(t, got, c.n);
		// The key code is folded into both compared values so that a failure tells which key it
		// was: byte 0x1b of key 103 shows as 103027. The bound on got keeps stale buffer bytes out
		// of the comparison.
		for (int i = 0; i < c.n && i < got; i++)
			KEXPECT_EQ(t, (int)c.code * 1000 + buf[i], (int)c.code * 1000 + c.bytes[i]);
	}
	KEXPECT_EQ(t, ioctl(&n, KDSKBMODE, K_UNICODE), 0L);
	// Shift gives the shifted map; caps lock the shifted letter only.
	input_report_key(dev, 42, 1);
	// Shift is held across both presses: key 30 gives 'A' and key 2 gives '!'.
	press(dev, 30);
	press(dev, 2);
	input_report_key(dev, 42, 0);
	input_sync(dev);
	// Caps lock is a toggle, so its key is pressed once before the two keys and once after;
	// otherwise it would stay on for later cases.
	press(dev, 58);
	press(dev, 30);
	press(dev, 2);
	press(dev, 58);
	int got = take_input(tty, buf, sizeof(buf));
	KEXPECT_EQ(t, got, 4);
	KEXPECT(t, !memcmp(buf, "A!A1", 4));
	// Blanked on request: keys do not unblank, the unblank request does.
	unsigned char sub = TIOCL_BLANKSCREEN;
	KEXPECT_EQ(t, ioctl(&n, TIOCVTCTL, (unsigned long)&sub), 0L);
	// console_blanked holds the blanked console's number counted from 1, and 0 when nothing is
	// blanked.
	KEXPECT_EQ(t, console_blanked, fg_console + 1);
	press(dev, 30);
	(void)take_input(tty, buf, sizeof(buf));
	// The take_input before this waits for the key's queued work, so the check sees the state
	// after the key had its chance to unblank.
	KEXPECT_EQ(t, console_blanked, fg_console + 1);
	sub = TIOCL_UNBLANKSCREEN;
	KEXPECT_EQ(t, ioctl(&n, TIOCVTCTL, (unsigned long)&sub), 0L);
	KEXPECT_EQ(t, console_blanked, 0);
	// Blanked by idle time: a key unblanks.
	acquire_console_sem();
	// Restarts the idle timing, and do_blank_screen(0) then plays its expiry by hand, so the case
	// need not wait for the real timer.
	vt_poke_blanked_console();
	do_blank_screen(0);
	release_console_sem();
	KEXPECT_EQ(t, console_blanked, fg_console + 1);
	press(dev, 30);
	(void)take_input(tty, buf, sizeof(buf));
	KEXPECT_EQ(t, console_blanked, 0);
	input_unregister_device(dev);
	close_node(&n);
}

// Each arrow key its own letter: CSI in normal mode, SS3 once the
// console asks for application cursor keys.
void arrow_keys_give_their_letters(struct ktest *t)
{
	static struct node n;
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, fg_console + 1)), 0);
	struct tty_struct *tty = tty_of(&n);
	make_raw(&n);
	struct input_dev *dev = make_keys(t);
	if (!dev)
		return;
	KEXPECT_EQ(t, input_register_device(dev), 0);
	static const struct {
		unsigned code;
		char letter;
	} keys[] = {{103, 'A'}, {108, 'B'}, {106, 'C'}, {105, 'D'}};
	unsigned char buf[16];
	for (int appl = 0; appl < 2; appl++) {
		// Both passes set their mode explicitly, so the first one does not depend on what the
		// foreground console was left in.
		write_str(&n, appl ? "\033[?1h" : "\033[?1l");
		(void)take_input(tty, buf, sizeof(buf));
		for (auto &k : keys) {
			press(dev, k.code);
			int got = take_input(tty, buf, sizeof(buf));
			KEXPECT_EQ(t, got, 3);
			KEXPECT_EQ(t, buf[0], 0x1b);
			KEXPECT_EQ(t, (int)k.code * 1000 + buf[1], (int)k.code * 1000 + (appl ? 'O' : '['));
			KEXPECT_EQ(t, (int)k.code * 1000 + buf[2], (int)k.code * 1000 + k.letter);
		}
	}
	// The cursor-key mode belongs to the console, which here is the foreground one that other
	// cases type into.
	write_str(&n, "\033[?1l");
	input_unregister_device(dev);
	close_node(&n);
}

// A region that ends at the last row: set and homed; a line feed at its
// bottom moves its rows only.
void scroll_region_to_the_last_row(struct ktest *t)
{
	static struct node n;
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, 10)), 0);
	struct vc_data *vc = console_of(&n);
	if (!vc)
		return;
	KEXPECT_EQ(t, vc->rows, 25u);
	// The second sequence has no parameters and means the whole screen. tops holds the matching
	// first rows, counted from 0.
	static const char *const set[] = {"\033[5;25r", "\033[r"};
	static const unsigned tops[] = {4, 0};
	for (int i = 0; i < 2; i++) {
		// The old region is dropped before the screen is cleared, so that each pass starts from a
		// whole, empty screen.
		write_str(&n, "\033[r\033[H\033[2J");
		// Row r gets the letter 'a' + r in its first column, 'a' to 'y' for 25 rows, so that the
		// checks below can tell where each row went.
		for (unsigned r = 0; r < vc->rows; r++) {
			char row[16];
			snprintf(row, sizeof(row), "\033[%u;1H%c", r + 1, 'a' + r);
			write_str(&n, row);
		}
		// Moves the cursor away from home; otherwise the check that setting a region homes it
		// would prove nothing.
		write_str(&n, "\033[20;30H");
		write_str(&n, set[i]);
		// top is the first row counted from 0 and bottom is one past the last, so "5;25" becomes 4
		// and 25.
		KEXPECT_EQ(t, vc->top, tops[i]);
		KEXPECT_EQ(t, vc->bottom, 25u);
		KEXPECT_EQ(t, vc->x, 0u);
		KEXPECT_EQ(t, vc->y, 0u);
		write_str(&n, "\033[25;1H\n");
		KEXPECT_EQ(t, vc->y, 24u);
		for (unsigned r = 0; r < tops[i]; r++)
			KEXPECT_EQ(t, (int)r * 1000 + (cell(vc, 0, r) & 0xff), (int)r * 1000 + 'a' + (int)r);
		// Rows in the region moved up by one: after "5;25", row 4 holds 'f' where 'e' was, while
		// rows 0 to 3 keep 'a' to 'd'. In the second pass the region starts at 0, so the loop
		// above has no rows to check.
		for (unsigned r = tops[i]; r < 24; r++)
			KEXPECT_EQ(t, (int)r * 1000 + (cell(vc, 0, r) & 0xff), (int)r * 1000 + 'a' + (int)r + 1);
		KEXPECT_EQ(t, cell(vc, 0, 24) & 0xff, ' ');
	}
	write_str(&n, "\033[r");
	close_node(&n);
}

// A screen that cannot be had fails its request alone: no failure
// report, and the console keeps its size and text.
void huge_screens_fail_alone(struct ktest *t)
{
	static struct node n;
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, 11)), 0);
	struct vc_data *vc = console_of(&n);
	if (!vc)
		return;
	write_str(&n, "\033[H\033[2Jkept");
	// Every block of the largest order taken, so that a 64 MiB screen
	// (32767 x 1024 cells) cannot be had.
	// (Enough slots for 4 GiB of them: the boots give the suite less.)
	static struct page *held[1024];
	int nheld = 0;
	// The count is tested before the store, so held is not overrun. GFP_QUIET keeps the failure
	// that ends the loop out of the log, and GFP_NO_RETRY keeps the allocator from labouring over
	// it.
	while (nheld < 1024 && (held[nheld] = alloc_pages(GFP_KERNEL | GFP_QUIET | GFP_NO_RETRY, MAX_ORDER - 1)))
		nheld++;
	ktest_capture_start();
	acquire_console_sem();
	// One column above the accepted maximum of 32767. The size is refused as an argument, unlike
	// the requests below, which can fail for lack of memory.
	KEXPECT_EQ(t, vc_resize(vc, 32768, 25), -EINVAL);
	// 64 MiB may still come from small pages, and then the VGA driver
	// refuses the size: either way the request fails alone.
	int mid = vc_resize(vc, 32767, 1024);
	KEXPECT(t, mid == -ENOMEM || mid == -EINVAL);
	// 32767 * 32767 cells of two bytes are 2147352578 bytes, just under 2 GiB, so the byte count
	// still fits a signed 32-bit number and the request fails as an allocation.
	KEXPECT_EQ(t, vc_resize(vc, 32767, 32767), -ENOMEM);
	release_console_sem();
	const char *log = ktest_capture_stop();
	// The blocks go back before the checks, so the rest of the kernel is short of memory only
	// during the resizes.
	while (nheld)
		__free_pages(held[--nheld], MAX_ORDER - 1);
	KEXPECT(t, !strstr(log, "page allocation failure"));
	KEXPECT_EQ(t, vc->cols, 80u);
	KEXPECT_EQ(t, vc->rows, 25u);
	KEXPECT_EQ(t, vc->screen_buffer_size, 80u * 25 * 2);
	KEXPECT_EQ(t, cell(vc, 0, 0) & 0xff, 'k');
	KEXPECT_EQ(t, tty_of(&n)->window_size.ws_col, 80);
	close_node(&n);
}

// The first four events heard, in order. fb_calls keeps counting past four, so surplus calls show
// in the count without overrunning the array.
int fb_seen[4], fb_calls;
void *fb_data;
// Records the event as it is and ends the walk on event 9; fb_second adds 100 to its entries, so
// fb_seen also tells which client heard what.
int fb_first(struct notifier_block *, unsigned long event, void *data)
{
	if (fb_calls < 4)
		fb_seen[fb_calls] = (int)event;
	fb_calls++;
	fb_data = data;
	return event == 9 ? NOTIFY_STOP : NOTIFY_OK;
}
int fb_second(struct notifier_block *, unsigned long event, void *)
{
	if (fb_calls < 4)
		fb_seen[fb_calls] = 100 + (int)event;
	fb_calls++;
	return NOTIFY_DONE;
}

// Clients hear each event in priority order; a stop ends the walk; an
// unregistered client hears nothing more.
void frame_buffer_clients_hear_events(struct ktest *t)
{
	// The third field is the priority, and the higher one is called first. The lower one is
	// registered first, so the order 5, 105 can only come from the priorities. Both blocks live on
	// this stack frame and must be off the chain before it ends.
	struct notifier_block first = {fb_first, nullptr, 2}, second = {fb_second, nullptr, 1};
	KEXPECT_EQ(t, fb_register_client(&second), 0);
	KEXPECT_EQ(t, fb_register_client(&first), 0);
	fb_calls = 0;
	int token;
	// The result is that of the last client called: fb_second's NOTIFY_DONE, not the NOTIFY_OK
	// that fb_first returned before it.
	KEXPECT_EQ(t, fb_notifier_call_chain(5, &token), NOTIFY_DONE);
	KEXPECT_EQ(t, fb_calls, 2);
	KEXPECT(t, fb_seen[0] == 5 && fb_seen[1] == 105 && fb_data == &token);
	fb_calls = 0;
	KEXPECT_EQ(t, fb_notifier_call_chain(9, nullptr), NOTIFY_STOP);
	KEXPECT_EQ(t, fb_calls, 1);
	KEXPECT_EQ(t, fb_unregister_client(&first), 0);
	KEXPECT_EQ(t, fb_unregister_client(&first), -ENOENT);
	fb_calls = 0;
	// With the stopping client gone, event 9 now reaches the second one and is recorded as 109.
	KEXPECT_EQ(t, fb_notifier_call_chain(9, nullptr), NOTIFY_DONE);
	KEXPECT(t, fb_calls == 1 && fb_seen[0] == 109);
	KEXPECT_EQ(t, fb_unregister_client(&second), 0);
	fb_calls = 0;
	(void)fb_notifier_call_chain(5, nullptr);
	KEXPECT_EQ(t, fb_calls, 0);
}

void resize_keeps_rows_near_the_cursor(struct ktest *t)
{
	static struct node n;
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, 9)), 0);
	struct vc_data *vc = console_of(&n);
	if (!vc)
		return;
	// The cursor's row before shrinking from 25 rows to 10, and the old row that ends up on top.
	// Half the new height is kept above the cursor, 12 - 5 = 7, within the old screen: row 20
	// gives 15, the last ten rows, and row 5 gives 0.
	struct {
		int cursor, first;
	} cases[] = {{20, 15}, {12, 7}, {5, 0}};
	for (auto &c : cases) {
		acquire_console_sem();
		// Marks each row with its own letter straight in the buffer, without moving the cursor as
		// a write would.
		for (unsigned r = 0; r < vc->rows; r++)
			((u16 *)vc->origin)[r * vc->cols] = (u16)(0x0700 | ('A' + r));
		vt_gotoxy(vc, 0, c.cursor);
		KEXPECT_EQ(t, vc_resize(vc, 80, 10), 0);
		KEXPECT_EQ(t, vc->rows, 10u);
		KEXPECT_EQ(t, cell(vc, 0, 0) & 0xff, 'A' + c.first);
		KEXPECT_EQ(t, cell(vc, 0, 9) & 0xff, 'A' + c.first + 9);
		// Back to full height for the next case, which marks the rows afresh.
		KEXPECT_EQ(t, vc_resize(vc, 80, 25), 0);
		release_console_sem();
	}
	acquire_console_sem();
	KEXPECT_EQ(t, vc_resize(vc, 32768, 25), -EINVAL);
	// Zero columns and rows mean the present size, so this succeeds and changes nothing.
	KEXPECT_EQ(t, vc_resize(vc, 0, 0), 0);
	release_console_sem();
	// Beyond video memory: every console keeps its size.
	struct vt_sizes sz = {100, 200, 0};
	// The request reports success although no console took the size, so only the dimensions
	// checked below show the outcome. TIOCSWINSZ, in contrast, returns the error.
	KEXPECT_EQ(t, ioctl(&n, VT_RESIZE, (unsigned long)&sz), 0L);
	KEXPECT_EQ(t, vc->cols, 80u);
	KEXPECT_EQ(t, vc->rows, 25u);
	struct winsize ws = {30, 100, 0, 0};
	KEXPECT_EQ(t, ioctl(&n, TIOCSWINSZ, (unsigned long)&ws), (long)-EINVAL);
	close_node(&n);
}


void maps_reach_glyphs(struct ktest *t)
{
	acquire_console_sem();
	struct vc_data *vc = vc_cons[0].console_record;
	// Several code points may share a glyph: U+00C0 is drawn as 'A', and U+00DF and U+03B2 are
	// both 0xe1. U+F012 names glyph 0x12 directly. Negative results mean there is nothing to draw:
	// -1 for a control code, -2 for zero width, -4 for no glyph, also beyond 16 bits.
	struct {
		u32 ucs;
		int glyph;
	} cases[] = {{0x41, 0x41}, {0xc0, 0x41}, {0xdf, 0xe1}, {0x3b2, 0xe1}, {0x200b, -2}, {0xfeff, -2},
		     {0x20ac, -4}, {0xf012, 0x12}, {0x1f, -1}, {0x10000, -4}, {0xfffd, 0xfe}};
	for (auto &c : cases)
		KEXPECT_EQ(t, con_uni_to_glyph(vc, c.ucs), c.glyph);
	static u16 pairs[10 * 2];
	u16 total = 0;
	// Too little room is an error, yet the total is still reported and the pairs that fit are
	// filled in. Each pair is a code point followed by its glyph, so pairs[2] and pairs[3] are the
	// second entry.
	KEXPECT_EQ(t, con_read_unimap(vc, 10, &total, pairs), -ENOMEM);
	KEXPECT_EQ(t, total, 303);
	// In code-point order: U+0000 on glyph 0, then the space.
	KEXPECT_EQ(t, pairs[0], 0);
	KEXPECT_EQ(t, pairs[2], 0x20);
	KEXPECT_EQ(t, pairs[3], 0x20);
	KEXPECT_EQ(t, inverse_translate(vc, 0x41, 1), 0x41);
	release_console_sem();
}

void dead_keys_compose(struct ktest *t)
{
	static struct node n;
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, fg_console + 1)), 0);
	make_raw(&n);
	struct kbentry old = {0, 40, 0};
	KEXPECT_EQ(t, ioctl(&n, KDGKBENT, (unsigned long)&old), 0L);
	KEXPECT_EQ(t, old.kb_value, 0x0027);
	// An entry holds the key type in its high byte and the value in its low byte. Key 40, normally
	// the apostrophe (0x27), becomes a dead accent in the unshifted map.
	struct kbentry dead = {0, 40, (u16)((KT_DEAD << 8) | 1)};
	KEXPECT_EQ(t, ioctl(&n, KDSKBENT, (unsigned long)&dead), 0L);
	unsigned char buf[16];
	(void)take_input(tty_of(&n), buf, sizeof(buf));
	// What follows the dead key decides: 'e' composes to U+00E9 in UTF-8, 'q' has no composition
	// and so gives the accent and then itself, and a space gives the accent alone.
	struct {
		unsigned second;
		int len;
		const char *bytes;
	} cases[] = {{18, 2, "\xc3\xa9"}, {16, 2, "'q"}, {57, 1, "'"}};
	for (auto &c : cases) {
		// Feeds the keyboard code directly, so this case needs no input device.
		vt_kbd_keycode(40, 1, 0);
		vt_kbd_keycode(40, 0, 0);
		vt_kbd_keycode(c.second, 1, 0);
		vt_kbd_keycode(c.second, 0, 0);
		int got = take_input(tty_of(&n), buf, sizeof(buf));
		KEXPECT_EQ(t, got, c.len);
		KEXPECT(t, !memcmp(buf, c.bytes, (size_t)c.len));
	}
	// The key map is not this console's own, so the apostrophe must be back before other cases
	// type.
	KEXPECT_EQ(t, ioctl(&n, KDSKBENT, (unsigned long)&old), 0L);
	// Alt + SysRq + h: the SysRq help, and no character.
	ktest_capture_start();
	vt_kbd_keycode(56, 1, 0);
	vt_kbd_keycode(99, 1, 0);
	vt_kbd_keycode(35, 1, 0);
	vt_kbd_keycode(35, 0, 0);
	vt_kbd_keycode(99, 0, 0);
	vt_kbd_keycode(56, 0, 0);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "SysRq : HELP : ");
	KEXPECT_EQ(t, take_input(tty_of(&n), buf, sizeof(buf)), 0);
	// Every value in range for its type; one above: refused.
	struct kbentry bad = {0, 40, (u16)((KT_SPEC << 8) | 20)};
	KEXPECT_EQ(t, ioctl(&n, KDSKBENT, (unsigned long)&bad), (long)-EINVAL);
	close_node(&n);
}

void long_function_strings_are_cut(struct ktest *t)
{
	static struct node n;
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, 8)), 0);
	static char long_string[601];
	memset(long_string, 'x', 600);
	// The table entry is replaced by hand because a string of 600 characters does not fit the
	// ioctl's record. The saved pointer goes back before KDSKBSENT below has to move the strings.
	char *saved = vt_func_table[200];
	vt_func_table[200] = long_string;
	static struct kbsentry e;
	e.kb_func = 200;
	KEXPECT_EQ(t, ioctl(&n, KDGKBSENT, (unsigned long)&e), (long)-EOVERFLOW);
	// The buffer holds 512 bytes, so 511 characters and the terminator arrive even though the call
	// reports -EOVERFLOW.
	KEXPECT_EQ(t, (int)strlen((const char *)e.kb_string), 511);
	vt_func_table[200] = saved;
	e.kb_func = 0;
	KEXPECT_EQ(t, ioctl(&n, KDGKBSENT, (unsigned long)&e), 0L);
	KEXPECT(t, !strcmp((const char *)e.kb_string, "\033[[A"));
	// A longer F1 moves every later string; reading them back finds them whole.
	memcpy(e.kb_string, "\033[[Axyz", 8);
	KEXPECT_EQ(t, ioctl(&n, KDSKBSENT, (unsigned long)&e), 0L);
	// Entry 1 comes right after the lengthened string and entry 29 much later; both must have
	// moved intact.
	e.kb_func = 1;
	KEXPECT_EQ(t, ioctl(&n, KDGKBSENT, (unsigned long)&e), 0L);
	KEXPECT(t, !strcmp((const char *)e.kb_string, "\033[[B"));
	e.kb_func = 29;
	KEXPECT_EQ(t, ioctl(&n, KDGKBSENT, (unsigned long)&e), 0L);
	KEXPECT(t, !strcmp((const char *)e.kb_string, "\033[P"));
	e.kb_func = 0;
	memcpy(e.kb_string, "\033[[A", 5);
	KEXPECT_EQ(t, ioctl(&n, KDSKBSENT, (unsigned long)&e), 0L);
	close_node(&n);
}

// Positions are column and row from 1. As used below, modes 0, 1 and 2 select characters, words
// and lines, 3 shows the pointer and 4 clears the selection.
struct sel_record {
	u16 xs, ys, xe, ye, mode;
} __packed;

void selections_paste_text(struct ktest *t)
{
	static struct node n;
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, fg_console + 1)), 0);
	make_raw(&n);
	write_str(&n, "\033[2J\033[2;1Hfirst row\033[3;1Hsecond\033[5;1Hx abc_d y");
	unsigned char buf[64];
	(void)take_input(tty_of(&n), buf, sizeof(buf));
	// Line mode drops the blanks after each row's text and ends it with a carriage return. Word
	// mode grows from column 5, the 'c' of "x abc_d y", in both directions, and the underscore
	// counts as part of the word.
	struct {
		sel_record r;
		const char *text;
	} cases[] = {
		{{1, 2, 80, 3, 2}, "first row\rsecond\r"},
		{{5, 5, 5, 5, 1}, "abc_d"},
		{{1, 2, 5, 2, 0}, "first"},
	};
	for (auto &c : cases) {
		acquire_console_sem();
		KEXPECT_EQ(t, vt_set_selection(&c.r, tty_of(&n)), 0);
		release_console_sem();
		KEXPECT_EQ(t, vt_paste_selection(tty_of(&n)), 0);
		int got = take_input(tty_of(&n), buf, sizeof(buf) - 1);
		KEXPECT_EQ(t, got, (int)strlen(c.text));
		KEXPECT(t, !memcmp(buf, c.text, strlen(c.text)));
	}
	acquire_console_sem();
	// Takes the highlight off the foreground console, which stays in use after this case.
	vt_clear_selection();
	release_console_sem();
	close_node(&n);
}

// A console driver that records what it is asked to draw.
struct draw_log {
	int putcs_calls, cells, clears, last_x, last_y, last_count;
	u16 first_cell;
	int inits, deinits;
	int inverts, inverts_outside;
	int blanks[4], nblanks;
};
draw_log rec;

const char *rec_startup(void) { return "ktest recorder"; }
// Only with init set does the driver choose the size; otherwise the console keeps its own. The
// colour flag and the 80x25 show up in the bind message that a_bound_driver_draws_runs looks for.
void rec_init(struct vc_data *vc, int init)
{
	rec.inits++;
	vc->colour_capable = 1;
	if (init) {
		vc->cols = 80;
		vc->rows = 25;
	}
}
void rec_deinit(struct vc_data *) { rec.deinits++; }
void rec_clear(struct vc_data *, int, int, int, int) { rec.clears++; }
void rec_putc(struct vc_data *, int, int, int) {}
void rec_putcs(struct vc_data *, const u16 *cells, int count, int y, int x)
{
	// first_cell belongs to the first run since putcs_calls was last zeroed, while the last_
	// fields follow every run.
	if (!rec.putcs_calls)
		rec.first_cell = cells[0];
	rec.putcs_calls++;
	rec.cells += count;
	rec.last_x = x;
	rec.last_y = y;
	rec.last_count = count;
}
void rec_cursor(struct vc_data *, int) {}
int rec_scroll(struct vc_data *, int, int, int, int) { return 0; }
void rec_bmove(struct vc_data *, int, int, int, int, int, int) {}
int rec_switch(struct vc_data *) { return 1; }
int rec_blank(struct vc_data *, int mode, int)
{
	if (rec.nblanks < 4)
		rec.blanks[rec.nblanks++] = mode;
	return 0;
}
int rec_font_set(struct vc_data *, struct vt_font_desc *, unsigned) { return -ENOSYS; }
int rec_font_get(struct vc_data *, struct vt_font_desc *) { return -ENOSYS; }
int rec_palette(struct vc_data *, const u8 *) { return 0; }
int rec_scrolldelta(struct vc_data *, int) { return 0; }
// Only checks the cells: an inversion must lie in the console's buffer.
void rec_invert(struct vc_data *vc, u16 *cells, int count)
{
	rec.inverts++;
	u16 *buf = vc->screen_buffer;
	// screen_buffer_size is in bytes and a cell is two, so 80x25 gives 4000 / 2 = 2000 cells. An
	// end exactly one past the last cell is still inside.
	if (cells < buf || count < 0 || cells + count > buf + vc->screen_buffer_size / 2)
		rec.inverts_outside++;
}

const struct consw rec_con = {
	.owner = nullptr, .startup = rec_startup, .init = rec_init, .deinit = rec_deinit, .clear = rec_clear,
	.putc = rec_putc, .putcs = rec_putcs, .cursor = rec_cursor, .scroll = rec_scroll, .bmove = rec_bmove,
	.con_switch = rec_switch, .blank = rec_blank, .font_set = rec_font_set, .font_get = rec_font_get,
	.set_palette = rec_palette, .scrolldelta = rec_scrolldelta, .invert_region = rec_invert,
};

// The recorder bound to consoles 21-22, 21 in front; the front console
// it took over.
int recorder_in_front(struct ktest *t, struct node *n)
{
	// Opening the console first makes sure it exists before the driver is bound to it. Minor 21 is
	// index 20, the first of the driver's range.
	KEXPECT_EQ(t, open_node(n, MKDEV(TTY_MAJOR, 21)), 0);
	rec = {};
	KEXPECT_EQ(t, register_con_driver(&rec_con, 20, 21), 0);
	KEXPECT_EQ(t, vt_bind_con_driver(&rec_con, 20, 21, 0), 0);
	int old_fg = fg_console;
	KEXPECT_EQ(t, ioctl(n, VT_ACTIVATE, 21), 0L);
	flush_scheduled_work();
	KEXPECT_EQ(t, fg_console, 20);
	return old_fg;
}

void recorder_away(struct ktest *t, struct node *n, int old_fg)
{
	// The order matters: the front console moves off the recorder first, and the driver is unbound
	// before it is unregistered, since a bound driver is refused with -ENODEV.
	KEXPECT_EQ(t, ioctl(n, VT_ACTIVATE, old_fg + 1), 0L);
	flush_scheduled_work();
	KEXPECT_EQ(t, unbind_con_driver(&rec_con, 20, 21, 0), 0);
	KEXPECT_EQ(t, unregister_con_driver(&rec_con), 0);
	close_node(n);
}

void a_bound_driver_draws_runs(struct ktest *t)
{
	static struct node n;
	KEXPECT_EQ(t, open_node(&n, MKDEV(TTY_MAJOR, 21)), 0);
	rec = {};
	KEXPECT_EQ(t, register_con_driver(&rec_con, 20, 21), 0);
	KEXPECT_EQ(t, register_con_driver(&rec_con, 20, 21), -EINVAL);
	ktest_capture_start();
	KEXPECT_EQ(t, vt_bind_con_driver(&rec_con, 20, 21, 0), 0);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "Console: switching consoles 21-22 to colour ktest recorder 80x25");
	KEXPECT(t, con_is_bound(&rec_con));
	KEXPECT_EQ(t, unregister_con_driver(&rec_con), -ENODEV);
	int old_fg = fg_console;
	KEXPECT_EQ(t, ioctl(&n, VT_ACTIVATE, 21), 0L);
	flush_scheduled_work();
	KEXPECT_EQ(t, fg_console, 20);
	// The switch to the front has already drawn through the recorder, so the counts restart here
	// to cover only the write below.
	rec.putcs_calls = rec.cells = rec.clears = 0;
	// One run a row, split where the attribute would change nothing: one
	// call for "hello", one for the next row after the line feed.
	write_str(&n, "\033[H\033[2Jhello\r\nworld");
	KEXPECT_EQ(t, rec.putcs_calls, 2);
	KEXPECT_EQ(t, rec.cells, 10);
	// 'h' is 0x68 in the default attribute 0x07. The ten cells counted above are the five of each
	// word.
	KEXPECT_EQ(t, rec.first_cell, 0x0768);
	KEXPECT_EQ(t, rec.last_y, 1);
	KEXPECT_EQ(t, rec.last_count, 5);
	KEXPECT(t, rec.clears >= 1);
	KEXPECT_EQ(t, ioctl(&n, VT_ACTIVATE, old_fg + 1), 0L);
	flush_scheduled_work();
	KEXPECT_EQ(t, unbind_con_driver(&rec_con, 20, 21, 0), 0);
	KEXPECT(t, !con_is_bound(&rec_con));
	KEXPECT_EQ(t, unregister_con_driver(&rec_con), 0);
	close_node(&n);
}

// A selection made before its console shrinks is undone in the old
// buffer, never inverted through the new, smaller one.
void a_resize_drops_the_selection(struct ktest *t)
{
	static struct node n;
	int old_fg = recorder_in_front(t, &n);
	struct vc_data *vc = console_of(&n);
	sel_record whole = {1, 1, 80, 25, 0}, pointer = {40, 20, 40, 20, 3}, clear = {1, 1, 1, 1, 4};
	acquire_console_sem();
	// Fixes the buffer at 2000 cells, so that the selection and the pointer at column 40, row 20
	// lie inside it now and outside the 20 cells of the 10x2 screen that follows.
	KEXPECT_EQ(t, vc_resize(vc, 80, 25), 0);
	KEXPECT_EQ(t, vt_set_selection(&whole, tty_of(&n)), 0);
	KEXPECT_EQ(t, vt_set_selection(&pointer, tty_of(&n)), 0);
	KEXPECT_EQ(t, vc_resize(vc, 10, 2), 0);
	KEXPECT_EQ(t, vt_set_selection(&clear, tty_of(&n)), 0);
	// The record still names column 80 and row 25, so it must be limited to the small screen
	// before anything is inverted.
	KEXPECT_EQ(t, vt_set_selection(&whole, tty_of(&n)), 0);
	KEXPECT_EQ(t, vt_set_selection(&clear, tty_of(&n)), 0);
	KEXPECT_EQ(t, vc_resize(vc, 80, 25), 0);
	release_console_sem();
	// Makes sure that inversions took place at all; without them the count of those outside would
	// be zero for no reason.
	KEXPECT(t, rec.inverts >= 3);
	KEXPECT_EQ(t, rec.inverts_outside, 0);
	recorder_away(t, &n, old_fg);
}

// Idle time blanks at the normal level when a power-down stage follows;
// the stage's expiry asks the driver for the VESA level; a key between the
// two unblanks and waits for idle time again.
void vesa_stage_follows_the_blank(struct ktest *t)
{
	static struct node n;
	int old_fg = recorder_in_front(t, &n);
	const int saved[] = {vt_blank_interval, vt_vesa_off_interval, vt_vesa_blank_mode};
	acquire_console_sem();
	// Ten minutes for both stages, far longer than the case runs, so the real timer does not
	// interfere with the expiries played by hand.
	vt_blank_interval = 600 * HZ;
	vt_vesa_off_interval = 600 * HZ;
	// The driver is asked for this mode plus one, so 2 appears as level 3 in the expected list.
	// Level 1 is the normal blank and 0 the unblank.
	vt_vesa_blank_mode = 2;
	for (int key_between = 0; key_between < 2; key_between++) {
		rec.nblanks = 0;
		vt_poke_blanked_console(); // idle time starts
		do_blank_screen(0);	   // the first expiry
		KEXPECT_EQ(t, console_blanked, fg_console + 1);
		if (key_between) {
			vt_poke_blanked_console();
			KEXPECT_EQ(t, console_blanked, 0);
		}
		do_blank_screen(0); // the next expiry
		KEXPECT_EQ(t, console_blanked, fg_console + 1);
		vt_poke_blanked_console();
		KEXPECT_EQ(t, console_blanked, 0);
		// after a key the next expiry is the first stage again
		const int stage[] = {1, 3, 0, 0}, again[] = {1, 0, 1, 0};
		// Without a key the second expiry deepens the blank: 1, 3, then 0 from the final poke.
		// With a key it finds the screen lit and starts over: 1, 0, 1, 0.
		const int *want = key_between ? again : stage;
		KEXPECT_EQ(t, rec.nblanks, key_between ? 4 : 3);
		for (int i = 0; i < rec.nblanks; i++)
			KEXPECT_EQ(t, rec.blanks[i], want[i]);
	}
	vt_blank_interval = saved[0];
	vt_vesa_off_interval = saved[1];
	vt_vesa_blank_mode = saved[2];
	vt_poke_blanked_console(); // the timer back to the usual interval
	release_console_sem();
	recorder_away(t, &n, old_fg);
}

} // namespace

// The cases run on the kernel's live consoles, so those that switch the front console, change a
// key or a string, or alter the blanking intervals put them back at their end.
KTEST_SUITE(vt, "vt", KTEST_LATE, {"allocation limits", allocation_limits},
	    {"escapes land in cells", escapes_land_in_cells}, {"replies reach the input", replies_reach_the_input},
	    {"switching ioctls check arguments", switching_ioctls_check_arguments},
	    {"keys become input", keys_become_input},
	    {"arrow keys give their letters", arrow_keys_give_their_letters},
	    {"resize keeps rows near the cursor", resize_keeps_rows_near_the_cursor},
	    {"scroll region to the last row", scroll_region_to_the_last_row},
	    {"huge screens fail alone", huge_screens_fail_alone},
	    {"frame-buffer clients hear events", frame_buffer_clients_hear_events},
	    {"maps reach glyphs", maps_reach_glyphs}, {"dead keys compose", dead_keys_compose},
	    {"long function strings are cut", long_function_strings_are_cut},
	    {"selections paste text", selections_paste_text},
	    {"a bound driver draws runs", a_bound_driver_draws_runs},
	    {"a resize drops the selection", a_resize_drops_the_selection},
	    {"vesa stage follows the blank", vesa_stage_follows_the_blank});
