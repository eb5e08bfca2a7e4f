// The loop device's status records, its XOR transfer and its capacity.
#include <gtest/gtest.h>
#include "../loop_records.h"

TEST(loop_records, old_records_round_trip_and_refuse_what_does_not_fit)
{
	struct loop_info64 info = {};
	info.lo_number = 3;
	info.lo_offset = 1048576;
	info.lo_inode = 77;
	info.lo_encrypt_type = LO_CRYPT_XOR;
	memcpy(info.lo_file_name, "backing", 8);
	struct loop_info old;
	ASSERT_EQ(loop_info_from_64(&info, &old), 0);
	EXPECT_EQ(old.lo_offset, 1048576);
	EXPECT_STREQ(old.lo_name, "backing");
	struct loop_info64 back;
	loop_info_to_64(&old, &back);
	EXPECT_EQ(back.lo_offset, 1048576u);
	EXPECT_EQ(back.lo_sizelimit, 0u);
	EXPECT_STREQ(reinterpret_cast<char *>(back.lo_file_name), "backing");
	EXPECT_EQ(back.lo_crypt_name[0], 0);

	info.lo_offset = 4ULL << 30;
	EXPECT_EQ(loop_info_from_64(&info, &old), -EOVERFLOW);
	struct compat_loop_info c;
	EXPECT_EQ(compat_loop_info_from_64(&info, &c), -EOVERFLOW);
	info.lo_offset = 512;
	info.lo_device = 0x10000; // beyond the 16-bit field
	EXPECT_EQ(compat_loop_info_from_64(&info, &c), -EOVERFLOW);

	// a negative old offset reads as a negative 64-bit one
	old.lo_offset = -512;
	loop_info_to_64(&old, &back);
	EXPECT_EQ((long long)back.lo_offset, -512);

	// the transfer name travels in the one old name for type 18
	info = {};
	info.lo_encrypt_type = LO_CRYPT_CRYPTOAPI;
	memcpy(info.lo_crypt_name, "cipher", 7);
	ASSERT_EQ(loop_info_from_64(&info, &old), 0);
	EXPECT_STREQ(old.lo_name, "cipher");
}

TEST(loop_records, xor_restarts_the_key_every_512_bytes)
{
	const unsigned char key[] = {'a', 'b', 'c'};
	unsigned char in[1024], out[1024];
	memset(in, 0, sizeof(in));
	loop_xor(out, in, sizeof(in), key, 3);
	EXPECT_EQ(out[0], 'a');
	EXPECT_EQ(out[511], key[511 % 3]);
	EXPECT_EQ(out[512], 'a') << "byte 512 starts the key again";
	EXPECT_EQ(out[513], 'b');
}

TEST(loop_records, capacity_from_offset_and_limit)
{
	struct row {
		long long size, offset, limit;
		u64 sectors;
	} rows[] = {
		{10 << 20, 1 << 20, 0, 18432},
		{10 << 20, 1 << 20, 4194304, 8192},
		{10 << 20, 0, 0, 20480},
		{4096, 8192, 0, 0}, // offset past the end: no capacity, not a wrapped one
		{1000, 0, 0, 1},
	};
	for (const row &r : rows)
		EXPECT_EQ(loop_capacity(r.size, r.offset, r.limit), r.sectors) << r.size << " " << r.offset << " " << r.limit;
}
