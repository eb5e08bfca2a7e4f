// A raw deflate encoder. Everything is emitted as one fixed-code block,
// closed by an empty final block when the stream finishes, so output can
// leave as soon as it is made. Matches are found greedily through hash
// chains over a sliding 32 KiB window.
#include <quarn/deflate.h>
#include <quarn/string.h>

namespace {

constexpr unsigned min_match = 3;
constexpr unsigned max_match = 258;
// Room kept ahead of the current position so a match can run its length.
constexpr unsigned min_lookahead = max_match + min_match + 1;
constexpr unsigned pending_size = 4096;
constexpr u32 nil = 0; // positions are kept plus one

} // namespace

struct deflate_state {
	unsigned w_size, w_mask; // the window
	unsigned hash_size, hash_mask;
	unsigned max_chain;
	u8 *window; // twice the window: history, then what is being looked at
	u32 *prev; // per window position: the previous one with its hash
	u32 *head; // per hash: the latest position
	unsigned strstart; // the next byte to encode, in window
	unsigned lookahead; // bytes from strstart on not yet encoded
	u32 bit_buf;
	unsigned bit_count;
	u8 pending[pending_size];
	unsigned pending_len, pending_out;
	bool header_sent, finished;
	bool wrap; // the two-byte header and the Adler-32 trailer
	bool wrap_header_sent;
	u8 level;
	u32 adler; // of the input so far
};

namespace {

size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

void put_bits(struct deflate_state *s, u32 value, unsigned bits)
{
	s->bit_buf |= value << s->bit_count;
	s->bit_count += bits;
	while (s->bit_count >= 8) {
		s->pending[s->pending_len++] = (u8)s->bit_buf;
		s->bit_buf >>= 8;
		s->bit_count -= 8;
	}
}

// Huffman codes go out most significant bit first.
u32 reverse(u32 code, unsigned bits)
{
	u32 r = 0;
	for (unsigned i = 0; i < bits; i++, code >>= 1)
		r = (r << 1) | (code & 1);
	return r;
}

void put_literal_length(struct deflate_state *s, unsigned sym)
{
	if (sym < 144)
		put_bits(s, reverse(0x30 + sym, 8), 8);
	else if (sym < 256)
		put_bits(s, reverse(0x190 + sym - 144, 9), 9);
	else if (sym < 280)
		put_bits(s, reverse(sym - 256, 7), 7);
	else
		put_bits(s, reverse(0xc0 + sym - 280, 8), 8);
}

void put_match(struct deflate_state *s, unsigned len, unsigned dist)
{
	unsigned l = 28;
	while (deflate_len_base[l] > len)
		l--;
	put_literal_length(s, 257 + l);
	if (deflate_len_extra[l])
		put_bits(s, len - deflate_len_base[l], deflate_len_extra[l]);
	unsigned d = 29;
	while (deflate_dist_base[d] > dist)
		d--;
	put_bits(s, reverse(d, 5), 5);
	if (deflate_dist_extra[d])
		put_bits(s, dist - deflate_dist_base[d], deflate_dist_extra[d]);
}

unsigned hash_at(const struct deflate_state *s, unsigned pos)
{
	const u8 *p = s->window + pos;
	return ((p[0] << 10) ^ (p[1] << 5) ^ p[2]) & s->hash_mask;
}

void insert(struct deflate_state *s, unsigned pos)
{
	unsigned h = hash_at(s, pos);
	s->prev[pos & s->w_mask] = s->head[h];
	s->head[h] = pos + 1;
}

unsigned longest_match(const struct deflate_state *s, unsigned *dist)
{
	unsigned avail = s->lookahead < max_match ? s->lookahead : max_match;
	if (avail < min_match)
		return 0;
	unsigned best = 0;
	unsigned chain = s->max_chain;
	unsigned limit = s->strstart > s->w_size - min_lookahead ? s->strstart - (s->w_size - min_lookahead) : 0;
	u32 cand = s->head[hash_at(s, s->strstart)];
	const u8 *here = s->window + s->strstart;
	while (cand != nil && chain--) {
		unsigned pos = cand - 1u;
		if (pos < limit || pos >= s->strstart)
			break;
		const u8 *there = s->window + pos;
		if (there[best] == here[best] && there[0] == here[0]) {
			unsigned n = 0;
			while (n < avail && there[n] == here[n])
				n++;
			if (n > best) {
				best = n;
				*dist = s->strstart - pos;
				if (n == avail)
					break;
			}
		}
		cand = s->prev[pos & s->w_mask];
	}
	return best >= min_match ? best : 0;
}

// Moves the upper half of the window down once the position nears its end.
void slide(struct deflate_state *s)
{
	unsigned w = s->w_size;
	memmove(s->window, s->window + w, w);
	s->strstart -= w;
	for (unsigned i = 0; i < s->hash_size; i++)
		s->head[i] = s->head[i] > w ? s->head[i] - w : nil;
	for (unsigned i = 0; i < w; i++)
		s->prev[i] = s->prev[i] > w ? s->prev[i] - w : nil;
}

u32 adler32_update(u32 adler, const u8 *p, size_t len)
{
	u32 a = adler & 0xffff, b = adler >> 16;
	while (len) {
		size_t n = len < 5552 ? len : 5552; // before b can pass 2^32
		len -= n;
		while (n--) {
			a += *p++;
			b += a;
		}
		a %= 65521;
		b %= 65521;
	}
	return b << 16 | a;
}

void put_byte(struct deflate_state *s, u8 b) { s->pending[s->pending_len++] = b; }

// The stream header: method 8 with the window, the level's hint, the check.
void put_wrap_header(struct deflate_state *s)
{
	unsigned bits = 0;
	for (unsigned w = s->w_size; w > 1; w >>= 1)
		bits++;
	unsigned cmf = 0x08 | (bits - 8) << 4;
	unsigned hint = s->level < 2 ? 0 : s->level < 6 ? 1 : s->level == 6 ? 2 : 3;
	unsigned flg = hint << 6;
	flg += 31 - (cmf * 256 + flg) % 31;
	put_byte(s, (u8)cmf);
	put_byte(s, (u8)flg);
	s->wrap_header_sent = true;
}

void put_trailer(struct deflate_state *s)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		put_byte(s, (u8)(s->adler >> shift));
}

