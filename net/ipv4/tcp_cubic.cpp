// Cubic: after a loss the window shrinks by beta/1024 and then follows a
// cubic curve of the time since the loss, centred on the window the loss
// happened at, with a Reno-friendly floor. Integer arithmetic throughout.
#define MODULE_PARAM_PREFIX "tcp_cubic."
#include <net/tcp.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/moduleparam.h>

int cubic_fast_convergence = 1;
int cubic_beta = 717; // x 1024, about 0.7
int cubic_initial_ssthresh = 0;
int cubic_bic_scale = 41;
int cubic_tcp_friendliness = 1;
module_param_named(fast_convergence, cubic_fast_convergence, int, 0644);
module_param_named(beta, cubic_beta, int, 0644);
module_param_named(initial_ssthresh, cubic_initial_ssthresh, int, 0644);
module_param_named(bic_scale, cubic_bic_scale, int, 0444);
module_param_named(tcp_friendliness, cubic_tcp_friendliness, int, 0644);

// Fixed at registration; later changes of beta leave friendly_step alone.
static u32 friendly_step;
static u32 cube_scale;
static u64 k_factor;

struct cubic_state {
	u32 ack_per_step;
	u32 w_max;
	u32 loss_window;
	u32 seen_window;
	u32 seen_time;
	u32 origin;
	u32 k_period; // 1/1024 s
	u32 min_delay; // jiffies x 8, 0: none yet
	u32 epoch;     // 0: none
	u32 ack_count;
	u32 reno_estimate;
	u32 ack_ratio; // segments per ACK x 16
};
static_assert(sizeof(struct cubic_state) <= ICSK_CC_PRIVATE_WORDS * sizeof(u32));

static struct cubic_state *cubic_of(struct sock *sk) { return (struct cubic_state *)inet_csk_ca(sk); }

static void cubic_reset(struct cubic_state *ca)
{
	*ca = {};
	ca->ack_ratio = 32;
}

static void cubic_start(struct sock *sk)
{
	cubic_reset(cubic_of(sk));
	if (cubic_initial_ssthresh)
		tcp_conn(sk)->ssthresh = cubic_initial_ssthresh;
}

// About 64 x the cube root of the index; 1-3 and 4-7 share entries so that
// the rounding below lands on the right integer.
static constexpr u8 cube_root_table[64] = {
	0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
	157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
	200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
	231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

extern "C" u32 cubic_cube_root(u64 a)
{
	u32 b = a ? 64 - __builtin_clzll(a) : 0;
	if (b < 7)
		return ((u32)cube_root_table[(u32)a] + 35) >> 6;
	b = ((b * 84) >> 8) - 1;
	u32 x = ((u32)(cube_root_table[(u32)(a >> (b * 3))] + 10) << b) >> 6;
	// One Newton step, then a division by 3.
	x = 2 * x + (u32)(a / ((u64)x * (u64)(x - 1)));
	return (x * 341) >> 10;
}

static void cubic_target_update(struct tcp_connection *tp, struct cubic_state *ca)
{
	u32 now = (u32)jiffies;
	ca->ack_count++;
	if (ca->seen_window == tp->cwnd && (s32)(now - ca->seen_time) <= 31)
		return;
	ca->seen_window = tp->cwnd;
	ca->seen_time = now;

	if (ca->epoch == 0) {
		ca->epoch = now;
		ca->ack_count = 1;
		ca->reno_estimate = tp->cwnd;
		if (ca->w_max <= tp->cwnd) {
			ca->k_period = 0;
			ca->origin = tp->cwnd;
		} else {
			ca->k_period = cubic_cube_root(k_factor * (ca->w_max - tp->cwnd));
			ca->origin = ca->w_max;
		}
	}

	u32 t = ((now + (ca->min_delay >> 3) - ca->epoch) << 10) / 1000;
	u64 offs = t < ca->k_period ? ca->k_period - t : t - ca->k_period;
	u32 delta = (u32)((cube_scale * offs * offs * offs) >> 40);
	u32 target = t < ca->k_period ? ca->origin - delta : ca->origin + delta;

	if (target > tp->cwnd)
		ca->ack_per_step = tp->cwnd / (target - tp->cwnd);
	else
		ca->ack_per_step = 100 * tp->cwnd; // hardly grow

	if (cubic_tcp_friendliness) {
		u32 d = (tp->cwnd * friendly_step) >> 3;
		if (d == 0)
			d = 1;
		while (ca->ack_count > d) {
			ca->ack_count -= d;
			ca->reno_estimate++;
		}
		if (ca->reno_estimate > tp->cwnd) {
			u32 m = tp->cwnd / (ca->reno_estimate - tp->cwnd);
			if (ca->ack_per_step > m)
				ca->ack_per_step = m;
		}
	}
	ca->ack_per_step = (ca->ack_per_step << 4) / ca->ack_ratio;
	if (ca->ack_per_step == 0)
		ca->ack_per_step = 1;
}

static void cubic_grow(struct sock *sk, u32 ack, u32 in_flight)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct cubic_state *ca = cubic_of(sk);
	if (!tcp_is_cwnd_limited(sk, in_flight))
		return;
	if (tp->cwnd <= tp->ssthresh) {
		tcp_slow_start(tp);
		return;
	}
	cubic_target_update(tp, ca);
	if (tp->cwnd_cnt >= ca->ack_per_step) {
		if (tp->cwnd < tp->cwnd_clamp)
			tp->cwnd++;
		tp->cwnd_cnt = 0;
	} else {
		tp->cwnd_cnt++;
	}
}

