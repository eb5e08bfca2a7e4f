// The streaming inflater against zlib's encoder and hand-made streams:
// every block kind, wrapped and raw, fed and drained in pieces down to a
// byte; each refusal gives its error and fault, and damaged or cut
// streams never read or write outside the buffers (sanitised build,
// buffers of exact size).
#include <gtest/gtest.h>
#include <zlib.h>
#include <memory>
#include <string>
#include <vector>
#include <quarn/deflate.h>
#include <quarn/inflate.h>

namespace {

using bytes = std::vector<u8>;

// Builds test input from a fixed seed, so every run sees the same bytes. For the last kind, about
// three bytes in four past index 3000 are copied from 1 to 3000 bytes back; at index 3001 the
// farthest source is index 1, still inside the data.
bytes make_data(const std::string &kind, size_t n)
{
	bytes d(n);
	u32 x = 12345;
	for (size_t i = 0; i < n; i++) {
		x = x * 1103515245 + 12345;
		if (kind == "random")
			d[i] = (u8)(x >> 16);
		else if (kind == "zeros")
			d[i] = 0;
		else if (kind == "text")
			d[i] = (u8)("the quick brown fox jumps over the lazy dog "[(i * 7 + (x >> 28)) % 44]);
		else // runs at every distance, far ones too
			d[i] = i > 3000 && (x >> 20) % 4 ? d[i - 1 - (x >> 8) % 3000] : (u8)(x >> 24);
	}
	return d;
}

// Produces the whole stream in one deflate call, which the deflateBound space allows. The sign of
// window_bits chooses the form: positive gives the zlib wrapper, negative a raw stream.
bytes compress(const bytes &in, int level, int strategy, int window_bits)
{
	z_stream z = {};
	EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
	bytes out(deflateBound(&z, in.size()) + 16);
	z.next_in = const_cast<u8 *>(in.data());
	z.avail_in = (uInt)in.size();
	z.next_out = out.data();
	z.avail_out = (uInt)out.size();
	EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

struct result {
	// Also holds the error of inflate_init when that fails, in which case the other fields stay
	// empty.
	int last; // the last call's result
	bytes out;
	// Input the decoder consumed, which is less than was handed over when bytes follow the stream.
	unsigned long total_in;
	int fault;
};

// Hands the stream over in_chunk bytes at a time (in exact-size copies)
// into out_chunk-byte buffers until the stream ends or a call fails.
result inflate_all(const bytes &in, int window_bits, size_t in_chunk, size_t out_chunk, int flush = INFLATE_SYNC_FLUSH)
{
	std::vector<u8> work(inflate_workspace_size());
	inflate_stream s = {};
	s.workspace = work.data();
	result r = {};
	r.last = inflate_init(&s, window_bits);
	if (r.last)
		return r;
	size_t fed = 0;
	std::unique_ptr<u8[]> piece;
	std::unique_ptr<u8[]> buf(new u8[out_chunk]);
	// Ends a cut stream: three buffer errors in a row with all input consumed count as stuck, and
	// anything else sets the count back to zero.
	for (int stuck = 0; stuck < 3;) {
		if (!s.avail_in && fed < in.size()) {
			const size_t n = std::min(in_chunk, in.size() - fed);
			// The old piece is replaced only once avail_in is 0, so no unread input is lost. Each
			// piece is its own allocation of exactly n bytes, so a sanitised build catches a read
			// past its end.
			piece.reset(new u8[n]);
			std::copy(in.begin() + fed, in.begin() + fed + n, piece.get());
			s.next_in = piece.get();
			s.avail_in = (unsigned)n;
			fed += n;
		}
		// Every call writes from the start of the same buffer. Earlier output is overwritten, so
		// matches reaching back beyond this call have to be served from the workspace.
		s.next_out = buf.get();
		s.avail_out = (unsigned)out_chunk;
		r.last = inflate_run(&s, flush);
		r.out.insert(r.out.end(), buf.get(), s.next_out);
		if (r.last == INFLATE_STREAM_END || r.last == INFLATE_DATA_ERROR)
			break;
		// Without input left, the stream cannot go on.
		stuck = r.last == INFLATE_BUF_ERROR && fed == in.size() && !s.avail_in ? stuck + 1 : 0;
	}
	r.total_in = s.total_in;
	r.fault = s.fault;
	EXPECT_EQ(s.total_out, r.out.size());
	EXPECT_EQ(inflate_end(&s), INFLATE_OK);
	return r;
}

TEST(inflate, every_block_kind_in_every_piece_size_comes_back)
{
	const struct {
		const char *name;
		int level, strategy, window_bits;
	} kinds[] = {
	    {"stored", 0, Z_DEFAULT_STRATEGY, 15}, {"fixed", 6, Z_FIXED, 15},     {"dynamic", 9, Z_DEFAULT_STRATEGY, 15},
	    {"huffman only", 6, Z_HUFFMAN_ONLY, 15}, {"runs", 6, Z_RLE, 15},     {"small window", 6, Z_DEFAULT_STRATEGY, 9},
	};
	const char *datas[] = {"text", "random", "zeros", "matches"};
	const struct {
		size_t in, out;
	} pieces[] = {{1u << 20, 1u << 20}, {1, 1u << 20}, {1u << 20, 1}, {1, 1}, {7, 300}, {4096, 32768}};
	for (const auto &k : kinds) {
		for (const char *d : datas) {
			// A stored block holds at most 65535 bytes, so 70000 bytes make the stored case cross
			// from one block to another.
			const bytes data = make_data(d, k.level == 0 ? 70000 : 100000);
			for (const bool wrapped : {true, false}) {
				const int wb = wrapped ? k.window_bits : -k.window_bits;
				bytes z = compress(data, k.level, k.strategy, wb);
				const size_t size = z.size();
				z.insert(z.end(), {0xaa, 0xbb}); // what follows the stream stays unread
				for (const auto &p : pieces) {
					// Byte-sized pieces take a call per byte, so only the text and matches data go
					// through them.
					if ((p.in == 1 || p.out == 1) && std::string(d) != "matches" && std::string(d) != "text")
						continue;
					const result r = inflate_all(z, wb, p.in, p.out);
					EXPECT_EQ(r.last, INFLATE_STREAM_END) << k.name << " " << d << " " << wb << " " << p.in << "/" << p.out;
					EXPECT_TRUE(r.out == data) << k.name << " " << d << " " << wb << " " << p.in << "/" << p.out;
					// The count must stop at the end of the stream even when the two extra bytes
					// arrived in the same piece.
					EXPECT_EQ(r.total_in, size) << k.name << " " << d << " " << wb;
				}
			}
		}
	}
}

TEST(inflate, our_own_encoder_output_comes_back)
{
	const bytes data = make_data("matches", 200000);
	std::vector<u8> work(raw_deflate_workspace_size(-15, 8));
	deflate_stream d = {};
	d.workspace = work.data();
	ASSERT_EQ(raw_deflate_init(&d, 6, -15, 8), DEFLATE_OK);
	// Twice the input size leaves room for the encoder to finish in the single call below.
	bytes z(data.size() * 2);
	d.next_in = data.data();
	d.avail_in = (unsigned)data.size();
	d.next_out = z.data();
	d.avail_out = (unsigned)z.size();
	ASSERT_EQ(raw_deflate(&d, DEFLATE_FINISH), DEFLATE_STREAM_END);
	z.resize(d.total_out);
	(void)raw_deflate_end(&d);
	const result r = inflate_all(z, -15, 1000, 777);
	EXPECT_EQ(r.last, INFLATE_STREAM_END);
	EXPECT_TRUE(r.out == data);
}

TEST(inflate, finish_ends_a_stream_whose_output_fills_the_space_exactly)
{
	const bytes data = make_data("text", 4096);
	const bytes z = compress(data, 6, Z_DEFAULT_STRATEGY, 15);
	// The output space is full after the last data byte, yet the end-of-block code and the trailer
	// are still to be read; that needs input but no room, so the call must reach the end.
	const result exact = inflate_all(z, 15, z.size(), data.size(), INFLATE_FINISH);
	EXPECT_EQ(exact.last, INFLATE_STREAM_END);
	EXPECT_TRUE(exact.out == data);
	// Too little room: a buffer error with the room used up, then the rest.
	std::vector<u8> work(inflate_workspace_size());
	inflate_stream s = {};
	s.workspace = work.data();
	ASSERT_EQ(inflate_init(&s, 15), INFLATE_OK);
	bytes out(data.size());
	s.next_in = z.data();
	s.avail_in = (unsigned)z.size();
	s.next_out = out.data();
	s.avail_out = 1000;
	EXPECT_EQ(inflate_run(&s, INFLATE_FINISH), INFLATE_BUF_ERROR);
	EXPECT_EQ(s.total_out, 1000u);
	// next_out still points behind the first 1000 bytes, so only the room is renewed and the
	// output continues in place.
	s.avail_out = (unsigned)(data.size() - 1000);
	EXPECT_EQ(inflate_run(&s, INFLATE_FINISH), INFLATE_STREAM_END);
	EXPECT_TRUE(out == data);
	// A finished stream stays finished; nothing to do is no progress.
	EXPECT_EQ(inflate_run(&s, INFLATE_FINISH), INFLATE_STREAM_END);
	// Starts a new stream on the same workspace without another inflate_init.
	ASSERT_EQ(inflate_reset(&s), INFLATE_OK);
	s.avail_in = 0;
	s.avail_out = 10;
	EXPECT_EQ(inflate_run(&s, INFLATE_SYNC_FLUSH), INFLATE_BUF_ERROR);
	s.next_in = z.data();
	s.avail_in = (unsigned)z.size();
	// With no output room the decoder can still consume the headers, which counts as progress and
	// gives OK. The next call can do nothing at all and gives the buffer error.
	s.avail_out = 0;
	EXPECT_EQ(inflate_run(&s, INFLATE_SYNC_FLUSH), INFLATE_OK); // the block's header is read
	EXPECT_EQ(s.total_out, 0u);
	EXPECT_EQ(inflate_run(&s, INFLATE_SYNC_FLUSH), INFLATE_BUF_ERROR);
}

TEST(inflate, bad_arguments_are_refused)
{
	std::vector<u8> work(inflate_workspace_size());
	inflate_stream s = {};
	// The workspace pointer is still null here, and that is reported as a memory error before any
	// window size is accepted.
	EXPECT_EQ(inflate_init(&s, 15), INFLATE_MEM_ERROR);
	s.workspace = work.data();
	for (int wb : {0, 7, 16, -7, -16})
		EXPECT_EQ(inflate_init(&s, wb), INFLATE_STREAM_ERROR) << wb;
	ASSERT_EQ(inflate_init(&s, -15), INFLATE_OK);
	u8 out[4];
	s.next_out = out;
	s.avail_out = 4;
	// The flush argument must be a mode the decoder knows; 0 is refused even though the stream and
	// its buffers are set up.
	EXPECT_EQ(inflate_run(&s, 0), INFLATE_STREAM_ERROR);
}

// Bits in the stream's order, and Huffman codes most significant bit first.
struct bit_writer {
	bytes v;
	u32 acc = 0;
	unsigned n = 0;
	// Adds the low bits of value above those already pending, first bit lowest, and moves full
	// bytes out. put(1, 1).put(2, 2) leaves binary 101 pending, a final block of type 2. The value
	// must fit in the given number of bits, since nothing masks it.
	bit_writer &put(u32 value, unsigned bits)
	{
		acc |= value << n;
		n += bits;
		while (n >= 8) {
			v.push_back((u8)acc);
			acc >>= 8;
			n -= 8;
		}
		return *this;
	}
	// Sends the code one bit at a time from its top, because put alone would reverse it: code(2,
	// 2) writes 1 and then 0.
	bit_writer &code(u32 c, unsigned len)
	{
		for (unsigned i = len; i--;)
			put((c >> i) & 1, 1);
		return *this;
	}
	bytes done()
	{
		// Pads the last partial byte with zero bits. The pending bits are not cleared, so this is
		// to be called once, after the last write.
		if (n)
			v.push_back((u8)acc);
		return v;
	}
};

// A dynamic block header whose code-length code gives 0, 1, 2 and 18 two
// bits each (codes 00, 01, 10, 11), then the literal/length and distance
// lengths asked for (zero runs as 18 where they are long enough).
void dynamic_header(bit_writer &w, std::vector<unsigned> lit, std::vector<unsigned> dist)
{
	// The counts are stored less their minimum: 257 literal/length codes, 1 distance code and 4
	// code-length entries, so 14 announces the 18 entries below.
	w.put(1, 1).put(2, 2).put((u32)lit.size() - 257, 5).put((u32)dist.size() - 1, 5).put(14, 4);
	// Order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1.
	const unsigned cl[18] = {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
	for (unsigned l : cl)
		w.put(l, 3);
	// Both sets of lengths form one sequence in the format, so a run of zeros may pass from the
	// first into the second.
	std::vector<unsigned> all = lit;
	all.insert(all.end(), dist.begin(), dist.end());
	for (size_t i = 0; i < all.size();) {
		size_t run = 0;
		// The 7 extra bits of symbol 18 reach 127, so one run covers at most 11 + 127 = 138 zeros.
		// The 157 zeros between 'b' and 256 become 138 and then 19.
		while (i + run < all.size() && !all[i + run] && run < 138)
			run++;
		if (run >= 11) {
			w.code(3, 2).put((u32)run - 11, 7);
			i += run;
			continue;
		}
		// A length is written as its own two-bit code, which works only for 0, 1 and 2; a 3 would
		// come out as symbol 18. Zero runs shorter than 11 also pass through here, one by one.
		w.code(all[i], 2);
		i++;
	}
}

// Turns symbol and length pairs into a full table with 0 for the rest. The default of 257 entries
// is the smallest the format allows and ends with 256, the end-of-block symbol.
std::vector<unsigned> lit_lengths(std::initializer_list<std::pair<unsigned, unsigned>> set, unsigned n = 257)
{
	std::vector<unsigned> l(n, 0);
	for (auto [sym, len] : set)
		l[sym] = len;
	return l;
}

// Opens a final block with the fixed codes, so the body writes only symbols; it must write the
// end-of-block code itself if the stream is to end.
bytes fixed_stream(void (*body)(bit_writer &))
{
	bit_writer w;
	w.put(1, 1).put(1, 2);
	body(w);
	return w.done();
}

TEST(inflate, hand_made_streams_give_their_result)
{
	// Literal/length codes 256 "0", 'a' "10", 'b' "11"; a single one-bit
	// distance code is allowed.
	bit_writer ok;
	dynamic_header(ok, lit_lengths({{256, 1}, {'a', 2}, {'b', 2}}), {1});
	ok.code(2, 2).code(3, 2).code(0, 1);
	bit_writer no_dist; // no distance code at all: literals only
	dynamic_header(no_dist, lit_lengths({{256, 1}, {'a', 2}, {'b', 2}}), {0});
	no_dist.code(3, 2).code(0, 1);
	// Code lengths must fill the code space exactly. Lengths 1 and 2 use 3/4 of it, a lone
	// distance length of 2 uses 1/4, and 1, 1 and 2 need 5/4. The no_end set is complete but gives
	// symbol 256 no code.
	bit_writer lit_incomplete, dist_incomplete, oversubscribed, no_end, too_many;
	dynamic_header(lit_incomplete, lit_lengths({{256, 1}, {'a', 2}}), {1});
	dynamic_header(dist_incomplete, lit_lengths({{256, 1}, {'a', 2}, {'b', 2}}), {2});
	dynamic_header(oversubscribed, lit_lengths({{256, 1}, {'a', 1}, {'b', 2}}), {1});
	dynamic_header(no_end, lit_lengths({{'c', 1}, {'a', 2}, {'b', 2}}), {1});
	// 30 in the first count field means 257 + 30 = 287 codes, one above the limit of 286.
	too_many.put(1, 1).put(2, 2).put(30, 5).put(0, 5).put(0, 4);
	bit_writer repeat_first; // code-length symbol 16 with nothing to repeat
	// Only four code-length entries are sent, giving symbols 16 and 18 one bit each. The first
	// code is then 0, symbol 16, which repeats a previous length that does not exist.
	repeat_first.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(0, 4).put(1, 3).put(0, 3).put(1, 3).put(0, 3);
	repeat_first.code(0, 1).put(0, 2);
	bit_writer repeat_past; // three runs of 138 zeros for 258 lengths
	repeat_past.put(1, 1).put(2, 2).put(0, 5).put(0, 5).put(14, 4);
	for (unsigned l : {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2})
		repeat_past.put(l, 3);
	// Each run is 11 + 127 = 138 zeros, so the second already reaches 276, past the 258 lengths
	// announced.
	repeat_past.code(3, 2).put(127, 7).code(3, 2).put(127, 7).code(3, 2).put(127, 7);

	const struct {
		const char *name;
		bytes stream;
		int result, fault;
		std::string out;
	} cases[] = {
	    {"one distance code", ok.done(), INFLATE_STREAM_END, INFLATE_FAULT_NONE, "ab"},
	    {"no distance code", no_dist.done(), INFLATE_STREAM_END, INFLATE_FAULT_NONE, "b"},
	    {"block type 3", {0x07}, INFLATE_DATA_ERROR, INFLATE_FAULT_BLOCK_TYPE, ""},
	    {"stored lengths disagree", {0x01, 0x05, 0x00, 0x00, 0x00}, INFLATE_DATA_ERROR, INFLATE_FAULT_STORED_LENGTH, ""},
	    {"stored block", {0x01, 0x03, 0x00, 0xfc, 0xff, 'x', 'y', 'z'}, INFLATE_STREAM_END, INFLATE_FAULT_NONE, "xyz"},
	    {"literal tree incomplete", lit_incomplete.done(), INFLATE_DATA_ERROR, INFLATE_FAULT_LITERAL_TREE, ""},
	    {"distance tree incomplete", dist_incomplete.done(), INFLATE_DATA_ERROR, INFLATE_FAULT_DISTANCE_TREE, ""},
	    {"over-subscribed", oversubscribed.done(), INFLATE_DATA_ERROR, INFLATE_FAULT_CODE, ""},
	    {"no end-of-block code", no_end.done(), INFLATE_DATA_ERROR, INFLATE_FAULT_CODE, ""},
	    {"287 literal/length codes", too_many.done(), INFLATE_DATA_ERROR, INFLATE_FAULT_CODE, ""},
	    {"repeat with nothing before", repeat_first.done(), INFLATE_DATA_ERROR, INFLATE_FAULT_CODE, ""},
	    {"repeat past the lengths", repeat_past.done(), INFLATE_DATA_ERROR, INFLATE_FAULT_CODE, ""},
	    // Fixed code: 'a' is 0x91 in 8 bits, length 3 is 0000001, distance 2 is 00001.
	    {"distance before the start", fixed_stream([](bit_writer &w) { w.code(0x91, 8).code(1, 7).code(1, 5); }),
	     INFLATE_DATA_ERROR, INFLATE_FAULT_CODE, "a"},
	    {"match", fixed_stream([](bit_writer &w) { w.code(0x91, 8).code(1, 7).code(0, 5).code(0, 7); }),
	     INFLATE_STREAM_END, INFLATE_FAULT_NONE, "aaaa"},
	    {"length symbol 286", fixed_stream([](bit_writer &w) { w.code(0xc6, 8); }), INFLATE_DATA_ERROR,
	     INFLATE_FAULT_CODE, ""},
	    {"distance symbol 30",
	     fixed_stream([](bit_writer &w) { w.code(0x91, 8).code(0x91, 8).code(1, 7).code(30, 5); }),
	     INFLATE_DATA_ERROR, INFLATE_FAULT_CODE, "aa"},
	};
	for (const auto &c : cases) {
		// Each stream runs once byte by byte on both sides and once in a single piece; how the
		// data is cut must not change the result or the fault.
		for (size_t piece : {(size_t)1, c.stream.size()}) {
			const result r = inflate_all(c.stream, -15, piece, piece == 1 ? 1 : 1000);
			EXPECT_EQ(r.last, c.result) << c.name << " " << piece;
			EXPECT_EQ(r.fault, c.fault) << c.name << " " << piece;
			if (c.result == INFLATE_STREAM_END) {
				EXPECT_EQ(std::string(r.out.begin(), r.out.end()), c.out) << c.name;
			}
		}
	}
}

TEST(inflate, distances_beyond_the_window_are_refused)
{
	// A match 600 bytes back is within a 1 KiB window and beyond a 512-byte one.
	bytes data = make_data("random", 600);
	// Repeating the first 100 bytes after 600 random ones gives the encoder a match at distance
	// 600.
	data.insert(data.end(), data.begin(), data.begin() + 100);
	const bytes raw = compress(data, 9, Z_DEFAULT_STRATEGY, -10);
	EXPECT_EQ(inflate_all(raw, -10, 5, 64).last, INFLATE_STREAM_END);
	for (size_t piece : {(size_t)5, raw.size()}) {
		const result r = inflate_all(raw, -9, piece, piece);
		EXPECT_EQ(r.last, INFLATE_DATA_ERROR) << piece;
		EXPECT_EQ(r.fault, INFLATE_FAULT_CODE) << piece;
	}
	// A wrapped stream asking for more window than allowed.
	const bytes wrapped = compress(data, 9, Z_DEFAULT_STRATEGY, 15);
	// The header written by zlib declares a 32 KiB window while the decoder allows 1 KiB, so it is
	// refused before any data is decoded.
	const result r = inflate_all(wrapped, 10, wrapped.size(), 1000);
	EXPECT_EQ(r.last, INFLATE_DATA_ERROR);
	EXPECT_EQ(r.fault, INFLATE_FAULT_HEADER);
	EXPECT_EQ(inflate_all(compress(data, 9, Z_DEFAULT_STRATEGY, 10), 10, 3, 1000).last, INFLATE_STREAM_END);
}

TEST(inflate, wrapper_header_and_trailer_are_checked)
{
	const bytes data = make_data("text", 5000);
	const bytes good = compress(data, 6, Z_DEFAULT_STRATEGY, 15);
	// Copies the good stream and changes one byte, so each damaged row differs from a valid stream
	// in just that place.
	auto with = [&](size_t at, u8 v) {
		bytes b = good;
		b[at] = v;
		return b;
	};
	// The first two bytes, read as a big-endian number, must be a multiple of 31, which flipping
	// one low bit breaks. 0x78bb is 31 * 997 and passes that test, so that row is refused for its
	// dictionary flag alone.
	const struct {
		const char *name;
		bytes stream;
		int fault;
	} cases[] = {
	    {"header check", with(1, good[1] ^ 1), INFLATE_FAULT_HEADER},
	    {"method 7", {0x77, 0x01}, INFLATE_FAULT_HEADER},
	    {"preset dictionary", {0x78, 0xbb, 0, 0, 0, 1}, INFLATE_FAULT_HEADER},
	    {"trailer", with(good.size() - 1, good.back() ^ 0x40), INFLATE_FAULT_CHECK},
	};
	for (const auto &c : cases) {
		for (size_t piece : {(size_t)1, c.stream.size()}) {
			const result r = inflate_all(c.stream, 15, piece, 100);
			EXPECT_EQ(r.last, INFLATE_DATA_ERROR) << c.name;
			EXPECT_EQ(r.fault, c.fault) << c.name;
		}
	}
}

TEST(inflate, cut_streams_never_end_and_stay_in_bounds)
{
	const bytes data = make_data("matches", 20000);
	for (const int wb : {15, -15}) {
		for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
			const bytes z = compress(data, 6, strategy, wb);
			// Tries every cut within the first 64 bytes, where the headers lie, and then every
			// 97th.
			for (size_t cut = 0; cut < z.size(); cut += cut < 64 ? 1 : 97) {
				const bytes part(z.begin(), z.begin() + cut);
				const result r = inflate_all(part, wb, 4096, 4096, INFLATE_FINISH);
				EXPECT_EQ(r.last, INFLATE_BUF_ERROR) << wb << " " << cut;
				// What was decoded before the cut must be a true prefix of the data, whatever its
				// length.
				EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin())) << wb << " " << cut;
			}
		}
	}
}

