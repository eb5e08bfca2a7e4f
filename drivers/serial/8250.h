#pragma once
// The 8250 driver's port record, for the driver's own files and tests.
#include <quarn/interrupt.h>
#include <quarn/irq.h>
#include <quarn/list.h>
#include <quarn/serial_core.h>
#include <quarn/timer.h>

#define UART_NR 2 // entries of the static port array

// Capability bits.
#define UART_CAP_SIO 0x0008 // SuperIO bank switching with LCR 0xE0
#define UART_CAP_FIFO 0x0100
#define UART_CAP_EFR 0x0200
#define UART_CAP_SLEEP 0x0400
#define UART_CAP_AFE 0x0800
#define UART_CAP_UUE 0x1000

// Quirk bits.
#define UART_BUG_QUOT 0x1 // divisor low byte must not be 0
#define UART_BUG_TXEN 0x2 // no transmitter interrupt on enable
#define UART_BUG_NOMSR 0x4
#define UART_BUG_THRE 0x8 // transmitter interrupt lost

struct uart_8250_port {
	struct uart_port port;
	struct wheel_timer timer; // poll routine, or backup after a lost THRE
	// Runs the receive path for a break the console's status reads took:
	// with the status bit gone the part may raise no interrupt for it.
	struct tasklet_struct rx_kick;
	struct list_head list; // ports sharing the interrupt line
	u16 capabilities;
	u16 bugs;
	unsigned int tx_loadsz;
	u8 acr;
	u8 ier;
	u8 lcr;
	u8 mcr;
	u8 mcr_mask;
	u8 mcr_force;
	u8 lsr_saved_flags; // error bits seen outside the receive path
	u8 msr_saved_flags; // delta bits seen outside the modem-status routine
	bool tx_stalled; // the last console wait ran out: wait briefly until it drains
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
};

EXTERN_C_BEGIN
extern struct uart_8250_port serial8250_ports[UART_NR];
extern unsigned int nr_uarts;
extern struct console serial8250_console;
extern struct console serial8250_fallback_console;
irqreturn_t serial8250_interrupt(int irq, void *dev_id);
// The driver's start-up: the driver, the legacy platform device and its ports.
int serial8250_init(void);
EXTERN_C_END
