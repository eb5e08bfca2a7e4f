// Holds a raw IPv4 socket for one protocol until a datagram of it comes:
// meanwhile the kernel delivers that protocol instead of refusing it.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

int main(int argc, char **argv)
{
	int proto = argc > 1 ? atoi(argv[1]) : 0;
	int s = socket(AF_INET, SOCK_RAW, proto);
	if (proto <= 0 || s < 0) {
		perror("raw_hold: socket");
		return 1;
	}
	printf("raw_hold: holding %d\n", proto);
	fflush(stdout);
	char buf[2048];
	ssize_t n = recv(s, buf, sizeof(buf), 0);
	printf("raw_hold: got %zd bytes\n", n);
	return n > 0 ? 0 : 1;
}
