// Terminal requests: attributes and speeds, window size, modem lines,
// breaks, flow control and queues, and the small driver-call wrappers the
// disciplines use.
#include <quarn/tty.h>
#include <quarn/vt.h>
#include <quarn/bitops.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>
#include <quarn/pid.h>
#include <quarn/file.h>
#include "tty_internal.h"

// Speed table: index i of a c_cflag code; the upper half (CBAUDEX) starts
// at 16.
static constexpr u32 baud_table[] = {
	0,	50,	 75,	  110,	   134,	    150,     200,     300,     600,	1200,	 1800,
	2400,	4800,	 9600,	  19200,   38400,   57600,   115200,  230400,  460800,	500000,	 576000,
	921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};
// Parallel to baud_table: baud_bits[i] is the c_cflag code of baud_table[i]. The assert below
// compares only lengths, so a new speed must go to the same place in both.
static constexpr u32 baud_bits[] = {
	B0,	 B50,	   B75,	     B110,     B134,	 B150,	   B200,     B300,     B600,	 B1200,	   B1800,
	B2400,	 B4800,	   B9600,    B19200,   B38400,	 B57600,   B115200,  B230400,  B460800,	 B500000,  B576000,
	B921600, B1000000, B1152000, B1500000, B2000000, B2500000, B3000000, B3500000, B4000000,
};
static constexpr int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(n_baud_table == 31 && sizeof(baud_bits) == sizeof(baud_table));

// The speed of one code; an empty upper-half code is dropped from c_cflag.
static u32 decode_baud(struct termios *termios, u32 code, u32 exact, u32 field_shift)
{
	// BOTHER says that the speed is given as a number, in c_ospeed or c_ispeed, which the caller
	// passes as exact.
	if (code == BOTHER)
		return exact;
	u32 i = code;
	if (code & CBAUDEX) {
		i = code & ~CBAUDEX;
		if (!i) {
			termios->c_cflag &= ~(CBAUDEX << field_shift);
			return 0;
		}
		// Codes without CBAUDEX index entries 0 to 15 directly. Upper-half codes count from 1: low
		// bits 1 become 16, which is 57600, and low bits 15 become 30, the last entry.
		i += 15;
	}
	return baud_table[i];
}

extern "C" u32 tty_termios_baud_rate(struct termios *termios)
{
	return decode_baud(termios, termios->c_cflag & CBAUD, termios->c_ospeed, 0);
}
EXPORT_SYMBOL(tty_termios_baud_rate);

extern "C" u32 tty_termios_input_baud_rate(struct termios *termios)
{
	u32 code = (termios->c_cflag >> IBSHIFT) & CBAUD;
	if (code == B0)
		return tty_termios_baud_rate(termios);
	return decode_baud(termios, code, termios->c_ispeed, IBSHIFT);
}
EXPORT_SYMBOL(tty_termios_input_baud_rate);

// Stores the speeds and sets the code of a table speed within two percent, or BOTHER if none fits.
// For an output of 113000 the margin is 2260, so 115200 matches and B115200 is set, while c_ospeed
// keeps 113000.
extern "C" void tty_termios_encode_baud_rate(struct termios *termios, u32 ibaud, u32 obaud)
{
	u32 ofuzz = obaud / 50, ifuzz = ibaud / 50;
	// With BOTHER the exact figure was asked for, so only an equal table speed may take its place.
	if ((termios->c_cflag & CBAUD) == BOTHER)
		ofuzz = 0;
	if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		ifuzz = 0;
	if (obaud == 0)
		ibaud = 0; // hanging up: no input speed either
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;

	// Must be read before the input field is cleared below: it records whether an input speed was
	// named apart from the output speed.
	bool ibinput = ((termios->c_cflag >> IBSHIFT) & CBAUD) != 0;
	termios->c_cflag &= ~CBAUD;
	// The matched input code replaces the old one; ORed into it, B9600
	// encoded at 115200 would read back as B4000000.
	if (ibinput)
		termios->c_cflag &= ~CIBAUD;

	int ofound = -1, ifound = -1;
	for (int i = 0; i < n_baud_table; i++) {
		if (obaud - ofuzz <= baud_table[i] && baud_table[i] <= obaud + ofuzz) {
			termios->c_cflag |= baud_bits[i];
			ofound = i;
		}
		if (ibaud - ifuzz <= baud_table[i] && baud_table[i] <= ibaud + ifuzz) {
			// An input field of 0 already means "as output".
			if (ofound != i || ibinput)
				termios->c_cflag |= baud_bits[i] << IBSHIFT;
			ifound = i;
		}
	}
	if (ofound == -1)
		termios->c_cflag |= BOTHER;
	// With equal speeds and no input code before, the empty field already gives the right answer,
	// so BOTHER is needed only in the other cases.
	if (ifound == -1 && (ibaud != obaud || ibinput))
		termios->c_cflag |= BOTHER << IBSHIFT;
}
EXPORT_SYMBOL(tty_termios_encode_baud_rate);

