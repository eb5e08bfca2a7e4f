// The i8042 driver against a modelled controller: finding it, the probe's
// ports by control byte and options, the auxiliary checks and the
// multiplexer, the interrupt path's routing and flags, the panic blinker,
// Plug and Play discovery and the machine quirks.
#include <gtest/gtest.h>
#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>
#include "../i8042.h"
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/platform_device.h>
#include <quarn/pnp.h>
#include <quarn/serio.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "host_shims.h"

namespace {

// The controller: bytes waiting with their status bits, the control
// byte, and a device behind each side.
struct controller {
	// The status bits travel with the byte, so a test can queue one that claims a multiplexer port
	// or an error and status() reports them once it reaches the front.
	struct byte {
		u8 data, status;
	};
	std::deque<byte> out;
	u8 ctr = 0x65; // translation, AUX disabled, system flag, KBD interrupt
	// Holds -1 when no command waits, in which case a data write counts as a byte for the
	// keyboard.
	int pending = -1; // command waiting for its parameter
	bool always_full = false;
	bool keylock = false;
	int mux_version = -1; // answers the third loopback of the switch on
	int mux_step = 0;
	bool loop_answers = true;
	std::vector<u8> commands, kbd_data;
	// Stands for a raised interrupt line: loopback() sets it, and the fake
	// wait_for_completion_timeout() later runs the handler.
	bool aux_irq_pending = false;

	void push(u8 data, bool aux) { out.push_back({data, (u8)(aux ? I8042_STR_AUXDATA : 0)}); }
	// Looks at the front byte without taking it, so repeated polls give the same answer until
	// data() is read. The keylock bit is inverted: it is set while keylock is false.
	u8 status()
	{
		u8 s = keylock ? 0 : I8042_STR_KEYLOCK;
		if (always_full)
			return s | I8042_STR_OBF;
		if (!out.empty())
			s |= I8042_STR_OBF | out.front().status;
		return s;
	}
	u8 data()
	{
		// Nothing is removed here, so the buffer stays full however often the driver reads it.
		if (always_full)
			return 0xff;
		if (out.empty())
			return 0;
		u8 d = out.front().data;
		out.pop_front();
		return d;
	}
	void loopback(u8 v)
	{
		if (!loop_answers)
			return;
		u8 echo = v;
		if (mux_version >= 0) {
			static constexpr u8 seq[] = {0xf0, 0x56, 0xa4};
			// Steps through the three bytes of seq. With mux_version 0x11, writing f0, 56, a4
			// returns f0, 56, 11; a changed third byte is how the model shows a multiplexer. A
			// wrong byte starts over, except that f0 counts as a new first byte.
			mux_step = v == seq[mux_step] ? mux_step + 1 : (v == 0xf0 ? 1 : 0);
			if (mux_step == 3) {
				echo = (u8)mux_version;
				mux_step = 0;
			}
		}
		push(echo, true);
		// Raised only when the driver has switched the auxiliary interrupt on in the control byte,
		// so a loopback while it is off has to be polled.
		if (ctr & I8042_CTR_AUXINT)
			aux_irq_pending = true;
	}
	void command(u8 c)
	{
		commands.push_back(c);
		switch (c) {
		case 0x20:
			push(ctr, false);
			break;
		case 0xaa:
			push(0x55, false);
			break;
		case 0xa7:
			ctr |= I8042_CTR_AUXDIS;
			break;
		case 0xa8:
			ctr &= ~I8042_CTR_AUXDIS;
			break;
		case 0xa9:
			push(0x00, false);
			break;
		// These commands do nothing until the next data write brings their parameter. Commands not
		// listed in the switch are recorded and otherwise ignored.
		case 0x60:
		case 0xd3:
		case 0xd4:
		case 0x59:
		case 0x90 ... 0x93:
			pending = c;
			break;
		}
	}
	void write_data(u8 v)
	{
		int p = pending;
		// Cleared before the byte is used, so a command takes exactly one parameter. Parameters of
		// commands other than 0x60 and 0xd3 are swallowed and do not show up in kbd_data.
		pending = -1;
		if (p == 0x60)
			ctr = v;
		else if (p == 0xd3)
			loopback(v);
		else if (p == -1)
			kbd_data.push_back(v);
	}
};

// Points the register shims at the running test's model; SetUp() sets it before the driver touches
// a register.
controller *kbc;

struct delivered {
	std::string port;
	int data;
	unsigned int flags;
	bool operator==(const delivered &) const = default;
};
std::vector<delivered> bytes_in;
// Holds bare pointers. The fake serio_unregister_port() frees a port without taking it out, so a
// test that removes the driver itself must clear this, or TearDown() would remove it a second
// time.
std::vector<struct serio *> registered;
std::map<unsigned int, irq_handler_t> irq_handlers;

// Plug and Play devices the drivers find when they register.
struct fake_pnp {
	const char *id, *name;
	std::vector<std::pair<u64, u64>> io;
	// A negative number means the device has no interrupt.
	int irq;
};
std::vector<fake_pnp> pnp_devices;
std::vector<struct pnp_dev *> pnp_made;
std::map<struct pnp_dev *, const fake_pnp *> pnp_of;
std::map<std::string, std::string> dmi_ident; // "sys_vendor" style keys by slot number

struct resource fake_res[8];

} // namespace

