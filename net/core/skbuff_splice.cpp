// Packet bytes into a pipe for a splice read: fragment pages go by
// reference, the linear part is copied into pages of its own.
#include <quarn/skbuff.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/pagevec.h>
#include <quarn/pipe_fs.h>
#include <quarn/sock.h>
#include <quarn/splice.h>
#include <quarn/string.h>

namespace {

void skb_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf) { put_page(buf->page); }
int skb_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *) { return 1; }
void skb_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf) { get_page(buf->page); }

const struct pipe_buf_operations skb_pipe_buf_ops = {
	.can_merge = 0,
	.map = pipe_buf_map_page,
	.unmap = pipe_buf_unmap_page,
	.confirm = pipe_buf_confirm_noop,
	.release = skb_pipe_buf_release,
	.steal = skb_pipe_buf_steal,
	.get = skb_pipe_buf_get,
};

void skb_splice_page_release(struct splice_page_batch *batch, unsigned int i) { put_page(batch->pages[i]); }

struct splice_walk {
	struct splice_page_batch *batch;
	struct page **pages;
	struct page_part *parts;
	unsigned int offset, want;
	bool stopped;
};

// One segment of the packet: pieces end at a page boundary, at the
// segment's end or when the want runs out. Linear bytes are copied into a
// page of their own at the same offset; fragment pages are referenced.
void walk_segment(struct splice_walk *w, struct page *page, const unsigned char *linear, unsigned int off,
		  unsigned int len)
{
	if (w->offset >= len) {
		w->offset -= len;
		return;
	}
	off += w->offset;
	len -= w->offset;
	w->offset = 0;
	while (len && w->want && !w->stopped) {
		if (w->batch->nr_pages == PIPE_BUFFERS) {
			w->stopped = true;
			return;
		}
		// Where the bytes lie within their page: the data's own address for
		// the linear part, the page offset for a fragment.
		unsigned long pos = linear ? (unsigned long)(linear + off) : off;
		unsigned int in_page = (unsigned int)(pos & (PAGE_SIZE - 1));
		unsigned int piece = len;
		if (piece > PAGE_SIZE - in_page)
			piece = PAGE_SIZE - in_page;
		if (piece > w->want)
			piece = w->want;
		struct page *p;
		if (linear) {
			p = alloc_page(GFP_KERNEL);
			if (!p) {
				w->stopped = true;
				return;
			}
			memcpy((unsigned char *)page_address(p) + in_page, linear + off, piece);
		} else {
			p = page + (off >> PAGE_SHIFT);
			get_page(p);
		}
		unsigned int i = w->batch->nr_pages++;
		w->pages[i] = p;
		w->parts[i] = {in_page, piece, 0};
		off += piece;
		len -= piece;
		w->want -= piece;
	}
}

void skb_splice_walk(struct splice_walk *w, const struct skbuff *skb)
{
	// The linear part, as offsets from its own start.
	walk_segment(w, nullptr, skb->data, 0, skb_linear_len(skb));
	const struct data_area_info *info = skb_info(skb);
	for (unsigned int i = 0; i < info->frag_count && w->want && !w->stopped; i++)
		walk_segment(w, info->frags[i].page, nullptr, info->frags[i].page_off, info->frags[i].size);
}

} // namespace

EXTERN_C_BEGIN

ssize_t skb_splice_into_pipe(struct skbuff *skb, unsigned int offset, struct pipe_inode_info *pipe, unsigned int want,
			     unsigned int flags)
{
	struct page *pages[PIPE_BUFFERS];
	struct page_part parts[PIPE_BUFFERS];
	struct splice_page_batch batch = {pages, parts, 0, flags, &skb_pipe_buf_ops, skb_splice_page_release};
	struct splice_walk w = {&batch, pages, parts, offset, want, false};
	skb_splice_walk(&w, skb);
	for (struct skbuff *m = skb_info(skb)->frag_chain; m && w.want && !w.stopped; m = m->next)
		skb_splice_walk(&w, m);
	if (!batch.nr_pages)
		return 0;
	// The pipe layer takes the pipe's lock and may sleep.
	struct sock *sk = skb->sk;
	if (sk)
		release_sock(sk);
	ssize_t ret = splice_pages_to_pipe(pipe, &batch);
	if (sk)
		lock_sock(sk);
	return ret;
}
EXPORT_SYMBOL(skb_splice_into_pipe);

EXTERN_C_END
