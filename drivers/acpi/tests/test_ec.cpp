// The embedded controller against a simulated one on ports 0x62/0x66:
// its answers to the commands, its GPE delivered while a transaction
// sleeps (or never), and the firmware's EC region read through AML.
#include "../aml.h"
#include "aml_writer.h"
#include "host_shims.h"
#include <quarn/acpi_bus.h>
#include <quarn/acpi_ec.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <gtest/gtest.h>
#include <deque>
#include <functional>
#include <vector>

using namespace aml;

int acpi_strict;

namespace {

// Answers commands at once: a command or data byte takes effect inside the port write, so a reply
// is already in out when the driver next reads status. phase counts the data bytes since the last
// command, which is how an address is told from a value.
struct fake_ec {
	u8 regs[256] = {};
	u8 status = 0;
	u8 cmd = 0;
	int phase = 0;
	u8 addr = 0;
	std::deque<u8> out;
	u8 query = 0;
	bool raises_gpe = true;
	int unproductive = 0; // interrupts with the input buffer stuck, before the next real one
	std::vector<u8> commands;
	int port_accesses = 0;

	// A new command drops any reply still unread and restarts the data phase, so leftovers of an
	// abandoned transaction cannot be taken for the next answer. SCI stays set until a query
	// command arrives.
	void command(u8 v)
	{
		cmd = v;
		phase = 0;
		commands.push_back(v);
		out.clear();
		if (v == ACPI_EC_BURST_ENABLE) {
			out.push_back(0x90);
			status |= ACPI_EC_FLAG_BURST;
		} else if (v == ACPI_EC_BURST_DISABLE) {
			status &= ~ACPI_EC_FLAG_BURST;
		} else if (v == ACPI_EC_COMMAND_QUERY) {
			out.push_back(query);
			status &= ~ACPI_EC_FLAG_SCI;
		}
		sync();
	}
	// For a write of 0x3c to 0x41, the first byte arrives in phase 0 and is kept in addr; the
	// second arrives in phase 1 and is stored in regs[0x41]. A read needs just the address and
	// queues its reply immediately.
	void data_in(u8 v)
	{
		if (cmd == ACPI_EC_COMMAND_READ && phase == 0)
			out.push_back(regs[v]);
		else if (cmd == ACPI_EC_COMMAND_WRITE && phase == 0)
			addr = v;
		else if (cmd == ACPI_EC_COMMAND_WRITE && phase == 1)
			regs[addr] = v;
		phase++;
		sync();
	}
	// Reading consumes the byte, and OBF drops once the last one is taken. With nothing queued the
	// caller gets 0xff, which a test can tell from the register values it planted.
	u8 data_out()
	{
		u8 v = out.empty() ? 0xff : out.front();
		if (!out.empty())
			out.pop_front();
		sync();
		return v;
	}
	// OBF is derived from whether out holds a byte, so any code that changes out has to call this
	// afterwards. The other status bits pass through untouched.
	void sync() { status = (u8)((status & ~ACPI_EC_FLAG_OBF) | (out.empty() ? 0 : ACPI_EC_FLAG_OBF)); }
};

fake_ec fake;
struct acpi_ec *irq_ec; // whose GPE the simulated controller raises
std::vector<std::function<void()>> deferred;
// Each entry is the action and the GPE number, with the type value added for a type call, as in
// "type 3 2". Comparing the whole vector checks order as well as content.
std::vector<std::string> gpe_calls;

} // namespace

