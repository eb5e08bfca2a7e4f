// The PS/2 command protocol against a scripted device: each byte written
// to the fake port schedules the device's answers at given milliseconds;
// sleeping advances a fake clock to the next answer or to the time-out.
#include <gtest/gtest.h>
#include <quarn/ps2.h>
#include <quarn/sched.h>
#include <quarn/serio.h>
#include <string>
#include <vector>
#include "host_shims.h"

namespace {

constexpr int ABORT = -1; // the driver gives the command up instead of a byte

struct answer {
	long at_ms; // after the write that caused it
	int byte;
};

struct device {
	std::vector<std::vector<answer>> answers; // one list per byte written
	bool write_fails = false;
	std::vector<answer> pending; // ordered by time
	std::vector<int> sent, stray;
	long now = 0;
	struct serio port = {};
	struct ps2dev ps2 = {};
};

device *dev;

void schedule(const std::vector<answer> &list)
{
	for (answer a : list) {
		a.at_ms += dev->now;
		auto it = dev->pending.begin();
		while (it != dev->pending.end() && it->at_ms <= a.at_ms)
			++it;
		dev->pending.insert(it, a);
	}
}

// What an AT-style protocol driver's interrupt routine does with a byte;
// one it doesn't expect while awaiting an acknowledgement ends the command.
void deliver(int byte)
{
	irqsave_guard g(dev->port.lock);
	struct ps2dev *ps2 = &dev->ps2;
	if (byte == ABORT) {
		ps2_cmd_aborted(ps2);
	} else if (ps2->flags & PS2_FLAG_ACK) {
		if (!ps2_handle_ack(ps2, (unsigned char)byte)) {
			ps2_cmd_aborted(ps2);
			dev->stray.push_back(byte);
		}
	} else if (ps2->flags & PS2_FLAG_CMD) {
		ps2_handle_response(ps2, (unsigned char)byte);
	} else {
		dev->stray.push_back(byte);
	}
}

// Delivers what is due by the given time, in order.
void run_until(long t)
{
	while (!dev->pending.empty() && dev->pending.front().at_ms <= t) {
		answer a = dev->pending.front();
		dev->pending.erase(dev->pending.begin());
		dev->now = a.at_ms;
		deliver(a.byte);
	}
}

int port_write(struct serio *, unsigned char byte)
{
	size_t n = dev->sent.size();
	dev->sent.push_back(byte);
	if (dev->write_fails)
		return -1;
	if (n < dev->answers.size())
		schedule(dev->answers[n]);
	run_until(dev->now); // an answer may come before the sender sleeps
	return 0;
}

} // namespace

extern "C" {
void __mutex_init(struct mutex *, const char *, void *) {}
void init_waitqueue_head(struct wait_queue_head *) {}
unsigned long msecs_to_jiffies(unsigned int m) { return m; } // HZ is 1000
// Sleeps until the next answer is due or the time runs out.
long schedule_timeout(long timeout)
{
	current->state = TASK_RUNNING;
	if (!dev->pending.empty() && dev->pending.front().at_ms <= dev->now + timeout) {
		long start = dev->now;
		run_until(dev->pending.front().at_ms);
		return timeout - (dev->now - start);
	}
	dev->now += timeout;
	return 0;
}
}