extern "C" void tty_encode_baud_rate(struct tty_struct *tty, u32 ibaud, u32 obaud)
{
	tty_termios_encode_baud_rate(tty->termios, ibaud, obaud);
}
EXPORT_SYMBOL(tty_encode_baud_rate);

// 38400 doubles as an escape: when alt_speed is set, that speed is returned in its place.
// speed_warned keeps the message to once for each tty_struct.
extern "C" u32 tty_get_baud_rate(struct tty_struct *tty)
{
	u32 baud = tty_termios_baud_rate(tty->termios);
	if (baud == 38400 && tty->alt_speed) {
		if (!tty->speed_warned) {
			tty->speed_warned = 1;
			printk(KERN_WARNING "Use of setserial/setrocket to set SPD_* flags is deprecated\n");
		}
		baud = (u32)tty->alt_speed;
	}
	return baud;
}
EXPORT_SYMBOL(tty_get_baud_rate);

// Keeps the software flags of new_termios and takes the other c_cflag bits and the speeds from
// old. change_termios uses it when the driver has no set_termios, so that a reader of the
// attributes sees the hardware settings unchanged.
extern "C" void tty_termios_copy_hw(struct termios *new_termios, struct termios *old)
{
	new_termios->c_cflag &= TERMIOS_SOFT_CFLAG;
	new_termios->c_cflag |= old->c_cflag & ~TERMIOS_SOFT_CFLAG;
	new_termios->c_ispeed = old->c_ispeed;
	new_termios->c_ospeed = old->c_ospeed;
}
EXPORT_SYMBOL(tty_termios_copy_hw);

// XOR leaves the bits that differ and the mask drops the software ones, so a change in those alone
// returns 0.
extern "C" int tty_termios_hw_change(struct termios *a, struct termios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return 1;
	return ((a->c_cflag ^ b->c_cflag) & ~TERMIOS_SOFT_CFLAG) != 0;
}
EXPORT_SYMBOL(tty_termios_hw_change);

// Wrappers over the driver's operations.

extern "C" int tty_chars_in_buffer(struct tty_struct *tty)
{
	return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}
EXPORT_SYMBOL(tty_chars_in_buffer);

extern "C" int tty_write_room(struct tty_struct *tty)
{
	return tty->ops->write_room ? tty->ops->write_room(tty) : TTY_WRITE_CHUNK;
}
EXPORT_SYMBOL(tty_write_room);

extern "C" void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}
EXPORT_SYMBOL(tty_driver_flush_buffer);

// The atomic bit lets the driver's throttle run once for each change of state, however often it is
// asked for. tty_unthrottle mirrors this.
extern "C" void tty_throttle(struct tty_struct *tty)
{
	if (!test_and_set_bit(TTYF_THROTTLED, &tty->flags) && tty->ops->throttle)
		tty->ops->throttle(tty);
}
EXPORT_SYMBOL(tty_throttle);

