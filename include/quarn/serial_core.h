#pragma once
// The serial core: what a UART driver describes (its driver record and
// one port record per line with an operation table) and what the core
// gives it in return (terminal operations, baud and divisor arithmetic,
// console helpers).
#include <quarn/compiler.h>
#include <quarn/interrupt.h>
#include <quarn/mutex.h>
#include <quarn/serial.h>
#include <quarn/spinlock.h>
#include <quarn/tty.h>
#include <quarn/types.h>
#include <quarn/wait.h>

struct console;
struct device;
struct module;
struct uart_port;

// The transmit ring: UART_XMIT_SIZE bytes, indices masked on use.
struct circ_buf {
	char *buf;
	int head;
	int tail;
};

#define UART_XMIT_SIZE 4096
#define WAKEUP_CHARS 256

struct uart_ops {
	unsigned int (*tx_empty)(struct uart_port *);
	void (*set_mctrl)(struct uart_port *, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *);
	void (*stop_tx)(struct uart_port *);
	void (*start_tx)(struct uart_port *);
	void (*send_xchar)(struct uart_port *, char ch);
	void (*stop_rx)(struct uart_port *);
	void (*enable_ms)(struct uart_port *);
	void (*break_ctl)(struct uart_port *, int ctl);
	int (*startup)(struct uart_port *);
	void (*shutdown)(struct uart_port *);
	void (*flush_buffer)(struct uart_port *);
	void (*set_termios)(struct uart_port *, struct termios *now, struct termios *old);
	void (*set_ldisc)(struct uart_port *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int oldstate);
	int (*set_wake)(struct uart_port *, unsigned int state);
	const char *(*type)(struct uart_port *);
	void (*release_port)(struct uart_port *);
	int (*request_port)(struct uart_port *);
	void (*config_port)(struct uart_port *, int flags);
	int (*verify_port)(struct uart_port *, struct serial_struct *);
	int (*ioctl)(struct uart_port *, unsigned int cmd, unsigned long arg);
};

// config_port's flags.
#define UART_CONFIG_TYPE 0x1
#define UART_CONFIG_IRQ 0x2

struct uart_icount {
	u32 cts, dsr, rng, dcd;
	u32 rx, tx;
	u32 frame, overrun, parity, brk;
	u32 buf_overrun;
};

// Port flags.
#define UPF_FOURPORT 0x2u
#define UPF_SAK 0x4u
#define UPF_SPD_MASK 0x1030u
#define UPF_SPD_HI 0x10u
#define UPF_SPD_VHI 0x20u
#define UPF_SPD_CUST 0x30u
#define UPF_SPD_SHI 0x1000u
#define UPF_SPD_WARP 0x1010u
#define UPF_SKIP_TEST 0x40u
#define UPF_AUTO_IRQ 0x80u
#define UPF_HARDPPS_CD 0x800u
#define UPF_LOW_LATENCY 0x2000u
#define UPF_BUGGY_UART 0x4000u
#define UPF_NO_TXEN_TEST 0x8000u
#define UPF_MAGIC_MULTIPLIER 0x10000u
#define UPF_CONS_FLOW 0x800000u
#define UPF_SHARE_IRQ 0x1000000u
#define UPF_BOOT_AUTOCONF 0x10000000u
#define UPF_FIXED_PORT 0x20000000u
#define UPF_DEAD 0x40000000u
#define UPF_IOREMAP 0x80000000u
#define UPF_CHANGE_MASK 0x17fffu
#define UPF_USR_MASK 0x3030u

struct uart_info;

struct uart_port {
	spinlock_t lock; // registers, counters, mctrl, the transmit ring
	unsigned long iobase;
	unsigned char *membase;
	unsigned int irq;
	unsigned int uartclk; // 16 times the base baud
	unsigned int fifosize;
	unsigned char x_char;
	unsigned char regshift;
	unsigned char iotype;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	struct uart_info *info;
	struct uart_icount icount;
	struct console *cons;
	unsigned long sysrq; // jiffies deadline for the key after a console break
	unsigned int flags;
	unsigned int mctrl;
	unsigned int timeout; // jiffies to drain the FIFO
	unsigned int type;
	const struct uart_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	u64 mapbase;
	struct device *dev;
	unsigned char hub6;
	unsigned char suspended;
	void *private_data;
};

