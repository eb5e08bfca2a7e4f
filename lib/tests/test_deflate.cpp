// The raw deflate encoder against zlib's decoder: every kind of input, fed
// and drained in pieces of every size, comes back byte for byte.
#include <gtest/gtest.h>
#include <zlib.h>
#include <algorithm>
#include <string>
#include <vector>
#include <quarn/deflate.h>

namespace {

std::vector<u8> encode(const std::vector<u8> &in, size_t in_chunk, size_t out_chunk)
{
	std::vector<u8> work(raw_deflate_workspace_size(-15, 6));
	struct deflate_stream s = {};
	s.workspace = work.data();
	EXPECT_EQ(raw_deflate_init(&s, 7, -15, 6), DEFLATE_OK);
	std::vector<u8> out;
	std::vector<u8> buf(out_chunk);
	size_t fed = 0;
	for (;;) {
		if (s.avail_in == 0 && fed < in.size()) {
			size_t n = std::min(in_chunk, in.size() - fed);
			s.next_in = in.data() + fed;
			s.avail_in = (unsigned)n;
			fed += n;
		}
		int flush = fed == in.size() ? DEFLATE_FINISH : DEFLATE_NO_FLUSH;
		s.next_out = buf.data();
		s.avail_out = (unsigned)buf.size();
		int r = raw_deflate(&s, flush);
		out.insert(out.end(), buf.data(), s.next_out);
		if (r == DEFLATE_STREAM_END)
			break;
		if (r != DEFLATE_OK) {
			ADD_FAILURE() << "raw_deflate gave " << r;
			break;
		}
	}
	EXPECT_EQ(s.total_in, in.size());
	EXPECT_EQ(s.total_out, out.size());
	EXPECT_EQ(raw_deflate_end(&s), DEFLATE_OK);
	return out;
}

std::vector<u8> inflate_raw(const std::vector<u8> &in, size_t expect)
{
	z_stream z = {};
	EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
	std::vector<u8> out(expect + 16);
	z.next_in = const_cast<Bytef *>(in.data());
	z.avail_in = (uInt)in.size();
	z.next_out = out.data();
	z.avail_out = (uInt)out.size();
	EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
	EXPECT_EQ(z.avail_in, 0u); // nothing after the final block
	out.resize(z.total_out);
	inflateEnd(&z);
	return out;
}

} // namespace

TEST(deflate, zlib_decodes_what_it_encodes)
{
	std::vector<std::pair<const char *, std::vector<u8>>> inputs;
	inputs.push_back({"empty", {}});
	inputs.push_back({"one byte", {42}});
	inputs.push_back({"zeros, past the window", std::vector<u8>(300000, 0)});
	std::vector<u8> text;
	for (int i = 0; text.size() < 200000; i++) {
		const char *w[] = {"core ", "dump ", "page ", "of ", "the ", "dying ", "task\n"};
		for (const char *c = w[(i * 7 + i / 3) % 7]; *c; c++)
			text.push_back((u8)*c);
	}
	inputs.push_back({"repetitive text", text});
	std::vector<u8> noise(150000);
	u32 x = 12345;
	for (auto &b : noise) {
		x = x * 1103515245 + 12345;
		b = (u8)(x >> 16);
	}
	inputs.push_back({"noise", noise});
	// Matches that reach back the whole window and run the longest length.
	std::vector<u8> far(32768 + 5000);
	for (size_t i = 0; i < far.size(); i++)
		far[i] = i < 32768 ? (u8)(i * 31 + (i >> 8)) : far[i - 32768 + 300];
	inputs.push_back({"far matches", far});

	const struct {
		size_t in_chunk, out_chunk;
	} pieces[] = {{1 << 20, 1 << 20}, {4096, 40960}, {1, 7}, {65536, 1}};
	for (const auto &[name, data] : inputs) {
		for (const auto &p : pieces) {
			if (data.size() > 10000 && (p.in_chunk == 1 || p.out_chunk == 1))
				continue; // byte by byte is slow for the big ones
			std::vector<u8> z = encode(data, p.in_chunk, p.out_chunk);
			EXPECT_EQ(inflate_raw(z, data.size()), data) << name << " in " << p.in_chunk << "/" << p.out_chunk;
		}
	}
	// Zeros compress to almost nothing; noise grows only a little.
	EXPECT_LT(encode(std::vector<u8>(300000, 0), 4096, 40960).size(), 2000u);
	EXPECT_LT(encode(noise, 4096, 40960).size(), noise.size() * 9 / 8 + 64);
}