extern "C" void tty_unthrottle(struct tty_struct *tty)
{
	if (test_and_clear_bit(TTYF_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
}
EXPORT_SYMBOL(tty_unthrottle);

// Waits for the driver's buffer to empty, then lets the driver wait for whatever is still on its
// way out. timeout is in jiffies; 0 means no limit, which the driver is given as -1.
extern "C" void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;
	long left = timeout;
	int ret = 0;
	if (tty_chars_in_buffer(tty))
		__wait_event_state(tty->write_wait, !tty_chars_in_buffer(tty), TASK_INTERRUPTIBLE, ret, {
			left = schedule_timeout(left);
			if (!left)
				break;
		});
	// An interrupted wait skips the driver's part. Nothing is returned, so callers test
	// signal_pending afterwards, as set_termios and tty_ioctl do.
	if (ret)
		return;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, timeout == MAX_SCHEDULE_TIMEOUT ? -1 : (int)timeout);
}
EXPORT_SYMBOL(tty_wait_until_sent);

// Tells a packet-mode pty master what happened to its slave's output.
static void packet_note(struct tty_struct *tty, unsigned char clear, unsigned char set)
{
	// The status is kept on the slave but meant for the master, so it is the peer's read_wait that
	// is woken. Clearing the opposite bit makes a stop followed by a start report just the start.
	// The callers hold ctrl_lock, which guards the status.
	struct tty_struct *peer = tty->link;
	if (!peer || !peer->packet_mode)
		return;
	tty->packet_status &= ~clear;
	tty->packet_status |= set;
	wake_up_interruptible(&peer->read_wait);
}

// A second stop returns early, so the driver and the master hear of it once. The driver is called
// after ctrl_lock has been dropped.
extern "C" void stop_tty(struct tty_struct *tty)
{
	{
		irqsave_guard g(tty->ctrl_lock);
		if (tty->stopped)
			return;
		tty->stopped = 1;
		packet_note(tty, TIOCPKT_START, TIOCPKT_STOP);
	}
	if (tty->ops->stop)
		tty->ops->stop(tty);
}
EXPORT_SYMBOL(stop_tty);

// flow_stopped marks a stop made by TCOOFF, which an ordinary start must not lift; TCOON clears it
// before calling here. The final tty_wakeup gets waiting writers going again.
extern "C" void start_tty(struct tty_struct *tty)
{
	{
		irqsave_guard g(tty->ctrl_lock);
		if (!tty->stopped || tty->flow_stopped)
			return;
		tty->stopped = 0;
		packet_note(tty, TIOCPKT_STOP, TIOCPKT_START);
	}
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}
EXPORT_SYMBOL(start_tty);

// Attributes.

static bool is_flow_chars(const struct termios *t)
{
	// 0x13 and 0x11 are Ctrl-S and Ctrl-Q. Any other pair, or IXON off, is reported to a
	// packet-mode master as NOSTOP.
	return (t->c_iflag & IXON) && t->c_cc[VSTOP] == 0x13 && t->c_cc[VSTART] == 0x11;
}

// Applies the new attributes under termios_mutex. Locked fields are put back first, so the input
// state, the packet-mode master, the driver and the discipline all act on what was really allowed.
static void change_termios(struct tty_struct *tty, struct termios *new_termios)
{
	mutex_lock(&tty->termios_mutex);
	struct termios old = *tty->termios;
	*tty->termios = *new_termios;
	if (struct termios *lock = tty->termios_locked) {
		struct termios *t = tty->termios;
		// Bits set in lock keep the old value and the rest take the new one. With old 0101, new
		// 1010 and lock 0110, the result is 0100 | 1000 = 1100.
		t->c_iflag = (old.c_iflag & lock->c_iflag) | (t->c_iflag & ~lock->c_iflag);
		t->c_oflag = (old.c_oflag & lock->c_oflag) | (t->c_oflag & ~lock->c_oflag);
		t->c_cflag = (old.c_cflag & lock->c_cflag) | (t->c_cflag & ~lock->c_cflag);
		t->c_lflag = (old.c_lflag & lock->c_lflag) | (t->c_lflag & ~lock->c_lflag);
		if (lock->c_line)
			t->c_line = old.c_line;
		for (int i = 0; i < NCCS; i++)
			if (lock->c_cc[i])
				t->c_cc[i] = old.c_cc[i];
	} else {
		printk(KERN_WARNING "Warning?!? termios_locked is NULL.\n");
	}

	// Switching ICANON either way clears the line marks and moves line_end to read_tail, while the
	// bytes stay in the buffer. Leaving canonical mode makes an unfinished line readable, so a
	// sleeping reader has to be woken.
	if ((old.c_lflag ^ tty->termios->c_lflag) & ICANON) {
		irqsave_guard g(tty->read_lock);
		memset(tty->line_marks, 0, sizeof(tty->line_marks));
		tty->line_end = tty->read_tail;
		tty->lines_ready = 0;
		tty->erasing = 0;
		if (!(tty->termios->c_lflag & ICANON) && tty->read_count)
			wake_up_interruptible(&tty->read_wait);
	}

	struct tty_struct *peer = tty->link;
	// Only a change is reported, and DOSTOP and NOSTOP replace each other, so at most one of them
	// is pending.
	if (peer && peer->packet_mode) {
		bool old_flow = is_flow_chars(&old), new_flow = is_flow_chars(tty->termios);
		if (old_flow != new_flow) {
			irqsave_guard g(tty->ctrl_lock);
			tty->packet_status &= ~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP);
			tty->packet_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
			wake_up_interruptible(&peer->read_wait);
		}
	}

	// The driver comes before the discipline because it may adjust the attributes to what it
	// supports; the discipline then sees the result.
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	else
		tty_termios_copy_hw(tty->termios, &old);

	if (struct tty_ldisc *ld = tty_ldisc_ref(tty)) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old);
		tty_ldisc_deref(ld);
	}
	mutex_unlock(&tty->termios_mutex);
}

