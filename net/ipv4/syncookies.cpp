// SYN cookies: with the SYN queue full, the SYN-ACK's sequence number
// carries the connection's hash, a coarse time and the peer's MSS, and its
// timestamp the window-scale and SACK grants, so that the final ACK alone
// can rebuild the request.
#include <net/ip.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/cryptohash.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/percpu.h>
#include <quarn/random.h>
#include <quarn/string.h>

int sysctl_tcp_syncookies = 0;

// Filled once at start-up; never changes and never leaves the machine.
u32 syncookie_secret[2][SYNCOOKIE_SECRET_WORDS];

// The four input words, the secret, then the SHA-1 workspace; the hash
// runs with bottom halves excluded on one processor, so no lock.
static DEFINE_PER_CPU(u32[16 + 5 + SHA_WORKSPACE_WORDS], syncookie_scratch);

// Each MSS minus 1, then a stop entry.
const u16 syncookie_mss_table[9] = {64 - 1, 256 - 1, 512 - 1, 536 - 1, 1024 - 1, 1440 - 1, 1460 - 1, 4312 - 1, 0xffff};
#define SYNCOOKIE_MSS_COUNT 8

#define COOKIE_BITS 24
#define COOKIE_MASK ((1u << COOKIE_BITS) - 1)
// Cookies live at most four minutes.
#define COOKIE_MAX_AGE 4
// A listener takes cookie ACKs only this long after it last sent a cookie.
#define COOKIE_WINDOW 3000

extern "C" u32 syncookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c)
{
	u32 *tmp = __get_cpu_var(syncookie_scratch);
	memcpy(tmp + 4, syncookie_secret[c], sizeof(syncookie_secret[c]));
	tmp[0] = saddr;
	tmp[1] = daddr;
	tmp[2] = ((u32)sport << 16) + dport;
	tmp[3] = count;
	// The last five secret words are the chaining state; no padding.
	sha_transform(tmp + 16, (const u8 *)tmp, tmp + 16 + 5);
	return tmp[17];
}

extern "C" u32 syncookie_minute(unsigned long now) { return (u32)(now / 60000); }

extern "C" u32 syncookie_make(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 peer_isn, u16 *mssp, u32 minute)
{
	int i = 0;
	while (*mssp > syncookie_mss_table[i + 1])
		i++;
	*mssp = syncookie_mss_table[i] + 1;
	return syncookie_hash(saddr, daddr, sport, dport, 0, 0) + peer_isn + (minute << COOKIE_BITS) +
	       ((syncookie_hash(saddr, daddr, sport, dport, minute, 1) + i) & COOKIE_MASK);
}

extern "C" u16 syncookie_check(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 peer_isn, u32 cookie, u32 minute)
{
	u32 c = cookie - syncookie_hash(saddr, daddr, sport, dport, 0, 0) - peer_isn;
	u32 diff = (minute - (c >> COOKIE_BITS)) & 0xff;
	if (diff >= COOKIE_MAX_AGE)
		return 0;
	u32 index = (c - syncookie_hash(saddr, daddr, sport, dport, minute - diff, 1)) & COOKIE_MASK;
	if (index >= SYNCOOKIE_MSS_COUNT)
		return 0;
	return syncookie_mss_table[index] + 1;
}

extern "C" u32 syncookie_stamp_value(unsigned long now, int scale_ok, u8 send_scale, u8 recv_scale,
				     int sack_permitted)
{
	u32 options = scale_ok ? (send_scale & 0xf) | (recv_scale & 0xf) << 4 : 0;
	options |= (sack_permitted ? 1u : 0u) << 8;
	u32 jiffy = (u32)now;
	u32 ts = (jiffy & ~0x1ffu) | options;
	// The stamp must not lie ahead of the clock the peer sees.
	if (ts > jiffy)
		ts = (((ts >> 9) - 1) << 9) | options;
	return ts;
}

extern "C" u32 syncookie_stamp(const struct request_sock *req)
{
	const auto *ireq = (const struct inet_request_sock *)req;
	return syncookie_stamp_value(jiffies, ireq->scale_ok, ireq->send_scale, ireq->recv_scale,
				     ireq->sack_permitted);
}

extern "C" void cookie_check_timestamp(struct tcp_rx_options *opts)
{
	u32 options = opts->seg_tsecr & 0x1ff;
	u8 peer_scale = options & 0xf;
	// The echo is the peer's to choose: no more shift than any SYN may ask.
	opts->send_scale = peer_scale > TCP_MAX_WSCALE ? TCP_MAX_WSCALE : peer_scale;
	opts->recv_scale = (options >> 4) & 0xf;
	opts->sack_permitted = (options >> 8) & 1;
	if (opts->sack_permitted) {
		opts->dsack = 0;
		opts->sack_blocks_sent = 0;
		opts->sack_block_count = 0;
	}
	opts->scale_ok = (options & 0xff) != 0;
}

extern "C" bool syncookie_window_open(const struct sock *listener, unsigned long now)
{
	return !time_after(now, tcp_conn_const(listener)->synq_overflow_time + COOKIE_WINDOW);
}

extern "C" u32 syncookie_v4_isn(struct sock *listener, struct skbuff *skb, u16 *mssp)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	tcp_conn(listener)->synq_overflow_time = jiffies;
	net_inc_stats_bh(listener->net, NET_MIB_SYNCOOKIESSENT);
	return syncookie_make(iph->saddr, iph->daddr, th->source, th->dest, __builtin_bswap32(th->seq), mssp,
			      syncookie_minute(jiffies));
}

extern "C" int syncookie_v4_check(struct sock *listener, struct skbuff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	if (!sysctl_tcp_syncookies || !th->ack)
		return -1;
	u32 cookie = __builtin_bswap32(th->ack_seq) - 1;
	u32 peer_isn = __builtin_bswap32(th->seq) - 1;
	u16 mss = 0;
	if (syncookie_window_open(listener, jiffies))
		mss = syncookie_check(iph->saddr, iph->daddr, th->source, th->dest, peer_isn, cookie,
				      syncookie_minute(jiffies));
	if (!mss) {
		net_inc_stats_bh(listener->net, NET_MIB_SYNCOOKIESFAILED);
		return 0;
	}
	net_inc_stats_bh(listener->net, NET_MIB_SYNCOOKIESRECV);
	return mss;
}

extern "C" int syncookies_init(void)
{
	get_random_bytes(syncookie_secret, sizeof(syncookie_secret));
	return 0;
}
device_initcall(syncookies_init);
