# Devices in sysfs as user space sees them: the serial port's platform
# device and class device, their links and files, and binding through a
# driver's files (the test image's "qtest" driver and devices).
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_sysfs: $1: ok"
	else
		echo "bb_sysfs: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
# The error a write gives, as the shell's message ends with it.
write_error() {
	echo "$2" 2>&1 > "$1" | sed 's/.*: //'
}

mount -t sysfs sysfs /sys
plat=/sys/devices/platform/serial8250
check modalias "platform:serial8250" "$(cat $plat/modalias)"
check driver_link /sys/bus/platform/drivers/serial8250 "$(readlink -f $plat/driver)"
check driver_has_device $plat "$(readlink -f /sys/bus/platform/drivers/serial8250/serial8250)"
check bus_link $plat "$(readlink -f /sys/bus/platform/devices/serial8250)"
check subsystem /sys/bus/platform "$(readlink -f $plat/subsystem)"
check dev_char /sys/class/tty/ttyS0 "$(readlink -f /sys/dev/char/4:64)"
check tty_dev "4:64" "$(cat /sys/class/tty/ttyS0/dev)"
check tty_device_link $plat "$(readlink -f /sys/class/tty/ttyS0/device)"
check tty_parent_link /sys/class/tty/ttyS0 "$(readlink -f $plat/tty:ttyS0)"
want="MAJOR=4
MINOR=64
PHYSDEVPATH=/devices/platform/serial8250
PHYSDEVBUS=platform
PHYSDEVDRIVER=serial8250"
check tty_uevent "$want" "$(cat /sys/class/tty/ttyS0/uevent)"
check uevent_newlines 5 "$(wc -l < /sys/class/tty/ttyS0/uevent)"
check uevent_bogus 0 "$(printf bogus > /sys/class/tty/ttyS0/uevent; echo $?)"
check null_dev "1:3" "$(cat /sys/class/mem/null/dev)"
check wakeup_none "" "$(cat $plat/power/wakeup)"
check autoprobe 1 "$(cat /sys/bus/platform/drivers_autoprobe)"

q=/sys/bus/platform/drivers/qtest
check qtest_bound $q "$(readlink -f /sys/devices/platform/qtest.0/driver)"
check qtest1_unbound no "$([ -e /sys/devices/platform/qtest.1/driver ] && echo yes || echo no)"
printf qtest.0 > $q/unbind
check unbind_status 0 $?
check unbind_device_link no "$([ -e /sys/devices/platform/qtest.0/driver ] && echo yes || echo no)"
check unbind_driver_link no "$([ -e $q/qtest.0 ] && echo yes || echo no)"
echo qtest.0 > $q/bind
check bind_status 0 $?
check bind_device_link $q "$(readlink -f /sys/devices/platform/qtest.0/driver)"
check bind_driver_link /sys/devices/platform/qtest.0 "$(readlink -f $q/qtest.0)"
check bind_bound "No such device" "$(write_error $q/bind qtest.0)"
check bind_nosuch "No such device" "$(write_error $q/bind nosuch)"
check unbind_other "No such device" "$(write_error $q/unbind serial8250)"
check bind_refused "No such device" "$(write_error $q/bind qtest.1)"
check other_still_bound /sys/bus/platform/drivers/serial8250 "$(readlink -f $plat/driver)"

echo "bb_sysfs: $failed failed"
machine_exit $failed
