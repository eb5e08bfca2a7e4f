// The 8259A pair against fake controllers: the programming sequence, the
// acknowledgement of each controller's lines, spurious interrupts, the two
// end-of-interrupt modes, shutdown, suspend and resume.
#include <quarn/irq.h>
#include <quarn/atomic.h>
#include <quarn/kernel.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

extern "C" atomic_t irq_err_count;
constinit atomic_t irq_err_count = ATOMIC_INIT(0);

namespace {

// A controller answers command-port reads with the register the last
// register-select word chose, and mask-port reads with the mask.
struct fake_pic {
	// Bit n is the controller's own input n, so IRQ 12 is bit 4 of the second controller.
	u8 imr = 0xff, irr = 0, isr = 0;
	bool read_isr = false;
};

struct port_access {
	char dir; // 'r' or 'w'
	u16 port;
	u8 value;
	bool operator==(const port_access &o) const { return dir == o.dir && port == o.port && value == o.value; }
};

struct fake_hw {
	fake_pic pic[2];
	u8 elcr[2] = {0, 0};
	std::vector<port_access> log;
	std::vector<unsigned long> delays;
} hw;

// Ports outside the pair give nullptr: writes to them are logged and otherwise ignored, and reads
// return 0.
fake_pic *pic_of(u16 port)
{
	switch (port) {
	case PIC_MASTER_CMD:
	case PIC_MASTER_IMR:
		return &hw.pic[0];
	case PIC_SLAVE_CMD:
	case PIC_SLAVE_IMR:
		return &hw.pic[1];
	}
	return nullptr;
}

// Sequences are compared as text so that a failure prints both in full; a write of 0xff to port
// 0x21 becomes " w021:ff".
std::string show(const std::vector<port_access> &v)
{
	std::string s;
	char buf[32];
	for (auto &a : v) {
		snprintf(buf, sizeof(buf), " %c%03x:%02x", a.dir, a.port, a.value);
		s += buf;
	}
	return s;
}

// Fresh controllers and state, as after power-on with every line masked.
void reset(unsigned int mask = 0xffff)
{
	// Replacing the whole struct also empties the port log, the delays and the trigger registers.
	// The end-of-interrupt mode chosen by the last init_8259A() is not reset, so a test that
	// depends on it calls init itself.
	hw = fake_hw{};
	cached_irq_mask = mask;
	atomic_set(&irq_err_count, 0);
	host_log.clear();
}

} // namespace

extern "C" void host_outb(u8 v, u16 port)
{
	// Logged before the port is decoded, so a write to an unexpected port also shows up in the
	// comparison.
	hw.log.push_back({'w', port, v});
	if (port == PIC_ELCR1 || port == PIC_ELCR2) {
		hw.elcr[port - PIC_ELCR1] = v;
		return;
	}
	fake_pic *p = pic_of(port);
	if (!p)
		return;
	// Odd ports are the mask ports. Initialization words sent there land in imr too, which does no
	// harm because the sequence ends by writing the real masks. On the command port only 0x0a and
	// 0x0b change state; end-of-interrupt commands are merely logged.
	if (port & 1)
		p->imr = v;
	else if (v == 0x0a || v == 0x0b)
		p->read_isr = v == 0x0b;
}

extern "C" u8 host_inb(u16 port)
{
	u8 v = 0;
	if (port == PIC_ELCR1 || port == PIC_ELCR2)
		v = hw.elcr[port - PIC_ELCR1];
	else if (fake_pic *p = pic_of(port))
		v = (port & 1) ? p->imr : (p->read_isr ? p->isr : p->irr);
	hw.log.push_back({'r', port, v});
	return v;
}

extern "C" void __udelay(unsigned long usecs) { hw.delays.push_back(usecs); }

