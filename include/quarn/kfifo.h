#pragma once
// Byte FIFO: a power-of-two ring for one producer and one consumer, which
// need no lock between them. The indices run freely and wrap at 2^32; the
// fill is in - out and a position is an index masked with size - 1.
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <quarn/spinlock.h>

struct kfifo {
	unsigned char *buffer;
	unsigned int size; // a power of two
	unsigned int in;   // only the producer writes it
	unsigned int out;  // only the consumer writes it
	spinlock_t *lock;  // for several producers or consumers: the locked forms
};

EXTERN_C_BEGIN
struct kfifo *kfifo_init(unsigned char *buffer, unsigned int size, gfp_t gfp, spinlock_t *lock);
struct kfifo *kfifo_alloc(unsigned int size, gfp_t gfp, spinlock_t *lock);
void kfifo_free(struct kfifo *fifo);
unsigned int __kfifo_put(struct kfifo *fifo, const unsigned char *data, unsigned int len);
unsigned int __kfifo_get(struct kfifo *fifo, unsigned char *dst, unsigned int len);
EXTERN_C_END

static inline unsigned int __kfifo_len(const struct kfifo *fifo)
{
	return __atomic_load_n(&fifo->in, __ATOMIC_RELAXED) - __atomic_load_n(&fifo->out, __ATOMIC_RELAXED);
}

static inline void __kfifo_reset(struct kfifo *fifo) { fifo->in = fifo->out = 0; }

static inline unsigned int kfifo_put(struct kfifo *fifo, const unsigned char *data, unsigned int len)
{
	unsigned long flags;
	spin_lock_irqsave(fifo->lock, flags);
	unsigned int ret = __kfifo_put(fifo, data, len);
	spin_unlock_irqrestore(fifo->lock, flags);
	return ret;
}

static inline unsigned int kfifo_get(struct kfifo *fifo, unsigned char *dst, unsigned int len)
{
	unsigned long flags;
	spin_lock_irqsave(fifo->lock, flags);
	unsigned int ret = __kfifo_get(fifo, dst, len);
	spin_unlock_irqrestore(fifo->lock, flags);
	return ret;
}

static inline unsigned int kfifo_len(struct kfifo *fifo)
{
	unsigned long flags;
	spin_lock_irqsave(fifo->lock, flags);
	unsigned int ret = __kfifo_len(fifo);
	spin_unlock_irqrestore(fifo->lock, flags);
	return ret;
}

static inline void kfifo_reset(struct kfifo *fifo)
{
	unsigned long flags;
	spin_lock_irqsave(fifo->lock, flags);
	__kfifo_reset(fifo);
	spin_unlock_irqrestore(fifo->lock, flags);
}
