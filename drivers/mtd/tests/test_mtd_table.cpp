// The device table: slots, references, users' hooks, vectored writes and
// the /proc/mtd text.
#include <gtest/gtest.h>
#include <host_shims.h>
#include <quarn/err.h>
#include <quarn/mtd.h>
#include "ram_flash.h"

#include <memory>
#include <string>

namespace {

// TearDown only clears the slots: the devices are locals of the test bodies and are gone by the
// time it runs, so the pointers left in mtd_table must not be followed. It does not touch
// registered users, so a test that registers one has to unregister it.
class mtd_table_test : public testing::Test {
protected:
	void TearDown() override
	{
		for (auto *&slot : mtd_table)
			slot = nullptr;
	}
};

TEST_F(mtd_table_test, the_thirty_third_device_finds_no_slot)
{
	std::vector<std::unique_ptr<ram_flash>> devs;
	for (int i = 0; i < MAX_MTD_DEVICES; i++) {
		// Each ram_flash puts its own address in mtd.priv and must stay where it is; a growing
		// vector moves only the pointers.
		devs.push_back(std::make_unique<ram_flash>("ram", 0x1000, 0x1000));
		ASSERT_EQ(add_mtd_device(&devs.back()->mtd), 0);
		EXPECT_EQ(devs.back()->mtd.index, i);
	}
	ram_flash extra("extra", 0x1000, 0x1000);
	// An index no slot has, to show that a refused add leaves the field alone. The refusal is 1,
	// not a negative errno.
	extra.mtd.index = -7;
	EXPECT_EQ(add_mtd_device(&extra.mtd), 1);
	EXPECT_EQ(extra.mtd.index, -7);
	for (int i = 0; i < MAX_MTD_DEVICES; i++)
		EXPECT_EQ(mtd_table[i], &devs[i]->mtd);
}

TEST_F(mtd_table_test, lookups_outside_the_table_or_of_other_devices_fail)
{
	ram_flash a("a", 0x1000, 0x1000), b("b", 0x1000, 0x1000);
	ASSERT_EQ(add_mtd_device(&a.mtd), 0);
	// With number -1 the device is searched for by pointer, and when both are given they must
	// agree: b is in no slot, and slot 0 holds a. 32 is one past the last slot, and 1 is an empty
	// one.
	struct {
		struct mtd_device *mtd;
		int num;
	} const cases[] = {{nullptr, 32}, {nullptr, -2}, {nullptr, 1}, {&b.mtd, -1}, {&b.mtd, 0}, {nullptr, -1}};
	for (auto c : cases) {
		SCOPED_TRACE(c.num);
		EXPECT_EQ(PTR_ERR(get_mtd_device(c.mtd, c.num)), -ENODEV);
	}
	EXPECT_EQ(a.mtd.usecount, 0);
	EXPECT_EQ(PTR_ERR(get_mtd_device_nm("b")), -ENODEV);
	EXPECT_EQ(get_mtd_device_nm("a"), &a.mtd);
	EXPECT_EQ(get_mtd_device(&a.mtd, -1), &a.mtd);
	EXPECT_EQ(get_mtd_device(nullptr, 0), &a.mtd);
	// The three successful lookups, by name, by pointer and by number, took one reference each.
	EXPECT_EQ(a.mtd.usecount, 3);
	for (int i = 0; i < 3; i++)
		put_mtd_device(&a.mtd);
	EXPECT_EQ(a.mtd.usecount, 0);
}

int get_hook_result;
int gets, puts;
int counting_get(struct mtd_device *) { gets++; return get_hook_result; }
void counting_put(struct mtd_device *) { puts++; }

TEST_F(mtd_table_test, a_device_in_use_stays_and_a_refusing_hook_takes_no_reference)
{
	ram_flash a("ram", 0x1000, 0x1000);
	a.mtd.get_device = counting_get;
	a.mtd.put_device = counting_put;
	ASSERT_EQ(add_mtd_device(&a.mtd), 0);
	// The hook's error is passed on and the use count stays at 0, so the caller has nothing to put
	// back.
	get_hook_result = -EIO;
	EXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, 0)), -EIO);
	EXPECT_EQ(a.mtd.usecount, 0);
	get_hook_result = 0;
	ASSERT_EQ(get_mtd_device(nullptr, 0), &a.mtd);
	host_log.clear();
	EXPECT_EQ(del_mtd_device(&a.mtd), -EBUSY);
	EXPECT_EQ(host_log, "<5>Removing MTD device #0 (ram) with use count 1\n");
	EXPECT_EQ(mtd_table[0], &a.mtd);
	put_mtd_device(&a.mtd);
	EXPECT_EQ(puts, 1);
	EXPECT_EQ(del_mtd_device(&a.mtd), 0);
	EXPECT_EQ(mtd_table[0], nullptr);
	EXPECT_EQ(del_mtd_device(&a.mtd), -ENODEV);
}

