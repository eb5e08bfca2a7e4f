#pragma once
// The i8042 keyboard controller: what its two source files and their
// tests share.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/device.h>
#include <quarn/irq.h>
#include <quarn/spinlock.h>

struct serio;
struct platform_device;

// Status register.
#define I8042_STR_OBF 0x01
#define I8042_STR_IBF 0x02
#define I8042_STR_MUXERR 0x04
#define I8042_STR_KEYLOCK 0x10
#define I8042_STR_AUXDATA 0x20
#define I8042_STR_TIMEOUT 0x40
#define I8042_STR_PARITY 0x80

// Control byte.
#define I8042_CTR_KBDINT 0x01
#define I8042_CTR_AUXINT 0x02
#define I8042_CTR_IGNKEYLOCK 0x08
#define I8042_CTR_KBDDIS 0x10
#define I8042_CTR_AUXDIS 0x20
#define I8042_CTR_XLATE 0x40

// Command words: bits 12-15 parameters, 8-11 results.
#define I8042_CMD_CTL_RCTR 0x0120
#define I8042_CMD_CTL_WCTR 0x1060
#define I8042_CMD_CTL_TEST 0x01aa
#define I8042_CMD_AUX_DISABLE 0x00a7
#define I8042_CMD_AUX_ENABLE 0x00a8
#define I8042_CMD_AUX_TEST 0x01a9
#define I8042_CMD_AUX_LOOP 0x11d3
#define I8042_CMD_AUX_LOOP_NOREAD 0x10d3
#define I8042_CMD_AUX_SEND 0x10d4
#define I8042_CMD_MUX_PFX 0x0090
#define I8042_CMD_MUX_SEND 0x1090
#define I8042_CMD_DRITEK 0x1059

#define I8042_BUFFER_SIZE 16
#define I8042_NUM_MUX_PORTS 4
#define I8042_KBD_PORT_NO 0
#define I8042_AUX_PORT_NO 1
#define I8042_MUX_PORT_NO 2
#define I8042_NUM_PORTS (I8042_NUM_MUX_PORTS + 2)

struct i8042_port {
	struct serio *serio;
	int irq;
	bool exists;
	signed char mux;
};

EXTERN_C_BEGIN
int i8042_command(unsigned char *param, int command);
EXTERN_C_END

// Where the controller sits; Plug and Play may move it.
extern unsigned long i8042_data_reg, i8042_command_reg;
extern int i8042_kbd_irq, i8042_aux_irq;

// Parameters (the "i8042." options).
extern int i8042_nokbd, i8042_noaux, i8042_nomux, i8042_unlock, i8042_reset, i8042_direct, i8042_dumbkbd;
extern int i8042_noloop, i8042_nopnp, i8042_dritek, i8042_debug;
extern unsigned int i8042_blink_frequency;

extern struct i8042_port i8042_ports[I8042_NUM_PORTS];
extern unsigned char i8042_ctr, i8042_initial_ctr;
extern bool i8042_mux_present;
extern int i8042_suppress_kbd_ack;
extern unsigned long i8042_start_time;
extern struct platform_device *i8042_platform_device;

// The controller's life, from discovery to removal.
int i8042_controller_check(void);
int i8042_probe(struct platform_device *dev);
int i8042_remove(struct platform_device *dev);
void i8042_shutdown(struct platform_device *dev);
int i8042_suspend(struct platform_device *dev, pm_message_t state);
int i8042_resume(struct platform_device *dev);
irqreturn_t i8042_interrupt(int irq, void *dev_id);
long i8042_panic_blink(long count);
int i8042_flush(void);

// Plug and Play discovery and the machine quirks, before the probe.
int i8042_pnp_init(void);
void i8042_pnp_exit(void);
void i8042_apply_quirks(void);
