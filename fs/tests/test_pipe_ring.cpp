// What poll reports for each end of a pipe, and the ring arithmetic of
// slots and merging writes.
#include <quarn/pipe_fs.h>
#include <quarn/poll.h>
#include "host_shims.h"

#include <gtest/gtest.h>

namespace {

// Compares pipe_ready_mask, pipe_slot and pipe_head_merges with expected results, using plain
// numbers and no pipe object. The mask and merge tests walk tables whose rows carry the inputs and
// the wanted result, and a failing row prints its own text. The tests share no state and can run
// in any order.
struct mask_row {
	const char *what;
	u32 buffer_count, readers, writers, writer_opens;
	unsigned int f_mode;
	// Compared with writer_opens once writers is 0: 2 against 2 gives no hang-up, 3 against 2
	// gives POLLHUP.
	u64 version;
	unsigned int mask;
};

TEST(pipe_poll_mask, by_fill_ends_and_version)
{
	constexpr unsigned int R = FILE_MODE_READ, W = FILE_MODE_WRITE;
	const mask_row rows[] = {
		{"reader, empty, writer there", 0, 1, 1, 2, R, 0, 0},
		{"reader, data", 3, 1, 1, 2, R, 0, POLLIN | POLLRDNORM},
		{"reader, data, writer gone", 3, 1, 0, 2, R, 0, POLLIN | POLLRDNORM | POLLHUP},
		{"reader, empty, writer gone", 0, 1, 0, 2, R, 0, POLLHUP},
		// A FIFO reader opened without a writer keeps writer_opens: no
		// hang-up until a writer has come and gone.
		{"fifo reader, no writer yet", 0, 1, 0, 2, R, 2, 0},
		{"fifo reader, writer came and went", 0, 1, 0, 3, R, 2, POLLHUP},
		{"writer, room", 15, 1, 1, 1, W, 0, POLLOUT | POLLWRNORM},
		{"writer, full", 16, 1, 1, 1, W, 0, 0},
		{"writer, reader gone", 0, 0, 1, 1, W, 0, POLLOUT | POLLWRNORM | POLLERR},
		{"writer, full, reader gone", 16, 0, 1, 1, W, 0, POLLERR},
		{"both ends, data and room", 1, 1, 1, 1, R | W, 0, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM},
		{"both ends, full", 16, 1, 1, 1, R | W, 0, POLLIN | POLLRDNORM},
	};
	for (const mask_row &r : rows)
		EXPECT_EQ(pipe_ready_mask(r.buffer_count, r.readers, r.writers, r.writer_opens, r.f_mode, r.version), r.mask)
			<< r.what;
}

TEST(pipe_ring, slots_wrap_at_sixteen)
{
	EXPECT_EQ(pipe_slot(0, 0), 0u);
	EXPECT_EQ(pipe_slot(15, 1), 0u);
	EXPECT_EQ(pipe_slot(10, 15), 9u);
	// The u32 sum wraps to 0, and the slot stays right because 2^32 is a multiple of 16.
	EXPECT_EQ(pipe_slot(4294967295u, 1), 0u);
}

TEST(pipe_ring, a_write_merges_its_head_part_when_it_fits)
{
	// The head part is total modulo 4096, and it merges if offset + length + head part stays
	// within 4096. For 4097 the head is 1; 100 + 3000 + 996 is exactly 4096, while 997 ends one
	// byte over.
	struct {
		const char *what;
		u32 offset, length;
		size_t total;
		bool merges;
	} rows[] = {
		{"one byte behind one byte", 0, 1, 1, true},
		{"a page behind one byte: no head part", 0, 1, 4096, false},
		{"a page less one behind one byte", 0, 1, 4095, true},
		{"a page and a byte: the byte merges", 0, 10, 4097, true},
		{"behind a full page", 100, 3996, 1, false},
		{"head part to the page end", 100, 3000, 996, true},
		{"one byte too many", 100, 3000, 997, false},
	};
	for (auto &r : rows)
		EXPECT_EQ(pipe_head_merges(r.offset, r.length, r.total), r.merges) << r.what;
}

} // namespace
