/* The network core and IPv4: devices, packet sockets, netlink, namespaces, routes. */
#include "utest_util.h"

/* Network devices: the interface ioctls on lo through any socket. */

/* lo in the class "net": attributes, statistics, hot-plug variables, and
 * the writable ones parsed with any base. */
static void case_netdev_sysfs(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	char text[256];
	static const struct {
		const char *path, *want;
	} reads[] = {
		{"/sys/class/net/lo/type", "772\n"},
		{"/sys/class/net/lo/ifindex", "1\n"},
		{"/sys/class/net/lo/address", "00:00:00:00:00:00\n"},
		{"/sys/class/net/lo/mtu", "16436\n"},
		{"/sys/class/net/lo/tx_queue_len", "0\n"},
		{"/sys/class/net/lo/operstate", "down\n"},
		{"/sys/class/net/lo/statistics/tx_errors", "0\n"},
	};
	for (size_t i = 0; i < sizeof(reads) / sizeof(reads[0]); i++) {
		int err = sys_text(reads[i].path, text, sizeof(text));
		if (err || strcmp(text, reads[i].want))
			say("utest: %s: %d \"%s\"\n", reads[i].path, err, text);
		CHECK(err == 0 && strcmp(text, reads[i].want) == 0);
	}
	CHECK(sys_text("/sys/class/net/lo/uevent", text, sizeof(text)) == 0);
	CHECK(strstr(text, "INTERFACE=lo\n") && strstr(text, "IFINDEX=1\n"));
	/* lo is down: it has no carrier to show. */
	CHECK(sys_text("/sys/class/net/lo/carrier", text, sizeof(text)) == -EINVAL);
	CHECK(sys_write("/sys/class/net/lo/mtu", "0x5dc") == 0);
	CHECK(sys_text("/sys/class/net/lo/mtu", text, sizeof(text)) == 0 && strcmp(text, "1500\n") == 0);
	CHECK(sys_write("/sys/class/net/lo/mtu", "abc") == -EINVAL);
	/* Opened while privileged, written after the privilege is gone. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		int mfd = open("/sys/class/net/lo/mtu", O_WRONLY);
		if (mfd < 0 || setgid(65534) || setuid(65534))
			_exit(2);
		_exit(write(mfd, "1400", 4) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(sys_write("/sys/class/net/lo/mtu", "16436") == 0);
	CHECK(!mounted || umount("/sys") == 0);
}

/* Reads, flag changes, renames and the appliance's words on lo; the
 * changing requests refused to an unprivileged caller. */
static void case_netdev_ioctls(void)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr, "lo") == 0 && ifr.ifr_ifindex == 1);
	/* An alias reaches its device and comes back as it went. */
	CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr, "lo:1") == 0 && ifr.ifr_ifindex == 1);
	CHECK(strcmp(ifr.ifr_name, "lo:1") == 0);
	CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr, "nonesuch") == -ENODEV);
	memset(&ifr, 0, sizeof(ifr));
	ifr.ifr_ifindex = 1;
	CHECK(ioctl(fd, SIOCGIFNAME, &ifr) == 0 && strcmp(ifr.ifr_name, "lo") == 0);
	ifr.ifr_ifindex = 0x7ffffff0;
	CHECK(ioctl(fd, SIOCGIFNAME, &ifr) == -1 && errno == ENODEV);
	/* IPv4 lists the loopback's address once lo has been up; nothing else. */
	char buf[256];
	struct ifconf ifc = {.ifc_len = sizeof(buf), .ifc_buf = buf};
	CHECK(ioctl(fd, SIOCGIFCONF, &ifc) == 0 && ifc.ifc_len <= (int)sizeof(struct ifreq) &&
	      ifc.ifc_len % (int)sizeof(struct ifreq) == 0);
	struct sockaddr_in *lo_addr = (struct sockaddr_in *)&ifc.ifc_req[0].ifr_addr;
	CHECK(ifc.ifc_len == 0 || (strcmp(ifc.ifc_req[0].ifr_name, "lo") == 0 && lo_addr->sin_family == AF_INET &&
				   lo_addr->sin_addr.s_addr == htonl(0x7f000001)));

	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short was = ifr.ifr_flags;
	CHECK(ifr.ifr_flags & IFF_LOOPBACK);
	ifr.ifr_flags = was | IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0);
	CHECK((ifr.ifr_flags & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK)) == (IFF_UP | IFF_RUNNING | IFF_LOOPBACK));
	short up_flags = ifr.ifr_flags;
	CHECK(ifreq_call(fd, SIOCGIFMTU, &ifr, "lo") == 0 && ifr.ifr_mtu == 16436);
	CHECK(ifreq_call(fd, SIOCGIFHWADDR, &ifr, "lo") == 0 && ifr.ifr_hwaddr.sa_family == 772);
	CHECK(ifreq_call(fd, SIOCGIFTXQLEN, &ifr, "lo") == 0 && ifr.ifr_qlen == 0);

	static const struct {
		unsigned long cmd;
		int value, err;
	} bad_values[] = {
		{SIOCSIFMTU, -1, -EINVAL},
		{SIOCSIFTXQLEN, -1, -EINVAL},
	};
	for (size_t i = 0; i < sizeof(bad_values) / sizeof(bad_values[0]); i++) {
		ifr.ifr_mtu = bad_values[i].value;
		int got = ifreq_call(fd, bad_values[i].cmd, &ifr, "lo");
		if (got != bad_values[i].err)
			say("utest: ioctl %#lx value %d: %d\n", bad_values[i].cmd, bad_values[i].value, got);
		CHECK(got == bad_values[i].err);
	}
	/* Renames are refused while up. */
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	strcpy(ifr.ifr_newname, "lo9");
	CHECK(ioctl(fd, SIOCSIFNAME, &ifr) == -1 && errno == EBUSY);

	/* The management words, and the statistics record that ends with the flags. */
	ifr.ifr_ifindex = 0x1234;
	CHECK(ifreq_call(fd, 0x893a, &ifr, "lo") == 0);
	ifr.ifr_ifindex = 0x5678;
	CHECK(ifreq_call(fd, 0x893b, &ifr, "lo") == 0);
	CHECK(ifreq_call(fd, 0x893c, &ifr, "lo") == 0 && ifr.ifr_ifindex == 0);
	/* /proc/net/dev ends each line with the VRF and both words. */
	mount_proc();
	static char text[2048];
	CHECK(sys_text("/proc/net/dev", text, sizeof(text)) == 0);
	CHECK(strncmp(text, "Inter-|   Receive ", 18) == 0);
	char *lo_line = strstr(text, "    lo:");
	CHECK(lo_line);
	static const char tail[] = "   0     4660    22136\n";
	char *nl = strchr(lo_line, '\n');
	CHECK(nl && nl + 1 - lo_line > (long)strlen(tail) && strncmp(nl + 1 - strlen(tail), tail, strlen(tail)) == 0);
	CHECK(sys_text("/proc/net/ptype", text, sizeof(text)) == 0);
	// IPv4 takes its frames without binding a device.
	CHECK(strncmp(text, "Type Device      Function\n", 26) == 0);
	CHECK(strstr(text, "\n0800          ip_receive+0x0\n") != NULL);
	unsigned char stats[144];
	memset(stats, 0xee, sizeof(stats));
	ifr.ifr_data = (char *)stats;
	CHECK(ifreq_call(fd, 0x893e, &ifr, "lo") == 0);
	unsigned int flags_in_stats;
	memcpy(&flags_in_stats, stats + 100, 4);
	CHECK((short)flags_in_stats == up_flags);
	CHECK(stats[104] == 0 && stats[143] == 0);

	/* The device tool: the link is up; lo has no driver information. */
	unsigned int value[2] = {10, 7};
	ifr.ifr_data = (char *)value;
	CHECK(ifreq_call(fd, 0x8946, &ifr, "lo") == 0 && value[0] == 10 && value[1] == 1);
	unsigned char info[196] = {3};
	ifr.ifr_data = (char *)info;
	CHECK(ifreq_call(fd, 0x8946, &ifr, "lo") == -EOPNOTSUPP);

	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		struct ifreq r;
		int bad = 0;
		bad |= ifreq_call(fd, SIOCGIFFLAGS, &r, "lo") != 0;
		r.ifr_flags = 0;
		bad |= (ifreq_call(fd, SIOCSIFFLAGS, &r, "lo") != -EPERM) << 1;
		bad |= (ifreq_call(fd, 0x893c, &r, "lo") != -EPERM) << 2;
		unsigned int v[2] = {10, 0};
		r.ifr_data = (char *)v;
		bad |= (ifreq_call(fd, 0x8946, &r, "lo") != -EPERM) << 3;
		/* A request nobody answers is refused as such, not for privilege. */
		bad |= (ifreq_call(fd, 0x8925, &r, "lo") != -EINVAL) << 4;
		_exit(bad ? 10 + bad : 0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status));
	if (WEXITSTATUS(status))
		say("utest: unprivileged child: %d\n", WEXITSTATUS(status));
	CHECK(WEXITSTATUS(status) == 0);

	ifr.ifr_flags = was;
	CHECK(ifreq_call(fd, SIOCSIFFLAGS, &ifr, "lo") == 0);
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0 && !(ifr.ifr_flags & IFF_UP));
	/* Down, a rename goes through: an invalid name, a taken one, then back. */
	static const struct {
		const char *to;
		int err;
	} renames[] = {{"a/b", -EINVAL}, {"", -EINVAL}, {"lo%s", -EINVAL}, {"lo9", 0}, {"lo", 0}};
	const char *current = "lo";
	for (size_t i = 0; i < sizeof(renames) / sizeof(renames[0]); i++) {
		memset(&ifr, 0, sizeof(ifr));
		strcpy(ifr.ifr_name, current);
		strcpy(ifr.ifr_newname, renames[i].to);
		int got = ioctl(fd, SIOCSIFNAME, &ifr) == 0 ? 0 : -errno;
		if (got != renames[i].err)
			say("utest: rename %s to \"%s\": %d\n", current, renames[i].to, got);
		CHECK(got == renames[i].err);
		if (!got)
			current = renames[i].to;
	}
	CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr, "lo") == 0 && ifr.ifr_ifindex == 1);
	close(fd);
}

/* Link-level packet sockets over lo: a raw frame out, a copy to a socket
 * of its protocol and two to an all-protocol one; the refusals. */
struct link_addr {
	unsigned short family, protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype, halen;
	unsigned char addr[8];
};

static int keep_bytes(int s, unsigned int k);

