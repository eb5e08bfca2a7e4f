# ext3 on a usb-storage disk pulled while mounted: a file is written and
# synced (committed, not yet written to its place), the journal's blocks
# (JOURNAL: first:count ranges, from the host) are printed as a digest,
# the host pulls the disk, and the filesystem is unmounted with the disk
# gone: the checkpoint fails and aborts the journal.
bb=/bb/busybox
say() { echo "bb_ext3_unplug: $*"; }
$bb mount -t proc proc /proc
disk() { $bb sed -n 's/.* \(sd[a-z]\)$/\1/p' /proc/partitions | $bb head -n 1; }
i=0
while [ -z "$(disk)" ]; do
	i=$((i + 1))
	[ $i -gt 600 ] && { say "FAIL: no disk"; machine_exit 1; }
	$bb usleep 100000
done
$bb mknod /dev/sda b 8 0
$bb mkdir -p /mnt
# Commits only from the sync: nothing of the timer's between the digest
# and the pull.
$bb mount -t ext3 -o noatime,data=journal,commit=600 /dev/sda /mnt || { say "FAIL: mount"; machine_exit 1; }
$bb dd if=/dev/urandom of=/mnt/before bs=4096 count=64 2>/dev/null
$bb sync
journal() {
	for r in $(echo "$JOURNAL" | $bb tr , ' '); do
		$bb dd if=/dev/sda bs=1024 skip=${r%:*} count=${r#*:} 2>/dev/null
	done
}
say "journal $(journal | $bb md5sum | $bb cut -c1-32)"
say "written"
i=0
while [ -n "$(disk)" ]; do
	i=$((i + 1))
	[ $i -gt 600 ] && { say "FAIL: the disk stays"; machine_exit 1; }
	$bb usleep 100000
done
say "disk gone"
$bb umount /mnt
say "umount $?"
say "aborts $($bb dmesg | $bb grep -c 'Aborting journal on device sda')"
machine_exit 0
