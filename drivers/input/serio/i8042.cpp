// The i8042 keyboard controller: a keyboard port, an auxiliary port that
// some chips split four ways ("active multiplexing"), and one interrupt
// handler routing every received byte to its serio port. Every register
// sequence runs under i8042_lock with interrupts off; waits poll the
// status with udelay, so none of them needs the tick.
#include "i8042.h"
#include <quarn/completion.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/platform_device.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/serio.h>
#include <quarn/slab.h>
#include <quarn/string.h>

#ifdef QUARN_HOST
// Host tests model the controller.
EXTERN_C u8 host_inb(u16 port);
EXTERN_C void host_outb(u8 v, u16 port);
// Both builds offer the same two accessors, so the rest of the driver doesn't depend on which one
// is compiled.
static inline u8 kbc_inb(unsigned long port) { return host_inb((u16)port); }
static inline void kbc_outb(u8 v, unsigned long port) { host_outb(v, (u16)port); }
#else
#include <asm/io.h>
static inline u8 kbc_inb(unsigned long port) { return inb((u16)port); }
static inline void kbc_outb(u8 v, unsigned long port) { outb(v, (u16)port); }
#endif

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "i8042."

unsigned long i8042_data_reg = 0x60, i8042_command_reg = 0x64;
int i8042_kbd_irq = 1, i8042_aux_irq = 12;

// i8042_direct is more than an option: i8042_controller_init also sets it when it finds
// translation switched off.
int i8042_nokbd, i8042_noaux, i8042_nomux, i8042_unlock, i8042_reset, i8042_direct, i8042_dumbkbd;
int i8042_noloop, i8042_nopnp, i8042_dritek, i8042_debug;
unsigned int i8042_blink_frequency = 500;
module_param_named(nokbd, i8042_nokbd, bool, 0);
module_param_named(noaux, i8042_noaux, bool, 0);
module_param_named(nomux, i8042_nomux, bool, 0);
module_param_named(unlock, i8042_unlock, bool, 0);
module_param_named(reset, i8042_reset, bool, 0);
module_param_named(direct, i8042_direct, bool, 0);
module_param_named(dumbkbd, i8042_dumbkbd, bool, 0);
module_param_named(noloop, i8042_noloop, bool, 0);
module_param_named(nopnp, i8042_nopnp, bool, 0);
module_param_named(dritek, i8042_dritek, bool, 0);
module_param_named(debug, i8042_debug, bool, 0600);
module_param_named(panicblink, i8042_blink_frequency, uint, 0600);

// serio is null in a slot without a port, and exists decides whether i8042_interrupt may deliver
// to it.
struct i8042_port i8042_ports[I8042_NUM_PORTS];
// i8042_ctr is the working copy of the control byte: code changes it first and then sends it with
// i8042_write_ctr. i8042_initial_ctr keeps the byte as first read, for i8042_controller_reset to
// restore.
unsigned char i8042_ctr, i8042_initial_ctr;
bool i8042_mux_present;
// Counts keyboard answers that i8042_interrupt must still swallow after i8042_panic_blink.
int i8042_suppress_kbd_ack;
unsigned long i8042_start_time;
struct platform_device *i8042_platform_device;