std::string hook_trace;
void add_first(struct mtd_device *m) { hook_trace += std::string("+1") + m->name; }
void remove_first(struct mtd_device *m) { hook_trace += std::string("-1") + m->name; }
void add_second(struct mtd_device *m) { hook_trace += std::string("+2") + m->name; }
void remove_second(struct mtd_device *m) { hook_trace += std::string("-2") + m->name; }

TEST_F(mtd_table_test, users_hear_of_devices_newest_user_first)
{
	ram_flash a("a", 0x1000, 0x1000), b("b", 0x1000, 0x1000);
	mtd_user first{add_first, remove_first, {}}, second{add_second, remove_second, {}};
	ASSERT_EQ(add_mtd_device(&a.mtd), 0);
	hook_trace.clear();
	// A new user is told at once of the devices already there.
	register_mtd_user(&first);
	EXPECT_EQ(hook_trace, "+1a");
	register_mtd_user(&second);
	ASSERT_EQ(add_mtd_device(&b.mtd), 0);
	EXPECT_EQ(hook_trace, "+1a+2a+2b+1b");
	hook_trace.clear();
	EXPECT_EQ(del_mtd_device(&a.mtd), 0);
	// Unregistering reports the devices still present as removed: with a gone, each user hears of
	// b alone.
	EXPECT_EQ(unregister_mtd_user(&second), 0);
	EXPECT_EQ(unregister_mtd_user(&first), 0);
	EXPECT_EQ(hook_trace, "-2a-1a-2b-1b");
}

int unlock_result;
std::string unlocked;
int record_unlock(struct mtd_device *, u32 ofs, size_t len)
{
	unlocked = std::to_string(ofs) + "+" + std::to_string(len);
	return unlock_result;
}

TEST_F(mtd_table_test, a_device_asking_for_it_is_unlocked_at_registration)
{
	ram_flash a("locked", 0x1000, 0x1000);
	a.mtd.flags |= MTD_FLAG_UNLOCK_AT_ADD;
	a.mtd.unlock = record_unlock;
	unlock_result = -EIO;
	host_log.clear();
	// A failed unlock only warns, and the device is registered all the same. The range is the
	// whole device, 0x1000 bytes from offset 0.
	ASSERT_EQ(add_mtd_device(&a.mtd), 0);
	EXPECT_EQ(unlocked, "0+4096");
	EXPECT_EQ(host_log, "<4>locked: unlock failed, writes may not work\n");
}

int short_write(struct mtd_device *m, u32 to, size_t len, size_t *retlen, const u8 *buf)
{
	// Takes at most three bytes yet returns 0, so only retlen tells the caller that data is
	// missing.
	ram_flash::write(m, to, len > 3 ? 3 : len, retlen, buf);
	return 0;
}

