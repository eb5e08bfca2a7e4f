// The start-up gzip reader: the member's header checked here, its deflate
// stream decoded by the shared inflater into the caller's window, each
// full window (and the last part) handed on, then the trailer compared.
#include <quarn/gunzip.h>
#include <quarn/inflate.h>
#include <quarn/crc32.h>
#include <quarn/slab.h>

namespace {

constexpr const char *err_input = "out of input data";

void fail(gunzip_state *s, const char *msg)
{
	if (!s->error)
		s->error = msg;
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

// The header up to the deflate stream: false with the error set.
bool header(gunzip_state *s)
{
	bool short_input = false;
	const u8 magic0 = in_byte(s, &short_input), magic1 = in_byte(s, &short_input);
	if (magic0 != 0x1f || (magic1 != 0x8b && magic1 != 0x9e)) {
		fail(s, "bad gzip magic numbers");
		return false;
	}
	if (in_byte(s, &short_input) != 8) {
		fail(s, "internal error, invalid method");
		return false;
	}
	const u8 flags = in_byte(s, &short_input);
	if (flags & 0x20) {
		fail(s, "Input is encrypted");
		return false;
	}
	if (flags & 0x02) {
		fail(s, "Multi part input");
		return false;
	}
	if (flags & 0xc0) {
		fail(s, "Input has invalid flags");
		return false;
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
		return false;
	}
	return true;
}

const char *fault_message(int fault)
{
	switch (fault) {
	case INFLATE_FAULT_STORED_LENGTH:
		return "invalid compressed format (err=1)";
	case INFLATE_FAULT_BLOCK_TYPE:
		return "invalid compressed format (err=2)";
	case INFLATE_FAULT_LITERAL_TREE:
		return "incomplete literal tree";
	case INFLATE_FAULT_DISTANCE_TREE:
		return "incomplete distance tree";
	default:
		return "invalid compressed format (other)";
	}
}

bool window_flush(gunzip_state *s, unsigned int len)
{
	const bool ok = s->flush(s->ctx, s->window, len);
	s->crc = crc32_le(s->crc, s->window, len);
	s->out_len += len;
	return ok;
}

// The deflate stream from in_pos on, through the window: false with the
// error set, or with it empty when a flush refused.
bool inflate_member(gunzip_state *s, struct inflate_stream *strm)
{
	strm->next_in = s->in + s->in_pos;
	const unsigned long left = s->in_len - s->in_pos;
	// The stream ends well within what one call can be handed.
	strm->avail_in = left > 0xffffffffu ? 0xffffffffu : (unsigned int)left;
	if (inflate_init(strm, -15) != INFLATE_OK) {
		fail(s, "out of memory");
		return false;
	}
	for (;;) {
		strm->next_out = s->window;
		strm->avail_out = INFLATE_WINDOW;
		const int ret = inflate_run(strm, INFLATE_FINISH);
		if (ret == INFLATE_DATA_ERROR) {
			fail(s, fault_message(strm->fault));
			return false;
		}
		// Room left without the end: the input ran out first.
		if (ret != INFLATE_STREAM_END && strm->avail_out) {
			fail(s, err_input);
			return false;
		}
		const unsigned int made = INFLATE_WINDOW - strm->avail_out;
		if (made && !window_flush(s, made))
			return false;
		if (ret == INFLATE_STREAM_END)
			break;
	}
	// The inflater stops just past the stream's last byte.
	s->in_pos = (unsigned long)(strm->next_in - s->in);
	(void)inflate_end(strm);
	return true;
}

} // namespace

extern "C" unsigned long gunzip_member(struct gunzip_state *s, const u8 *in, unsigned long len)
{
	s->in = in;
	s->in_len = len;
	s->in_pos = 0;
	s->out_len = 0;
	s->crc = 0xffffffffu;
	if (!header(s))
		return 0;
	struct inflate_stream strm = {};
	strm.workspace = kmalloc(inflate_workspace_size(), GFP_KERNEL);
	const bool ok = inflate_member(s, &strm);
	kfree(strm.workspace);
	if (!ok)
		return 0;
	bool short_input = false;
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
