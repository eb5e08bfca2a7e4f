/* Arms a cutting disk from a shell script: "cutdisk DEV WRITES drop|fail|pass"
 * lets WRITES more writes through, then drops or fails the rest; "cutdisk
 * DEV" prints "passed P cut C" since the arming. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <quarn/cutdisk.h>

int main(int argc, char **argv)
{
	if (argc != 2 && argc != 4) {
		fprintf(stderr, "usage: cutdisk DEV [WRITES drop|fail|pass]\n");
		return 2;
	}
	int fd = open(argv[1], O_RDONLY);
	if (fd < 0) {
		perror(argv[1]);
		return 1;
	}
	if (argc == 2) {
		struct cutdisk_state st;
		if (ioctl(fd, CUTDISK_IOC_STATE, &st) < 0) {
			perror("cutdisk state");
			return 1;
		}
		printf("passed %u cut %u\n", st.writes_passed, st.writes_cut);
		return 0;
	}
	struct cutdisk_arm arm = {(unsigned)strtoul(argv[2], NULL, 0), CUTDISK_PASS};
	if (!strcmp(argv[3], "drop"))
		arm.mode = CUTDISK_DROP;
	else if (!strcmp(argv[3], "fail"))
		arm.mode = CUTDISK_FAIL;
	else if (strcmp(argv[3], "pass")) {
		fprintf(stderr, "cutdisk: mode %s is not drop, fail or pass\n", argv[3]);
		return 2;
	}
	if (ioctl(fd, CUTDISK_IOC_ARM, &arm) < 0) {
		perror("cutdisk arm");
		return 1;
	}
	return 0;
}
