// The embedded controller: byte transactions over its command/status and
// data ports, driven by its GPE and falling back to polling when the GPE
// stays silent or storms; the EmbeddedControl space of the firmware's AML,
// and its queries dispatched to _Qxx methods or registered handlers.
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/acpi_ec.h>
#include <quarn/bitops.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>

// The limit for each single wait in milliseconds, then the polling step and the global lock limit,
// both in microseconds. One transaction can go through several such waits in turn.
#define ACPI_EC_DELAY_MS 500
#define ACPI_EC_UDELAY 100
#define ACPI_EC_UDELAY_GLK 1000

// The exported ec_ functions work on first_ec and return -ENODEV while it is null.
struct acpi_ec *first_ec, *boot_ec;

namespace {

u8 read_status(struct acpi_ec *ec)
{
	u32 v = 0;
	acpi_os_read_port(ec->command_addr, &v, 8);
	return (u8)v;
}

u8 read_data(struct acpi_ec *ec)
{
	u32 v = 0;
	acpi_os_read_port(ec->data_addr, &v, 8);
	return (u8)v;
}

void write_data(struct acpi_ec *ec, u8 v) { acpi_os_write_port(ec->data_addr, v, 8); }
void write_cmd(struct acpi_ec *ec, u8 v) { acpi_os_write_port(ec->command_addr, v, 8); }

// Called with curr_lock held; irq says whether an interrupt brought the status.
void advance_transaction(struct acpi_ec *ec, u8 status, bool irq)
{
	// Moves the current transaction on by at most one byte. First the wdata bytes go out, each
	// when IBF is clear; then the rdata bytes come in, each when OBF is set. Reading address 0x2A
	// takes two steps: 0x2A is written, then the reply is read and done is set.
	struct transaction *t = ec->curr;
	if (!t)
		return;
	if (t->wlen > t->wi) {
		if (!(status & ACPI_EC_FLAG_IBF)) {
			write_data(ec, t->wdata[t->wi++]);
			return;
		}
	} else if (t->rlen > t->ri) {
		if (status & ACPI_EC_FLAG_OBF) {
			t->rdata[t->ri++] = read_data(ec);
			if (t->rlen == t->ri)
				t->done = true;
			return;
		}
	} else if (!(status & ACPI_EC_FLAG_IBF)) {
		// Reached when nothing is left to send or receive, as after the two bytes of a write: IBF
		// clear means the EC has taken the last one.
		t->done = true;
		return;
	}
	if (irq)
		++t->irq_count;
}

// No current transaction also counts as done, which lets the GPE handler wake a waiter in
// ec_wait_ibf0. Takes curr_lock itself, so the caller must not hold it.
bool ec_transaction_done(struct acpi_ec *ec)
{
	irqsave_guard g(ec->curr_lock);
	return !ec->curr || ec->curr->done;
}

// Resets the progress and sends the command byte in one locked section, so the GPE handler cannot
// send data ahead of the command. It can be called again to restart the same transaction from its
// first byte.
void start_transaction(struct acpi_ec *ec)
{
	irqsave_guard g(ec->curr_lock);
	struct transaction *t = ec->curr;
	t->irq_count = t->wi = t->ri = 0;
	t->done = false;
	write_cmd(ec, t->command);
	// The query now under way answers the pending event, so from here a new SCI status may queue
	// another one.
	if (t->command == ACPI_EC_COMMAND_QUERY)
		clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
}

void acpi_ec_gpe_query(void *data);

// Queues a query when the EC reports an event. The pending bit lets one query be queued at a time,
// however many interrupts arrive before it runs. The work is deferred because a query sleeps and
// this may be called from the GPE handler.
acpi_status ec_check_sci(struct acpi_ec *ec, u8 status)
{
	if ((status & ACPI_EC_FLAG_SCI) && !test_and_set_bit(EC_FLAGS_QUERY_PENDING, &ec->flags))
		return acpi_os_execute(5, acpi_ec_gpe_query, ec);
	return AE_OK;
}

// Waits until the EC has taken the previous byte, for 500 ms at most. In GPE mode one wait may
// last the full time; otherwise the status is read again about every millisecond.
int ec_wait_ibf0(struct acpi_ec *ec)
{
	unsigned long delay = jiffies + msecs_to_jiffies(ACPI_EC_DELAY_MS);
	// The interrupt-driven wait is long: a GPE wakes it early.
	unsigned long tmo = msecs_to_jiffies(test_bit(EC_FLAGS_GPE_MODE, &ec->flags) ? ACPI_EC_DELAY_MS : 1);
	while (time_before(jiffies, delay)) {
		if (wait_event_timeout(ec->wait, !(read_status(ec) & ACPI_EC_FLAG_IBF), tmo))
			return 0;
	}
	return -ETIME;
}

int ec_poll(struct acpi_ec *ec)
{
	// Gives the EC time to react to the last byte before its status is read.
	udelay(ACPI_EC_UDELAY);
	unsigned long delay = jiffies + msecs_to_jiffies(ACPI_EC_DELAY_MS);
	while (time_before(jiffies, delay)) {
		{
			// The inner block drops curr_lock before ec_transaction_done takes it again.
			irqsave_guard g(ec->curr_lock);
			advance_transaction(ec, read_status(ec), false);
		}
		udelay(ACPI_EC_UDELAY);
		if (ec_transaction_done(ec))
			return 0;
	}
	return -ETIME;
}

// Returns true with a null lock when there is no FACS and so nothing to share with the firmware.
// Otherwise it tries at waited = 0, 100, up to 1000, eleven times over about 1.1 ms, and returns
// false if the lock stays taken.
bool global_lock_take(unsigned int **lock)
{
	*lock = nullptr;
	struct acpi_table_header *facs = acpi_get_table("FACS", 1);
	if (!facs)
		return true;
	// The global lock is the 32-bit word at offset 16 of the FACS.
	auto *word = (unsigned int *)((u8 *)facs + 16);
	for (int waited = 0; waited <= ACPI_EC_UDELAY_GLK; waited += ACPI_EC_UDELAY) {
		if (acpi_global_lock_acquire(word)) {
			*lock = word;
			return true;
		}
		udelay(ACPI_EC_UDELAY);
	}
	return false;
}

int transaction_on(struct acpi_ec *ec, u8 command, const u8 *wdata, unsigned wlen, u8 *rdata, unsigned rlen,
		   int force_poll)
{
	// The lengths are stored as u8: 256 would turn into 0 and the data would be skipped.
	if (wlen > 0xff || rlen > 0xff)
		return -EINVAL;
	struct transaction t = {};
	t.wdata = wdata;
	t.rdata = rdata;
	t.command = command;
	t.wlen = (u8)wlen;
	t.rlen = (u8)rlen;
	return acpi_ec_transaction(ec, &t, force_poll);
}

int acpi_ec_read(struct acpi_ec *ec, u8 address, u8 *data)
{
	return transaction_on(ec, ACPI_EC_COMMAND_READ, &address, 1, data, 1, 0);
}

int acpi_ec_write(struct acpi_ec *ec, u8 address, u8 data)
{
	u8 wdata[2] = {address, data};
	return transaction_on(ec, ACPI_EC_COMMAND_WRITE, wdata, 2, nullptr, 0, 0);
}

int acpi_ec_burst_enable(struct acpi_ec *ec)
{
	// The EC answers burst enable with one byte, which has to be read to complete the transaction;
	// its value is not used.
	u8 d;
	return transaction_on(ec, ACPI_EC_BURST_ENABLE, nullptr, 0, &d, 1, 0);
}

int acpi_ec_burst_disable(struct acpi_ec *ec)
{
	// The EC can leave burst mode on its own, and then no command is needed.
	if (!(read_status(ec) & ACPI_EC_FLAG_BURST))
		return 0;
	return transaction_on(ec, ACPI_EC_BURST_DISABLE, nullptr, 0, nullptr, 0, 0);
}

// Deferred work from ec_check_sci: asks the EC which event occurred and runs the matching handler.
// The value 0 means no event. The transaction has to finish before ec->lock is taken below, since
// it takes the same mutex.
void acpi_ec_gpe_query(void *data)
{
	auto *ec = (struct acpi_ec *)data;
	u8 value = 0;
	if (!ec || transaction_on(ec, ACPI_EC_COMMAND_QUERY, nullptr, 0, &value, 1, 0) || !value)
		return;
	struct acpi_ec_query_handler copy;
	bool found = false;
	{
		mutex_guard g(ec->lock);
		struct acpi_ec_query_handler *h;
		list_for_each_entry(h, &ec->list, node) {
			if (h->query_bit == value) {
				copy = *h;
				found = true;
				break;
			}
		}
	}
	// Called on a copy outside the mutex: the handler may run transactions.
	if (!found)
		return;
	// A registered function has precedence over an AML method.
	if (copy.func)
		copy.func(copy.data);
	else if (copy.handle)
		acpi_evaluate_object(copy.handle, nullptr, nullptr, nullptr);
}

// Takes the ports by their order in _CRS: the first I/O range is the data port, the second the
// command port, and a third ends the walk. Other resource types are skipped. Zero marks a port as
// not yet set.
acpi_status ec_parse_io_ports(struct acpi_resource *res, void *context)
{
	auto *ec = (struct acpi_ec *)context;
	if (res->type != ACPI_RESOURCE_TYPE_IO)
		return AE_OK;
	if (!ec->data_addr)
		ec->data_addr = res->data.io.minimum;
	else if (!ec->command_addr)
		ec->command_addr = res->data.io.minimum;
	else
		return AE_CTRL_TERMINATE;
	return AE_OK;
}

int hex_digit(char c)
{
	return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Registers methods named _Q and two hex digits under that number: _Q1F gives 1 * 16 + 15 = 31.
// Other names are passed over, and AE_OK keeps the walk going.
acpi_status register_query_method(acpi_handle handle, u32, void *context, void **)
{
	char nm[5];
	acpi_get_segment(handle, nm);
	int hi = hex_digit(nm[2]), lo = hex_digit(nm[3]);
	if (nm[0] == '_' && nm[1] == 'Q' && hi >= 0 && lo >= 0)
		(void)acpi_ec_add_query_handler((struct acpi_ec *)context, (u8)(hi * 16 + lo), handle, nullptr, nullptr);
	return AE_OK;
}

} // namespace

// Returns a zeroed controller with its locks and lists ready, or null without memory. Ports, GPE
// and handle are filled in by ec_parse_device.
extern "C" struct acpi_ec *make_acpi_ec(void)
{
	auto *ec = (struct acpi_ec *)kzalloc(sizeof(struct acpi_ec), GFP_KERNEL);
	if (!ec)
		return nullptr;
	// Starts with a query marked as pending, so ec_check_sci queues none until the bit is cleared.
	ec->flags = 1ul << EC_FLAGS_QUERY_PENDING;
	mutex_init(&ec->lock);
	init_waitqueue_head(&ec->wait);
	INIT_LIST_HEAD(&ec->list);
	irq_spin_lock_init(&ec->curr_lock);
	return ec;
}

// Runs one whole transaction, under ec->lock and, if the firmware asks for it, the global lock. It
// waits for the input buffer, sends the command, then lets the GPE handler drive the bytes, with
// ec_poll finishing what interrupts did not. It sleeps, so it needs process context. Returns 0,
// -EINVAL for missing buffers, -ENODEV without the global lock, or -ETIME.
extern "C" int acpi_ec_transaction(struct acpi_ec *ec, struct transaction *t, int force_poll)
{
	if (!ec || !t || (t->wlen && !t->wdata) || (t->rlen && !t->rdata))
		return -EINVAL;
	// A failed transaction leaves zeros in the bytes not received instead of old contents.
	if (t->rdata)
		memset(t->rdata, 0, t->rlen);
	mutex_guard g(ec->lock);
	unsigned int *glk = nullptr;
	if (ec->global_lock && !global_lock_take(&glk))
		return -ENODEV;
	int status = ec_wait_ibf0(ec);
	if (status) {
		printk(KERN_ERR "ACPI: EC: input buffer is not empty, aborting transaction\n");
		goto end;
	}
	// After a storm each transaction runs with the GPE disabled and is polled; the GPE is enabled
	// again at the end so that events still arrive in between.
	if (test_bit(EC_FLAGS_GPE_STORM, &ec->flags)) {
		clear_bit(EC_FLAGS_GPE_MODE, &ec->flags);
		acpi_disable_gpe(nullptr, (u32)ec->gpe, ACPI_NOT_ISR);
	}
	{
		irqsave_guard lg(ec->curr_lock);
		// Must be set before start_transaction, which takes the command from ec->curr.
		ec->curr = t;
	}
	start_transaction(ec);
	if (!force_poll && test_bit(EC_FLAGS_GPE_MODE, &ec->flags)) {
		unsigned long tmo = msecs_to_jiffies(ACPI_EC_DELAY_MS);
		wait_event_timeout(ec->wait, ec_transaction_done(ec), tmo);
		// Interrupts came but did not finish it: the EC may have lost a step.
		if (!ec_transaction_done(ec) && t->irq_count && !(read_status(ec) & ACPI_EC_FLAG_IBF)) {
			start_transaction(ec);
			wait_event_timeout(ec->wait, ec_transaction_done(ec), tmo);
		}
		if (!ec_transaction_done(ec)) {
			if (printk_ratelimit())
				printk(KERN_INFO "ACPI: EC: missing confirmations, switch off interrupt mode.\n");
			// NO_GPE is set before GPE_MODE is cleared: the handler turns GPE mode back on when it
			// finds both bits clear.
			set_bit(EC_FLAGS_NO_GPE, &ec->flags);
			clear_bit(EC_FLAGS_GPE_MODE, &ec->flags);
		}
	}
	if (!ec_transaction_done(ec))
		status = ec_poll(ec);
	{
		irqsave_guard lg(ec->curr_lock);
		// Cleared under curr_lock because t usually lives on the caller's stack; the GPE handler
		// must not reach it after the return.
		ec->curr = nullptr;
	}
	if (test_bit(EC_FLAGS_GPE_STORM, &ec->flags)) {
		// With the GPE off, an event may have been raised unnoticed, so the status is checked by
		// hand before it is enabled again.
		ec_check_sci(ec, read_status(ec));
		acpi_enable_gpe(nullptr, (u32)ec->gpe, ACPI_NOT_ISR);
	} else if (test_bit(EC_FLAGS_GPE_MODE, &ec->flags) && t->irq_count > ACPI_EC_STORM_THRESHOLD) {
		printk(KERN_INFO "ACPI: EC: GPE storm detected, transactions will use polling mode\n");
		// irq_count holds the interrupts that moved nothing forward. Too many of them in one
		// transaction switch the following ones to polling.
		set_bit(EC_FLAGS_GPE_STORM, &ec->flags);
	}
end:
	if (glk && acpi_global_lock_release(glk)) {
		// The firmware waits for the lock: nothing of ours signals it yet.
	}
	return status;
}

// Advances the transaction with the status just read, wakes the waiter once it is done and the
// input buffer is empty, and queues a query if the EC signals an event.
extern "C" u32 acpi_ec_gpe_handler(void *data)
{
	auto *ec = (struct acpi_ec *)data;
	u8 status = read_status(ec);
	if (test_bit(EC_FLAGS_GPE_MODE, &ec->flags)) {
		{
			irqsave_guard g(ec->curr_lock);
			advance_transaction(ec, status, true);
		}
		if (ec_transaction_done(ec) && !(status & ACPI_EC_FLAG_IBF))
			wake_up(&ec->wait);
	}
	ec_check_sci(ec, status);
	if (!test_bit(EC_FLAGS_GPE_MODE, &ec->flags) && !test_bit(EC_FLAGS_NO_GPE, &ec->flags)) {
		// An interrupt while polling: the GPE works after all.
		if (!test_bit(EC_FLAGS_GPE_STORM, &ec->flags) && printk_ratelimit())
			printk(KERN_INFO "ACPI: EC: non-query interrupt received, switching to interrupt mode\n");
		set_bit(EC_FLAGS_GPE_MODE, &ec->flags);
	}
	return ACPI_INTERRUPT_HANDLED;
}

extern "C" acpi_status acpi_ec_space_handler(u32 function, u64 address, u32 bits, u64 *value,
					     void *handler_context, void *)
{
	// Splits an AML access into single bytes, lowest address first and least significant byte
	// first: a 16-bit read at 0x10 that finds 0x34 and then 0x12 gives 0x1234. For the range
	// check, 32 bits at 0xfe would end at 0x101 and are refused. A width of 0 is handled as one
	// byte.
	auto *ec = (struct acpi_ec *)handler_context;
	// Every byte of the access must lie in the EC's 256, not only the first.
	u32 nbytes = bits ? (bits + 7) / 8 : 1;
	if (address > 0xff || address + nbytes - 1 > 0xff || !value || !ec ||
	    (function != ACPI_READ && function != ACPI_WRITE) || (acpi_strict && bits != 8) || bits > 64)
		return AE_BAD_PARAMETER;
	(void)acpi_ec_burst_enable(ec);
	int result;
	// Starts at 0, so *value is defined even if the read delivers nothing.
	u8 byte = 0;
	if (function == ACPI_READ) {
		result = acpi_ec_read(ec, (u8)address, &byte);
		*value = byte;
	} else {
		result = acpi_ec_write(ec, (u8)address, (u8)*value);
	}
	for (u32 i = 8; i < bits; i += 8) {
		++address;
		if (function == ACPI_READ) {
			result = acpi_ec_read(ec, (u8)address, &byte);
			*value |= (u64)byte << i;
		} else {
			result = acpi_ec_write(ec, (u8)address, (u8)(*value >> i));
		}
	}
	(void)acpi_ec_burst_disable(ec);
	switch (result) {
	case -EINVAL: return AE_BAD_PARAMETER;
	case -ENODEV: return AE_NOT_FOUND;
	case -ETIME: return AE_TIME;
	default: return AE_OK;
	}
}

extern "C" int acpi_ec_add_query_handler(struct acpi_ec *ec, u8 query_bit, acpi_handle handle,
					 acpi_ec_query_func func, void *data)
{
	// Allocated and filled before the mutex is taken, so the list holds complete entries.
	auto *h = (struct acpi_ec_query_handler *)kzalloc(sizeof(struct acpi_ec_query_handler), GFP_KERNEL);
	if (!h)
		return -ENOMEM;
	h->query_bit = query_bit;
	h->handle = handle;
	h->func = func;
	h->data = data;
	mutex_guard g(ec->lock);
	// Added at the head: of two handlers with the same number, the later one is found first.
	list_add(&h->node, &ec->list);
	return 0;
}

// Removes all handlers with this number, duplicates included.
extern "C" void acpi_ec_remove_query_handler(struct acpi_ec *ec, u8 query_bit)
{
	mutex_guard g(ec->lock);
	struct acpi_ec_query_handler *h, *tmp;
	list_for_each_entry_safe(h, tmp, &ec->list, node) {
		if (h->query_bit == query_bit) {
			list_del(&h->node);
			kfree(h);
		}
	}
}

extern "C" int ec_read(u8 addr, u8 *val)
{
	if (!first_ec)
		return -ENODEV;
	u8 v;
	int err = acpi_ec_read(first_ec, addr, &v);
	// The caller's byte is left untouched on failure.
	if (!err)
		*val = v;
	return err;
}
EXPORT_SYMBOL(ec_read);

extern "C" int ec_write(u8 addr, u8 val)
{
	if (!first_ec)
		return -ENODEV;
	return acpi_ec_write(first_ec, addr, val);
}
EXPORT_SYMBOL(ec_write);

extern "C" int ec_transaction(u8 command, const u8 *wdata, unsigned wdata_len, u8 *rdata, unsigned rdata_len,
			      int force_poll)
{
	if (!first_ec)
		return -ENODEV;
	return transaction_on(first_ec, command, wdata, wdata_len, rdata, rdata_len, force_poll);
}
EXPORT_SYMBOL(ec_transaction);

extern "C" int ec_burst_enable(void) { return first_ec ? acpi_ec_burst_enable(first_ec) : -ENODEV; }
EXPORT_SYMBOL(ec_burst_enable);
extern "C" int ec_burst_disable(void) { return first_ec ? acpi_ec_burst_disable(first_ec) : -ENODEV; }
EXPORT_SYMBOL(ec_burst_disable);

// Fills in ports, GPE number and handle from the firmware's description. _CRS and an integer _GPE
// are required; without _GLK the global lock is not used.
extern "C" acpi_status ec_parse_device(acpi_handle handle, struct acpi_ec *ec)
{
	acpi_status s = acpi_walk_resources(handle, "_CRS", ec_parse_io_ports, ec);
	if (ACPI_FAILURE(s))
		return s;
	u64 v;
	s = acpi_evaluate_integer(handle, "_GPE", nullptr, &v);
	if (ACPI_FAILURE(s))
		return s;
	ec->gpe = (unsigned long)v;
	ec->global_lock = acpi_evaluate_integer(handle, "_GLK", nullptr, &v) == AE_OK ? (unsigned long)v : 0;
	ec->handle = handle;
	return AE_OK;
}

extern "C" int acpi_ec_register_query_methods(struct acpi_ec *ec)
{
	// Depth 1 covers the methods directly below the EC and not those of its child devices.
	return acpi_walk_namespace(ACPI_TYPE_METHOD, ec->handle, 1, register_query_method, ec, nullptr) == AE_OK
		       ? 0
		       : -ENODEV;
}

// Connects the GPE and then the EmbeddedControl space. The flag makes a second call return 0
// without installing twice, and if the space handler is refused the GPE handler is taken out
// again.
extern "C" int ec_install_handlers(struct acpi_ec *ec)
{
	if (test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags))
		return 0;
	if (ACPI_FAILURE(acpi_install_gpe_handler(nullptr, (u32)ec->gpe, ACPI_GPE_EDGE_TRIGGERED, acpi_ec_gpe_handler,
						  ec)))
		return -ENODEV;
	acpi_set_gpe_type(nullptr, (u32)ec->gpe, ACPI_GPE_TYPE_RUNTIME);
	acpi_enable_gpe(nullptr, (u32)ec->gpe, ACPI_NOT_ISR);
	if (ACPI_FAILURE(acpi_install_address_space_handler(ec->handle, ACPI_ADR_SPACE_EC, acpi_ec_space_handler, ec))) {
		acpi_remove_gpe_handler(nullptr, (u32)ec->gpe, acpi_ec_gpe_handler);
		return -ENODEV;
	}
	set_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags);
	return 0;
}