static void case_packet_lo(void)
{
	errno = 0;
	CHECK(socket(17, 1, 0) == -1 && errno == ESOCKTNOSUPPORT);
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short was = ifr.ifr_flags;
	ifr.ifr_flags = was | IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);

	int proto = socket(17, SOCK_RAW, htons(0x88b5));
	int all = socket(17, SOCK_RAW, htons(3));
	int tx = socket(17, SOCK_RAW, 0);
	CHECK(proto >= 0 && all >= 0 && tx >= 0);
	struct link_addr bind_to = {.family = 17, .protocol = htons(0x88b5), .ifindex = 1};
	CHECK(bind(proto, (struct sockaddr *)&bind_to, sizeof(bind_to)) == 0);
	struct link_addr name;
	socklen_t len = sizeof(name);
	CHECK(getsockname(tx, (struct sockaddr *)&name, &len) == 0 && len == 12 && name.ifindex == 0);

	unsigned char frame[60] = {0};
	frame[12] = 0x88;
	frame[13] = 0xb5;
	for (int i = 14; i < 60; i++)
		frame[i] = (unsigned char)i;
	struct link_addr to = {.family = 17, .protocol = htons(0x88b5), .ifindex = 1, .halen = 6};
	CHECK(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == 60);

	unsigned char got[100];
	struct link_addr from;
	len = sizeof(from);
	CHECK(recvfrom(proto, got, sizeof(got), 0, (struct sockaddr *)&from, &len) == 60);
	CHECK(memcmp(got, frame, 60) == 0);
	CHECK(from.family == 17 && from.ifindex == 1 && from.hatype == 772 && from.pkttype == 0);
	CHECK(from.protocol == htons(0x88b5) && len == 18);
	/* The all-protocol socket sees the frame leave, then arrive. */
	len = sizeof(from);
	CHECK(recvfrom(all, got, sizeof(got), 0, (struct sockaddr *)&from, &len) == 60 && from.pkttype == 4);
	len = sizeof(from);
	CHECK(recvfrom(all, got, sizeof(got), 0, (struct sockaddr *)&from, &len) == 60 && from.pkttype == 0);
	CHECK(memcmp(got, frame, 60) == 0);
	/* The sender saw nothing of its own: it has no protocol. */
	CHECK(recv(tx, got, sizeof(got), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	unsigned int stats[2];
	len = sizeof(stats);
	CHECK(getsockopt(proto, 263, 6, stats, &len) == 0 && len == 8 && stats[0] == 1 && stats[1] == 0);
	CHECK(getsockopt(proto, 263, 6, stats, &len) == 0 && stats[0] == 0 && stats[1] == 0);
	/* A short buffer truncates; MSG_TRUNC tells the whole length. */
	CHECK(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == 60);
	struct iovec iov = {got, 10};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1};
	CHECK(recvmsg(proto, &mh, MSG_TRUNC) == 60 && (mh.msg_flags & MSG_TRUNC));
	/* A filter keeping 20 bytes cuts the capture, and the auxiliary data
	 * tells both lengths; a filter keeping none drops the frame. */
	int on = 1;
	CHECK(setsockopt(proto, 263, 8, &on, sizeof(on)) == 0);
	CHECK(keep_bytes(proto, 20) == 0);
	CHECK(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == 60);
	union {
		struct cmsghdr h;
		char space[64];
	} ctl_buf;
	iov = (struct iovec){got, sizeof(got)};
	mh = (struct msghdr){.msg_iov = &iov, .msg_iovlen = 1, .msg_control = &ctl_buf, .msg_controllen = sizeof(ctl_buf)};
	CHECK(recvmsg(proto, &mh, 0) == 20 && memcmp(got, frame, 20) == 0);
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	unsigned int aux[5] = {0};
	CHECK(c && c->cmsg_level == 263 && c->cmsg_type == 8 && c->cmsg_len == CMSG_LEN(20));
	if (c)
		memcpy(aux, CMSG_DATA(c), sizeof(aux));
	CHECK((aux[0] & 1) && aux[1] == 60 && aux[2] == 20 && (aux[3] & 0xffff) == 0 && (aux[3] >> 16) == 14);
	CHECK(keep_bytes(proto, 0) == 0);
	CHECK(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == 60);
	CHECK(recv(proto, got, sizeof(got), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	CHECK(setsockopt(proto, SOL_SOCKET, 27, &on, sizeof(on)) == 0);

	/* Sizes: a datagram socket has MTU bytes, a raw one the header more. */
	int dg = socket(17, SOCK_DGRAM, 0);
	static unsigned char big[16436 + 15];
	CHECK(sendto(dg, big, 16437, 0, (struct sockaddr *)&to, sizeof(to)) == -1 && errno == EMSGSIZE);
	CHECK(sendto(tx, big, 16436 + 14, 0, (struct sockaddr *)&to, sizeof(to)) == 16436 + 14);
	CHECK(sendto(tx, big, 16436 + 15, 0, (struct sockaddr *)&to, sizeof(to)) == -1 && errno == EMSGSIZE);
	close(dg);

	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		_exit(socket(17, SOCK_RAW, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Down: sends fail, the bound socket is told. */
	ifr.ifr_flags = was & ~IFF_UP;
	CHECK(ifreq_call(ctl, SIOCSIFFLAGS, &ifr, "lo") == 0);
	CHECK(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == -1 && errno == ENETDOWN);
	int err = 0;
	len = sizeof(err);
	CHECK(getsockopt(proto, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ENETDOWN);
	close(proto);
	close(all);
	close(tx);
	close(ctl);
}

/* The old packet type: bound and addressed by device name, frames sent
 * and received whole with their link header. */
struct named_addr {
	unsigned short family;
	char device[14];
	unsigned short protocol;
};

static void case_packet_named(void)
{
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short was = ifr.ifr_flags;
	ifr.ifr_flags = was | IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);

	int s = socket(17, 10, htons(0x88b5));
	CHECK(s >= 0);
	struct sockaddr by_name = {.sa_family = 17};
	strcpy(by_name.sa_data, "lo");
	struct named_addr wide = {.family = 17, .device = "lo", .protocol = htons(0x88b5)};
	errno = 0;
	CHECK(bind(s, (struct sockaddr *)&wide, sizeof(wide)) == -1 && errno == EINVAL);
	struct sockaddr unknown = {.sa_family = 17};
	strcpy(unknown.sa_data, "nosuch0");
	CHECK(bind(s, &unknown, sizeof(unknown)) == -1 && errno == ENODEV);
	CHECK(bind(s, &by_name, sizeof(by_name)) == 0);
	struct sockaddr name;
	socklen_t len = sizeof(name);
	CHECK(getsockname(s, &name, &len) == 0 && len == 16 && name.sa_family == 17);
	CHECK(strcmp(name.sa_data, "lo") == 0);
	int one = 1;
	CHECK(setsockopt(s, 263, 8, &one, sizeof(one)) == -1 && errno == EOPNOTSUPP);

	unsigned char frame[60] = {0};
	frame[12] = 0x88;
	frame[13] = 0xb5;
	for (int i = 14; i < 60; i++)
		frame[i] = (unsigned char)(i * 3);
	CHECK(send(s, frame, sizeof(frame), 0) == -1 && errno == ENOTCONN);
	CHECK(sendto(s, frame, sizeof(frame), 0, &unknown, sizeof(unknown)) == -1 && errno == ENODEV);
	static unsigned char big[16436 + 15];
	CHECK(sendto(s, big, sizeof(big), 0, &by_name, sizeof(by_name)) == -1 && errno == EMSGSIZE);
	CHECK(sendto(s, frame, sizeof(frame), 0, (struct sockaddr *)&wide, sizeof(wide)) == 60);

	unsigned char got[100];
	struct named_addr from;
	len = sizeof(from);
	CHECK(recvfrom(s, got, sizeof(got), 0, (struct sockaddr *)&from, &len) == 60);
	CHECK(memcmp(got, frame, 60) == 0);
	CHECK(len == 18 && from.family == 772 && strcmp(from.device, "lo") == 0);
	CHECK(from.protocol == htons(0x88b5));
	close(s);
	/* Later cases watch lo come up. */
	ifr.ifr_flags = was;
	CHECK(ifreq_call(ctl, SIOCSIFFLAGS, &ifr, "lo") == 0);
	close(ctl);
}

/* eth0 against QEMU's user network: its address in sysfs, up with
 * carrier, and an ARP request for the gateway answered through packet
 * sockets. Needs the NIC: run by name only. */
static void case_packet_eth0_arp(void)
{
	int mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted || errno == EBUSY);
	char text[64];
	CHECK(sys_text("/sys/class/net/eth0/address", text, sizeof(text)) == 0);
	say("utest: eth0 address %s", text);
	CHECK(strcmp(text, "52:54:00:12:34:56\n") == 0);
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "eth0") == 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
	CHECK(ifreq_call(ctl, SIOCGIFINDEX, &ifr, "eth0") == 0);
	int index = ifr.ifr_ifindex;
	/* The carrier shows once link-watch has run. */
	int up = 0;
	for (int i = 0; i < 150 && !up; i++) {
		up = sys_text("/sys/class/net/eth0/operstate", text, sizeof(text)) == 0 && strcmp(text, "up\n") == 0;
		if (!up)
			usleep(100000);
	}
	CHECK(up);
	CHECK(sys_text("/sys/class/net/eth0/carrier", text, sizeof(text)) == 0 && strcmp(text, "1\n") == 0);

	int arp = socket(17, SOCK_DGRAM, htons(0x0806));
	CHECK(arp >= 0);
	struct link_addr bind_to = {.family = 17, .protocol = htons(0x0806), .ifindex = index};
	CHECK(bind(arp, (struct sockaddr *)&bind_to, sizeof(bind_to)) == 0);
	/* who has 10.0.2.2? tell 10.0.2.15 */
	unsigned char req[28] = {0, 1, 8, 0, 6, 4, 0, 1, 0x52, 0x54, 0, 0x12, 0x34, 0x56, 10, 0, 2, 15,
				 0, 0, 0, 0, 0, 0, 10, 0, 2, 2};
	struct link_addr to = {.family = 17, .protocol = htons(0x0806), .ifindex = index, .halen = 6,
			       .addr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
	struct timeval tv = {1, 0};
	CHECK(setsockopt(arp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	int answered = 0;
	for (int attempt = 0; attempt < 5 && !answered; attempt++) {
		CHECK(sendto(arp, req, sizeof(req), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(req));
		unsigned char got[64];
		struct link_addr from;
		socklen_t len = sizeof(from);
		ssize_t n = recvfrom(arp, got, sizeof(got), 0, (struct sockaddr *)&from, &len);
		if (n >= 28 && got[7] == 2 && memcmp(got + 14, req + 24, 4) == 0) {
			CHECK(from.ifindex == index && from.hatype == 1 && from.pkttype == 0);
			answered = 1;
		}
	}
	CHECK(answered);
	/* A membership changes the multicast filter only: reception goes on,
	 * the next answer comes well within a second. */
	struct {
		int ifindex;
		unsigned short type, alen;
		unsigned char addr[8];
	} group = {.ifindex = index, .type = 0, .alen = 6, .addr = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}};
	CHECK(setsockopt(arp, 263, 1, &group, sizeof(group)) == 0);
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	CHECK(sendto(arp, req, sizeof(req), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(req));
	answered = 0;
	for (int i = 0; i < 10 && !answered; i++) {
		unsigned char got[64];
		ssize_t n = recv(arp, got, sizeof(got), 0);
		answered = n >= 28 && got[7] == 2 && memcmp(got + 14, req + 24, 4) == 0;
	}
	clock_gettime(CLOCK_MONOTONIC, &t1);
	long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
	say("utest: eth0 answer after a membership in %ld ms\n", ms);
	CHECK(answered && ms < 300);
	close(arp);
	close(ctl);
	CHECK(!mounted || umount("/sys") == 0);
}

/* eth0 on a host tap (packet_tap_boot.py): the host's own ARP request for
 * 192.0.2.1 reaches a socket of protocol 0x0806 as a broadcast from the
 * tap's address (tap_mac=), and a guest frame of type 0x88b5 goes back to
 * a host packet socket. Run by name only. */
static void case_packet_tap(void)
{
	const char *want = getenv("tap_mac");
	CHECK(want != NULL);
	unsigned int m[6] = {0};
	CHECK(want && sscanf(want, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6);
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "eth0") == 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
	CHECK(ifreq_call(ctl, SIOCGIFINDEX, &ifr, "eth0") == 0);
	int index = ifr.ifr_ifindex;
	CHECK(ifreq_call(ctl, SIOCGIFHWADDR, &ifr, "eth0") == 0);
	unsigned char own[6];
	memcpy(own, ifr.ifr_hwaddr.sa_data, 6);

	int arp = socket(17, SOCK_DGRAM, htons(0x0806));
	CHECK(arp >= 0);
	struct link_addr bind_to = {.family = 17, .protocol = htons(0x0806), .ifindex = index};
	CHECK(bind(arp, (struct sockaddr *)&bind_to, sizeof(bind_to)) == 0);
	struct timeval tv = {1, 0};
	CHECK(setsockopt(arp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0);
	say("utest: packet_tap: listening\n");
	int asked = 0;
	for (int i = 0; i < 90 && !asked; i++) {
		unsigned char got[64];
		struct link_addr from;
		socklen_t len = sizeof(from);
		ssize_t n = recvfrom(arp, got, sizeof(got), 0, (struct sockaddr *)&from, &len);
		/* A request (operation 1) for 192.0.2.1. */
		if (n < 28 || got[7] != 1 || memcmp(got + 24, "\xc0\x00\x02\x01", 4) != 0)
			continue;
		asked = 1;
		CHECK(from.family == 17 && from.ifindex == index && from.hatype == 1 && from.pkttype == 1);
		CHECK(from.protocol == htons(0x0806) && from.halen == 6);
		for (int k = 0; k < 6; k++)
			CHECK(from.addr[k] == m[k] && got[8 + k] == m[k]);
	}
	CHECK(asked);
	close(arp);

	int tx = socket(17, SOCK_RAW, 0);
	CHECK(tx >= 0);
	unsigned char frame[64];
	memset(frame, 0xff, 6);
	memcpy(frame + 6, own, 6);
	frame[12] = 0x88;
	frame[13] = 0xb5;
	memcpy(frame + 14, "quarn packet tap", 16);
	for (int i = 30; i < 64; i++)
		frame[i] = (unsigned char)i;
	struct link_addr to = {.family = 17, .protocol = htons(0x88b5), .ifindex = index, .halen = 6};
	for (int i = 0; i < 10; i++) {
		CHECK(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(frame));
		usleep(200000);
	}
	close(tx);
	close(ctl);
}

/* After eth0 has carried frames: each interrupt row of its driver with
 * the count summed over the processors and the chip and handler names,
 * for the boot test to tell MSI-X from INTx. Run by name only. */
static void case_eth0_interrupts(void)
{
	mount_proc();
	FILE *f = fopen("/proc/interrupts", "r");
	CHECK(f != NULL);
	if (!f)
		return;
	char line[256];
	int counted = 0;
	while (fgets(line, sizeof(line), f)) {
		if (!strstr(line, "virtio_net") && !strstr(line, "e1000"))
			continue;
		char *p = strchr(line, ':');
		if (!p)
			continue;
		unsigned long total = 0;
		for (p++;;) {
			char *end;
			unsigned long n = strtoul(p, &end, 10);
			if (end == p || (*end != ' ' && *end != '\n'))
				break;
			total += n;
			p = end;
		}
		while (*p == ' ')
			p++;
		line[strcspn(line, "\n")] = 0;
		say("utest: eth0 irq %lu %s\n", total, p);
		counted += total > 0;
	}
	fclose(f);
	CHECK(counted > 0);
}

/* Routing netlink: a link dump names lo, and a group-1 listener hears
 * lo come up. */
struct nl_msg {
	unsigned int len;
	unsigned short type, flags;
	unsigned int seq, pid;
};
struct nl_ifinfo {
	unsigned char family, pad;
	unsigned short type;
	int index;
	unsigned int flags, change;
};

static void case_netlink_links(void)
{
	int nl = socket(16, SOCK_RAW, 0);
	CHECK(nl >= 0);
	struct {
		unsigned short family, pad;
		unsigned int pid, groups;
	} local = {16, 0, 0, 1}, got;
	CHECK(bind(nl, (struct sockaddr *)&local, sizeof(local)) == 0);
	socklen_t len = sizeof(got);
	CHECK(getsockname(nl, (struct sockaddr *)&got, &len) == 0 && len == 12 && got.pid == (unsigned)getpid());
	struct {
		struct nl_msg h;
		unsigned char family, pad[3];
	} req = {{sizeof(req), 18, 0x301, 7, 0}, 17, {0}};
	CHECK(send(nl, &req, sizeof(req), 0) == sizeof(req));
	static unsigned char buf[4096];
	int saw_lo = 0, done = 0;
	for (int i = 0; i < 10 && !done; i++) {
		ssize_t n = recv(nl, buf, sizeof(buf), 0);
		CHECK(n >= (ssize_t)sizeof(struct nl_msg));
		struct nl_msg *h = (struct nl_msg *)buf;
		CHECK(h->seq == 7 && h->pid == got.pid);
		if (h->type == 3)
			done = 1;
		else if (h->type == 16 && ((struct nl_ifinfo *)(h + 1))->index == 1)
			saw_lo = 1;
	}
	CHECK(done && saw_lo);
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short was = ifr.ifr_flags;
	ifr.ifr_flags = was | IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
	int heard = 0;
	for (int i = 0; i < 10 && !heard; i++) {
		ssize_t n = recv(nl, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < (ssize_t)(sizeof(struct nl_msg) + sizeof(struct nl_ifinfo)))
			break;
		struct nl_msg *h = (struct nl_msg *)buf;
		struct nl_ifinfo *ifi = (struct nl_ifinfo *)(h + 1);
		heard = h->type == 16 && ifi->index == 1 && ifi->change == 0x41 && (ifi->flags & IFF_UP);
	}
	CHECK(heard);
	/* Any other flag's change is told with just that bit as the change. */
	ifr.ifr_flags = was | IFF_UP | IFF_DEBUG;
	CHECK(ifreq_call(ctl, SIOCSIFFLAGS, &ifr, "lo") == 0);
	heard = 0;
	for (int i = 0; i < 10 && !heard; i++) {
		ssize_t n = recv(nl, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < (ssize_t)(sizeof(struct nl_msg) + sizeof(struct nl_ifinfo)))
			break;
		struct nl_msg *h = (struct nl_msg *)buf;
		struct nl_ifinfo *ifi = (struct nl_ifinfo *)(h + 1);
		heard = h->type == 16 && ifi->index == 1 && ifi->change == IFF_DEBUG && (ifi->flags & IFF_DEBUG);
	}
	CHECK(heard);
	ifr.ifr_flags = was;
	CHECK(ifreq_call(ctl, SIOCSIFFLAGS, &ifr, "lo") == 0);
	close(ctl);
	close(nl);
}

/* Network namespaces and netlink: each namespace's /proc/net and net
 * sysctls, netlink ports, groups and delivery, and routing requests. */

/* Kernel sockets of protocol proto that /proc/net/netlink lists, or -1
 * when the header is not the expected one. */
static int nl_kernel_sockets(int proto)
{
	FILE *f = fopen("/proc/net/netlink", "r");
	if (!f)
		return -1;
	char line[256];
	int count = -1;
	if (fgets(line, sizeof(line), f) &&
	    strcmp(line, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks\n") == 0) {
		count = 0;
		while (fgets(line, sizeof(line), f)) {
			char sk[32];
			int eth, pid;
			if (sscanf(line, "%31s %d %d", sk, &eth, &pid) == 3 && eth == proto && pid == 0)
				count++;
		}
	}
	fclose(f);
	return count;
}

static int nl_socket(int proto, unsigned int port, unsigned int groups)
{
	int s = socket(AF_NETLINK, SOCK_RAW, proto);
	struct netlink_address a = {AF_NETLINK, 0, port, groups};
	if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof(a)) != 0) {
		if (s >= 0)
			close(s);
		return -1;
	}
	return s;
}

static unsigned int nl_port(int s)
{
	struct netlink_address a;
	socklen_t len = sizeof(a);
	return getsockname(s, (struct sockaddr *)&a, &len) == 0 && len == sizeof(a) ? a.port_id : 0;
}

/* A routing request of type with a family byte (or an ifinfomsg when
 * body is 16), padded to len bytes. */
static int nl_request(int s, int type, int flags, unsigned int seq, unsigned int len)
{
	unsigned char buf[64] = {0};
	struct netlink_message *h = (struct netlink_message *)buf;
	if (len > sizeof(buf))
		return -1;
	*h = (struct netlink_message){len, (unsigned short)type, (unsigned short)(NLM_F_REQUEST | flags), seq, 0};
	return send(s, buf, len, 0) == (ssize_t)len ? 0 : -1;
}

/* The error the next answer of seq carries (0 for an acknowledgement),
 * 1 for a done message, or -1000 when none arrives. */
static int nl_answer(int s, unsigned int seq)
{
	static unsigned char buf[8192];
	for (int i = 0; i < 64; i++) {
		ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < (ssize_t)sizeof(struct netlink_message))
			return -1000;
		for (struct netlink_message *h = (struct netlink_message *)buf;
		     n >= (ssize_t)sizeof(*h) && h->length >= sizeof(*h) && h->length <= (unsigned)n;) {
			if (h->sequence == seq && h->type == NLMSG_ERROR)
				return ((struct netlink_error *)(h + 1))->error;
			if (h->sequence == seq && h->type == NLMSG_DONE)
				return 1;
			unsigned int step = NLMSG_ALIGN(h->length);
			n -= step;
			h = (struct netlink_message *)((char *)h + step);
		}
	}
	return -1000;
}

/* Whether /proc/net/unix starts with its header and lists name. */
static int unix_listed(const char *name)
{
	FILE *f = fopen("/proc/net/unix", "r");
	if (!f)
		return -1;
	char line[256];
	int found = -1;
	if (fgets(line, sizeof(line), f) && strcmp(line, "Num       RefCount Protocol Flags    Type St Inode Path\n") == 0) {
		found = 0;
		while (fgets(line, sizeof(line), f)) {
			size_t n = strlen(line), k = strlen(name);
			if (n > k + 1 && line[n - 1] == '\n' && line[n - k - 2] == ' ' && memcmp(line + n - k - 1, name, k) == 0)
				found = 1;
		}
	}
	fclose(f);
	return found;
}

/* A one-instruction socket filter program: return k (bytes to keep). */
struct filter_insn {
	unsigned short code;
	unsigned char jt, jf;
	unsigned int k;
};
struct filter_prog {
	unsigned short len;
	struct filter_insn *insns;
};
static int keep_bytes(int s, unsigned int k)
{
	static struct filter_insn ret;
	ret = (struct filter_insn){0x06, 0, 0, k};
	struct filter_prog prog = {1, &ret};
	return setsockopt(s, SOL_SOCKET, 26 /* attach filter */, &prog, sizeof(prog));
}

/* Netlink delivery runs the receiver's filter: a refused unicast still
 * counts as sent whole, a cut one as what arrived, a broadcast copy is
 * kept or dropped for each listener, a dump's buffers are cut to what the filter keeps or
 * dropped. */
static void case_netlink_filters(void)
{
	int rx = nl_socket(NETLINK_ROUTE, 0, 0), tx = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(rx >= 0 && tx >= 0);
	struct netlink_address to = {AF_NETLINK, 0, nl_port(rx), 0};
	unsigned char msg[100] = {0};
	*(struct netlink_message *)msg = (struct netlink_message){sizeof(msg), 0x7777, 0, 1, nl_port(tx)};
	CHECK(keep_bytes(rx, 0) == 0);
	CHECK(sendto(tx, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)sizeof(msg));
	static unsigned char buf[8192];
	errno = 0;
	CHECK(recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	/* The send reports what was delivered. */
	CHECK(keep_bytes(rx, 24) == 0);
	CHECK(sendto(tx, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)) == 24);
	CHECK(recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == 24);
	int none = 0;
	CHECK(setsockopt(rx, SOL_SOCKET, 27 /* detach filter */, &none, sizeof(none)) == 0);
	CHECK(sendto(tx, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)sizeof(msg));
	CHECK(recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == (ssize_t)sizeof(msg));

	/* A link dump through a filter keeping 20 bytes: each buffer is cut. */
	CHECK(keep_bytes(tx, 20) == 0);
	CHECK(nl_request(tx, RTM_GETLINK, NLM_F_DUMP, 2, 20) == 0);
	CHECK(recv(tx, buf, sizeof(buf), MSG_DONTWAIT) == 20);
	CHECK(((struct netlink_message *)buf)->sequence == 2);
	close(tx);
	/* A uevent listener keeping only "add@" messages: the add, not the
	 * change after it. */
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	int ue = nl_socket(NETLINK_KOBJECT_UEVENT, 0, 1);
	CHECK(ue >= 0);
	static struct filter_insn adds[4];
	adds[0] = (struct filter_insn){0x20, 0, 0, 0};             /* load the first word */
	adds[1] = (struct filter_insn){0x15, 0, 1, 0x61646440};    /* "add@"? */
	adds[2] = (struct filter_insn){0x06, 0, 0, 0xffff};        /* keep */
	adds[3] = (struct filter_insn){0x06, 0, 0, 0};             /* drop */
	struct filter_prog only_adds = {4, adds};
	CHECK(setsockopt(ue, SOL_SOCKET, 26, &only_adds, sizeof(only_adds)) == 0);
	CHECK(write_small("/sys/class/mem/null/uevent", "add") == 0);
	CHECK(write_small("/sys/class/mem/null/uevent", "change") == 0);
	ssize_t got = recv(ue, buf, sizeof(buf), MSG_DONTWAIT);
	CHECK(got > 4 && memcmp(buf, "add@", 4) == 0);
	errno = 0;
	CHECK(recv(ue, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	close(ue);
	if (mounted == 1)
		umount("/sys");
	/* Keeping nothing: the dump's buffers and its end are all dropped. */
	tx = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(tx >= 0 && keep_bytes(tx, 0) == 0);
	CHECK(nl_request(tx, RTM_GETLINK, NLM_F_DUMP, 3, 20) == 0);
	errno = 0;
	CHECK(recv(tx, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == EAGAIN);
	close(tx);
	close(rx);
}

/* Options 35 and 36: a socket, or the calling task, moves into a VRF's
 * namespace, with no capability needed; the stamp options 29 and 38. */
static void case_netns_vrf_options(void)
{
	nl_need_proc();
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		/* As uid 65534: neither option asks for a capability. */
		if (setresuid(65534, 65534, 65534) != 0)
			_exit(10);
		int s = socket(AF_UNIX, SOCK_DGRAM, 0);
		int v = 0;
		socklen_t len = sizeof(v);
		if (s < 0 || getsockopt(s, SOL_SOCKET, SO_VRF, &v, &len) || v != 0 || len != sizeof(v))
			_exit(11);
		v = 3;
		errno = 0;
		if (setsockopt(s, SOL_SOCKET, SO_VRF, &v, sizeof(v)) != -1 || errno != EINVAL)
			_exit(12);
		v = 16;
		if (setsockopt(s, SOL_SOCKET, SO_VRF, &v, sizeof(v)) ||
		    getsockopt(s, SOL_SOCKET, SO_VRF, &v, &len) || v != 16)
			_exit(13);
		/* Again with the current id: nothing to do. */
		if (setsockopt(s, SOL_SOCKET, SO_VRF, &v, sizeof(v)))
			_exit(14);
		int t = socket(AF_UNIX, SOCK_DGRAM, 0);
		v = 2;
		if (t < 0 || setsockopt(t, SOL_SOCKET, SO_TASK_VRF, &v, sizeof(v)))
			_exit(15);
		errno = 0;
		if (getsockopt(t, SOL_SOCKET, SO_TASK_VRF, &v, &len) != -1 || errno != ENOPROTOOPT)
			_exit(16);
		char text[16];
		if (read_small("/proc/self/net/vrfid", text, sizeof(text)) != 2 || strcmp(text, "2\n"))
			_exit(17);
		/* The socket of the call stays; the next one is in VRF 2. */
		if (getsockopt(t, SOL_SOCKET, SO_VRF, &v, &len) || v != 0)
			_exit(18);
		int u = socket(AF_UNIX, SOCK_DGRAM, 0);
		if (u < 0 || getsockopt(u, SOL_SOCKET, SO_VRF, &v, &len) || v != 2)
			_exit(19);
		v = 16;
		if (setsockopt(u, SOL_SOCKET, SO_TASK_VRF, &v, sizeof(v)) ||
		    read_small("/proc/self/net/vrfid", text, sizeof(text)) != 3 || strcmp(text, "10\n"))
			_exit(20);
		v = 99;
		errno = 0;
		if (setsockopt(u, SOL_SOCKET, SO_TASK_VRF, &v, sizeof(v)) != -1 || errno != EINVAL)
			_exit(21);
		_exit(0);
	}
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status));
	if (WEXITSTATUS(status))
		say("utest: netns_vrf_options: step %d\n", WEXITSTATUS(status));
	CHECK(WEXITSTATUS(status) == 0);
	/* Options 29 and 38 share the stamp flags: the later one wins. */
	int d = socket(AF_UNIX, SOCK_DGRAM, 0), on = 1, off = 0, v = -1;
	socklen_t vlen = sizeof(v);
	CHECK(d >= 0 && setsockopt(d, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)) == 0);
	CHECK(getsockopt(d, SOL_SOCKET, SO_TIMESTAMP, &v, &vlen) == 0 && v == 1);
	CHECK(setsockopt(d, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0);
	CHECK(getsockopt(d, SOL_SOCKET, SO_TIMESTAMP, &v, &vlen) == 0 && v == 0);
	CHECK(getsockopt(d, SOL_SOCKET, SO_TIMESTAMPNS, &v, &vlen) == 0 && v == 1);
	CHECK(setsockopt(d, SOL_SOCKET, SO_TIMESTAMP, &off, sizeof(off)) == 0);
	CHECK(getsockopt(d, SOL_SOCKET, SO_TIMESTAMPNS, &v, &vlen) == 0 && v == 0);
	close(d);
	/* The parent's namespace never changed. */
	char text[16];
	CHECK(read_small("/proc/self/net/vrfid", text, sizeof(text)) == 2 && strcmp(text, "0\n") == 0);
}

static void case_netns_proc_net(void)
{
	nl_need_proc();
	char text[64];
	ssize_t n = readlink("/proc/net", text, sizeof(text));
	CHECK(n == 8 && memcmp(text, "self/net", 8) == 0);
	CHECK(read_small("/proc/self/net/vrfid", text, sizeof(text)) == 2 && strcmp(text, "0\n") == 0);
	struct stat st;
	CHECK(stat("/proc/net/stat", &st) == 0 && S_ISDIR(st.st_mode));
	/* Kernel sockets: routing in every namespace, the others in the first. */
	CHECK(nl_kernel_sockets(NETLINK_ROUTE) == 1 && nl_kernel_sockets(NETLINK_CONNECTOR) == 1 &&
	      nl_kernel_sockets(NETLINK_KOBJECT_UEVENT) == 1 && nl_kernel_sockets(NETLINK_GENERIC) == 1);
	CHECK(read_small("/proc/sys/net/core/somaxconn", text, sizeof(text)) > 0 && strcmp(text, "128\n") == 0);
	/* Network administrators get the owner's bits for everyone. */
	CHECK(stat("/proc/sys/net/core/somaxconn", &st) == 0 && (st.st_mode & 0777) == 0666);

	/* Local sockets of this namespace, abstract names with "@". */
	int us = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un sun = {.sun_family = AF_UNIX};
	memcpy(sun.sun_path, "\0netns-proc", 11);
	CHECK(us >= 0 && bind(us, (struct sockaddr *)&sun, offsetof(struct sockaddr_un, sun_path) + 11) == 0);
	CHECK(unix_listed("@netns-proc") == 1);
	CHECK(read_small("/proc/sys/net/unix/max_dgram_qlen", text, sizeof(text)) > 0 && strcmp(text, "10\n") == 0);

	pid_t child = fork();
	if (child == 0) {
		int ok = unshare(CLONE_NEWNET) == 0 && unix_listed("@netns-proc") == 0 &&
			 read_small("/proc/net/vrfid", text, sizeof(text)) == 2 &&
			 strcmp(text, "0\n") == 0 && nl_kernel_sockets(NETLINK_ROUTE) == 1 &&
			 nl_kernel_sockets(NETLINK_GENERIC) == 0 && nl_kernel_sockets(NETLINK_CONNECTOR) == 0 &&
			 stat("/proc/net/stat", &st) == 0 && write_small("/proc/sys/net/core/somaxconn", "256") == 0 &&
			 read_small("/proc/sys/net/core/somaxconn", text, sizeof(text)) > 0 && strcmp(text, "256\n") == 0;
		_exit(ok ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(read_small("/proc/sys/net/core/somaxconn", text, sizeof(text)) > 0 && strcmp(text, "128\n") == 0);
	close(us);

	child = fork();
	if (child == 0) {
		int ok = setgid(65534) == 0 && setuid(65534) == 0 && stat("/proc/sys/net/core/somaxconn", &st) == 0 &&
			 (st.st_mode & 0777) == 0644 && write_small("/proc/sys/net/core/somaxconn", "1") != 0;
		_exit(ok ? 0 : 1);
	}
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The slab cache of namespace records: its active objects. A processor's
 * own slab counts as active whole, free objects and all, so the cache is
 * shrunk first (sysfs mounted by the caller). */
static long netns_objects(void)
{
	if (write_small("/sys/kernel/slab/net_namespace/shrink", "1") != 0)
		return -1;
	FILE *f = fopen("/proc/slabinfo", "r");
	if (!f)
		return -1;
	char line[512];
	long active = -1;
	while (fgets(line, sizeof(line), f))
		if (strncmp(line, "net_namespace ", 14) == 0 && sscanf(line + 14, "%ld", &active) == 1)
			break;
	fclose(f);
	return active;
}

static void case_netns_children_leave_nothing(void)
{
	nl_need_proc();
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	/* An earlier case's namespace may still be on its way out: start
	 * from a count that has held for a second. */
	long before = netns_objects();
	for (int i = 0, same = 0; i < 100 && same < 10; i++) {
		usleep(100000);
		long now = netns_objects();
		same = now == before ? same + 1 : 0;
		before = now;
	}
	CHECK(before >= 0);
	for (int i = 0; i < 20; i++) {
		pid_t child = fork();
		if (child == 0)
			_exit(unshare(CLONE_NEWNET) == 0 && nl_kernel_sockets(NETLINK_ROUTE) == 1 ? 0 : 1);
		int status;
		CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	/* Teardown runs on the namespace work queue: a limit for a hang only. */
	long after = -1;
	for (int i = 0; i < 1200 && (after = netns_objects()) != before; i++)
		usleep(50000);
	if (after != before)
		say("utest: netns_children_leave_nothing: %ld namespace records before, %ld after\n", before, after);
	CHECK(after == before);
	if (mounted == 1)
		umount("/sys");
}

/* A namespace of one's own has a loopback named "lo" like the initial
 * one's: busybox's ip (set-link and address messages), ifconfig (the
 * interface ioctls) and ping in it reach its own device, which gets
 * 127.0.0.1/8 when up; the initial lo keeps its flags and address. */
#define NETNS_LO_SCRIPT                                                                                  \
	"B=/bb/busybox; step() { out=$(eval \"$1\" 2>&1) || { echo \"failed: $1: $out\"; exit 1; }; }; "   \
	"step '$B ip link set lo up'; step '$B ip -o link show lo | $B grep LOOPBACK,UP'; "              \
	"step '$B ip -o addr show lo | $B grep 127.0.0.1/8'; step '$B ip addr add 10.8.8.8/24 dev lo'; "    \
	"step '$B ip -o addr show lo | $B grep 10.8.8.8/24'; "                                             \
	"step '$B ping -c 1 -W 3 127.0.0.1'; step '$B ifconfig lo 10.9.9.9 up'; "                          \
	"step '$B ip -o addr show lo | $B grep 10.9.9.9/8'; step '$B grep \" lo:\" /proc/net/dev'; echo child-ok"

static void case_netns_child_changes_initial_lo(void)
{
	nl_need_proc();
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short flags_before = ifr.ifr_flags;
	int addr_before = ifreq_call(fd, SIOCGIFADDR, &ifr, "lo");
	struct sockaddr_in sin_before;
	memcpy(&sin_before, &ifr.ifr_addr, sizeof(sin_before));

	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		if (unshare(CLONE_NEWNET) != 0)
			_exit(2);
		/* The new namespace's lo starts down and without an address. */
		int own = socket(AF_INET, SOCK_DGRAM, 0);
		struct ifreq r;
		if (own < 0 || ifreq_call(own, SIOCGIFFLAGS, &r, "lo") != 0 || (r.ifr_flags & IFF_UP) ||
		    ifreq_call(own, SIOCGIFADDR, &r, "lo") != -EADDRNOTAVAIL)
			_exit(3);
		char *const argv[] = {"sh", "-c", NETNS_LO_SCRIPT, NULL};
		char *const envp[] = {"PATH=/bb", NULL};
		static char out[1024];
		pid_t pid;
		int status = run_captured_with("/bb/busybox", argv, envp, out, sizeof(out), &pid);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || strcmp(out, "child-ok\n") != 0) {
			say("utest: netns_child_changes_initial_lo: status %#x, output \"%s\"\n", status, out);
			_exit(4);
		}
		_exit(0);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: netns_child_changes_initial_lo: child status %#x\n", status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0 && ifr.ifr_flags == flags_before);
	CHECK(ifreq_call(fd, SIOCGIFADDR, &ifr, "lo") == addr_before);
	if (addr_before == 0)
		CHECK(memcmp(&ifr.ifr_addr, &sin_before, sizeof(sin_before)) == 0);
	close(fd);
}

/* /proc/net/protocols: the header, the local and netlink protocols of the
 * start-up registrations, and no such file in another namespace. */
static void case_net_protocols_file(void)
{
	nl_need_proc();
	FILE *f = fopen("/proc/net/protocols", "r");
	CHECK(f != NULL);
	char line[256];
	CHECK(fgets(line, sizeof(line), f) &&
	      strcmp(line, "protocol  size sockets  memory press maxhdr  slab module     cl co di ac io in de sh ss gs se "
			   "re sp bi br ha uh gp em\n") == 0);
	/* Newest first: the local family registers after netlink. */
	int row = 0, unix_row = 0, netlink_row = 0;
	while (fgets(line, sizeof(line), f)) {
		char name[16], press[8], slab[8], module[16];
		unsigned size, maxhdr;
		int sockets, memory;
		row++;
		CHECK(sscanf(line, "%15s %u %d %d %7s %u %7s %15s", name, &size, &sockets, &memory, press, &maxhdr, slab,
			     module) == 8);
		CHECK(strlen(line) == 60 + 19 * 3 + 1);
		/* No operations, counters or pressure flag of its own; its own cache. */
		if (strcmp(name, "UNIX") == 0) {
			unix_row = row;
			CHECK(sockets == -1 && memory == -1 && strcmp(press, "NI") == 0 && strcmp(slab, "yes") == 0 &&
			      strcmp(module, "kernel") == 0 &&
			      strcmp(line + 60, "  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n  n\n") == 0);
		}
		if (strcmp(name, "NETLINK") == 0)
			netlink_row = row;
	}
	fclose(f);
	CHECK(unix_row && netlink_row > unix_row);
	pid_t child = fork();
	if (child == 0)
		_exit(unshare(CLONE_NEWNET) == 0 && access("/proc/net/protocols", F_OK) != 0 && errno == ENOENT ? 0 : 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_netlink_ports(void)
{
	nl_need_proc();
	int a = nl_socket(NETLINK_ROUTE, 54321, 0);
	CHECK(a >= 0);
	CHECK(nl_socket(NETLINK_ROUTE, 54321, 0) == -1 && errno == EADDRINUSE);
	pid_t child = fork();
	if (child == 0)
		_exit(unshare(CLONE_NEWNET) == 0 && nl_socket(NETLINK_ROUTE, 54321, 0) >= 0 ? 0 : 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Automatic ids: the process id, then counting down from -4097. */
	int b = nl_socket(NETLINK_ROUTE, 0, 0), c = nl_socket(NETLINK_ROUTE, 0, 0), d = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(b >= 0 && c >= 0 && d >= 0);
	CHECK(nl_port(b) == (unsigned)getpid());
	CHECK((int)nl_port(c) <= -4097 && nl_port(d) == nl_port(c) - 1);

	struct netlink_address to = {AF_NETLINK, 0, 99999, 0};
	char byte = 0;
	CHECK(sendto(b, &byte, 1, 0, (struct sockaddr *)&to, sizeof(to)) == -1 && errno == ECONNREFUSED);
	/* Protocols have at least 32 groups; the uevent one no more. */
	int ue = nl_socket(NETLINK_KOBJECT_UEVENT, 0, 0), group = 40;
	CHECK(ue >= 0 && setsockopt(ue, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) == -1 &&
	      errno == EINVAL);
	close(ue);
	group = RTNLGRP_LINK;
	CHECK(setsockopt(b, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) == 0);
	struct netlink_address got;
	socklen_t len = sizeof(got);
	CHECK(getsockname(b, (struct sockaddr *)&got, &len) == 0 && got.groups == 1);

	/* A user sender filling a user receiver gets -EAGAIN without marking
	 * an overrun, so the receiver reads data, not an error. */
	to.port_id = nl_port(c);
	static char big[8000];
	int sent = 0, again = 0;
	for (int i = 0; i < 200 && !again; i++) {
		if (sendto(b, big, sizeof(big), MSG_DONTWAIT, (struct sockaddr *)&to, sizeof(to)) == sizeof(big))
			sent++;
		else
			again = errno == EAGAIN;
	}
	CHECK(again && sent > 0);
	CHECK(recv(c, big, sizeof(big), MSG_DONTWAIT) == sizeof(big));
	struct netlink_address from;
	socklen_t flen = sizeof(from);
	CHECK(recvfrom(c, big, sizeof(big), MSG_DONTWAIT, (struct sockaddr *)&from, &flen) == sizeof(big) &&
	      flen == sizeof(from) && from.port_id == nl_port(b));

	/* A receiver that asks for credentials gets the sender's. */
	int on = 1;
	CHECK(setsockopt(a, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0);
	struct netlink_address to_a = {AF_NETLINK, 0, 54321, 0};
	CHECK(sendto(b, "c", 1, 0, (struct sockaddr *)&to_a, sizeof(to_a)) == 1);
	char cbuf[CMSG_SPACE(sizeof(struct ucred))], one;
	struct iovec iov = {&one, 1};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf)};
	CHECK(recvmsg(a, &mh, MSG_DONTWAIT) == 1);
	struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
	CHECK(cm && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS);
	struct ucred uc;
	if (cm)
		memcpy(&uc, CMSG_DATA(cm), sizeof(uc));
	CHECK(cm && uc.pid == getpid() && uc.uid == getuid());

	/* Enough ports to grow the port hash several times: each is still found. */
	int many[48];
	for (int i = 0; i < 48; i++)
		CHECK((many[i] = nl_socket(NETLINK_ROUTE, 70000 + i, 0)) >= 0);
	for (int i = 0; i < 48; i++) {
		struct netlink_address dst = {AF_NETLINK, 0, 70000 + i, 0};
		char got = 0;
		byte = (char)i;
		CHECK(sendto(b, &byte, 1, 0, (struct sockaddr *)&dst, sizeof(dst)) == 1);
		CHECK(recv(many[i], &got, 1, MSG_DONTWAIT) == 1 && got == (char)i);
	}
	for (int i = 0; i < 48; i++)
		close(many[i]);

	/* Types past the routing table are refused; control types never reach it. */
	CHECK(nl_request(b, 76, NLM_F_ACK, 1, 20) == 0 && nl_answer(b, 1) == -EOPNOTSUPP);
	CHECK(nl_request(b, NLMSG_NOOP, NLM_F_ACK, 2, 20) == 0 && nl_answer(b, 2) == 0);
	close(a);
	close(b);
	close(c);
	close(d);
}

static void case_netlink_routing(void)
{
	int s = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(s >= 0);
	/* An address dump with nothing registered is a done message of 0. */
	CHECK(nl_request(s, RTM_GETADDR, NLM_F_DUMP, 3, 20) == 0 && nl_answer(s, 3) == 1);
	/* A new-link one byte short of its header. */
	CHECK(nl_request(s, RTM_NEWLINK, NLM_F_ACK, 4, 31) == 0 && nl_answer(s, 4) == -EINVAL);
	CHECK(nl_request(s, 80, 0, 5, 20) == 0 && nl_answer(s, 5) == -EOPNOTSUPP);
	/* A second dump on a socket whose first is still running. */
	CHECK(nl_request(s, RTM_GETLINK, NLM_F_DUMP, 6, 20) == 0);
	CHECK(nl_request(s, RTM_GETLINK, NLM_F_DUMP, 7, 20) == 0);
	CHECK(nl_answer(s, 7) == -EBUSY);
	CHECK(nl_answer(s, 6) == 1);
	close(s);

	pid_t child = fork();
	if (child == 0) {
		int ok = setgid(65534) == 0 && setuid(65534) == 0;
		int u = ok ? nl_socket(NETLINK_ROUTE, 0, 0) : -1;
		ok = ok && u >= 0 && nl_request(u, RTM_SETLINK, NLM_F_ACK, 8, 32) == 0 && nl_answer(u, 8) == -EPERM &&
		     nl_request(u, RTM_GETLINK, NLM_F_DUMP, 9, 20) == 0 && nl_answer(u, 9) == 1;
		_exit(ok ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The cache information of a route-get answer for 127.0.0.1: 0, or a
 * negative step that failed. */
static int route_get_cacheinfo(int s, unsigned int seq, struct rta_cacheinfo *ci)
{
	struct {
		struct netlink_message h;
		struct rtmsg_record r;
		struct netlink_attribute a;
		unsigned int dst;
	} q;
	memset(&q, 0, sizeof(q));
	q.h = (struct netlink_message){sizeof(q), RTM_GETROUTE, NLM_F_REQUEST, seq, 0};
	q.r.rtm_family = AF_INET;
	q.a = (struct netlink_attribute){NLA_HDRLEN + 4, 1 /* destination */};
	q.dst = htonl(0x7f000001);
	if (send(s, &q, sizeof(q), 0) != (ssize_t)sizeof(q))
		return -1;
	static unsigned char buf[4096];
	ssize_t n = -1;
	for (int i = 0; i < 100 && n < 0; i++) {
		n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < 0)
			usleep(10000);
	}
	struct netlink_message *h = (struct netlink_message *)buf;
	const unsigned int first = NLMSG_ALIGN(sizeof(*h) + sizeof(struct rtmsg_record));
	if (n < (ssize_t)first || h->type != RTM_NEWROUTE || h->sequence != seq || h->length > (unsigned)n)
		return -2;
	int found = 0;
	for (unsigned int off = first; off + NLA_HDRLEN <= h->length;) {
		struct netlink_attribute *a = (struct netlink_attribute *)(buf + off);
		if (a->length < NLA_HDRLEN || off + a->length > h->length)
			return -3;
		if (a->type == RTA_CACHEINFO) {
			if (a->length != NLA_HDRLEN + sizeof(*ci))
				return -4;
			memcpy(ci, (char *)a + NLA_HDRLEN, sizeof(*ci));
			found = 1;
		}
		off += NLA_ALIGN(a->length);
	}
	return found ? 0 : -5;
}

/* A route-get answer carries the cache entry's information: a live entry
 * with no error or expiry, used just now, whose uses a second look-up of
 * the same destination counts. */
static void case_route_get_cache_info(void)
{
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short was = ifr.ifr_flags;
	ifr.ifr_flags = was | IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
	int s = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(s >= 0);
	struct rta_cacheinfo one, two;
	CHECK(route_get_cacheinfo(s, 1, &one) == 0);
	CHECK(route_get_cacheinfo(s, 2, &two) == 0);
	CHECK(one.rta_clntref >= 1 && two.rta_clntref >= 1);
	CHECK(one.rta_error == 0 && one.rta_expires == 0);
	CHECK(two.rta_lastuse < 100); /* clock ticks: under a second */
	CHECK(two.rta_used > one.rta_used);
	close(s);
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	ifr.ifr_flags = was;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
	close(ctl);
}

/* A link request: the fixed header, then attributes added by nl_link_attr. */
struct nl_link_req {
	struct netlink_message h;
	struct nl_ifinfo ifi;
	unsigned char attrs[256];
};

static void nl_link_start(struct nl_link_req *r, int type, int flags, unsigned int seq, int index)
{
	memset(r, 0, sizeof(*r));
	r->h = (struct netlink_message){sizeof(r->h) + sizeof(r->ifi), (unsigned short)type,
					(unsigned short)(NLM_F_REQUEST | NLM_F_ACK | flags), seq, 0};
	r->ifi.index = index;
}

static void nl_link_attr(struct nl_link_req *r, int type, const void *data, unsigned int len)
{
	struct netlink_attribute *a = (struct netlink_attribute *)((char *)r + NLMSG_ALIGN(r->h.length));
	a->length = (unsigned short)(NLA_HDRLEN + len);
	a->type = (unsigned short)type;
	memcpy((char *)a + NLA_HDRLEN, data, len);
	r->h.length = NLMSG_ALIGN(r->h.length) + NLA_ALIGN(a->length);
}

static void nl_link_u32(struct nl_link_req *r, int type, unsigned int v) { nl_link_attr(r, type, &v, 4); }

/* The request's answer: 0 or the negated error. */
static int nl_link_send(int s, struct nl_link_req *r)
{
	if (send(s, r, r->h.length, 0) != (ssize_t)r->h.length)
		return -1000;
	for (int i = 0; i < 100; i++) {
		int a = nl_answer(s, r->h.sequence);
		if (a != -1000)
			return a;
		usleep(10000);
	}
	return -1000;
}

static int dev_index(const char *name)
{
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	int index = ifreq_call(ctl, SIOCGIFINDEX, &ifr, name) == 0 ? ifr.ifr_ifindex : -1;
	close(ctl);
	return index;
}

/* Whether the namespace of VRF vrf lists name in its /proc/net/dev. */
static int vrf_lists(unsigned int vrf, const char *name)
{
	pid_t pid = fork();
	if (pid == 0) {
		int v = (int)vrf, t = socket(AF_UNIX, SOCK_DGRAM, 0);
		char buf[4096], want[24];
		if (t < 0 || setsockopt(t, SOL_SOCKET, SO_TASK_VRF, &v, sizeof(v)))
			_exit(2);
		int n = read_small("/proc/self/net/dev", buf, sizeof(buf));
		snprintf(want, sizeof(want), " %s:", name);
		_exit(n > 0 && strstr(buf, want) ? 0 : 1);
	}
	int status;
	return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) == 0 : -1;
}

/* Routing netlink's set-link, new-link and delete-link: refusals, a change
 * found by name, VRF moves by attribute 20 (name and index kept) and a move
 * by attribute 19 into a child's namespace, from which the device comes
 * back to the initial one when the child ends. */
static void case_netlink_set_link(void)
{
	nl_need_proc();
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	int s = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(s >= 0);
	struct nl_link_req r;
	int kemb = dev_index("kemb");
	CHECK(kemb > 0);
	CHECK(vrf_lists(8, "kemb") == 1 && vrf_lists(0, "kemb") == 0);
	/* Each namespace has its own loopback, named after its VRF. */
	CHECK(vrf_lists(4, "lo4") == 1 && vrf_lists(4, "lo") == 0 && vrf_lists(8, "lo8") == 1);
	static const unsigned char two[2] = {2, 0}, mac[6] = {0x02, 0, 0, 0, 0, 0x42};
	static const struct {
		const char *what;
		int type, flags, index;
		const char *name;
		int attr;
		const void *data;
		unsigned int len;
		int err;
	} rows[] = {
	    {"no index, no name", RTM_SETLINK, 0, 0, NULL, 0, NULL, 0, -EINVAL},
	    {"unknown index", RTM_SETLINK, 0, 99999, NULL, 0, NULL, 0, -ENODEV},
	    {"short address", RTM_SETLINK, 0, 0, "kemb", IFLA_ADDRESS, two, 2, -EINVAL},
	    {"address without the operation", RTM_SETLINK, 0, 0, "kemb", IFLA_ADDRESS, mac, 6, -EOPNOTSUPP},
	    {"a VRF no namespace carries", RTM_SETLINK, 0, 0, "kemb", IFLA_VRF, "\3\0\0\0", 4, -EINVAL},
	    {"a process that does not exist", RTM_SETLINK, 0, 0, "kemb", 19, "\xff\xff\xff\x7f", 4, -ESRCH},
	    {"a loopback stays in its namespace", RTM_SETLINK, 0, 1, NULL, IFLA_VRF, "\2\0\0\0", 4, -EINVAL},
	    {"new-link, exclusive, existing", RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0, "lo", 0, NULL, 0, -EEXIST},
	    {"new-link, replace, existing", RTM_NEWLINK, NLM_F_REPLACE, 0, "lo", 0, NULL, 0, -EOPNOTSUPP},
	    {"new-link without create", RTM_NEWLINK, 0, 0, "nosuch0", 0, NULL, 0, -ENODEV},
	    {"new-link, no kind", RTM_NEWLINK, NLM_F_CREATE, 0, "nosuch0", 0, NULL, 0, -EOPNOTSUPP},
	    {"delete-link, no index, no name", RTM_DELLINK, 0, 0, NULL, 0, NULL, 0, -EINVAL},
	    {"delete-link of a device of no kind", RTM_DELLINK, 0, 1, NULL, 0, NULL, 0, -EOPNOTSUPP},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		nl_link_start(&r, rows[i].type, rows[i].flags, 100 + i, rows[i].index);
		if (rows[i].name)
			nl_link_attr(&r, IFLA_IFNAME, rows[i].name, strlen(rows[i].name) + 1);
		if (rows[i].attr)
			nl_link_attr(&r, rows[i].attr, rows[i].data, rows[i].len);
		int got = nl_link_send(s, &r);
		if (got != rows[i].err)
			say("utest: %s: %d, not %d\n", rows[i].what, got, rows[i].err);
		CHECK(got == rows[i].err);
	}
	CHECK(vrf_lists(8, "kemb") == 1 && dev_index("kemb") == kemb);

	/* An unknown kind asks for its module first. */
	nl_link_start(&r, RTM_NEWLINK, NLM_F_CREATE, 200, 0);
	unsigned char info[16] = {0};
	struct netlink_attribute *kind = (struct netlink_attribute *)info;
	kind->length = NLA_HDRLEN + 8;
	kind->type = 1;
	memcpy(info + NLA_HDRLEN, "nokind0", 8);
	nl_link_attr(&r, 18, info, NLA_ALIGN(kind->length));
	CHECK(nl_link_send(s, &r) == -EOPNOTSUPP);

	/* Found by name with no index: changed, never renamed. */
	nl_link_start(&r, RTM_SETLINK, 0, 201, 0);
	nl_link_attr(&r, IFLA_IFNAME, "lo", 3);
	nl_link_u32(&r, IFLA_TXQLEN, 7);
	nl_link_u32(&r, IFLA_MTU, 1500);
	CHECK(nl_link_send(s, &r) == 0);
	char text[64];
	CHECK(read_small("/sys/class/net/lo/tx_queue_len", text, sizeof(text)) > 0 && strcmp(text, "7\n") == 0);
	CHECK(read_small("/sys/class/net/lo/mtu", text, sizeof(text)) > 0 && strcmp(text, "1500\n") == 0);
	nl_link_start(&r, RTM_SETLINK, 0, 202, 1);
	nl_link_u32(&r, IFLA_TXQLEN, 0);
	nl_link_u32(&r, IFLA_MTU, 16436);
	CHECK(nl_link_send(s, &r) == 0);

	/* Attribute 20: into VRF 2 and back to 8, name and index kept. */
	nl_link_start(&r, RTM_SETLINK, 0, 203, kemb);
	nl_link_u32(&r, IFLA_VRF, 2);
	CHECK(nl_link_send(s, &r) == 0);
	CHECK(vrf_lists(2, "kemb") == 1 && vrf_lists(8, "kemb") == 0 && dev_index("kemb") == kemb);
	nl_link_start(&r, RTM_SETLINK, 0, 204, kemb);
	nl_link_u32(&r, IFLA_VRF, 8);
	CHECK(nl_link_send(s, &r) == 0);
	CHECK(vrf_lists(8, "kemb") == 1 && vrf_lists(2, "kemb") == 0);

	/* Attribute 19: into a child's own namespace, which sees it; when the
	 * child ends the device lands in the initial namespace. */
	int go[2], ready[2];
	CHECK(pipe(go) == 0 && pipe(ready) == 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
		(void)write(ready[1], &c, 1);
		if (read(go[0], &c, 1) != 1)
			_exit(3);
		char buf[4096];
		int n = read_small("/proc/self/net/dev", buf, sizeof(buf));
		_exit(n > 0 && strstr(buf, " kemb:") && strstr(buf, " lo:") ? 0 : 1);
	}
	char c = 0;
	CHECK(read(ready[0], &c, 1) == 1 && c == 'y');
	nl_link_start(&r, RTM_SETLINK, 0, 205, kemb);
	nl_link_u32(&r, 19, (unsigned int)child);
	CHECK(nl_link_send(s, &r) == 0);
	CHECK(vrf_lists(8, "kemb") == 0);
	CHECK(write(go[1], "g", 1) == 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	int back = 0;
	for (int i = 0; i < 750 && !back; i++) {
		back = vrf_lists(0, "kemb") == 1;
		if (!back)
			usleep(20000);
	}
	CHECK(back);
	struct stat st;
	CHECK(stat("/sys/class/net/kemb", &st) == 0);
	nl_link_start(&r, RTM_SETLINK, 0, 206, dev_index("kemb"));
	nl_link_u32(&r, IFLA_VRF, 8);
	CHECK(nl_link_send(s, &r) == 0);
	CHECK(vrf_lists(8, "kemb") == 1 && vrf_lists(0, "kemb") == 0);
	close(go[0]), close(go[1]), close(ready[0]), close(ready[1]);
	close(s);
	CHECK(!mounted || umount("/sys") == 0);
}

/* One line of /proc/net/packet, found by the socket's inode. */
struct packet_row {
	int refs, type, ifindex, running;
	unsigned int proto, rmem, uid;
	int order; /* its place in the file, from 0 */
};

/* The rows of the reader's namespace: -1 without the header, else how
 * many; the row of inode ino in *row when it is there. */
static int packet_rows(unsigned long ino, struct packet_row *row)
{
	FILE *f = fopen("/proc/net/packet", "r");
	if (!f)
		return -1;
	char line[256];
	int n = -1;
	if (row)
		row->order = -1;
	if (fgets(line, sizeof(line), f) && strcmp(line, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n") == 0) {
		n = 0;
		while (fgets(line, sizeof(line), f)) {
			char sk[32];
			struct packet_row r;
			unsigned long inode;
			if (sscanf(line, "%31s %d %d %x %d %d %u %u %lu", sk, &r.refs, &r.type, &r.proto, &r.ifindex,
				   &r.running, &r.rmem, &r.uid, &inode) != 9) {
				n = -1;
				break;
			}
			r.order = n++;
			if (row && inode == ino)
				*row = r;
		}
	}
	fclose(f);
	return n;
}

static unsigned long inode_of(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

/* /proc/net/packet: each socket of the namespace newest first with its
 * type, protocol, device, tap state, queued memory, owner and inode; a
 * child namespace lists only its own. */
static void case_packet_proc(void)
{
	nl_need_proc();
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	short was = ifr.ifr_flags;
	ifr.ifr_flags = was & ~IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);

	int any = socket(17, SOCK_RAW, htons(0x88b5));
	int idle = socket(17, SOCK_DGRAM, 0);
	int on_lo = socket(17, SOCK_RAW, 0);
	CHECK(any >= 0 && idle >= 0 && on_lo >= 0);
	/* Bound while lo is down: no tap until lo comes up. */
	struct link_addr bind_to = {.family = 17, .protocol = htons(0x88b6), .ifindex = 1};
	CHECK(bind(on_lo, (struct sockaddr *)&bind_to, sizeof(bind_to)) == 0);
	int err = 0;
	socklen_t err_len = sizeof(err);
	CHECK(getsockopt(on_lo, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == ENETDOWN);
	struct packet_row r;
	CHECK(packet_rows(inode_of(on_lo), &r) >= 3);
	CHECK(r.order == 0 && r.type == 3 && r.proto == 0x88b6 && r.ifindex == 1 && r.running == 0);
	CHECK(packet_rows(inode_of(idle), &r) >= 3);
	CHECK(r.order == 1 && r.type == 2 && r.proto == 0 && r.ifindex == 0 && r.running == 0 && r.uid == 0);
	CHECK(packet_rows(inode_of(any), &r) >= 3);
	CHECK(r.order == 2 && r.type == 3 && r.proto == 0x88b5 && r.ifindex == 0 && r.running == 1 && r.rmem == 0);
	/* The list and the tap each hold the socket. */
	CHECK(r.refs >= 3);

	ifr.ifr_flags = was | IFF_UP;
	CHECK(ifreq_call(ctl, SIOCSIFFLAGS, &ifr, "lo") == 0);
	CHECK(packet_rows(inode_of(on_lo), &r) >= 3 && r.running == 1);
	unsigned char frame[60] = {0};
	frame[12] = 0x88;
	frame[13] = 0xb5;
	struct link_addr to = {.family = 17, .protocol = htons(0x88b5), .ifindex = 1, .halen = 6};
	CHECK(sendto(on_lo, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == 60);
	struct pollfd pfd = {.fd = any, .events = POLLIN};
	CHECK(poll(&pfd, 1, 2000) == 1);
	CHECK(packet_rows(inode_of(any), &r) >= 3 && r.rmem > 0);
	unsigned char got[64];
	CHECK(recv(any, got, sizeof(got), 0) == 60);
	CHECK(packet_rows(inode_of(any), &r) >= 3 && r.rmem == 0);

	int to_child[2], from_child[2];
	CHECK(pipe(to_child) == 0 && pipe(from_child) == 0);
	pid_t child = fork();
	if (child == 0) {
		struct packet_row cr;
		int ok = unshare(CLONE_NEWNET) == 0 && packet_rows(0, NULL) == 0;
		int own = ok ? socket(17, SOCK_RAW, htons(0x88b5)) : -1;
		unsigned long ino = own >= 0 ? inode_of(own) : 0;
		ok = ok && own >= 0 && packet_rows(ino, &cr) == 1 && cr.order == 0 && cr.running == 1;
		if (write(from_child[1], &ino, sizeof(ino)) != sizeof(ino))
			ok = 0;
		char go;
		if (read(to_child[0], &go, 1) != 1)
			ok = 0;
		_exit(ok ? 0 : 1);
	}
	unsigned long child_ino = 0;
	CHECK(read(from_child[0], &child_ino, sizeof(child_ino)) == sizeof(child_ino) && child_ino);
	CHECK(packet_rows(child_ino, &r) >= 3 && r.order == -1);
	CHECK(write(to_child[1], "x", 1) == 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(to_child[0]);
	close(to_child[1]);
	close(from_child[0]);
	close(from_child[1]);

	unsigned long gone = inode_of(any);
	int before = packet_rows(0, NULL);
	close(any);
	CHECK(packet_rows(gone, &r) == before - 1 && r.order == -1);
	close(idle);
	close(on_lo);
	ifr.ifr_flags = was;
	CHECK(ifreq_call(ctl, SIOCSIFFLAGS, &ifr, "lo") == 0);
	close(ctl);
}

/* A controller request for the family named name, or of command cmd to
 * family type; flags beyond the request flag as given. */
static int genl_request(int s, int type, int cmd, int flags, unsigned int seq, const char *name)
{
	unsigned char buf[64] = {0};
	struct netlink_message *h = (struct netlink_message *)buf;
	struct genl_header *g = (struct genl_header *)(h + 1);
	unsigned int len = sizeof(*h) + sizeof(*g);
	g->cmd = (unsigned char)cmd;
	g->version = 1;
	if (name) {
		struct netlink_attribute *a = (struct netlink_attribute *)(buf + len);
		a->type = CTRL_ATTR_FAMILY_NAME;
		a->length = (unsigned short)(sizeof(*a) + strlen(name) + 1);
		memcpy(a + 1, name, strlen(name) + 1);
		len += NLA_ALIGN(a->length);
	}
	*h = (struct netlink_message){len, (unsigned short)type, (unsigned short)(NLM_F_REQUEST | flags), seq, 0};
	return send(s, buf, len, 0) == (ssize_t)len ? 0 : -1;
}

/* The attribute of type in the stream, or none. */
static struct netlink_attribute *genl_attr(void *head, int len, int type)
{
	for (struct netlink_attribute *a = head; len >= 4 && a->length >= 4 && a->length <= len;) {
		if ((a->type & NLA_TYPE_MASK) == type)
			return a;
		len -= NLA_ALIGN(a->length);
		a = (struct netlink_attribute *)((char *)a + NLA_ALIGN(a->length));
	}
	return NULL;
}

static unsigned int genl_u32(struct netlink_attribute *a)
{
	unsigned int v = 0;
	if (a && a->length >= 6)
		memcpy(&v, a + 1, a->length >= 8 ? 4 : 2);
	return v;
}

/* A 60-byte frame sent on lo through one packet socket and read back
 * from another bound to its protocol. */
static void case_bench_packet(void)
{
	enum { RUNS = 201 };
	static unsigned long long samples[RUNS];
	int ctl = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	CHECK(ifreq_call(ctl, SIOCGIFFLAGS, &ifr, "lo") == 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0);
	int rx = socket(17, SOCK_RAW, htons(0x88b5));
	int tx = socket(17, SOCK_RAW, 0);
	CHECK(rx >= 0 && tx >= 0);
	struct link_addr bind_to = {.family = 17, .protocol = htons(0x88b5), .ifindex = 1};
	CHECK(bind(rx, (struct sockaddr *)&bind_to, sizeof(bind_to)) == 0);
	unsigned char frame[60] = {0}, got[64];
	frame[12] = 0x88;
	frame[13] = 0xb5;
	struct link_addr to = {.family = 17, .protocol = htons(0x88b5), .ifindex = 1, .halen = 6};
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		CHECK(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)) == 60);
		CHECK(recv(rx, got, sizeof(got), 0) == 60);
		samples[i] = tsc() - t0;
	}
	bench_report("60-byte frame out and back on lo", samples, RUNS);
	close(rx);
	close(tx);
	close(ctl);
}

/* Socket figures: a one-byte round trip between two processes over a
 * local stream pair and a datagram pair, a 64 KiB stream transfer, and
 * one "nlctrl" request answered. */
static void case_bench_sockets(void)
{
	enum { RUNS = 201, CHUNK = 64 * 1024 };
	static unsigned long long samples[RUNS];
	static char big[CHUNK];
	const int types[] = {SOCK_STREAM, SOCK_DGRAM};
	const char *names[] = {"local stream round trip", "local datagram round trip"};
	for (int t = 0; t < 2; t++) {
		int sv[2];
		CHECK(socketpair(AF_UNIX, types[t], 0, sv) == 0);
		pid_t echo = fork();
		CHECK(echo >= 0);
		if (echo == 0) {
			char c;
			close(sv[0]);
			while (read(sv[1], &c, 1) == 1 && write(sv[1], &c, 1) == 1)
				;
			_exit(0);
		}
		close(sv[1]);
		for (int i = 0; i < RUNS; i++) {
			char c = 'x';
			unsigned long long t0 = tsc();
			CHECK(write(sv[0], &c, 1) == 1 && read(sv[0], &c, 1) == 1);
			samples[i] = tsc() - t0;
		}
		/* A datagram peer never reads an end. */
		close(sv[0]);
		kill(echo, SIGKILL);
		CHECK(waitpid(echo, NULL, 0) == echo);
		bench_report(names[t], samples, RUNS);
	}

	int sv[2];
	CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	pid_t sink = fork();
	CHECK(sink >= 0);
	if (sink == 0) {
		close(sv[0]);
		/* Reads each transfer whole, then says so with one byte. */
		for (;;) {
			size_t got = 0;
			while (got < CHUNK) {
				ssize_t n = read(sv[1], big, CHUNK - got);
				if (n <= 0)
					_exit(0);
				got += (size_t)n;
			}
			if (write(sv[1], "k", 1) != 1)
				_exit(1);
		}
	}
	close(sv[1]);
	for (int i = 0; i < RUNS; i++) {
		char c;
		unsigned long long t0 = tsc();
		size_t put = 0;
		while (put < CHUNK) {
			ssize_t n = write(sv[0], big + put, CHUNK - put);
			CHECK(n > 0);
			if (n <= 0)
				break;
			put += (size_t)n;
		}
		CHECK(read(sv[0], &c, 1) == 1);
		samples[i] = tsc() - t0;
	}
	close(sv[0]);
	CHECK(waitpid(sink, NULL, 0) == sink);
	bench_report("64 KiB local stream transfer", samples, RUNS);

	int nl = nl_socket(NETLINK_GENERIC, 0, 0);
	CHECK(nl >= 0);
	static unsigned char buf[4096];
	for (int i = 0; i < RUNS; i++) {
		unsigned long long t0 = tsc();
		int sent = genl_request(nl, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, (unsigned)i + 1, "nlctrl");
		ssize_t n = recv(nl, buf, sizeof(buf), 0);
		samples[i] = tsc() - t0;
		CHECK(sent == 0 && n > 0);
	}
	close(nl);
	bench_report("nlctrl request", samples, RUNS);
}

static void case_genl_controller(void)
{
	int s = nl_socket(NETLINK_GENERIC, 0, 0);
	CHECK(s >= 0);
	CHECK(genl_request(s, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, 1, "nlctrl") == 0);
	static unsigned char buf[4096];
	ssize_t n = recv(s, buf, sizeof(buf), 0);
	struct netlink_message *h = (struct netlink_message *)buf;
	CHECK(n >= (ssize_t)(sizeof(*h) + 4) && h->type == GENL_ID_CTRL && h->sequence == 1);
	struct genl_header *g = (struct genl_header *)(h + 1);
	CHECK(g->cmd == CTRL_CMD_NEWFAMILY && g->version == 2);
	void *attrs = g + 1;
	int alen = (int)h->length - (int)(sizeof(*h) + sizeof(*g));
	struct netlink_attribute *name = genl_attr(attrs, alen, CTRL_ATTR_FAMILY_NAME);
	CHECK(name && strcmp((char *)(name + 1), "nlctrl") == 0);
	CHECK(genl_u32(genl_attr(attrs, alen, CTRL_ATTR_FAMILY_ID)) == 16);
	CHECK(genl_u32(genl_attr(attrs, alen, CTRL_ATTR_VERSION)) == 2);
	CHECK(genl_u32(genl_attr(attrs, alen, CTRL_ATTR_HDRSIZE)) == 0);
	CHECK(genl_u32(genl_attr(attrs, alen, CTRL_ATTR_MAXATTR)) == 7);
	/* One command: 3, with request and dump handlers and a policy. */
	struct netlink_attribute *ops = genl_attr(attrs, alen, CTRL_ATTR_OPS);
	CHECK(ops != NULL);
	struct netlink_attribute *op1 = ops ? genl_attr(ops + 1, ops->length - 4, 1) : NULL;
	CHECK(op1 && genl_u32(genl_attr(op1 + 1, op1->length - 4, CTRL_ATTR_OP_ID)) == 3 &&
	      genl_u32(genl_attr(op1 + 1, op1->length - 4, CTRL_ATTR_OP_FLAGS)) == 0xe);
	CHECK(ops && !genl_attr(ops + 1, ops->length - 4, 2));
	struct netlink_attribute *grps = genl_attr(attrs, alen, CTRL_ATTR_MCAST_GROUPS);
	struct netlink_attribute *grp1 = grps ? genl_attr(grps + 1, grps->length - 4, 1) : NULL;
	struct netlink_attribute *gname = grp1 ? genl_attr(grp1 + 1, grp1->length - 4, CTRL_ATTR_MCAST_GRP_NAME) : NULL;
	CHECK(gname && strcmp((char *)(gname + 1), "notify") == 0 &&
	      genl_u32(genl_attr(grp1 + 1, grp1->length - 4, CTRL_ATTR_MCAST_GRP_ID)) == 16);

	/* No such family, no such command. */
	CHECK(genl_request(s, 999, 1, NLM_F_ACK, 2, NULL) == 0 && nl_answer(s, 2) == -ENOENT);
	CHECK(genl_request(s, GENL_ID_CTRL, 99, 0, 3, NULL) == 0 && nl_answer(s, 3) == -EOPNOTSUPP);
	CHECK(genl_request(s, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, 4, "nosuch") == 0 && nl_answer(s, 4) == -ENOENT);
	/* A second dump before the first was read. */
	CHECK(genl_request(s, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_DUMP, 5, NULL) == 0);
	CHECK(genl_request(s, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_DUMP, 6, NULL) == 0);
	CHECK(nl_answer(s, 6) == -EBUSY);
	CHECK(nl_answer(s, 5) == 1);
	close(s);
}

/* Process events on the connector (protocol 11, group 1). */
static int cn_send_op(int s, unsigned int op, unsigned int seq, unsigned int ack)
{
	struct {
		struct netlink_message h;
		struct cn_msg m;
		unsigned int op;
	} req;
	memset(&req, 0, sizeof(req));
	req.h = (struct netlink_message){sizeof(req), NLMSG_DONE, 0, seq, 0};
	req.m.id = (struct cb_id){CN_IDX_PROC, CN_VAL_PROC};
	req.m.seq = seq;
	req.m.ack = ack;
	req.m.len = sizeof(op);
	req.op = op;
	return send(s, &req, sizeof(req), 0) == (ssize_t)sizeof(req) ? 0 : -1;
}

/* The next process event, 0 when one arrived within the wait. */
static int cn_next_event(int s, struct cn_msg *m, struct proc_event *ev, int wait_ms)
{
	struct pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, wait_ms) != 1)
		return -1;
	unsigned char buf[256];
	ssize_t n = recv(s, buf, sizeof(buf), 0);
	struct netlink_message *h = (struct netlink_message *)buf;
	if (n < (ssize_t)(sizeof(*h) + sizeof(*m) + sizeof(*ev)) || h->type != NLMSG_DONE ||
	    h->length != NLMSG_ALIGN(sizeof(*h) + sizeof(*m) + sizeof(*ev)))
		return -1;
	memcpy(m, h + 1, sizeof(*m));
	memcpy(ev, (char *)(h + 1) + sizeof(*m), sizeof(*ev));
	return 0;
}

/* The next event of the given process, skipping everyone else's. */
static int cn_event_of(int s, unsigned int pid, struct proc_event *ev)
{
	struct cn_msg m;
	for (int i = 0; i < 200; i++) {
		if (cn_next_event(s, &m, ev, 2000))
			return -1;
		unsigned int who = ev->what == PROC_EVENT_FORK ? ev->event_data.fork.child_pid : ev->event_data.exec.process_pid;
		if (ev->what != PROC_EVENT_NONE && who == pid)
			return 0;
	}
	return -1;
}

static void case_cn_proc_events(void)
{
	nl_need_proc();
	int s = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR);
	struct netlink_address a = {AF_NETLINK, 0, 0, 1u << (CN_IDX_PROC - 1)};
	CHECK(s >= 0 && bind(s, (struct sockaddr *)&a, sizeof(a)) == 0);
	struct cn_msg m;
	struct proc_event ev;
	CHECK(cn_send_op(s, PROC_CN_MCAST_LISTEN, 5, 7) == 0);
	CHECK(cn_next_event(s, &m, &ev, 2000) == 0 && m.id.idx == CN_IDX_PROC && m.seq == 5 && m.ack == 8 &&
	      ev.what == PROC_EVENT_NONE && ev.cpu == 0xffffffffu && ev.event_data.ack.err == 0);
	CHECK(cn_send_op(s, 3, 6, 0) == 0);
	CHECK(cn_next_event(s, &m, &ev, 2000) == 0 && m.seq == 6 && ev.event_data.ack.err == EINVAL);

	pid_t child = fork();
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(1);
		execl("/utest/exec_tiny", "exec_tiny", (char *)NULL);
		_exit(2);
	}
	CHECK(child > 0);
	CHECK(cn_event_of(s, (unsigned)child, &ev) == 0 && ev.what == PROC_EVENT_FORK &&
	      ev.event_data.fork.parent_pid == (unsigned)getpid() && ev.event_data.fork.child_tgid == (unsigned)child);
	/* The group change comes first, then the user change. */
	CHECK(cn_event_of(s, (unsigned)child, &ev) == 0 && ev.what == PROC_EVENT_GID && ev.event_data.id.r == 65534);
	CHECK(cn_event_of(s, (unsigned)child, &ev) == 0 && ev.what == PROC_EVENT_UID &&
	      ev.event_data.id.r == 65534 && ev.event_data.id.e == 65534);
	CHECK(cn_event_of(s, (unsigned)child, &ev) == 0 && ev.what == PROC_EVENT_EXEC);
	CHECK(cn_event_of(s, (unsigned)child, &ev) == 0 && ev.what == PROC_EVENT_EXIT &&
	      ev.event_data.exit.process_tgid == (unsigned)child && ev.event_data.exit.exit_code == 42 << 8);
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 42);

	/* The last listener leaving is not acknowledged; a second leave keeps
	 * the count at 0, so the next listen is acknowledged again. */
	CHECK(cn_send_op(s, PROC_CN_MCAST_IGNORE, 7, 0) == 0);
	CHECK(cn_send_op(s, PROC_CN_MCAST_IGNORE, 8, 0) == 0);
	CHECK(cn_send_op(s, PROC_CN_MCAST_LISTEN, 9, 0) == 0);
	int acked9 = 0;
	for (int i = 0; i < 200 && !acked9; i++) {
		if (cn_next_event(s, &m, &ev, 2000))
			break;
		CHECK(!(ev.what == PROC_EVENT_NONE && (m.seq == 7 || m.seq == 8)));
		acked9 = ev.what == PROC_EVENT_NONE && m.seq == 9;
	}
	CHECK(acked9);
	CHECK(cn_send_op(s, PROC_CN_MCAST_IGNORE, 10, 0) == 0);
	close(s);

	FILE *f = fopen("/proc/net/connector", "r");
	CHECK(f != NULL);
	char line[128];
	int header = 0, proc = 0, self = 0;
	while (f && fgets(line, sizeof(line), f)) {
		header |= strcmp(line, "Name            ID\n") == 0;
		proc |= strcmp(line, "cn_proc         1:1\n") == 0;
		self |= strcmp(line, "connector       4294967295:4294967295\n") == 0;
	}
	if (f)
		fclose(f);
	CHECK(header && proc && self);
}

/* net.core, shared by all namespaces: sized from memory at start-up,
 * read-only outside the initial namespace. */
static void case_net_core_settings(void)
{
	nl_need_proc();
	static const struct {
		const char *path, *want;
	} rows[] = {
		{"/proc/sys/net/core/wmem_max", "131071\n"},	{"/proc/sys/net/core/rmem_max", "131071\n"},
		{"/proc/sys/net/core/wmem_default", "122880\n"}, {"/proc/sys/net/core/rmem_default", "122880\n"},
		{"/proc/sys/net/core/message_cost", "5\n"},	{"/proc/sys/net/core/message_burst", "10\n"},
		{"/proc/sys/net/core/netdev_budget", "300\n"},	{"/proc/sys/net/core/optmem_max", "20480\n"},
	};
	char text[64];
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		if (read_small(rows[i].path, text, sizeof(text)) < 0 || strcmp(text, rows[i].want) != 0) {
			say("utest: %s reads %s\n", rows[i].path, text);
			CHECK(0);
		}
	struct stat st;
	CHECK(stat("/proc/sys/net/core/wmem_max", &st) == 0 && (st.st_mode & 0777) == 0644);
	pid_t child = fork();
	if (child == 0) {
		int ok = unshare(CLONE_NEWNET) == 0 && stat("/proc/sys/net/core/wmem_max", &st) == 0 &&
			 (st.st_mode & 0777) == 0444 && open("/proc/sys/net/core/wmem_max", O_WRONLY) == -1 &&
			 errno == EACCES && read_small("/proc/sys/net/core/wmem_max", text, sizeof(text)) > 0 &&
			 strcmp(text, "131071\n") == 0;
		_exit(ok ? 0 : 1);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Hot-plug events on netlink protocol 15, group 1. */
static void case_uevent_socket(void)
{
	nl_need_proc();
	int mounted = mount_sys();
	CHECK(mounted >= 0);
	int s = nl_socket(NETLINK_KOBJECT_UEVENT, 0, 1);
	CHECK(s >= 0);
	struct netlink_address to = {AF_NETLINK, 0, 0, 0};
	char byte = 0;
	CHECK(sendto(s, &byte, 1, 0, (struct sockaddr *)&to, sizeof(to)) == -1 && errno == ECONNREFUSED);
	CHECK(write_small("/sys/class/mem/null/uevent", "add") == 0);
	static char buf[4096];
	ssize_t n = recv(s, buf, sizeof(buf) - 1, 0);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	/* "add@" and the object's path, then the keys. */
	const char *devpath = NULL;
	int action = 0, seqnum = 0;
	for (char *p = buf + strlen(buf) + 1; n > 0 && p < buf + n; p += strlen(p) + 1) {
		action |= strcmp(p, "ACTION=add") == 0;
		seqnum |= strncmp(p, "SEQNUM=", 7) == 0;
		if (strncmp(p, "DEVPATH=", 8) == 0)
			devpath = p + 8;
	}
	CHECK(action && seqnum && devpath && strncmp(buf, "add@", 4) == 0 && strcmp(buf + 4, devpath) == 0);
	CHECK(devpath && strlen(devpath) > 9 && strcmp(devpath + strlen(devpath) - 9, "/mem/null") == 0);

	/* A listener that falls behind reads the overrun once, then events. */
	int small = 256;
	CHECK(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) == 0);
	for (int i = 0; i < 20; i++)
		CHECK(write_small("/sys/class/mem/null/uevent", "change") == 0);
	CHECK(recv(s, buf, sizeof(buf), MSG_DONTWAIT) == -1 && errno == ENOBUFS);
	CHECK(recv(s, buf, sizeof(buf), MSG_DONTWAIT) > 0);
	while (recv(s, buf, sizeof(buf), MSG_DONTWAIT) > 0)
		;
	close(s);
	CHECK(!mounted || umount("/sys") == 0);
}

/* An IPv4 address message on interface index with prefix length plen and,
 * when local is not 0, a local address; sent as len bytes. */
static int ipv4_addr_msg(int s, int type, unsigned int seq, int index, int plen, unsigned int local, unsigned int len)
{
	unsigned char buf[64] = {0};
	struct netlink_message *h = (struct netlink_message *)buf;
	struct ifaddrmsg_record *ifa = (struct ifaddrmsg_record *)(h + 1);
	ifa->ifa_family = AF_INET;
	ifa->ifa_prefixlen = (unsigned char)plen;
	ifa->ifa_index = (unsigned int)index;
	unsigned int full = sizeof(*h) + sizeof(*ifa);
	if (local) {
		struct netlink_attribute *a = (struct netlink_attribute *)(buf + full);
		a->type = IFA_LOCAL;
		a->length = sizeof(*a) + 4;
		memcpy(a + 1, &local, 4);
		full += 8;
	}
	if (!len)
		len = full;
	*h = (struct netlink_message){len, (unsigned short)type,
				      (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL), seq, 0};
	return send(s, buf, len, 0) == (ssize_t)len ? 0 : -1;
}

/* A route (rule) message: the 12-byte header hdr, then 32-bit attributes
 * (type, value) pairs; sent as len bytes (0: the whole message). */
static int ipv4_rt_msg(int s, int type, unsigned int seq, const void *hdr, const unsigned int (*attrs)[2], int n,
		       unsigned int len)
{
	unsigned char buf[128] = {0};
	struct netlink_message *h = (struct netlink_message *)buf;
	unsigned int full = sizeof(*h) + 12;
	memcpy(h + 1, hdr, 12);
	for (int i = 0; i < n; i++) {
		struct netlink_attribute *a = (struct netlink_attribute *)(buf + full);
		a->type = (unsigned short)attrs[i][0];
		a->length = sizeof(*a) + 4;
		memcpy(a + 1, &attrs[i][1], 4);
		full += 8;
	}
	if (!len)
		len = full;
	*h = (struct netlink_message){len, (unsigned short)type,
				      (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE), seq, 0};
	return send(s, buf, len, 0) == (ssize_t)len ? 0 : -1;
}

/* A rule message whose one attribute is an interface name. */
static int ipv4_rule_name_msg(int s, unsigned int seq, const void *hdr, const char *name)
{
	unsigned char buf[128] = {0};
	struct netlink_message *h = (struct netlink_message *)buf;
	struct netlink_attribute *a = (struct netlink_attribute *)(buf + sizeof(*h) + 12);
	size_t n = strlen(name) + 1;
	memcpy(h + 1, hdr, 12);
	a->type = 3;
	a->length = (unsigned short)(sizeof(*a) + n);
	memcpy(a + 1, name, n);
	unsigned int len = (unsigned int)(sizeof(*h) + 12 + ((a->length + 3) & ~3u));
	*h = (struct netlink_message){len, RTM_NEWRULE, (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE), seq, 0};
	return send(s, buf, len, 0) == (ssize_t)len ? 0 : -1;
}

static void case_ipv4_route_messages(void)
{
	int s = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(s >= 0);
	struct rtmsg_record unicast = {AF_INET, 16, 0, 0, 254, 3, 253, 1, 0}, bad_type = unicast;
	bad_type.rtm_type = 12;
	const unsigned int dst[][2] = {{1, htonl(0x0a0c0000)}, {4, 1}}, host_bits[][2] = {{1, htonl(0x0a0c0001)}, {4, 1}};
	const unsigned int table77[][2] = {{1, htonl(0x0a0c0000)}, {16, 77}};
	/* Rules: family, lengths, TOS, table, two reserved, action, flags. */
	const unsigned char rule_hdr[12] = {AF_INET, 0, 0, 0, 0, 0, 0, 2};
	const unsigned char del_hdr[12] = {AF_INET};
	const unsigned int goto_back[][2] = {{6, 100}, {4, 50}}, pref0[][2] = {{6, 0}};
	const unsigned char rule_hdr_family99[12] = {99, 0, 0, 0, 0, 0, 0, 2};
	static const char *names[] = {"route header cut", "route type 12", "host bits", "down device",
				      "delete from a missing table", "goto backwards", "local rule",
				      "rule interface name of 16 characters", "rule of an unknown family"};
	int got[9], want[9] = {-EINVAL, -EINVAL, -EINVAL, -ENETDOWN, -ESRCH, -EINVAL, -EPERM, -ERANGE, -EAFNOSUPPORT};
	got[0] = ipv4_rt_msg(s, RTM_NEWROUTE, 200, &unicast, dst, 2, 27) ? -1001 : nl_answer(s, 200);
	got[1] = ipv4_rt_msg(s, RTM_NEWROUTE, 201, &bad_type, dst, 2, 0) ? -1001 : nl_answer(s, 201);
	got[2] = ipv4_rt_msg(s, RTM_NEWROUTE, 202, &unicast, host_bits, 2, 0) ? -1001 : nl_answer(s, 202);
	got[3] = ipv4_rt_msg(s, RTM_NEWROUTE, 203, &unicast, dst, 2, 0) ? -1001 : nl_answer(s, 203);
	got[4] = ipv4_rt_msg(s, RTM_DELROUTE, 204, &unicast, table77, 2, 0) ? -1001 : nl_answer(s, 204);
	got[5] = ipv4_rt_msg(s, RTM_NEWRULE, 205, rule_hdr, goto_back, 2, 0) ? -1001 : nl_answer(s, 205);
	got[6] = ipv4_rt_msg(s, RTM_DELRULE, 206, del_hdr, pref0, 1, 0) ? -1001 : nl_answer(s, 206);
	/* Cut to 15 it would name another interface. */
	got[7] = ipv4_rule_name_msg(s, 207, rule_hdr, "abcdefghijklmnop") ? -1001 : nl_answer(s, 207);
	got[8] = ipv4_rt_msg(s, RTM_NEWRULE, 208, rule_hdr_family99, pref0, 1, 0) ? -1001 : nl_answer(s, 208);
	for (int i = 0; i < 9; i++) {
		if (got[i] != want[i])
			printf("ipv4_route_messages: %s: %d, wanted %d\n", names[i], got[i], want[i]);
		CHECK(got[i] == want[i]);
	}
	close(s);
}

/* The forwarding-table lookup protocol: the answer is the request with
 * its result filled in. */
static int fib_lookup_answer(int s, unsigned int addr, unsigned char table, struct fib_result_nl_record *out)
{
	unsigned char buf[64] = {0};
	struct netlink_message *h = (struct netlink_message *)buf;
	struct fib_result_nl_record *r = (struct fib_result_nl_record *)(h + 1);
	r->fl_addr = addr;
	r->tb_id_in = table;
	r->err = 12345;
	*h = (struct netlink_message){sizeof(*h) + sizeof(*r), 0, NLM_F_REQUEST, 1, 0};
	if (send(s, buf, h->length, 0) != (ssize_t)h->length)
		return -1;
	memset(buf, 0, sizeof(buf));
	for (int i = 0; i < 100; i++) {
		ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
		if (n >= (ssize_t)(sizeof(*h) + sizeof(*r))) {
			*out = *r;
			return 0;
		}
		usleep(10000);
	}
	return -1;
}

static void case_ipv4_fib_lookup(void)
{
	int s = nl_socket(NETLINK_FIB_LOOKUP, 0, 0);
	CHECK(s >= 0);
	struct fib_result_nl_record r;
	/* No route in main: the lookup's "no match". */
	CHECK(fib_lookup_answer(s, htonl(0x0a630001), 0, &r) == 0 && r.err == 1 && r.tb_id == 254);
	CHECK(fib_lookup_answer(s, htonl(0x0a630001), 77, &r) == 0 && r.err == -ENOENT);
	close(s);
}

/* The route cache's flush setting: write-only (mode 0200, so reading is
 * refused before its handler), and through the sysctl call a 4-byte
 * value only (net 3, ipv4 5, route 18). */
static void case_route_flush_calls(void)
{
	mount_proc();
	int flush[] = {3, 5, 18, 1}, gc_thresh[] = {3, 5, 18, 4};
	errno = 0;
	CHECK(open("/proc/sys/net/ipv4/route/flush", O_RDONLY) == -1 && errno == EACCES);
	int fd = open("/proc/sys/net/ipv4/route/flush", O_WRONLY);
	CHECK(fd >= 0 && write(fd, "-1\n", 3) == 3);
	close(fd);
	int value = 0;
	size_t len = sizeof(value);
	errno = 0;
	CHECK(sysctl_read(flush, 4, &value, &len) == -1 && errno == EPERM);
	short half = 0;
	errno = 0;
	CHECK(sysctl_write(flush, 4, &half, sizeof(half)) == -1 && errno == EINVAL);
	errno = 0;
	CHECK(sysctl_write(flush, 4, (void *)8, sizeof(int)) == -1 && errno == EFAULT);
	value = 0;
	CHECK(sysctl_write(flush, 4, &value, sizeof(value)) == 0);
	char text[16] = "";
	fd = open("/proc/sys/net/ipv4/route/gc_thresh", O_RDONLY);
	CHECK(fd >= 0 && read(fd, text, sizeof(text) - 1) > 0);
	close(fd);
	len = sizeof(value);
	CHECK(sysctl_read(gc_thresh, 4, &value, &len) == 0 && len == sizeof(value) && value == atoi(text));
}

static void case_ipv4_addr_messages(void)
{
	int s = nl_socket(NETLINK_ROUTE, 0, 0);
	CHECK(s >= 0);
	unsigned int a1 = htonl(0x0a0b0001), a9 = htonl(0x0a0b0009);
	static const struct {
		const char *name;
		int type, index, plen;
		unsigned int local, len;
		int error;
	} rows[] = {
		{"header cut to 20 bytes", RTM_NEWADDR, 1, 24, 0, 20, -EINVAL},
		{"prefix 33", RTM_NEWADDR, 1, 33, 1, 0, -EINVAL},
		{"no local address", RTM_NEWADDR, 1, 24, 0, 0, -EINVAL},
		{"no such interface", RTM_NEWADDR, 999, 24, 1, 0, -ENODEV},
		{"new", RTM_NEWADDR, 1, 24, 1, 0, 0},
		{"new again", RTM_NEWADDR, 1, 24, 1, 0, -EEXIST},
		{"delete of an address not there", RTM_DELADDR, 1, 24, 9, 0, -EADDRNOTAVAIL},
		{"delete", RTM_DELADDR, 1, 24, 1, 0, 0},
		{"delete again", RTM_DELADDR, 1, 24, 1, 0, -EADDRNOTAVAIL},
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		unsigned int local = rows[i].local == 1 ? a1 : rows[i].local == 9 ? a9 : 0;
		int got = ipv4_addr_msg(s, rows[i].type, 100 + i, rows[i].index, rows[i].plen, local, rows[i].len) == 0
				  ? nl_answer(s, 100 + i)
				  : -1001;
		if (got != rows[i].error)
			printf("ipv4_addr_messages: %s: %d, wanted %d\n", rows[i].name, got, rows[i].error);
		CHECK(got == rows[i].error);
	}
	close(s);
}

/* PF_INET sockets: creation, binding, level-0 options, control messages,
 * raw sockets and the address and route ioctls. */

/* errno of a call as -errno, 0 on success. */
static int inet_err(long r) { return r < 0 ? -errno : 0; }

/* Runs fn as uid 65534 in a child; its exit status (0 when all held). */
static int inet_as_nobody(int (*fn)(void))
{
	pid_t child = fork();
	if (child == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		_exit(fn());
	}
	int status;
	if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static struct sockaddr_in inet_addr_of(unsigned int addr, unsigned short port)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(addr);
	sin.sin_port = htons(port);
	return sin;
}

static int inet_nobody_sockets(void)
{
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	if (raw >= 0 || errno != EPERM)
		return 1;
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	if (s < 0)
		return 2;
	struct sockaddr_in low = inet_addr_of(0, 1023), high = inet_addr_of(0, 1024);
	if (bind(s, (struct sockaddr *)&low, sizeof(low)) != -1 || errno != EACCES)
		return 3;
	if (bind(s, (struct sockaddr *)&high, sizeof(high)) != 0)
		return 4;
	/* only raw sockets take the router alert, and only root makes them */
	close(s);
	return 0;
}

static void case_inet_socket_types(void)
{
	static const struct {
		const char *name;
		int type, protocol, error;
	} rows[] = {
		{"datagram, protocol 0", SOCK_DGRAM, 0, 0},
		{"datagram, UDP", SOCK_DGRAM, IPPROTO_UDP, 0},
		{"datagram, TCP", SOCK_DGRAM, IPPROTO_TCP, -EPROTONOSUPPORT},
		{"raw, protocol 0", SOCK_RAW, 0, -EPROTONOSUPPORT},
		{"raw, ICMP", SOCK_RAW, IPPROTO_ICMP, 0},
		{"raw, 255", SOCK_RAW, IPPROTO_RAW, 0},
		{"type 5", 5, 0, -ESOCKTNOSUPPORT},
		{"stream, protocol 0", SOCK_STREAM, 0, 0},
		{"stream, TCP", SOCK_STREAM, IPPROTO_TCP, 0},
		{"stream, UDP", SOCK_STREAM, IPPROTO_UDP, -EPROTONOSUPPORT},
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int s = socket(AF_INET, rows[i].type, rows[i].protocol);
		int got = inet_err(s);
		if (got != rows[i].error)
			say("inet_socket_types: %s: %d, wanted %d\n", rows[i].name, got, rows[i].error);
		CHECK(got == rows[i].error);
		if (s >= 0)
			close(s);
	}
	/* Protocol 255 builds its own headers; a datagram socket takes none. */
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW), icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	int dgram = socket(AF_INET, SOCK_DGRAM, 0);
	int v = -1;
	socklen_t len = sizeof(v);
	CHECK(getsockopt(raw, IPPROTO_IP, IP_HDRINCL, &v, &len) == 0 && v == 1);
	len = sizeof(v);
	CHECK(getsockopt(icmp, IPPROTO_IP, IP_HDRINCL, &v, &len) == 0 && v == 0);
	v = 1;
	CHECK(setsockopt(dgram, IPPROTO_IP, IP_HDRINCL, &v, sizeof(v)) == -1 && errno == ENOPROTOOPT);
	close(raw);
	close(icmp);
	close(dgram);
	CHECK(inet_as_nobody(inet_nobody_sockets) == 0);
}

static void case_inet_bind(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	/* 127.0.0.1 is local once lo is up */
	struct ifreq up;
	memset(&up, 0, sizeof(up));
	strcpy(up.ifr_name, "lo");
	CHECK(ioctl(s, SIOCGIFFLAGS, &up) == 0);
	up.ifr_flags |= IFF_UP;
	CHECK(ioctl(s, SIOCSIFFLAGS, &up) == 0);
	struct sockaddr_in far = inet_addr_of(0x0a090909, 0), lo = inet_addr_of(0x7f000001, 0), got;
	CHECK(bind(s, (struct sockaddr *)&far, sizeof(far)) == -1 && errno == EADDRNOTAVAIL);
	CHECK(bind(s, (struct sockaddr *)&lo, sizeof(lo) - 1) == -1 && errno == EINVAL);
	CHECK(bind(s, (struct sockaddr *)&lo, sizeof(lo)) == 0);
	socklen_t len = sizeof(got);
	CHECK(getsockname(s, (struct sockaddr *)&got, &len) == 0 && len == sizeof(got));
	CHECK(got.sin_family == AF_INET && got.sin_addr.s_addr == htonl(0x7f000001) && got.sin_port != 0);
	CHECK(bind(s, (struct sockaddr *)&lo, sizeof(lo)) == -1 && errno == EINVAL);
	len = sizeof(got);
	CHECK(getpeername(s, (struct sockaddr *)&got, &len) == -1 && errno == ENOTCONN);
	/* shutdown: how 0 to 2 only; a socket never connected is not connected */
	CHECK(shutdown(s, 3) == -1 && errno == EINVAL);
	CHECK(shutdown(s, -1) == -1 && errno == EINVAL);
	CHECK(shutdown(s, SHUT_RDWR) == -1 && errno == ENOTCONN);
	/* connecting to family 0 disconnects */
	struct sockaddr_in unspec;
	memset(&unspec, 0, sizeof(unspec));
	CHECK(connect(s, (struct sockaddr *)&unspec, sizeof(unspec)) == 0);
	close(s);

	/* A multicast address binds (the source is then the route's). */
	s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in group = inet_addr_of(0xe0010203, 0);
	CHECK(bind(s, (struct sockaddr *)&group, sizeof(group)) == 0);
	len = sizeof(got);
	CHECK(getsockname(s, (struct sockaddr *)&got, &len) == 0 && got.sin_addr.s_addr == group.sin_addr.s_addr);
	close(s);
	/* The non-local setting lets any address bind. */
	nl_need_proc();
	CHECK(write_small("/proc/sys/net/ipv4/ip_nonlocal_bind", "1") == 0);
	s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(bind(s, (struct sockaddr *)&far, sizeof(far)) == 0);
	close(s);
	CHECK(write_small("/proc/sys/net/ipv4/ip_nonlocal_bind", "0") == 0);

	/* A socket with option 15 binds to an address that is not local. */
	s = socket(AF_INET, SOCK_DGRAM, 0);
	int on = 1;
	CHECK(setsockopt(s, IPPROTO_IP, IP_FREEBIND, &on, sizeof(on)) == 0);
	CHECK(bind(s, (struct sockaddr *)&far, sizeof(far)) == 0);
	close(s);
	/* Root binds a privileged port; uid 65534 is refused one (with the
	 * creation rows). */
	s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in low = inet_addr_of(0, 1023);
	CHECK(bind(s, (struct sockaddr *)&low, sizeof(low)) == 0);
	close(s);
}

/* Sets an integer option; -errno or 0. */
static int inet_set_int(int s, int opt, int value, socklen_t len)
{
	return inet_err(setsockopt(s, IPPROTO_IP, opt, &value, len));
}

static void case_inet_ip_options(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	static const struct {
		const char *name;
		int opt, value;
		socklen_t len;
		int error;
	} rows[] = {
		{"TTL 0", IP_TTL, 0, 4, -EINVAL},
		{"TTL 256", IP_TTL, 256, 4, -EINVAL},
		{"TTL of no bytes", IP_TTL, 5, 0, -EINVAL},
		{"TTL -1", IP_TTL, -1, 4, 0},
		{"path-MTU mode 4", IP_MTU_DISCOVER, 4, 4, -EINVAL},
		{"path-MTU mode 3", IP_MTU_DISCOVER, 3, 4, 0},
		{"multicast TTL 256", IP_MULTICAST_TTL, 256, 4, -EINVAL},
		{"multicast TTL -1", IP_MULTICAST_TTL, -1, 4, 0},
		{"header included on UDP", IP_HDRINCL, 1, 4, -ENOPROTOOPT},
		{"router alert on UDP", IP_ROUTER_ALERT, 1, 4, -EINVAL},
		{"option 9", 9, 1, 4, -ENOPROTOOPT},
		{"option 19", 19, 1, 4, -ENOPROTOOPT},
		{"TOS 0x13", IP_TOS, 0x13, 4, 0},
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int got = inet_set_int(s, rows[i].opt, rows[i].value, rows[i].len);
		if (got != rows[i].error)
			say("inet_ip_options: %s: %d, wanted %d\n", rows[i].name, got, rows[i].error);
		CHECK(got == rows[i].error);
	}
	/* -1 is the default TTL; -1 as multicast TTL is 1. */
	int v = 0;
	socklen_t len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_TTL, &v, &len) == 0 && v == 64 && len == 4);
	len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &v, &len) == 0 && v == 1);
	len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_TOS, &v, &len) == 0 && v == 0x13);
	/* Short buffers get one byte, long ones four. */
	CHECK(inet_set_int(s, IP_TTL, 200, 4) == 0);
	unsigned char small[8];
	memset(small, 0xee, sizeof(small));
	len = 1;
	CHECK(getsockopt(s, IPPROTO_IP, IP_TTL, small, &len) == 0 && len == 1 && small[0] == 200 && small[1] == 0xee);
	len = 8;
	CHECK(getsockopt(s, IPPROTO_IP, IP_TTL, small, &len) == 0 && len == 4 && small[4] == 0xee);
	/* A one-byte value sets the option. */
	unsigned char one = 7;
	CHECK(setsockopt(s, IPPROTO_IP, IP_TTL, &one, 1) == 0);
	len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_TTL, &v, &len) == 0 && v == 7);
	/* Other levels, and a route not yet known. */
	len = sizeof(v);
	CHECK(getsockopt(s, 99, 1, &v, &len) == -1 && errno == EOPNOTSUPP);
	len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_MTU, &v, &len) == -1 && errno == ENOTCONN);
	len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, 9, &v, &len) == -1 && errno == ENOPROTOOPT);
	len = (socklen_t)-1;
	CHECK(getsockopt(s, IPPROTO_IP, IP_TTL, &v, &len) == -1 && errno == EINVAL);

	/* IP options: none read as length 0; more than 40 bytes are refused. */
	unsigned char opts[44], back[44];
	memset(opts, 1, sizeof(opts)); /* no-operation options */
	len = sizeof(back);
	CHECK(getsockopt(s, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 && len == 0);
	CHECK(setsockopt(s, IPPROTO_IP, IP_OPTIONS, opts, 41) == -1 && errno == EINVAL);
	CHECK(setsockopt(s, IPPROTO_IP, IP_OPTIONS, opts, 4) == 0);
	len = sizeof(back);
	CHECK(getsockopt(s, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 && len == 4 && memcmp(back, opts, 4) == 0);
	CHECK(setsockopt(s, IPPROTO_IP, IP_OPTIONS, opts, 0) == 0);
	len = sizeof(back);
	CHECK(getsockopt(s, IPPROTO_IP, IP_OPTIONS, back, &len) == 0 && len == 0);
	close(s);

	/* The default TTL is the net.ipv4 setting's; the other socket settings are there too. */
	nl_need_proc();
	char text[32];
	CHECK(read_small("/proc/sys/net/ipv4/ip_default_ttl", text, sizeof(text)) > 0 && strcmp(text, "64\n") == 0);
	CHECK(read_small("/proc/sys/net/ipv4/ip_nonlocal_bind", text, sizeof(text)) > 0 && strcmp(text, "0\n") == 0);
	CHECK(read_small("/proc/sys/net/ipv4/ip_no_pmtu_disc", text, sizeof(text)) > 0 && strcmp(text, "0\n") == 0);
	CHECK(read_small("/proc/sys/net/ipv4/ip_dynaddr", text, sizeof(text)) > 0 && strcmp(text, "0\n") == 0);
	CHECK(write_small("/proc/sys/net/ipv4/ip_default_ttl", "80") == 0);
	s = socket(AF_INET, SOCK_DGRAM, 0);
	len = sizeof(v);
	CHECK(getsockopt(s, IPPROTO_IP, IP_TTL, &v, &len) == 0 && v == 80);
	CHECK(write_small("/proc/sys/net/ipv4/ip_default_ttl", "64") == 0);
	/* path-MTU discovery off: new sockets start in mode 0 */
	CHECK(write_small("/proc/sys/net/ipv4/ip_no_pmtu_disc", "1") == 0);
	int d = socket(AF_INET, SOCK_DGRAM, 0);
	len = sizeof(v);
	CHECK(getsockopt(d, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len) == 0 && v == 0);
	CHECK(write_small("/proc/sys/net/ipv4/ip_no_pmtu_disc", "0") == 0);
	close(d);
	d = socket(AF_INET, SOCK_DGRAM, 0);
	len = sizeof(v);
	CHECK(getsockopt(d, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len) == 0 && v == 1);
	close(d);
	close(s);

	/* Router alert: raw sockets only, never protocol 255, once each. */
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(inet_set_int(icmp, IP_ROUTER_ALERT, 0, 4) == -ENOBUFS);
	CHECK(inet_set_int(icmp, IP_ROUTER_ALERT, 1, 4) == 0);
	CHECK(inet_set_int(icmp, IP_ROUTER_ALERT, 1, 4) == -EADDRINUSE);
	CHECK(inet_set_int(icmp, IP_ROUTER_ALERT, 0, 4) == 0);
	CHECK(inet_set_int(icmp, IP_ROUTER_ALERT, 0, 4) == -ENOBUFS);
	CHECK(inet_set_int(raw, IP_ROUTER_ALERT, 1, 4) == -EINVAL);
	/* One left on at close goes with the socket. */
	CHECK(inet_set_int(icmp, IP_ROUTER_ALERT, 1, 4) == 0);
	close(icmp);
	close(raw);
}

/* sendmsg with one control message of the given level, type and data length. */
static int inet_send_cmsg(int s, unsigned int dst, int level, int type, unsigned int data_len)
{
	union {
		struct cmsghdr h;
		unsigned char bytes[CMSG_SPACE(64)];
	} ctl;
	memset(&ctl, 0, sizeof(ctl));
	ctl.h.cmsg_level = level;
	ctl.h.cmsg_type = type;
	ctl.h.cmsg_len = CMSG_LEN(data_len);
	unsigned char data[8] = {8, 0, 0, 0, 0, 1, 0, 1}; /* an ICMP echo request */
	struct iovec iov = {data, sizeof(data)};
	struct sockaddr_in to = inet_addr_of(dst, 9);
	struct msghdr msg = {.msg_name = &to, .msg_namelen = sizeof(to), .msg_iov = &iov, .msg_iovlen = 1,
			     .msg_control = &ctl, .msg_controllen = CMSG_SPACE(data_len)};
	return inet_err(sendmsg(s, &msg, MSG_DONTWAIT));
}

static void case_inet_cmsg_send(void)
{
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), udp = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(icmp >= 0 && udp >= 0);
	int socks[2] = {icmp, udp};
	for (int i = 0; i < 2; i++) {
		int s = socks[i];
		CHECK(inet_send_cmsg(s, 0x7f000001, IPPROTO_IP, IP_PKTINFO, 11) == -EINVAL);
		CHECK(inet_send_cmsg(s, 0x7f000001, IPPROTO_IP, IP_PKTINFO, 13) == -EINVAL);
		CHECK(inet_send_cmsg(s, 0x7f000001, IPPROTO_IP, 99, 4) == -EINVAL);
		/* other levels are not this family's */
		CHECK(inet_send_cmsg(s, 0x7f000001, 77, 99, 4) != -EINVAL);
	}
	/* A header length under the header's own is refused. */
	union {
		struct cmsghdr h;
		unsigned char bytes[64];
	} ctl;
	memset(&ctl, 0, sizeof(ctl));
	ctl.h.cmsg_level = IPPROTO_IP;
	ctl.h.cmsg_type = IP_PKTINFO;
	ctl.h.cmsg_len = 8;
	char byte = 0;
	struct iovec iov = {&byte, 1};
	struct sockaddr_in to = inet_addr_of(0x7f000001, 9);
	struct msghdr msg = {.msg_name = &to, .msg_namelen = sizeof(to), .msg_iov = &iov, .msg_iovlen = 1,
			     .msg_control = &ctl, .msg_controllen = sizeof(ctl)};
	CHECK(sendmsg(udp, &msg, MSG_DONTWAIT) == -1 && errno == EINVAL);
	close(icmp);
	close(udp);
}