extern "C" acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width)
{
	fake.port_accesses++;
	// The clock advances by one per port read. With msecs_to_jiffies returning its argument, a
	// loop that polls status against a 500 ms deadline gives up after about 500 reads instead of
	// spinning forever.
	jiffies = jiffies + 1;
	*value = port == 0x66 ? fake.status : port == 0x62 ? fake.data_out() : 0;
	return AE_OK;
}
extern "C" acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width)
{
	fake.port_accesses++;
	if (port == 0x66)
		fake.command((u8)value);
	else if (port == 0x62)
		fake.data_in((u8)value);
	return AE_OK;
}
extern "C" acpi_status acpi_os_read_memory(unsigned long, u32 *value, u32) { return *value = 0, AE_OK; }
extern "C" acpi_status acpi_os_write_memory(unsigned long, u32, u32) { return AE_OK; }
extern "C" acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *, u32, u32 *value, u32)
{
	return *value = 0, AE_OK;
}
extern "C" acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *, u32, u64, u32) { return AE_OK; }
extern "C" void acpi_os_sleep(u64) {}
extern "C" acpi_status acpi_os_signal(u32, void *) { return AE_OK; }
extern "C" void acpi_os_stall(u32) {}
// Deferred work runs when the test says: a query queued from the GPE
// handler must not run inside the transaction that saw it.
extern "C" acpi_status acpi_os_execute(u32, void (*fn)(void *), void *ctx)
{
	// Function and context are captured together, and the size of the list tells a test how many
	// pieces of work were queued.
	deferred.push_back([fn, ctx] { fn(ctx); });
	return AE_OK;
}
// Time moves with the controller's port accesses, so every wait ends.
volatile unsigned long jiffies;
extern "C" unsigned long msecs_to_jiffies(unsigned int m) { return m; }
// A sleeping transaction: the controller answers with its interrupts, if it raises any.
extern "C" long schedule_timeout(long timeout)
{
	// The task is running again when the real call returns, so the state set by prepare_to_wait is
	// undone here. A return of 0 means the whole timeout passed without an interrupt; a nonzero
	// one means the sleeper was woken early.
	current->state = TASK_RUNNING;
	if (!irq_ec || !fake.raises_gpe)
		return 0;
	// With unproductive at 9 the handler runs ten times: nine with just IBF showing, then once
	// with the true status. The real status is put back after each call, so a waiting reply isn't
	// lost, and the count ends at 0, leaving later sleeps undisturbed.
	for (; fake.unproductive > 0; fake.unproductive--) {
		u8 saved = fake.status;
		fake.status = ACPI_EC_FLAG_IBF;
		acpi_ec_gpe_handler(irq_ec);
		fake.status = saved;
	}
	acpi_ec_gpe_handler(irq_ec);
	return timeout;
}
// The handler and its context are not kept. Interrupts reach the driver through direct calls to
// acpi_ec_gpe_handler, so they work even in tests that install nothing.
extern "C" acpi_status acpi_install_gpe_handler(acpi_handle, u32 gpe, u32, acpi_gpe_handler, void *)
{
	gpe_calls.push_back("install " + std::to_string(gpe));
	return AE_OK;
}
extern "C" acpi_status acpi_remove_gpe_handler(acpi_handle, u32 gpe, acpi_gpe_handler)
{
	gpe_calls.push_back("remove " + std::to_string(gpe));
	return AE_OK;
}
extern "C" acpi_status acpi_set_gpe_type(acpi_handle, u32 gpe, u8 type)
{
	gpe_calls.push_back("type " + std::to_string(gpe) + " " + std::to_string(type));
	return AE_OK;
}
extern "C" acpi_status acpi_enable_gpe(acpi_handle, u32 gpe, u32)
{
	gpe_calls.push_back("enable " + std::to_string(gpe));
	return AE_OK;
}
extern "C" acpi_status acpi_disable_gpe(acpi_handle, u32 gpe, u32)
{
	gpe_calls.push_back("disable " + std::to_string(gpe));
	return AE_OK;
}
// One thread: a sleeper is only ever woken by the interrupts above.
extern "C" void init_waitqueue_head(struct wait_queue_head *) {}
extern "C" void prepare_to_wait(struct wait_queue_head *, struct wait_queue_entry *, int state) { current->state = state; }
extern "C" void finish_wait(struct wait_queue_head *, struct wait_queue_entry *) { current->state = TASK_RUNNING; }
extern "C" int autoremove_wake_function(struct wait_queue_entry *, unsigned, int, void *) { return 1; }
// Waking can be empty because schedule_timeout returns by itself after running the handler.
extern "C" void __wake_up(struct wait_queue_head *, unsigned int, int, void *) {}
extern "C" int printk_ratelimit(void) { return 1; }
extern "C" void __mutex_init(struct mutex *, const char *, void *) {}
extern "C" struct acpi_table_header *acpi_get_table(const char *, int) { return nullptr; }
extern "C" int acpi_global_lock_acquire(unsigned int *) { return -1; }
extern "C" int acpi_global_lock_release(unsigned int *) { return 0; }

