// Conversions of the level-6 socket options that stand apart from a
// connection.
#include <net/tcp.h>

// The deferred-accept option is kept as a retry count: the smallest k with
// 3 << k covering the seconds asked, plus one. 3 << k is taken in 64 bits,
// since k may reach 32 and a shift that far in an int is undefined.
extern "C" u8 tcp_defer_accept_from_seconds(int seconds)
{
	if (seconds <= 0)
		return 0;
	u8 k = 0;
	while (k < 32 && (3ull << k) < (unsigned long long)seconds)
		k++;
	return k + 1;
}

extern "C" int tcp_defer_accept_to_seconds(u8 defer_accept)
{
	if (defer_accept == 0)
		return 0;
	if (defer_accept > 31) // beyond any int
		return 2147483647;
	unsigned long long seconds = 3ull << (defer_accept - 1);
	return seconds > 2147483647ull ? 2147483647 : (int)seconds;
}
