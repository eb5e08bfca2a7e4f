// Waits and errors of stream sockets: connection set-up, send space, the
// end of a close and data to read. Every wait runs with the socket lock
// held and lets go of it while sleeping, so the backlog is processed.
#include <quarn/sock.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fcntl.h>
#include <quarn/net.h>
#include <quarn/bug.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/signal.h>

namespace {

// These values serve as shift counts in stmask, so each must stay below the bit width of unsigned.
enum { ST_ESTABLISHED = 1, ST_SYN_SENT = 2, ST_SYN_RECV = 3, ST_FIN_WAIT1 = 4, ST_CLOSE_WAIT = 8,
       ST_LAST_ACK = 9, ST_CLOSING = 11 };

constexpr unsigned stmask(int s) { return 1u << s; }

bool stream_memory_free(const struct sock *sk) { return sk->send_queued < sk->send_buf; }

// Free space must be at least half of what is queued, so writers wake in batches. With send_buf
// 9000, 6000 queued passes (3000 >= 3000) and 6002 does not (2998 < 3001).
bool stream_send_space(const struct sock *sk) { return sk->send_buf - sk->send_queued >= sk->send_queued / 2; }

bool closing(const struct sock *sk)
{
	return stmask(sk->state) & (stmask(ST_FIN_WAIT1) | stmask(ST_CLOSING) | stmask(ST_LAST_ACK));
}

// One interruptible sleep with the socket lock let go; the time left.
long sleep_unlocked(struct sock *sk, long timeo)
{
	// The caller must already be on sk->sleep through prepare_to_wait; otherwise a wake-up between
	// the release and the sleep would be lost.
	release_sock(sk);
	timeo = schedule_timeout(timeo);
	lock_sock(sk);
	return timeo;
}

} // namespace

EXTERN_C_BEGIN

void sk_stream_write_space(struct sock *sk)
{
	struct socket *sock = sk->socket;
	if (!stream_send_space(sk) || !sock)
		return;
	clear_bit(SOCK_NOSPACE, &sock->flags);
	if (sk->sleep && waitqueue_active(sk->sleep))
		wake_up_interruptible(sk->sleep);
	if (sock->async_list && !(sk->shutdown & SEND_SHUTDOWN))
		sock_wake_async(sock, 2, POLL_OUT);
}
EXPORT_SYMBOL(sk_stream_write_space);

// Meant for a socket still connecting: any state but the two SYN states gives -EPIPE on entry. The
// time left goes back through timeo_p.
int sk_stream_wait_connect(struct sock *sk, long *timeo_p)
{
	DEFINE_WAIT(wait);
	for (;;) {
		if (sk->err)
			return sock_error(sk);
		if (!(stmask(sk->state) & (stmask(ST_SYN_SENT) | stmask(ST_SYN_RECV))))
			return -EPIPE;
		if (!*timeo_p)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_intr_errno(*timeo_p);
		prepare_to_wait(sk->sleep, &wait, TASK_INTERRUPTIBLE);
		sk->write_pending++;
		bool done = false;
		while (!sk->err && !(stmask(sk->state) & (stmask(ST_ESTABLISHED) | stmask(ST_CLOSE_WAIT))) &&
		       *timeo_p && !signal_pending(current)) {
			*timeo_p = sleep_unlocked(sk, *timeo_p);
			// A wake-up leaves the task running and off the queue, so it must be queued again
			// before the next test.
			prepare_to_wait(sk->sleep, &wait, TASK_INTERRUPTIBLE);
		}
		// Judged from the state, not from why the sleep ended, so a connection made as the time
		// ran out still counts.
		done = !sk->err && (stmask(sk->state) & (stmask(ST_ESTABLISHED) | stmask(ST_CLOSE_WAIT)));
		finish_wait(sk->sleep, &wait);
		sk->write_pending--;
		if (done)
			return 0;
	}
}
EXPORT_SYMBOL(sk_stream_wait_connect);

void sk_stream_wait_close(struct sock *sk, long timeo)
{
	if (!timeo)
		return;
	DEFINE_WAIT(wait);
	for (;;) {
		prepare_to_wait(sk->sleep, &wait, TASK_INTERRUPTIBLE);
		if (!closing(sk) || signal_pending(current) || !timeo)
			break;
		timeo = sleep_unlocked(sk, timeo);
	}
	finish_wait(sk->sleep, &wait);
}
EXPORT_SYMBOL(sk_stream_wait_close);