namespace {

using acc = std::vector<port_access>;

TEST(i8259, init_programs_both_controllers_then_restores_the_masks)
{
	for (int auto_eoi : {0, 1}) {
		// The low byte, 0xfb, goes to the master and the high byte, 0xfe, to the slave as the last
		// two writes.
		reset(0xfefb); // IRQ 0 and the cascade unmasked, IRQ 8 unmasked
		init_8259A(auto_eoi);
		// After 0x11 each controller takes its vector base, its cascade wiring and its mode. The
		// wiring differs in form: the master gets a bit mask (0x04 is input 2), the slave the
		// input's number (0x02). Automatic end-of-interrupt adds bit 1 to the master's mode word
		// only.
		acc want = {{'w', 0x21, 0xff}, {'w', 0xa1, 0xff}, {'w', 0x20, 0x11}, {'w', 0x21, 0x30},
			    {'w', 0x21, 0x04}, {'w', 0x21, (u8)(auto_eoi ? 0x03 : 0x01)},
			    {'w', 0xa0, 0x11}, {'w', 0xa1, 0x38}, {'w', 0xa1, 0x02}, {'w', 0xa1, 0x01},
			    {'w', 0x21, 0xfb}, {'w', 0xa1, 0xfe}};
		EXPECT_EQ(show(hw.log), show(want)) << "auto_eoi " << auto_eoi;
		// Eight short delays match the eight initialization words, with the long one last. Delays
		// are kept apart from the port log, so their position among the writes is not checked.
		EXPECT_EQ(hw.delays, (std::vector<unsigned long>{2, 2, 2, 2, 2, 2, 2, 2, 100}));
		EXPECT_EQ(i8259A_auto_eoi, auto_eoi);
		EXPECT_EQ(cached_irq_mask, 0xfefbu);
	}
}

TEST(i8259, mask_and_ack_of_each_controller)
{
	// A specific end-of-interrupt is 0x60 plus the controller's input. IRQ 10 is slave input 2, so
	// both controllers happen to get 0x62; IRQ 15 tells them apart, with 0x67 for the slave and
	// 0x62 for the master's cascade.
	struct {
		const char *name;
		unsigned int irq;
		acc writes;
		unsigned int mask_after;
	} rows[] = {
		{"IRQ 3 on the master", 3, {{'r', 0x21, 0x00}, {'w', 0x21, 0x08}, {'w', 0x20, 0x63}}, 0x0008},
		{"IRQ 0 on the master", 0, {{'r', 0x21, 0x00}, {'w', 0x21, 0x01}, {'w', 0x20, 0x60}}, 0x0001},
		// The slave gets its own end-of-interrupt, the master one for the
		// cascade input.
		{"IRQ 10 on the slave", 10,
		 {{'r', 0xa1, 0x00}, {'w', 0xa1, 0x04}, {'w', 0xa0, 0x62}, {'w', 0x20, 0x62}}, 0x0400},
		{"IRQ 15 on the slave", 15,
		 {{'r', 0xa1, 0x00}, {'w', 0xa1, 0x80}, {'w', 0xa0, 0x67}, {'w', 0x20, 0x62}}, 0x8000},
	};
	for (auto &r : rows) {
		reset(0);
		// Brings the fake masks in line with the cached mask of 0; reset() leaves them at 0xff,
		// which the logged mask read would show.
		hw.pic[0].imr = hw.pic[1].imr = 0;
		mask_and_ack_8259A(r.irq);
		EXPECT_EQ(show(hw.log), show(r.writes)) << r.name;
		EXPECT_EQ(cached_irq_mask, r.mask_after) << r.name;
		EXPECT_EQ(atomic_read(&irq_err_count), 0) << r.name;
		EXPECT_EQ(host_log, "") << r.name;
	}
}

TEST(i8259, spurious_irq7_is_counted_each_time_and_reported_once)
{
	// An interrupt on a line the cached mask already has masked is what makes the driver look at
	// the in-service register.
	reset(0x0080);
	hw.pic[0].imr = 0x80;
	mask_and_ack_8259A(7);
	// 0x0b selects the in-service register, which reads 0, and 0x0a selects the request register
	// again. The line is then masked and acknowledged like a real one, with 0x67 for input 7.
	acc want = {{'w', 0x20, 0x0b}, {'r', 0x20, 0x00}, {'w', 0x20, 0x0a},
		    {'r', 0x21, 0x80}, {'w', 0x21, 0x80}, {'w', 0x20, 0x67}};
	EXPECT_EQ(show(hw.log), show(want));
	EXPECT_EQ(host_log, "<7>spurious 8259A interrupt: IRQ7.\n");
	EXPECT_EQ(atomic_read(&irq_err_count), 1);
	EXPECT_EQ(cached_irq_mask, 0x0080u) << "the line stays masked, nothing else changes";
	EXPECT_FALSE(hw.pic[0].read_isr) << "the command port selects the request register again";

	host_log.clear();
	mask_and_ack_8259A(7);
	EXPECT_EQ(host_log, "") << "a second spurious IRQ 7 prints nothing";
	EXPECT_EQ(atomic_read(&irq_err_count), 2);
	EXPECT_EQ(cached_irq_mask, 0x0080u);
}

TEST(i8259, masked_line_in_service_is_a_real_interrupt)
{
	struct {
		const char *name;
		unsigned int irq;
		u8 master_isr, slave_isr;
		int errors;
	} rows[] = {
		{"IRQ 5 in service on the master", 5, 0x20, 0, 0},
		{"IRQ 12 in service on the slave", 12, 0, 0x10, 0},
		{"IRQ 12 with only the master's bit 4 set is spurious", 12, 0x10, 0, 1},
	};
	for (auto &r : rows) {
		reset(1u << r.irq);
		hw.pic[0].isr = r.master_isr;
		hw.pic[1].isr = r.slave_isr;
		mask_and_ack_8259A(r.irq);
		EXPECT_EQ(atomic_read(&irq_err_count), r.errors) << r.name;
		EXPECT_EQ(host_log.empty(), r.errors == 0) << r.name << ": " << host_log;
		EXPECT_EQ(cached_irq_mask, 1u << r.irq) << r.name;
	}
}

TEST(i8259, end_of_interrupt_mode_follows_the_last_init)
{
	reset(0);
	init_8259A(1);
	ASSERT_EQ(i8259A_chip.mask_ack, disable_8259A_irq);
	hw.log.clear();
	i8259A_chip.mask_ack(4);
	EXPECT_EQ(show(hw.log), show(acc{{'w', 0x21, 0x10}})) << "automatic mode only masks";

	// The mask from IRQ 4 survives this init, which writes it back to the port. Hence the read of
	// 0x10 below, and 0x10 | 0x20 = 0x30 once IRQ 5 is masked as well.
	init_8259A(0);
	ASSERT_EQ(i8259A_chip.mask_ack, mask_and_ack_8259A);
	hw.log.clear();
	i8259A_chip.mask_ack(5);
	EXPECT_EQ(show(hw.log), show(acc{{'r', 0x21, 0x10}, {'w', 0x21, 0x30}, {'w', 0x20, 0x65}}))
		<< "specific end-of-interrupts again";
}

TEST(i8259, enable_after_shutdown_writes_only_that_controllers_byte)
{
	reset(0xfffb);
	i8259A_shutdown(nullptr);
	EXPECT_EQ(cached_irq_mask, 0xfffbu) << "shutdown leaves the cached masks";
	EXPECT_EQ(hw.pic[0].imr, 0xff);
	EXPECT_EQ(hw.pic[1].imr, 0xff);
	hw.log.clear();
	// Built from the cached byte and not from the port's 0xff: 0xfb with bit 3 cleared is 0xf3.
	enable_8259A_irq(3);
	EXPECT_EQ(show(hw.log), show(acc{{'w', 0x21, 0xf3}}));
	EXPECT_EQ(hw.pic[1].imr, 0xff) << "the slave stays fully masked";
	// IRQ 9 is already masked in the cache, so the slave's byte remains 0xff.
	disable_8259A_irq(9);
	EXPECT_EQ(hw.pic[1].imr, 0xff);
	EXPECT_EQ(cached_irq_mask, 0xfff3u);
}

TEST(i8259, suspend_keeps_the_always_edge_lines_edge)
{
	// IRQs 0-2 are bits 0-2 of the first register, IRQs 8 and 13 bits 0 and 5 of the second.
	// Clearing them turns 0xff into 0xf8 and 0xde, and the lone 0x20 of IRQ 13 into 0.
	struct {
		const char *name;
		u8 elcr1, elcr2;
		u8 saved1, saved2;
	} rows[] = {
		{"firmware marked IRQ 13 level", 0x00, 0x20, 0x00, 0x00},
		{"IRQs 0-2 and 8 level too", 0xff, 0xff, 0xf8, 0xde},
		{"PCI lines 5, 10 and 11 level", 0x20, 0x0c, 0x20, 0x0c},
	};
	for (auto &r : rows) {
		reset(0xfffb);
		hw.elcr[0] = r.elcr1;
		hw.elcr[1] = r.elcr2;
		EXPECT_EQ(i8259A_suspend(nullptr), 0);
		// Differs from every expected value, so a resume that failed to write the registers would
		// be noticed.
		hw.elcr[0] = hw.elcr[1] = 0x55; // what the firmware leaves at wake-up
		init_8259A(1);
		EXPECT_EQ(i8259A_resume(nullptr), 0);
		EXPECT_EQ(hw.elcr[0], r.saved1) << r.name;
		EXPECT_EQ(hw.elcr[1], r.saved2) << r.name;
		EXPECT_EQ(i8259A_auto_eoi, 1) << r.name << ": resumed in the last mode";
		EXPECT_EQ(hw.pic[0].imr, 0xfb) << r.name;
		EXPECT_EQ(hw.pic[1].imr, 0xff) << r.name;
	}
}

TEST(i8259, pending_reads_the_request_register_of_the_owner)
{
	reset();
	hw.pic[0].irr = 0x09;
	hw.pic[1].irr = 0x08;
	// IRQs 0 and 8 share bit 0 of their controllers, yet only the master's is set, so a read of
	// the wrong controller would report IRQ 8 as pending.
	struct {
		unsigned int irq;
		bool pending;
	} rows[] = {{0, true}, {3, true}, {1, false}, {11, true}, {8, false}, {15, false}};
	for (auto &r : rows)
		EXPECT_EQ(i8259A_irq_pending(r.irq) != 0, r.pending) << "IRQ " << r.irq;
}

} // namespace
