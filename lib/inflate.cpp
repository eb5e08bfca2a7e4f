// The streaming inflater. Codes decode through two-level tables: a first
// level indexed by the next 10 (literal/length) or 6 (distance) input bits
// answers most codes at once, longer ones finish in a small second-level
// table the first-level entry points to. A fast loop runs while at least
// 8 input bytes and 266 output bytes are at hand, with a 64-bit bit buffer
// refilled once per symbol and matches copied by words; the resumable
// state machine around it handles everything else, down to one byte of
// input or output per call.
#include <quarn/inflate.h>
#include <quarn/deflate.h>
#include <quarn/export.h>
#include <quarn/string.h>

namespace {

constexpr unsigned lit_root = 10, dist_root = 6, lens_root = 7;
constexpr unsigned max_bits = 15;
// Table entries: bits used at this level (low byte), kind (next byte),
// value (high half). Kinds: 0 a literal or a code-length symbol;
// op_base | extra bits: a length or distance base; op_end: end of block;
// op_link | bits: a second-level table at value; op_bad: no such code.
constexpr u32 op_base = 0x10, op_end = 0x20, op_link = 0x40, op_bad = 0x80;
// Room for any complete code of at most 15 bits: a second-level table of
// 2^d entries serves at least d + 1 codes of its own, so 286 literal/length
// codes need at most 47 tables of 32 entries and one of 8 past a 10-bit
// first level, and 30 distance codes 3 tables of 512 past a 6-bit one.
constexpr unsigned lit_entries = 1024 + 47 * 32 + 8, dist_entries = 64 + 3 * 512;

constexpr u32 entry(u32 bits, u32 op, u32 val) { return bits | op << 8 | val << 16; }
constexpr unsigned e_bits(u32 e) { return e & 0xff; }
constexpr unsigned e_op(u32 e) { return (e >> 8) & 0xff; }
constexpr unsigned e_val(u32 e) { return e >> 16; }
constexpr u32 bad_entry = entry(1, op_bad, 0);

enum inflate_mode : u8 {
	m_head,
	m_type,
	m_stored,
	m_copy,
	m_table,
	m_lenlens,
	m_codelens,
	m_len,
	m_lenext,
	m_dist,
	m_distext,
	m_match,
	m_check,
	m_done,
	m_bad,
};

enum code_kind { k_codes, k_lens, k_dists };

} // namespace

struct inflate_state {
	inflate_mode mode;
	bool wrapped, last;
	unsigned wbits; // the window asked for
	unsigned wsize, whave, wnext; // the window's size, fill, write position
	u64 hold; // input bits fetched, lowest first; none above nbits
	unsigned nbits;
	unsigned length, dist, extra; // the stored block or match in progress
	unsigned nlen, ndist, ncode, have;
	const u32 *lcode, *dcode;
	u16 lens[320];
	u32 codes[lit_entries + dist_entries];
	u8 window[1u << max_bits];
	u8 window_pad[8]; // what a word copy from the window's end may read
};

