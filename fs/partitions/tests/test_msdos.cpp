// The MS-DOS partition parser over images the host's sfdisk made (its dump
// is the oracle), and over patched copies that are not proper tables.
#include <gtest/gtest.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../check.h"
#include "host_shims.h"

#ifndef PARTITION_IMAGES
#error "PARTITION_IMAGES names the folder of the images"
#endif

namespace {

struct image {
	std::vector<unsigned char> bytes;
	unsigned factor = 1; // a disk of 512 * factor byte sectors
	int reads = 0;
};

std::vector<unsigned char> load(const std::string &name)
{
	std::ifstream f(std::string(PARTITION_IMAGES) + "/" + name, std::ios::binary);
	return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Partition number to {start, size} from sfdisk --dump.
std::map<int, std::pair<u64, u64>> load_dump(const std::string &name)
{
	std::map<int, std::pair<u64, u64>> parts;
	std::ifstream f(std::string(PARTITION_IMAGES) + "/" + name + ".dump");
	std::string line;
	while (std::getline(f, line)) {
		if (line.rfind("IMG", 0) != 0)
			continue;
		int n = std::stoi(line.substr(3));
		u64 start = std::stoull(line.substr(line.find("start=") + 6));
		u64 size = std::stoull(line.substr(line.find("size=") + 5));
		parts[n] = {start, size};
	}
	return parts;
}

const unsigned char *read_image(void *ctx, u64 n, void **holder)
{
	auto *img = static_cast<image *>(ctx);
	img->reads++;
	*holder = nullptr;
	// n counts 512-byte units whatever the disk's sector size
	u64 offset = n * 512;
	if (offset + 512 > img->bytes.size())
		return nullptr;
	return img->bytes.data() + offset;
}

void put_image(void *holder) {}

struct scan {
	image img;
	partition_scan_state state = {};
	int result;
	std::string log;

	scan(const std::string &name, int limit, unsigned factor = 1)
	{
		img.bytes = load(name);
		img.factor = factor;
		if (factor > 1) {
			// the same table on a disk of larger sectors: each sector
			// of the image becomes the first 512 bytes of a bigger one
			std::vector<unsigned char> big(img.bytes.size() * factor);
			for (size_t s = 0; s < img.bytes.size() / 512; s++)
				std::copy(img.bytes.begin() + s * 512, img.bytes.begin() + s * 512 + 512,
					  big.begin() + s * 512 * factor);
			img.bytes = std::move(big);
		}
		state.name[0] = 'p';
		state.name[1] = 0;
		state.limit = limit;
		state.read_sector = read_image;
		state.put_sector = put_image;
		state.ctx = &img;
		state.sector_factor = factor;
		host_log.clear();
		result = msdos_partition_parse(&state);
		log = host_log;
	}
};

} // namespace

TEST(msdos_partitions, primaries_extended_and_logicals_match_sfdisk)
{
	scan s("mixed.img", 16);
	EXPECT_EQ(s.result, 1);
	EXPECT_EQ(s.log, " p1 p2 < p5 p6 > p3\n");
	auto dump = load_dump("mixed.img");
	for (auto [n, want] : dump) {
		if (n == 2) {
			// the extended partition keeps only its first sectors
			EXPECT_EQ(s.state.parts[2].from, want.first);
			EXPECT_EQ(s.state.parts[2].size, 2u);
			continue;
		}
		EXPECT_EQ(s.state.parts[n].from, want.first) << "partition " << n;
		EXPECT_EQ(s.state.parts[n].size, want.second) << "partition " << n;
	}
	EXPECT_EQ(s.state.parts[4].size, 0u);
	EXPECT_EQ(s.state.parts[7].size, 0u);
}

TEST(msdos_partitions, large_sectors_multiply_every_position)
{
	scan s("mixed.img", 16, 8);
	EXPECT_EQ(s.result, 1);
	auto dump = load_dump("mixed.img");
	for (int n : {1, 3, 5, 6}) {
		EXPECT_EQ(s.state.parts[n].from, dump[n].first * 8) << "partition " << n;
		EXPECT_EQ(s.state.parts[n].size, dump[n].second * 8) << "partition " << n;
	}
}

TEST(msdos_partitions, slots_end_at_the_disks_minors)
{
	scan s("many.img", 16);
	EXPECT_EQ(s.result, 1);
	auto dump = load_dump("many.img");
	for (int n = 5; n <= 15; n++)
		EXPECT_EQ(s.state.parts[n].from, dump[n].first) << "partition " << n;
	EXPECT_EQ(s.log.find("p16"), std::string::npos) << s.log;
	EXPECT_EQ(s.state.parts[16 % SCAN_SLOTS].size, 0u);
}

TEST(msdos_partitions, what_is_not_a_table)
{
	struct row {
		const char *image;
		int result;
		const char *log;
	} rows[] = {
		{"fat.img", 1, "\n"},	       // a recognised disk without partitions
		{"badboot.img", 0, ""},	       // an impossible boot indicator
	};
	for (const row &r : rows) {
		scan s(r.image, 16);
		EXPECT_EQ(s.result, r.result) << r.image;
		EXPECT_EQ(s.log, r.log) << r.image;
		for (int n = 1; n < 16; n++)
			EXPECT_EQ(s.state.parts[n].size, 0u) << r.image << " partition " << n;
	}
}

TEST(msdos_partitions, a_self_linked_chain_stops_after_a_hundred_links)
{
	scan s("selflink.img", 16);
	EXPECT_EQ(s.result, 1);
	EXPECT_EQ(s.log, " p1 p2 < > p3\n");
	// sector 0, then the record 100 times
	EXPECT_EQ(s.img.reads, 1 + 100);
}

TEST(msdos_partitions, an_unreadable_disk_is_an_error)
{
	image empty;
	partition_scan_state st = {};
	st.limit = 16;
	st.read_sector = read_image;
	st.put_sector = put_image;
	st.ctx = &empty;
	st.sector_factor = 1;
	EXPECT_EQ(msdos_partition_parse(&st), -1);
}
