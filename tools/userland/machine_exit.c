/*
 * Ends the test machine from a shell script: "machine_exit N" writes the
 * pass verdict when N is 0, else the fail verdict, to the exit port.
 * "machine_exit --args ..." only prints its argument count and arguments,
 * so a script can check that it ran a program of this C library.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <unistd.h>

#define EXIT_PORT 0xf4
#define EXIT_PASS 0x10
#define EXIT_FAIL 0x11

int main(int argc, char **argv)
{
	if (argc >= 2 && strcmp(argv[1], "--args") == 0) {
		printf("%d", argc - 2);
		for (int i = 2; i < argc; i++)
			printf(" %s", argv[i]);
		printf("\n");
		return 0;
	}
	if (argc != 2) {
		fprintf(stderr, "usage: machine_exit STATUS | --args ARG...\n");
		return 2;
	}
	int status = atoi(argv[1]);
	printf("machine_exit: %s\n", status == 0 ? "pass" : "fail");
	fflush(stdout);
	if (ioperm(EXIT_PORT, 1, 1) < 0) {
		perror("machine_exit: ioperm");
		return 1;
	}
	outb(status == 0 ? EXIT_PASS : EXIT_FAIL, EXIT_PORT);
	/* The machine is gone once the port is written. */
	for (;;)
		pause();
}