namespace {

void fail(inflate_stream *strm, inflate_state *s, int fault, const char *msg)
{
	strm->msg = msg;
	strm->fault = fault;
	s->mode = m_bad;
}

struct byte_reversal {
	u8 v[256];
};

constexpr byte_reversal make_byte_reversal()
{
	byte_reversal t{};
	for (unsigned i = 0; i < 256; i++)
		for (unsigned b = 0; b < 8; b++)
			if (i & (1u << b))
				t.v[i] |= (u8)(0x80u >> b);
	return t;
}

constexpr byte_reversal reversed_byte = make_byte_reversal();

// code's low len bits (len at most 16) in the opposite order.
u32 reverse_bits(u32 code, unsigned len)
{
	const u32 r16 = (u32)reversed_byte.v[code & 0xff] << 8 | reversed_byte.v[(code >> 8) & 0xff];
	return r16 >> (16 - len);
}

u32 symbol_entry(code_kind kind, unsigned sym, unsigned len)
{
	if (kind == k_codes)
		return entry(len, 0, sym);
	if (kind == k_lens) {
		if (sym < 256)
			return entry(len, 0, sym);
		if (sym == 256)
			return entry(len, op_end, 0);
		if (sym < 286)
			return entry(len, op_base | deflate_len_extra[sym - 257], deflate_len_base[sym - 257]);
		return entry(len, op_bad, 0);
	}
	if (sym < 30)
		return entry(len, op_base | deflate_dist_extra[sym], deflate_dist_base[sym]);
	return entry(len, op_bad, 0);
}

// Builds the tables of n code lengths into table (room entries): 0, 1 for
// an incomplete set (allowed only as a single one-bit code, or no code at
// all for distances), 2 for an over-subscribed one or no room.
int build(code_kind kind, const u16 *lens, unsigned n, unsigned root, u32 *table, unsigned room)
{
	u16 count[max_bits + 1] = {};
	for (unsigned i = 0; i < n; i++)
		count[lens[i]]++;
	count[0] = 0;
	unsigned max = max_bits;
	while (max && !count[max])
		max--;
	int left = 1;
	for (unsigned len = 1; len <= max_bits; len++) {
		left = (left << 1) - count[len];
		if (left < 0)
			return 2;
	}
	if (room < (1u << root))
		return 2;
	// A complete set's codes cover every entry; only gaps need marking.
	if (left > 0)
		for (unsigned i = 0; i < (1u << root); i++)
			table[i] = bad_entry;
	if (!max)
		return kind == k_dists ? 0 : 1;
	if (left > 0 && (kind == k_codes || max != 1))
		return 1;

	u16 offs[max_bits + 2];
	offs[1] = 0;
	for (unsigned len = 1; len <= max_bits; len++)
		offs[len + 1] = (u16)(offs[len] + count[len]);
	u16 sorted[320];
	for (unsigned i = 0; i < n; i++)
		if (lens[i])
			sorted[offs[lens[i]]++] = (u16)i;
	const unsigned codes = offs[max_bits + 1];

	// Canonical codes, shortest first; codes sharing their first root bits
	// are neighbours here, the last of them the longest.
	u32 code = 0;
	unsigned len = lens[sorted[0]];
	unsigned used = 1u << root;
	unsigned group_root = ~0u, group_base = 0, group_bits = 0;
	for (unsigned i = 0; i < codes; i++) {
		const unsigned sym = sorted[i];
		const unsigned l = lens[sym];
		code <<= (l - len);
		len = l;
		const u32 rev = reverse_bits(code, len);
		if (len <= root) {
			const u32 e = symbol_entry(kind, sym, len);
			for (u32 f = rev; f < (1u << root); f += 1u << len)
				table[f] = e;
		} else {
			const u32 r = rev & ((1u << root) - 1);
			if (r != group_root) {
				// The group's longest code sets its second level's size.
				const u32 prefix = code >> (len - root);
				unsigned j = i, longest = len;
				u32 c = code;
				for (unsigned lj = len; j + 1 < codes;) {
					const unsigned nl = lens[sorted[j + 1]];
					c = (c + 1) << (nl - lj);
					lj = nl;
					if ((c >> (lj - root)) != prefix)
						break;
					longest = lj;
					j++;
				}
				group_root = r;
				group_bits = longest - root;
				group_base = used;
				if (used + (1u << group_bits) > room || used > 0xffff)
					return 2;
				used += 1u << group_bits;
				if (left > 0)
					for (unsigned k = 0; k < (1u << group_bits); k++)
						table[group_base + k] = bad_entry;
				table[r] = entry(root, op_link | group_bits, group_base);
			}
			const u32 e = symbol_entry(kind, sym, len - root);
			for (u32 f = rev >> root; f < (1u << group_bits); f += 1u << (len - root))
				table[group_base + f] = e;
		}
		code++;
	}
	return 0;
}

// The fixed code's tables, for a block of type 1.
void fixed_tables(inflate_state *s)
{
	unsigned i = 0;
	for (; i < 144; i++)
		s->lens[i] = 8;
	for (; i < 256; i++)
		s->lens[i] = 9;
	for (; i < 280; i++)
		s->lens[i] = 7;
	for (; i < 288; i++)
		s->lens[i] = 8;
	(void)build(k_lens, s->lens, 288, lit_root, s->codes, lit_entries);
	for (i = 0; i < 32; i++)
		s->lens[i] = 5;
	(void)build(k_dists, s->lens, 32, dist_root, s->codes + lit_entries, dist_entries);
	s->lcode = s->codes;
	s->dcode = s->codes + lit_entries;
}

u32 adler32(u32 adler, const u8 *p, size_t len)
{
	u32 a = adler & 0xffff, b = adler >> 16;
	while (len) {
		// 5552 bytes is the most before b can pass 2^32.
		size_t n = len < 5552 ? len : 5552;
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

// Keeps the last wsize bytes of the output this call made, end being just
// past them and n their count.
void window_update(inflate_state *s, const u8 *end, unsigned n)
{
	if (n >= s->wsize) {
		memcpy(s->window, end - s->wsize, s->wsize);
		s->wnext = 0;
		s->whave = s->wsize;
		return;
	}
	unsigned part = s->wsize - s->wnext;
	if (part > n)
		part = n;
	memcpy(s->window + s->wnext, end - n, part);
	n -= part;
	if (n) {
		memcpy(s->window, end - n, n);
		s->wnext = n;
		s->whave = s->wsize;
		return;
	}
	s->wnext += part;
	if (s->wnext == s->wsize)
		s->wnext = 0;
	if (s->whave < s->wsize)
		s->whave += part;
}

inline u64 load64(const u8 *p)
{
	u64 v;
	__builtin_memcpy(&v, p, 8);
	return v;
}

// A match within this call's output: by words when the source stays a
// word behind; up to 7 bytes past its end may be written (room is kept).
inline void copy_near(u8 *&out, unsigned len, unsigned dist);

// n bytes from the window, which never overlaps the output: by words
// while a whole word of the window lies ahead; with room, up to 7 bytes
// past the end may be written.
inline void copy_from_window(const inflate_state *s, u8 *&out, const u8 *from, unsigned n, bool room)
{
	const u8 *const window_end = s->window + sizeof(s->window);
	u8 *const end = out + n;
	if (room) {
		while (out < end && from + 8 <= window_end) {
			__builtin_memcpy(out, from, 8);
			out += 8;
			from += 8;
		}
		if (out >= end) {
			out = end;
			return;
		}
	}
	while (out < end)
		*out++ = *from++;
}

// The distance check and the copy of a match that takes some bytes from
// the window: out is where it goes, beg where this call's output began;
// room: 7 bytes past the match may be written. False for a distance
// behind the stream's start or the window.
bool copy_with_window(const inflate_state *s, u8 *&out, const u8 *beg, unsigned len, unsigned dist, bool room)
{
	const unsigned behind = (unsigned)(out - beg);
	unsigned op = dist - behind; // bytes to take from the window
	if (op > s->whave)
		return false;
	const u8 *from;
	if (op > s->wnext) {
		op -= s->wnext;
		from = s->window + s->wsize - op;
		const unsigned n = op < len ? op : len;
		copy_from_window(s, out, from, n, room);
		len -= n;
		op = s->wnext;
		from = s->window;
	} else {
		from = s->window + s->wnext - op;
	}
	const unsigned n = op < len ? op : len;
	copy_from_window(s, out, from, n, room);
	len -= n;
	if (!len)
		return true;
	if (room) {
		copy_near(out, len, dist);
		return true;
	}
	from = out - dist;
	while (len--)
		*out++ = *from++;
	return true;
}

inline void copy_near(u8 *&out, unsigned len, unsigned dist)
{
	const u8 *from = out - dist;
	if (dist >= 8) {
		u8 *end = out + len;
		do {
			__builtin_memcpy(out, from, 8);
			out += 8;
			from += 8;
		} while (out < end);
		out = end;
	} else if (dist == 1) {
		const u64 v = 0x0101010101010101ull * *from;
		u8 *end = out + len;
		do {
			__builtin_memcpy(out, &v, 8);
			out += 8;
		} while (out < end);
		out = end;
	} else {
		while (len--)
			*out++ = *from++;
	}
}

// A match starting op bytes before the end of a window that ends where
// this call's output began (the usual case: each call fills the window
// whole); up to 7 bytes past the match may be written.
inline void copy_from_window_end(const inflate_state *s, u8 *&out, unsigned len, unsigned dist, unsigned op)
{
	const u8 *from = s->window + s->wsize - op;
	const unsigned n = op < len ? op : len;
	u8 *const end = out + n;
	do {
		__builtin_memcpy(out, from, 8);
		out += 8;
		from += 8;
	} while (out < end);
	out = end;
	if (len > n)
		copy_near(out, len - n, dist);
}

constexpr unsigned fast_in = 8, fast_out = 258 + 8;

// Masks of the low n bits: a load where a shift would take three steps.
constexpr u32 low_bits[16] = {0x0,   0x1,   0x3,   0x7,   0xf,   0x1f,   0x3f,   0x7f,
			      0xff,  0x1ff, 0x3ff, 0x7ff, 0xfff, 0x1fff, 0x3fff, 0x7fff};

inline void literal(u64 &hold, unsigned &nbits, u8 *&out, u32 e)
{
	hold >>= e_bits(e);
	nbits -= e_bits(e);
	*out++ = (u8)e_val(e);
}

// Decodes symbols of a compressed block while input and output are
// plentiful; leaves the bit buffer holding less than a byte, the rest
// given back to the input, and the mode set for the slow path.
// Out of line: inlined into the run's steps, its locals would not all get registers.
// No distance code reaches past 32 KiB: with a whole window the loop
// leaves out the check that a distance fits it.
static_assert(deflate_dist_base[29] + (1u << deflate_dist_extra[29]) - 1 == 1u << max_bits);

template <bool whole_window>
noinline void inflate_fast(inflate_stream *strm, inflate_state *s, const u8 *&in_ref, const u8 *in_end, u8 *&out_ref,
		  u8 *out_end, const u8 *beg)
{
	// Locals, not the caller's: a byte stored through out could be
	// the pointer itself as far as the compiler knows.
	const u8 *in = in_ref;
	u8 *out = out_ref;
	u64 hold = s->hold;
	unsigned nbits = s->nbits;
	const u32 *lcode = s->lcode, *dcode = s->dcode;
	const unsigned wsize = s->wsize, whave = s->whave;
	const u64 lmask = (1u << lit_root) - 1, dmask = (1u << dist_root) - 1;
	// Both ends were checked by the caller, so the limits lie within.
	const u8 *const in_limit = in_end - (fast_in - 1);
	u8 *const out_limit = out_end - (fast_out - 1);
	while (in < in_limit && out < out_limit) {
		// At least 56 bits: a length code with its extra bits and a
		// distance code with its extra bits take at most 48.
		hold |= load64(in) << nbits;
		in += (63 - nbits) >> 3;
		nbits |= 56;
		u32 e = lcode[hold & lmask];
		// Up to four first-level literals without a check: 56 bits hold
		// them and the first level of the code after three.
		if (!e_op(e)) {
			literal(hold, nbits, out, e);
			e = lcode[hold & lmask];
			if (!e_op(e)) {
				literal(hold, nbits, out, e);
				e = lcode[hold & lmask];
				if (!e_op(e)) {
					literal(hold, nbits, out, e);
					e = lcode[hold & lmask];
					if (!e_op(e)) {
						literal(hold, nbits, out, e);
						continue;
					}
				}
			}
		}
		if (nbits < 48) {
			// More bits above the ones the entry was read from.
			if (in >= in_limit)
				continue;
			hold |= load64(in) << nbits;
			in += (63 - nbits) >> 3;
			nbits |= 56;
		}
		if (e_op(e) & op_link) {
			hold >>= e_bits(e);
			nbits -= e_bits(e);
			e = lcode[e_val(e) + ((u32)hold & low_bits[e_op(e) & 15])];
		}
		hold >>= e_bits(e);
		nbits -= e_bits(e);
		unsigned op = e_op(e);
		if (!op) {
			*out++ = (u8)e_val(e);
			continue;
		}
		if (op & op_base) {
			const unsigned extra = op & 15;
			const unsigned len = e_val(e) + ((u32)hold & low_bits[extra]);
			hold >>= extra;
			nbits -= extra;
			e = dcode[hold & dmask];
			if (e_op(e) & op_link) {
				hold >>= e_bits(e);
				nbits -= e_bits(e);
				e = dcode[e_val(e) + ((u32)hold & low_bits[e_op(e) & 15])];
			}
			hold >>= e_bits(e);
			nbits -= e_bits(e);
			op = e_op(e);
			if (!(op & op_base)) {
				fail(strm, s, INFLATE_FAULT_CODE, "invalid distance code");
				break;
			}
			const unsigned dextra = op & 15;
			const unsigned dist = e_val(e) + ((u32)hold & low_bits[dextra]);
			hold >>= dextra;
			nbits -= dextra;
			if (!whole_window && dist > wsize) {
				fail(strm, s, INFLATE_FAULT_CODE, "invalid distance too far back");
				break;
			}
			if (dist <= (unsigned)(out - beg)) {
				copy_near(out, len, dist);
			} else if (!s->wnext && dist <= whave + (unsigned)(out - beg)) {
				copy_from_window_end(s, out, len, dist, dist - (unsigned)(out - beg));
			} else {
				// A copy of out, whose address stays private so that
				// out keeps to a register.
				u8 *o = out;
				if (dist > whave + (unsigned)(out - beg) || !copy_with_window(s, o, beg, len, dist, true)) {
					fail(strm, s, INFLATE_FAULT_CODE, "invalid distance too far back");
					break;
				}
				out = o;
			}
			continue;
		}
		if (op & op_end) {
			s->mode = m_type;
			break;
		}
		fail(strm, s, INFLATE_FAULT_CODE, "invalid literal/length code");
		break;
	}
	// Whole bytes go back to the input; nothing may stay above nbits.
	in -= nbits >> 3;
	nbits &= 7;
	s->hold = hold & ((1ull << nbits) - 1);
	s->nbits = nbits;
	in_ref = in;
	out_ref = out;
}

} // namespace

extern "C" size_t inflate_workspace_size(void) { return sizeof(struct inflate_state); }
EXPORT_SYMBOL(inflate_workspace_size);

extern "C" int inflate_reset(struct inflate_stream *strm)
{
	if (!strm || !strm->state)
		return INFLATE_STREAM_ERROR;
	inflate_state *s = strm->state;
	strm->total_in = strm->total_out = 0;
	strm->msg = nullptr;
	strm->fault = INFLATE_FAULT_NONE;
	strm->adler = 1;
	s->mode = s->wrapped ? m_head : m_type;
	s->last = false;
	s->wsize = 1u << s->wbits;
	s->whave = s->wnext = 0;
	s->hold = 0;
	s->nbits = 0;
	s->lcode = s->dcode = s->codes;
	return INFLATE_OK;
}
EXPORT_SYMBOL(inflate_reset);

extern "C" int inflate_init(struct inflate_stream *strm, int window_bits)
{
	if (!strm)
		return INFLATE_STREAM_ERROR;
	if (!strm->workspace)
		return INFLATE_MEM_ERROR;
	const bool wrapped = window_bits > 0;
	const int wbits = wrapped ? window_bits : -window_bits;
	if (wbits < 8 || wbits > (int)max_bits)
		return INFLATE_STREAM_ERROR;
	inflate_state *s = static_cast<inflate_state *>(strm->workspace);
	strm->state = s;
	s->wrapped = wrapped;
	s->wbits = (unsigned)wbits;
	return inflate_reset(strm);
}
EXPORT_SYMBOL(inflate_init);

extern "C" int inflate_end(struct inflate_stream *strm)
{
	if (!strm || !strm->state)
		return INFLATE_STREAM_ERROR;
	strm->state = nullptr;
	return INFLATE_OK;
}
EXPORT_SYMBOL(inflate_end);

namespace {

// One call of inflate_run: where its input and output stand and end,
// where its output began and how far the Adler-32 sum has taken it.
struct run_view {
	inflate_stream *strm;
	inflate_state *s;
	const u8 *in, *in_end;
	u8 *out, *out_end, *beg;
	u8 *check_from;
};

// Bits are pulled one byte at a time, only as far as needed, so that the
// stream's end leaves the input just past its last byte. False: the input
// ran out.
inline bool pull(run_view &r)
{
	if (r.in == r.in_end)
		return false;
	r.s->hold |= (u64)*r.in++ << r.s->nbits;
	r.s->nbits += 8;
	return true;
}

inline bool need(run_view &r, unsigned n)
{
	while (r.s->nbits < n)
		if (!pull(r))
			return false;
	return true;
}

inline unsigned bits(const inflate_state *s, unsigned n) { return (unsigned)(s->hold & ((1ull << n) - 1)); }

inline void drop(inflate_state *s, unsigned n)
{
	s->hold >>= n;
	s->nbits -= n;
}

// The entry of the next code of table (root bits wide), its second level
// resolved, every bit of it present, in e and its bit count in total.
// False: the input ran out first.
inline bool decode(run_view &r, const u32 *table, unsigned root, u32 &e, unsigned &total)
{
	inflate_state *const s = r.s;
	for (;;) {
		e = table[bits(s, root)];
		if (e_bits(e) <= s->nbits)
			break;
		if (!pull(r))
			return false;
	}
	total = e_bits(e);
	if (!(e_op(e) & op_link))
		return true;
	const u32 link = e;
	for (;;) {
		e = table[e_val(link) + ((s->hold >> root) & ((1u << (e_op(link) & 15)) - 1))];
		if (root + e_bits(e) <= s->nbits)
			break;
		if (!pull(r))
			return false;
	}
	total = root + e_bits(e);
	return true;
}

// Each step handles one mode. True: go on with the mode it leaves (a
// fault leaves m_bad); false: this call's input or output ran out.

// The two bytes before a wrapped stream's first block.
bool step_head(run_view &r)
{
	inflate_state *const s = r.s;
	if (!need(r, 16))
		return false;
	const unsigned cmf = bits(s, 8), flg = (unsigned)(s->hold >> 8) & 0xff;
	if (((cmf << 8) | flg) % 31 || (cmf & 15) != 8)
		fail(r.strm, s, INFLATE_FAULT_HEADER, "incorrect header check");
	else if ((cmf >> 4) + 8 > s->wbits)
		fail(r.strm, s, INFLATE_FAULT_HEADER, "invalid window size");
	else if (flg & 0x20)
		fail(r.strm, s, INFLATE_FAULT_HEADER, "preset dictionary not supported");
	else {
		drop(s, 16);
		s->wsize = 1u << ((cmf >> 4) + 8);
		s->mode = m_type;
	}
	return true;
}

// A block's last-block bit and type, or the trailer after the last block.
bool step_type(run_view &r)
{
	inflate_state *const s = r.s;
	if (s->last) {
		drop(s, s->nbits & 7);
		s->mode = s->wrapped ? m_check : m_done;
		return true;
	}
	if (!need(r, 3))
		return false;
	s->last = bits(s, 1);
	drop(s, 1);
	switch (bits(s, 2)) {
	case 0:
		s->mode = m_stored;
		break;
	case 1:
		fixed_tables(s);
		s->mode = m_len;
		break;
	case 2:
		s->mode = m_table;
		break;
	default:
		fail(r.strm, s, INFLATE_FAULT_BLOCK_TYPE, "invalid block type");
		break;
	}
	drop(s, 2);
	return true;
}

// A stored block's length and its complement, from the next byte on.
bool step_stored(run_view &r)
{
	inflate_state *const s = r.s;
	drop(s, s->nbits & 7);
	if (!need(r, 32))
		return false;
	if ((s->hold & 0xffff) != ((~s->hold >> 16) & 0xffff)) {
		fail(r.strm, s, INFLATE_FAULT_STORED_LENGTH, "invalid stored block lengths");
		return true;
	}
	s->length = bits(s, 16);
	drop(s, 32);
	s->mode = m_copy;
	return true;
}

// A stored block's bytes, as many as input and output allow.
bool step_copy(run_view &r)
{
	inflate_state *const s = r.s;
	// The bit buffer is empty here: the lengths ended on a byte.
	unsigned n = s->length;
	if (n > (unsigned)(r.in_end - r.in))
		n = (unsigned)(r.in_end - r.in);
	if (n > (unsigned)(r.out_end - r.out))
		n = (unsigned)(r.out_end - r.out);
	memcpy(r.out, r.in, n);
	r.in += n;
	r.out += n;
	s->length -= n;
	if (s->length)
		return false;
	s->mode = m_type;
	return true;
}

// A dynamic block's counts of length, distance and code-length codes.
bool step_table(run_view &r)
{
	inflate_state *const s = r.s;
	if (!need(r, 14))
		return false;
	s->nlen = bits(s, 5) + 257;
	s->ndist = ((unsigned)(s->hold >> 5) & 31) + 1;
	s->ncode = ((unsigned)(s->hold >> 10) & 15) + 4;
	drop(s, 14);
	if (s->nlen > 286 || s->ndist > 30) {
		fail(r.strm, s, INFLATE_FAULT_CODE, "too many length or distance symbols");
		return true;
	}
	s->have = 0;
	s->mode = m_lenlens;
	return true;
}

// The code-length code's lengths, then its table.
bool step_lenlens(run_view &r)
{
	static constexpr u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
	inflate_state *const s = r.s;
	while (s->have < s->ncode) {
		if (!need(r, 3))
			return false;
		s->lens[order[s->have++]] = (u16)bits(s, 3);
		drop(s, 3);
	}
	while (s->have < 19)
		s->lens[order[s->have++]] = 0;
	if (build(k_codes, s->lens, 19, lens_root, s->codes, lit_entries)) {
		fail(r.strm, s, INFLATE_FAULT_CODE, "invalid code lengths set");
		return true;
	}
	s->lcode = s->codes;
	s->have = 0;
	s->mode = m_codelens;
	return true;
}

// One code-length symbol (a length or a repeat) of n into s->lens: 1 when
// read, 0 when the input ran out, -1 for a bad symbol or repeat (m_bad set).
int read_code_length(run_view &r, unsigned n)
{
	inflate_state *const s = r.s;
	u32 e;
	unsigned total;
	if (!decode(r, s->lcode, lens_root, e, total))
		return 0;
	if (e_op(e)) {
		fail(r.strm, s, INFLATE_FAULT_CODE, "invalid code lengths set");
		return -1;
	}
	const unsigned sym = e_val(e);
	if (sym < 16) {
		drop(s, total);
		s->lens[s->have++] = (u16)sym;
		return 1;
	}
	const unsigned xbits = sym == 16 ? 2 : sym == 17 ? 3 : 7;
	if (!need(r, total + xbits))
		return 0;
	drop(s, total);
	unsigned repeat = (sym == 18 ? 11 : 3) + bits(s, xbits);
	drop(s, xbits);
	if ((sym == 16 && !s->have) || s->have + repeat > n) {
		fail(r.strm, s, INFLATE_FAULT_CODE, "invalid bit length repeat");
		return -1;
	}
	const u16 value = sym == 16 ? s->lens[s->have - 1] : 0;
	while (repeat--)
		s->lens[s->have++] = value;
	return 1;
}

// The literal/length and distance tables from the lengths just read.
void build_block_tables(run_view &r)
{
	inflate_state *const s = r.s;
	if (!s->lens[256]) {
		fail(r.strm, s, INFLATE_FAULT_CODE, "invalid code -- missing end-of-block");
		return;
	}
	int err = build(k_lens, s->lens, s->nlen, lit_root, s->codes, lit_entries);
	if (err) {
		fail(r.strm, s, err == 1 ? INFLATE_FAULT_LITERAL_TREE : INFLATE_FAULT_CODE,
		     "invalid literal/lengths set");
		return;
	}
	err = build(k_dists, s->lens + s->nlen, s->ndist, dist_root, s->codes + lit_entries, dist_entries);
	if (err) {
		fail(r.strm, s, err == 1 ? INFLATE_FAULT_DISTANCE_TREE : INFLATE_FAULT_CODE,
		     "invalid distances set");
		return;
	}
	s->lcode = s->codes;
	s->dcode = s->codes + lit_entries;
	s->mode = m_len;
}

// The literal/length and distance code lengths, then their tables.
bool step_codelens(run_view &r)
{
	inflate_state *const s = r.s;
	const unsigned n = s->nlen + s->ndist;
	while (s->have < n) {
		const int got = read_code_length(r, n);
		if (got <= 0)
			return got < 0;
	}
	build_block_tables(r);
	return true;
}

// The next literal/length code: the fast loop while input and output are
// plentiful, else one code.
bool step_len(run_view &r)
{
	inflate_state *const s = r.s;
	if (r.in_end - r.in >= (long)fast_in && r.out_end - r.out >= (long)fast_out) {
		if (s->wsize == 1u << max_bits)
			inflate_fast<true>(r.strm, s, r.in, r.in_end, r.out, r.out_end, r.beg);
		else
			inflate_fast<false>(r.strm, s, r.in, r.in_end, r.out, r.out_end, r.beg);
		return true;
	}
	// The end of a block needs no room: a stream whose output fills the
	// space given still ends in this call.
	u32 e;
	unsigned total;
	if (!decode(r, s->lcode, lit_root, e, total))
		return false;
	if (!e_op(e)) {
		if (r.out == r.out_end)
			return false;
		drop(s, total);
		*r.out++ = (u8)e_val(e);
		return true;
	}
	if (e_op(e) & op_end) {
		drop(s, total);
		s->mode = m_type;
		return true;
	}
	if (!(e_op(e) & op_base)) {
		fail(r.strm, s, INFLATE_FAULT_CODE, "invalid literal/length code");
		return true;
	}
	drop(s, total);
	s->length = e_val(e);
	s->extra = e_op(e) & 15;
	s->mode = m_lenext;
	return true;
}

// A length's extra bits.
bool step_lenext(run_view &r)
{
	inflate_state *const s = r.s;
	if (!need(r, s->extra))
		return false;
	s->length += bits(s, s->extra);
	drop(s, s->extra);
	s->mode = m_dist;
	return true;
}

// A match's distance code.
bool step_dist(run_view &r)
{
	inflate_state *const s = r.s;
	u32 e;
	unsigned total;
	if (!decode(r, s->dcode, dist_root, e, total))
		return false;
	if (!(e_op(e) & op_base)) {
		fail(r.strm, s, INFLATE_FAULT_CODE, "invalid distance code");
		return true;
	}
	drop(s, total);
	s->dist = e_val(e);
	s->extra = e_op(e) & 15;
	s->mode = m_distext;
	return true;
}

// A distance's extra bits, and the distance held to what exists.
bool step_distext(run_view &r)
{
	inflate_state *const s = r.s;
	if (!need(r, s->extra))
		return false;
	s->dist += bits(s, s->extra);
	drop(s, s->extra);
	if (s->dist > s->wsize || s->dist > s->whave + (unsigned)(r.out - r.beg)) {
		fail(r.strm, s, INFLATE_FAULT_CODE, "invalid distance too far back");
		return true;
	}
	s->mode = m_match;
	return true;
}

// As much of the match as the output has room for.
bool step_match(run_view &r)
{
	inflate_state *const s = r.s;
	if (r.out == r.out_end)
		return false;
	unsigned n = s->length;
	if (n > (unsigned)(r.out_end - r.out))
		n = (unsigned)(r.out_end - r.out);
	s->length -= n;
	// The distance was checked against what exists; the output before it
	// is this call's or the window's.
	const unsigned behind = (unsigned)(r.out - r.beg);
	if (s->dist <= behind) {
		const u8 *from = r.out - s->dist;
		while (n--)
			*r.out++ = *from++;
	} else {
		(void)copy_with_window(s, r.out, r.beg, n, s->dist, false);
	}
	if (!s->length)
		s->mode = m_len;
	return true;
}

// The Adler-32 trailer of a wrapped stream against the output's sum.
bool step_check(run_view &r)
{
	inflate_state *const s = r.s;
	r.strm->adler = adler32(r.strm->adler, r.check_from, (size_t)(r.out - r.check_from));
	r.check_from = r.out;
	if (!need(r, 32))
		return false;
	const u32 want = __builtin_bswap32((u32)s->hold);
	if (want != r.strm->adler) {
		fail(r.strm, s, INFLATE_FAULT_CHECK, "incorrect data check");
		return true;
	}
	drop(s, 32);
	s->mode = m_done;
	return true;
}

// The step of the state's mode; false once the call is to end.
bool step(run_view &r)
{
	switch (r.s->mode) {
	case m_head:
		return step_head(r);
	case m_type:
		return step_type(r);
	case m_stored:
		return step_stored(r);
	case m_copy:
		return step_copy(r);
	case m_table:
		return step_table(r);
	case m_lenlens:
		return step_lenlens(r);
	case m_codelens:
		return step_codelens(r);
	case m_len:
		return step_len(r);
	case m_lenext:
		return step_lenext(r);
	case m_dist:
		return step_dist(r);
	case m_distext:
		return step_distext(r);
	case m_match:
		return step_match(r);
	case m_check:
		return step_check(r);
	case m_done:
	case m_bad:
		break;
	}
	return false;
}

// Keeps the window and the sum of what the call made, hands back what it
// used and made, and says how the stream stands.
int finish_run(run_view &r, int flush)
{
	inflate_stream *const strm = r.strm;
	inflate_state *const s = r.s;
	const unsigned used = (unsigned)(r.in - strm->next_in), made = (unsigned)(r.out - r.beg);
	if (s->mode != m_bad) {
		if (made && s->mode != m_done)
			window_update(s, r.out, made);
		if (s->wrapped && s->mode != m_done)
			strm->adler = adler32(strm->adler, r.check_from, (size_t)(r.out - r.check_from));
	}
	strm->next_in = r.in;
	strm->avail_in -= used;
	strm->total_in += used;
	strm->next_out = r.out;
	strm->avail_out -= made;
	strm->total_out += made;
	if (s->mode == m_bad)
		return INFLATE_DATA_ERROR;
	if (s->mode == m_done)
		return INFLATE_STREAM_END;
	if ((!used && !made) || flush == INFLATE_FINISH)
		return INFLATE_BUF_ERROR;
	return INFLATE_OK;
}

} // namespace

extern "C" int inflate_run(struct inflate_stream *strm, int flush)
{
	if (!strm || !strm->state || (!strm->next_in && strm->avail_in) || !strm->next_out ||
	    (flush != INFLATE_SYNC_FLUSH && flush != INFLATE_FINISH))
		return INFLATE_STREAM_ERROR;
	u8 *const out = strm->next_out;
	run_view r{strm, strm->state, strm->next_in, strm->next_in + strm->avail_in, out, out + strm->avail_out, out, out};
	while (step(r)) {
	}
	return finish_run(r, flush);
}
EXPORT_SYMBOL(inflate_run);