TEST(deflate, refuses_what_it_cannot_make)
{
	std::vector<u8> work(raw_deflate_workspace_size(-15, 9));
	struct deflate_stream s = {};
	s.workspace = work.data();
	EXPECT_EQ(raw_deflate_init(&s, 7, 16, 6), DEFLATE_STREAM_ERROR); // no window past 32 KiB
	EXPECT_EQ(raw_deflate_init(&s, 7, 8, 6), DEFLATE_STREAM_ERROR);
	EXPECT_EQ(raw_deflate_init(&s, 0, -15, 6), DEFLATE_STREAM_ERROR);
	EXPECT_EQ(raw_deflate_init(&s, 7, -15, 10), DEFLATE_STREAM_ERROR);
	EXPECT_EQ(raw_deflate(&s, DEFLATE_NO_FLUSH), DEFLATE_STREAM_ERROR); // never initialised
}

// The stream form at level 3, window 15, memory level 8: zlib's decoder
// checks header and Adler-32; after each partial flush everything given so
// far decodes from the output so far, inside the space the caller gave.
TEST(deflate, stream_form_and_partial_flush)
{
	std::vector<u8> text;
	for (int i = 0; text.size() < 20000; i++)
		for (char c : "the stream form, piece " + std::to_string(i % 97) + "\n")
			text.push_back((u8)c);
	std::vector<u8> work(raw_deflate_workspace_size(15, 8));
	struct deflate_stream s = {};
	s.workspace = work.data();
	ASSERT_EQ(raw_deflate_init(&s, 3, 15, 8), DEFLATE_OK);
	std::vector<u8> out(40000);
	s.next_out = out.data();
	s.avail_out = (unsigned)out.size();
	z_stream z = {};
	ASSERT_EQ(inflateInit2(&z, 15), Z_OK);
	std::vector<u8> back(text.size() + 16);
	z.next_out = back.data();
	z.avail_out = (uInt)back.size();
	size_t fed = 0;
	for (size_t piece : {1000u, 4096u, 7u, 10000u}) {
		s.next_in = text.data() + fed;
		s.avail_in = (unsigned)piece;
		fed += piece;
		u8 *from = s.next_out;
		ASSERT_EQ(raw_deflate(&s, DEFLATE_PARTIAL_FLUSH), DEFLATE_OK);
		EXPECT_EQ(s.avail_in, 0u);
		z.next_in = from;
		z.avail_in = (uInt)(s.next_out - from);
		ASSERT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
		EXPECT_EQ(z.total_out, fed) << piece;
		EXPECT_TRUE(std::equal(text.begin(), text.begin() + (long)fed, back.begin()));
	}
	EXPECT_EQ(raw_deflate(&s, DEFLATE_PARTIAL_FLUSH), DEFLATE_BUF_ERROR); // nothing new to flush
	EXPECT_EQ(out[0], 0x78);
	EXPECT_EQ(out[1], 0x5E);
	s.next_in = text.data() + fed;
	s.avail_in = (unsigned)(text.size() - fed);
	u8 *from = s.next_out;
	ASSERT_EQ(raw_deflate(&s, DEFLATE_FINISH), DEFLATE_STREAM_END);
	z.next_in = from;
	z.avail_in = (uInt)(s.next_out - from);
	EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END); // the trailer checks
	EXPECT_EQ(z.total_out, text.size());
	EXPECT_TRUE(std::equal(text.begin(), text.end(), back.begin()));
	inflateEnd(&z);
	// 4096 zeros: a few dozen bytes.
	std::vector<u8> zeros(4096, 0);
	ASSERT_EQ(raw_deflate_init(&s, 3, 15, 8), DEFLATE_OK);
	s.next_in = zeros.data();
	s.avail_in = 4096;
	s.next_out = out.data();
	s.avail_out = (unsigned)out.size();
	ASSERT_EQ(raw_deflate(&s, DEFLATE_FINISH), DEFLATE_STREAM_END);
	EXPECT_LT(s.total_out, 64u);
}
