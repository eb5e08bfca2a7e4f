// Stand-ins for the socket family's global settings until it lands.
#include <net/inet_sock.h>

int sysctl_ip_default_ttl = 64;
struct ipv4_config_settings ipv4_config;