namespace {

// Held across a whole command, so that the interrupt handler can't take the reply byte the command
// is waiting for.
DEFINE_IRQ_SPINLOCK(i8042_lock);
// Tell i8042_stop and i8042_free_irqs which lines are held by i8042_interrupt.
bool i8042_kbd_irq_registered, i8042_aux_irq_registered;
// Remembers the last suspend event, so that i8042_resume does nothing when no suspend came before
// it.
unsigned char i8042_pm_event = PM_EVENT_ON;

// The loopback test of the auxiliary interrupt.
struct completion i8042_aux_irq_delivered;
bool i8042_irq_being_tested;

constexpr int i8042_ctl_timeout = 10000; // polls of 50 us: half a second

#define dbg(format, ...)                                                                           \
	do {                                                                                       \
		if (i8042_debug)                                                                   \
			printk(KERN_DEBUG "drivers/input/serio/i8042.cpp: " format " [%d]\n",      \
			       ##__VA_ARGS__, (int)(jiffies - i8042_start_time));                  \
	} while (0)

u8 i8042_read_status() { return kbc_inb(i8042_command_reg); }
u8 i8042_read_data() { return kbc_inb(i8042_data_reg); }
void i8042_write_data(u8 v) { kbc_outb(v, i8042_data_reg); }
void i8042_write_command(u8 v) { kbc_outb(v, i8042_command_reg); }

// Waits until there is a byte to read; returns 0, or -1 when the polls run out.
int i8042_wait_read()
{
	int i = 0;
	while (!(i8042_read_status() & I8042_STR_OBF) && i < i8042_ctl_timeout) {
		udelay(50);
		i++;
	}
	return -(i == i8042_ctl_timeout);
}

// Waits until the controller has taken the previous byte, since writing earlier could overwrite
// it. Returns 0 or -1, like i8042_wait_read.
int i8042_wait_write()
{
	int i = 0;
	while ((i8042_read_status() & I8042_STR_IBF) && i < i8042_ctl_timeout) {
		udelay(50);
		i++;
	}
	return -(i == i8042_ctl_timeout);
}

// The caller holds i8042_lock.
int __i8042_command(unsigned char *param, int command)
{
	if (i8042_noloop && command == I8042_CMD_AUX_LOOP)
		return -1;
	if (i8042_wait_write())
		return -1;
	dbg("%02x -> i8042 (command)", command & 0xff);
	// A command code packs three things: the byte to send in bits 0 to 7, the number of replies in
	// bits 8 to 11 and of parameters in bits 12 to 15. A code of 0x11d3 would send 0xd3, write one
	// parameter and read one reply. Replies overwrite the parameters in param, which may be null
	// when both counts are 0.
	i8042_write_command((u8)(command & 0xff));
	for (int i = 0; i < ((command >> 12) & 0xf); i++) {
		if (i8042_wait_write())
			return -1;
		dbg("%02x -> i8042 (parameter)", param[i]);
		i8042_write_data(param[i]);
	}
	for (int i = 0; i < ((command >> 8) & 0xf); i++) {
		if (i8042_wait_read()) {
			dbg("     -- i8042 (timeout)");
			return -1;
		}
		// A looped byte must come back marked as auxiliary data. Anything else isn't the answer,
		// and it is left unread.
		if (command == I8042_CMD_AUX_LOOP && !(i8042_read_status() & I8042_STR_AUXDATA)) {
			dbg("     -- i8042 (auxerr)");
			return -1;
		}
		param[i] = i8042_read_data();
		dbg("%02x <- i8042 (return)", param[i]);
	}
	return 0;
}

int i8042_write_ctr() { return i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR); }

// Keyboard bytes go straight to the data register, with no command in front.
int i8042_kbd_write(struct serio *, unsigned char c)
{
	irqsave_guard g(i8042_lock);
	int ret = i8042_wait_write();
	if (!ret) {
		dbg("%02x -> i8042 (kbd-data)", c);
		i8042_write_data(c);
	}
	return ret;
}

int i8042_aux_write(struct serio *serio, unsigned char c)
{
	auto *port = static_cast<struct i8042_port *>(serio->port_data);
	// A mux of -1 marks the plain port. For a multiplexed one, the channel number is added to the
	// command code and so ends up in the command byte.
	return i8042_command(&c, port->mux == -1 ? I8042_CMD_AUX_SEND : I8042_CMD_MUX_SEND + port->mux);
}

int i8042_start(struct serio *serio)
{
	auto *port = static_cast<struct i8042_port *>(serio->port_data);
	// Until this is set, i8042_interrupt drops the port's bytes.
	WRITE_ONCE(port->exists, true);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return 0;
}

// No byte reaches a port being destroyed: both handlers are idle before
// the slot lets go of it.
void i8042_stop(struct serio *serio)
{
	auto *port = static_cast<struct i8042_port *>(serio->port_data);
	// Cleared before the waits: a handler starting later sees false, and synchronize_irq waits out
	// one that had already seen true.
	WRITE_ONCE(port->exists, false);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (i8042_kbd_irq_registered)
		synchronize_irq((unsigned int)i8042_kbd_irq);
	if (i8042_aux_irq_registered)
		synchronize_irq((unsigned int)i8042_aux_irq);
	port->serio = nullptr;
}

// Without the reset option this does nothing and reports success. 0x55 is the answer of a
// controller that passed.
int i8042_controller_selftest()
{
	if (!i8042_reset)
		return 0;
	unsigned char param;
	if (i8042_command(&param, I8042_CMD_CTL_TEST)) {
		printk(KERN_ERR "i8042: i8042 controller self test timeout.\n");
		return -ENODEV;
	}
	if (param != 0x55) {
		printk(KERN_ERR "i8042: i8042 controller selftest failed. (%#x != %#x)\n", param, 0x55);
		return -EIO;
	}
	return 0;
}

int i8042_controller_init()
{
	if (i8042_command(&i8042_ctr, I8042_CMD_CTL_RCTR)) {
		printk(KERN_ERR "i8042: Can't read CTR while initializing i8042.\n");
		return -EIO;
	}
	// Saved before the first change, because both the reset and the resume path start from it.
	i8042_initial_ctr = i8042_ctr;
	// The keyboard stays off and silent until i8042_enable_kbd_port, when its handler is in place.
	i8042_ctr |= I8042_CTR_KBDDIS;
	i8042_ctr &= ~I8042_CTR_KBDINT;
	{
		irqsave_guard g(i8042_lock);
		// The bit is active low: clear means that the lock is on.
		if (~i8042_read_status() & I8042_STR_KEYLOCK) {
			if (i8042_unlock)
				i8042_ctr |= I8042_CTR_IGNKEYLOCK;
			else
				printk(KERN_WARNING "i8042: Warning: Keylock active.\n");
		}
	}
	// Without translation the raw codes come through, and i8042_direct makes i8042_create_port
	// announce SERIO_8042 instead of SERIO_8042_XL.
	if (!(i8042_ctr & I8042_CTR_XLATE))
		i8042_direct = 1;
	if (i8042_direct)
		i8042_ctr &= ~I8042_CTR_XLATE;
	if (i8042_write_ctr()) {
		printk(KERN_ERR "i8042: Can't write CTR while initializing i8042.\n");
		return -EIO;
	}
	return 0;
}

// Switches a port and its interrupt on in one write. If that fails, the cached byte is put back,
// or a later write for the other port would enable this one as well.
int i8042_enable_port(unsigned char dis, unsigned char irq, const char *name)
{
	i8042_ctr &= ~dis;
	i8042_ctr |= irq;
	if (i8042_write_ctr()) {
		i8042_ctr &= ~irq;
		i8042_ctr |= dis;
		printk(KERN_ERR "i8042: Failed to enable %s port.\n", name);
		return -EIO;
	}
	return 0;
}

int i8042_enable_kbd_port() { return i8042_enable_port(I8042_CTR_KBDDIS, I8042_CTR_KBDINT, "KBD"); }
int i8042_enable_aux_port() { return i8042_enable_port(I8042_CTR_AUXDIS, I8042_CTR_AUXINT, "AUX"); }

int i8042_enable_mux_ports()
{
	// The prefix picks the channel that the following enable applies to. Failures in the loop are
	// ignored; the final control write decides the result.
	for (int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
		(void)i8042_command(nullptr, I8042_CMD_MUX_PFX + i);
		(void)i8042_command(nullptr, I8042_CMD_AUX_ENABLE);
	}
	return i8042_enable_aux_port();
}

// Accepts the change only once the control byte shows it. It reads up to 100 times with 50 us
// before each, which is 5 ms of delay at most, not counting the commands themselves.
int i8042_toggle_aux(bool on)
{
	if (i8042_command(nullptr, on ? I8042_CMD_AUX_ENABLE : I8042_CMD_AUX_DISABLE))
		return -1;
	unsigned char param;
	for (int i = 0; i < 100; i++) {
		udelay(50);
		if (i8042_command(&param, I8042_CMD_CTL_RCTR))
			return -1;
		if (!(param & I8042_CTR_AUXDIS) == on)
			return 0;
	}
	return -1;
}

// Loops one byte back as if the auxiliary device had sent it.
bool i8042_loop(unsigned char out, unsigned char *back)
{
	*back = out;
	return !i8042_command(back, I8042_CMD_AUX_LOOP);
}

// Switches multiplexing with three looped bytes. The first two must come back unchanged. The third
// must come back different: a plain controller just echoes it, while a multiplexing one answers
// with its version.
int i8042_set_mux_mode(bool multiplex, unsigned char *mux_version)
{
	unsigned char param;
	// A stale byte in the buffer would be taken for the first reply.
	i8042_flush();
	if (!i8042_loop(0xf0, &param) || param != 0xf0)
		return -1;
	unsigned char second = multiplex ? 0x56 : 0xf6;
	if (!i8042_loop(second, &param) || param != second)
		return -1;
	unsigned char third = multiplex ? 0xa4 : 0xa5;
	if (!i8042_loop(third, &param) || param == third)
		return -1;
	if (mux_version)
		*mux_version = param;
	return 0;
}

int i8042_check_mux()
{
	unsigned char mux_version;
	if (i8042_set_mux_mode(true, &mux_version))
		return -1;
	// 0xac would read as revision 10.12 and is treated as no multiplexer. The high half is the
	// major number and the low half the minor, so 0x11 prints as 1.1.
	if (mux_version == 0xac)
		return -1;
	printk(KERN_INFO "i8042: Detected active multiplexing controller, rev %d.%d.\n", (mux_version >> 4) & 0xf,
	       mux_version & 0xf);
	// The auxiliary side stays off until i8042_enable_mux_ports. i8042_mux_present is set only
	// after this write succeeds, because it changes how i8042_interrupt routes bytes.
	i8042_ctr |= I8042_CTR_AUXDIS;
	i8042_ctr &= ~I8042_CTR_AUXINT;
	if (i8042_write_ctr()) {
		printk(KERN_ERR "i8042: Failed to disable AUX port, can't use MUX.\n");
		return -EIO;
	}
	i8042_mux_present = true;
	return 0;
}

// Stands in for i8042_interrupt during the test. It takes any waiting byte out of the buffer, but
// only the test byte, marked as auxiliary, completes the wait.
irqreturn_t i8042_aux_test_irq(int, void *)
{
	irqsave_guard g(i8042_lock);
	unsigned char str = i8042_read_status();
	if (!(str & I8042_STR_OBF))
		return IRQ_NONE;
	unsigned char data = i8042_read_data();
	if (i8042_irq_being_tested && data == 0xa5 && (str & I8042_STR_AUXDATA))
		complete(&i8042_aux_irq_delivered);
	return IRQ_HANDLED;
}

// Whether the interface works at all: loopback or the interface test,
// then switching it off and on.
int i8042_aux_interface_ok(bool *loop_broken)
{
	unsigned char param = 0x5a;
	i8042_flush();
	int retval = i8042_command(&param, I8042_CMD_AUX_LOOP);
	if (retval || param != 0x5a) {
		// When looping fails, the interface test decides instead: 0, 0xfa and 0xff pass. If the
		// loop command did complete but with a wrong byte, the caller is told, so that it skips
		// the interrupt test built on looping.
		if (i8042_command(&param, I8042_CMD_AUX_TEST) || (param && param != 0xfa && param != 0xff))
			return -1;
		if (!retval)
			*loop_broken = true;
	}
	// Failing to switch off is only logged, but failing to switch on again rejects the port.
	if (i8042_toggle_aux(false)) {
		printk(KERN_WARNING "Failed to disable AUX port, but continuing anyway... Is this a SiS?\n");
		printk(KERN_WARNING "If AUX port is really absent please use the 'i8042.noaux' option.\n");
	}
	return i8042_toggle_aux(true) ? -1 : 0;
}

// A looped-back byte must raise the auxiliary interrupt.
int i8042_aux_irq_test()
{
	if (i8042_enable_aux_port())
		return -1;
	{
		irqsave_guard g(i8042_lock);
		// Armed under the lock before the byte is sent. The test handler takes the same lock, so
		// it can't read the byte before the flag is set. The plain i8042_command would take the
		// lock a second time.
		init_completion(&i8042_aux_irq_delivered);
		i8042_irq_being_tested = true;
		unsigned char param = 0xa5;
		if (__i8042_command(&param, I8042_CMD_AUX_LOOP_NOREAD)) {
			i8042_irq_being_tested = false;
			return -1;
		}
	}
	int ret = 0;
	if (!wait_for_completion_timeout(&i8042_aux_irq_delivered, msecs_to_jiffies(250))) {
		// The byte raised no interrupt and may still sit in the buffer, where the next command
		// would read it as its reply.
		i8042_flush();
		ret = -1;
	}
	irqsave_guard g(i8042_lock);
	i8042_irq_being_tested = false;
	return ret;
}

int i8042_check_aux()
{
	bool loop_broken = false;
	if (i8042_aux_interface_ok(&loop_broken))
		return -1;
	bool irq_registered = false;
	int retval = 0;
	// Without a working loop there is no way to provoke the interrupt, so the port is accepted
	// without this test.
	if (!i8042_noloop && !loop_broken) {
		if (request_irq((unsigned int)i8042_aux_irq, i8042_aux_test_irq, IRQA_SHARED, "i8042",
				i8042_platform_device))
			retval = -1;
		else {
			irq_registered = true;
			retval = i8042_aux_irq_test();
		}
	}
	// The port goes back off whatever the result. Its interrupt bit is cleared before the test
	// handler is freed; i8042_setup_aux then installs i8042_interrupt on the same line.
	i8042_ctr |= I8042_CTR_AUXDIS;
	i8042_ctr &= ~I8042_CTR_AUXINT;
	if (i8042_write_ctr())
		retval = -1;
	if (irq_registered)
		free_irq((unsigned int)i8042_aux_irq, i8042_platform_device);
	return retval;
}

// Fills a slot but registers nothing. i8042_register_ports does that once the whole setup has
// succeeded, so until then a port can simply be freed.
int i8042_create_port(int port_no, const char *name, const char *phys, int irq, bool kbd, signed char mux)
{
	auto *serio = static_cast<struct serio *>(kzalloc(sizeof(struct serio), GFP_KERNEL));
	if (!serio)
		return -ENOMEM;
	struct i8042_port *port = &i8042_ports[port_no];
	serio->id.type = kbd ? (i8042_direct ? SERIO_8042 : SERIO_8042_XL) : SERIO_8042;
	// A null write is how the dumbkbd option keeps bytes from being sent to the keyboard.
	serio->write = kbd ? (i8042_dumbkbd ? nullptr : i8042_kbd_write) : i8042_aux_write;
	serio->start = i8042_start;
	serio->stop = i8042_stop;
	serio->port_data = port;
	serio->dev.parent = &i8042_platform_device->dev;
	strlcpy(serio->name, name, sizeof(serio->name));
	strlcpy(serio->phys, phys, sizeof(serio->phys));
	port->serio = serio;
	port->irq = irq;
	port->mux = mux;
	return 0;
}

// Only for ports that aren't registered yet; registered ones go through i8042_unregister_ports.
void i8042_free_port(int port_no)
{
	kfree(i8042_ports[port_no].serio);
	i8042_ports[port_no].serio = nullptr;
}

void i8042_free_aux_ports()
{
	for (int i = I8042_AUX_PORT_NO; i < I8042_NUM_PORTS; i++)
		i8042_free_port(i);
}

void i8042_free_irqs()
{
	if (i8042_aux_irq_registered)
		free_irq((unsigned int)i8042_aux_irq, i8042_platform_device);
	if (i8042_kbd_irq_registered)
		free_irq((unsigned int)i8042_kbd_irq, i8042_platform_device);
	i8042_aux_irq_registered = i8042_kbd_irq_registered = false;
}

int i8042_create_aux_ports()
{
	if (!i8042_mux_present)
		return i8042_create_port(I8042_AUX_PORT_NO, "i8042 AUX port", "isa0060/serio1", i8042_aux_irq, false,
					 -1);
	// The names start at serio1 because the keyboard is serio0: channel 0 becomes
	// "isa0060/serio1". If one port fails, i8042_setup_aux frees those already created.
	for (int i = 0; i < I8042_NUM_MUX_PORTS; i++) {
		char name[32], phys[32];
		snprintf(name, sizeof(name), "i8042 AUX%d port", i);
		snprintf(phys, sizeof(phys), "isa0060/serio%d", i + 1);
		if (int err = i8042_create_port(I8042_MUX_PORT_NO + i, name, phys, i8042_aux_irq, false,
						(signed char)i))
			return err;
	}
	return 0;
}

int i8042_setup_aux()
{
	if (i8042_check_aux())
		return -ENODEV;
	// Must come before the ports are created, as i8042_mux_present decides between one port and
	// one per channel. The result is ignored, since without a multiplexer the plain port is used.
	if (!i8042_nomux)
		(void)i8042_check_mux();
	int error = i8042_create_aux_ports();
	if (!error)
		error = request_irq((unsigned int)i8042_aux_irq, i8042_interrupt, IRQA_SHARED, "i8042",
				    i8042_platform_device);
	if (error) {
		i8042_free_aux_ports();
		return error;
	}
	// The handler is already installed when the port is switched on, so the first byte finds it.
	if (i8042_mux_present ? i8042_enable_mux_ports() : i8042_enable_aux_port()) {
		free_irq((unsigned int)i8042_aux_irq, i8042_platform_device);
		i8042_free_aux_ports();
		return 0;
	}
	i8042_aux_irq_registered = true;
	return 0;
}

int i8042_setup_kbd()
{
	int error = i8042_create_port(I8042_KBD_PORT_NO, "i8042 KBD port", "isa0060/serio0", i8042_kbd_irq, true,
				      -1);
	if (error)
		return error;
	error = request_irq((unsigned int)i8042_kbd_irq, i8042_interrupt, IRQA_SHARED, "i8042",
			    i8042_platform_device);
	if (error) {
		i8042_free_port(I8042_KBD_PORT_NO);
		return error;
	}
	i8042_kbd_irq_registered = true;
	error = i8042_enable_kbd_port();
	// Takes back every step made here, so the failure path of i8042_probe has no keyboard port to
	// free.
	if (error) {
		free_irq((unsigned int)i8042_kbd_irq, i8042_platform_device);
		i8042_kbd_irq_registered = false;
		i8042_free_port(I8042_KBD_PORT_NO);
	}
	return error;
}

void i8042_register_ports()
{
	for (auto &port : i8042_ports) {
		if (!port.serio)
			continue;
		printk(KERN_INFO "serio: %s at %#lx,%#lx irq %d\n", port.serio->name, i8042_data_reg,
		       i8042_command_reg, port.irq);
		serio_register_port(port.serio);
	}
}

void i8042_unregister_ports()
{
	for (auto &port : i8042_ports)
		if (port.serio) {
			serio_unregister_port(port.serio);
			port.serio = nullptr;
		}
}

// Back to the control byte the firmware left, interfaces quiet.
void i8042_controller_reset()
{
	i8042_flush();
	i8042_ctr |= I8042_CTR_KBDDIS | I8042_CTR_AUXDIS;
	i8042_ctr &= ~(I8042_CTR_KBDINT | I8042_CTR_AUXINT);
	if (i8042_mux_present)
		(void)i8042_set_mux_mode(false, nullptr);
	(void)i8042_controller_selftest();
	// Written last, after the mode switch and the self test. A failure is only logged and the
	// callers carry on.
	if (i8042_command(&i8042_initial_ctr, I8042_CMD_CTL_WCTR))
		printk(KERN_WARNING "i8042: Can't restore CTR.\n");
}

void i8042_enable_dritek()
{
	unsigned char param = 0x90;
	int error = i8042_command(&param, I8042_CMD_DRITEK);
	if (error)
		printk(KERN_WARNING "Failed to enable DRITEK extension: %d\n", error);
}

int i8042_write_resume_ctr()
{
	// Tries twice, 50 ms apart. It sleeps in between, so it can't be called with a spinlock held.
	if (!i8042_write_ctr())
		return 0;
	printk(KERN_WARNING "i8042: Can't write CTR to resume, retrying...\n");
	msleep(50);
	if (!i8042_write_ctr())
		return 0;
	printk(KERN_ERR "i8042: CTR write retry failed\n");
	return -EIO;
}

// The multiplexer's mode switch shows in bits 6-7; errors keep the last port.
unsigned int i8042_mux_byte(unsigned char *str, unsigned char *data)
{
	static unsigned long last_transmit;
	static unsigned char last_str;
	unsigned int dfl = 0;
	if (*str & I8042_STR_MUXERR) {
		dbg("MUX error, status is %02x, data is %02x", *str, *data);
		// The data byte tells which error it was: 0xfc to 0xfe are reported as a timeout and 0xff
		// as bad parity. The driver gets 0xfe in either case, with the flag set.
		switch (*data) {
		default:
			// Any other value within 100 ms of the last byte is kept as data and routed by the
			// last status. After a longer pause it counts as a timeout.
			if (time_before(jiffies, last_transmit + msecs_to_jiffies(100))) {
				*str = last_str;
				break;
			}
			[[fallthrough]];
		case 0xfc:
		case 0xfd:
		case 0xfe:
			dfl = SERIO_TIMEOUT;
			*data = 0xfe;
			break;
		case 0xff:
			dfl = SERIO_PARITY;
			*data = 0xfe;
			break;
		}
	}
	// Saved after the substitution above, so the last port is carried through a run of errors.
	last_str = *str;
	last_transmit = jiffies;
	return dfl;
}

} // namespace