static int read_termio(struct termios *t, void *arg)
{
	u8 raw[TERMIO_USER_SIZE];
	if (copy_from(raw, user_in<u8>((u8 *)arg), sizeof(raw)))
		return -EFAULT;
	struct termio tio;
	memcpy(&tio, raw, sizeof(raw));
	// Only the low halves change; c_line stays.
	t->c_iflag = (t->c_iflag & 0xffff0000u) | tio.c_iflag;
	t->c_oflag = (t->c_oflag & 0xffff0000u) | tio.c_oflag;
	t->c_cflag = (t->c_cflag & 0xffff0000u) | tio.c_cflag;
	t->c_lflag = (t->c_lflag & 0xffff0000u) | tio.c_lflag;
	memcpy(t->c_cc, tio.c_cc, NCC);
	return 0;
}

static int write_termio(struct termios *t, void *arg)
{
	// Cleared first so that no stray stack bytes reach the user. The casts drop the upper halves
	// of the flags, which this layout has no room for.
	struct termio tio = {};
	tio.c_iflag = (u16)t->c_iflag;
	tio.c_oflag = (u16)t->c_oflag;
	tio.c_cflag = (u16)t->c_cflag;
	tio.c_lflag = (u16)t->c_lflag;
	tio.c_line = t->c_line;
	memcpy(tio.c_cc, t->c_cc, NCC);
	return copy_to(user_out<u8>((u8 *)arg), (const u8 *)&tio, TERMIO_USER_SIZE);
}

// Builds the whole setting in tmp before touching the line. tmp starts as the current attributes,
// so fields that the user's layout lacks keep their values. termios_mutex is not held across the
// user copy or the drain, both of which may sleep.
static int set_termios(struct tty_struct *tty, void *arg, int opt)
{
	if (int err = tty_check_change(tty); err)
		return err;
	struct termios tmp;
	mutex_lock(&tty->termios_mutex);
	tmp = *tty->termios;
	mutex_unlock(&tty->termios_mutex);

	if (opt & TERMIOS_TERMIO) {
		if (read_termio(&tmp, arg))
			return -EFAULT;
	} else {
		size_t n = (opt & TERMIOS_OLD) ? TERMIOS_USER_SIZE : TERMIOS2_USER_SIZE;
		if (copy_from((u8 *)&tmp, user_in<u8>((u8 *)arg), n))
			return -EFAULT;
	}
	// Makes the speeds agree with the codes in c_cflag, whatever the user sent. With BOTHER they
	// stay as they stand in tmp.
	tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
	tmp.c_ospeed = tty_termios_baud_rate(&tmp);

	if (opt & TERMIOS_FLUSH) {
		if (struct tty_ldisc *ld = tty_ldisc_ref(tty)) {
			if (ld->ops->flush_buffer)
				ld->ops->flush_buffer(tty);
			tty_ldisc_deref(ld);
		}
	}
	// Output queued under the old settings goes out before they change. A signal ends the request
	// with the attributes untouched, though a requested input flush has already happened.
	if (opt & TERMIOS_WAIT) {
		tty_wait_until_sent(tty, 0);
		if (signal_pending(current))
			return -EINTR;
	}
	change_termios(tty, &tmp);
	return 0;
}

