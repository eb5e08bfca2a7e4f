// Stand-ins for TCP's IPv4 start-up, until it lands: the setting is not
// reachable from /proc yet.
#include <net/tcp.h>

EXTERN_C_BEGIN
int sysctl_tcp_tw_reuse;
EXTERN_C_END
