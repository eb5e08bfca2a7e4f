# Twenty rounds of a usb-storage added at EHCI port 3 and removed through
# QEMU's monitor: each round the device shows in sysfs with its endpoint
# nodes, and after its removal nothing of it is left; at the end the
# endpoint class holds what it held before.
bb=/bb/busybox
say() { echo "bb_usb_hotplug: $*"; }
$bb mount -t sysfs sysfs /sys
devs=/sys/bus/usb/devices
eps=/sys/class/usb_endpoint
# Waits up to 30 s for the test to hold.
wait_for() {
	i=0
	while ! eval "$1"; do
		i=$((i + 1))
		[ $i -gt 3000 ] && return 1
		$bb usleep 100000
	done
}
wait_for "[ -e $devs/usb1 ]" || { say "FAIL: no bus"; machine_exit 1; }
before=$($bb ls $eps)
for r in $($bb seq 1 20); do
	say "waiting for round $r"
	wait_for "[ -e $devs/1-3:1.0/ep_81 ] && [ -e $devs/1-3:1.0/ep_02 ]" || { say "FAIL: round $r: no 1-3"; machine_exit 1; }
	# The disk's generic node comes last: nothing prints into our line.
	wait_for "[ -e /sys/class/scsi_generic/sg0 ]" || { say "FAIL: round $r: no sg0"; machine_exit 1; }
	a=$($bb cat $devs/1-3/devnum)
	for e in 00 02 81; do
		[ -e $eps/usbdev1.${a}_ep$e ] || say "FAIL: round $r: no usbdev1.${a}_ep$e"
	done
	say "round $r: 1-3 at address $a"
	wait_for "[ ! -e $devs/1-3 ]" || { say "FAIL: round $r: 1-3 stays"; machine_exit 1; }
	left=$($bb ls $devs $eps | $bb grep -e '^1-3' -e "^usbdev1\.${a}_")
	[ -z "$left" ] || say "FAIL: round $r: left behind: $left"
	say "round $r: gone"
done
[ "$($bb ls $eps)" = "$before" ] && say "endpoint class as before" || say "FAIL: endpoint class $($bb ls $eps)"
machine_exit 0