// The driver's clock stands still unless a test sets it. The delay shims do not move it, and
// msecs_to_jiffies() returns its argument, so one jiffy is one millisecond here.
volatile unsigned long jiffies;
long (*panic_blink)(long);

extern "C" {
// What start-up alone calls: the parameters' parsers and the platform bus.
int param_set_bool(char *, const struct kernel_param *) { return 0; }
int param_get_bool(char *, const struct kernel_param *) { return 0; }
int param_set_uint(char *, const struct kernel_param *) { return 0; }
int param_get_uint(char *, const struct kernel_param *) { return 0; }
int platform_driver_register(struct platform_driver *) { return 0; }
void platform_driver_unregister(struct platform_driver *) {}
struct platform_device *platform_device_alloc(const char *, int) { return nullptr; }
int platform_device_add(struct platform_device *) { return 0; }
void platform_device_put(struct platform_device *) {}
int sprint_symbol(char *buffer, unsigned long address) { return snprintf(buffer, 20, "%lx", address); }

// Any port other than 0x64 is taken as the data register, where a read also removes the byte.
u8 host_inb(u16 port) { return port == 0x64 ? kbc->status() : kbc->data(); }
void host_outb(u8 v, u16 port)
{
	if (port == 0x64)
		kbc->command(v);
	else
		kbc->write_data(v);
}
void __udelay(unsigned long) {}
void __const_udelay(unsigned long) {}
void msleep(unsigned int) {}
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
void synchronize_irq(unsigned int) {}
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long, const char *, void *)
{
	irq_handlers[irq] = handler;
	return 0;
}
void free_irq(unsigned int irq, void *) { irq_handlers.erase(irq); }
void __init_waitqueue_head(struct wait_queue_head *, const char *, void *) {}
void init_waitqueue_head(struct wait_queue_head *) {}
// The interrupt of a looped-back byte comes while the driver waits.
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long)
{
	// Runs the handler inside the wait, on the driver's own thread, so the loopback test has a
	// fixed outcome. If the handler does not complete x, the result is 0, as for a timeout, with
	// no real waiting.
	if (kbc->aux_irq_pending && irq_handlers.count(12)) {
		kbc->aux_irq_pending = false;
		irq_handlers[12](12, nullptr);
	}
	if (!x->done)
		return 0;
	x->done--;
	return 1;
}
// Only records the port. Unlike the real bus it does not call start, so tests that need bytes
// delivered do that themselves.
void __serio_register_port(struct serio *serio, struct module *) { registered.push_back(serio); }
void serio_unregister_port(struct serio *serio)
{
	// Stops the port before freeing it, in the order the real bus uses.
	if (serio->stop)
		serio->stop(serio);
	kfree(serio);
}
irqreturn_t serio_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
	bytes_in.push_back({serio->name, data, flags});
	return IRQ_HANDLED;
}

int dmi_check_system(const struct dmi_system_id *list)
{
	int count = 0;
	// An entry counts when each used slot has a value that contains the wanted text; slots
	// numbered 0 are unused. The entries' callbacks are not run, only the count is returned.
	for (; list->ident; list++) {
		bool match = true;
		for (const auto &m : list->matches)
			if (m.slot && (!dmi_ident.count(std::to_string(m.slot)) ||
				       dmi_ident[std::to_string(m.slot)].find(m.substr) == std::string::npos))
				match = false;
		count += match;
	}
	return count;
}