int sk_stream_wait_memory(struct sock *sk, long *timeo_p)
{
	// Nonzero only when send room already exists; it is then a pause of 2 to 201 ticks, and room
	// alone does not end the wait until that pause is over.
	long vm_wait = 0;
	long current_timeo = *timeo_p;
	DEFINE_WAIT(wait);
	// Send room exists, so protocol memory was refused: give the other
	// sockets a moment to free some before trying again.
	if (stream_memory_free(sk))
		current_timeo = vm_wait = (long)(random32() % 200) + 2;
	int err = 0;
	for (;;) {
		set_bit(SOCK_ASYNC_NOSPACE, &sk->socket->flags);
		prepare_to_wait(sk->sleep, &wait, TASK_INTERRUPTIBLE);
		if (sk->err || (sk->shutdown & SEND_SHUTDOWN)) {
			err = -EPIPE;
			break;
		}
		// This comes before the memory test, so a zero timeout gives -EAGAIN even when there is
		// send room.
		if (!*timeo_p) {
			err = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			err = sock_intr_errno(*timeo_p);
			break;
		}
		clear_bit(SOCK_ASYNC_NOSPACE, &sk->socket->flags);
		if (stream_memory_free(sk) && !vm_wait)
			break;
		set_bit(SOCK_NOSPACE, &sk->socket->flags);
		sk->write_pending++;
		while (!sk->err && !(sk->shutdown & SEND_SHUTDOWN) && !(stream_memory_free(sk) && !vm_wait) &&
		       current_timeo && !signal_pending(current)) {
			current_timeo = sleep_unlocked(sk, current_timeo);
			prepare_to_wait(sk->sleep, &wait, TASK_INTERRUPTIBLE);
		}
		sk->write_pending--;
		if (vm_wait) {
			// Turns the pause into the time really slept: a pause of 50 with 20 left gives 30, and
			// a caller's timeout of 1000 becomes 970.
			vm_wait -= current_timeo;
			current_timeo = *timeo_p;
			// An endless timeout must not be reduced, or it would turn into a finite one.
			if (current_timeo != MAX_SCHEDULE_TIMEOUT) {
				current_timeo -= vm_wait;
				if (current_timeo < 0)
					current_timeo = 0;
			}
			*timeo_p = current_timeo;
			vm_wait = 0;
		} else {
			*timeo_p = current_timeo;
		}
	}
	finish_wait(sk->sleep, &wait);
	return err;
}
EXPORT_SYMBOL(sk_stream_wait_memory);

int sk_stream_error(struct sock *sk, int flags, int err)
{
	// A pending socket error replaces -EPIPE, and then no SIGPIPE is sent.
	if (err == -EPIPE)
		err = sock_error(sk) ?: -EPIPE;
	if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
		(void)send_sig(SIGPIPE, current, 0);
	return err;
}
EXPORT_SYMBOL(sk_stream_error);

void sk_stream_kill_queues(struct sock *sk)
{
	skb_queue_purge(&sk->recv_queue);
	skb_queue_purge(&sk->error_queue);
	WARN_ON(sk->send_queue.qlen != 0);
	sock_mem_trim(sk);
	WARN_ON(sk->send_queued);
	WARN_ON(sk->prepaid);
}
EXPORT_SYMBOL(sk_stream_kill_queues);

// Sleeps at most once and returns 1 if data is queued, else 0; the caller has to loop and look at
// signals and the time left.
int sk_wait_data(struct sock *sk, long *timeo)
{
	DEFINE_WAIT(wait);
	prepare_to_wait(sk->sleep, &wait, TASK_INTERRUPTIBLE);
	set_bit(SOCK_ASYNC_WAITDATA, &sk->socket->flags);
	release_sock(sk);
	// Tested after release_sock, because the backlog handled there may have queued data; *timeo
	// then stays as it was.
	if (!sk->recv_queue.qlen)
		*timeo = schedule_timeout(*timeo);
	lock_sock(sk);
	clear_bit(SOCK_ASYNC_WAITDATA, &sk->socket->flags);
	finish_wait(sk->sleep, &wait);
	return sk->recv_queue.qlen != 0;
}
EXPORT_SYMBOL(sk_wait_data);

EXTERN_C_END
