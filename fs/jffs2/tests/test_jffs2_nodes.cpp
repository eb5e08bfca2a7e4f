// JFFS2's pure steps: the node layouts and their CRCs (obsoleted headers
// still check), the size checks that keep the reader inside a node, and
// the decompressors, with truncated inputs reading as zeros.
#include <gtest/gtest.h>
#include <zlib.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <algorithm>
#include <string>
#include <vector>
#include "../compr.h"
#include "../jffs2_nodes.h"

namespace {

// Types 2 and up are read through the registry.
const int registry = jffs2_compressors_init();

// Builds the fixed part of an inode node with CRCs that match. The order matters: hdr_crc covers
// the magic, type and length set before it, and node_crc covers the first 60 bytes, hdr_crc among
// them, so it comes last. A test that changes a field afterwards has to recompute node_crc or
// expect a refusal. data_crc stays zero, as the checks used here don't read the payload.
struct jffs2_raw_inode make_inode(u32 csize, u32 dsize, u8 compr, u32 offset = 0)
{
	struct jffs2_raw_inode ri = {};
	ri.magic = JFFS2_MAGIC_BITMASK;
	ri.nodetype = JFFS2_NODETYPE_INODE;
	ri.totlen = JFFS2_INODE_SIZE + csize;
	ri.hdr_crc = jffs2_header_crc(reinterpret_cast<struct jffs2_unknown_node *>(&ri));
	ri.ino = 2;
	ri.version = 1;
	ri.offset = offset;
	ri.csize = csize;
	ri.dsize = dsize;
	ri.compr = compr;
	ri.node_crc = jffs2_crc(&ri, 60);
	return ri;
}

// zlib's crc32() inverts at both ends, so it can't simply take the place of jffs2_crc(): nodes
// already on a flash would stop checking.
TEST(Jffs2Nodes, CrcIsSeedZeroWithoutInversion)
{
	// The usual check value of "123456789" is 0xCBF43926, with seed and inversion.
	EXPECT_EQ(jffs2_crc("123456789", 9), 0x2DFD2D88u);
	// A clean marker as mkfs.jffs2 writes it.
	const u8 marker[12] = {0x85, 0x19, 0x03, 0x20, 0x0c, 0, 0, 0, 0xb1, 0xb0, 0x1e, 0xe4};
	EXPECT_EQ(jffs2_check_header(marker, 12), JFFS2_NODE_OK);
}

TEST(Jffs2Nodes, HeaderChecks)
{
	struct jffs2_raw_inode ri = make_inode(0, 0, JFFS2_COMPR_NONE);
	// The second argument is the room left in the block. The node is 68 bytes long, so 68 is just
	// enough and 64 is not; 8 doesn't even hold the common header.
	EXPECT_EQ(jffs2_check_header(&ri, 68), JFFS2_NODE_OK);
	EXPECT_EQ(jffs2_check_header(&ri, 64), JFFS2_NODE_BAD_HEADER); // past the block
	EXPECT_EQ(jffs2_check_header(&ri, 8), JFFS2_NODE_BAD_HEADER);
	struct jffs2_raw_inode obsolete = ri;
	// hdr_crc is left as computed with the bit set, because obsoleting a node on flash clears the
	// bit and rewrites nothing else.
	obsolete.nodetype &= ~JFFS2_ACCURATE_BIT;
	EXPECT_EQ(jffs2_check_header(&obsolete, 68), JFFS2_NODE_OBSOLETE);
	struct jffs2_raw_inode bad = ri;
	// The length becomes 64, which fits well within 200, so it is the stale hdr_crc that gives the
	// node away.
	bad.totlen ^= 4;
	EXPECT_EQ(jffs2_check_header(&bad, 200), JFFS2_NODE_BAD_HEADER);
	bad = ri;
	// The magic as the other byte order would show it: such a node is refused, not converted.
	bad.magic = KSAMTIB_CIGAM_2SFFJ;
	EXPECT_EQ(jffs2_check_header(&bad, 200), JFFS2_NODE_BAD_HEADER);
}

TEST(Jffs2Nodes, InodeSizeChecks)
{
	struct row {
		u32 csize, dsize;
		u8 compr;
		u32 offset;
		int want;
	} rows[] = {
		{100, 100, JFFS2_COMPR_NONE, 0, JFFS2_NODE_OK},
		{100, 4096, JFFS2_COMPR_ZLIB, 0, JFFS2_NODE_OK},
		{0, 4096, JFFS2_COMPR_ZERO, 0, JFFS2_NODE_OK},
		{4096, 0, JFFS2_COMPR_ZERO, 0, JFFS2_NODE_OK}, // the sizes the wrong way round
		{200, 100, JFFS2_COMPR_NONE, 0, JFFS2_NODE_BAD_NODE}, // would overflow the reader's buffer
		{100, 100, JFFS2_COMPR_NONE, 0xFFFFFFF0u, JFFS2_NODE_BAD_NODE}, // past 2^32
	};
	// make_inode() seals each row with valid CRCs, so a refusal comes from the sizes. In the last
	// row 0xFFFFFFF0 + 100 would wrap to 0x54 in 32 bits.
	for (const row &r : rows) {
		struct jffs2_raw_inode ri = make_inode(r.csize, r.dsize, r.compr, r.offset);
		EXPECT_EQ(jffs2_check_inode(&ri), r.want) << r.csize << " " << r.dsize;
	}
	struct jffs2_raw_inode ri = make_inode(100, 100, JFFS2_COMPR_NONE);
	ri.totlen = 60; // shorter than the fixed part
	// Recomputed over the changed length, so that node_crc can't be the reason for the refusal.
	ri.node_crc = jffs2_crc(&ri, 60);
	EXPECT_EQ(jffs2_check_inode(&ri), JFFS2_NODE_BAD_NODE);
	ri = make_inode(100, 100, JFFS2_COMPR_NONE);
	// Changed after sealing, with node_crc left stale: here the CRC is what fails.
	ri.mode ^= 1;
	EXPECT_EQ(jffs2_check_inode(&ri), JFFS2_NODE_BAD_NODE);
}

TEST(Jffs2Nodes, DirentChecks)
{
	// Room for 8 name bytes, though the first name has 3: the second half of the test takes a CRC
	// over all 8.
	std::vector<u8> buf(JFFS2_DIRENT_SIZE + 8);
	auto *rd = reinterpret_cast<struct jffs2_raw_dirent *>(buf.data());
	rd->magic = JFFS2_MAGIC_BITMASK;
	rd->nodetype = JFFS2_NODETYPE_DIRENT;
	rd->totlen = JFFS2_DIRENT_SIZE + 3;
	rd->nsize = 3;
	// The length comes from nsize, so a zero byte inside the name doesn't end it.
	memcpy(rd->name, "a\0b", 3);
	// The 32 bytes before the two CRC fields. hdr_crc stays zero, since jffs2_check_dirent()
	// leaves it to the header check.
	rd->node_crc = jffs2_crc(rd, 32);
	rd->name_crc = jffs2_crc(rd->name, 3);
	EXPECT_EQ(jffs2_check_dirent(rd), JFFS2_NODE_OK);
	// totlen still leaves room for 3 bytes. Both CRCs are made to match again, so the length check
	// alone can refuse the node.
	rd->nsize = 8; // the name passes the node's end
	rd->node_crc = jffs2_crc(rd, 32);
	rd->name_crc = jffs2_crc(rd->name, 8);
	EXPECT_EQ(jffs2_check_dirent(rd), JFFS2_NODE_BAD_NODE);
}

TEST(Jffs2Compr, RtimeRoundTripsAndTruncatedInputReadsZeros)
{
	std::string text;
	for (int i = 0; i < 200; i++)
		text += "abcabcabc " + std::to_string(i % 7) + "\n";
	std::vector<u8> out(text.size()), back(text.size());
	// Both lengths go in as limits and come back as what was taken and what was written.
	u32 srclen = (u32)text.size(), dstlen = (u32)out.size();
	ASSERT_EQ(jffs2_rtime_compress((const u8 *)text.data(), out.data(), &srclen, &dstlen), 0);
	EXPECT_EQ(srclen, text.size());
	EXPECT_LT(dstlen, text.size() / 2);
	EXPECT_EQ(jffs2_rtime_decompress(out.data(), back.data(), dstlen, srclen), 0);
	EXPECT_EQ(std::string(back.begin(), back.end()), text);
	// Random bytes do not shrink.
	std::vector<u8> rnd(512);
	for (size_t i = 0; i < rnd.size(); i++)
		rnd[i] = (u8)(i * 2654435761u >> 13);
	srclen = dstlen = 512;
	EXPECT_EQ(jffs2_rtime_compress(rnd.data(), out.data(), &srclen, &dstlen), -1);
	// Half the input: the rest of the output is zeros, not what was there.
	srclen = (u32)text.size();
	// Set again because the calls above have changed both lengths.
	dstlen = (u32)out.size();
	ASSERT_EQ(jffs2_rtime_compress((const u8 *)text.data(), out.data(), &srclen, &dstlen), 0);
	std::vector<u8> part(text.size(), 0xAA);
	// Four bytes are two pairs of a value and a repeat count, enough for the first letters of the
	// text; the check for zeros starts at 8, clear of them.
	EXPECT_EQ(jffs2_rtime_decompress(out.data(), part.data(), 4, (u32)part.size()), 0);
	EXPECT_EQ(part[0], 'a');
	for (size_t i = 8; i < part.size(); i++)
		ASSERT_EQ(part[i], 0) << i;
}

// A constant stream tests the decoder without leaning on our own compressor. It stands for the 8
// lines of 33 bytes, 264 in all, that the next test builds.
const u8 zlib_stream[] = {0x78, 0x5e, 0xcb, 0x4a, 0x4b, 0x2b, 0x36, 0x52, 0xc8, 0xcb, 0x4f, 0x49, 0x55, 0x48, 0x49,
			  0x2c, 0x49, 0xd4, 0x51, 0xc8, 0x42, 0x15, 0xe0, 0x42, 0xe3, 0x0f, 0x57, 0x05, 0x00, 0xe7,
			  0xf3, 0x58, 0x61};

TEST(Jffs2Compr, ZlibDecodesAndTruncatedStreamReadsZeros)
{
	std::string want;
	for (int i = 0; i < 8; i++)
		want += "jffs2 node data, jffs2 node data\n";
	std::vector<u8> ws(jffs2_decompress_workspace_size());
	std::vector<u8> out(want.size(), 0xAA);
	ASSERT_EQ(jffs2_decompress(JFFS2_COMPR_ZLIB, zlib_stream, sizeof(zlib_stream), out.data(), (u32)out.size(),
				   ws.data()),
		  0);
	EXPECT_EQ(std::string(out.begin(), out.end()), want);
	std::vector<u8> cut(want.size(), 0xAA);
	// A stream cut short is not an error: the call returns 0 and clears what it couldn't decode,
	// so none of the 0xAA filling is left.
	EXPECT_EQ(jffs2_decompress(JFFS2_COMPR_ZLIB, zlib_stream, 12, cut.data(), (u32)cut.size(), ws.data()), 0);
	EXPECT_EQ(cut.back(), 0);
	EXPECT_EQ(std::count(cut.begin(), cut.end(), 0xAA), 0);
}

// Decodes with the zlib library as an independent judge. uncompress() wants a finished stream with
// a matching checksum, and the 64 spare bytes let output longer than expected show up as a wrong
// size.
std::vector<u8> zlib_inflate(const u8 *p, size_t n, size_t expect)
{
	std::vector<u8> out(expect + 64);
	uLongf len = (uLongf)out.size();
	EXPECT_EQ(uncompress(out.data(), &len, p, (uLong)n), Z_OK);
	out.resize(len);
	return out;
}

// The compressor's output is a whole zlib stream within the space offered
// less 12, covering as much of the input as fitted.
TEST(Jffs2Compr, ZlibCompressorWithinTheSpace)
{
	std::vector<u8> ws(jffs2_zlib_compress_workspace_size()), iws(jffs2_decompress_workspace_size());
	std::string text;
	for (int i = 0; text.size() < 4096; i++)
		text += "node " + std::to_string(i * 7919 % 1000) + " of the page; ";
	text.resize(4096);
	const u8 *in = (const u8 *)text.data();
	struct row {
		u32 space;
		bool whole;
	} rows[] = {{4096, true}, {600, false}, {300, false}};
	for (const row &r : rows) {
		std::vector<u8> out(r.space);
		// Fresh for each row, since the call overwrites both. A srclen below 4096 afterwards means
		// that just this much of the page was taken, and the text is compared up to there.
		u32 srclen = 4096, dstlen = r.space;
		ASSERT_EQ(jffs2_zlib_compress(in, out.data(), &srclen, &dstlen, ws.data()), 0) << r.space;
		EXPECT_LE(dstlen, r.space);
		EXPECT_EQ(srclen == 4096, r.whole) << r.space << " took " << srclen;
		std::vector<u8> back = zlib_inflate(out.data(), dstlen, srclen);
		EXPECT_EQ(std::string(back.begin(), back.end()), text.substr(0, srclen)) << r.space;
		std::vector<u8> ours(srclen);
		// The same stream through our own decoder, which needs a workspace of its own kind.
		EXPECT_EQ(jffs2_decompress(JFFS2_COMPR_ZLIB, out.data(), dstlen, ours.data(), srclen, iws.data()), 0);
		EXPECT_EQ(std::string(ours.begin(), ours.end()), text.substr(0, srclen));
	}
	std::vector<u8> zeros(4096, 0), out(4096);
	u32 srclen = 4096, dstlen = 4096;
	ASSERT_EQ(jffs2_zlib_compress(zeros.data(), out.data(), &srclen, &dstlen, ws.data()), 0);
	EXPECT_EQ(srclen, 4096u);
	EXPECT_LT(dstlen, 64u); // a few dozen bytes
	std::vector<u8> rnd(4096);
	for (size_t i = 0; i < rnd.size(); i++)
		rnd[i] = (u8)((i * 2654435761u) >> 11 ^ (i * 40503u) >> 3);
	srclen = dstlen = 4096;
	EXPECT_EQ(jffs2_zlib_compress(rnd.data(), out.data(), &srclen, &dstlen, ws.data()), -1);
	srclen = 4096;
	// With 12 bytes held back from the space offered, nothing is left for a stream.
	dstlen = 12;
	EXPECT_EQ(jffs2_zlib_compress(in, out.data(), &srclen, &dstlen, ws.data()), -1);
}

TEST(Jffs2Compr, TypesByNumber)
{
	// Filled with 0xAA so that zeros in dst must have been written. These types get by without a
	// workspace, hence the null pointers.
	u8 src[4] = {1, 2, 3, 4}, dst[8];
	memset(dst, 0xAA, sizeof(dst));
	EXPECT_EQ(jffs2_decompress(JFFS2_COMPR_ZERO, src, 0, dst, 8, nullptr), 0);
	EXPECT_EQ(dst[7], 0);
	EXPECT_EQ(jffs2_decompress(JFFS2_COMPR_NONE, src, 4, dst, 4, nullptr), 0);
	EXPECT_EQ(dst[3], 4);
	// A type the registry can't decode gives -EIO.
	EXPECT_EQ(jffs2_decompress(4, src, 4, dst, 4, nullptr), -EIO);
	EXPECT_EQ(jffs2_decompress(7, src, 4, dst, 4, nullptr), -EIO);
	// Rubin past its input reads zero bits: it finishes, whatever the length.
	std::vector<u8> big(4096, 0xAA);
	// Four bytes are asked to yield 4096. What comes out is not compared; the test is that both
	// decoders stop and return 0.
	EXPECT_EQ(jffs2_decompress(JFFS2_COMPR_RUBINMIPS, src, 4, big.data(), 4096, nullptr), 0);
	EXPECT_EQ(jffs2_decompress(JFFS2_COMPR_DYNRUBIN, src, 4, big.data(), 4096, nullptr), 0);
}

} // namespace
