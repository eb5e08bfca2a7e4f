// The serial core: terminal operations of every UART line built on the
// driver's port operations, the transmit ring, speed arithmetic, the
// serial ioctls, the /proc text and the helpers of UART consoles.
#include <quarn/serial_core.h>
#include <quarn/bug.h>
#include <quarn/device.h>
#include <quarn/err.h>
#include <quarn/capability.h>
#include <quarn/console.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/hardirq.h>
#include <quarn/irq.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/tty.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include <asm/page.h>

// Serialises adding and removing ports against each other.
static DEFINE_MUTEX(port_mutex);

static void uart_change_speed(struct uart_state *state, struct termios *old_termios);
static void uart_wait_until_sent(struct tty_struct *tty, int timeout);
static void uart_change_pm(struct uart_state *state, int pm_state);

// The console pointer is the driver's own, copied into its ports by uart_add_one_port, so a
// non-null cons does not make a port the console. The index match picks out the one line that is.
static inline bool uart_console_line(struct uart_port *port)
{
	return port->cons && port->cons->index == (int)port->line;
}

static inline bool uart_tx_stopped_tty(struct tty_struct *tty) { return tty->stopped || tty->hw_stopped; }

// Defers the wake-up to the tasklet that uart_get sets up. tty_wakeup can lead the line discipline
// straight back into uart_write, which takes port->lock, so it must not run inline in a driver
// that holds that lock. The port needs a uart_info, which the first open creates.
extern "C" void uart_write_wakeup(struct uart_port *port)
{
	struct uart_info *info = port->info;
	BUG_ON(!info);
	tasklet_queue(&info->tlet);
}
EXPORT_SYMBOL(uart_write_wakeup);

static void uart_stop(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	port->ops->stop_tx(port);
	spin_unlock_irqrestore(&port->lock, flags);
}

// The caller holds port->lock. The transmitter is kicked when the ring exists, has bytes and
// neither software nor hardware flow control has stopped the terminal; otherwise this does nothing
// and a later start picks the bytes up.
static void __uart_start(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	if (!uart_circ_empty(&state->info->xmit) && state->info->xmit.buf && !uart_tx_stopped_tty(tty))
		port->ops->start_tx(port);
}

static void uart_start(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	__uart_start(tty);
	spin_unlock_irqrestore(&port->lock, flags);
}

// The argument is the uart_state rather than the uart_info, so info and tty are looked up when the
// tasklet runs. Close and hang-up set tty to null, in which case there is nobody left to wake.
static void uart_tasklet_action(unsigned long data)
{
	struct uart_state *state = (struct uart_state *)data;
	if (state->info && state->info->port.tty)
		tty_wakeup(state->info->port.tty);
}

// Bits in clear are removed before bits in set are added, so a bit named in both ends up raised.
// With DTR and RTS up, clearing RTS leaves DTR and calls the driver once; repeating the request
// changes nothing and skips the hardware. The lock makes the read, change and write of port->mctrl
// one step.
static void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	unsigned int old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl)
		port->ops->set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
}

#define uart_set_mctrl(port, set) uart_update_mctrl(port, set, 0)
#define uart_clear_mctrl(port, clear) uart_update_mctrl(port, 0, clear)

// Brings the hardware up once; later calls return at the UIF_INITIALIZED test. Callers hold
// state->mutex. uart_open passes init_hw as 0 because uart_update_termios sets speed and modem
// lines later, while the ioctl paths pass 1 to have both done here.
static int uart_startup(struct uart_state *state, int init_hw)
{
	struct uart_info *info = state->info;
	struct uart_port *port = state->port;
	struct tty_struct *tty = info->port.tty;
	if (info->flags & UIF_INITIALIZED)
		return 0;
	// Marked as failing first and cleared at the very end, so each early return, including the one
	// for a port of unknown type, leaves a terminal that uart_ioctl and the modem-line calls
	// answer with -EIO.
	if (tty)
		set_bit(TTYF_IO_ERROR, &tty->flags);
	if (port->type == PORT_UNKNOWN)
		return 0;

	// The ring may already be here from an earlier attempt whose ops->startup failed, since that
	// failure does not free it; uart_shutdown does. Allocating again would lose the old page.
	if (!info->xmit.buf) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		info->xmit.buf = (char *)page;
		info->xmit.head = info->xmit.tail = 0;
	}

	int retval = port->ops->startup(port);
	if (retval == 0) {
		if (init_hw && tty) {
			// No old settings are passed, so the driver has none to fall back on if the requested
			// speed does not fit.
			uart_change_speed(state, nullptr);
			if (tty->termios->c_cflag & CBAUD)
				uart_set_mctrl(port, TIOCM_RTS | TIOCM_DTR);
		}
		// CTS may be low already when the port starts, with no transition to report it, so the
		// level is read once and the terminal marked stopped by hand. Without this, output would
		// begin against a peer that is not ready.
		if ((info->flags & UIF_CTS_FLOW) && tty) {
			spin_lock_irq(&port->lock);
			if (!(port->ops->get_mctrl(port) & TIOCM_CTS))
				tty->hw_stopped = 1;
			spin_unlock_irq(&port->lock);
		}
		info->flags |= UIF_INITIALIZED;
		if (tty)
			clear_bit(TTYF_IO_ERROR, &tty->flags);
	}
	// An administrator may still configure a port that fails to start.
	if (retval && capable(CAP_SYS_ADMIN))
		retval = 0;
	// For an administrator a failed start yields 0 while UIF_INITIALIZED stays clear and
	// TTYF_IO_ERROR stays set: the open succeeds, and TIOCSSERIAL can then change the settings and
	// try again.
	return retval;
}

// Undoes uart_startup and may be called on a port that never started: the hardware part depends on
// UIF_INITIALIZED, the tasklet and ring part runs regardless. Callers hold state->mutex. The order
// matters: first the port goes quiet, then the interrupt handler finishes, then the tasklet, and
// the ring is freed last.
static void uart_shutdown(struct uart_state *state)
{
	struct uart_info *info = state->info;
	struct uart_port *port = state->port;
	struct tty_struct *tty = info->port.tty;
	if (tty)
		set_bit(TTYF_IO_ERROR, &tty->flags);
	if (info->flags & UIF_INITIALIZED) {
		info->flags &= ~UIF_INITIALIZED;
		// HUPCL asks for the modem lines to drop on the last close. With no terminal attached
		// there are no settings to ask, and the lines drop too.
		if (!tty || (tty->termios->c_cflag & HUPCL))
			uart_clear_mctrl(port, TIOCM_DTR | TIOCM_RTS);
		wake_up_interruptible(&info->delta_msr_wait);
		port->ops->shutdown(port);
		// Waits for a handler still running on another processor, which could otherwise go on
		// using the ring freed below.
		if (port->irq)
			synchronize_irq(port->irq);
	}
	tasklet_kill(&info->tlet);
	if (info->xmit.buf) {
		free_page((unsigned long)info->xmit.buf);
		// A null buffer is how uart_put_char, uart_write and __uart_start learn that there is no
		// ring, and how uart_startup learns to allocate one.
		info->xmit.buf = nullptr;
	}
}

// Sets port->timeout to the jiffies a full FIFO takes to drain, plus a fiftieth of a second of
// slack. uart_wait_until_sent later subtracts that same slack to get back to the character time,
// so the two formulas must change together.
extern "C" void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	unsigned int bits;
	// Each count is the data bits plus one start and one stop bit, so five data bits give 7. The
	// second stop bit and the parity bit are added below.
	switch (cflag & CSIZE) {
	case CS5:
		bits = 7;
		break;
	case CS6:
		bits = 8;
		break;
	case CS7:
		bits = 9;
		break;
	default:
		bits = 10;
		break;
	}
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	// A speed nobody could settle on is taken as the line's customary one.
	if (!baud)
		baud = 9600;
	bits = bits * port->fifosize;
	// With HZ at 1000, eight data bits, no parity, a 16-byte FIFO and 9600 baud: 160 bits make
	// 160000 / 9600 = 16 jiffies, plus 20 of slack, giving 36.
	port->timeout = (HZ * bits) / baud + HZ / 50;
}
EXPORT_SYMBOL(uart_update_timeout);

