// Stand-ins for UDP until it is built: no sockets, no memory in use.
#include <net/udp.h>
#include <quarn/sock.h>

EXTERN_C_BEGIN
struct transport_protocol udp_prot, udplite_prot;
atomic_t udp_memory_allocated;
EXTERN_C_END