// The snapshot is taken under the mutex and handed to the user after it, so a page fault does not
// sleep with termios_mutex held.
static int copy_termios_out(struct tty_struct *tty, struct termios *t, void *arg, size_t n)
{
	struct termios copy;
	mutex_lock(&tty->termios_mutex);
	copy = *t;
	mutex_unlock(&tty->termios_mutex);
	return copy_to(user_out<u8>((u8 *)arg), (const u8 *)&copy, n);
}

// CLOCAL is read back after the driver's set_termios, which may have undone it; -EINVAL then says
// that the flag did not end up as asked.
static int set_soft_carrier(struct tty_struct *tty, int *p)
{
	int arg;
	if (copy_from(&arg, user_in<int>(p)))
		return -EFAULT;
	mutex_lock(&tty->termios_mutex);
	struct termios old = *tty->termios;
	tty->termios->c_cflag &= ~CLOCAL;
	tty->termios->c_cflag |= arg ? CLOCAL : 0;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	bool kept = ((tty->termios->c_cflag & CLOCAL) != 0) == (arg != 0);
	mutex_unlock(&tty->termios_mutex);
	return kept ? 0 : -EINVAL;
}

// Acts on real_tty throughout, so a request on a pty master reads or changes its slave's
// attributes. An unknown cmd gives -ENOIOCTLCMD, which tty_ioctl turns into -EINVAL.
extern "C" int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *real_tty = tty_real(tty);
	void *p = (void *)arg;
	switch (cmd) {
	case TCGETS:
		return copy_termios_out(real_tty, real_tty->termios, p, TERMIOS_USER_SIZE);
	case TCGETS2:
		return copy_termios_out(real_tty, real_tty->termios, p, TERMIOS2_USER_SIZE);
	case TCSETSF:
		if (file && (file->f_flags & O_NONBLOCK))
			return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_OLD);
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETSW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS:
		return set_termios(real_tty, p, TERMIOS_OLD);
	case TCSETSF2:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETSW2:
		return set_termios(real_tty, p, TERMIOS_WAIT);
	case TCSETS2:
		return set_termios(real_tty, p, 0);
	case TCGETA: {
		struct termios copy;
		mutex_lock(&real_tty->termios_mutex);
		copy = *real_tty->termios;
		mutex_unlock(&real_tty->termios_mutex);
		return write_termio(&copy, p);
	}
	case TCSETAF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios(real_tty, p, TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS:
		return copy_termios_out(real_tty, real_tty->termios_locked, p, TERMIOS_USER_SIZE);
	case TIOCSLCKTRMIOS: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		struct termios lock;
		mutex_lock(&real_tty->termios_mutex);
		lock = *real_tty->termios_locked;
		mutex_unlock(&real_tty->termios_mutex);
		if (copy_from((u8 *)&lock, user_in<u8>((u8 *)p), TERMIOS_USER_SIZE))
			return -EFAULT;
		mutex_lock(&real_tty->termios_mutex);
		*real_tty->termios_locked = lock;
		mutex_unlock(&real_tty->termios_mutex);
		return 0;
	}
	case TIOCGSOFTCAR: {
		int v = (real_tty->termios->c_cflag & CLOCAL) ? 1 : 0;
		return copy_to(user_out<int>((int *)p), &v);
	}
	case TIOCSSOFTCAR:
		return set_soft_carrier(real_tty, (int *)p);
	}
	return -ENOIOCTLCMD;
}
EXPORT_SYMBOL(tty_mode_ioctl);