void fill_window(struct deflate_stream *strm, struct deflate_state *s)
{
	unsigned end = s->strstart + s->lookahead;
	unsigned room = 2 * s->w_size - end;
	unsigned n = strm->avail_in < room ? strm->avail_in : room;
	memcpy(s->window + end, strm->next_in, n);
	if (s->wrap)
		s->adler = adler32_update(s->adler, strm->next_in, n);
	strm->next_in += n;
	strm->avail_in -= n;
	strm->total_in += n;
	s->lookahead += n;
}

void flush_pending(struct deflate_stream *strm, struct deflate_state *s)
{
	unsigned n = s->pending_len - s->pending_out;
	if (n > strm->avail_out)
		n = strm->avail_out;
	memcpy(strm->next_out, s->pending + s->pending_out, n);
	strm->next_out += n;
	strm->avail_out -= n;
	strm->total_out += n;
	s->pending_out += n;
	if (s->pending_out == s->pending_len)
		s->pending_out = s->pending_len = 0;
}

} // namespace

size_t raw_deflate_workspace_size(int window_bits, int mem_level)
{
	if (window_bits < 0)
		window_bits = -window_bits;
	size_t w = size_t(1) << window_bits;
	size_t hash = size_t(1) << (mem_level + 7);
	return align8(sizeof(struct deflate_state)) + align8(2 * w) + align8(w * sizeof(u32)) +
	       align8(hash * sizeof(u32));
}

int raw_deflate_init(struct deflate_stream *strm, int level, int window_bits, int mem_level)
{
	bool wrap = window_bits > 0;
	if (wrap)
		window_bits = -window_bits;
	if (!strm || !strm->workspace || window_bits > -9 || window_bits < -15 || mem_level < 1 || mem_level > 9 ||
	    level < 1 || level > 9)
		return DEFLATE_STREAM_ERROR;
	unsigned w = 1u << -window_bits;
	unsigned hash = 1u << (mem_level + 7);
	u8 *area = (u8 *)strm->workspace;
	memset(area, 0, raw_deflate_workspace_size(window_bits, mem_level));
	auto *s = (struct deflate_state *)area;
	area += align8(sizeof(*s));
	s->window = area;
	area += align8(2 * w);
	s->prev = (u32 *)area;
	area += align8(w * sizeof(u32));
	s->head = (u32 *)area;
	s->w_size = w;
	s->w_mask = w - 1;
	s->hash_size = hash;
	s->hash_mask = hash - 1;
	s->max_chain = 4u << level;
	s->wrap = wrap;
	s->level = (u8)level;
	s->adler = 1;
	strm->state = s;
	strm->total_in = strm->total_out = 0;
	return DEFLATE_OK;
}