extern "C" unsigned int uart_get_baud_rate(struct uart_port *port, struct termios *termios,
					   struct termios *old, unsigned int min, unsigned int max)
{
	unsigned int altbaud;
	// The speed flags let a program that can ask for no more than 38400 get a higher rate: with
	// UPF_SPD_VHI set, a request for 38400 is read as 115200.
	switch (port->flags & UPF_SPD_MASK) {
	case UPF_SPD_HI:
		altbaud = 57600;
		break;
	case UPF_SPD_VHI:
		altbaud = 115200;
		break;
	case UPF_SPD_SHI:
		altbaud = 230400;
		break;
	case UPF_SPD_WARP:
		altbaud = 460800;
		break;
	default:
		altbaud = 38400;
		break;
	}
	// Speed zero means hang up. The line is then run at 9600 so that the driver has a rate to
	// program, but termios is not rewritten with a real speed, which would hide the hang-up from
	// the callers that test CBAUD.
	bool hung_up = false;
	// Two attempts: the requested speed, then the replacement written into termios, which is the
	// old speed if old was given and 9600 if not. A return of 0 means neither fell between min and
	// max; uart_update_timeout and uart_get_divisor take that 0 as 9600.
	for (int try_ = 0; try_ < 2; try_++) {
		unsigned int baud = tty_termios_baud_rate(termios);
		if (baud == 38400)
			baud = altbaud;
		if (baud == 0) {
			hung_up = true;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;
		termios->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			// Dropped so that the old speed is offered once; should it fail as well, the next pass
			// goes on to the default.
			old = nullptr;
			continue;
		}
		if (!hung_up)
			tty_termios_encode_baud_rate(termios, 9600, 9600);
	}
	return 0;
}
EXPORT_SYMBOL(uart_get_baud_rate);

extern "C" unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	// A custom divisor takes effect just while the terminal asks for 38400 with UPF_SPD_CUST set;
	// at other speeds the divisor is computed as usual.
	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		return port->custom_divisor;
	// A speed nobody could settle on is taken as the line's customary one.
	if (!baud)
		baud = 9600;
	// Adding half of the denominator rounds to nearest. With a 1843200 Hz clock, 115200 baud gives
	// 2764800 / 1843200 = 1. For 70000 baud the quotient 1.65 becomes 2, where plain division
	// would give 1.
	return (port->uartclk + (8 * baud)) / (16 * baud);
}
EXPORT_SYMBOL(uart_get_divisor);

// Copies the flow-control and carrier choices from termios into info->flags, then hands the
// settings to the driver. CLOCAL is inverted on the way: a local line is one whose carrier is not
// watched. Quietly does nothing without a terminal or on a port of unknown type. old_termios may
// be null.
static void uart_change_speed(struct uart_state *state, struct termios *old_termios)
{
	struct tty_struct *tty = state->info->port.tty;
	struct uart_port *port = state->port;
	if (!tty || !tty->termios || port->type == PORT_UNKNOWN)
		return;
	struct termios *termios = tty->termios;
	if (termios->c_cflag & CRTSCTS)
		state->info->flags |= UIF_CTS_FLOW;
	else
		state->info->flags &= ~UIF_CTS_FLOW;
	if (termios->c_cflag & CLOCAL)
		state->info->flags &= ~UIF_CHECK_CD;
	else
		state->info->flags |= UIF_CHECK_CD;
	port->ops->set_termios(port, termios, old_termios);
}

// The transmit ring.

static int uart_put_char(struct tty_struct *tty, unsigned char ch)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	if (!state || !state->info || !state->info->xmit.buf)
		return 0;
	struct uart_port *port = state->port;
	struct circ_buf *circ = &state->info->xmit;
	unsigned long flags;
	int ret = 0;
	spin_lock_irqsave(&port->lock, flags);
	// Returns 0 when the ring is full, so the caller knows the character was not taken. One slot
	// is kept empty, since head equal to tail already means an empty ring. Nothing is sent until
	// uart_flush_chars or another start.
	if (uart_circ_chars_free(circ) != 0) {
		circ->buf[circ->head] = (char)ch;
		circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
		ret = 1;
	}
	spin_unlock_irqrestore(&port->lock, flags);
	return ret;
}

static void uart_flush_chars(struct tty_struct *tty) { uart_start(tty); }

static int uart_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	if (!state || !state->info) {
		WARN_ON(1);
		return -EL3HLT;
	}
	struct uart_port *port = state->port;
	struct circ_buf *circ = &state->info->xmit;
	// No ring means the port is not started or has been shut down; 0 says that no bytes were
	// accepted.
	if (!circ->buf)
		return 0;
	unsigned long flags;
	int ret = 0;
	spin_lock_irqsave(&port->lock, flags);
	// Each pass copies one contiguous stretch, so a wrapping write takes two. In a 4096-byte ring
	// with head 4000 and tail 100, end is 95 and n is 195, so c is 96 and head wraps to 0. Next n
	// is 99, which moves head to 99, one short of tail. Then n is 0 and the loop ends with the
	// ring full.
	while (count > 0) {
		int end = UART_XMIT_SIZE - 1 - circ->head;
		int n = (end + circ->tail) & (UART_XMIT_SIZE - 1);
		int c = n <= end ? n : end + 1;
		if (count < c)
			c = count;
		if (c <= 0)
			break;
		memcpy(circ->buf + circ->head, buf, (size_t)c);
		circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
		buf += c;
		count -= c;
		ret += c;
	}
	spin_unlock_irqrestore(&port->lock, flags);
	// Called after the unlock because uart_start takes port->lock itself. It runs even when
	// nothing was copied, so a full ring still gets the transmitter going.
	uart_start(tty);
	return ret;
}

static int uart_write_room(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	unsigned long flags;
	spin_lock_irqsave(&state->port->lock, flags);
	int ret = uart_circ_chars_free(&state->info->xmit);
	spin_unlock_irqrestore(&state->port->lock, flags);
	return ret;
}

static int uart_chars_in_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	unsigned long flags;
	spin_lock_irqsave(&state->port->lock, flags);
	int ret = uart_circ_chars_pending(&state->info->xmit);
	spin_unlock_irqrestore(&state->port->lock, flags);
	return ret;
}

// Discards output not yet handed to the hardware. Both indexes are reset under port->lock so that
// the transmit side cannot see one changed without the other, and the driver may drop what it
// holds in the same step.
static void uart_flush_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	if (!state || !state->info) {
		WARN_ON(1);
		return;
	}
	struct uart_port *port = state->port;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	state->info->xmit.head = state->info->xmit.tail = 0;
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	spin_unlock_irqrestore(&port->lock, flags);
	// Outside the lock, because a woken writer may come back through uart_write, which takes it.
	tty_wakeup(tty);
}

static void uart_send_xchar(struct tty_struct *tty, char ch)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, ch);
		return;
	}
	// Without a send_xchar operation the character is left in port->x_char for the driver to send
	// ahead of the ring. A zero withdraws a pending one and needs no start of the transmitter.
	port->x_char = (unsigned char)ch;
	if (ch) {
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		port->ops->start_tx(port);
		spin_unlock_irqrestore(&port->lock, flags);
	}
}

// Asks the peer to pause by each method the terminal has enabled: the stop character for IXOFF,
// dropping RTS for CRTSCTS. Both may apply at once.
static void uart_throttle(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	if ((tty->termios->c_iflag & IXOFF))
		uart_send_xchar(tty, (char)tty->termios->c_cc[VSTOP]);
	if (tty->termios->c_cflag & CRTSCTS)
		uart_clear_mctrl(state->port, TIOCM_RTS);
}

static void uart_unthrottle(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	if ((tty->termios->c_iflag & IXOFF)) {
		// A character still waiting here is the stop from uart_throttle that has not gone out.
		// Cancelling it is enough, as the peer was not told to pause; otherwise the start
		// character is sent.
		if (port->x_char)
			port->x_char = 0;
		else
			uart_send_xchar(tty, (char)tty->termios->c_cc[VSTART]);
	}
	if (tty->termios->c_cflag & CRTSCTS)
		uart_set_mctrl(port, TIOCM_RTS);
}

// Serial ioctls.