extern "C" int i8042_command(unsigned char *param, int command)
{
	// Interrupts stay off for the whole command, and each wait in it can last half a second if the
	// controller doesn't respond.
	irqsave_guard g(i8042_lock);
	return __i8042_command(param, command);
}
EXPORT_SYMBOL(i8042_command);

int i8042_flush()
{
	irqsave_guard g(i8042_lock);
	int i = 0;
	unsigned char str;
	// Bounded because a status register that reads as all ones would look full forever.
	while (((str = i8042_read_status()) & I8042_STR_OBF) && i < I8042_BUFFER_SIZE) {
		udelay(50);
		unsigned char data = i8042_read_data();
		i++;
		dbg("%02x <- i8042 (flush, %s)", data, str & I8042_STR_AUXDATA ? "aux" : "kbd");
	}
	return i;
}

int i8042_controller_check()
{
	// Reading the maximum means that the buffer never ran empty, as happens when nothing answers
	// at these ports.
	if (i8042_flush() == I8042_BUFFER_SIZE) {
		printk(KERN_ERR "i8042: No controller found.\n");
		return -ENODEV;
	}
	return 0;
}

irqreturn_t i8042_interrupt(int irq, void *)
{
	unsigned char str, data;
	{
		irqsave_guard g(i8042_lock);
		str = i8042_read_status();
		// The line is shared, and a running command may have read the byte already, so an empty
		// buffer is normal here.
		if (!(str & I8042_STR_OBF)) {
			if (irq)
				dbg("Interrupt %d, without any data", irq);
			return IRQ_NONE;
		}
		data = i8042_read_data();
	}
	unsigned int dfl, port_no;
	if (i8042_mux_present && (str & I8042_STR_AUXDATA)) {
		dfl = i8042_mux_byte(&str, &data);
		// Bits 6 and 7 give the channel: a status with 0x80 set and 0x40 clear selects channel 2.
		port_no = I8042_MUX_PORT_NO + ((str >> 6) & 3);
	} else {
		dfl = ((str & I8042_STR_PARITY) ? SERIO_PARITY : 0) | ((str & I8042_STR_TIMEOUT) ? SERIO_TIMEOUT : 0);
		port_no = (str & I8042_STR_AUXDATA) ? I8042_AUX_PORT_NO : I8042_KBD_PORT_NO;
	}
	struct i8042_port *port = &i8042_ports[port_no];
	dbg("%02x <- i8042 (interrupt, %d, %d%s%s)", data, port_no, irq, dfl & SERIO_PARITY ? ", bad parity" : "",
	    dfl & SERIO_TIMEOUT ? ", timeout" : "");
	// These are the keyboard's answers to i8042_panic_blink, which no driver is waiting for.
	if (i8042_suppress_kbd_ack && port_no == I8042_KBD_PORT_NO && (data == 0xfa || data == 0xfe)) {
		i8042_suppress_kbd_ack--;
		return IRQ_HANDLED;
	}
	// Called without i8042_lock, because a driver may write back from its handler, and
	// i8042_kbd_write and i8042_aux_write both take that lock. i8042_stop relies on the test of
	// exists.
	if (READ_ONCE(port->exists))
		serio_interrupt(port->serio, data, dfl);
	return IRQ_HANDLED;
}