static void case_inet_raw_sockets(void)
{
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), tcp = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
	CHECK(icmp >= 0 && tcp >= 0 && raw >= 0);
	/* The ICMP filter: protocol 1 only, at most four bytes. */
	unsigned int filter = 1u << 8, back = 0;
	socklen_t len = sizeof(back);
	CHECK(setsockopt(tcp, SOL_RAW_NR, ICMP_FILTER_NR, &filter, sizeof(filter)) == -1 && errno == EOPNOTSUPP);
	CHECK(getsockopt(tcp, SOL_RAW_NR, ICMP_FILTER_NR, &back, &len) == -1 && errno == EOPNOTSUPP);
	CHECK(setsockopt(icmp, SOL_RAW_NR, ICMP_FILTER_NR, &filter, sizeof(filter)) == 0);
	len = 8;
	unsigned char eight[8];
	memset(eight, 0xee, sizeof(eight));
	CHECK(getsockopt(icmp, SOL_RAW_NR, ICMP_FILTER_NR, eight, &len) == 0 && len == 4);
	memcpy(&back, eight, 4);
	CHECK(back == filter && eight[4] == 0xee);
	CHECK(setsockopt(icmp, SOL_RAW_NR, 2, &filter, sizeof(filter)) == -1 && errno == ENOPROTOOPT);

	/* Sends refused before anything leaves. */
	char data[16] = {0x45};
	struct sockaddr_in to = inet_addr_of(0x7f000001, 0), short_to = to;
	struct sockaddr_in6 to6;
	memset(&to6, 0, sizeof(to6));
	to6.sin6_family = AF_INET6;
	int warned = inet_klog_count("forgot to set AF_INET in raw sendmsg. Fix it!");
	CHECK(warned == 0 || warned == 1);
	const struct {
		const char *name;
		int sock; /* 0 icmp, 1 raw */
		const void *name_addr;
		socklen_t namelen;
		size_t len;
		int flags, error;
	} rows[] = {
		{"header-included, 10 bytes", 1, &to, sizeof(to), 10, 0, -EINVAL},
		{"header-included, 19 bytes", 1, &to, sizeof(to), 19, 0, -EINVAL},
		{"name of 15 bytes", 0, &short_to, 15, 8, 0, -EINVAL},
		{"family 10", 0, &to6, sizeof(to6), 8, 0, -EAFNOSUPPORT},
		{"family 10 again", 0, &to6, sizeof(to6), 8, 0, -EAFNOSUPPORT},
		{"no name, not connected", 0, NULL, 0, 8, 0, -EDESTADDRREQ},
		{"out of band", 0, &to, sizeof(to), 8, MSG_OOB, -EOPNOTSUPP},
	};
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int s = rows[i].sock ? raw : icmp;
		int got = inet_err(sendto(s, data, rows[i].len, rows[i].flags | MSG_DONTWAIT,
					  (const struct sockaddr *)rows[i].name_addr, rows[i].namelen));
		if (got != rows[i].error)
			say("inet_raw_sockets: %s: %d, wanted %d\n", rows[i].name, got, rows[i].error);
		CHECK(got == rows[i].error);
	}
	static char big[65536];
	CHECK(sendto(icmp, big, sizeof(big), MSG_DONTWAIT, (struct sockaddr *)&to, sizeof(to)) == -1 &&
	      errno == EMSGSIZE);
	/* The warning came once in this boot, however often it was earned. */
	CHECK(inet_klog_count("forgot to set AF_INET in raw sendmsg. Fix it!") == 1);

	/* Nothing queued: the next packet's length is 0. */
	int pending = -1;
	CHECK(ioctl(icmp, FIONREAD, &pending) == 0 && pending == 0);

	/* /proc/net/raw lists each socket with its protocol as the port. */
	nl_need_proc();
	static char text[8192];
	CHECK(read_small("/proc/net/raw", text, sizeof(text)) > 0);
	CHECK(strncmp(text, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			    "inode ref pointer drops\n",
		      113) == 0);
	CHECK(strstr(text, "   1: 00000000:0001 00000000:0000 07 ") != NULL);
	CHECK(strstr(text, "   6: 00000000:0006 00000000:0000 07 ") != NULL);
	CHECK(strstr(text, " 255: 00000000:00FF 00000000:0000 07 ") != NULL);
	close(icmp);
	close(tcp);
	close(raw);
	CHECK(read_small("/proc/net/raw", text, sizeof(text)) > 0 && strstr(text, "00000000:0006") == NULL);
}