extern "C" int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	if (int err = tty_check_change(tty); err)
		return err;
	if (arg > TCIOFLUSH)
		return -EINVAL;
	// The reference may be null. The input part is then skipped, while the driver's output is
	// still flushed.
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if ((arg == TCIFLUSH || arg == TCIOFLUSH) && ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);
	if (arg == TCOFLUSH || arg == TCIOFLUSH)
		tty_driver_flush_buffer(tty);
	if (ld)
		tty_ldisc_deref(ld);
	return 0;
}
EXPORT_SYMBOL(tty_perform_flush);

// A flow-control character ahead of queued output.
static int send_prio_char(struct tty_struct *tty, char ch)
{
	if (tty->ops->send_xchar) {
		tty->ops->send_xchar(tty, ch);
		return 0;
	}
	// Without send_xchar the byte takes the normal write path, and the write lock keeps it from
	// landing in the middle of another write.
	if (int err = tty_write_lock(tty, 0); err)
		return err;
	int was_stopped = tty->stopped;
	if (was_stopped)
		start_tty(tty);
	unsigned char c = (unsigned char)ch;
	(void)tty->ops->write(tty, &c, 1);
	if (was_stopped)
		stop_tty(tty);
	tty_write_unlock(tty);
	return 0;
}

// Bytes a read would find: in canonical mode only whole lines, less their
// EOF markers.
static int readable_bytes(struct tty_struct *tty)
{
	irqsave_guard g(tty->read_lock);
	if (!tty->canonical)
		return tty->read_count;
	if (!tty->lines_ready)
		return 0;
	int n = 0;
	// The index wraps by masking, which needs N_TTY_BUF_SIZE to be a power of two. A marked zero
	// byte is an end-of-file marker: 'h', 'i', newline and such a marker count as 3, not 4.
	for (int i = tty->read_tail; i != tty->line_end; i = (i + 1) & (N_TTY_BUF_SIZE - 1)) {
		if (test_bit(i, tty->line_marks) && !tty->read_buf[i])
			continue;
		n++;
	}
	return n;
}

extern "C" int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *real_tty = tty_real(tty);
	switch (cmd) {
	case TCXONC: {
		if (int err = tty_check_change(tty); err)
			return err;
		switch (arg) {
		case TCOOFF:
			// flow_stopped is set before stop_tty and cleared before start_tty, since start_tty
			// ignores a line that still has it. Repeating either request does nothing.
			if (!tty->flow_stopped) {
				tty->flow_stopped = 1;
				stop_tty(tty);
			}
			return 0;
		case TCOON:
			if (tty->flow_stopped) {
				tty->flow_stopped = 0;
				start_tty(tty);
			}
			return 0;
		case TCIOFF:
		case TCION: {
			u8 ch = tty->termios->c_cc[arg == TCIOFF ? VSTOP : VSTART];
			return ch ? send_prio_char(tty, (char)ch) : 0;
		}
		}
		return -EINVAL;
	}
	case TCFLSH:
		return tty_perform_flush(tty, arg);
	case TIOCOUTQ: {
		int n = tty_chars_in_buffer(tty);
		return copy_to(user_out<int>((int *)arg), &n);
	}
	case FIONREAD: {
		int n = readable_bytes(tty);
		return copy_to(user_out<int>((int *)arg), &n);
	}
	case TIOCPKT: {
		if (!tty_is_pty_master(tty))
			return -ENOTTY;
		int on;
		if (copy_from(&on, user_in<int>((int *)arg)))
			return -EFAULT;
		irqsave_guard g(tty->ctrl_lock);
		if (on) {
			// Old status is dropped only on the switch from off to on, so repeating the request
			// does not lose a note the master has yet to read.
			if (!tty->packet_mode)
				real_tty->packet_status = 0;
			tty->packet_mode = 1;
		} else {
			tty->packet_mode = 0;
		}
		return 0;
	}
	}
	return tty_mode_ioctl(tty, file, cmd, arg);
}
EXPORT_SYMBOL(n_tty_ioctl);