int i8042_probe(struct platform_device *)
{
	int error = i8042_controller_selftest();
	if (!error)
		error = i8042_controller_init();
	if (error)
		return error;
	if (i8042_dritek)
		i8042_enable_dritek();
	if (!i8042_noaux) {
		error = i8042_setup_aux();
		// A missing auxiliary port or a busy interrupt line still leaves a usable keyboard. Any
		// other error ends the probe.
		if (error && error != -ENODEV && error != -EBUSY)
			goto out_fail;
	}
	if (!i8042_nokbd) {
		error = i8042_setup_kbd();
		if (error)
			goto out_fail;
	}
	i8042_register_ports();
	return 0;
out_fail:
	// No port is registered at this point, so the auxiliary ones can be freed directly, and
	// i8042_setup_kbd has cleaned up after itself.
	i8042_free_aux_ports();
	i8042_free_irqs();
	i8042_controller_reset();
	return error;
}

int i8042_remove(struct platform_device *)
{
	// Comes first because i8042_stop uses the flags that i8042_free_irqs clears.
	i8042_unregister_ports();
	i8042_free_irqs();
	i8042_controller_reset();
	return 0;
}

void i8042_shutdown(struct platform_device *) { i8042_controller_reset(); }

int i8042_suspend(struct platform_device *, pm_message_t state)
{
	// Other events leave the controller running, but they are recorded too, so i8042_resume sets
	// it up again after them.
	if (state.event == PM_EVENT_SUSPEND)
		i8042_controller_reset();
	i8042_pm_event = (unsigned char)state.event;
	return 0;
}