TEST(inflate, damaged_streams_fail_or_end_without_straying)
{
	const bytes data = make_data("matches", 30000);
	const bytes z = compress(data, 6, Z_DEFAULT_STRATEGY, -15);
	u32 x = 1;
	for (int round = 0; round < 200; round++) {
		bytes bad = z;
		// Each round flips one to three bits, with position and bit drawn from a fixed sequence,
		// so a failing round can be repeated.
		for (int flips = 0; flips < 1 + round % 3; flips++) {
			x = x * 1103515245 + 12345;
			bad[(x >> 8) % bad.size()] ^= (u8)(1u << ((x >> 4) & 7));
		}
		// The round number cycles through four pairings: whole or byte-sized input with 4096 or
		// 313 bytes of output space.
		const size_t piece = round % 2 ? 1 : bad.size();
		const result r = inflate_all(bad, -15, piece, round % 4 < 2 ? 4096 : 313);
		// A raw stream has no checksum, so a flipped bit may still decode to a normal end with
		// different bytes. Any of these three results is accepted and the content is not compared.
		EXPECT_TRUE(r.last == INFLATE_DATA_ERROR || r.last == INFLATE_STREAM_END || r.last == INFLATE_BUF_ERROR)
		    << round << " " << r.last;
		// A match yields at most 258 bytes and costs at least one bit, so eight matches per input
		// byte bound the output.
		EXPECT_LE(r.out.size(), bad.size() * 8 * 258) << round;
	}
}

} // namespace
