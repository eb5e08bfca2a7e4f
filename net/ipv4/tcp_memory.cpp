// Memory accounting of all TCP sockets: the global page count and
// pressure flag, and the limits sized from the machine's memory.
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/export.h>

atomic_t tcp_memory_allocated;
int tcp_memory_pressure;
atomic_t tcp_sockets_allocated;
atomic_t tcp_orphan_count;
int sysctl_tcp_mem[3];
int sysctl_tcp_wmem[3];
int sysctl_tcp_rmem[3];
EXPORT_SYMBOL(sysctl_tcp_mem);
EXPORT_SYMBOL(sysctl_tcp_wmem);
EXPORT_SYMBOL(sysctl_tcp_rmem);

extern "C" void tcp_size_memory_limits(unsigned long totalram_pages)
{
	unsigned long low_pages = totalram_pages < 65536 ? totalram_pages : 65536;
	unsigned long limit = ((low_pages / 256) * (totalram_pages / 256)) / 2;
	if (limit < 128)
		limit = 128;
	sysctl_tcp_mem[1] = (int)limit;
	sysctl_tcp_mem[0] = sysctl_tcp_mem[1] / 4 * 3;
	sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;

	// One socket may take up to 32 bytes per page of the pressure mark.
	unsigned long share = (unsigned long)sysctl_tcp_mem[1] * 32;
	if (share > 4ul << 20)
		share = 4ul << 20;
	sysctl_tcp_wmem[0] = 4096;
	sysctl_tcp_wmem[1] = 16384;
	sysctl_tcp_wmem[2] = share > 65536 ? (int)share : 65536;
	sysctl_tcp_rmem[0] = 4096;
	sysctl_tcp_rmem[1] = 87380;
	sysctl_tcp_rmem[2] = share > 87380 ? (int)share : 87380;
}

extern "C" void tcp_enter_memory_pressure(struct sock *sk)
{
	if (!tcp_memory_pressure) {
		net_inc_stats(sk->net, NET_MIB_TCPMEMORYPRESSURES);
		tcp_memory_pressure = 1;
	}
}
