# Each USB device's "descriptors" file and the values sysfs shows for it,
# in hexadecimal over the serial line, for a host check against QEMU's
# capture of the same devices.
bb=/bb/busybox
say() { echo "bb_usb_descriptors: $*"; }
$bb mount -t sysfs sysfs /sys
devs=/sys/bus/usb/devices
i=0
while [ ! -e $devs/1-1:1.0/ep_81 ] || [ ! -e $devs/1-2:1.0/ep_81 ]; do
	i=$((i + 1))
	[ $i -gt 3000 ] && { say "FAIL: no devices"; machine_exit 1; }
	$bb usleep 100000
done
for d in $devs/usb* $devs/[0-9]-*; do
	case $d in *:*) continue ;; esac
	n=${d##*/}
	say "$n descriptors $($bb hexdump -v -e '/1 "%02x"' $d/descriptors)"
	for a in idVendor idProduct bcdDevice bMaxPacketSize0 bNumConfigurations bConfigurationValue; do
		say "$n $a $($bb cat $d/$a)"
	done
	for e in $d/ep_* $d/$n:*/ep_*; do
		[ -e "$e" ] || continue
		say "$n ${e##*/} $($bb cat $e/bEndpointAddress $e/bmAttributes $e/wMaxPacketSize $e/bInterval | $bb tr '\n' ' ')"
	done
done
say "done"
machine_exit 0