// A break of duration ms, as the driver can send one.
static int send_break(struct tty_struct *tty, unsigned int duration)
{
	if (!tty->ops->break_ctl)
		return 0;
	// Such a driver times the break itself. For the others -1 starts the break, this task sleeps,
	// and 0 ends it.
	if (tty->driver->flags & DRV_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, (int)duration);
	if (tty_write_lock(tty, 0) < 0)
		return -EINTR;
	// The write lock keeps other writes out of the break. A signal cuts the sleep short, but the
	// break is still switched off before -EINTR is returned.
	int ret = tty->ops->break_ctl(tty, -1);
	if (!ret) {
		if (!signal_pending(current))
			msleep_interruptible(duration);
		ret = tty->ops->break_ctl(tty, 0);
	}
	tty_write_unlock(tty);
	if (signal_pending(current))
		ret = -EINTR;
	return ret;
}

static int tiocswinsz(struct tty_struct *tty, struct tty_struct *real_tty, void *arg)
{
	struct winsize ws;
	if (copy_from(&ws, user_in<struct winsize>((struct winsize *)arg)))
		return -EFAULT;
	if (tty->ops->resize)
		return tty->ops->resize(tty, real_tty, &ws);

	mutex_lock(&real_tty->termios_mutex);
	if (!memcmp(&ws, &tty->window_size, sizeof(ws))) {
		mutex_unlock(&real_tty->termios_mutex);
		return 0;
	}
	struct pid *pgrp, *rpgrp;
	{
		irqsave_guard g(tty->ctrl_lock);
		pgrp = get_pid(tty->pgrp);
		rpgrp = get_pid(real_tty->pgrp);
	}
	// No group to tell is not a failure of the resize.
	if (pgrp)
		(void)kill_pgrp(pgrp, SIGWINCH, 1);
	// On a pty master tty and real_tty are different ends and may have different groups. A group
	// shared by both gets a single SIGWINCH.
	if (rpgrp != pgrp && rpgrp)
		(void)kill_pgrp(rpgrp, SIGWINCH, 1);
	put_pid(pgrp);
	put_pid(rpgrp);
	// Stored after the signals, yet a handler that asks with TIOCGWINSZ waits on the same
	// termios_mutex and so reads the new size.
	tty->window_size = ws;
	real_tty->window_size = ws;
	mutex_unlock(&real_tty->termios_mutex);
	return 0;
}

static int tioccons(struct file *file, struct tty_struct *tty, struct tty_struct *real_tty)
{
	if (tty != real_tty)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// On a console node the request cancels the redirection; on another line it starts one, or
	// gives -EBUSY if one is active. Taking the pointer out under the lock leaves exactly one
	// caller to drop the reference, and fput runs after the spinlock is released.
	if (file->f_op->write == redirected_tty_write) {
		struct file *f;
		{
			spin_guard g(redirect_lock);
			f = redirect;
			redirect = nullptr;
		}
		if (f)
			fput(f);
		return 0;
	}
	spin_guard g(redirect_lock);
	if (redirect)
		return -EBUSY;
	get_file(file);
	redirect = file;
	return 0;
}

static int tiocsti(struct tty_struct *tty, char *p)
{
	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	char ch;
	if (copy_from(&ch, user_in<char>(p)))
		return -EFAULT;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	char flag = TTY_NORMAL;
	// The byte enters as if it had arrived from the line, so the discipline treats it like typed
	// input.
	if (ld->ops->receive_buf)
		ld->ops->receive_buf(tty, (const unsigned char *)&ch, &flag, 1);
	tty_ldisc_deref(ld);
	return 0;
}

static int tiocmget(struct tty_struct *tty, struct file *file, int *p)
{
	if (!tty->ops->tiocmget)
		return -EINVAL;
	int v = tty->ops->tiocmget(tty, file);
	if (v < 0)
		return v;
	return copy_to(user_out<int>(p), &v);
}

static int tiocmset(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned int *p)
{
	if (!tty->ops->tiocmset)
		return -EINVAL;
	unsigned int v, set = 0, clear = 0;
	if (copy_from(&v, user_in<unsigned int>(p)))
		return -EFAULT;
	switch (cmd) {
	case TIOCMBIS:
		set = v;
		break;
	case TIOCMBIC:
		clear = v;
		break;
	// TIOCMSET names the full state, so bits missing from v are cleared. The mask then keeps bits
	// outside TIOCM_SETTABLE away from the driver in both directions.
	case TIOCMSET:
		set = v;
		clear = ~v;
		break;
	}
	return tty->ops->tiocmset(tty, file, set & TIOCM_SETTABLE, clear & TIOCM_SETTABLE);
}