// Line flags of uart_info.
#define UIF_CHECK_CD (1u << 25)
#define UIF_CTS_FLOW (1u << 26)
#define UIF_NORMAL_ACTIVE (1u << 29)
#define UIF_SUSPENDED (1u << 30)
#define UIF_INITIALIZED (1u << 31)

// Run-time state of a line, from its first open until its port goes.
struct uart_info {
	struct tty_port port;
	struct circ_buf xmit;
	unsigned int flags;
	struct tasklet_struct tlet;
	wait_queue_head_t delta_msr_wait;
};

struct uart_state {
	unsigned int close_delay; // ms
	unsigned int closing_wait; // ms; USF_CLOSING_WAIT_NONE: never wait
	int count;
	int pm_state;
	struct uart_info *info;
	struct uart_port *port;
	struct mutex mutex; // open, close, ioctls, hang-up of the line
};

#define USF_CLOSING_WAIT_INF 0u
#define USF_CLOSING_WAIT_NONE (~0u)

struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_state *state;
	struct tty_driver *tty_driver;
};

// Ring occupancy; the ring keeps one byte free.
static inline int uart_circ_chars_pending(const struct circ_buf *c)
{
	return (c->head - c->tail) & (UART_XMIT_SIZE - 1);
}
static inline int uart_circ_chars_free(const struct circ_buf *c)
{
	return (c->tail - c->head - 1) & (UART_XMIT_SIZE - 1);
}
static inline bool uart_circ_empty(const struct circ_buf *c) { return c->head == c->tail; }

EXTERN_C_BEGIN
[[nodiscard]] int uart_register_driver(struct uart_driver *drv);
void uart_unregister_driver(struct uart_driver *drv);
[[nodiscard]] int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_match_port(struct uart_port *port1, struct uart_port *port2);
// System sleep of a line: the port is shut down and powered off, and
// brought back as it was.
int uart_suspend_port(struct uart_driver *drv, struct uart_port *port);
int uart_resume_port(struct uart_driver *drv, struct uart_port *port);
void uart_write_wakeup(struct uart_port *port);

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(struct uart_port *port, struct termios *termios,
				struct termios *old, unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits,
		     int flow);
struct tty_driver *uart_console_device(struct console *co, int *index);

// Writes the /proc/tty/driver text of drv's lines into page (one page);
// the window [off, off + count) of it is returned, eof set after the last line.
int uart_read_proc(char *page, char **start, loff_t off, int count, int *eof, void *data);

// The 8250 driver.
// A port as board data of the "serial8250" platform device; the list
// ends with an entry whose flags are 0.
struct plat_serial8250_port {
	unsigned long iobase;
	void *membase;
	u64 mapbase;
	unsigned int irq;
	unsigned int uartclk;
	void *private_data;
	unsigned char regshift;
	unsigned char iotype;
	unsigned char hub6;
	unsigned int flags;
};

// Registers a port described by a template; the line, or -EINVAL for a
// template without a clock, -ENOSPC when every entry is taken.
[[nodiscard]] int serial8250_register_port(struct uart_port *port);
void serial8250_unregister_port(int line);
[[nodiscard]] int early_serial_setup(struct uart_port *port);
// The entry describing the same hardware as port, else -ENODEV.
int serial8250_find_port(struct uart_port *port);
// Hands the early console's pending choice over to the matching ttyS line.
int serial8250_find_port_for_earlycon(void);
int early_serial8250_console_setup(char *cmdline);
// The PCI front end's placement logic, for PCI drivers of boards with
// 8250-compatible UARTs.
struct pciserial_board {
	unsigned int flags; // the first BAR in bits 0-2, then FL_* bits
	unsigned int num_ports;
	unsigned int base_baud;
	unsigned int uart_offset;
	unsigned int reg_shift;
	unsigned int first_offset;
};
struct pci_dev;
struct serial_private;
struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board);
void pciserial_remove_ports(struct serial_private *priv);
void pciserial_suspend_ports(struct serial_private *priv);
void pciserial_resume_ports(struct serial_private *priv);
int serial_pci_guess_board(struct pci_dev *dev, struct pciserial_board *board);
// Suspend and resume of one line of the 8250 driver.
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
EXTERN_C_END
