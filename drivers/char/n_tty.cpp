// The default line discipline: input editing, echo, signal characters and
// output post-processing over a 4096-byte ring per line.
#include <quarn/bitops.h>
#include <quarn/ctype.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/hardirq.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/tty.h>
#include <quarn/uaccess.h>
#include <quarn/wait.h>

namespace {

// Driver bytes are turned into readable input here, and program output into driver bytes.
// n_tty_receive_buf feeds receive_char, which edits, echoes or signals and stores into the ring;
// read_chan sleeps until a finished line or enough raw bytes are there and copies them out, while
// ntty_write applies the output modes. Reader and receiver share read_head, read_tail and
// read_count under read_lock, and line_marks tells the reader where canonical lines end. ntty_open
// must have set up the ring first, and ntty_set_termios picks the input path from the modes.
constexpr int ring_size = N_TTY_BUF_SIZE;
constexpr int ring_mask = ring_size - 1;
// Room below which the driver is asked to hold input back, and the fill
// at which it may send again.
constexpr unsigned int throttle_room = 128;
constexpr int unthrottle_fill = 128;

u32 iflag(const struct tty_struct *t, u32 f) { return t->termios->c_iflag & f; }
u32 oflag(const struct tty_struct *t, u32 f) { return t->termios->c_oflag & f; }
u32 lflag(const struct tty_struct *t, u32 f) { return t->termios->c_lflag & f; }
unsigned char cc(const struct tty_struct *t, int i) { return t->termios->c_cc[i]; }

// In UTF-8 mode the bytes 0x80 to 0xbf continue a character, so they take no column and are erased
// with their lead byte.
bool is_continuation(const struct tty_struct *t, unsigned char c)
{
	return iflag(t, IUTF8) && (c & 0xc0) == 0x80;
}

void ntty_set_room(struct tty_struct *tty)
{
	// One slot is kept back: 4000 bytes held leave room for 95.
	int left = ring_size - 1 - tty->read_count;
	// A full canonical line with no line ended yet must still take its
	// terminator, or the reader would wait forever.
	if (left <= 0)
		left = tty->canonical && !tty->lines_ready;
	tty->receive_room = left;
}

// The caller holds read_lock. A byte that finds the ring full is dropped without notice, so the
// head cannot overwrite unread input.
void put_byte_locked(struct tty_struct *tty, unsigned char c)
{
	if (tty->read_count < ring_size) {
		tty->read_buf[tty->read_head] = c;
		tty->read_head = (tty->read_head + 1) & ring_mask;
		tty->read_count++;
	}
}

void put_byte(struct tty_struct *tty, unsigned char c)
{
	irqsave_guard g(tty->read_lock);
	put_byte_locked(tty, c);
}

void reset_buffer_state(struct tty_struct *tty)
{
	{
		irqsave_guard g(tty->read_lock);
		tty->read_head = tty->read_tail = tty->read_count = 0;
	}
	tty->line_end = 0;
	tty->lines_ready = 0;
	tty->erasing = 0;
	// The marks must go with the bytes, or a stale one would end a later line early.
	memset(tty->line_marks, 0, sizeof(tty->line_marks));
	ntty_set_room(tty);
	if (tty->count)
		tty_unthrottle(tty);
}

void ntty_flush(struct tty_struct *tty)
{
	if (!tty->read_buf)
		return;
	reset_buffer_state(tty);
	// In packet mode the other end learns of the flush through a status byte.
	if (tty->link && tty->link->packet_mode) {
		{
			irqsave_guard g(tty->ctrl_lock);
			tty->packet_status |= TIOCPKT_FLUSHREAD;
		}
		wake_up_interruptible(&tty->link->read_wait);
	}
}

ssize_t ntty_chars_held(struct tty_struct *tty)
{
	irqsave_guard g(tty->read_lock);
	if (!tty->canonical)
		return tty->read_count;
	if (!tty->lines_ready)
		return 0;
	// The mask undoes the wrap: tail 4090 and line end 4 give 10. Bytes of the unfinished line are
	// left out.
	return (tty->line_end - tty->read_tail) & ring_mask;
}

// Output of one character with the output modes applied; -1 when the
// driver has no room for it, so the caller keeps it.
int ntty_output_char(struct tty_struct *tty, unsigned char c)
{
	lock_kernel();
	int room = tty_write_room(tty);
	if (!room) {
		unlock_kernel();
		return -1;
	}
	if (oflag(tty, OPOST)) {
		switch (c) {
		case '\n':
			if (oflag(tty, ONLRET))
				tty->column = 0;
			// The CR and LF are sent together or not at all, so a retry does not repeat the CR.
			if (oflag(tty, ONLCR)) {
				if (room < 2) {
					unlock_kernel();
					return -1;
				}
				tty_put_char(tty, '\r');
				tty->column = 0;
			}
			tty->line_column = tty->column;
			break;
		case '\r':
			// Nothing is sent, but the character counts as done, hence 0 and not -1.
			if (oflag(tty, ONOCR) && tty->column == 0) {
				unlock_kernel();
				return 0;
			}
			// The new '\n' leaves the switch at once, so ONLCR does not expand it.
			if (oflag(tty, OCRNL)) {
				c = '\n';
				if (oflag(tty, ONLRET))
					tty->line_column = tty->column = 0;
				break;
			}
			tty->line_column = tty->column = 0;
			break;
		case '\t': {
			// Distance to the next stop of eight: column 10 gives 6. With XTABS, room for all the
			// spaces is required before any is sent.
			unsigned int spaces = 8 - (tty->column & 7);
			if (oflag(tty, TABDLY) == XTABS) {
				if ((unsigned int)room < spaces) {
					unlock_kernel();
					return -1;
				}
				tty->column += spaces;
				tty->ops->write(tty, (const unsigned char *)"        ", spaces);
				unlock_kernel();
				return 0;
			}
			tty->column += spaces;
			break;
		}
		case '\b':
			if (tty->column > 0)
				tty->column--;
			break;
		default:
			if (oflag(tty, OLCUC))
				c = toupper(c);
			if (!iscntrl(c) && !is_continuation(tty, c))
				tty->column++;
			break;
		}
	}
	tty_put_char(tty, c);
	unlock_kernel();
	return 0;
}

// The longest run that needs no per-character processing, written in one
// driver call.
ssize_t ntty_output_block(struct tty_struct *tty, const unsigned char *buf, size_t nr)
{
	int room = tty_write_room(tty);
	if (!room)
		return 0;
	if (nr > (size_t)room)
		nr = room;
	lock_kernel();
	size_t i;
	// The column is tracked along with the scan. A character that needs rewriting ends the run and
	// is left to ntty_output_char; with OLCUC set that is every character.
	for (i = 0; i < nr; i++) {
		unsigned char c = buf[i];
		if (oflag(tty, OLCUC))
			break;
		if (c == '\n') {
			if (oflag(tty, ONLRET))
				tty->column = 0;
			if (oflag(tty, ONLCR))
				break;
			tty->line_column = tty->column;
		} else if (c == '\r') {
			if (oflag(tty, ONOCR | OCRNL))
				break;
			tty->line_column = tty->column = 0;
		} else if (c == '\t') {
			break;
		} else if (c == '\b') {
			if (tty->column > 0)
				tty->column--;
		} else if (!iscntrl(c) && !is_continuation(tty, c)) {
			tty->column++;
		}
	}
	if (tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
	ssize_t written = i ? tty->ops->write(tty, buf, (int)i) : 0;
	unlock_kernel();
	return written;
}

// With ECHOCTL a control character shows as a caret and the byte with bit 0x40 flipped: 0x03
// becomes ^C and 0x7f becomes ^?.
void ntty_echo(struct tty_struct *tty, unsigned char c)
{
	if (lflag(tty, ECHOCTL) && iscntrl(c) && c != '\t') {
		// Straight to the driver: the pair is counted here, once.
		(void)tty_put_char(tty, '^');
		(void)tty_put_char(tty, c ^ 0x40);
		tty->column += 2;
	} else {
		(void)ntty_output_char(tty, c);
	}
}

// Closes the group that eraser opens with a backslash under ECHOPRT: erasing c and b from abc
// shows \cb/ once another character arrives.
void finish_erasing(struct tty_struct *tty)
{
	if (tty->erasing) {
		(void)tty_put_char(tty, '/');
		tty->column++;
		tty->erasing = 0;
	}
}

void bell(struct tty_struct *tty) { (void)ntty_output_char(tty, '\a'); }

// line_end lies just past the last finished line, so earlier lines can no longer be edited.
bool line_empty(const struct tty_struct *tty) { return tty->read_head == tty->line_end; }

// ERASE, WERASE and KILL on the current (unfinished) line.
void eraser(struct tty_struct *tty, unsigned char c)
{
	enum { erase, werase, kill } kind;
	if (line_empty(tty))
		return;
	if (c == cc(tty, VERASE))
		kind = erase;
	else if (c == cc(tty, VWERASE))
		kind = werase;
	else {
		// Without echo KILL needs no screen work: moving the head back drops the whole unfinished
		// line at once.
		if (!lflag(tty, ECHO)) {
			irqsave_guard g(tty->read_lock);
			tty->read_count -= (tty->read_head - tty->line_end) & ring_mask;
			tty->read_head = tty->line_end;
			return;
		}
		// Wiping the line from the screen needs all three modes; otherwise the text is dropped and
		// the KILL character is echoed after it.
		if (!lflag(tty, ECHOK) || !lflag(tty, ECHOKE) || !lflag(tty, ECHOE)) {
			{
				irqsave_guard g(tty->read_lock);
				tty->read_count -= (tty->read_head - tty->line_end) & ring_mask;
				tty->read_head = tty->line_end;
			}
			finish_erasing(tty);
			ntty_echo(tty, cc(tty, VKILL));
			if (lflag(tty, ECHOK))
				(void)ntty_output_char(tty, '\n');
			return;
		}
		kind = kill;
	}

	bool seen_alnum = false;
	while (!line_empty(tty)) {
		int head = tty->read_head;
		unsigned char ch;
		// Step back over the whole character: its continuation bytes too.
		do {
			head = (head - 1) & ring_mask;
			ch = tty->read_buf[head];
		} while (is_continuation(tty, ch) && head != tty->line_end);
		// The line's start was reached with nothing but continuation bytes, which belong to no
		// character here and are left alone.
		if (is_continuation(tty, ch))
			break;
		// WERASE first eats trailing separators, then one word, and stops before the next
		// separator: "ls foo " becomes "ls ".
		if (kind == werase) {
			if (isalnum(ch) || ch == '_')
				seen_alnum = true;
			else if (seen_alnum)
				break;
		}
		int width = (tty->read_head - head) & ring_mask;
		{
			// Head and count change together under the lock, because a reader may be taking
			// earlier lines at the same time.
			irqsave_guard g(tty->read_lock);
			tty->read_head = head;
			tty->read_count -= width;
		}
		if (lflag(tty, ECHO)) {
			if (lflag(tty, ECHOPRT)) {
				if (!tty->erasing) {
					(void)tty_put_char(tty, '\\');
					tty->column++;
					tty->erasing = 1;
				}
				ntty_echo(tty, ch);
				for (int i = 1; i < width; i++)
					(void)ntty_output_char(tty, tty->read_buf[(head + i) & ring_mask]);
			} else if (kind == erase && !lflag(tty, ECHOE)) {
				ntty_echo(tty, cc(tty, VERASE));
			} else if (ch == '\t') {
				// A tab's width depends on where it began, so the column before it is worked out
				// again from the start of the line. With line_column 2 and ab typed, col is 4; the
				// tab went to 8, so four backspaces follow.
				unsigned int col = tty->line_column;
				for (int tail = tty->line_end; tail != head; tail = (tail + 1) & ring_mask) {
					unsigned char b = tty->read_buf[tail];
					if (b == '\t')
						col = (col | 7) + 1;
					else if (iscntrl(b)) {
						if (lflag(tty, ECHOCTL))
							col += 2;
					} else if (!is_continuation(tty, b))
						col++;
				}
				// A column this large is treated as out of range, which keeps the loop below from
				// sending a huge run of backspaces.
				if (tty->column > 0x80000000)
					tty->column = 0;
				while (tty->column > col && ntty_output_char(tty, '\b') == 0) {
				}
			} else {
				// A control character took two columns as a caret pair, or none without ECHOCTL.
				int times = 1;
				if (iscntrl(ch))
					times = lflag(tty, ECHOCTL) ? 2 : 0;
				for (int i = 0; i < times; i++) {
					(void)ntty_output_char(tty, '\b');
					(void)ntty_output_char(tty, ' ');
					(void)ntty_output_char(tty, '\b');
				}
			}
		}
		if (kind == erase)
			break;
	}
	if (line_empty(tty) && lflag(tty, ECHO))
		finish_erasing(tty);
}

void signal_group(struct tty_struct *tty, int sig)
{
	if (tty->pgrp)
		(void)kill_pgrp(tty->pgrp, sig, 1);
}

void flush_input_and_driver(struct tty_struct *tty)
{
	ntty_flush(tty);
	tty_driver_flush_buffer(tty);
}

// IGNBRK wins over BRKINT, and BRKINT over PARMRK. A marked break reads as 0xff 0 0, an unmarked
// one as a single 0.
void receive_break(struct tty_struct *tty)
{
	if (iflag(tty, IGNBRK))
		return;
	if (iflag(tty, BRKINT)) {
		signal_group(tty, SIGINT);
		flush_input_and_driver(tty);
		return;
	}
	if (iflag(tty, PARMRK)) {
		put_byte(tty, 0xff);
		put_byte(tty, 0);
	}
	put_byte(tty, 0);
	wake_up_interruptible(&tty->read_wait);
}

// A marked error reads as 0xff 0 c. With INPCK alone the bad byte is replaced by 0, and with
// neither it is kept as it came.
void receive_parity_error(struct tty_struct *tty, unsigned char c)
{
	if (iflag(tty, IGNPAR))
		return;
	if (iflag(tty, PARMRK)) {
		put_byte(tty, 0xff);
		put_byte(tty, 0);
		put_byte(tty, c);
	} else if (iflag(tty, INPCK)) {
		put_byte(tty, 0);
	} else {
		put_byte(tty, c);
	}
	wake_up_interruptible(&tty->read_wait);
}

void receive_overrun(struct tty_struct *tty)
{
	tty->overrun_count++;
	// At most about one message a second, carrying the count since the last. The second test
	// catches a stored time that lies ahead of jiffies.
	if (time_before(tty->overrun_time, jiffies - HZ) || time_after(tty->overrun_time, jiffies)) {
		printk(KERN_WARNING "%s: %d input overrun(s)\n", tty->name, tty->overrun_count);
		tty->overrun_time = jiffies;
		tty->overrun_count = 0;
	}
}

// Doubling 0xff keeps a real one apart from the 0xff that opens a break or parity mark.
void store_echoed(struct tty_struct *tty, unsigned char c)
{
	put_byte(tty, c);
	if (c == 0xff && iflag(tty, PARMRK))
		put_byte(tty, c);
}

void finish_line(struct tty_struct *tty, unsigned char c)
{
	{
		irqsave_guard g(tty->read_lock);
		// The mark goes on the terminator's own slot, so it is set before the store moves
		// read_head, while line_end is taken after it and lies one past. One hold of the lock
		// keeps a reader from seeing the byte without its mark.
		__set_bit(tty->read_head, tty->line_marks);
		put_byte_locked(tty, c);
		tty->line_end = tty->read_head;
		tty->lines_ready++;
	}
	kill_fasync(&tty->fasync, SIGIO, POLL_IN);
	if (waitqueue_active(&tty->read_wait))
		wake_up_interruptible(&tty->read_wait);
}

// An ordinary character, or one taken literally: echoed unless the ring
// is full, then stored.
bool echo_plain(struct tty_struct *tty, unsigned char c)
{
	// False tells the caller to drop the character. Without echo a full ring is left to
	// put_byte_locked.
	if (!lflag(tty, ECHO))
		return true;
	if (tty->read_count >= ring_size - 1) {
		bell(tty);
		return false;
	}
	// The start column is kept for eraser, which measures tabs from it.
	if (line_empty(tty))
		tty->line_column = tty->column;
	ntty_echo(tty, c);
	return true;
}

void receive_char(struct tty_struct *tty, unsigned char c)
{
	if (tty->raw) {
		put_byte(tty, c);
		return;
	}
	if (iflag(tty, ISTRIP))
		c &= 0x7f;
	if (iflag(tty, IUCLC) && lflag(tty, IEXTEN))
		c = tolower(c);
	// The signal characters restart output even without IXANY; START and STOP are left to the code
	// below.
	if (tty->stopped && !tty->flow_stopped && iflag(tty, IXON)) {
		bool any = iflag(tty, IXANY) && c != cc(tty, VSTART) && c != cc(tty, VSTOP);
		bool sig = c == cc(tty, VINTR) || c == cc(tty, VQUIT) || c == cc(tty, VSUSP);
		if (any || sig)
			start_tty(tty);
	}
	// Input is discarded while the line closes, but flow control still works, so output held by
	// STOP can go on.
	if (tty->closing) {
		if (iflag(tty, IXON)) {
			if (c == cc(tty, VSTART))
				start_tty(tty);
			else if (c == cc(tty, VSTOP))
				stop_tty(tty);
		}
		return;
	}

	// A clear bit in the map built by ntty_set_termios skips all the comparisons below. After
	// VLNEXT even a special character is stored as plain text, but just once, as the flag is
	// cleared here.
	if (!test_bit(c, tty->special_chars) || tty->literal_next) {
		finish_erasing(tty);
		tty->literal_next = 0;
		if (echo_plain(tty, c))
			store_echoed(tty, c);
		return;
	}

	if (iflag(tty, IXON)) {
		if (c == cc(tty, VSTART)) {
			start_tty(tty);
			return;
		}
		if (c == cc(tty, VSTOP)) {
			stop_tty(tty);
			return;
		}
	}
	if (lflag(tty, ISIG)) {
		int sig = 0;
		if (c == cc(tty, VINTR))
			sig = SIGINT;
		else if (c == cc(tty, VQUIT))
			sig = SIGQUIT;
		else if (c == cc(tty, VSUSP))
			sig = SIGTSTP;
		if (sig) {
			// Flushed before the echo, or the driver flush could throw the echoed character away
			// too.
			if (!lflag(tty, NOFLSH))
				flush_input_and_driver(tty);
			if (lflag(tty, ECHO))
				ntty_echo(tty, c);
			signal_group(tty, sig);
			return;
		}
	}
	// Mapped ahead of the line checks, so with ICRNL a '\r' ends a canonical line as '\n'.
	if (c == '\r') {
		if (iflag(tty, IGNCR))
			return;
		if (iflag(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && iflag(tty, INLCR)) {
		c = '\r';
	}

	if (tty->canonical) {
		if (c == cc(tty, VERASE) || c == cc(tty, VKILL) || (c == cc(tty, VWERASE) && lflag(tty, IEXTEN))) {
			eraser(tty, c);
			return;
		}
		if (c == cc(tty, VLNEXT) && lflag(tty, IEXTEN)) {
			tty->literal_next = 1;
			if (lflag(tty, ECHO)) {
				finish_erasing(tty);
				// The caret is followed by a backspace so that the next character's echo
				// overwrites it.
				if (lflag(tty, ECHOCTL)) {
					(void)ntty_output_char(tty, '^');
					(void)ntty_output_char(tty, '\b');
				}
			}
			return;
		}
		if (c == cc(tty, VREPRINT) && lflag(tty, ECHO) && lflag(tty, IEXTEN)) {
			finish_erasing(tty);
			ntty_echo(tty, c);
			(void)ntty_output_char(tty, '\n');
			for (int tail = tty->line_end; tail != tty->read_head; tail = (tail + 1) & ring_mask)
				ntty_echo(tty, tty->read_buf[tail]);
			return;
		}
		if (c == '\n') {
			if (lflag(tty, ECHO | ECHONL)) {
				if (tty->read_count >= ring_size - 1)
					bell(tty);
				(void)ntty_output_char(tty, '\n');
			}
			finish_line(tty, c);
			return;
		}
		if (c == cc(tty, VEOF)) {
			// EOF is stored as a marked 0, which copy_canonical drops. If text stands before it, a
			// read of exactly that length leaves the marker behind; the flag keeps read_chan from
			// reporting the leftover as end of file.
			if (!line_empty(tty))
				set_bit(TTYF_PUSH, &tty->flags);
			finish_line(tty, 0);
			return;
		}
		if (c == cc(tty, VEOL) || (c == cc(tty, VEOL2) && lflag(tty, IEXTEN))) {
			if (lflag(tty, ECHO)) {
				if (tty->read_count >= ring_size - 1)
					bell(tty);
				if (line_empty(tty))
					tty->line_column = tty->column;
				ntty_echo(tty, c);
			}
			// The extra 0xff goes in first, unmarked, so that the line ends on the second one.
			if (c == 0xff && iflag(tty, PARMRK))
				put_byte(tty, c);
			finish_line(tty, c);
			return;
		}
	}

	// Special characters that were not acted on above end here, such as a '\r' turned into '\n'
	// outside canonical mode.
	finish_erasing(tty);
	if (lflag(tty, ECHO)) {
		if (tty->read_count >= ring_size - 1) {
			bell(tty);
			return;
		}
		if (c == '\n') {
			(void)ntty_output_char(tty, '\n');
		} else {
			if (line_empty(tty))
				tty->line_column = tty->column;
			ntty_echo(tty, c);
		}
	}
	store_echoed(tty, c);
}

// Canonical readers need a finished line, however many bytes are held; otherwise an amount of zero
// still asks for one byte.
bool input_available(struct tty_struct *tty, int amount)
{
	if (tty->canonical)
		return tty->lines_ready > 0;
	return tty->read_count >= (amount > 0 ? amount : 1);
}

bool is_ignored_or_blocked(int sig)
{
	return sigismember(&current->blocked, sig) ||
	       current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

// Background readers of their controlling terminal are stopped; -EIO
// when they cannot be.
int job_control(struct tty_struct *tty, struct file *file)
{
	if (file->f_op->write == redirected_tty_write)
		return 0;
	if (!current->signal || current->signal->tty != tty)
		return 0;
	if (!tty->pgrp) {
		printk(KERN_ERR "read_chan: no tty->pgrp!\n");
		return 0;
	}
	struct pid *group = task_pgrp(current);
	if (group == tty->pgrp)
		return 0;
	// If SIGTTIN is ignored or blocked, or the group is orphaned, the signal would not stop the
	// reader and the restarted read would loop.
	if (is_ignored_or_blocked(SIGTTIN) || is_current_pgrp_orphaned())
		return -EIO;
	(void)kill_pgrp(group, SIGTTIN, 1);
	// The pending flag makes the signal act on the way out, and the return code lets the read be
	// repeated once the task is continued.
	set_thread_flag(TI_SIGPENDING);
	return -ERESTARTSYS;
}

// Copies one canonical line (or as much of it as fits) from the ring;
// the EOF marker that ends a line is consumed but not copied.
int copy_canonical(struct tty_struct *tty, unsigned char *&b, size_t &nr)
{
	while (nr && tty->read_count) {
		int tail = tty->read_tail;
		unsigned char c = tty->read_buf[tail];
		bool eol;
		{
			irqsave_guard g(tty->read_lock);
			eol = __test_and_clear_bit(tail, tty->line_marks);
			tty->read_tail = (tail + 1) & ring_mask;
			tty->read_count--;
			if (eol && tty->lines_ready > 0)
				tty->lines_ready--;
		}
		// An unmarked 0 is data and is copied. b and nr belong to the caller and move with each
		// byte copied.
		if (!eol || c) {
			if (copy_to_user(b, &c, 1))
				return -EFAULT;
			b++;
			nr--;
		}
		if (eol)
			break;
	}
	return 0;
}

int copy_raw(struct tty_struct *tty, unsigned char *&b, size_t &nr)
{
	// Two pieces cover the wrap: with tail 4090 and 10 bytes held, the first copies 6 and the
	// second 4.
	for (int piece = 0; piece < 2 && nr; piece++) {
		int n;
		{
			irqsave_guard g(tty->read_lock);
			n = min(tty->read_count, ring_size - tty->read_tail);
		}
		if ((size_t)n > nr)
			n = (int)nr;
		if (!n)
			break;
		// Copied without the spinlock, as the copy may fault and sleep. The count is lowered only
		// afterwards, so the receiver still sees these slots as taken.
		if (copy_to_user(b, tty->read_buf + tty->read_tail, n))
			return -EFAULT;
		{
			irqsave_guard g(tty->read_lock);
			tty->read_tail = (tty->read_tail + n) & ring_mask;
			tty->read_count -= n;
		}
		b += n;
		nr -= n;
	}
	return 0;
}

ssize_t read_chan(struct tty_struct *tty, struct file *file, unsigned char *buf, size_t nr)
{
	unsigned char *b = buf;
	ssize_t retval = 0;
	if (!tty->read_buf) {
		printk(KERN_ERR "n_tty_read_chan: read_buf == NULL?!?\n");
		return -EIO;
	}
	if (int err = job_control(tty, file); err)
		return err;

	for (;;) {
		// Canonical mode leaves minimum at 0, so a single line ends the read.
		int minimum = 0, time = 0;
		long timeout = MAX_SCHEDULE_TIMEOUT;
		if (!tty->canonical) {
			minimum = cc(tty, VMIN);
			// VTIME counts tenths of a second: 5 gives HZ / 2 ticks. With VMIN set the timer
			// starts only after the first data; with VMIN 0 it limits the wait for the first byte.
			time = cc(tty, VTIME) * HZ / 10;
			if (minimum) {
				if (time)
					tty->wake_threshold = 1;
				else if (!waitqueue_active(&tty->read_wait) || tty->wake_threshold > minimum)
					tty->wake_threshold = minimum;
			} else {
				timeout = time;
				time = 0;
				tty->wake_threshold = minimum = 1;
			}
		}

		// One reader at a time, so that the bytes of two reads do not mix.
		if (file->f_flags & O_NONBLOCK) {
			if (!mutex_trylock(&tty->atomic_read_lock))
				return -EAGAIN;
		} else if (mutex_lock_interruptible(&tty->atomic_read_lock)) {
			return -ERESTARTSYS;
		}
		bool packet = tty->packet_mode;
		struct wait_queue_entry wait;
		init_waitqueue_entry(&wait, current);
		add_wait_queue(&tty->read_wait, &wait);
		while (nr) {
			// A pending status byte is delivered alone; if data was already copied, it waits for
			// the next read.
			if (packet && tty->link->packet_status) {
				if (b != buf)
					break;
				unsigned char status;
				{
					irqsave_guard g(tty->link->ctrl_lock);
					status = tty->link->packet_status;
					tty->link->packet_status = 0;
				}
				if (copy_to_user(b, &status, 1)) {
					retval = -EFAULT;
					break;
				}
				b++;
				nr--;
				break;
			}
			// The state is set before the test, so a wake-up between the test and schedule_timeout
			// is not lost.
			set_current_state(TASK_INTERRUPTIBLE);
			// Only the bytes still missing count: VMIN 10 with 7 copied lowers the threshold to 3.
			if (long need = minimum - (b - buf); need > 0 && need < tty->wake_threshold)
				tty->wake_threshold = (u16)need;
			if (!input_available(tty, 0)) {
				// Looked at only when no input is available, so what arrived before the other end
				// closed is still read.
				if (test_bit(TTYF_OTHER_CLOSED, &tty->flags)) {
					retval = -EIO;
					break;
				}
				if (tty_hung_up_p(file))
					break;
				if (!timeout)
					break;
				if (file->f_flags & O_NONBLOCK) {
					retval = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					retval = -ERESTARTSYS;
					break;
				}
				ntty_set_room(tty);
				timeout = schedule_timeout(timeout);
				continue;
			}
			__set_current_state(TASK_RUNNING);

			// A leading 0 tells packet-mode data from a status byte.
			if (packet && b == buf) {
				const unsigned char none = 0;
				if (copy_to_user(b, &none, 1)) {
					retval = -EFAULT;
					break;
				}
				b++;
				nr--;
			}
			int err = tty->canonical ? copy_canonical(tty, b, nr) : copy_raw(tty, b, nr);
			if (err) {
				retval = err;
				break;
			}
			if (tty->read_count <= unthrottle_fill) {
				ntty_set_room(tty);
				if (tty->count)
					tty_unthrottle(tty);
			}
			if (b - buf >= minimum)
				break;
			// From here on the wait is limited anew after each piece of data.
			if (time)
				timeout = time;
		}
		mutex_unlock(&tty->atomic_read_lock);
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&tty->read_wait, &wait);
		if (!waitqueue_active(&tty->read_wait))
			tty->wake_threshold = minimum;

		// Bytes already copied win over an error. In canonical mode, space left after a line means
		// its EOF marker was taken too, so the flag is spent.
		if (b != buf) {
			if (nr)
				clear_bit(TTYF_PUSH, &tty->flags);
			retval = b - buf;
		} else if (test_and_clear_bit(TTYF_PUSH, &tty->flags) && !retval) {
			// Only a leftover EOF marker was consumed: after abc and EOF, a 3-byte read takes abc,
			// and the next read comes here and waits for new input instead of returning 0.
			continue;
		}
		break;
	}
	ntty_set_room(tty);
	return retval;
}

ssize_t ntty_write(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr)
{
	const unsigned char *b = buf;
	ssize_t retval = 0;
	if (lflag(tty, TOSTOP) && file->f_op->write != redirected_tty_write) {
		if (int err = tty_check_change(tty); err)
			return err;
	}
	struct wait_queue_entry wait;
	init_waitqueue_entry(&wait, current);
	add_wait_queue(&tty->write_wait, &wait);
	for (;;) {
		// Set before trying the driver, so that a wake-up arriving before schedule() is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (oflag(tty, OPOST) && !test_bit(TTYF_HW_COOK_OUT, &tty->flags)) {
			// Plain runs go out in one call and the character that stopped a run goes alone: with
			// ONLCR, "ab\ncd" is sent as ab, then CR LF, then cd.
			while (nr > 0) {
				ssize_t n = ntty_output_block(tty, b, nr);
				if (n < 0) {
					if (n == -EAGAIN)
						break;
					retval = n;
					goto out;
				}
				b += n;
				nr -= n;
				if (!nr)
					break;
				if (ntty_output_char(tty, *b) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			while (nr > 0) {
				int n = tty->ops->write(tty, b, (int)min(nr, (size_t)INT_MAX));
				if (n < 0) {
					retval = n;
					goto out;
				}
				if (!n)
					break;
				b += n;
				nr -= n;
			}
		}
		if (!nr)
			break;
		if (file->f_flags & O_NONBLOCK) {
			retval = -EAGAIN;
			break;
		}
		schedule();
	}
out:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&tty->write_wait, &wait);
	// A partial write reports its count; the error is returned only if nothing was sent.
	return b != buf ? b - buf : retval;
}

unsigned int ntty_poll(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait)
{
	unsigned int mask = 0;
	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	// With VTIME set, one byte makes the line readable; otherwise VMIN bytes are needed, as in
	// read_chan.
	int amount = cc(tty, VTIME) ? 0 : cc(tty, VMIN);
	if (input_available(tty, amount))
		mask |= POLLIN | POLLRDNORM;
	if (tty->packet_mode && tty->link && tty->link->packet_status)
		mask |= POLLPRI | POLLIN | POLLRDNORM;
	if (test_bit(TTYF_OTHER_CLOSED, &tty->flags) || tty_hung_up_p(file))
		mask |= POLLHUP;
	// Nothing to report yet, so the receiver is told how many bytes should wake the poller.
	if (!(mask & (POLLHUP | POLLIN | POLLPRI)))
		tty->wake_threshold = cc(tty, VMIN) && !cc(tty, VTIME) ? cc(tty, VMIN) : 1;
	if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < 256 &&
	    tty_write_room(tty) > 0)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

void ntty_write_wakeup(struct tty_struct *tty)
{
	if (tty->fasync) {
		set_bit(TTYF_WRITE_WAKEUP, &tty->flags);
		kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
	}
}

void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
	if (!tty->read_buf)
		return;
	if (tty->raw_pass) {
		irqsave_guard g(tty->read_lock);
		// Each piece is bounded by the ring's end and by the free slots. With an empty ring, head
		// 4090 and 20 bytes, 6 go to the end and 14 to the start; what does not fit is dropped.
		for (int piece = 0; piece < 2 && count > 0; piece++) {
			int n = min(count, min(ring_size - tty->read_head, ring_size - tty->read_count));
			if (n <= 0)
				break;
			memcpy(tty->read_buf + tty->read_head, cp, n);
			tty->read_head = (tty->read_head + n) & ring_mask;
			tty->read_count += n;
			cp += n;
			count -= n;
		}
	} else {
		for (int i = 0; i < count; i++) {
			unsigned char flag = fp ? (unsigned char)fp[i] : TTY_NORMAL;
			switch (flag) {
			case TTY_NORMAL:
				receive_char(tty, cp[i]);
				break;
			case TTY_BREAK:
				receive_break(tty);
				break;
			case TTY_FRAME:
			case TTY_PARITY:
				receive_parity_error(tty, cp[i]);
				break;
			case TTY_OVERRUN:
				receive_overrun(tty);
				break;
			default:
				printk(KERN_ERR "%s: unknown flag %d\n", tty->name, flag);
				break;
			}
		}
		if (tty->ops->flush_chars)
			tty->ops->flush_chars(tty);
	}
	ntty_set_room(tty);
	// finish_line does its own waking for canonical input; here readers wake once the threshold is
	// met.
	if (!tty->canonical && tty->read_count >= tty->wake_threshold) {
		kill_fasync(&tty->fasync, SIGIO, POLL_IN);
		if (waitqueue_active(&tty->read_wait))
			wake_up_interruptible(&tty->read_wait);
	}
	if (tty->receive_room < throttle_room)
		tty_throttle(tty);
}

void mark_special(struct tty_struct *tty, unsigned char c) { __set_bit(c, tty->special_chars); }

void ntty_set_termios(struct tty_struct *tty, struct termios *old)
{
	tty->canonical = lflag(tty, ICANON) != 0;
	if (test_bit(TTYF_HW_COOK_IN, &tty->flags)) {
		tty->raw = 1;
		tty->raw_pass = 1;
		ntty_set_room(tty);
		return;
	}
	// Any of these modes needs work on single characters. The map is rebuilt from nothing so that
	// characters of the former settings do not stay special.
	if (iflag(tty, ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | IXON | PARMRK) ||
	    lflag(tty, ICANON | ISIG | ECHO)) {
		memset(tty->special_chars, 0, sizeof(tty->special_chars));
		if (iflag(tty, IGNCR | ICRNL))
			mark_special(tty, '\r');
		if (iflag(tty, INLCR))
			mark_special(tty, '\n');
		if (lflag(tty, ICANON)) {
			mark_special(tty, cc(tty, VERASE));
			mark_special(tty, cc(tty, VKILL));
			mark_special(tty, cc(tty, VEOF));
			mark_special(tty, '\n');
			mark_special(tty, cc(tty, VEOL));
			if (lflag(tty, IEXTEN)) {
				mark_special(tty, cc(tty, VWERASE));
				mark_special(tty, cc(tty, VLNEXT));
				mark_special(tty, cc(tty, VEOL2));
				if (lflag(tty, ECHO))
					mark_special(tty, cc(tty, VREPRINT));
			}
		}
		if (iflag(tty, IXON)) {
			mark_special(tty, cc(tty, VSTART));
			mark_special(tty, cc(tty, VSTOP));
		}
		if (lflag(tty, ISIG)) {
			mark_special(tty, cc(tty, VINTR));
			mark_special(tty, cc(tty, VQUIT));
			mark_special(tty, cc(tty, VSUSP));
		}
		// A disabled control character is 0 and must stay ordinary.
		__clear_bit(0, tty->special_chars);
		tty->raw = 0;
		tty->raw_pass = 0;
	} else {
		tty->raw = 1;
		// The block copy does not look at the flag bytes, so it is chosen only if breaks and
		// parity errors need no special treatment and the driver declares DRV_REAL_RAW.
		bool breaks_plain = iflag(tty, IGNBRK) || !iflag(tty, BRKINT | PARMRK);
		bool parity_plain = iflag(tty, IGNPAR) || !iflag(tty, INPCK);
		tty->raw_pass = breaks_plain && parity_plain && (tty->driver->flags & DRV_REAL_RAW);
	}
	ntty_set_room(tty);
	// Sleepers test their conditions again, since what counts as enough input may have changed.
	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

int ntty_open(struct tty_struct *tty)
{
	if (!tty)
		return -EINVAL;
	if (!tty->read_buf) {
		// In interrupt context the allocation must not sleep.
		tty->read_buf = (unsigned char *)get_zeroed_page(in_interrupt() ? GFP_ATOMIC : GFP_KERNEL);
		if (!tty->read_buf)
			return -ENOMEM;
	}
	memset(tty->read_buf, 0, ring_size);
	reset_buffer_state(tty);
	tty->column = 0;
	ntty_set_termios(tty, nullptr);
	tty->wake_threshold = 1;
	tty->closing = 0;
	return 0;
}

void ntty_close(struct tty_struct *tty)
{
	// Flushed while the ring still exists, as ntty_flush does nothing without it. The null pointer
	// then makes read_chan fail with -EIO and n_tty_receive_buf ignore input.
	ntty_flush(tty);
	if (tty->read_buf) {
		free_page((unsigned long)tty->read_buf);
		tty->read_buf = nullptr;
	}
}

} // namespace

struct tty_ldisc_ops ntty_ldisc_ops = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_tty",
	.num = 0,
	.flags = 0,
	.open = ntty_open,
	.close = ntty_close,
	.flush_buffer = ntty_flush,
	.chars_in_buffer = ntty_chars_held,
	.read = read_chan,
	.write = ntty_write,
	.ioctl = n_tty_ioctl,
	.set_termios = ntty_set_termios,
	.poll = ntty_poll,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = ntty_write_wakeup,
};