// Works in stages: job control and draining for the requests that need them, the core's own
// requests, then the driver, and last the discipline. -ENOIOCTLCMD passes a request on and becomes
// -EINVAL at the end.
extern "C" long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	struct inode *inode = file->f_path.dentry->d_inode;
	if (tty_magic_check(tty, inode, "tty_ioctl"))
		return -EINVAL;
	struct tty_struct *real_tty = tty_real(tty);
	void *p = (void *)arg;

	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP:
		if (int err = tty_check_change(tty); err)
			return err;
		// A new discipline or a break must wait until earlier output is gone. Ending a break must
		// not, as output may be unable to drain while the break lasts.
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, (char *)p);
	case TIOCGWINSZ: {
		struct winsize ws;
		mutex_lock(&real_tty->termios_mutex);
		ws = real_tty->window_size;
		mutex_unlock(&real_tty->termios_mutex);
		return copy_to(user_out<struct winsize>((struct winsize *)p), &ws);
	}
	case TIOCSWINSZ:
		return tiocswinsz(tty, real_tty, p);
	case TIOCCONS:
		return tioccons(file, tty, real_tty);
	case FIONBIO: {
		int on;
		if (copy_from(&on, user_in<int>((int *)p)))
			return -EFAULT;
		// Changing f_flags is a read and a write back; the big kernel lock keeps two such requests
		// on one file from losing each other's change.
		lock_kernel();
		if (on)
			file->f_flags |= O_NONBLOCK;
		else
			file->f_flags &= ~O_NONBLOCK;
		unlock_kernel();
		return 0;
	}
	case TIOCEXCL:
		set_bit(TTYF_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(TTYF_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNOTTY:
		return tiocnotty(tty, real_tty);
	case TIOCSCTTY:
		return tiocsctty(tty, (int)arg);
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, (int *)p);
	case TIOCSPGRP:
		return tiocspgrp(tty, real_tty, (int *)p);
	case TIOCGSID:
		return tiocgsid(tty, real_tty, (int *)p);
	case TIOCGETD: {
		int d = tty->ldisc.ops->num;
		return copy_to(user_out<int>((int *)p), &d);
	}
	case TIOCSETD: {
		int d;
		if (copy_from(&d, user_in<int>((int *)p)))
			return -EFAULT;
		lock_kernel();
		int err = tty_set_ldisc(tty, d);
		unlock_kernel();
		return err;
	}
	case TIOCVTCTL:
		return vt_tioc_console_control(tty, arg);
	case TIOCSBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
	case TIOCCBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
	case TCSBRK:
		// A nonzero arg asks only for the draining, which the first switch has already done.
		return arg ? 0 : send_break(tty, 250);
	case TCSBRKP:
		// arg counts tenths of a second: 3 gives 300 ms, and 0 the default of 250 ms.
		return send_break(tty, arg ? (unsigned int)arg * 100 : 250);
	case TIOCMGET:
		return tiocmget(tty, file, (int *)p);
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS:
		return tiocmset(tty, file, cmd, (unsigned int *)p);
	case TCFLSH:
		// Drops input still waiting ahead of the discipline. The request then goes on below, so
		// that the driver or the discipline can flush its own queues.
		if (arg == TCIFLUSH || arg == TCIOFLUSH)
			tty_buffer_flush(tty);
		break;
	}

	// The driver is asked before the discipline and can therefore answer a request that the
	// discipline also knows.
	if (tty->ops->ioctl) {
		int ret = tty->ops->ioctl(tty, file, cmd, arg);
		if (ret != -ENOIOCTLCMD)
			return ret;
	}
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	int ret = -EINVAL;
	if (ld->ops->ioctl) {
		ret = ld->ops->ioctl(tty, file, cmd, arg);
		if (ret == -ENOIOCTLCMD)
			ret = -EINVAL;
	}
	tty_ldisc_deref(ld);
	return ret;
}
