# The EHCI "companion" file: port 3 given to the companion takes a
# hot-plugged device at full speed, "-3" takes the port back, and port 0
# does not exist.
bb=/bb/busybox
say() { echo "bb_usb_companion: $*"; }
$bb mount -t sysfs sysfs /sys
devs=/sys/bus/usb/devices
# Waits up to 30 s for the test to hold.
wait_for() {
	i=0
	while ! eval "$1"; do
		i=$((i + 1))
		[ $i -gt 3000 ] && return 1
		$bb usleep 100000
	done
}
wait_for "[ -e $devs/usb1 ] && [ -e $devs/usb2 ]" || { say "FAIL: no buses"; machine_exit 1; }
f=$($bb ls /sys/bus/pci/devices/*/companion | $bb head -n 1)
[ -n "$f" ] || { say "FAIL: no companion file"; machine_exit 1; }
echo 3 > $f || say "FAIL: 3 refused"
say "companion ports: $($bb cat $f | $bb tr '\n' ' ')"
say "plug it in"
wait_for "[ -e $devs/2-3 ]" || { say "FAIL: no 2-3"; machine_exit 1; }
say "2-3 speed $($bb cat $devs/2-3/speed)"
[ -e $devs/1-3 ] && say "FAIL: 1-3 on EHCI as well"
echo -3 > $f || say "FAIL: -3 refused"
say "companion ports after -3: [$($bb cat $f)]"
err=$( (echo 0 > $f) 2>&1 ) && say "FAIL: 0 accepted"
say "0 refused: $err"
machine_exit 0