TEST_F(mtd_table_test, vectored_writes_run_on_and_stop_at_a_short_piece)
{
	ram_flash a("ram", 0x100, 0x100);
	// The empty piece must not be taken for a short write and end the run.
	const mtd_kvec vecs[] = {{"ab", 2}, {"", 0}, {"cdef", 4}, {"gh", 2}};
	size_t done = 99;
	EXPECT_EQ(default_mtd_writev(&a.mtd, vecs, 4, 0x10, &done), 0);
	EXPECT_EQ(done, 8u);
	EXPECT_EQ(std::string((char *)a.store.data() + 0x10, 8), "abcdefgh");

	a.mtd.write = short_write;
	EXPECT_EQ(default_mtd_writev(&a.mtd, vecs, 4, 0x40, &done), 0);
	EXPECT_EQ(done, 5u); // "ab", then "cde" of "cdef"
	// The last byte stored is at 0x44; this one must still be erased, as "gh" is not written after
	// the gap.
	EXPECT_EQ(a.store[0x45], 0xFF);

	a.mtd.write = nullptr;
	EXPECT_EQ(default_mtd_writev(&a.mtd, vecs, 4, 0, &done), -EROFS);
	EXPECT_EQ(done, 0u);
}

std::string read_proc_all(loff_t off, int count)
{
	static char page[4096];
	char *start = nullptr;
	int eof = 0;
	// start is set to the place in page where the text for off begins, and it is used only when n
	// says there is text.
	int n = mtd_read_proc(page, &start, off, count, &eof, nullptr);
	return n > 0 ? std::string(start, n) : std::string();
}

TEST_F(mtd_table_test, proc_lists_filled_slots_and_reads_on_from_an_offset)
{
	const std::string header = "dev:    size   erasesize  name\n";
	EXPECT_EQ(read_proc_all(0, 1024), header);
	ram_flash a("testflash", 0x100000, 0x10000), b("b", 0x2000, 0x200), c("c", 0x10, 0x10);
	ASSERT_EQ(add_mtd_device(&a.mtd), 0);
	ASSERT_EQ(add_mtd_device(&b.mtd), 0);
	ASSERT_EQ(add_mtd_device(&c.mtd), 0);
	// Deleting b leaves a gap, and c keeps its number: mtd2, not mtd1.
	ASSERT_EQ(del_mtd_device(&b.mtd), 0);
	const std::string all = header + "mtd0: 00100000 00010000 \"testflash\"\n" + "mtd2: 00000010 00000010 \"c\"\n";
	EXPECT_EQ(read_proc_all(0, 1024), all);
	// Offsets inside the header, at the start of a device line, within that line and at the last
	// byte.
	for (size_t off : {size_t(1), header.size(), header.size() + 5, all.size() - 1})
		EXPECT_EQ(read_proc_all(off, 1024), all.substr(off)) << off;
	EXPECT_EQ(read_proc_all(all.size(), 1024), "");
	EXPECT_EQ(read_proc_all(3, 10), all.substr(3, 10));
}

TEST_F(mtd_table_test, broken_driver_contracts_stop_at_their_sites)
{
	ram_flash a("ram", 0x1000, 0x1000);
	a.mtd.writesize = 0;
	EXPECT_DEATH((void)add_mtd_device(&a.mtd), "kernel BUG at drivers/mtd/mtdcore:49\n");
	// Valid again, so that the second death is due to the put without a get.
	a.mtd.writesize = 1;
	EXPECT_DEATH(put_mtd_device(&a.mtd), "kernel BUG at drivers/mtd/mtdcore:290\n");
}

TEST_F(mtd_table_test, a_name_longer_than_the_page_stays_inside_it)
{
	const std::string name(5000, 'n');
	ram_flash a(name.c_str(), 0x1000, 0x1000);
	ASSERT_EQ(add_mtd_device(&a.mtd), 0);
	const std::string text = read_proc_all(0, 4096);
	// The text is cut one byte short of the 4096-byte page, though the name alone is longer than
	// that.
	EXPECT_EQ(text.size(), 4095u);
	const std::string start = "dev:    size   erasesize  name\nmtd0: 00001000 00001000 \"nnn";
	EXPECT_EQ(text.substr(0, start.size()), start);
}

} // namespace