namespace {

// A deque keeps its elements in place when more are appended, so table addresses given to
// acpi_load_table stay valid across later set_up calls. Nothing is removed from it.
std::deque<bytes> loaded;

// An EC device as firmware declares one: data port first, then command/status.
bytes ec_device(bool with_gpe = true)
{
	bytes crs = buffer(num(18), {0x47, 0x01, 0x62, 0x00, 0x62, 0x00, 0x00, 0x01, 0x47, 0x01, 0x66, 0x00, 0x66,
				     0x00, 0x00, 0x01, 0x79, 0x00});
	// W20_ starts 0x100 bits into the region, and 256 / 8 = 32, so it covers registers 0x20 and
	// 0x21. Each _Qxx method leaves its own number in \QHIT, which shows afterwards that it ran.
	return aml::device("EC0", cat({named("_HID", str("PNP0C09")), named("_CRS", crs),
				  with_gpe ? named("_GPE", num(3)) : bytes{}, region("ECOR", 3, num(0), num(0x100)),
				  field("ECOR", 0x01, {{"", 0x100}, {"W20_", 16}}),
				  method("_Q12", 0, store(num(0x12), name("\\QHIT"))),
				  method("_Q34", 0, store(num(0x34), name("\\QHIT")))}));
}

// A fresh namespace holding the EC, and its record set up as the driver's add and start would.
struct acpi_ec *set_up(bool with_gpe = true)
{
	// Everything a previous test may have left behind is cleared first, including the log, since
	// tests count messages in it.
	fake = fake_ec{};
	irq_ec = nullptr;
	deferred.clear();
	gpe_calls.clear();
	host_log.clear();
	first_ec = nullptr;
	EXPECT_EQ(acpi_ns_initialize(), AE_OK);
	loaded.push_back(table(cat({named("QHIT", num(0)), ec_device(with_gpe),
				    method("RD20", 0, ret(name("\\EC0_.W20_"))),
				    method("CLRQ", 0, store(num(0), name("\\QHIT")))})));
	EXPECT_EQ(acpi_load_table((acpi_table_header *)loaded.back().data()), AE_OK);
	acpi_handle h;
	EXPECT_EQ(acpi_get_handle(nullptr, "\\EC0_", &h), AE_OK);
	struct acpi_ec *ec = make_acpi_ec();
	// A record that fails to parse is freed here and null is returned, so callers check the result
	// before using it and have nothing to tear down in that case.
	if (ec_parse_device(h, ec) != AE_OK) {
		kfree(ec);
		return nullptr;
	}
	EXPECT_EQ(acpi_ec_register_query_methods(ec), 0);
	// ec_read, ec_write and the burst calls take no record and find it through first_ec. The
	// address space and GPE handlers are not installed here; a test that needs them calls
	// ec_install_handlers itself.
	first_ec = ec;
	irq_ec = ec;
	return ec;
}

// The handlers go before the record they refer to is freed. Query handlers are removed by number,
// and just the two from the firmware methods are known here, so a test that adds another number
// removes it itself.
void tear_down(struct acpi_ec *ec)
{
	ec_remove_handlers(ec);
	acpi_ec_remove_query_handler(ec, 0x12);
	acpi_ec_remove_query_handler(ec, 0x34);
	irq_ec = nullptr;
	first_ec = nullptr;
	kfree(ec);
}

int count_of(const std::string &text, const std::string &what)
{
	int n = 0;
	// The search resumes one character after each match, so overlapping matches count too: "aa"
	// occurs twice in "aaa".
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

} // namespace

TEST(ec, accessors_without_an_ec_and_bad_transactions_are_refused)
{
	first_ec = nullptr;
	// A recognisable value shows that a refused read leaves the caller's byte alone.
	u8 v = 0x5a;
	EXPECT_EQ(ec_read(0x10, &v), -ENODEV);
	EXPECT_EQ(v, 0x5a);
	EXPECT_EQ(ec_write(0x10, 1), -ENODEV);
	EXPECT_EQ(ec_transaction(0x80, nullptr, 0, nullptr, 0, 0), -ENODEV);
	EXPECT_EQ(ec_burst_enable(), -ENODEV);

	struct acpi_ec *ec = set_up();
	ASSERT_TRUE(ec);
	int before = fake.port_accesses;
	struct transaction t = {};
	t.command = ACPI_EC_COMMAND_WRITE;
	// Two bytes to write but a null wdata. The unchanged port count below proves the refusal comes
	// before the controller is touched.
	t.wlen = 2;
	EXPECT_EQ(acpi_ec_transaction(ec, &t, 0), -EINVAL);
	EXPECT_EQ(acpi_ec_transaction(ec, nullptr, 0), -EINVAL);
	EXPECT_EQ(fake.port_accesses, before);
	tear_down(ec);
}

TEST(ec, device_gives_ports_gpe_and_query_methods)
{
	struct acpi_ec *ec = set_up();
	ASSERT_TRUE(ec);
	EXPECT_EQ(ec->data_addr, 0x62u);
	EXPECT_EQ(ec->command_addr, 0x66u);
	EXPECT_EQ(ec->gpe, 3u);
	EXPECT_EQ(ec->global_lock, 0u);
	std::vector<int> bits;
	struct acpi_ec_query_handler *h;
	list_for_each_entry(h, &ec->list, node) bits.push_back(h->query_bit);
	EXPECT_EQ(bits.size(), 2u);
	ASSERT_EQ(ec_install_handlers(ec), 0);
	EXPECT_EQ(gpe_calls, (std::vector<std::string>{"install 3", "type 3 2", "enable 3"}));
	char info[160];
	acpi_ec_info(ec, info, sizeof(info));
	EXPECT_STREQ(info, "gpe:\t\t\t0x03\nports:\t\t\t0x66, 0x62\nuse global lock:\tno\n");
	tear_down(ec);
	EXPECT_EQ(set_up(false), nullptr) << "an EC without _GPE is not used";
}

// Suspend polls with the GPE off until resume; stop takes the handlers.
TEST(ec, suspend_polls_until_resume_and_stop_removes_handlers)
{
	struct acpi_ec *ec = set_up();
	ASSERT_TRUE(ec);
	ASSERT_EQ(ec_install_handlers(ec), 0);
	// Interrupt mode is entered first, so that its loss on suspend can be seen.
	acpi_ec_gpe_handler(ec);
	ASSERT_TRUE(test_bit(EC_FLAGS_GPE_MODE, &ec->flags));
	struct acpi_device device = {};
	device.driver_data = ec;
	gpe_calls.clear();
	EXPECT_EQ(acpi_ec_suspend(&device, pm_message_t{PM_EVENT_SUSPEND}), 0);
	EXPECT_FALSE(test_bit(EC_FLAGS_GPE_MODE, &ec->flags));
	EXPECT_TRUE(test_bit(EC_FLAGS_NO_GPE, &ec->flags));
	acpi_ec_gpe_handler(ec);
	EXPECT_FALSE(test_bit(EC_FLAGS_GPE_MODE, &ec->flags)) << "no interrupt mode while suspended";
	EXPECT_EQ(acpi_ec_resume(&device), 0);
	EXPECT_FALSE(test_bit(EC_FLAGS_NO_GPE, &ec->flags));
	EXPECT_EQ(gpe_calls, (std::vector<std::string>{"disable 3", "enable 3"}));
	gpe_calls.clear();
	EXPECT_EQ(acpi_ec_stop(&device, 0), 0);
	EXPECT_EQ(gpe_calls, (std::vector<std::string>{"remove 3"}));
	EXPECT_FALSE(test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags));
	// No driver_data, hence no record to stop.
	struct acpi_device none = {};
	EXPECT_EQ(acpi_ec_stop(&none, 0), -EINVAL);
	tear_down(ec);
}