static int uart_get_info(struct uart_state *state, struct serial_struct *retinfo)
{
	struct uart_port *port = state->port;
	struct serial_struct tmp;
	// Cleared as a whole, so that fields not filled in below, and any padding, reach the user as
	// zero.
	memset(&tmp, 0, sizeof(tmp));
	mutex_lock(&state->mutex);
	tmp.type = (int)port->type;
	tmp.line = (int)port->line;
	tmp.port = (unsigned int)port->iobase;
	tmp.port_high = 0;
	tmp.irq = (int)port->irq;
	tmp.flags = (int)port->flags;
	tmp.xmit_fifo_size = (int)port->fifosize;
	tmp.baud_base = (int)(port->uartclk / 16);
	// The state keeps milliseconds and the ioctl uses hundredths of a second, hence the factor of
	// ten here and in uart_set_info: the default close delay of 500 is reported as 50.
	tmp.close_delay = (unsigned short)(state->close_delay / 10);
	tmp.closing_wait = state->closing_wait == USF_CLOSING_WAIT_NONE ? ASYNC_CLOSING_WAIT_NONE
									 : (unsigned short)(state->closing_wait / 10);
	tmp.custom_divisor = (int)port->custom_divisor;
	tmp.hub6 = port->hub6;
	tmp.io_type = port->iotype;
	tmp.iomem_reg_shift = port->regshift;
	tmp.iomem_base = (unsigned char *)(unsigned long)port->mapbase;
	mutex_unlock(&state->mutex);
	// The copy is made from a local after the mutex is dropped, since touching user memory can
	// fault and sleep for long.
	if (copy_to_user(retinfo, &tmp, sizeof(tmp)))
		return -EFAULT;
	return 0;
}

