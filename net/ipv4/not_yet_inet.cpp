// Stand-in for the PF_INET family's start-up, which calls TCP's at its
// place; goes when the family's own start lands.
#include <net/tcp.h>
#include <quarn/init.h>

static int inet_init_tcp_part(void)
{
	tcp_init_tables();
	return 0;
}
fs_initcall(inet_init_tcp_part);

// The family makes it when its first stream socket is created.
u32 inet_ehash_secret;