TEST(ec, first_interrupt_switches_to_interrupt_mode)
{
	struct acpi_ec *ec = set_up();
	ASSERT_TRUE(ec);
	fake.regs[0x40] = 0xa7;
	u8 v = 0;
	ASSERT_EQ(ec_read(0x40, &v), 0);
	EXPECT_EQ(v, 0xa7);
	EXPECT_FALSE(test_bit(EC_FLAGS_GPE_MODE, &ec->flags));
	acpi_ec_gpe_handler(ec);
	acpi_ec_gpe_handler(ec);
	EXPECT_TRUE(test_bit(EC_FLAGS_GPE_MODE, &ec->flags));
	EXPECT_EQ(count_of(host_log, "ACPI: EC: non-query interrupt received, switching to interrupt mode"), 1);
	ASSERT_EQ(ec_write(0x41, 0x3c), 0);
	EXPECT_EQ(fake.regs[0x41], 0x3c);
	ASSERT_EQ(ec_read(0x41, &v), 0);
	EXPECT_EQ(v, 0x3c);
	EXPECT_TRUE(test_bit(EC_FLAGS_GPE_MODE, &ec->flags));
	tear_down(ec);
}

TEST(ec, silent_gpe_falls_back_to_polling_once)
{
	struct acpi_ec *ec = set_up();
	ASSERT_TRUE(ec);
	// Interrupt mode is forced on while the controller stays silent, so a sleep ends with 0 and
	// the driver has to find the reply by reading status itself.
	set_bit(EC_FLAGS_GPE_MODE, &ec->flags);
	fake.raises_gpe = false;
	fake.regs[0x20] = 0x11;
	for (int i = 0; i < 3; i++) {
		u8 v = 0;
		ASSERT_EQ(ec_read(0x20, &v), 0);
		EXPECT_EQ(v, 0x11);
	}
	// Three reads but one message: once the first has set EC_FLAGS_NO_GPE, the others no longer
	// wait for interrupts.
	EXPECT_EQ(count_of(host_log, "ACPI: EC: missing confirmations, switch off interrupt mode."), 1);
	EXPECT_TRUE(test_bit(EC_FLAGS_NO_GPE, &ec->flags));
	EXPECT_FALSE(test_bit(EC_FLAGS_GPE_MODE, &ec->flags));
	// A late interrupt does not bring interrupt mode back.
	acpi_ec_gpe_handler(ec);
	EXPECT_FALSE(test_bit(EC_FLAGS_GPE_MODE, &ec->flags));
	tear_down(ec);
}

