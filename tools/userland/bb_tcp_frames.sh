# The guest's side of net/ipv4/tests/tcp_frames.py: eth0 at 192.0.2.1/24
# and the agent that runs the socket calls the crafted peer asks for.
bb=/bb/busybox
mount -t proc proc /proc
$bb ip link set lo up
$bb ip link set eth0 up
$bb ip addr add 192.0.2.1/24 dev eth0
echo "bb_tcpf: ready"
if ! /utest/tcp_agent; then
	echo "bb_tcpf: FAIL: the agent stopped"
	machine_exit 1
fi
echo "bb_tcpf: done"
machine_exit 0