// Both removals are tried even if the first fails, and the flag is cleared in either case, so
// ec_install_handlers can run again.
extern "C" void ec_remove_handlers(struct acpi_ec *ec)
{
	if (ACPI_FAILURE(acpi_remove_address_space_handler(ec->handle, ACPI_ADR_SPACE_EC, acpi_ec_space_handler)))
		printk(KERN_ERR "ACPI: EC: failed to remove space handler\n");
	if (ACPI_FAILURE(acpi_remove_gpe_handler(nullptr, (u32)ec->gpe, acpi_ec_gpe_handler)))
		printk(KERN_ERR "ACPI: EC: failed to remove gpe handler\n");
	clear_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags);
}

extern "C" int acpi_ec_stop(struct acpi_device *device, int type)
{
	if (!device || !device->driver_data)
		return -EINVAL;
	ec_remove_handlers((struct acpi_ec *)device->driver_data);
	return 0;
}

// Over a sleep the EC is polled: its GPE may not survive it.
extern "C" int acpi_ec_suspend(struct acpi_device *device, pm_message_t state)
{
	auto *ec = (struct acpi_ec *)device->driver_data;
	if (!ec)
		return 0;
	// Set first, so that an interrupt arriving before the GPE is disabled cannot bring GPE mode
	// back.
	set_bit(EC_FLAGS_NO_GPE, &ec->flags);
	clear_bit(EC_FLAGS_GPE_MODE, &ec->flags);
	acpi_disable_gpe(nullptr, (u32)ec->gpe, ACPI_NOT_ISR);
	return 0;
}

extern "C" int acpi_ec_resume(struct acpi_device *device)
{
	auto *ec = (struct acpi_ec *)device->driver_data;
	if (!ec)
		return 0;
	// GPE mode is not set here: transactions are polled until the first interrupt arrives and
	// acpi_ec_gpe_handler switches over.
	clear_bit(EC_FLAGS_NO_GPE, &ec->flags);
	acpi_enable_gpe(nullptr, (u32)ec->gpe, ACPI_NOT_ISR);
	return 0;
}

extern "C" int acpi_ec_info(struct acpi_ec *ec, char *buf, int size)
{
	if (!ec)
		return 0;
	// The command port is printed before the data port, the reverse of their order in _CRS.
	return snprintf(buf, size, "gpe:\t\t\t0x%02x\nports:\t\t\t0x%02x, 0x%02x\nuse global lock:\t%s\n", (unsigned)ec->gpe,
			(unsigned)ec->command_addr, (unsigned)ec->data_addr, ec->global_lock ? "yes" : "no");
}
