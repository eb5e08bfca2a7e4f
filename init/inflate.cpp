// Deflate decoding for the start-up gzip reader. Codes are canonical
// Huffman codes: a table of lookup_bits bits resolves the short ones at
// once, and the rest are finished from the per-length counts.
#include <quarn/gunzip.h>
#include <quarn/deflate.h>
#include <quarn/string.h>
#include <quarn/crc32.h>

namespace {

constexpr unsigned int max_bits = 15;
constexpr unsigned int max_lit_codes = 286, max_dist_codes = 30, max_codes = 288;

constexpr const char *err_stored = "invalid compressed format (err=1)";
constexpr const char *err_type = "invalid compressed format (err=2)";
constexpr const char *err_input = "out of input data";
constexpr const char *err_other = "invalid compressed format (other)";

struct huffman {
	unsigned int lookup_bits;
	u16 count[max_bits + 1]; // codes of each length
	u16 symbol[max_codes]; // symbols in code order
	// Entry: symbol << 4 | length for codes no longer than lookup_bits,
	// 0 where a longer code starts (length 0 is never a code).
	u16 fast[1 << 9];
};

void fail(gunzip_state *s, const char *msg)
{
	if (!s->error)
		s->error = msg;
}

// The bit reader supplies zeros past the end so that a look-ahead at the
// last code works; consuming them is the error.
void need(gunzip_state *s, unsigned int n)
{
	while (s->nbits < n) {
		u64 b = 0;
		if (s->in_pos < s->in_len)
			b = s->in[s->in_pos];
		else
			s->overrun++;
		s->in_pos++;
		s->bits |= b << s->nbits;
		s->nbits += 8;
	}
}

unsigned int bits_consumed_past_end(const gunzip_state *s)
{
	// Bytes fetched past the end, less those still unread in the buffer.
	const unsigned long unread = s->nbits / 8;
	return s->overrun > unread ? (unsigned int)(s->overrun - unread) : 0;
}

void drop(gunzip_state *s, unsigned int n)
{
	s->bits >>= n;
	s->nbits -= n;
}

bool out_of_input(gunzip_state *s)
{
	if (bits_consumed_past_end(s)) {
		fail(s, err_input);
		return true;
	}
	return false;
}

u32 take(gunzip_state *s, unsigned int n)
{
	if (!n)
		return 0;
	need(s, n);
	const u32 v = (u32)(s->bits & ((1ull << n) - 1));
	drop(s, n);
	return v;
}

// 0, or 1 for an incomplete set of codes, or 2 for an over-subscribed one.
int build(huffman *h, const u8 *lengths, unsigned int n, unsigned int lookup_bits)
{
	h->lookup_bits = lookup_bits;
	memset(h->count, 0, sizeof(h->count));
	for (unsigned int i = 0; i < n; i++)
		h->count[lengths[i]]++;
	h->count[0] = 0;
	int left = 1;
	for (unsigned int len = 1; len <= max_bits; len++) {
		left <<= 1;
		left -= h->count[len];
		if (left < 0)
			return 2;
	}
	u16 offs[max_bits + 2];
	offs[1] = 0;
	for (unsigned int len = 1; len <= max_bits; len++)
		offs[len + 1] = (u16)(offs[len] + h->count[len]);
	for (unsigned int i = 0; i < n; i++)
		if (lengths[i])
			h->symbol[offs[lengths[i]]++] = (u16)i;

	// The table is indexed by the next lookup_bits input bits; deflate sends
	// codes most significant bit first, so each code is reversed.
	memset(h->fast, 0, sizeof(h->fast));
	unsigned int code = 0, index = 0;
	for (unsigned int len = 1; len <= lookup_bits; len++) {
		for (unsigned int k = 0; k < h->count[len]; k++, index++, code++) {
			unsigned int rev = 0;
			for (unsigned int b = 0; b < len; b++)
				rev |= ((code >> b) & 1) << (len - 1 - b);
			for (unsigned int fill = rev; fill < (1u << lookup_bits); fill += 1u << len)
				h->fast[fill] = (u16)(h->symbol[index] << 4 | len);
		}
		code <<= 1;
	}
	return left ? 1 : 0;
}

// A symbol, or -1 on a code that is not in the set.
int decode(gunzip_state *s, const huffman *h)
{
	need(s, h->lookup_bits);
	const u16 e = h->fast[s->bits & ((1u << h->lookup_bits) - 1)];
	if (e) {
		drop(s, e & 15);
		return e >> 4;
	}
	// Longer than the table: walk the lengths, one bit at a time.
	int code = 0, first = 0, index = 0;
	for (unsigned int len = 1; len <= max_bits; len++) {
		need(s, 1);
		code |= (int)(s->bits & 1);
		drop(s, 1);
		const int count = h->count[len];
		if (code - count < first)
			return h->symbol[index + (code - first)];
		index += count;
		first += count;
		first <<= 1;
		code <<= 1;
	}
	return -1;
}

bool emit_flush(gunzip_state *s)
{
	if (!s->wpos)
		return true;
	const bool ok = s->flush(s->ctx, s->window, s->wpos);
	s->crc = crc32_le(s->crc, s->window, s->wpos);
	s->out_len += s->wpos;
	s->wpos = 0;
	return ok;
}

bool emit(gunzip_state *s, u8 byte)
{
	s->window[s->wpos++] = byte;
	return s->wpos < INFLATE_WINDOW || emit_flush(s);
}

bool stored_block(gunzip_state *s)
{
	drop(s, s->nbits & 7); // to a byte boundary
	const u32 len = take(s, 16), nlen = take(s, 16);
	if (out_of_input(s))
		return false;
	if (len != (~nlen & 0xffff)) {
		fail(s, err_stored);
		return false;
	}
	for (u32 i = 0; i < len; i++) {
		const u8 b = (u8)take(s, 8);
		if (out_of_input(s))
			return false;
		if (!emit(s, b))
			return false;
	}
	return true;
}

bool codes_block(gunzip_state *s, const huffman *lit, const huffman *dist)
{
	for (;;) {
		const int sym = decode(s, lit);
		if (out_of_input(s))
			return false;
		if (sym < 0 || sym > 285) {
			fail(s, err_other);
			return false;
		}
		if (sym < 256) {
			if (!emit(s, (u8)sym))
				return false;
			continue;
		}
		if (sym == 256)
			return true;
		const unsigned int len = deflate_len_base[sym - 257] + take(s, deflate_len_extra[sym - 257]);
		const int dsym = decode(s, dist);
		if (out_of_input(s))
			return false;
		if (dsym < 0 || dsym > 29) {
			fail(s, err_other);
			return false;
		}
		const unsigned int d = deflate_dist_base[dsym] + take(s, deflate_dist_extra[dsym]);
		if (out_of_input(s))
			return false;
		// The window is the whole history: a distance beyond what was
		// written so far points before the stream.
		if (d > s->out_len + s->wpos) {
			fail(s, err_other);
			return false;
		}
		for (unsigned int i = 0; i < len; i++) {
			const u8 b = s->window[(s->wpos - d) & (INFLATE_WINDOW - 1)];
			if (!emit(s, b))
				return false;
		}
	}
}

bool fixed_block(gunzip_state *s, huffman *lit, huffman *dist)
{
	u8 lengths[max_codes];
	unsigned int i = 0;
	for (; i < 144; i++)
		lengths[i] = 8;
	for (; i < 256; i++)
		lengths[i] = 9;
	for (; i < 280; i++)
		lengths[i] = 7;
	for (; i < max_codes; i++)
		lengths[i] = 8;
	// Symbols 286 and 287 complete the set but never appear.
	(void)build(lit, lengths, max_codes, 7);
	for (i = 0; i < max_dist_codes; i++)
		lengths[i] = 5;
	(void)build(dist, lengths, max_dist_codes, 5);
	return codes_block(s, lit, dist);
}

bool dynamic_block(gunzip_state *s, huffman *lit, huffman *dist)
{
	static constexpr u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
	const unsigned int nlen = take(s, 5) + 257, ndist = take(s, 5) + 1, ncode = take(s, 4) + 4;
	if (out_of_input(s))
		return false;
	if (nlen > max_lit_codes || ndist > max_dist_codes) {
		fail(s, err_other);
		return false;
	}
	u8 lengths[max_lit_codes + max_dist_codes] = {};
	for (unsigned int i = 0; i < ncode; i++)
		lengths[order[i]] = (u8)take(s, 3);
	if (out_of_input(s))
		return false;
	// The code-length code is a lit tree of its own (19 symbols).
	if (build(lit, lengths, 19, 7) != 0) {
		fail(s, err_other);
		return false;
	}
	for (unsigned int i = 0; i < nlen + ndist;) {
		const int sym = decode(s, lit);
		if (out_of_input(s))
			return false;
		if (sym < 0) {
			fail(s, err_other);
			return false;
		}
		if (sym < 16) {
			lengths[i++] = (u8)sym;
			continue;
		}
		u8 value = 0;
		unsigned int repeat;
		if (sym == 16) {
			if (!i) {
				fail(s, err_other);
				return false;
			}
			value = lengths[i - 1];
			repeat = 3 + take(s, 2);
		} else if (sym == 17) {
			repeat = 3 + take(s, 3);
		} else {
			repeat = 11 + take(s, 7);
		}
		if (out_of_input(s))
			return false;
		if (i + repeat > nlen + ndist) {
			fail(s, err_other);
			return false;
		}
		while (repeat--)
			lengths[i++] = value;
	}
	if (!lengths[256]) { // no end-of-block code
		fail(s, err_other);
		return false;
	}
	switch (build(lit, lengths, nlen, 9)) {
	case 0:
		break;
	case 1:
		fail(s, "incomplete literal tree");
		return false;
	default:
		fail(s, err_other);
		return false;
	}
	switch (build(dist, lengths + nlen, ndist, 6)) {
	case 0:
		break;
	case 1:
		fail(s, "incomplete distance tree");
		return false;
	default:
		fail(s, err_other);
		return false;
	}
	return codes_block(s, lit, dist);
}

bool inflate(gunzip_state *s)
{
	huffman lit, dist;
	for (;;) {
		const u32 last = take(s, 1), type = take(s, 2);
		if (out_of_input(s))
			return false;
		bool ok;
		switch (type) {
		case 0:
			ok = stored_block(s);
			break;
		case 1:
			ok = fixed_block(s, &lit, &dist);
			break;
		case 2:
			ok = dynamic_block(s, &lit, &dist);
			break;
		default:
			fail(s, err_type);
			return false;
		}
		if (!ok)
			return false;
		if (last)
			return emit_flush(s);
	}
}

u8 in_byte(gunzip_state *s, bool *short_input)
{
	if (s->in_pos >= s->in_len) {
		*short_input = true;
		return 0;
	}
	return s->in[s->in_pos++];
}

u32 in_le32(gunzip_state *s, bool *short_input)
{
	u32 v = 0;
	for (unsigned int i = 0; i < 4; i++)
		v |= (u32)in_byte(s, short_input) << (8 * i);
	return v;
}

} // namespace

