// The 8250 lines in the machine (run with a second port, "-serial null"):
// a line opened through the terminal core takes the console's attributes,
// reports its port, reads back through the UART's loopback what it wrote,
// and a board template re-registers a port.
#include "../8250.h"
#include "../8250_regs.h"
#include <quarn/console.h>
#include <quarn/dcache.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/errno.h>
#include <quarn/irq.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/serial_core.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/sysrq.h>
#include <quarn/tty.h>
#include <asm/processor.h>

namespace {

// A line opened through its device number as the character-device open
// would, from a thread with the kernel's address limit.
struct line {
	struct inode inode;
	struct dentry dentry;
	struct file file;
	struct tty_struct *tty;
	struct termios termios; // what TCGETS read at open
};

int open_line(struct line *l, int index)
{
	memset(l, 0, sizeof(*l));
	l->inode.i_mode = S_IFCHR | 0620;
	l->inode.i_rdev = MKDEV(TTY_MAJOR, 64 + index);
	mutex_init(&l->inode.i_mutex);
	l->dentry.d_inode = &l->inode;
	l->file.f_path.dentry = &l->dentry;
	l->file.f_op = &tty_fops;
	l->file.f_flags = O_RDWR | O_NOCTTY;
	INIT_LIST_HEAD(&l->file.f_u.fu_list);
	if (int err = tty_open(&l->inode, &l->file); err)
		return err;
	l->tty = (struct tty_struct *)l->file.private_data;
	return (int)l->file.f_op->unlocked_ioctl(&l->file, TCGETS2, (unsigned long)&l->termios);
}

void close_line(struct line *l) { (void)l->file.f_op->release(&l->inode, &l->file); }

long line_ioctl(struct line *l, unsigned int cmd, unsigned long arg)
{
	return l->file.f_op->unlocked_ioctl(&l->file, cmd, arg);
}

// Through the line's discipline, as a write of the file does (this file
// has no mount whose times a write would update).
ssize_t line_write(struct line *l, const void *buf, size_t n)
{
	struct tty_ldisc *ld = tty_ldisc_ref_wait(l->tty);
	ssize_t ret = ld->ops->write(l->tty, &l->file, (const unsigned char *)buf, n);
	tty_ldisc_deref(ld);
	return ret;
}

ssize_t line_read(struct line *l, void *buf, size_t n)
{
	struct tty_ldisc *ld = tty_ldisc_ref_wait(l->tty);
	ssize_t ret = ld->ops->read(l->tty, &l->file, (unsigned char *)buf, n);
	tty_ldisc_deref(ld);
	return ret;
}

// Raw, 8 bits, 115200 baud, no modem lines.
int set_raw_fast(struct line *l)
{
	struct termios t = l->termios;
	t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
	t.c_iflag = 0;
	t.c_oflag = 0;
	t.c_lflag = 0;
	return (int)line_ioctl(l, TCSETS2, (unsigned long)&t);
}

void console_attributes_reach_ttys0(struct ktest *t)
{
	static struct line l;
	KEXPECT_EQ(t, open_line(&l, 0), 0);
	KEXPECT_EQ(t, l.termios.c_cflag, 0x1cb2); // B115200 | CS8 | CREAD | HUPCL | CLOCAL
	KEXPECT_EQ(t, l.termios.c_ispeed, 115200);
	KEXPECT_EQ(t, l.termios.c_ospeed, 115200);
	close_line(&l);
}

void ttys1_reports_its_port(struct ktest *t)
{
	static struct line l;
	KEXPECT_EQ(t, open_line(&l, 1), 0);
	struct serial_struct ss;
	memset(&ss, 0xa5, sizeof(ss));
	KEXPECT_EQ(t, line_ioctl(&l, TIOCGSERIAL, (unsigned long)&ss), 0);
	KEXPECT_EQ(t, ss.type, PORT_16550A);
	KEXPECT_EQ(t, ss.line, 1);
	KEXPECT_EQ(t, ss.port, 0x2f8);
	KEXPECT_EQ(t, ss.irq, 3);
	KEXPECT_EQ(t, ss.xmit_fifo_size, 16);
	KEXPECT_EQ(t, ss.baud_base, 115200);
	KEXPECT_EQ(t, ss.close_delay, 50);
	KEXPECT_EQ(t, ss.closing_wait, 3000);
	KEXPECT_EQ(t, ss.port_high, 0);
	close_line(&l);
}

void loopback_reads_back_4096_bytes_in_order(struct ktest *t)
{
	static unsigned char buf[4096], got[4096];
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = (unsigned char)(i * 7 + 1);
	static struct line l;
	KEXPECT_EQ(t, open_line(&l, 1), 0);
	KEXPECT_EQ(t, set_raw_fast(&l), 0);
	l.file.f_flags |= O_NONBLOCK;
	unsigned int loop = TIOCM_LOOP, mctrl = 0;
	KEXPECT_EQ(t, line_ioctl(&l, TIOCMBIS, (unsigned long)&loop), 0);
	KEXPECT_EQ(t, line_ioctl(&l, TIOCMGET, (unsigned long)&mctrl), 0);
	KEXPECT(t, mctrl & TIOCM_LOOP);

	struct uart_port *port = &serial8250_ports[1].port;
	u32 oe0 = port->icount.overrun;
	unsigned int irqs0 = kstat_irqs(3);
	// Written and read in turns: the discipline holds less than all of it.
	unsigned int sent = 0, received = 0;
	for (int idle_ms = 0; received < sizeof(got) && idle_ms < 10000;) {
		bool moved = false;
		if (sent < sizeof(buf)) {
			ssize_t n = line_write(&l, buf + sent, sizeof(buf) - sent);
			KEXPECT(t, n > 0 || n == -EAGAIN);
			if (n > 0) {
				sent += (unsigned int)n;
				moved = true;
			}
		}
		ssize_t r = line_read(&l, got + received, sizeof(got) - received);
		KEXPECT(t, r > 0 || r == -EAGAIN);
		if (r > 0) {
			received += (unsigned int)r;
			moved = true;
		}
		if (!moved) {
			msleep(1);
			idle_ms++;
		}
	}
	KEXPECT_EQ(t, sent, sizeof(buf));
	KEXPECT_EQ(t, received, sizeof(got));
	KEXPECT(t, memcmp(buf, got, sizeof(buf)) == 0);
	KEXPECT_EQ(t, port->icount.overrun - oe0, 0);
	KEXPECT(t, kstat_irqs(3) > irqs0);
	KEXPECT_EQ(t, line_ioctl(&l, TIOCMBIC, (unsigned long)&loop), 0);
	close_line(&l);
}

void line_zero_template_arms_the_fallback_console(struct ktest *t)
{
	KEXPECT(t, fallback_console == nullptr);
	struct uart_port tmpl = {};
	tmpl.iobase = 0x2f8;
	tmpl.irq = 3;
	tmpl.uartclk = 1843200;
	tmpl.iotype = UPIO_PORT;
	tmpl.flags = UPF_SKIP_TEST;
	KEXPECT_EQ(t, serial8250_register_port(&tmpl), 1);
	KEXPECT(t, fallback_console == &serial8250_fallback_console);
	KEXPECT_EQ(t, serial8250_ports[1].port.type, PORT_16550A);
	fallback_console = nullptr;
}

// Waits (a minute at most: the check on the host sends when it has read
// the prompt) until pred holds.
template <typename F> bool wait_for(F pred)
{
	for (int ms = 0; ms < 60000; ms++) {
		if (pred())
			return true;
		msleep(1);
	}
	return pred();
}

// The boot check types on the host side of ttyS0: a line, then a break
// and a key, twice. The line is read whole and echoed; with the sysrq
// setting 0x10 (sync only) the break's keys reach sysrq, which refuses b
// and answers h with its help.
void host_input_reaches_ttys0(struct ktest *t)
{
	static struct line l;
	KEXPECT_EQ(t, open_line(&l, 0), 0);
	struct uart_port *port = &serial8250_ports[0].port;
	char got[64];
	printk(KERN_INFO "serial: send text\n");
	ssize_t n = line_read(&l, got, sizeof(got) - 1);
	KEXPECT_EQ(t, n, 6);
	if (n >= 0) {
		got[n] = 0;
		KEXPECT(t, strcmp(got, "hello\n") == 0);
	}
	printk(KERN_INFO "serial: read %d characters\n", (int)n);

	int saved = sysrq_enabled;
	sysrq_enabled = 0x10;
	static const int keys[] = {'b', 'h'};
	for (int key : keys) {
		u32 brk0 = port->icount.brk;
		printk(KERN_INFO "serial: send a break\n");
		KEXPECT(t, wait_for([&] { return port->icount.brk != brk0; }));
		KEXPECT(t, port->sysrq != 0);
		u32 rx1 = port->icount.rx;
		printk(KERN_INFO "serial: send %c\n", key);
		KEXPECT(t, wait_for([&] { return port->icount.rx != rx1; }));
		KEXPECT_EQ(t, port->sysrq, 0);
	}
	sysrq_enabled = saved;
	// Nothing of the breaks or keys reached the line.
	l.file.f_flags |= O_NONBLOCK;
	KEXPECT_EQ(t, line_read(&l, got, sizeof(got)), -EAGAIN);
	close_line(&l);
}

// A break the console's status read took raises nothing on this part:
// the console write hands it to the receive path, which counts it and
// arms sysrq for the next key.
void break_seen_by_the_console_still_arrives(struct ktest *t)
{
	static struct line l;
	KEXPECT_EQ(t, open_line(&l, 0), 0);
	struct uart_8250_port *up = &serial8250_ports[0];
	u32 brk0 = up->port.icount.brk;
	{
		irqsave_guard g(up->port.lock);
		up->lsr_saved_flags |= UART_LSR_BI;
	}
	printk(KERN_INFO "serial: the console read a break\n");
	KEXPECT(t, wait_for([&] { return up->port.icount.brk != brk0; }));
	KEXPECT(t, up->port.sysrq != 0);
	KEXPECT_EQ(t, up->lsr_saved_flags & UART_LSR_BI, 0);
	up->port.sysrq = 0;
	close_line(&l);
}

} // namespace

