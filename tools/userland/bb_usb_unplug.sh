# A USB disk pulled during a read: dd on sda ends with an error and the
# disk goes; the disk added after it reads.
bb=/bb/busybox
say() { echo "bb_usb_unplug: $*"; }
$bb mount -t proc proc /proc
disk() { $bb sed -n 's/.* \(sd[a-z]\)$/\1/p' /proc/partitions | $bb head -n 1; }
wait_disk() {
	i=0
	while [ -z "$(disk)" ]; do
		i=$((i + 1))
		[ $i -gt 300 ] && return 1
		$bb usleep 100000
	done
}
wait_disk || { say "FAIL: no disk"; machine_exit 1; }
$bb mknod /dev/sda b 8 0
$bb dd if=/dev/sda of=/dev/null bs=65536 2>/dev/null &
pid=$!
say "reading"
wait $pid
say "dd status $?"
[ -z "$(disk)" ] && say "disk gone"
wait_disk || { say "FAIL: no disk again"; machine_exit 1; }
d=$(disk)
$bb mknod /dev/again b 8 $(($($bb printf %d "'$(echo $d | $bb cut -c3)") - 97 << 4))
if $bb dd if=/dev/again of=/dev/null bs=512 count=8 2>/dev/null; then
	say "$d reads"
fi
machine_exit 0