static u32 cubic_loss_threshold(struct sock *sk)
{
	const struct tcp_connection *tp = tcp_conn(sk);
	struct cubic_state *ca = cubic_of(sk);
	ca->epoch = 0;
	// A loss before the last w_max was reached: give up more of it.
	if (tp->cwnd < ca->w_max && cubic_fast_convergence)
		ca->w_max = (tp->cwnd * (1024 + cubic_beta)) >> 11;
	else
		ca->w_max = tp->cwnd;
	ca->loss_window = tp->cwnd;
	u32 thresh = (tp->cwnd * cubic_beta) >> 10;
	return thresh > 2 ? thresh : 2;
}

static u32 cubic_undo(struct sock *sk)
{
	u32 cwnd = tcp_conn(sk)->cwnd, w_max = cubic_of(sk)->w_max;
	return cwnd > w_max ? cwnd : w_max;
}

static void cubic_state_changed(struct sock *sk, u8 new_state)
{
	if (new_state == TCP_CA_Loss)
		cubic_reset(cubic_of(sk));
}

static void cubic_acked(struct sock *sk, u32 acked, s32 rtt_us)
{
	struct cubic_state *ca = cubic_of(sk);
	if (inet_csk(sk)->cc_state == TCP_CA_Open)
		ca->ack_ratio = ca->ack_ratio - (ca->ack_ratio >> 4) + acked;
	if (rtt_us < 0)
		return;
	// Delays of the first second after a loss are queueing, not the path.
	if ((s32)((u32)jiffies - ca->epoch) < 1000)
		return;
	u32 delay = (u32)(((u64)rtt_us + 999) / 1000) << 3;
	if (delay == 0)
		delay = 1;
	if (ca->min_delay == 0 || ca->min_delay > delay)
		ca->min_delay = delay;
}

struct congestion_ops cubic_ops = {
	.start = cubic_start,
	.loss_threshold = cubic_loss_threshold,
	.grow_window = cubic_grow,
	.state_changed = cubic_state_changed,
	.undo_window = cubic_undo,
	.segments_acked = cubic_acked,
	.name = "cubic",
};

extern "C" int cubic_register(void)
{
	// The command line may give any beta or scale: no division by zero here
	// and no Reno step of 0, which would never end the loop that counts it.
	s64 beta = cubic_beta, beta_room = 1024 - beta > 0 ? 1024 - beta : 1;
	s64 step = (8 * (1024 + beta) / 3) / beta_room;
	friendly_step = step > 0 ? (u32)step : 1;
	cube_scale = (u32)cubic_bic_scale * 10;
	k_factor = (1ull << 40) / (cubic_bic_scale > 0 ? (u64)cubic_bic_scale * 10 : 1);
	return tcp_register_congestion_control(&cubic_ops);
}

extern "C" void cubic_unregister(void) { tcp_unregister_congestion_control(&cubic_ops); }

device_initcall(cubic_register);