// Probes matching devices at once, so the driver has its ports and interrupts by the time
// registration returns. The identifiers are compared exactly, including case.
int pnp_register_driver(struct pnp_driver *drv)
{
	for (const fake_pnp &f : pnp_devices)
		for (const struct pnp_device_id *id = drv->id_table; id->id[0]; id++)
			if (!strcmp(id->id, f.id)) {
				auto *dev = static_cast<struct pnp_dev *>(kzalloc(sizeof(struct pnp_dev), GFP_KERNEL));
				strlcpy(dev->name, f.name, sizeof(dev->name));
				pnp_made.push_back(dev);
				pnp_of[dev] = &f;
				(void)drv->probe(dev, id);
			}
	return 0;
}
void pnp_unregister_driver(struct pnp_driver *) {}
struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num)
{
	const fake_pnp *f = pnp_of[dev];
	// The slot depends on num alone, so the first I/O range and the interrupt share fake_res[0]. A
	// result holds only until the next call with the same number, and even a miss clears the slot.
	struct resource *r = &fake_res[num];
	*r = {};
	if (type == IORESOURCE_IO && num < f->io.size()) {
		r->start = f->io[num].first;
		r->end = f->io[num].second;
		return r;
	}
	if (type == IORESOURCE_IRQ && num == 0 && f->irq >= 0) {
		r->start = r->end = (u64)f->irq;
		return r;
	}
	return nullptr;
}
}