namespace {

void open_block(struct deflate_state *s)
{
	if (!s->header_sent) {
		put_bits(s, 0x2, 3); // not final, fixed codes
		s->header_sent = true;
	}
}

// Everything encoded so far becomes decodable: the block ends and an empty
// stored block brings the stream to a byte boundary.
void close_block_for_flush(struct deflate_state *s)
{
	put_literal_length(s, 256);
	put_bits(s, 0, 3);
	if (s->bit_count)
		put_bits(s, 0, 8 - s->bit_count);
	put_byte(s, 0x00);
	put_byte(s, 0x00);
	put_byte(s, 0xFF);
	put_byte(s, 0xFF);
	s->header_sent = false;
}

void finish_stream(struct deflate_state *s)
{
	open_block(s);
	// End of this block, then an empty final one.
	put_literal_length(s, 256);
	put_bits(s, 0x3, 3);
	put_literal_length(s, 256);
	if (s->bit_count)
		put_bits(s, 0, 8 - s->bit_count);
	if (s->wrap)
		put_trailer(s);
	s->finished = true;
}

// Encodes until the pending buffer is nearly full or the lookahead runs short.
void encode(struct deflate_state *s, bool drain)
{
	open_block(s);
	while (s->pending_len < pending_size - 64 && (s->lookahead >= min_lookahead || (drain && s->lookahead))) {
		unsigned dist = 0;
		unsigned len = longest_match(s, &dist);
		if (len) {
			put_match(s, len, dist);
			for (unsigned i = 0; i < len; i++) {
				if (s->lookahead - i >= min_match)
					insert(s, s->strstart + i);
			}
			s->strstart += len;
			s->lookahead -= len;
		} else {
			put_literal_length(s, s->window[s->strstart]);
			if (s->lookahead >= min_match)
				insert(s, s->strstart);
			s->strstart++;
			s->lookahead--;
		}
		if (s->strstart >= 2 * s->w_size - min_lookahead)
			break;
	}
}

} // namespace

int raw_deflate(struct deflate_stream *strm, int flush)
{
	struct deflate_state *s = strm ? strm->state : nullptr;
	if (!s || (flush != DEFLATE_NO_FLUSH && flush != DEFLATE_PARTIAL_FLUSH && flush != DEFLATE_FINISH))
		return DEFLATE_STREAM_ERROR;
	const unsigned long in0 = strm->total_in, out0 = strm->total_out;
	const bool drain = flush != DEFLATE_NO_FLUSH;
	if (s->wrap && !s->wrap_header_sent)
		put_wrap_header(s);
	for (;;) {
		flush_pending(strm, s);
		if (s->pending_len)
			break; // the caller must make room first
		if (s->finished)
			return DEFLATE_STREAM_END;
		if (s->strstart >= 2 * s->w_size - min_lookahead)
			slide(s);
		if (s->lookahead < min_lookahead && strm->avail_in)
			fill_window(strm, s);
		if (s->lookahead < min_lookahead && !drain)
			break; // wait for more input
		if (s->lookahead == 0) {
			if (flush == DEFLATE_FINISH) {
				finish_stream(s);
				continue;
			}
			if (!s->header_sent)
				break; // flushed already
			close_block_for_flush(s);
			continue;
		}
		encode(s, drain);
	}
	return strm->total_in != in0 || strm->total_out != out0 ? DEFLATE_OK : DEFLATE_BUF_ERROR;
}

int raw_deflate_end(struct deflate_stream *strm)
{
	if (!strm || !strm->state)
		return DEFLATE_STREAM_ERROR;
	strm->state = nullptr;
	return DEFLATE_OK;
}
