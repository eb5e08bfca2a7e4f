// Byte FIFO for one producer and one consumer.
#include <quarn/kfifo.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>

static inline bool is_power_of_2(unsigned int n) { return n && !(n & (n - 1)); }

struct kfifo *kfifo_init(unsigned char *buffer, unsigned int size, gfp_t gfp, spinlock_t *lock)
{
	// The masking of the indices needs a power of two.
	BUG_ON(!is_power_of_2(size));
	struct kfifo *fifo = (struct kfifo *)kmalloc(sizeof(*fifo), gfp);
	if (!fifo)
		return err_or<struct kfifo>::error(-ENOMEM);
	fifo->buffer = buffer;
	fifo->size = size;
	fifo->in = fifo->out = 0;
	fifo->lock = lock;
	return fifo;
}
EXPORT_SYMBOL(kfifo_init);

struct kfifo *kfifo_alloc(unsigned int size, gfp_t gfp, spinlock_t *lock)
{
	if (!is_power_of_2(size)) {
		BUG_ON(size > 0x80000000u);
		size = size <= 1 ? 1 : 1u << (32 - __builtin_clz(size - 1));
	}
	unsigned char *buffer = (unsigned char *)kmalloc(size, gfp);
	if (!buffer)
		return err_or<struct kfifo>::error(-ENOMEM);
	struct kfifo *fifo = kfifo_init(buffer, size, gfp, lock);
	if (IS_ERR(fifo))
		kfree(buffer);
	return fifo;
}
EXPORT_SYMBOL(kfifo_alloc);

void kfifo_free(struct kfifo *fifo)
{
	kfree(fifo->buffer);
	kfree(fifo);
}
EXPORT_SYMBOL(kfifo_free);

unsigned int __kfifo_put(struct kfifo *fifo, const unsigned char *data, unsigned int len)
{
	unsigned int in = fifo->in;
	unsigned int out = __atomic_load_n(&fifo->out, __ATOMIC_RELAXED);
	if (len > fifo->size - in + out)
		len = fifo->size - in + out;

	// The consumer's reads of the space we are about to fill are done
	// before we saw its index move.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	unsigned int pos = in & (fifo->size - 1);
	unsigned int first = len < fifo->size - pos ? len : fifo->size - pos;
	memcpy(fifo->buffer + pos, data, first);
	memcpy(fifo->buffer, data + first, len - first);

	// The data is in place before the consumer can see the new index.
	__atomic_store_n(&fifo->in, in + len, __ATOMIC_RELEASE);
	return len;
}
EXPORT_SYMBOL(__kfifo_put);

unsigned int __kfifo_get(struct kfifo *fifo, unsigned char *dst, unsigned int len)
{
	unsigned int out = fifo->out;
	unsigned int in = __atomic_load_n(&fifo->in, __ATOMIC_ACQUIRE);
	if (len > in - out)
		len = in - out;

	unsigned int pos = out & (fifo->size - 1);
	unsigned int first = len < fifo->size - pos ? len : fifo->size - pos;
	memcpy(dst, fifo->buffer + pos, first);
	memcpy(dst + first, fifo->buffer, len - first);

	// Our reads of the data are done before the producer may reuse its space.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&fifo->out, out + len, __ATOMIC_RELAXED);
	return len;
}
EXPORT_SYMBOL(__kfifo_get);