// Validates the request, shuts the port down if its address or interrupt is to move, claims the
// new resources, stores the settings and restarts the port or reprograms its speed. Everything
// from the comparison with the current values on runs under state->mutex, so an open or close
// cannot slip in between.
static int uart_set_info(struct uart_state *state, struct serial_struct *newinfo)
{
	struct serial_struct new_serial;
	if (copy_from_user(&new_serial, newinfo, sizeof(new_serial)))
		return -EFAULT;
	struct uart_port *port = state->port;
	u64 new_port = new_serial.port;
	new_port += (u64)new_serial.port_high << 32;
	if (new_serial.irq == 2)
		new_serial.irq = 9; // the cascade's line is wired to 9
	unsigned int close_delay = new_serial.close_delay * 10u;
	unsigned int closing_wait = new_serial.closing_wait == ASYNC_CLOSING_WAIT_NONE
					    ? USF_CLOSING_WAIT_NONE
					    : new_serial.closing_wait * 10u;

	mutex_lock(&state->mutex);
	// On a UPF_FIXED_PORT line both tests come out false, so differing addresses or interrupts in
	// the request are ignored rather than refused.
	bool change_irq = !(port->flags & UPF_FIXED_PORT) && new_serial.irq != (int)port->irq;
	bool change_port = !(port->flags & UPF_FIXED_PORT) &&
			   (new_port != port->iobase || (unsigned long)new_serial.iomem_base != port->mapbase ||
			    new_serial.hub6 != port->hub6 || new_serial.io_type != port->iotype ||
			    new_serial.iomem_reg_shift != port->regshift || new_serial.type != (int)port->type);
	unsigned int old_flags = port->flags;
	unsigned int new_flags = (unsigned int)new_serial.flags;
	unsigned int old_custom_divisor = port->custom_divisor;
	int retval = 0;

	// Without CAP_SYS_ADMIN the caller may alter just the UPF_USR_MASK flags and the custom
	// divisor. Any other difference fails with -EPERM. A FIFO size of 0 means leave it as it is
	// and does not count as a difference.
	if (!capable(CAP_SYS_ADMIN)) {
		retval = -EPERM;
		if (change_irq || change_port || new_serial.baud_base != (int)(port->uartclk / 16) ||
		    close_delay != state->close_delay || closing_wait != state->closing_wait ||
		    (new_serial.xmit_fifo_size && new_serial.xmit_fifo_size != (int)port->fifosize) ||
		    (((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0))
			goto exit;
		port->flags = (port->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
		port->custom_divisor = (unsigned int)new_serial.custom_divisor;
		goto check_and_exit;
	}

	// The driver judges first, but a bad interrupt number or a base below 9600 overrides its
	// answer with -EINVAL. Nothing has been changed by this point, so leaving is free of side
	// effects.
	if (port->ops->verify_port)
		retval = port->ops->verify_port(port, &new_serial);
	if (new_serial.irq >= NR_IRQS || new_serial.irq < 0 || new_serial.baud_base < 9600)
		retval = -EINVAL;
	if (retval)
		goto exit;

	if (change_port || change_irq) {
		// Waiters in uart_block_til_ready take themselves out of count and into blocked_open, so
		// the sum covers completed and waiting opens alike, and 1 stands for the caller alone.
		retval = -EBUSY;
		// Only the caller may hold the line while its hardware moves.
		if (state->count + (state->info ? state->info->port.blocked_open : 0) != 1)
			goto exit;
		uart_shutdown(state);
	}

	if (change_port) {
		// The old settings are kept because the old region must be released before the new one is
		// requested; the two may overlap, but a refusal must still be undone.
		unsigned long old_iobase = port->iobase;
		u64 old_mapbase = port->mapbase;
		unsigned int old_type = port->type;
		unsigned char old_hub6 = port->hub6, old_iotype = port->iotype, old_shift = port->regshift;
		if (old_type != PORT_UNKNOWN)
			port->ops->release_port(port);
		port->iobase = (unsigned long)(u32)new_port;
		port->type = (unsigned int)new_serial.type;
		port->hub6 = (unsigned char)new_serial.hub6;
		port->iotype = new_serial.io_type;
		port->regshift = (unsigned char)new_serial.iomem_reg_shift;
		port->mapbase = (unsigned long)new_serial.iomem_base;
		if (port->type != PORT_UNKNOWN) {
			retval = port->ops->request_port(port);
		} else {
			retval = 0;
		}
		// The new region was refused: put the old description back and claim its region again. If
		// even that fails, the port owns nothing and becomes PORT_UNKNOWN, so later code does not
		// touch or release it. The caller sees -EBUSY either way.
		if (retval && old_type != PORT_UNKNOWN) {
			port->iobase = old_iobase;
			port->type = old_type;
			port->hub6 = old_hub6;
			port->iotype = old_iotype;
			port->regshift = old_shift;
			port->mapbase = old_mapbase;
			if (port->ops->request_port(port))
				port->type = PORT_UNKNOWN;
			retval = -EBUSY;
			goto exit;
		}
		if (retval)
			goto exit;
	}

	if (change_irq)
		port->irq = (unsigned int)new_serial.irq;
	if (!(port->flags & UPF_FIXED_PORT))
		port->uartclk = (unsigned int)new_serial.baud_base * 16;
	// Flags outside UPF_CHANGE_MASK keep their present value, so a request cannot alter them even
	// for an administrator.
	port->flags = (port->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
	port->custom_divisor = (unsigned int)new_serial.custom_divisor;
	state->close_delay = close_delay;
	state->closing_wait = closing_wait;
	if (new_serial.xmit_fifo_size)
		port->fifosize = (unsigned int)new_serial.xmit_fifo_size;
	if (state->info && state->info->port.tty)
		state->info->port.tty->low_latency = (port->flags & UPF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
	// Reached by both the privileged and the restricted path, and the -EPERM preset by the latter
	// must not leak out as the result.
	retval = 0;
	if (port->type == PORT_UNKNOWN)
		goto exit;
	// A port still running is reprogrammed only if its speed flags or divisor changed. One that
	// was shut down above, or had failed to start earlier, is started afresh with its hardware
	// settings applied.
	if (state->info && (state->info->flags & UIF_INITIALIZED)) {
		if (((old_flags ^ port->flags) & UPF_SPD_MASK) || old_custom_divisor != port->custom_divisor) {
			if (port->flags & UPF_SPD_MASK) {
				char buf[64];
				printk(KERN_NOTICE "%s sets custom speed on %s. This is deprecated.\n", current->comm,
				       tty_name(state->info->port.tty, buf));
			}
			uart_change_speed(state, nullptr);
		}
	} else if (state->info) {
		retval = uart_startup(state, 1);
	}
exit:
	mutex_unlock(&state->mutex);
	return retval;
}

static int uart_get_lsr_info(struct uart_state *state, unsigned int *value)
{
	struct uart_port *port = state->port;
	// The driver answers for its own FIFO and shifter; the test below adds what is still queued in
	// software. Ring bytes held back by flow control do not count as pending, because they are not
	// on their way out.
	unsigned int result = port->ops->tx_empty(port);
	// Bytes still queued ahead of the transmitter mean it is not empty.
	if (port->x_char || (uart_circ_chars_pending(&state->info->xmit) > 0 && state->info->port.tty &&
			     !uart_tx_stopped_tty(state->info->port.tty)))
		result &= ~TIOCSER_TEMT;
	if (copy_to_user(value, &result, sizeof(result)))
		return -EFAULT;
	return 0;
}

static int uart_tiocmget(struct tty_struct *tty, struct file *file)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	int result = -EIO;
	mutex_lock(&state->mutex);
	// A hung-up file or a port that is not running has no lines to report, so -EIO stays the
	// result.
	if ((!file || !tty_hung_up_p(file)) && !test_bit(TTYF_IO_ERROR, &tty->flags)) {
		// port->mctrl supplies the outputs last requested, the driver the inputs read from the
		// hardware; neither alone is a full answer.
		result = (int)port->mctrl;
		spin_lock_irq(&port->lock);
		result |= (int)port->ops->get_mctrl(port);
		spin_unlock_irq(&port->lock);
	}
	mutex_unlock(&state->mutex);
	return result;
}

// A bit present in both set and clear ends up raised, as uart_update_mctrl clears first. The mutex
// keeps the port from being shut down between the check and the change.
static int uart_tiocmset(struct tty_struct *tty, struct file *file, unsigned int set, unsigned int clear)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	int ret = -EIO;
	mutex_lock(&state->mutex);
	if ((!file || !tty_hung_up_p(file)) && !test_bit(TTYF_IO_ERROR, &tty->flags)) {
		uart_update_mctrl(state->port, set, clear);
		ret = 0;
	}
	mutex_unlock(&state->mutex);
	return ret;
}

static int uart_break_ctl(struct tty_struct *tty, int break_state)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	mutex_lock(&state->mutex);
	if (port->type != PORT_UNKNOWN)
		port->ops->break_ctl(port, break_state);
	mutex_unlock(&state->mutex);
	return 0;
}

// Re-probes the port, under the same sole-user rule as a move in uart_set_info. The port is shut
// down and its region released before config_port, which claims what it finds, and then started
// with its hardware settings applied.
static int uart_do_autoconfig(struct uart_state *state)
{
	struct uart_port *port = state->port;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (mutex_lock_interruptible(&state->mutex))
		return -ERESTARTSYS;
	int ret = -EBUSY;
	if (state->count + (state->info ? state->info->port.blocked_open : 0) == 1) {
		uart_shutdown(state);
		if (port->type != PORT_UNKNOWN)
			port->ops->release_port(port);
		int flags = UART_CONFIG_TYPE;
		if (port->flags & UPF_AUTO_IRQ)
			flags |= UART_CONFIG_IRQ;
		port->ops->config_port(port, flags);
		ret = uart_startup(state, 1);
	}
	mutex_unlock(&state->mutex);
	return ret;
}

// Sleeps until one of the inputs named in arg changes, judging by the interrupt counters rather
// than the levels, so a pulse that has already ended is still noticed. It runs without
// state->mutex, which close, hang-up and other ioctls need while this waits.
static int uart_wait_modem_status(struct uart_state *state, unsigned long arg)
{
	struct uart_port *port = state->port;
	DECLARE_WAITQUEUE(wait, current);
	struct uart_icount cprev, cnow;
	spin_lock_irq(&port->lock);
	cprev = port->icount;
	// Turns on modem-status interrupts under the same lock as the first snapshot, so that changes
	// from here on are counted against it.
	port->ops->enable_ms(port);
	spin_unlock_irq(&port->lock);

	int ret;
	add_wait_queue(&state->info->delta_msr_wait, &wait);
	for (;;) {
		spin_lock_irq(&port->lock);
		cnow = port->icount;
		spin_unlock_irq(&port->lock);
		set_current_state(TASK_INTERRUPTIBLE);
		if (((arg & TIOCM_RNG) && cnow.rng != cprev.rng) || ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
		    ((arg & TIOCM_CAR) && cnow.dcd != cprev.dcd) || ((arg & TIOCM_CTS) && cnow.cts != cprev.cts)) {
			ret = 0;
			break;
		}
		schedule();
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		// The next wake-up is compared with the latest counters; a change in an input the caller
		// did not name is passed over.
		cprev = cnow;
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&state->info->delta_msr_wait, &wait);
	return ret;
}

static int uart_get_count(struct uart_state *state, struct serial_icounter *icnt)
{
	struct uart_port *port = state->port;
	struct serial_icounter icount;
	memset(&icount, 0, sizeof(icount));
	spin_lock_irq(&port->lock);
	// The whole counter set is copied under the lock, so the values belong to one moment, and the
	// slower conversion and copy to the user follow without it.
	struct uart_icount cnow = port->icount;
	spin_unlock_irq(&port->lock);
	icount.cts = (int)cnow.cts;
	icount.dsr = (int)cnow.dsr;
	icount.rng = (int)cnow.rng;
	icount.dcd = (int)cnow.dcd;
	icount.rx = (int)cnow.rx;
	icount.tx = (int)cnow.tx;
	icount.frame = (int)cnow.frame;
	icount.overrun = (int)cnow.overrun;
	icount.parity = (int)cnow.parity;
	icount.brk = (int)cnow.brk;
	icount.buf_overrun = (int)cnow.buf_overrun;
	return copy_to_user(icnt, &icount, sizeof(icount)) ? -EFAULT : 0;
}

// Commands are handled in three groups, ordered by what they need: configuration that works on a
// dead port, calls that must not hold state->mutex while they wait, and the rest under the mutex.
// An unrecognised command comes out as -ENOIOCTLCMD unless the driver's own ioctl takes it.
static int uart_ioctl(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	void *uarg = (void *)arg;
	int ret = -ENOIOCTLCMD;

	// These come before the I/O error test because they are the means to repair a port that did
	// not start. uart_get_info, uart_set_info and uart_do_autoconfig take state->mutex themselves,
	// so it must not be held here.
	switch (cmd) {
	case TIOCGSERIAL:
		return uart_get_info(state, (struct serial_struct *)uarg);
	case TIOCSSERIAL:
		return uart_set_info(state, (struct serial_struct *)uarg);
	case TIOCSERCONFIG:
		return uart_do_autoconfig(state);
	case TIOCSERGWILD:
	case TIOCSERSWILD:
		return 0;
	}
	if (test_bit(TTYF_IO_ERROR, &tty->flags))
		return -EIO;

	switch (cmd) {
	case TIOCMIWAIT:
		return uart_wait_modem_status(state, arg);
	case TIOCGICOUNT:
		return uart_get_count(state, (struct serial_icounter *)uarg);
	}

	mutex_lock(&state->mutex);
	// Checked after the mutex is taken, since a hang-up may have run while this call waited for
	// it.
	if (filp && tty_hung_up_p(filp)) {
		ret = -EIO;
	} else if (cmd == TIOCSERGETLSR) {
		ret = uart_get_lsr_info(state, (unsigned int *)uarg);
	} else if (state->port->ops->ioctl) {
		ret = state->port->ops->ioctl(state->port, cmd, arg);
	}
	mutex_unlock(&state->mutex);
	return ret;
}

static void uart_set_ldisc(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	if (state->port->ops->set_ldisc)
		state->port->ops->set_ldisc(state->port);
}

// Just these input flags affect the port itself. A change in others, such as IXON, is left to the
// line discipline and does not cause reprogramming.
#define RELEVANT_IFLAG(iflag) ((iflag) & (IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK))

// Reprograms the port, then deals with the two transitions the driver call does not cover: speed
// to and from zero, which moves DTR and RTS, and CRTSCTS going on or off, which may start or stop
// output. With a null old_termios no transition can be told and just the reprogramming happens.
static void uart_set_termios(struct tty_struct *tty, struct termios *old_termios)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	unsigned int cflag = tty->termios->c_cflag;
	if (old_termios && cflag == old_termios->c_cflag && tty->termios->c_ispeed == old_termios->c_ispeed &&
	    tty->termios->c_ospeed == old_termios->c_ospeed &&
	    RELEVANT_IFLAG(tty->termios->c_iflag ^ old_termios->c_iflag) == 0)
		return;

	uart_change_speed(state, old_termios);

	if (old_termios && (old_termios->c_cflag & CBAUD) && !(cflag & CBAUD))
		uart_clear_mctrl(state->port, TIOCM_RTS | TIOCM_DTR);
	if (old_termios && !(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned int mask = TIOCM_DTR;
		// A throttled terminal with hardware flow control dropped RTS on purpose, and
		// uart_unthrottle will raise it; raising it here would invite data too early.
		if (!(cflag & CRTSCTS) || !test_bit(TTYF_THROTTLED, &tty->flags))
			mask |= TIOCM_RTS;
		uart_set_mctrl(state->port, mask);
	}
	// Once CTS is no longer obeyed, nothing would clear hw_stopped, so it is cleared here and the
	// ring restarted. __uart_start is used because the lock is already held.
	if (old_termios && (old_termios->c_cflag & CRTSCTS) && !(cflag & CRTSCTS)) {
		spin_lock_irq(&state->port->lock);
		tty->hw_stopped = 0;
		__uart_start(tty);
		spin_unlock_irq(&state->port->lock);
	}
	// With CTS low at the moment flow control is turned on, no transition may follow to stop
	// output, so the level is read and acted on at once.
	if (old_termios && !(old_termios->c_cflag & CRTSCTS) && (cflag & CRTSCTS)) {
		spin_lock_irq(&state->port->lock);
		if (!(state->port->ops->get_mctrl(state->port) & TIOCM_CTS)) {
			tty->hw_stopped = 1;
			state->port->ops->stop_tx(state->port);
		}
		spin_unlock_irq(&state->port->lock);
	}
}

// Open, close, hang-up.

// Open, close and hang-up run under the big kernel lock, which orders them
// against each other beside the line mutex.
static inline void assert_kernel_locked(void) { BUG_ON(current->lock_depth < 0); }

// Counts one opener out and, for the last one, drains output, stops the port and lets waiting
// opens proceed. Files that were hung up are skipped, because uart_hangup has already zeroed the
// count for all of them.
static void uart_close(struct tty_struct *tty, struct file *filp)
{
	assert_kernel_locked();
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	if (!state || !state->port)
		return;
	struct uart_port *port = state->port;
	mutex_lock(&state->mutex);
	if (filp && tty_hung_up_p(filp))
		goto done;
	// The terminal layer knows of one user while this count disagrees. The count is forced to 1 so
	// that the decrement below reaches zero and the port does get shut down.
	if (tty->count == 1 && state->count != 1) {
		printk(KERN_ERR "uart_close: bad serial port count; tty->count is 1, state->count is %d\n",
		       state->count);
		state->count = 1;
	}
	if (--state->count < 0) {
		printk(KERN_ERR "uart_close: bad serial port count for %s: %d\n", tty->name, state->count);
		state->count = 0;
	}
	if (state->count)
		goto done;

	tty->closing = 1;
	// First the ring is given up to closing_wait to empty into the hardware; the wait further down
	// is for the FIFO itself.
	if (state->closing_wait != USF_CLOSING_WAIT_NONE)
		tty_wait_until_sent(tty, (long)msecs_to_jiffies(state->closing_wait));
	if (state->info->flags & UIF_INITIALIZED) {
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		// Input is cut off before the last wait, so that nothing new arrives for a terminal that
		// is going away while its final bytes leave.
		port->ops->stop_rx(port);
		spin_unlock_irqrestore(&port->lock, flags);
		uart_wait_until_sent(tty, (int)port->timeout);
	}
	uart_shutdown(state);
	uart_flush_buffer(tty);
	tty_ldisc_flush(tty);
	tty->closing = 0;
	state->info->port.tty = nullptr;
	// Waiting opens get the line next, so it stays powered, and close_delay keeps the modem lines
	// down long enough for the peer to see them drop. With nobody waiting the port is powered
	// down, unless it is the console, which must still print.
	if (state->info->port.blocked_open) {
		if (state->close_delay)
			msleep_interruptible(state->close_delay);
	} else if (!uart_console_line(port)) {
		uart_change_pm(state, 3);
	}
	// Cleared before the wake-up, so that the next opener finds the line inactive and applies its
	// own settings through uart_update_termios.
	state->info->flags &= ~UIF_NORMAL_ACTIVE;
	wake_up_interruptible(&state->info->port.open_wait);
done:
	mutex_unlock(&state->mutex);
}

static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	// A port with no FIFO size has nothing to time, and the division below would be by zero.
	if (port->type == PORT_UNKNOWN || port->fifosize == 0)
		return;
	// Poll at a fifth of a character time, and give up after twice the
	// time the FIFO takes to drain.
	unsigned long char_time = (port->timeout - HZ / 50) / port->fifosize;
	// Continuing the example of 36 jiffies and a 16-byte FIFO: (36 - 20) / 16 is 1, a fifth of
	// that is 0, and the poll interval becomes the minimum of 1 jiffy.
	char_time = char_time / 5;
	if (char_time == 0)
		char_time = 1;
	if (timeout && (unsigned long)timeout < char_time)
		char_time = (unsigned long)timeout;
	// Zero means no limit from the caller, and larger values are cut too: twice the FIFO time, 72
	// jiffies in the example, bounds the wait even if the transmitter stays stuck under flow
	// control.
	if (timeout == 0 || (unsigned long)timeout > 2 * port->timeout)
		timeout = (int)(2 * port->timeout);
	unsigned long expire = jiffies + (unsigned long)timeout;
	while (!port->ops->tx_empty(port)) {
		msleep_interruptible(jiffies_to_msecs(char_time));
		if (signal_pending(current))
			break;
		if (time_after(jiffies, expire))
			break;
	}
}

// Ends all opens of the line at once. The count goes straight to zero, and the later uart_close of
// each hung-up file leaves it alone. Both wait queues are woken so that sleepers in open and in
// TIOCMIWAIT look again. Does nothing if the line is not active.
static void uart_hangup(struct tty_struct *tty)
{
	assert_kernel_locked();
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_info *info = state->info;
	mutex_lock(&state->mutex);
	if (info && (info->flags & UIF_NORMAL_ACTIVE)) {
		uart_flush_buffer(tty);
		uart_shutdown(state);
		state->count = 0;
		info->flags &= ~UIF_NORMAL_ACTIVE;
		info->port.tty = nullptr;
		wake_up_interruptible(&info->port.open_wait);
		wake_up_interruptible(&info->delta_msr_wait);
	}
	mutex_unlock(&state->mutex);
}

static void uart_update_termios(struct uart_state *state)
{
	struct tty_struct *tty = state->info->port.tty;
	struct uart_port *port = state->port;
	// The console's boot-time settings are carried over once, to the first open, so that opening
	// the console does not change its speed. Zeroing cflag afterwards lets later changes by users
	// stand.
	if (uart_console_line(port) && port->cons->cflag) {
		tty->termios->c_cflag = (unsigned int)port->cons->cflag;
		port->cons->cflag = 0;
	}
	// UIF_NORMAL_ACTIVE marks the first completed open; further opens share the settings already
	// in force. Modem lines rise here unless the speed is zero.
	if (!(state->info->flags & UIF_NORMAL_ACTIVE)) {
		state->info->flags |= UIF_NORMAL_ACTIVE;
		if (!test_bit(TTYF_IO_ERROR, &tty->flags)) {
			uart_change_speed(state, nullptr);
			if (tty->termios->c_cflag & CBAUD)
				uart_set_mctrl(port, TIOCM_DTR | TIOCM_RTS);
		}
	}
}

// Waits for carrier with state->mutex held on entry and on return, but released while asleep. It
// ends early if the port is not running, for a non-blocking open, with CLOCAL, on a hang-up or on
// a signal.
static int uart_block_til_ready(struct file *filp, struct uart_state *state)
{
	DECLARE_WAITQUEUE(wait, current);
	struct uart_info *info = state->info;
	struct uart_port *port = state->port;

	info->port.blocked_open++;
	// A waiter does not count as a user, so that the close by the last real user still reaches
	// zero and shuts the port down. The count is restored after the loop.
	state->count--;
	add_wait_queue(&info->port.open_wait, &wait);
	for (;;) {
		// Set before the conditions are tested: a wake-up that arrives between the tests and
		// schedule then makes the task runnable again instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if ((filp && tty_hung_up_p(filp)) || !info->port.tty)
			break;
		if (!(info->flags & UIF_INITIALIZED))
			break;
		if ((filp && (filp->f_flags & O_NONBLOCK)) || (info->port.tty->termios->c_cflag & CLOCAL) ||
		    test_bit(TTYF_IO_ERROR, &info->port.tty->flags))
			break;
		// DTR is raised on each pass, since a close in the meantime may have dropped it, and many
		// modems do not answer and raise carrier without it.
		if (info->port.tty->termios->c_cflag & CBAUD)
			uart_set_mctrl(port, TIOCM_DTR);
		spin_lock_irq(&port->lock);
		port->ops->enable_ms(port);
		unsigned int mctrl = port->ops->get_mctrl(port);
		spin_unlock_irq(&port->lock);
		if (mctrl & TIOCM_CAR)
			break;
		// Close and hang-up need this mutex to change the very state awaited here. After taking it
		// back, everything is tested again from the top.
		mutex_unlock(&state->mutex);
		schedule();
		mutex_lock(&state->mutex);
		if (signal_pending(current))
			break;
	}
	set_current_state(TASK_RUNNING);
	remove_wait_queue(&info->port.open_wait, &wait);
	state->count++;
	info->port.blocked_open--;
	if (signal_pending(current))
		return -ERESTARTSYS;
	// The terminal was closed or hung up during the wait; -EAGAIN reports that this open did not
	// get the line.
	if (!info->port.tty || (filp && tty_hung_up_p(filp)))
		return -EAGAIN;
	return 0;
}

// Returns the line's state with its mutex held and count raised by one, or an error pointer with
// neither. The uart_info is created at the first open and kept across closes until the port is
// removed. A port marked UPF_DEAD is refused, which bars opens during removal.
static struct uart_state *uart_get(struct uart_driver *drv, int line)
{
	struct uart_state *state = drv->state + line;
	if (mutex_lock_interruptible(&state->mutex))
		return (struct uart_state *)ERR_PTR(-ERESTARTSYS);
	state->count++;
	if (!state->port || (state->port->flags & UPF_DEAD)) {
		state->count--;
		mutex_unlock(&state->mutex);
		return (struct uart_state *)ERR_PTR(-ENXIO);
	}
	if (!state->info) {
		state->info = (struct uart_info *)kzalloc(sizeof(struct uart_info), GFP_KERNEL);
		if (!state->info) {
			state->count--;
			mutex_unlock(&state->mutex);
			return (struct uart_state *)ERR_PTR(-ENOMEM);
		}
		init_waitqueue_head(&state->info->port.open_wait);
		init_waitqueue_head(&state->info->delta_msr_wait);
		// The driver reaches the ring through port->info, so port and state must point to the same
		// uart_info.
		state->port->info = state->info;
		tasklet_init(&state->info->tlet, uart_tasklet_action, (unsigned long)state);
	}
	return state;
}

static int uart_open(struct tty_struct *tty, struct file *filp)
{
	assert_kernel_locked();
	struct uart_driver *drv = (struct uart_driver *)tty->driver->driver_state;
	int line = tty->index;
	if (line < 0 || line >= tty->driver->lines)
		return -ENODEV;

	struct uart_state *state = uart_get(drv, line);
	if (IS_ERR(state))
		return (int)PTR_ERR(state);

	tty->driver_data = state;
	tty->low_latency = (state->port->flags & UPF_LOW_LATENCY) ? 1 : 0;
	tty->alt_speed = 0;
	state->info->port.tty = tty;

	// The count is taken back here because uart_close skips files that are hung up and would not
	// do it.
	if (filp && tty_hung_up_p(filp)) {
		state->count--;
		mutex_unlock(&state->mutex);
		return -EAGAIN;
	}
	// The first user powers the port up; this has to come before uart_startup touches its
	// registers.
	if (state->count == 1)
		uart_change_pm(state, 0);

	int retval = uart_startup(state, 0);
	if (retval == 0)
		retval = uart_block_til_ready(filp, state);
	mutex_unlock(&state->mutex);

	// Just the open that finds the line inactive applies the settings. It happens after the wait
	// for carrier, so an open that gave up leaves no marks on the line.
	if (retval == 0 && !(state->info->flags & UIF_NORMAL_ACTIVE)) {
		mutex_lock(&state->mutex);
		uart_update_termios(state);
		mutex_unlock(&state->mutex);
	}
	return retval;
}

// /proc text.

static const char *uart_type(struct uart_port *port)
{
	const char *str = port->ops->type ? port->ops->type(port) : nullptr;
	return str ? str : "unknown";
}

static int uart_line_info(char *buf, struct uart_driver *drv, int i)
{
	struct uart_state *state = drv->state + i;
	struct uart_port *port = state->port;
	if (!port)
		return 0;
	// Relies on the memory-mapped access types being numbered from UPIO_MEM upwards; lower values
	// are shown with their I/O port address.
	int mmio = port->iotype >= UPIO_MEM;
	int ret = sprintf(buf, "%d: uart:%s %s%08llX irq:%d", port->line, uart_type(port),
			  mmio ? "mmio:0x" : "port:", mmio ? (unsigned long long)port->mapbase
							 : (unsigned long long)port->iobase,
			  port->irq);
	if (port->type == PORT_UNKNOWN) {
		strcat(buf, "\n");
		return ret + 1;
	}

	if (capable(CAP_SYS_ADMIN)) {
		// The registers may be unreadable in a low-power state, so the port is powered up for the
		// reading and then returned to its earlier state, all under the mutex so that an open
		// cannot be undone by the return.
		mutex_lock(&state->mutex);
		int pm_state = state->pm_state;
		if (pm_state)
			uart_change_pm(state, 0);
		spin_lock_irq(&port->lock);
		unsigned int status = port->ops->get_mctrl(port);
		spin_unlock_irq(&port->lock);
		if (pm_state)
			uart_change_pm(state, pm_state);
		mutex_unlock(&state->mutex);

		ret += sprintf(buf + ret, " tx:%d rx:%d", port->icount.tx, port->icount.rx);
		if (port->icount.frame)
			ret += sprintf(buf + ret, " fe:%d", port->icount.frame);
		if (port->icount.parity)
			ret += sprintf(buf + ret, " pe:%d", port->icount.parity);
		if (port->icount.brk)
			ret += sprintf(buf + ret, " brk:%d", port->icount.brk);
		if (port->icount.overrun)
			ret += sprintf(buf + ret, " oe:%d", port->icount.overrun);

		char stat_buf[32];
		stat_buf[0] = stat_buf[1] = 0;
		struct {
			unsigned int bit;
			bool from_mctrl;
			const char *text;
		} const lines[] = {{TIOCM_RTS, true, "|RTS"}, {TIOCM_CTS, false, "|CTS"}, {TIOCM_DTR, true, "|DTR"},
				   {TIOCM_DSR, false, "|DSR"}, {TIOCM_CAR, false, "|CD"},  {TIOCM_RNG, false, "|RI"}};
		// Outputs are taken from port->mctrl and inputs from the hardware reading. The limit
		// leaves room for the newline and the terminating zero; all six names together take 22 of
		// the 32 bytes.
		for (const auto &l : lines)
			if ((l.from_mctrl ? port->mctrl : status) & l.bit)
				strncat(stat_buf, l.text, sizeof(stat_buf) - strlen(stat_buf) - 2);
		// The first separator becomes a space: with RTS and CTS up, "|RTS|CTS" is printed as "
		// RTS|CTS". If no line is up, the string holds just the newline.
		if (stat_buf[0])
			stat_buf[0] = ' ';
		strcat(stat_buf, "\n");
		ret += sprintf(buf + ret, "%s", stat_buf);
	} else {
		strcat(buf, "\n");
		ret++;
	}
	return ret;
}

extern "C" int uart_read_proc(char *page, char **start, loff_t off, int count, int *eof, void *data)
{
	struct tty_driver *ttydrv = (struct tty_driver *)data;
	struct uart_driver *drv = (struct uart_driver *)ttydrv->driver_state;
	// begin is the position in the whole text of the byte at page[0], and len counts the bytes now
	// in the page.
	loff_t begin = 0;
	int len = sprintf(page, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	int i;
	for (i = 0; i < drv->nr && len < (int)PAGE_SIZE - 96; i++) {
		len += uart_line_info(page + len, drv, i);
		if (len + begin > off + count)
			goto done;
		// Text that ends before the wanted offset is dropped and the page reused. For off 300,
		// once 100 bytes are written begin becomes 100, len returns to 0 and the next line
		// overwrites the page.
		if (len + begin < off) {
			begin += len;
			len = 0;
		}
	}
	*eof = 1;
done:
	if (off >= len + begin)
		return 0;
	*start = page + (off - begin);
	// Returns the smaller of what was asked for and what is left beyond off. With begin 100, len
	// 250, off 300 and count 1000, *start is page + 200 and 50 bytes are returned.
	return (count < begin + len - off) ? count : (int)(begin + len - off);
}

// Consoles.

extern "C" void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
				   void (*putchar)(struct uart_port *, int))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		// A terminal needs the carriage return to go back to column one. Writing the three bytes
		// "ok\n" thus calls putchar four times.
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, *s);
	}
}
EXPORT_SYMBOL(uart_console_write);

