// The character-device registry on the host: dynamic majors, overlapping
// ranges refused (a range starting on another's last minor among them),
// ranges split at major boundaries and undone whole, unregistering what is
// not there, and the first open connecting an inode to its device.
#include <gtest/gtest.h>
#include <quarn/cdev.h>
#include <quarn/fs.h>
#include <quarn/errno.h>
#include <string>
#include <vector>
#include "fake_seq_file.h"

namespace {

struct chrdev_fixture : ::testing::Test {
	std::vector<std::pair<u32, unsigned int>> held; // what a case reserved, undone at its end

	static void SetUpTestSuite() { chrdev_map_setup(); }
	void TearDown() override
	{
		for (auto [from, count] : held)
			unregister_chrdev_region(from, count);
		std::string left;
		for (long slot = 0; slot < CHRDEV_MAJOR_HASH_SIZE; slot++)
			left += listing(slot);
		EXPECT_EQ(left, "") << "the case left ranges behind";
	}
	int reserve(u32 from, unsigned int count, const char *name = "t")
	{
		int err = register_chrdev_region(from, count, name);
		if (err == 0)
			held.push_back({from, count});
		return err;
	}
	static std::string listing(long slot)
	{
		host_seq_file f;
		chrdev_list_show(&f, slot);
		return f.out;
	}
};

TEST_F(chrdev_fixture, dynamic_majors_count_down_from_254_over_empty_chains)
{
	u32 a, b;
	ASSERT_EQ(alloc_chrdev_region(&a, 5, 2, "a"), 0);
	held.push_back({a, 2});
	ASSERT_EQ(alloc_chrdev_region(&b, 0, 1, "b"), 0);
	held.push_back({b, 1});
	EXPECT_EQ(a, MKDEV(254, 5));
	EXPECT_EQ(b, MKDEV(253, 0));
	EXPECT_EQ(listing(254), "254 a\n");

	// Major 509 lives on chain 254 (509 % 255), which dynamic major 254 needs empty.
	unregister_chrdev_region(a, 2);
	held.erase(held.begin());
	ASSERT_EQ(reserve(MKDEV(509, 0), 1, "static"), 0);
	u32 c;
	ASSERT_EQ(alloc_chrdev_region(&c, 0, 1, "c"), 0);
	held.push_back({c, 1});
	EXPECT_EQ(c, MKDEV(252, 0)) << "chains 254 (major 509) and 253 are taken";
	EXPECT_EQ(listing(254), "509 static\n");
}

TEST_F(chrdev_fixture, dynamic_majors_run_out_with_ebusy)
{
	for (unsigned int m = 1; m < CHRDEV_MAJOR_HASH_SIZE; m++)
		ASSERT_EQ(reserve(MKDEV(m, 0), 1), 0) << m;
	u32 dev = 0x12345;
	EXPECT_EQ(alloc_chrdev_region(&dev, 0, 1, "late"), -EBUSY);
	EXPECT_EQ(dev, 0x12345u) << "nothing stored on failure";
	// chain 0 (majors 0, 255, 510...) is never handed out
	EXPECT_EQ(listing(0), "");
}

TEST_F(chrdev_fixture, ranges_overlapping_minors_10_to_19_of_one_major_are_refused)
{
	struct row {
		unsigned int first, count;
		int result;
		const char *what;
	} rows[] = {
		{0, 10, 0, "ends just before"},
		{0, 11, -EBUSY, "its last minor is the first one taken"},
		{5, 30, -EBUSY, "encloses the range"},
		{12, 3, -EBUSY, "lies inside"},
		{15, 10, -EBUSY, "its first minor is inside"},
		{19, 1, -EBUSY, "starts on the last minor taken"},
		{19, 5, -EBUSY, "starts on the last minor taken and runs on"},
		{20, 5, 0, "starts just after"},
	};
	for (const row &r : rows) {
		ASSERT_EQ(reserve(MKDEV(4, 10), 10), 0);
		EXPECT_EQ(reserve(MKDEV(4, r.first), r.count), r.result) << r.first << "+" << r.count << ": " << r.what;
		// another major on the same chain is no overlap
		EXPECT_EQ(reserve(MKDEV(4 + 255, r.first), r.count), 0) << r.what;
		TearDown();
		held.clear();
	}
}

TEST_F(chrdev_fixture, a_chain_lists_its_ranges_in_order_of_major)
{
	ASSERT_EQ(reserve(MKDEV(259, 0), 1, "second"), 0);
	ASSERT_EQ(reserve(MKDEV(4, 7), 1, "first"), 0);
	ASSERT_EQ(reserve(MKDEV(4, 0), 1, "first-low"), 0);
	EXPECT_EQ(listing(4), "  4 first-low\n  4 first\n259 second\n");
	EXPECT_EQ(listing(255), "") << "slots from 255 print nothing";
	EXPECT_EQ(listing(-1), "");
}

TEST_F(chrdev_fixture, a_range_across_a_major_boundary_is_reserved_in_two_pieces_or_not_at_all)
{
	ASSERT_EQ(reserve(MKDEV(4, 0xffffe), 4, "across"), 0);
	EXPECT_EQ(listing(4), "  4 across\n");
	EXPECT_EQ(listing(5), "  5 across\n");
	EXPECT_EQ(reserve(MKDEV(5, 1), 1), -EBUSY);
	EXPECT_EQ(reserve(MKDEV(5, 2), 1), 0) << "the piece in major 5 is minors 0 and 1";
	TearDown();
	held.clear();

	// The second piece fails: the first goes again.
	ASSERT_EQ(reserve(MKDEV(5, 1), 1, "blocker"), 0);
	EXPECT_EQ(register_chrdev_region(MKDEV(4, 0xffffe), 4, "across"), -EBUSY);
	EXPECT_EQ(listing(4), "");
	EXPECT_EQ(listing(5), "  5 blocker\n");
	// Past the last number there is nothing to reserve.
	EXPECT_EQ(register_chrdev_region(MKDEV(4095, 0xfffff), 2, "wraps"), -EINVAL);
}

TEST_F(chrdev_fixture, unregistering_a_range_that_is_not_there_changes_nothing)
{
	ASSERT_EQ(reserve(MKDEV(7, 0), 8, "seven"), 0);
	unregister_chrdev_region(MKDEV(7, 0), 4); // a different count
	unregister_chrdev_region(MKDEV(7, 1), 8); // a different first minor
	unregister_chrdev_region(MKDEV(8, 0), 8); // nothing in that major
	EXPECT_EQ(listing(7), "  7 seven\n");
	EXPECT_EQ(reserve(MKDEV(7, 3), 1), -EBUSY) << "still reserved";
}

TEST_F(chrdev_fixture, names_are_cut_to_63_bytes)
{
	std::string name(100, 'n');
	ASSERT_EQ(reserve(MKDEV(9, 0), 1, name.c_str()), 0);
	EXPECT_EQ(listing(9), "  9 " + std::string(63, 'n') + "\n");
}

// A driver's open records the inode it saw.
struct inode *opened_inode;
int opens;
int test_open(struct inode *inode, struct file *filp)
{
	opened_inode = inode;
	opens++;
	return 0;
}
const struct file_operations test_fops = {.open = test_open};

TEST_F(chrdev_fixture, the_first_open_connects_the_inode_to_the_whole_major_device)
{
	int major = register_chrdev(0, "a/b", &test_fops);
	ASSERT_EQ(major, 254);
	EXPECT_EQ(listing(254), "254 a/b\n") << "the range keeps the name as given";

	struct inode inode = {};
	INIT_LIST_HEAD(&inode.i_devices);
	inode.i_mode = S_IFCHR;
	inode.i_rdev = MKDEV(major, 3);
	struct file filp = {};
	filp.f_op = &def_chr_fops;
	opens = 0;
	ASSERT_EQ(def_chr_fops.open(&inode, &filp), 0);
	EXPECT_EQ(filp.f_op, &test_fops);
	EXPECT_EQ(opens, 1);
	EXPECT_EQ(opened_inode, &inode);
	ASSERT_NE(inode.i_cdev, nullptr);
	EXPECT_STREQ(kobject_name(&inode.i_cdev->kobj), "a!b") << "no slash in an object name";
	EXPECT_EQ(inode.i_cindex, 3);
	EXPECT_EQ(inode.i_cdev->list.next, &inode.i_devices);
	// base reference and the open file's
	EXPECT_EQ(atomic_read(&inode.i_cdev->kobj.kref.refcount), 2);

	// The final put of the file drops its reference; the device then
	// goes with the whole-major registration.
	cdev_put(inode.i_cdev);
	unregister_chrdev(major, "a/b");
	EXPECT_EQ(inode.i_cdev, nullptr) << "the release disconnected the inode";
	EXPECT_TRUE(list_empty(&inode.i_devices));
}

TEST_F(chrdev_fixture, an_open_racing_the_release_of_the_device_gives_enxio)
{
	// The last reference has gone and the release has not yet taken the
	// inode off the device's list: the inode still points at it.
	struct cdev cdev;
	cdev_init(&cdev, &test_fops);
	struct inode inode = {};
	inode.i_mode = S_IFCHR;
	inode.i_cdev = &cdev;
	list_add(&inode.i_devices, &cdev.list);
	atomic_set(&cdev.kobj.kref.refcount, 0);
	struct file filp = {};
	filp.f_op = &def_chr_fops;
	opens = 0;
	EXPECT_EQ(chrdev_open(&inode, &filp), -ENXIO);
	EXPECT_EQ(atomic_read(&cdev.kobj.kref.refcount), 0) << "not brought back";
	EXPECT_EQ(opens, 0);
	EXPECT_EQ(filp.f_op, &def_chr_fops);
	cdev_forget_inode(&inode);
	EXPECT_EQ(inode.i_cdev, nullptr);
}

TEST_F(chrdev_fixture, opening_a_number_nobody_serves_gives_enxio)
{
	ASSERT_EQ(reserve(MKDEV(12, 0), 4), 0); // reserved, but no cdev added
	struct inode inode = {};
	INIT_LIST_HEAD(&inode.i_devices);
	inode.i_mode = S_IFCHR;
	struct file filp = {};
	filp.f_op = &def_chr_fops;
	for (u32 dev : {MKDEV(12, 1), MKDEV(300, 0)}) {
		inode.i_rdev = dev;
		EXPECT_EQ(chrdev_open(&inode, &filp), -ENXIO) << dev;
		EXPECT_EQ(inode.i_cdev, nullptr);
		EXPECT_EQ(filp.f_op, &def_chr_fops);
	}
}

} // namespace
