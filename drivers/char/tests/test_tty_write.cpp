// A terminal write reaches the discipline in bounded chunks, all of one
// write under the line's write lock.
#include <quarn/tty.h>
#include <quarn/bitops.h>
#include <quarn/dcache.h>
#include <quarn/fcntl.h>
#include <quarn/slab.h>
#include "fake_user_copy.h"
#include "fake_tty_seams.h"

namespace {

// Size of each chunk as offered to the discipline, not as taken, so a short take shows up as
// overlapping sizes.
std::vector<size_t> chunks;
size_t take_at_most = SIZE_MAX; // the discipline takes this much of each chunk
// Overwritten by each chunk, so after a write it tells about the last one.
bool lock_held_in_write;
struct tty_struct *the_tty;

ssize_t recording_write(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t n)
{
	chunks.push_back(n);
	lock_held_in_write = mutex_is_locked(&tty->atomic_write_lock);
	return (ssize_t)(n < take_at_most ? n : take_at_most);
}

int driver_write(struct tty_struct *tty, const unsigned char *buf, int count) { return count; }
int driver_room(struct tty_struct *tty) { return 4096; }

const struct tty_operations ops = {.write = driver_write, .write_room = driver_room};
struct tty_ldisc_ops ldisc_ops = {.magic = TTY_LDISC_MAGIC, .name = "recorder", .write = recording_write};

// tty_write is handed only the file, so the tty hangs off private_data and the inode off the
// dentry. Both magics are set because a tty without its magic is refused with -EIO.
struct line {
	struct tty_driver driver = {};
	struct tty_struct tty = {};
	struct inode inode = {};
	struct dentry dentry = {};
	struct file file = {};

	line()
	{
		driver.magic = TTY_DRIVER_MAGIC;
		driver.name = "fake";
		driver.ops = &ops;
		tty.magic = TTY_MAGIC;
		tty.driver = &driver;
		tty.ops = &ops;
		tty.ldisc.ops = &ldisc_ops;
		mutex_init(&tty.atomic_write_lock);
		init_waitqueue_head(&tty.write_wait);
		dentry.d_inode = &inode;
		file.f_path.dentry = &dentry;
		file.private_data = &tty;
		// These globals outlive a line; without the reset a test would see the chunks and the take
		// limit of the one before.
		chunks.clear();
		take_at_most = SIZE_MAX;
		the_tty = &tty;
	}
	// A write leaves its buffer in the tty, so the line has to free it.
	~line() { kfree(tty.write_buf); }
};

} // namespace


TEST(tty_write, chunks_of_a_long_write)
{
	// A chunk is at most 2048 bytes, or 65536 with TTYF_NO_WRITE_SPLIT: 5000 is 2048 + 2048 + 904,
	// and 70000 is 65536 + 4464.
	struct {
		size_t count;
		bool no_split;
		std::vector<size_t> want;
	} rows[] = {
		{5000, false, {2048, 2048, 904}},
		{2048, false, {2048}},
		{10, false, {10}},
		{70000, true, {65536, 4464}},
	};
	static std::vector<char> data(70000, 'x');
	for (auto &r : rows) {
		line l;
		if (r.no_split)
			set_bit(TTYF_NO_WRITE_SPLIT, &l.tty.flags);
		loff_t pos = 0;
		EXPECT_EQ(tty_write(&l.file, data.data(), r.count, &pos), (ssize_t)r.count);
		EXPECT_EQ(chunks, r.want) << "count " << r.count;
		EXPECT_TRUE(lock_held_in_write);
		EXPECT_FALSE(mutex_is_locked(&l.tty.atomic_write_lock)) << "lock left held";
		// The buffer has a lower bound: even the 10-byte write must leave at least 1024.
		EXPECT_GE(l.tty.write_buf_size, 1024);
	}
}

TEST(tty_write, short_take_continues_from_where_it_stopped)
{
	line l;
	take_at_most = 1000;
	std::vector<char> data(3000, 'y');
	loff_t pos = 0;
	EXPECT_EQ(tty_write(&l.file, data.data(), data.size(), &pos), 3000);
	// Of the first 2048 only 1000 are taken, so 2000 remain and are offered whole; 1000 more are
	// taken, and the last offer is 1000. The sizes add up to more than 3000 because refused bytes
	// are offered again.
	EXPECT_EQ(chunks, (std::vector<size_t>{2048, 2000, 1000}));
}

TEST(tty_write, failures_lose_nothing_written)
{
	line l;
	loff_t pos = 0;
	// A fault is -EFAULT, with nothing handed on.
	EXPECT_EQ(tty_write(&l.file, (const char *)bad_page, 10, &pos), -EFAULT);
	EXPECT_TRUE(chunks.empty());

	// A hung line and a line with an I/O error refuse the write.
	set_bit(TTYF_IO_ERROR, &l.tty.flags);
	EXPECT_EQ(tty_write(&l.file, "a", 1, &pos), -EIO);
	// Cleared first, so that the next -EIO can come only from the missing magic.
	clear_bit(TTYF_IO_ERROR, &l.tty.flags);
	l.tty.magic = 0;
	EXPECT_EQ(tty_write(&l.file, "a", 1, &pos), -EIO);
}

TEST(tty_write, nonblocking_writer_does_not_wait_for_the_lock)
{
	line l;
	l.file.f_flags |= O_NONBLOCK;
	// The test plays the other writer. With O_NONBLOCK the held lock must give -EAGAIN before the
	// discipline sees a byte, and the same call must succeed once the lock is free.
	mutex_lock(&l.tty.atomic_write_lock);
	loff_t pos = 0;
	EXPECT_EQ(tty_write(&l.file, "abc", 3, &pos), -EAGAIN);
	EXPECT_TRUE(chunks.empty());
	mutex_unlock(&l.tty.atomic_write_lock);
	EXPECT_EQ(tty_write(&l.file, "abc", 3, &pos), 3);
}
