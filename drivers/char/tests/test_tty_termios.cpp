// Speeds in c_cflag: encoding a requested speed and reading it back.
#include <quarn/tty.h>
#include "fake_tty_seams.h"

namespace {

// The want fields hold what the encoder must leave behind. The input code uses the same values as
// the output code, IBSHIFT bits higher, so CBAUD masks both once the input one is shifted down. An
// input field of 0 means that input follows the output speed.
struct encode_case {
	const char *what;
	u32 cflag_before; // only the speed fields matter
	u32 ibaud, obaud;
	u32 want_ofield, want_ifield; // c_cflag & CBAUD, (c_cflag >> IBSHIFT) & CBAUD
	u32 want_ispeed, want_ospeed;
};

// 113000 is 2200 below 115200, about 1.9%, so it takes B115200 while c_ispeed and c_ospeed keep
// 113000. The last row starts with an input code set, so equal speeds still give an explicit
// B115200 there, not 0.
const encode_case encode_cases[] = {
	{"a table speed takes its code and leaves the input field 0", B9600, 115200, 115200, B115200, 0, 115200,
	 115200},
	{"a speed within 2% takes the nearby code", B9600, 113000, 113000, B115200, 0, 113000, 113000},
	{"a speed off the table is exact", B9600, 100000, 100000, BOTHER, 0, 100000, 100000},
	{"zero both ways hangs up", B9600, 0, 0, B0, 0, 0, 0},
	{"zero output drops the input speed", B9600, 9600, 0, B0, 0, 0, 0},
	{"a different input speed gets its own code", B9600, 9600, 115200, B115200, B9600, 9600, 115200},
	{"an input speed off the table is exact", B9600, 100000, 115200, B115200, BOTHER, 100000, 115200},
	{"an asked-for input field is replaced, not ORed into", B9600 | (B9600 << IBSHIFT), 115200, 115200,
	 B115200, B115200, 115200, 115200},
};

TEST(tty_termios, encode_baud_rate_table)
{
	for (const auto &c : encode_cases) {
		struct termios t = {};
		// CS8 and CREAD lie outside both speed fields; they are set here so that the last check
		// can notice an encoder that clobbers them.
		t.c_cflag = c.cflag_before | CS8 | CREAD;
		tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
		SCOPED_TRACE(c.what);
		EXPECT_EQ(t.c_cflag & CBAUD, c.want_ofield);
		EXPECT_EQ((t.c_cflag >> IBSHIFT) & CBAUD, c.want_ifield);
		EXPECT_EQ(t.c_ispeed, c.want_ispeed);
		EXPECT_EQ(t.c_ospeed, c.want_ospeed);
		EXPECT_EQ(t.c_cflag & ~(CBAUD | CIBAUD), CS8 | CREAD) << "other bits changed";
	}
}

TEST(tty_termios, encoded_speeds_read_back)
{
	const u32 speeds[] = {0, 50, 300, 9600, 38400, 57600, 115200, 460800, 4000000, 100000, 31250};
	for (u32 o : speeds)
		for (u32 i : {1200u, 115200u, 250000u}) {
			struct termios t = {};
			tty_termios_encode_baud_rate(&t, i, o);
			SCOPED_TRACE(testing::Message() << "in " << i << " out " << o);
			EXPECT_EQ(tty_termios_baud_rate(&t), o);
			// Zero output is a hang-up and drops the input speed too, so o = 0 must read back 0
			// for whichever i was asked.
			EXPECT_EQ(tty_termios_input_baud_rate(&t), o ? i : 0);
		}
}

TEST(tty_termios, decode_codes)
{
	// c_ispeed and c_ospeed count only where the matching field is BOTHER. The first two rows
	// leave them 0 and still decode, from the code alone.
	struct {
		u32 cflag;
		u32 ispeed, ospeed;
		u32 want_out, want_in;
	} rows[] = {
		{B38400, 0, 0, 38400, 38400},
		{B4000000, 0, 0, 4000000, 4000000},
		{BOTHER | (B1200 << IBSHIFT), 0, 31250, 31250, 1200},
		{B9600 | (BOTHER << IBSHIFT), 250000, 0, 9600, 250000},
	};
	for (auto &r : rows) {
		struct termios t = {};
		t.c_cflag = r.cflag;
		t.c_ispeed = r.ispeed;
		t.c_ospeed = r.ospeed;
		EXPECT_EQ(tty_termios_baud_rate(&t), r.want_out) << std::hex << r.cflag;
		EXPECT_EQ(tty_termios_input_baud_rate(&t), r.want_in) << std::hex << r.cflag;
	}
}

TEST(tty_termios, hardware_bits_belong_to_the_driver)
{
	struct termios old = {}, next = {};
	old.c_cflag = B9600 | CS7 | PARENB;
	old.c_ispeed = old.c_ospeed = 9600;
	next.c_cflag = B115200 | CS8 | CLOCAL | HUPCL;
	next.c_ispeed = next.c_ospeed = 115200;
	EXPECT_TRUE(tty_termios_hw_change(&old, &next));
	// The destination comes first: next takes over old's speed, character size and parity but
	// keeps its own CLOCAL and HUPCL.
	tty_termios_copy_hw(&next, &old);
	EXPECT_EQ(next.c_cflag, (u32)(B9600 | CS7 | PARENB | CLOCAL | HUPCL));
	EXPECT_EQ(next.c_ospeed, 9600u);
	EXPECT_FALSE(tty_termios_hw_change(&old, &next)) << "only soft bits differ";
}

} // namespace
