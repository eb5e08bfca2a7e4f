// The cutting disk over RAM disk unit 11: writes reach the unit until the
// armed count, then vanish (drop) or fail; reads always pass.
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/cutdisk.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/string.h>

namespace {

// Writes known patterns straight to the RAM disk, arms the cutting disk above it, overwrites the
// same blocks through that disk, and reads back which pattern survived. A table gives the mode,
// the write budget and the expected outcome per block. raw_io carries each transfer as a bio of
// its own, so the cutter counts one write per block.
constexpr int UNIT = 11;

// One 4 KiB block past the cache; the bio's error.
int raw_io(struct block_device *bdev, u64 block, void *buf, int rw)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	if (rw == WRITE)
		memcpy(page_address(page), buf, 4096);
	// The end_io lambda captures nothing, so it can reach only a static; raw_io must therefore not
	// run twice at once. The start value 1 is neither success nor a negative errno, so a bio not
	// ended when submit_bio returns shows up as 1.
	static int status;
	status = 1;
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bdev = bdev;
	// A 4096-byte block is 8 sectors of 512 bytes, so block 3 starts at sector 24.
	bio->sector = block * 8;
	(void)bio_add_page(bio, page, 4096, 0);
	bio->end_io = [](struct bio *, int error) { status = error; };
	submit_bio(rw, bio);
	bio_put(bio);
	if (rw == READ)
		memcpy(buf, page_address(page), 4096);
	__free_page(page);
	return status;
}

struct cut_case {
	unsigned mode, writes;
	int results[4];	   // of writing blocks 0-3 with their new pattern
	bool stored[4];	   // the RAM disk holds the new pattern afterwards
};

// A dropped write still reports 0, so only stored tells it from a kept one. The last row spends
// its budget of 4 exactly and nothing is cut.
const struct cut_case cases[] = {
	{CUTDISK_PASS, 0, {0, 0, 0, 0}, {true, true, true, true}},
	{CUTDISK_DROP, 2, {0, 0, 0, 0}, {true, true, false, false}},
	{CUTDISK_DROP, 0, {0, 0, 0, 0}, {false, false, false, false}},
	{CUTDISK_FAIL, 1, {0, -EIO, -EIO, -EIO}, {true, false, false, false}},
	{CUTDISK_FAIL, 4, {0, 0, 0, 0}, {true, true, true, true}},
};

void writes_stop_at_the_armed_count(struct ktest *t)
{
	struct block_device *ram = open_by_devnum(MKDEV(1, UNIT), FILE_MODE_READ | FILE_MODE_WRITE);
	struct block_device *cut = open_by_devnum(MKDEV(CUTDISK_MAJOR, UNIT), FILE_MODE_READ | FILE_MODE_WRITE);
	KEXPECT(t, !IS_ERR(ram) && !IS_ERR(cut));
	if (IS_ERR(ram) || IS_ERR(cut))
		return;
	KEXPECT_EQ(t, get_capacity(cut->disk), get_capacity(ram->disk));
	static u8 buf[4096];
	unsigned round = 0;
	for (const auto &c : cases) {
		round++;
		for (int b = 0; b < 4; b++) {
			// The patterns differ per round, old 0x41 to 0x45 and new 0x81 to 0x85, so data left
			// from an earlier round cannot pass for this one's.
			memset(buf, 0x40 + (int)round, sizeof(buf));
			KEXPECT_EQ(t, raw_io(ram, b, buf, WRITE), 0);
		}
		struct cutdisk_arm arm = {c.writes, c.mode};
		// Arming comes after the seeding and clears the counters, so they cover just the four
		// writes below.
		KEXPECT_EQ(t, cutdisk_set(UNIT, &arm), 0);
		for (int b = 0; b < 4; b++) {
			memset(buf, 0x80 + (int)round, sizeof(buf));
			KEXPECT_EQ(t, raw_io(cut, b, buf, WRITE), c.results[b]);
		}
		unsigned stored = 0;
		for (int b = 0; b < 4; b++) {
			// Reads do not touch the counters, so passed and cut still add up to 4 afterwards.
			KEXPECT_EQ(t, raw_io(cut, b, buf, READ), 0);
			u8 want = c.stored[b] ? 0x80 + round : 0x40 + round;
			KEXPECT_EQ(t, buf[0], want);
			KEXPECT_EQ(t, buf[4095], want);
			stored += c.stored[b];
		}
		struct cutdisk_state st;
		KEXPECT_EQ(t, cutdisk_get(UNIT, &st), 0);
		KEXPECT_EQ(t, st.writes_passed, stored);
		KEXPECT_EQ(t, st.writes_cut, 4 - stored);
	}
	struct cutdisk_arm off = {0, CUTDISK_PASS}, bad = {0, 3};
	// Leaves the unit passing writes again; the two refused calls after it change nothing.
	KEXPECT_EQ(t, cutdisk_set(UNIT, &off), 0);
	KEXPECT_EQ(t, cutdisk_set(UNIT, &bad), -EINVAL);
	KEXPECT_EQ(t, cutdisk_set(CUTDISK_UNITS, &off), -EINVAL);
	(void)blkdev_put(cut);
	(void)blkdev_put(ram);
}

} // namespace

KTEST_SUITE(cutdisk, "cutdisk", KTEST_LATE, {"writes_stop_at_the_armed_count", writes_stop_at_the_armed_count});