TEST(ec, more_than_eight_unproductive_interrupts_are_a_storm)
{
	struct row {
		// The two rows sit on either side of the limit: eight are tolerated, the ninth marks a
		// storm. Each row gets a fresh record because the flag and the log would carry over.
		int unproductive;
		bool storm;
	} rows[] = {{8, false}, {9, true}};
	for (const row &r : rows) {
		struct acpi_ec *ec = set_up();
		ASSERT_TRUE(ec);
		set_bit(EC_FLAGS_GPE_MODE, &ec->flags);
		fake.regs[0x30] = 0x77;
		fake.unproductive = r.unproductive;
		u8 v = 0;
		ASSERT_EQ(ec_read(0x30, &v), 0);
		EXPECT_EQ(v, 0x77);
		EXPECT_EQ(test_bit(EC_FLAGS_GPE_STORM, &ec->flags), r.storm) << r.unproductive;
		EXPECT_EQ(count_of(host_log, "ACPI: EC: GPE storm detected, transactions will use polling mode"),
			  r.storm ? 1 : 0);
		// After a storm, transactions poll with the GPE off and turn it back on after.
		gpe_calls.clear();
		ASSERT_EQ(ec_read(0x30, &v), 0);
		EXPECT_EQ(gpe_calls, r.storm ? (std::vector<std::string>{"disable 3", "enable 3"})
					     : std::vector<std::string>{});
		tear_down(ec);
	}
}

TEST(ec, space_handler_moves_each_byte_of_the_access)
{
	struct acpi_ec *ec = set_up();
	ASSERT_TRUE(ec);
	fake.regs[0x20] = 0x34;
	fake.regs[0x21] = 0x12;
	// The upper bits start as garbage, so the result must be the full 64-bit 0x1234: 0x34 from
	// register 0x20 as the low byte, 0x12 from 0x21 shifted up by eight, and the rest cleared.
	u64 v = 0xffff0000ffff0000ull;
	ASSERT_EQ(acpi_ec_space_handler(ACPI_READ, 0x20, 16, &v, ec, nullptr), AE_OK);
	EXPECT_EQ(v, 0x1234u);
	v = 0x44332211;
	ASSERT_EQ(acpi_ec_space_handler(ACPI_WRITE, 0x10, 32, &v, ec, nullptr), AE_OK);
	EXPECT_EQ((std::vector<u8>{fake.regs[0x10], fake.regs[0x11], fake.regs[0x12], fake.regs[0x13]}),
		  (std::vector<u8>{0x11, 0x22, 0x33, 0x44}));
	// Burst mode around the access, left again after it.
	EXPECT_EQ(fake.commands.front(), ACPI_EC_BURST_ENABLE);
	// The command history spans both accesses, so its front belongs to the read and its back to
	// the write.
	EXPECT_EQ(fake.commands.back(), ACPI_EC_BURST_DISABLE);
	// Through the firmware's own field.
	ASSERT_EQ(ec_install_handlers(ec), 0);
	// RD20 reads W20_ through the EC region, which needs the space handler installed just above.
	u64 w = 0;
	ASSERT_EQ(acpi_evaluate_integer(nullptr, "\\RD20", nullptr, &w), AE_OK);
	EXPECT_EQ(w, 0x1234u);

	struct bad {
		const char *what;
		u32 function;
		u64 address;
		u32 bits;
		bool null_value;
		int strict;
	} rows[] = {
		{"address_past_ff", ACPI_READ, 0x100, 8, false, 0},
		{"last_byte_past_ff", ACPI_READ, 0xff, 16, false, 0},
		{"null_value", ACPI_READ, 0x10, 8, true, 0},
		{"function_2", 2, 0x10, 8, false, 0},
		{"16_bits_when_strict", ACPI_READ, 0x10, 16, false, 1},
	};
	// A 16-bit access at 0xff is refused because its second byte would be at 0x100. The 16-bit
	// width itself passed earlier and fails here just under acpi_strict. Unchanged port accesses
	// show that no row gets as far as the controller.
	for (const bad &r : rows) {
		acpi_strict = r.strict;
		int before = fake.port_accesses;
		u64 val = 0;
		EXPECT_EQ(acpi_ec_space_handler(r.function, r.address, r.bits, r.null_value ? nullptr : &val, ec, nullptr),
			  AE_BAD_PARAMETER)
			<< r.what;
		EXPECT_EQ(fake.port_accesses, before) << r.what;
	}
	// The setting is global and would otherwise leak into the tests that follow.
	acpi_strict = 0;
	tear_down(ec);
}