extern "C" void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
	// Reads a console option string such as "115200n8r": speed 115200, parity 'n', 8 bits, flow
	// 'r'. Parts missing at the end leave the caller's defaults in place, except the speed, which
	// is written in any case and is 0 when no digits lead.
	const char *s = options;
	*baud = (int)simple_strtoul(s, nullptr, 10);
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}
EXPORT_SYMBOL(uart_parse_options);

struct baud_rates {
	unsigned int rate;
	unsigned int cflag;
};

// Sorted from fast to slow, because uart_set_options takes the first rate not above the request.
// The zero rate ends the search and supplies 38400 for requests below 1200.
static constexpr struct baud_rates baud_rates[] = {
	{921600, B921600}, {460800, B460800}, {230400, B230400}, {115200, B115200},
	{57600, B57600},   {38400, B38400},   {19200, B19200},   {9600, B9600},
	{4800, B4800},     {2400, B2400},     {1200, B1200},     {0, B38400},
};

extern "C" int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits,
				int flow)
{
	// Being static it is all zero, and it stands in for the old settings, which do not exist at
	// this stage.
	static struct termios dummy;
	struct termios termios;
	// A console may print before uart_add_one_port runs, so the lock is prepared here. That
	// function leaves it alone once the console is enabled.
	__spin_lock_init(&port->lock, "&port->lock", nullptr);
	memset(&termios, 0, sizeof(termios));
	termios.c_cflag = CREAD | HUPCL | CLOCAL;

	int i;
	// A request for 100000 passes the entries down to 115200 and stops at 57600.
	for (i = 0; baud_rates[i].rate; i++)
		if (baud_rates[i].rate <= (unsigned int)baud)
			break;
	termios.c_cflag |= baud_rates[i].cflag;
	termios.c_cflag |= bits == 7 ? CS7 : CS8;
	switch (parity) {
	case 'o':
	case 'O':
		termios.c_cflag |= PARODD;
		termios.c_cflag |= PARENB;
		break;
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}
	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;

	// Recorded in port->mctrl so that uart_configure_port, which drops the other outputs, keeps
	// DTR up for the console.
	port->mctrl |= TIOCM_DTR;
	port->ops->set_termios(port, &termios, &dummy);
	// Saved for the first open in uart_update_termios and for uart_resume_port, both of which
	// restore the console's settings from it.
	if (co)
		co->cflag = (int)termios.c_cflag;
	return 0;
}
EXPORT_SYMBOL(uart_set_options);