int i8042_resume(struct platform_device *)
{
	if (i8042_pm_event == PM_EVENT_ON)
		return 0;
	int error = i8042_controller_check();
	if (!error)
		error = i8042_controller_selftest();
	if (error)
		return error;
	// Starts from the first byte read, as the probe did, with both ports off until each is enabled
	// below.
	i8042_ctr = i8042_initial_ctr;
	if (i8042_direct)
		i8042_ctr &= ~I8042_CTR_XLATE;
	i8042_ctr |= I8042_CTR_AUXDIS | I8042_CTR_KBDDIS;
	i8042_ctr &= ~(I8042_CTR_AUXINT | I8042_CTR_KBDINT);
	if (i8042_write_resume_ctr())
		return -EIO;
	if (i8042_dritek)
		i8042_enable_dritek();
	// i8042_controller_reset switched multiplexing off, so the mode has to be entered again before
	// the channels are enabled.
	if (i8042_mux_present) {
		if (i8042_set_mux_mode(true, nullptr) || i8042_enable_mux_ports())
			printk(KERN_WARNING "i8042: failed to resume active multiplexor, mouse won't work.\n");
	} else if (i8042_ports[I8042_AUX_PORT_NO].serio) {
		(void)i8042_enable_aux_port();
	}
	if (i8042_ports[I8042_KBD_PORT_NO].serio)
		(void)i8042_enable_kbd_port();
	// Picks up a byte that may have arrived before the interrupts were on. The irq of 0 suppresses
	// the debug message when there is none.
	i8042_interrupt(0, nullptr);
	i8042_pm_event = PM_EVENT_ON;
	return 0;
}