static int inet_nobody_route(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct rtentry_record rt;
	memset(&rt, 0, sizeof(rt));
	return ioctl(s, 0x890B, &rt) == -1 && errno == EPERM ? 0 : 1;
}

/* An address request on a PF_INET socket. */
static int inet_ifreq(int s, unsigned long cmd, const char *name, unsigned int addr, unsigned int *out)
{
	struct inet_ifreq_record ifr;
	memset(&ifr, 0, sizeof(ifr));
	strncpy(ifr.name, name, sizeof(ifr.name) - 1);
	ifr.addr.family = AF_INET;
	ifr.addr.addr = htonl(addr);
	if (ioctl(s, cmd, &ifr) < 0)
		return -errno;
	if (out)
		*out = ntohl(ifr.addr.addr);
	return 0;
}

/* The 32-bit route entry through a PF_INET socket (see ia32_inet_route.c). */
static void case_ia32_inet_route(void) { run_ia32_checker("ia32_inet_route"); }

/* Addresses and routes through a PF_INET socket's ioctls. Needs eth0:
 * run by name only. */
static void case_inet_addr_ioctls(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	unsigned int v = 0;
	struct ifreq up;
	memset(&up, 0, sizeof(up));
	strcpy(up.ifr_name, "eth0");
	CHECK(ioctl(s, SIOCGIFFLAGS, &up) == 0);
	up.ifr_flags |= IFF_UP;
	CHECK(ioctl(s, SIOCSIFFLAGS, &up) == 0);
	CHECK(inet_ifreq(s, 0x8916, "eth0", 0xe0000001, NULL) == -EINVAL);
	CHECK(inet_ifreq(s, 0x8916, "eth0", 0xc0a80105, NULL) == 0);
	CHECK(inet_ifreq(s, 0x8915, "eth0", 0, &v) == 0 && v == 0xc0a80105);
	CHECK(inet_ifreq(s, 0x891b, "eth0", 0, &v) == 0 && v == 0xffffff00);
	CHECK(inet_ifreq(s, 0x8919, "eth0", 0, &v) == 0 && v == 0xc0a801ff);
	CHECK(inet_ifreq(s, 0x892a, "eth0:zz", 0, NULL) == -EADDRNOTAVAIL);

	struct rtentry_record rt;
	memset(&rt, 0, sizeof(rt));
	rt.rt_dst = (struct inet_sockaddr_record){AF_INET, 0, htonl(0x0a050000), {0}};
	rt.rt_genmask = (struct inet_sockaddr_record){AF_INET, 0, htonl(0xffff0000), {0}};
	rt.rt_gateway = (struct inet_sockaddr_record){AF_INET, 0, htonl(0xc0a801fe), {0}};
	rt.rt_flags = RTF_UP | RTF_GATEWAY;
	char label[16] = "eth0:x";
	rt.rt_dev = (unsigned long)label;
	CHECK(ioctl(s, 0x890B, &rt) == -1 && errno == ENODEV);
	rt.rt_dev = 0;
	CHECK(ioctl(s, 0x890D, &rt) == -1 && errno == EINVAL);
	CHECK(ioctl(s, 0x890B, &rt) == 0);
	nl_need_proc();
	static char text[4096];
	CHECK(read_small("/proc/net/route", text, sizeof(text)) > 0 && strstr(text, "eth0\t0000050A\tFE01A8C0\t0003") != NULL);
	CHECK(ioctl(s, 0x890C, &rt) == 0);
	CHECK(read_small("/proc/net/route", text, sizeof(text)) > 0 && strstr(text, "0000050A") == NULL);
	CHECK(inet_as_nobody(inet_nobody_route) == 0);
	/* Commands the family does not know go on to the device ioctls. */
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "eth0");
	CHECK(ioctl(s, SIOCGIFINDEX, &ifr) == 0 && ifr.ifr_ifindex > 0);
	close(s);
}