extern "C" struct tty_driver *uart_console_device(struct console *co, int *index)
{
	struct uart_driver *p = (struct uart_driver *)co->data;
	*index = co->index;
	return p->tty_driver;
}
EXPORT_SYMBOL(uart_console_device);

static void uart_change_pm(struct uart_state *state, int pm_state)
{
	struct uart_port *port = state->port;
	// The driver is called just on a change of state. uart_add_one_port starts the field at -1,
	// which matches neither 0 for full power nor 3 for off, so the first request gets through.
	if (state->pm_state != pm_state) {
		if (port->ops->pm)
			port->ops->pm(port, (unsigned int)pm_state, (unsigned int)state->pm_state);
		state->pm_state = pm_state;
	}
}

// Ports.

static void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
	char address[64];
	switch (port->iotype) {
	case UPIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
		break;
	case UPIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
		break;
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_DWAPB:
		snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
		break;
	default:
		strlcpy(address, "*unknown*", sizeof(address));
		break;
	}
	printk(KERN_INFO "%s%s%s%d at %s (irq = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
	       port->dev ? ": " : "", drv->dev_name, port->line, address, port->irq, uart_type(port));
}

static void uart_configure_port(struct uart_driver *drv, struct uart_state *state, struct uart_port *port)
{
	// A port with no address at all is an empty slot: it stays registered, and uart_set_info may
	// give it an address later.
	if (!port->iobase && !port->mapbase && !port->membase)
		return;
	int flags = UART_CONFIG_TYPE;
	if (port->flags & UPF_AUTO_IRQ)
		flags |= UART_CONFIG_IRQ;
	if (port->flags & UPF_BOOT_AUTOCONF) {
		// Set to unknown before probing, so that a probe that finds nothing leaves the port marked
		// as absent.
		port->type = PORT_UNKNOWN;
		port->ops->config_port(port, flags);
	}
	if (port->type != PORT_UNKNOWN) {
		uart_report_port(drv, port);
		uart_change_pm(state, 0);
		unsigned long lock_flags;
		spin_lock_irqsave(&port->lock, lock_flags);
		// Only a DTR the console options raised stays up.
		port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
		spin_unlock_irqrestore(&port->lock, lock_flags);
		// A console that could not be registered earlier, because its port was not known yet, gets
		// its chance now, while the port is powered.
		if (port->cons && !(port->cons->flags & CONSOLE_ENABLED))
			register_console(port->cons);
		if (!uart_console_line(port))
			uart_change_pm(state, 3);
	}
}

