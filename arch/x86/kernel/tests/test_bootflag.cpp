// The Simple Boot Flag's rules: which CMOS values are valid and what is
// written back.
#include <quarn/types.h>
#include <gtest/gtest.h>

#include <asm/cmos.h>

extern "C" bool sbf_value_valid(u8 v);
extern "C" u8 sbf_new_value(u8 old);

// The start-up step itself is not run here: no CMOS behind it.
extern "C" {
int sbf_port = -1;
DEFINE_IRQ_SPINLOCK(rtc_lock);
u8 rtc_cmos_read(u8) { return 0; }
void rtc_cmos_write(u8, u8) {}
}

TEST(bootflag, validity_and_value_written)
{
	struct {
		u8 old;
		bool valid;
		u8 written;
	} cases[] = {
		{0x83, true, 0x01},  // reserved clear, three bits: kept plug-and-play bit
		{0x00, false, 0x80}, // even parity
		{0x01, true, 0x01},
		{0x80, true, 0x80},
		{0x89, false, 0x01}, // a reserved bit
		{0x07, true, 0x01},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.old);
		EXPECT_EQ(sbf_value_valid(k.old), k.valid);
		EXPECT_EQ(sbf_new_value(k.old), k.written);
	}
}