/* Multicast memberships of a socket: twenty groups, one join per group and
 * interface, leaving what was never joined, ten sources per membership,
 * and a filter read into less room than it holds. */
static short mc_lo_flags = -1;
static int mc_lo_up(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	if (fd < 0 || ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo"))
		return -1;
	if (mc_lo_flags == -1)
		mc_lo_flags = ifr.ifr_flags;
	ifr.ifr_flags |= IFF_UP;
	if (ioctl(fd, SIOCSIFFLAGS, &ifr) || ifreq_call(fd, SIOCGIFINDEX, &ifr, "lo"))
		return -1;
	close(fd);
	return ifr.ifr_ifindex;
}

/* Later cases expect lo as the boot left it. */
static void mc_lo_restore(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	if (mc_lo_flags != -1 && fd >= 0 && ifreq_call(fd, SIOCGIFFLAGS, &ifr, "lo") == 0) {
		ifr.ifr_flags = mc_lo_flags;
		CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	}
	if (fd >= 0)
		close(fd);
	mc_lo_flags = -1;
}

static int mc_set(int s, int opt, const void *v, socklen_t len)
{
	return setsockopt(s, IPPROTO_IP, opt, v, len) == 0 ? 0 : -errno;
}

static uint32_t mc_addr(unsigned a, unsigned b, unsigned c, unsigned d) { return htonl(a << 24 | b << 16 | c << 8 | d); }

static void case_ipv4_multicast_memberships(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	int lo = mc_lo_up();
	CHECK(lo > 0);
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	struct ip_mreqn_record mr = {mc_addr(10, 1, 1, 1), 0, lo};
	CHECK(mc_set(s, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == -EINVAL);
	for (unsigned i = 0; i < 20; i++) {
		mr.imr_multiaddr = mc_addr(239, 9, 0, i);
		CHECK(mc_set(s, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);
	}
	mr.imr_multiaddr = mc_addr(239, 9, 1, 0);
	CHECK(mc_set(s, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == -ENOBUFS);
	mr.imr_multiaddr = mc_addr(239, 9, 0, 3);
	CHECK(mc_set(s, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == -EADDRINUSE);
	CHECK(mc_set(s, IP_DROP_MEMBERSHIP, &mr, sizeof(mr)) == 0);
	CHECK(mc_set(s, IP_DROP_MEMBERSHIP, &mr, sizeof(mr)) == -EADDRNOTAVAIL);
	char text[4096];
	CHECK(sys_text("/proc/net/igmp", text, sizeof(text)) == 0);
	CHECK(strstr(text, "\t\t\t\t040009EF     1 0:") != NULL && strstr(text, "030009EF") == NULL);
	close(s);
	CHECK(sys_text("/proc/net/igmp", text, sizeof(text)) == 0 && strstr(text, "040009EF") == NULL);

	/* Ten sources, joined by the interface's address; an eleventh is refused. */
	s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	struct ip_mreq_source_record ms = {mc_addr(239, 1, 2, 3), mc_addr(127, 0, 0, 1), 0};
	for (unsigned i = 1; i <= 10; i++) {
		ms.imr_sourceaddr = mc_addr(10, 0, 0, i);
		CHECK(mc_set(s, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)) == 0);
	}
	ms.imr_sourceaddr = mc_addr(10, 0, 0, 11);
	CHECK(mc_set(s, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)) == -ENOBUFS);
	CHECK(sys_text("/proc/net/mcfilter", text, sizeof(text)) == 0);
	CHECK(strstr(text, "0xef010203 0x0a00000a      1      0") != NULL);

	/* A whole filter of five, read back into room for two. */
	uint32_t f[4 + 5] = {mc_addr(239, 1, 2, 3), mc_addr(127, 0, 0, 1), 1, 5};
	for (unsigned i = 0; i < 5; i++)
		f[4 + i] = mc_addr(10, 0, 1, i + 1);
	CHECK(mc_set(s, IP_MSFILTER, f, sizeof(f)) == 0);
	uint32_t out[4 + 2] = {mc_addr(239, 1, 2, 3), mc_addr(127, 0, 0, 1), 0, 2};
	socklen_t len = sizeof(out);
	CHECK(getsockopt(s, IPPROTO_IP, IP_MSFILTER, out, &len) == 0);
	CHECK(len == IP_MSFILTER_RECORD_SIZE(2) && out[3] == 5 && out[2] == 1);
	CHECK(out[4] == mc_addr(10, 0, 1, 1) && out[5] == mc_addr(10, 0, 1, 2));
	close(s);
	mc_lo_restore();
}

/* The group filter option from a 32-bit program (ia32_mc_filter.c). */
static void case_ipv4_multicast_ia32_filter(void)
{
	CHECK(mc_lo_up() == 1);
	char out[256];
	pid_t pid;
	int status = run_captured("/utest/ia32_mc_filter", out, sizeof(out), &pid);
	if (strcmp(out, "ia32_mc_filter: ok\n") != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		say("utest: ipv4_multicast_ia32_filter: status %#x, got \"%s\"\n", status, out);
	CHECK(strcmp(out, "ia32_mc_filter: ok\n") == 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	mc_lo_restore();
}

/* eth0 at 192.0.2.1/24 joins 239.1.2.3 and stays a while for the peer. */
static void case_igmp_eth0_join(void)
{
	struct stat st;
	if (stat("/proc/self", &st) != 0)
		CHECK(mount("proc", "/proc", "proc", 0, NULL) == 0);
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "eth0");
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = mc_addr(192, 0, 2, 1);
	CHECK(ioctl(fd, SIOCSIFADDR, &ifr) == 0);
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "eth0") == 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr, "eth0") == 0);
	iface_wait_running(fd, "eth0");
	say("utest: igmp: joining\n");
	struct ip_mreqn_record mr = {mc_addr(239, 1, 2, 3), 0, ifr.ifr_ifindex};
	CHECK(mc_set(fd, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);
	char text[2048];
	sleep(2);
	CHECK(sys_text("/proc/net/igmp", text, sizeof(text)) == 0);
	say("%s", text);
	for (int i = 0; i < 30; i++) {
		sleep(1);
		CHECK(sys_text("/proc/net/igmp", text, sizeof(text)) == 0);
		if (strstr(text, "V1"))
			break;
	}
	say("%s", text);
	CHECK(strstr(text, "V1") != NULL);
	sleep(12);
	close(fd);
}

/* The receive filter of eth0 against the frame harness: in each mode the
 * peer sends frames to a foreign unicast address (kind 1), a multicast
 * group nobody joined (2), a joined group (3) and eth0's own address (4),
 * then a broadcast marker; a packet socket counts what was handed up. */
static void case_eth0_drops_foreign_frames(void)
{
	enum { PER_KIND = 10 };
	static const struct {
		const char *mode;
		short flags;
		int want[5]; /* by kind; 0 unused */
	} phases[] = {
		{"off", 0, {0, 0, 0, PER_KIND, PER_KIND}},
		{"allmulti", IFF_ALLMULTI, {0, 0, PER_KIND, PER_KIND, PER_KIND}},
		{"promisc", IFF_PROMISC, {0, PER_KIND, PER_KIND, PER_KIND, PER_KIND}},
	};
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "eth0");
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = mc_addr(192, 0, 2, 1);
	CHECK(ioctl(fd, SIOCSIFADDR, &ifr) == 0);
	CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "eth0") == 0);
	short base = (short)((ifr.ifr_flags | IFF_UP) & ~(IFF_PROMISC | IFF_ALLMULTI));
	ifr.ifr_flags = base;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	CHECK(ifreq_call(fd, SIOCGIFINDEX, &ifr, "eth0") == 0);
	int ifindex = ifr.ifr_ifindex;
	/* 239.1.2.3 is the group of 01:00:5e:01:02:03. */
	struct ip_mreqn_record mr = {mc_addr(239, 1, 2, 3), 0, ifindex};
	CHECK(mc_set(fd, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0);
	int ps = socket(17, SOCK_RAW, htons(0x88b5));
	CHECK(ps >= 0);
	struct link_addr at = {.family = 17, .protocol = htons(0x88b5), .ifindex = ifindex};
	CHECK(bind(ps, (struct sockaddr *)&at, sizeof(at)) == 0);
	for (unsigned p = 0; p < sizeof(phases) / sizeof(phases[0]); p++) {
		CHECK(ifreq_call(fd, SIOCGIFFLAGS, &ifr, "eth0") == 0);
		ifr.ifr_flags = (short)(base | phases[p].flags);
		CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
		say("utest: rx_filter: %s\n", phases[p].mode);
		int got[5] = {0}, marker = 0;
		while (!marker) {
			struct pollfd pfd = {.fd = ps, .events = POLLIN};
			if (poll(&pfd, 1, 30000) != 1)
				break;
			unsigned char frame[128];
			ssize_t n = recv(ps, frame, sizeof(frame), 0);
			if (n < 17 || frame[15] != p)
				continue;
			if (frame[14] == 0)
				marker = 1;
			else if (frame[14] < 5)
				got[frame[14]]++;
		}
		say("utest: rx_filter: %s: %d %d %d %d%s\n", phases[p].mode, got[1], got[2], got[3], got[4],
		    marker ? "" : ", no marker");
		CHECK(marker);
		for (int k = 1; k < 5; k++)
			CHECK(got[k] == phases[p].want[k]);
	}
	ifr.ifr_flags = base;
	CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
	close(ps);
	close(fd);
}