static const struct tty_operations uart_ops = {
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.read_proc = uart_read_proc,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
};

// Creates the per-line states and the terminal driver, with no ports attached; uart_add_one_port
// does that for each line. drv->state must be null on entry, so a driver cannot be registered
// twice. On failure both allocations are released and the pointers reset, which allows another
// try.
extern "C" int uart_register_driver(struct uart_driver *drv)
{
	BUG_ON(drv->state);
	drv->state = (struct uart_state *)kzalloc(sizeof(struct uart_state) * (size_t)drv->nr, GFP_KERNEL);
	if (!drv->state)
		return -ENOMEM;
	struct tty_driver *normal = alloc_tty_driver(drv->nr);
	if (!normal) {
		kfree(drv->state);
		drv->state = nullptr;
		return -ENOMEM;
	}
	drv->tty_driver = normal;
	normal->owner = drv->owner;
	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_NORMAL;
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	// With DRV_DYNAMIC_DEV, registration makes no device nodes; uart_add_one_port and
	// uart_remove_one_port make and remove them line by line.
	normal->flags = DRV_REAL_RAW | DRV_DYNAMIC_DEV;
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);

	for (int i = 0; i < drv->nr; i++) {
		struct uart_state *state = drv->state + i;
		// Both in milliseconds: half a second between close and the next waiting open, and up to
		// thirty seconds for output to drain.
		state->close_delay = 500;
		state->closing_wait = 30000;
		__mutex_init(&state->mutex, "&state->mutex", nullptr);
	}

	// Done after the states are filled in, since the terminal layer may open lines as soon as the
	// driver is registered.
	int retval = tty_register_driver(normal);
	if (retval < 0) {
		put_tty_driver(normal);
		drv->tty_driver = nullptr;
		kfree(drv->state);
		drv->state = nullptr;
	}
	return retval;
}
EXPORT_SYMBOL(uart_register_driver);

extern "C" void uart_unregister_driver(struct uart_driver *drv)
{
	struct tty_driver *p = drv->tty_driver;
	(void)tty_unregister_driver(p);
	put_tty_driver(p);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}
EXPORT_SYMBOL(uart_unregister_driver);

