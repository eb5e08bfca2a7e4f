// What the RAM disk loader makes of an image's first pieces: real images
// from the host's mke2fs and gzip, and the headers of the other kinds.
#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include <vector>

#include "../ramdisk_image.h"

#ifndef RD_IMAGES
#error "RD_IMAGES names the folder of the images"
#endif

namespace {

// Feeds rd_identify the two 512-byte pieces it judges by, the start of an image and the part from
// byte 1024, and checks the kind and the size in KiB it gives. Real images come from load, while
// put_le writes fields into zeroed ones; identify cuts both sorts the same way. A file that can't
// be opened loads as an empty vector.
std::vector<unsigned char> load(const char *name)
{
	std::ifstream f(std::string(RD_IMAGES) + "/" + name, std::ios::binary);
	return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct rd_image identify(const std::vector<unsigned char> &img)
{
	std::vector<unsigned char> a(512), b(512);
	// Both pieces start zeroed, so a short image is padded with zeros; the second stays all zero
	// unless the image reaches byte 1536.
	std::copy(img.begin(), img.begin() + std::min<size_t>(512, img.size()), a.begin());
	if (img.size() >= 1536)
		std::copy(img.begin() + 1024, img.begin() + 1536, b.begin());
	return rd_identify(a.data(), b.data());
}

void put_le(std::vector<unsigned char> &v, size_t at, unsigned long x, int n)
{
	for (int i = 0; i < n; i++)
		v[at + i] = (unsigned char)(x >> (8 * i));
}

} // namespace

TEST(ramdisk_image, host_images_are_recognised)
{
	struct rd_image ext2 = identify(load("ext2.img"));
	EXPECT_EQ(ext2.kind, RD_EXT2);
	EXPECT_EQ(ext2.kib, 2048u);
	EXPECT_EQ(identify(load("pattern.gz")).kind, RD_GZIP);
	EXPECT_EQ(identify(load("pattern.raw")).kind, RD_NONE);
}

TEST(ramdisk_image, headers_of_the_other_kinds)
{
	std::vector<unsigned char> romfs(2048, 0), cramfs(2048, 0), minix(2048, 0), minix_bad(2048, 0);
	std::copy_n("-rom1fs-", 8, romfs.begin());
	// The size rounds up: 4097 bytes need 5 KiB.
	romfs[8] = 0, romfs[9] = 0, romfs[10] = 0x10, romfs[11] = 0x01; // 4097 bytes, big-endian
	put_le(cramfs, 0, 0x28cd3d45, 4);
	put_le(cramfs, 4, 8192, 4);
	put_le(minix, 1024 + 16, 0x138f, 2);
	// 360 zones with a shift of 1 make 360 << 1 = 720 KiB.
	put_le(minix, 1024 + 2, 360, 2);
	put_le(minix, 1024 + 10, 1, 2);
	minix_bad = minix;
	// The kind still comes out as minix, but with a size of 0.
	put_le(minix_bad, 1024 + 10, 40, 2); // a shift no image has
	struct row {
		const char *name;
		std::vector<unsigned char> *img;
		enum rd_image_kind kind;
		unsigned long kib;
	} rows[] = {
		{"romfs", &romfs, RD_ROMFS, 5},
		{"cramfs", &cramfs, RD_CRAMFS, 8},
		{"minix", &minix, RD_MINIX, 720},
		{"minix with a hostile zone shift", &minix_bad, RD_MINIX, 0},
	};
	for (const row &r : rows) {
		struct rd_image got = identify(*r.img);
		EXPECT_EQ(got.kind, r.kind) << r.name;
		EXPECT_EQ(got.kib, r.kib) << r.name;
	}
}