namespace {

class I8042 : public ::testing::Test {
protected:
	controller model;
	// The driver keeps its options and findings in globals, so they are put back to defaults here.
	// Table tests call this again for each case. It does not reset the model, so whatever a case
	// changed there stays until it is set again.
	void SetUp() override
	{
		kbc = &model;
		host_log.clear();
		bytes_in.clear();
		registered.clear();
		pnp_devices.clear();
		dmi_ident.clear();
		i8042_nokbd = i8042_noaux = i8042_nomux = i8042_unlock = i8042_reset = i8042_direct = 0;
		i8042_dumbkbd = i8042_noloop = i8042_nopnp = i8042_dritek = i8042_debug = 0;
		i8042_mux_present = false;
		i8042_suppress_kbd_ack = 0;
		i8042_data_reg = 0x60;
		i8042_command_reg = 0x64;
		i8042_kbd_irq = 1;
		i8042_aux_irq = 12;
		jiffies = 0;
		i8042_start_time = 0;
		static struct platform_device pdev;
		i8042_platform_device = &pdev;
	}
	void TearDown() override
	{
		// Ports still recorded mean the probe has not been undone; removing the driver frees them
		// and releases the interrupts before the next test.
		if (!registered.empty())
			(void)i8042_remove(i8042_platform_device);
		for (auto *d : pnp_made)
			kfree(d);
		pnp_made.clear();
		pnp_of.clear();
	}
	// Names and kinds of the ports the probe registered.
	std::vector<std::string> ports()
	{
		// Each entry reads name, physical path, type, such as "i8042 AUX port isa0060/serio1 1",
		// so one comparison checks all three and the order.
		std::vector<std::string> out;
		for (struct serio *s : registered)
			out.push_back(std::string(s->name) + " " + s->phys + " " + std::to_string(s->id.type));
		return out;
	}
	bool wrote_command(u8 c) { return std::count(model.commands.begin(), model.commands.end(), c) > 0; }
};

TEST_F(I8042, ControllerThatAlwaysHasDataIsAbsent)
{
	model.always_full = true;
	EXPECT_EQ(i8042_controller_check(), -ENODEV);
	EXPECT_EQ(host_log, "<3>i8042: No controller found.\n");
	model.always_full = false;
	model.push(0x11, false);
	EXPECT_EQ(i8042_controller_check(), 0); // one stale byte is only flushed
}

TEST_F(I8042, ProbeMakesPortsByTranslation)
{
	// The first two control bytes differ only in 0x40, the translation bit. Without it the driver
	// must switch to direct mode by itself; with the direct option it must clear the bit although
	// it was set.
	struct probe_case {
		const char *name;
		u8 ctr;
		int direct;
		int type, direct_after;
	} cases[] = {
		{"translating_controller", 0x65, 0, SERIO_8042_XL, 0},
		{"controller_without_translation", 0x25, 0, SERIO_8042, 1},
		{"direct_option", 0x65, 1, SERIO_8042, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		model.ctr = c.ctr;
		i8042_direct = c.direct;
		ASSERT_EQ(i8042_probe(i8042_platform_device), 0);
		EXPECT_EQ(ports(), (std::vector<std::string>{"i8042 KBD port isa0060/serio0 " + std::to_string(c.type),
							      "i8042 AUX port isa0060/serio1 1"}));
		EXPECT_EQ(i8042_direct, c.direct_after);
		EXPECT_EQ(!!(model.ctr & I8042_CTR_XLATE), !c.direct_after);
		EXPECT_NE(host_log.find("serio: i8042 KBD port at 0x60,0x64 irq 1\n"), std::string::npos);
		EXPECT_NE(host_log.find("serio: i8042 AUX port at 0x60,0x64 irq 12\n"), std::string::npos);
		EXPECT_TRUE(model.ctr & I8042_CTR_KBDINT);
		EXPECT_FALSE(model.ctr & I8042_CTR_KBDDIS);
		TearDown();
		// TearDown() has just freed these ports; clearing the list keeps the next case and the
		// fixture's own TearDown() from using them.
		registered.clear();
	}
}

TEST_F(I8042, RemoveRestoresTheControlByteFound)
{
	model.ctr = 0x65;
	ASSERT_EQ(i8042_probe(i8042_platform_device), 0);
	// Shows that the probe really changed the byte; without this the comparison after the removal
	// would prove nothing.
	EXPECT_NE(model.ctr, 0x65);
	(void)i8042_remove(i8042_platform_device);
	registered.clear();
	EXPECT_EQ(model.ctr, 0x65);
	EXPECT_TRUE(irq_handlers.empty());
}

TEST_F(I8042, NoloopNeverLoopsBackAndFindsNoMultiplexer)
{
	i8042_noloop = 1;
	// The model would answer as a multiplexer, so finding none shows that the option kept the
	// driver from asking.
	model.mux_version = 0x11;
	ASSERT_EQ(i8042_probe(i8042_platform_device), 0);
	EXPECT_FALSE(wrote_command(0xd3));
	EXPECT_TRUE(wrote_command(0xa9)); // the interface test stands in
	EXPECT_FALSE(i8042_mux_present);
	EXPECT_EQ(ports().size(), 2u);
	// The command has to be refused before its parameter is read, as the pointer is null.
	EXPECT_EQ(i8042_command(nullptr, I8042_CMD_AUX_LOOP), -1);
}

TEST_F(I8042, MultiplexerMakesFourAuxPortsUnlessVersionAc)
{
	model.mux_version = 0x11;
	ASSERT_EQ(i8042_probe(i8042_platform_device), 0);
	// The version byte 0x11 is printed as two half-bytes, 1 and 1.
	EXPECT_NE(host_log.find("<6>i8042: Detected active multiplexing controller, rev 1.1.\n"), std::string::npos);
	EXPECT_EQ(ports(), (std::vector<std::string>{"i8042 KBD port isa0060/serio0 6", "i8042 AUX0 port isa0060/serio1 1",
						      "i8042 AUX1 port isa0060/serio2 1", "i8042 AUX2 port isa0060/serio3 1",
						      "i8042 AUX3 port isa0060/serio4 1"}));
	(void)i8042_remove(i8042_platform_device);
	registered.clear();

	SetUp();
	// Version 0xac is answered through the same loopback as 0x11, but the driver must not take it
	// for a multiplexer and falls back to a single auxiliary port.
	model.mux_version = 0xac;
	ASSERT_EQ(i8042_probe(i8042_platform_device), 0);
	EXPECT_FALSE(i8042_mux_present);
	EXPECT_EQ(ports().size(), 2u);
}

TEST_F(I8042, AuxWithoutInterruptIsDropped)
{
	// The loopback gives nothing: the interface test passes, but the
	// interrupt test gets no byte.
	model.loop_answers = false;
	// A missing auxiliary port is no reason to fail: the probe succeeds and keeps the keyboard.
	ASSERT_EQ(i8042_probe(i8042_platform_device), 0);
	EXPECT_EQ(ports(), (std::vector<std::string>{"i8042 KBD port isa0060/serio0 6"}));
	EXPECT_EQ(host_log.find("AUX port at"), std::string::npos);
	(void)i8042_remove(i8042_platform_device);
	registered.clear();

	// Without the interrupt test the interface test is enough.
	SetUp();
	model.loop_answers = false;
	i8042_noloop = 1;
	ASSERT_EQ(i8042_probe(i8042_platform_device), 0);
	EXPECT_EQ(ports().size(), 2u);
}

// Bytes as the interrupt handler routes them, the ports started.
class I8042Interrupt : public I8042 {
protected:
	void SetUp() override
	{
		I8042::SetUp();
		model.mux_version = 0x11;
		ASSERT_EQ(i8042_probe(i8042_platform_device), 0);
		// Needed because the fake registration does not start ports, and the interrupt handler
		// passes no bytes to a port that has not been started.
		for (struct serio *s : registered)
			ASSERT_EQ(s->start(s), 0);
		bytes_in.clear();
	}
	// Puts one byte with its status in the buffer and calls the handler at the given time. The
	// auxiliary bit picks interrupt 12 over 1, as the wiring would.
	void byte(u8 data, u8 status, unsigned long at_ms)
	{
		jiffies = at_ms;
		model.out.push_back({data, status});
		EXPECT_EQ(i8042_interrupt(status & I8042_STR_AUXDATA ? 12 : 1, nullptr), IRQ_HANDLED);
	}
};

TEST_F(I8042Interrupt, MuxErrorKeepsThePortWithin100ms)
{
	constexpr u8 aux = I8042_STR_AUXDATA, err = I8042_STR_MUXERR;
	// The top two status bits pick the port: 1 << 6 is AUX1, 3 << 6 is AUX3. At 1050 the odd error
	// byte comes 50 ms after a good one, so it stays with AUX1 unchanged. At 1200 the gap is 150
	// ms, so it becomes a timeout on AUX3. 0xff and 0xfd are error codes whatever the gap: parity
	// and timeout, both delivered as 0xfe.
	byte(0x08, aux | (1 << 6), 1000);
	byte(0x42, aux | err | (3 << 6), 1050);
	byte(0x42, aux | err | (3 << 6), 1200);
	byte(0xff, aux | err | (1 << 6), 1210);
	byte(0xfd, aux | err | (1 << 6), 1220);
	EXPECT_EQ(bytes_in, (std::vector<delivered>{{"i8042 AUX1 port", 0x08, 0},
						     {"i8042 AUX1 port", 0x42, 0},
						     {"i8042 AUX3 port", 0xfe, SERIO_TIMEOUT},
						     {"i8042 AUX1 port", 0xfe, SERIO_PARITY},
						     {"i8042 AUX1 port", 0xfe, SERIO_TIMEOUT}}));
}

TEST_F(I8042Interrupt, KeyboardBytesFlagsAndSuppressedAcks)
{
	byte(0x1e, I8042_STR_PARITY | I8042_STR_TIMEOUT, 0);
	// Two acknowledgements are to be hidden. The 0xfa is swallowed and uses up one; the key byte
	// 0x9e is delivered and leaves the count at 1.
	i8042_suppress_kbd_ack = 2;
	byte(0xfa, 0, 0);
	EXPECT_EQ(i8042_suppress_kbd_ack, 1);
	byte(0x9e, 0, 0);
	EXPECT_EQ(i8042_suppress_kbd_ack, 1);
	EXPECT_EQ(bytes_in, (std::vector<delivered>{{"i8042 KBD port", 0x1e, SERIO_PARITY | SERIO_TIMEOUT},
						     {"i8042 KBD port", 0x9e, 0}}));
	// A port not started gets nothing; an empty controller is not ours.
	i8042_ports[I8042_KBD_PORT_NO].exists = false;
	byte(0x1e, 0, 0);
	EXPECT_EQ(bytes_in.size(), 2u);
	// Put back because i8042_ports is a global that outlives this test.
	i8042_ports[I8042_KBD_PORT_NO].exists = true;
	EXPECT_EQ(i8042_interrupt(1, nullptr), IRQ_NONE);
}

TEST_F(I8042, PanicBlinkTogglesLedsAtItsRate)
{
	i8042_blink_frequency = 500;
	// 500 ms have passed since 0, which meets the rate, so the LEDs switch and the time spent is
	// returned. At 700 only 200 ms have passed and nothing is sent; at 1000 it is 500 again and
	// the LEDs switch back.
	long spent = i8042_panic_blink(500);
	EXPECT_EQ(spent, 3);
	EXPECT_EQ(model.kbd_data, (std::vector<u8>{0xed, 0x05}));
	// Two bytes went to the keyboard and each will be acknowledged, so two acknowledgements must
	// be hidden from the keyboard driver.
	EXPECT_EQ(i8042_suppress_kbd_ack, 2);
	EXPECT_EQ(i8042_panic_blink(700), 0); // too soon
	EXPECT_EQ(i8042_panic_blink(1000), 3);
	EXPECT_EQ(model.kbd_data, (std::vector<u8>{0xed, 0x05, 0xed, 0x00}));
	i8042_blink_frequency = 0;
	EXPECT_EQ(i8042_panic_blink(5000), 0);
	// SetUp() does not reset the rate, so it is restored here for the tests that follow.
	i8042_blink_frequency = 500;
}

TEST_F(I8042, SuspendResetsAndResumeRestarts)
{
	ASSERT_EQ(i8042_probe(i8042_platform_device), 0);
	u8 running = model.ctr;
	EXPECT_EQ(i8042_suspend(i8042_platform_device, {PM_EVENT_FREEZE}), 0);
	EXPECT_EQ(model.ctr, running); // only a suspend resets
	EXPECT_EQ(i8042_resume(i8042_platform_device), 0);
	EXPECT_EQ(i8042_suspend(i8042_platform_device, {PM_EVENT_SUSPEND}), 0);
	// A real suspend puts back the control byte found at the probe; the resume after it must bring
	// back the one used while running.
	EXPECT_EQ(model.ctr, 0x65);
	EXPECT_EQ(i8042_resume(i8042_platform_device), 0);
	EXPECT_EQ(model.ctr, running);
	// A controller that never runs empty does not stop the suspend, but the resume checks for the
	// controller again and reports it missing.
	model.always_full = true;
	EXPECT_EQ(i8042_suspend(i8042_platform_device, {PM_EVENT_SUSPEND}), 0);
	EXPECT_EQ(i8042_resume(i8042_platform_device), -ENODEV);
	// Lets the removal in TearDown() talk to a working controller again.
	model.always_full = false;
}

struct pnp_case {
	const char *name;
	std::vector<fake_pnp> devices;
	std::string log;
	unsigned long data, command;
	int kbd_irq, aux_irq, noaux;
};

// A missing auxiliary interrupt has two outcomes. With both I/O ports valid the firmware's word is
// trusted, and the auxiliary side is switched off with interrupt 0 and noaux 1. With bad ports the
// default 12 is used. In that case the range 0x64 to 0x65 covers two addresses, not one, so the
// command port is logged as 0 and replaced by 0x64.
const pnp_case pnp_cases[] = {
	{"none_found",
	 {},
	 "<6>PNP: No PS/2 controller found. Probing ports directly.\n",
	 0x60, 0x64, 1, 12, 0},
	{"both_found",
	 {{"PNP0303", "Keyboard", {{0x60, 0x60}, {0x64, 0x64}}, 1}, {"PNP0f13", "", {}, 12}},
	 "<6>PNP: PS/2 Controller [PNP0303:Keyboard,PNP0f13] at 0x60,0x64 irq 1,12\n",
	 0x60, 0x64, 1, 12, 0},
	{"aux_line_missing_means_disabled",
	 {{"PNP0303", "", {{0x60, 0x60}, {0x64, 0x64}}, 1}},
	 "<6>PNP: PS/2 Controller [PNP0303] at 0x60,0x64 irq 1\n"
	 "<4>PNP: PS/2 appears to have AUX port disabled, if this is incorrect please boot with i8042.nopnp\n",
	 0x60, 0x64, 1, 0, 1},
	{"bad_ports_fall_back",
	 {{"PNP0303", "", {{0x62, 0x62}, {0x64, 0x65}}, 1}},
	 "<6>PNP: PS/2 Controller [PNP0303] at 0x62,0 irq 1\n"
	 "<4>PNP: PS/2 controller has invalid data port 0x62; using default 0x60\n"
	 "<4>PNP: PS/2 controller has invalid command port 0; using default 0x64\n"
	 "<4>PNP: PS/2 controller doesn't have AUX irq; using default 12\n",
	 0x60, 0x64, 1, 12, 0},
	{"aux_only",
	 {{"SYN0801", "", {}, 12}},
	 "<6>PNP: PS/2 Controller [SYN0801] at 0,0 irq 12\n"
	 "<4>PNP: PS/2 controller has invalid data port 0; using default 0x60\n"
	 "<4>PNP: PS/2 controller has invalid command port 0; using default 0x64\n"
	 "<4>PNP: PS/2 controller doesn't have KBD irq; using default 1\n",
	 0x60, 0x64, 1, 12, 0},
};

TEST_F(I8042, PlugAndPlayDiscovery)
{
	for (const pnp_case &c : pnp_cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		pnp_devices = c.devices;
		EXPECT_EQ(i8042_pnp_init(), 0);
		// The whole log is compared, so the level prefixes, the order of the warnings and the
		// absence of further messages are checked too.
		EXPECT_EQ(host_log, c.log);
		EXPECT_EQ(i8042_data_reg, c.data);
		EXPECT_EQ(i8042_command_reg, c.command);
		EXPECT_EQ(i8042_kbd_irq, c.kbd_irq);
		EXPECT_EQ(i8042_aux_irq, c.aux_irq);
		EXPECT_EQ(i8042_noaux, c.noaux);
	}
}

TEST_F(I8042, MachineQuirksSetOptions)
{
	struct quirk_case {
		const char *name;
		std::map<int, std::string> ident;
		int nopnp, noloop, nomux, dritek;
	} cases[] = {
		{"plain_machine", {{DMI_SYS_VENDOR, "QEMU"}}, 0, 0, 0, 0},
		{"oqo", {{DMI_SYS_VENDOR, "OQO"}, {DMI_PRODUCT_NAME, "ZEPTO"}, {DMI_PRODUCT_VERSION, "00"}}, 0, 1, 0, 0},
		{"intel_board", {{DMI_BOARD_NAME, "D845PESV"}, {DMI_BOARD_VENDOR, "Intel Corporation"}}, 1, 0, 0, 0},
		{"fujitsu", {{DMI_SYS_VENDOR, "FUJITSU"}, {DMI_PRODUCT_NAME, "LifeBook S6230"}}, 0, 0, 1, 0},
		{"acer", {{DMI_SYS_VENDOR, "Acer"}, {DMI_PRODUCT_NAME, "TravelMate 4280"}}, 0, 0, 0, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		for (const auto &[slot, text] : c.ident)
			dmi_ident[std::to_string(slot)] = text;
		// Runs before i8042_apply_quirks(), and the options are checked after both, so a case
		// passes whichever of the two calls sets its option.
		EXPECT_EQ(i8042_pnp_init(), 0);
		i8042_apply_quirks();
		EXPECT_EQ(i8042_nopnp, c.nopnp);
		EXPECT_EQ(i8042_noloop, c.noloop);
		EXPECT_EQ(i8042_nomux, c.nomux);
		EXPECT_EQ(i8042_dritek, c.dritek);
		// The message must appear for the machine with nopnp and for no other case.
		EXPECT_EQ(host_log.find("PNP detection disabled") != std::string::npos, c.nopnp == 1);
	}
}

TEST_F(I8042, DebugLogsRegisterTraffic)
{
	i8042_debug = 1;
	unsigned char param = 0;
	EXPECT_EQ(i8042_command(&param, I8042_CMD_CTL_RCTR), 0);
	// The model answers command 0x20 with its control byte, 0x65 by default, which is also the
	// value in the second log line.
	EXPECT_EQ(param, 0x65);
	EXPECT_EQ(host_log, "<7>drivers/input/serio/i8042.cpp: 20 -> i8042 (command) [0]\n"
			    "<7>drivers/input/serio/i8042.cpp: 65 <- i8042 (return) [0]\n");
	host_log.clear();
	// With the loopback silent the command gets no reply byte, so it must fail with -1 and log a
	// timeout instead of a returned value.
	model.loop_answers = false;
	param = 0x5a;
	EXPECT_EQ(i8042_command(&param, I8042_CMD_AUX_LOOP), -1);
	EXPECT_NE(host_log.find("     -- i8042 (timeout)"), std::string::npos);
}

} // namespace