// Attaches a port to its line: binds it, probes and powers it, then creates its device. port_mutex
// is taken before state->mutex, and uart_remove_one_port keeps that order. A line out of range or
// already occupied gives -EINVAL. A failure to create the device is logged and the port stays.
extern "C" int uart_add_one_port(struct uart_driver *drv, struct uart_port *port)
{
	BUG_ON(in_interrupt());
	if (port->line >= (unsigned int)drv->nr)
		return -EINVAL;
	struct uart_state *state = drv->state + port->line;
	int ret = 0;
	mutex_lock(&port_mutex);
	mutex_lock(&state->mutex);
	if (state->port) {
		ret = -EINVAL;
		goto out;
	}
	state->port = port;
	state->pm_state = -1;
	port->cons = drv->cons;
	port->info = state->info;
	// The console may be printing through this lock already.
	if (!(uart_console_line(port) && (port->cons->flags & CONSOLE_ENABLED)))
		__spin_lock_init(&port->lock, "&port->lock", nullptr);
	uart_configure_port(drv, state, port);
	{
		struct device *tty_dev = tty_register_device(drv->tty_driver, port->line, port->dev);
		if (IS_ERR_OR_NULL(tty_dev))
			printk(KERN_ERR "Cannot register tty device on line %d\n", port->line);
	}
	// Cleared last and under state->mutex, so that uart_get, which waits for that mutex, sees the
	// port fully set up or not at all.
	port->flags &= ~UPF_DEAD;
out:
	mutex_unlock(&state->mutex);
	mutex_unlock(&port_mutex);
	return ret;
}
EXPORT_SYMBOL(uart_add_one_port);

// Detaches a port in stages: bar new opens, remove the device, hang up current users, release the
// hardware, then free the uart_info. May sleep, so it must not be called from interrupt context.
extern "C" int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port)
{
	struct uart_state *state = drv->state + port->line;
	BUG_ON(in_interrupt());
	if (state->port != port)
		printk(KERN_ALERT "Removing wrong port: %p != %p\n", state->port, port);
	mutex_lock(&port_mutex);
	mutex_lock(&state->mutex);
	port->flags |= UPF_DEAD;
	// Released before the hang-up because uart_hangup takes the same mutex. UPF_DEAD, set above,
	// keeps uart_get from admitting anyone in the gap.
	mutex_unlock(&state->mutex);

	tty_unregister_device(drv->tty_driver, port->line);
	struct uart_info *info = state->info;
	if (info && info->port.tty)
		tty_vhangup(info->port.tty);
	state->info = nullptr;
	if (port->type != PORT_UNKNOWN)
		port->ops->release_port(port);
	port->type = PORT_UNKNOWN;
	if (info) {
		// The tasklet lives inside the uart_info, so it must have finished before the memory is
		// freed.
		tasklet_kill(&info->tlet);
		kfree(info);
	}
	port->info = nullptr;
	state->port = nullptr;
	mutex_unlock(&port_mutex);
	return 0;
}
EXPORT_SYMBOL(uart_remove_one_port);

// Suspend and resume.

static int match_line_devt(struct device *dev, void *data) { return dev->devt == *(u32 *)data; }

// Whether the line's registered device may wake the system.
static bool uart_line_may_wake(struct uart_driver *drv, struct uart_port *port)
{
	if (!port->dev)
		return false;
	// The terminal device is found among the children of the port's device by number, which is the
	// driver's first number plus the line.
	u32 devt = MKDEV(drv->major, drv->minor) + port->line;
	struct device *tty_dev = device_find_child(port->dev, &devt, match_line_devt);
	bool may = tty_dev && device_may_wakeup(tty_dev);
	// device_find_child returns its result with a reference held, which is given back once the
	// wake setting has been read.
	put_device(tty_dev);
	return may;
}

// Quiets a port for system sleep while its users keep it open. The ring and modem settings are
// kept so that uart_resume_port can carry on where output stopped. A console stays up if console
// suspend is disabled.
extern "C" int uart_suspend_port(struct uart_driver *drv, struct uart_port *port)
{
	struct uart_state *state = drv->state + port->line;
	mutex_guard g(state->mutex);
	if (!console_suspend_enabled && uart_console_line(port))
		return 0;
	// A line that may wake the system stays up; only its interrupt is armed.
	if (uart_line_may_wake(drv, port)) {
		(void)set_irq_wake(port->irq, 1);
		return 0;
	}
	port->suspended = 1;
	struct uart_info *info = state->info;
	if (info && (info->flags & UIF_INITIALIZED)) {
		const struct uart_ops *ops = port->ops;
		// UIF_SUSPENDED remembers that the port was running. With UIF_INITIALIZED clear, a close
		// during suspend does not shut the hardware down a second time.
		info->flags = (info->flags & ~UIF_INITIALIZED) | UIF_SUSPENDED;
		spin_lock_irq(&port->lock);
		ops->stop_tx(port);
		// Written straight to the hardware, leaving port->mctrl untouched, so that resume knows
		// which lines to raise again.
		ops->set_mctrl(port, 0);
		ops->stop_rx(port);
		spin_unlock_irq(&port->lock);
		int tries = 3;
		// Checks up to three times with two 10 ms sleeps between. tries reaches 0 just when the
		// third check still finds the transmitter busy, so the message is not printed for a drain
		// that succeeded late.
		while (!ops->tx_empty(port) && --tries)
			msleep(10);
		if (!tries)
			printk(KERN_ERR "%s%s%s%d: Unable to drain transmitter\n", port->dev ? dev_name(port->dev) : "",
			       port->dev ? ": " : "", drv->dev_name, port->line);
		ops->shutdown(port);
	}
	// Stopped before power is removed, so that nothing is printed to a port that is off.
	if (uart_console_line(port))
		console_stop(port->cons);
	uart_change_pm(state, 3);
	return 0;
}
EXPORT_SYMBOL(uart_suspend_port);

// Reverses uart_suspend_port, following the same branches: an exempt console is left alone, a line
// armed for wake-up is disarmed, and the others are powered, configured and restarted.
extern "C" int uart_resume_port(struct uart_driver *drv, struct uart_port *port)
{
	struct uart_state *state = drv->state + port->line;
	mutex_guard g(state->mutex);
	if (!console_suspend_enabled && uart_console_line(port))
		return 0;
	// port->suspended is still 0 if suspend took the wake-up path, so the hardware kept running
	// and there is nothing to restore.
	if (!port->suspended && uart_line_may_wake(drv, port)) {
		(void)set_irq_wake(port->irq, 0);
		return 0;
	}
	port->suspended = 0;
	struct uart_info *info = state->info;
	if (uart_console_line(port)) {
		struct termios termios = {};
		// cflag is zero once an open has taken the boot settings over, and then the open
		// terminal's own settings are used.
		termios.c_cflag = (unsigned int)port->cons->cflag;
		if (!termios.c_cflag && info && info->port.tty && info->port.tty->termios)
			termios = *info->port.tty->termios;
		uart_change_pm(state, 0);
		port->ops->set_termios(port, &termios, nullptr);
		console_start(port->cons);
	}
	if (info && (info->flags & UIF_SUSPENDED)) {
		const struct uart_ops *ops = port->ops;
		uart_change_pm(state, 0);
		spin_lock_irq(&port->lock);
		// The outputs stay low until the speed is set, so that the peer does not send into a port
		// that is only half configured.
		ops->set_mctrl(port, 0);
		spin_unlock_irq(&port->lock);
		if (ops->startup(port) == 0) {
			uart_change_speed(state, nullptr);
			spin_lock_irq(&port->lock);
			// Raises the lines recorded before the suspend and restarts output for bytes left in
			// the ring.
			ops->set_mctrl(port, port->mctrl);
			ops->start_tx(port);
			spin_unlock_irq(&port->lock);
			info->flags |= UIF_INITIALIZED;
		} else {
			// Failed to come back: release what start-up took, the ring too.
			uart_shutdown(state);
		}
		info->flags &= ~UIF_SUSPENDED;
	}
	return 0;
}
EXPORT_SYMBOL(uart_resume_port);

// Tells whether two descriptions mean the same hardware, comparing just the address fields that
// count for the access type: port address, port address plus hub6, or mapped address. Differing or
// unlisted access types give 0.
extern "C" int uart_match_port(struct uart_port *port1, struct uart_port *port2)
{
	if (port1->iotype != port2->iotype)
		return 0;
	switch (port1->iotype) {
	case UPIO_PORT:
		return port1->iobase == port2->iobase;
	case UPIO_HUB6:
		return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_DWAPB:
		return port1->mapbase == port2->mapbase;
	}
	return 0;
}
EXPORT_SYMBOL(uart_match_port);