namespace {

using bytes = std::vector<int>;

struct command_case {
	const char *name;
	int command;
	bytes param;                             // given, and the rest of the buffer preloaded
	std::vector<std::vector<answer>> answers; // per byte written
	int rc;
	bytes param_after;
	bytes sent;
	long elapsed_ms;
	bytes stray = {};
	bool no_write = false, write_fails = false;
};

const command_case command_cases[] = {
	{"mouse_id_instead_of_ack", PS2_CMD_GETID, {0x55, 0x55}, {{{0, 0x00}}}, 0, {0x00, 0x55}, {0xf2}, 0},
	{"mouse_id_3_instead_of_ack", PS2_CMD_GETID, {0x55, 0x55}, {{{0, 0x03}}}, 0, {0x03, 0x55}, {0xf2}, 0},
	{"mouse_id_after_ack", PS2_CMD_GETID, {0x55, 0x55}, {{{0, 0xfa}, {3, 0x00}}}, 0, {0x00, 0x55}, {0xf2}, 3},
	{"keyboard_id", PS2_CMD_GETID, {0x55, 0x55}, {{{0, 0xfa}, {1, 0xab}, {2, 0x83}}}, 0, {0xab, 0x83}, {0xf2}, 2},
	{"keyboard_id_second_byte_missing", PS2_CMD_GETID, {0x55, 0x55}, {{{0, 0xfa}, {5, 0xab}}}, -1,
	 {0xab, 0x55}, {0xf2}, 500},
	{"reset_lone_aa_waits_100ms_more", PS2_CMD_RESET_BAT, {0x55, 0x55}, {{{0, 0xfa}, {300, 0xaa}}}, 0,
	 {0xaa, 0x55}, {0xff}, 400},
	{"reset_aa_and_id", PS2_CMD_RESET_BAT, {0x55, 0x55}, {{{0, 0xfa}, {300, 0xaa}, {350, 0x00}}}, 0,
	 {0xaa, 0x00}, {0xff}, 350},
	{"reset_silent_after_ack", PS2_CMD_RESET_BAT, {0x55, 0x55}, {{{0, 0xfa}}}, -1, {0x55, 0x55}, {0xff}, 4000},
	{"reset_never_acked", PS2_CMD_RESET_BAT, {0x55, 0x55}, {{}}, -1, {0x55, 0x55}, {0xff}, 1000},
	{"refused_command_fails_at_once", 0x10ed, {0x04}, {{{0, 0xfe}}}, -1, {0x04}, {0xed}, 0},
	{"refused_parameter", 0x10ed, {0x04}, {{{0, 0xfa}}, {{0, 0xfe}}}, -1, {0x04}, {0xed, 0x04}, 0},
	{"command_with_parameter", 0x10ed, {0x04}, {{{0, 0xfa}}, {{0, 0xfa}}}, 0, {0x04}, {0xed, 0x04}, 0},
	{"late_ack", 0x00f4, {}, {{{150, 0xfa}}}, 0, {}, {0xf4}, 150},
	{"ack_too_late", 0x00f4, {}, {{{250, 0xfa}}}, -1, {}, {0xf4}, 200, {0xfa}},
	{"three_byte_response", 0x03e9, {0x55, 0x55, 0x55}, {{{0, 0xfa}, {10, 1}, {20, 2}, {30, 3}}}, 0,
	 {1, 2, 3}, {0xe9}, 30},
	{"response_cut_short", 0x03e9, {0x55, 0x55, 0x55}, {{{0, 0xfa}, {10, 1}}}, -1, {1, 0x55, 0x55}, {0xe9}, 500},
	{"no_response", 0x03e9, {0x55, 0x55, 0x55}, {{{0, 0xfa}}}, -1, {0x55, 0x55, 0x55}, {0xe9}, 500},
	{"parameter_then_response", 0x11f0, {0x00}, {{{0, 0xfa}}, {{0, 0xfa}, {5, 0x02}}}, 0, {0x02},
	 {0xf0, 0x00}, 5},
	{"unexpected_byte_aborts", 0x00f4, {}, {{{20, 0x41}}}, -1, {}, {0xf4}, 20, {0x41}},
	{"lone_00_outside_get_id_aborts", 0x00f4, {}, {{{0, 0x00}}}, -1, {}, {0xf4}, 0, {0x00}},
	{"aborted_while_awaiting_response", 0x03e9, {0x55, 0x55, 0x55}, {{{0, 0xfa}, {40, ABORT}}}, -1,
	 {0x55, 0x55, 0x55}, {0xe9}, 40},
	{"no_write_operation", 0x00f4, {}, {{{0, 0xfa}}}, -1, {}, {}, 0, {}, true},
	{"write_fails", 0x00f4, {}, {{{0, 0xfa}}}, -1, {}, {0xf4}, 0, {}, false, true},
};

class ps2_fixture : public ::testing::Test {
protected:
	device d;
	void SetUp() override
	{
		dev = &d;
		d.port.write = port_write;
		ps2_init(&d.ps2, &d.port);
		host_log.clear();
	}
	void TearDown() override { dev = nullptr; }
	// What comes after the call: late bytes reach the driver as data.
	long finish()
	{
		long elapsed = d.now;
		run_until(1L << 40);
		return elapsed;
	}
};

class ps2_command_table : public ps2_fixture, public ::testing::WithParamInterface<command_case> {};

TEST_P(ps2_command_table, runs)
{
	const command_case &c = GetParam();
	d.answers = c.answers;
	d.write_fails = c.write_fails;
	if (c.no_write)
		d.port.write = nullptr;
	unsigned char buf[6];
	for (size_t i = 0; i < c.param.size(); i++)
		buf[i] = (unsigned char)c.param[i];
	int rc = ps2_command(&d.ps2, c.param.empty() ? nullptr : buf, c.command);
	EXPECT_EQ(d.ps2.flags, 0ul);
	long elapsed = finish();
	EXPECT_EQ(rc, c.rc);
	EXPECT_EQ(bytes(buf, buf + c.param.size()), c.param_after);
	EXPECT_EQ(d.sent, c.sent);
	EXPECT_EQ(elapsed, c.elapsed_ms);
	EXPECT_EQ(d.stray, c.stray);
	EXPECT_EQ(host_log, "");
}

INSTANTIATE_TEST_SUITE_P(ps2, ps2_command_table, ::testing::ValuesIn(command_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// Words the library can't carry out are refused before anything is sent.
TEST_F(ps2_fixture, malformed_commands_warn_and_send_nothing)
{
	unsigned char buf[6] = {};
	EXPECT_EQ(ps2_command(&d.ps2, buf, 0x07e9), -1); // 7 response bytes
	EXPECT_NE(host_log.find("WARNING: at"), std::string::npos);
	EXPECT_NE(host_log.find("ps2.cpp"), std::string::npos);
	host_log.clear();
	EXPECT_EQ(ps2_command(&d.ps2, nullptr, 0x10ed), -1); // a parameter, no buffer
	EXPECT_NE(host_log.find("WARNING: at"), std::string::npos);
	EXPECT_TRUE(d.sent.empty());
	EXPECT_EQ(d.now, 0);
}

struct drain_case {
	const char *name;
	int count, timeout_ms;
	std::vector<answer> arriving;
	long elapsed_ms;
	bytes stray;
	bool warns;
};

const drain_case drain_cases[] = {
	{"all_bytes_arrive", 2, 100, {{10, 1}, {20, 2}}, 20, {}, false},
	// After a drain has timed out the device's bytes are data again.
	{"times_out_then_bytes_are_data", 2, 100, {{10, 1}, {150, 2}}, 100, {2}, false},
	{"count_above_6_cut_to_6", 8, 100, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}, 6, {7}, true},
	{"zero_count_drains_nothing", 0, 100, {{1, 1}}, 0, {1}, false},
	{"negative_count_drains_nothing", -1, 100, {{1, 1}}, 0, {1}, true},
};

class ps2_drain_table : public ps2_fixture, public ::testing::WithParamInterface<drain_case> {};

TEST_P(ps2_drain_table, swallows)
{
	const drain_case &c = GetParam();
	schedule(c.arriving);
	ps2_drain(&d.ps2, c.count, c.timeout_ms);
	EXPECT_EQ(d.ps2.flags, 0ul);
	EXPECT_EQ(finish(), c.elapsed_ms);
	EXPECT_EQ(d.stray, c.stray);
	EXPECT_EQ(host_log.find("WARNING: at") != std::string::npos, c.warns) << host_log;
	EXPECT_TRUE(d.sent.empty());
}

INSTANTIATE_TEST_SUITE_P(ps2, ps2_drain_table, ::testing::ValuesIn(drain_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(ps2_keyboard_id, exactly_the_six_bytes)
{
	bytes ids;
	for (int b = 0; b < 256; b++)
		if (ps2_is_keyboard_id((unsigned char)b))
			ids.push_back(b);
	EXPECT_EQ(ids, (bytes{0x2b, 0x47, 0x5d, 0x60, 0xab, 0xac}));
}

} // namespace