TEST(ec, burst_disable_only_in_burst_mode)
{
	struct acpi_ec *ec = set_up();
	ASSERT_TRUE(ec);
	// The fresh controller has its burst flag clear, so this succeeds without sending a command.
	ASSERT_EQ(ec_burst_disable(), 0);
	EXPECT_TRUE(fake.commands.empty());
	ASSERT_EQ(ec_burst_enable(), 0);
	ASSERT_EQ(ec_burst_disable(), 0);
	EXPECT_EQ(fake.commands, (std::vector<u8>{ACPI_EC_BURST_ENABLE, ACPI_EC_BURST_DISABLE}));
	tear_down(ec);
}

TEST(ec, queries_reach_the_newest_handler_or_the_method)
{
	struct acpi_ec *ec = set_up();
	ASSERT_TRUE(ec);
	clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
	// Static, so the lambda needs no capture and can convert to the plain function pointer the
	// driver takes. It therefore outlives the test body and is cleared by hand.
	static std::vector<int> called;
	called.clear();
	auto h1 = [](void *d) { return called.push_back((int)(long)d), 0; };
	ASSERT_EQ(acpi_ec_add_query_handler(ec, 0x55, nullptr, h1, (void *)1), 0);
	ASSERT_EQ(acpi_ec_add_query_handler(ec, 0x55, nullptr, h1, (void *)2), 0);

	struct row {
		u8 query;
		std::vector<int> called;
		// 0x55 has two handlers and the one added last gets the call; 0x12 runs the firmware's
		// _Q12. Neither 0x00 nor 0x77 reaches anything.
		u64 qhit;
	} rows[] = {{0x55, {2}, 0}, {0x00, {}, 0}, {0x12, {}, 0x12}, {0x77, {}, 0}};
	for (const row &r : rows) {
		called.clear();
		// Without this reset, the 0x12 stored by the third row would still be there when 0x77 is
		// checked.
		ASSERT_EQ(acpi_evaluate_object(nullptr, "\\CLRQ", nullptr, nullptr), AE_OK);
		fake.query = r.query;
		fake.status |= ACPI_EC_FLAG_SCI;
		acpi_ec_gpe_handler(ec);
		// One query at a time: a second event before it ran queues nothing.
		acpi_ec_gpe_handler(ec);
		ASSERT_EQ(deferred.size(), 1u) << (int)r.query;
		// The list is copied and emptied before running, since a query that queues more work would
		// otherwise grow the vector during the loop.
		auto run = deferred;
		deferred.clear();
		for (auto &f : run)
			f();
		EXPECT_EQ(called, r.called) << (int)r.query;
		u64 qhit = 99;
		ASSERT_EQ(acpi_evaluate_integer(nullptr, "\\QHIT", nullptr, &qhit), AE_OK);
		EXPECT_EQ(qhit, r.qhit) << (int)r.query;
	}

	acpi_ec_remove_query_handler(ec, 0x12);
	std::vector<int> left;
	struct acpi_ec_query_handler *h;
	list_for_each_entry(h, &ec->list, node) left.push_back(h->query_bit);
	// Added handlers sit ahead of the firmware's, which is how the newest one is found first.
	EXPECT_EQ(left, (std::vector<int>{0x55, 0x55, 0x34}));
	acpi_ec_remove_query_handler(ec, 0x55);
	tear_down(ec);
}