extern "C" unsigned long gunzip_member(struct gunzip_state *s, const u8 *in, unsigned long len)
{
	s->in = in;
	s->in_len = len;
	s->in_pos = 0;
	s->bits = 0;
	s->nbits = 0;
	s->overrun = 0;
	s->wpos = 0;
	s->out_len = 0;
	s->crc = 0xffffffffu;
	bool short_input = false;

	const u8 magic0 = in_byte(s, &short_input), magic1 = in_byte(s, &short_input);
	if (magic0 != 0x1f || (magic1 != 0x8b && magic1 != 0x9e)) {
		fail(s, "bad gzip magic numbers");
		return 0;
	}
	if (in_byte(s, &short_input) != 8) {
		fail(s, "internal error, invalid method");
		return 0;
	}
	const u8 flags = in_byte(s, &short_input);
	if (flags & 0x20) {
		fail(s, "Input is encrypted");
		return 0;
	}
	if (flags & 0x02) {
		fail(s, "Multi part input");
		return 0;
	}
	if (flags & 0xc0) {
		fail(s, "Input has invalid flags");
		return 0;
	}
	s->in_pos += 6; // time, extra flags, system
	if (flags & 0x04) {
		unsigned int xlen = in_byte(s, &short_input);
		xlen |= (unsigned int)in_byte(s, &short_input) << 8;
		s->in_pos += xlen;
	}
	if (flags & 0x08) // name
		while (in_byte(s, &short_input) && !short_input) {
		}
	if (flags & 0x10) // comment
		while (in_byte(s, &short_input) && !short_input) {
		}
	if (short_input || s->in_pos > s->in_len) {
		fail(s, err_input);
		return 0;
	}

	if (!inflate(s))
		return 0;
	// Give back the whole bytes the bit reader fetched ahead.
	s->in_pos -= s->nbits / 8;
	s->bits = 0;
	s->nbits = 0;
	const u32 crc = in_le32(s, &short_input), size = in_le32(s, &short_input);
	if (short_input) {
		fail(s, err_input);
		return 0;
	}
	if (crc != ~s->crc) {
		fail(s, "crc error");
		return 0;
	}
	if (size != s->out_len) {
		fail(s, "length error");
		return 0;
	}
	return s->in_pos;
}
