// ICMP's rules on their own: the token bucket's bursts, the quoted length
// of errors, which types are limited, and the unreachable codes' errors.
#include <gtest/gtest.h>
#include <net/dst.h>
#include <net/icmp.h>
#include <quarn/jiffies.h>
#include "../icmp_rules.h"

extern "C" {
// The tests move this clock by plain assignment. It starts far above six timeouts of 1000 ticks,
// so a zeroed dst counts as long silent and has its whole burst to spend.
volatile unsigned long jiffies = 100000;
}

namespace {

TEST(IcmpRateLimit, BurstOfSixThenOnePerTimeout)
{
	struct dst d = {};
	const int timeout = 1000;
	int allowed = 0;
	for (int i = 0; i < 20; i++)
		allowed += xrlim_allow(&d, timeout);
	EXPECT_EQ(allowed, 6);
	jiffies = jiffies + timeout - 1;
	EXPECT_EQ(xrlim_allow(&d, timeout), 0);
	// The refused call at 999 ticks must not throw away the time already gathered. Only then does
	// this one tick complete the 1000 that pay for a single message.
	jiffies = jiffies + 1;
	EXPECT_EQ(xrlim_allow(&d, timeout), 1);
	EXPECT_EQ(xrlim_allow(&d, timeout), 0);
	// A long silence refills to the burst, no further.
	jiffies = jiffies + 100 * timeout;
	allowed = 0;
	for (int i = 0; i < 20; i++)
		allowed += xrlim_allow(&d, timeout);
	EXPECT_EQ(allowed, 6);
}

TEST(IcmpRateLimit, LimitedTypes)
{
	const u32 mask = ICMP_RATEMASK_DEFAULT;
	struct {
		unsigned type, code;
		bool limited;
	} cases[] = {
		{ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, true}, {ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, false},
		{ICMP_SOURCE_QUENCH, 0, true},                {ICMP_TIME_EXCEEDED, 0, true},
		{ICMP_PARAMETERPROB, 0, true},                {ICMP_ECHOREPLY, 0, false},
		{ICMP_REDIRECT, 0, false},                    {ICMP_TIMESTAMPREPLY, 0, false},
		{19, 0, false},                               {255, 0, false},
	};
	// Fragmentation needed is exempt although its type is limited, since path MTU discovery
	// depends on it. Types 19 and 255 must be answered before the mask is used, because a 32-bit
	// mask has no bit 255.
	for (auto &c : cases)
		EXPECT_EQ(icmp_type_limited(c.type, c.code, mask), c.limited) << "type " << c.type << " code " << c.code;
	// Bit n of the mask stands for type n, so mask 1 limits echo replies.
	EXPECT_TRUE(icmp_type_limited(ICMP_ECHOREPLY, 0, 1));
}

TEST(IcmpErrors, QuotedLength)
{
	struct {
		unsigned len, mtu, optlen, quoted;
	} cases[] = {
		{2000, 1500, 0, 548}, // 576 - 20 - 8
		{2000, 1500, 8, 540}, // options take room from the quote
		{100, 1500, 0, 100},
		{2000, 300, 0, 272},  // a smaller route MTU bounds it
		{2000, 20, 0, 0},
	};
	// A packet of 100 bytes fits and is quoted whole. An MTU of 20 is below the 28 bytes of
	// headers, and the unsigned subtraction must end at 0 instead of wrapping.
	for (auto &c : cases)
		EXPECT_EQ(icmp_quote_len(c.len, c.mtu, c.optlen), c.quoted) << c.len << " on " << c.mtu;
}

TEST(IcmpErrors, UnreachableCodesAndErrorTypes)
{
	// Each pair is the errno value and the fatal flag, indexed by code.
	const int want[][2] = {{101, 0}, {113, 0}, {92, 1},  {111, 1}, {90, 0},  {95, 0},  {101, 1}, {112, 1},
			       {64, 1},  {101, 1}, {113, 1}, {101, 0}, {113, 0}, {113, 1}, {113, 1}, {113, 1}};
	for (int code = 0; code <= NR_ICMP_UNREACH; code++) {
		EXPECT_EQ(icmp_err_convert[code].error, want[code][0]) << "code " << code;
		EXPECT_EQ((int)icmp_err_convert[code].fatal, want[code][1]) << "code " << code;
	}
	const bool is_error[19] = {false, true, true, true, true, true, true,  true,  false, true,
				   true,  true, true, false, false, false, false, false, false};
	for (unsigned type = 0; type <= NR_ICMP_TYPES; type++)
		EXPECT_EQ(icmp_type_is_error(type), is_error[type]) << "type " << type;
	// One past the last table entry must be answered without reading the table.
	EXPECT_FALSE(icmp_type_is_error(19));
}

} // namespace