UTEST_CASES(net) = {
	{"ipv4_multicast_memberships", case_ipv4_multicast_memberships, 0},
	{"ipv4_multicast_ia32_filter", case_ipv4_multicast_ia32_filter, 0},
	{"igmp_eth0_join", case_igmp_eth0_join, 1},
	{"eth0_drops_foreign_frames", case_eth0_drops_foreign_frames, 1},
	{"route_get_cache_info", case_route_get_cache_info, 0},
	{"bench_sockets", case_bench_sockets, 1},
	{"bench_packet", case_bench_packet, 1},
	{"netdev_ioctls", case_netdev_ioctls, 0},
	{"netdev_sysfs", case_netdev_sysfs, 0},
	{"packet_lo", case_packet_lo, 0},
	{"packet_named", case_packet_named, 0},
	{"netlink_links", case_netlink_links, 0},
	{"netlink_set_link", case_netlink_set_link, 0},
	{"packet_proc", case_packet_proc, 0},
	{"netns_proc_net", case_netns_proc_net, 0},
	{"netns_vrf_options", case_netns_vrf_options, 0},
	/* needs "slub_nomerge": a merged cache hides its own count */
	{"netns_children_leave_nothing", case_netns_children_leave_nothing, 1},
	{"netns_child_changes_initial_lo", case_netns_child_changes_initial_lo, 0},
	{"net_protocols_file", case_net_protocols_file, 0},
	{"netlink_ports", case_netlink_ports, 0},
	{"netlink_filters", case_netlink_filters, 0},
	{"netlink_routing", case_netlink_routing, 0},
	{"genl_controller", case_genl_controller, 0},
	{"cn_proc_events", case_cn_proc_events, 0},
	/* needs 1 GiB of memory, which sizes the buffer ceilings */
	{"net_core_settings", case_net_core_settings, 1},
	{"uevent_socket", case_uevent_socket, 0},
	{"ipv4_addr_messages", case_ipv4_addr_messages, 0},
	{"ipv4_route_messages", case_ipv4_route_messages, 0},
	{"ipv4_fib_lookup", case_ipv4_fib_lookup, 0},
	{"route_flush_calls", case_route_flush_calls, 0},
	{"inet_socket_types", case_inet_socket_types, 0},
	{"inet_bind", case_inet_bind, 0},
	{"inet_ip_options", case_inet_ip_options, 0},
	{"inet_cmsg_send", case_inet_cmsg_send, 0},
	{"inet_raw_sockets", case_inet_raw_sockets, 0},
	{"inet_addr_ioctls", case_inet_addr_ioctls, 1},
	{"ia32_inet_route", case_ia32_inet_route, 0},
	{"packet_eth0_arp", case_packet_eth0_arp, 1},
	{"eth0_interrupts", case_eth0_interrupts, 1},
	{"packet_tap", case_packet_tap, 1},
};
