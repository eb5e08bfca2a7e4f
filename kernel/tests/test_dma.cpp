// The ISA DMA channel registry on the host: claims, refusals, the warnings
// of a bad free, and the /proc/dma text they leave.
#include <quarn/dma.h>
#include <quarn/errno.h>
#include "fake_seq_file.h"
#include "host_shims.h"

#include <string>
#include <gtest/gtest.h>

namespace {
// Claims and frees channels, then judges the registry by the text proc_dma_show writes into a fake
// seq_file. The registry is global and not reset between tests, so each one gives back what it
// claimed and leaves channel 4 as the single entry.
std::string dma_text()
{
	host_seq_file m;
	EXPECT_EQ(proc_dma_show(&m, nullptr), 0);
	return m.out;
}
} // namespace

TEST(dma, the_cascade_channel_is_held_from_the_start)
{
	EXPECT_EQ(dma_text(), " 4: cascade\n");
	EXPECT_EQ(request_dma(4, "sound"), -EBUSY);
	EXPECT_EQ(dma_text(), " 4: cascade\n") << "a refused claim keeps the owner's name";
}

TEST(dma, claims_are_listed_in_channel_order_and_a_second_claim_is_refused)
{
	// Channel 7 is claimed before 1 yet must be listed after it. The repeated claim of 1 must
	// leave "floppy" as owner.
	static const struct {
		unsigned int channel;
		const char *name;
		int result;
	} cases[] = {
		{8, "past the last", -EINVAL},
		{0xffffffffu, "far past the last", -EINVAL},
		{7, "tape", 0},
		{1, "floppy", 0},
		{1, "thief", -EBUSY},
	};
	for (const auto &c : cases)
		EXPECT_EQ(request_dma(c.channel, c.name), c.result) << c.channel << " " << c.name;
	EXPECT_EQ(dma_text(), " 1: floppy\n 4: cascade\n 7: tape\n");
	free_dma(7);
	free_dma(1);
	EXPECT_EQ(dma_text(), " 4: cascade\n");
	EXPECT_EQ(request_dma(1, "again"), 0) << "a freed channel can be claimed anew";
	free_dma(1);
}

TEST(dma, freeing_a_bad_or_free_channel_warns_and_changes_nothing)
{
	host_log.clear();
	free_dma(9);
	EXPECT_EQ(host_log, "<4>Trying to free DMA9\n");
	host_log.clear();
	// A valid but unclaimed channel gets its own message, with "free" twice, unlike the
	// out-of-range 9.
	free_dma(2);
	EXPECT_EQ(host_log, "<4>Trying to free free DMA2\n");
	EXPECT_EQ(request_dma(2, "disk"), 0) << "the warning left the channel free";
	free_dma(2);
	EXPECT_EQ(dma_text(), " 4: cascade\n");
}