// Runs with the system stopped: no lock, and each wait counts towards a
// bound of 10 ms a call.
long i8042_panic_blink(long count)
{
	static long last_blink;
	static unsigned char led;
	// A frequency of 0 turns blinking off. With the default of 500, nothing is done until count
	// has moved 500 past the last blink.
	if (!i8042_blink_frequency || count - last_blink < (long)i8042_blink_frequency)
		return 0;
	led ^= 0x01 | 0x04;
	long delay = 0;
	// Both waits add to the same delay, so they share one budget, and the caller gets back the
	// total time spent.
	auto wait_ibf = [&] {
		while (i8042_read_status() & I8042_STR_IBF) {
			if (delay > 10)
				return false;
			mdelay(1);
			delay++;
		}
		return true;
	};
	if (!wait_ibf())
		return delay;
	// The command byte and its argument each bring one answer, so two have to be swallowed.
	i8042_suppress_kbd_ack = 2;
	dbg("%02x -> i8042 (panic blink)", 0xed);
	i8042_write_data(0xed);
	mdelay(1);
	delay++;
	if (!wait_ibf())
		return delay;
	mdelay(1);
	delay++;
	dbg("%02x -> i8042 (panic blink)", led);
	i8042_write_data(led);
	mdelay(1);
	delay++;
	// Only a finished blink moves the reference; after an early return the next call tries again
	// at once.
	last_blink = count;
	return delay;
}