// Cost of handing a 2048-byte write to ttyS1, per byte: the call only; the
// line drains between samples (kernel/tests/ktest_bench.cpp).
extern "C" int serial_write_samples(struct ktest *t, u64 *samples, int runs)
{
	static unsigned char buf[2048];
	memset(buf, 'q', sizeof(buf));
	static struct line l;
	if (open_line(&l, 1)) {
		ktest_fail(t, __FILE__, __LINE__, "ttyS1 does not open");
		return 0;
	}
	if (set_raw_fast(&l))
		ktest_fail(t, __FILE__, __LINE__, "ttyS1 refuses raw mode");
	struct uart_port *port = &serial8250_ports[1].port;
	int n = 0;
	for (; n < runs; n++) {
		u64 t0 = rdtsc();
		int written = (int)line_write(&l, buf, sizeof(buf));
		u64 t1 = rdtsc();
		if (written != (int)sizeof(buf)) {
			ktest_fail(t, __FILE__, __LINE__, "write took %d of %d bytes", written, (int)sizeof(buf));
			break;
		}
		samples[n] = (t1 - t0) / sizeof(buf);
		for (int ms = 0; ms < 5000 && (l.tty->ops->chars_in_buffer(l.tty) || !port->ops->tx_empty(port)); ms++)
			msleep(1);
	}
	close_line(&l);
	return n;
}

KTEST_SUITE_EXPLICIT(serial, "serial", KTEST_LATE,
		     {"console_attributes_reach_ttys0", console_attributes_reach_ttys0},
		     {"ttys1_reports_its_port", ttys1_reports_its_port},
		     {"loopback_reads_back_4096_bytes_in_order", loopback_reads_back_4096_bytes_in_order},
		     {"line_zero_template_arms_the_fallback_console", line_zero_template_arms_the_fallback_console},
		     {"break_seen_by_the_console_still_arrives", break_seen_by_the_console_still_arrives});

KTEST_SUITE_EXPLICIT(serial_input, "serial_input", KTEST_LATE,
		     {"host_input_reaches_ttys0", host_input_reaches_ttys0});
