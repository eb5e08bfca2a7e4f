// The default discipline over a fake driver: what typed input becomes for
// readers, what is echoed, and which signals go to the foreground group.
#include <gtest/gtest.h>
#include <optional>
#include "tty_fixture.h"
#include "fake_tty_core.h"

namespace {

struct read_step {
	size_t size;
	bool nonblock;
	ssize_t result;
	std::string bytes; // what the read returned, when result > 0
};

struct ntty_case {
	const char *name;
	void (*tweak)(struct termios &t);
	std::string input;
	std::string flags; // one flag byte per input byte, or empty for none
	std::vector<read_step> reads;
	std::optional<std::string> echo; // the driver's output, when checked
	std::vector<int> signals;
	int driver_flushes;
};

void PrintTo(const ntty_case &c, std::ostream *os) { *os << c.name; }

std::string bytes(const char *s, size_t n) { return std::string(s, n); }

const std::string long_line = std::string(4095, 'a');

const ntty_case cases[] = {
	{"eof_after_text_ends_the_read", nullptr, "abc\x04", "", {{100, false, 3, "abc"}}, "abc", {}, 0},
	{"eof_on_an_empty_line_reads_0", nullptr, "\x04", "", {{100, false, 0, ""}}, "", {}, 0},
	{"pushed_eof_marker_is_no_end_of_file", nullptr, "abc\x04", "",
	 {{3, false, 3, "abc"}, {100, true, -EAGAIN, ""}}, std::nullopt, {}, 0},
	{"short_read_leaves_the_rest_of_the_line", nullptr, "abcd\n", "",
	 {{2, false, 2, "ab"}, {100, false, 3, "cd\n"}}, "abcd\r\n", {}, 0},
	{"erase_rubs_out_one_character", nullptr, "ab\x7f\n", "", {{100, false, 2, "a\n"}}, "ab\b \b\r\n", {}, 0},
	{"erase_after_tab_returns_to_its_column", nullptr, "ab\t\x7f", "", {}, "ab\t\b\b\b\b\b\b", {}, 0},
	{"werase_stops_at_the_blank", nullptr, "foo bar_baz\x17\n", "", {{100, false, 5, "foo \n"}}, std::nullopt, {}, 0},
	{"intr_echoes_flushes_and_signals", nullptr, "abc\x03x\n", "", {{100, false, 2, "x\n"}}, "abc^Cx\r\n",
	 {SIGINT}, 1},
	{"intr_with_noflsh_keeps_input", [](struct termios &t) { t.c_lflag |= NOFLSH; }, "abc\x03x\n", "",
	 {{100, false, 5, "abcx\n"}}, "abc^Cx\r\n", {SIGINT}, 0},
	{"lnext_stores_intr_literally", nullptr, "\x16\x03\n", "", {{100, false, 2, "\x03\n"}}, "^\b^C\r\n", {}, 0},
	{"full_line_rings_the_bell_yet_takes_newline", nullptr, long_line + "b\n", "",
	 {{5000, false, 4096, long_line + "\n"}}, long_line + "\a\a\r\n", {}, 0},
	{"parmrk_marks_a_break", [](struct termios &t) { t.c_iflag |= PARMRK; }, bytes("\0\n", 2),
	 bytes("\x01\0", 2), {{100, false, 4, bytes("\xff\0\0\n", 4)}}, std::nullopt, {}, 0},
	{"utf8_erase_removes_the_whole_character", [](struct termios &t) { t.c_iflag |= IUTF8; },
	 "\xc3\xa9\x7f\n", "", {{100, false, 1, "\n"}}, "\xc3\xa9\b \b\r\n", {}, 0},
};

class ntty_table : public ::testing::TestWithParam<ntty_case> {};

TEST_P(ntty_table, row)
{
	const ntty_case &c = GetParam();
	fake::line l(&ntty_ldisc_ops);
	if (c.tweak)
		c.tweak(l.termios);
	ASSERT_EQ(ntty_ldisc_ops.open(l.tty), 0);
	ntty_ldisc_ops.receive_buf(l.tty, (const unsigned char *)c.input.data(),
				   c.flags.empty() ? nullptr : const_cast<char *>(c.flags.data()), (int)c.input.size());
	for (const read_step &r : c.reads) {
		std::string buf(r.size, '\xee');
		l.file.f_flags = r.nonblock ? O_NONBLOCK : 0;
		ssize_t got = ntty_ldisc_ops.read(l.tty, &l.file, (unsigned char *)buf.data(), r.size);
		ASSERT_EQ(got, r.result) << "read of " << r.size;
		if (got > 0) {
			EXPECT_EQ(buf.substr(0, got), r.bytes);
		}
	}
	if (c.echo) {
		EXPECT_EQ(fake::drv.out, *c.echo);
	}
	std::vector<int> sent;
	for (auto &s : fake::signals) {
		EXPECT_EQ(s.first, fake::foreground);
		sent.push_back(s.second);
	}
	EXPECT_EQ(sent, c.signals);
	EXPECT_EQ(fake::drv.flushes, c.driver_flushes);
	ntty_ldisc_ops.close(l.tty);
	EXPECT_EQ(l.tty->read_buf, nullptr);
}

INSTANTIATE_TEST_SUITE_P(n_tty, ntty_table, ::testing::ValuesIn(cases),
			 [](const ::testing::TestParamInfo<ntty_case> &i) { return std::string(i.param.name); });

// Erase marks shown with ECHOPRT, and control characters shown as two,
// count in the cursor column once.
TEST(n_tty, echoed_marks_and_control_pairs_advance_the_column_once)
{
	struct {
		const char *name;
		u32 lflag_on;
		const char *typed, *echo;
		unsigned int column;
	} rows[] = {
		{"control pair", 0, "\x01", "^A", 2},
		{"erase under echoprt", ECHOPRT, "ab\x7f", "ab\\b", 4},
		{"erase sequence closed", ECHOPRT, "ab\x7f" "c", "ab\\b/c", 6},
	};
	for (auto &r : rows) {
		fake::line l(&ntty_ldisc_ops);
		l.termios.c_lflag |= r.lflag_on;
		ASSERT_EQ(ntty_ldisc_ops.open(l.tty), 0);
		ntty_ldisc_ops.receive_buf(l.tty, (const unsigned char *)r.typed, nullptr, (int)strlen(r.typed));
		EXPECT_EQ(fake::drv.out, r.echo) << r.name;
		EXPECT_EQ(l.tty->column, r.column) << r.name;
		ntty_ldisc_ops.close(l.tty);
	}
}

// A canonical line that filled the ring without ending still takes the
// newline that ends it, and nothing else.
TEST(n_tty, full_canonical_ring_keeps_room_for_the_newline)
{
	fake::line l(&ntty_ldisc_ops);
	l.termios.c_lflag &= ~ECHO;
	ASSERT_EQ(ntty_ldisc_ops.open(l.tty), 0);
	std::string line(4095, 'c');
	ntty_ldisc_ops.receive_buf(l.tty, (const unsigned char *)line.data(), nullptr, (int)line.size());
	EXPECT_EQ(l.tty->receive_room, 1u);
	ntty_ldisc_ops.receive_buf(l.tty, (const unsigned char *)"\n", nullptr, 1);
	EXPECT_EQ(l.tty->lines_ready, 1);
	EXPECT_EQ(l.tty->receive_room, 0u);
	EXPECT_EQ(fake::drv.throttles, 1);
	ntty_ldisc_ops.close(l.tty);
}

ssize_t write_str(fake::line &l, const char *s)
{
	l.file.f_flags = O_NONBLOCK;
	return ntty_ldisc_ops.write(l.tty, &l.file, (const unsigned char *)s, strlen(s));
}

void type(fake::line &l, const char *s)
{
	ntty_ldisc_ops.receive_buf(l.tty, (const unsigned char *)s, nullptr, (int)strlen(s));
}

// Output flow: STOP holds it, START resumes it, but not while the line
// was stopped by request (what TCXONC 0 leaves).
TEST(n_tty, stop_and_start_characters_hold_and_resume_output)
{
	fake::line l(&ntty_ldisc_ops);
	l.termios.c_lflag &= ~ECHO;
	ASSERT_EQ(ntty_ldisc_ops.open(l.tty), 0);
	type(l, "\x13");
	EXPECT_EQ(write_str(l, "x"), -EAGAIN);
	EXPECT_EQ(fake::drv.out, "");
	type(l, "\x11");
	EXPECT_EQ(write_str(l, "x"), 1);
	EXPECT_EQ(fake::drv.out, "x");

	l.tty->flow_stopped = 1;
	stop_tty(l.tty);
	type(l, "\x11");
	EXPECT_EQ(write_str(l, "y"), -EAGAIN);
	EXPECT_EQ(fake::drv.out, "x");
	// Neither flow character reached the reader.
	EXPECT_EQ(l.tty->read_count, 0);
	ntty_ldisc_ops.close(l.tty);
}

// Raw lines take what fits and leave the driver throttled; the ring's
// last byte is never handed out so that the room seen by writers is exact.
TEST(n_tty, raw_line_takes_4095_of_5000_flip_bytes)
{
	fake::line l(&ntty_ldisc_ops);
	l.termios.c_iflag = l.termios.c_oflag = l.termios.c_lflag = 0;
	ASSERT_EQ(tty_ldisc_setup(l.tty, nullptr), 0);
	EXPECT_TRUE(l.tty->raw_pass);
	std::string in(5000, 'r');
	ASSERT_EQ(tty_insert_flip_string(l.tty, (const unsigned char *)in.data(), in.size()), 5000);
	l.tty->low_latency = 1;
	int queued = fake::delayed_work_queued;
	tty_flip_buffer_push(l.tty);
	EXPECT_EQ(l.tty->read_count, 4095);
	EXPECT_EQ(l.tty->receive_room, 0u);
	EXPECT_EQ(fake::drv.throttles, 1);
	// The rest waits in the flip buffer for the next hand-over.
	EXPECT_EQ(fake::delayed_work_queued, queued + 1);
	std::string buf(8192, 0);
	l.file.f_flags = O_NONBLOCK;
	EXPECT_EQ(ntty_ldisc_ops.read(l.tty, &l.file, (unsigned char *)buf.data(), buf.size()), 4095);
	tty_flip_buffer_push(l.tty);
	EXPECT_EQ(l.tty->read_count, 905);
	ntty_ldisc_ops.close(l.tty);
}

} // namespace
