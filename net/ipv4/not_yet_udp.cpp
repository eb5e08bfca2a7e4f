// Stand-in for UDP's owner of the local port range; goes when its file lands.
#include <net/inet_port_range.h>

extern "C" void inet_get_local_port_range(int *low, int *high)
{
	*low = 32768;
	*high = 61000;
}
