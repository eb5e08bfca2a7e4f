# JFFS2 across a power cut, from busybox, in three boots ($1):
# cut   - the workload: doomed goes, the log grows by fsynced 100-byte
#         lines, n1.. are fsynced copies of src, pages of over are
#         replaced by src's without a sync. A step is reported durable
#         only when the test flash was still alive after its sync. It
#         stops once the flash is dead (the harness saved the store then).
# after - on the store the cut left: every file with each page's md5,
#         then three copies deleted, writes to ENOSPC, deletions (the
#         fills and the other copies) and a rewrite, the listing,
#         unmount (the harness saves the store) and a read-only listing.
# again - the third boot: the listing again.
# mark  - an erased flash mounted, synced and unmounted.
bb=/bb/busybox
m=/mnt
$bb mount -t proc proc /proc
$bb mkdir -p $m
alive() { $bb grep -q '^dead 0' /proc/testflash/0; }
sum() { $bb md5sum | $bb cut -c1-32; }
pages() {
	s=$($bb stat -c %s "$1")
	l="@@P $1 $s $(sum < "$1")"
	k=0
	while [ $((k * 4096)) -lt "$s" ]; do
		l="$l $($bb dd if="$1" bs=4096 skip=$k count=1 2>/dev/null | sum)"
		k=$((k + 1))
	done
	echo "$l"
}
listing() {
	(cd $m && $bb find . | $bb sort | while read p; do
		if [ -f "$p" ]; then echo "@@$1 $p $($bb stat -c '%s %a' "$p") $(sum < "$p")"
		else echo "@@$1 $p $($bb stat -c '%F %a' "$p")"; fi
	done)
}
complained() { $bb dmesg | $bb grep -E 'Oops|BUG|eeep|screwed' | $bb sed 's/^/@@LOG /'; }

cut() {
	$bb mount -t jffs2 mtd0 $m
	echo "@@RWMOUNT $?"
	echo "@@MOUNTED_$($bb grep ^erases /proc/testflash/0)"
	$bb rm $m/doomed && $bb sync && alive && echo "@@SYNCED rm"
	j=1
	while [ $j -le 12 ] && alive; do
		$bb printf '%099d\n' $j | $bb dd of=$m/log bs=100 oflag=append conv=notrunc,fsync 2>/dev/null &&
			alive && echo "@@FSYNCED log $((j * 100))"
		j=$((j + 1))
	done
	i=1
	while [ $i -le 10 ] && alive; do
		$bb dd if=$m/src of=$m/n$i bs=4096 conv=fsync 2>/dev/null && alive && echo "@@FSYNCED n$i"
		for k in $((i - 1)) $((i + 5)); do
			$bb dd if=$m/src of=$m/over bs=4096 skip=$k seek=$k count=1 conv=notrunc 2>/dev/null
		done
		i=$((i + 1))
	done
	# Erases the collector queued finish from a work item, then the markers.
	$bb sync; $bb sleep 1; $bb sync
	alive && echo "@@NO_CUT"
	echo "@@AT_END_$($bb grep ^erases /proc/testflash/0)"
	echo "@@CUTDONE"
	# The calibrating run's store is saved now.
	$bb sleep 2
}

after() {
	$bb mount -t jffs2 mtd0 $m
	echo "@@RWMOUNT $?"
	$bb find $m -type f | $bb sort | while read p; do pages "$p"; done
	$bb rm -f $m/n1 $m/n2 $m/n3
	echo "@@DELETED_FIRST $?"
	n=0
	while $bb dd if=$m/src of=$m/fill$n bs=4096 2>/tmp/err; do
		n=$((n + 1))
		[ $n -lt 40 ] || break
	done
	echo "@@FILL $n $($bb head -n 1 /tmp/err)"
	$bb rm -f $m/fill* $m/n*
	echo "@@DELETED $?"
	$bb sync
	$bb dd if=$m/src of=$m/again bs=4096 2>/dev/null
	echo "@@AGAIN $? $(sum < $m/again)"
	$bb sync
	listing Q
	$bb umount $m
	echo "@@WRITTEN $?"
	$bb mount -t jffs2 -o ro mtd0 $m
	listing R
	$bb umount $m
}

again() {
	$bb mount -t jffs2 mtd0 $m
	echo "@@RWMOUNT $?"
	listing Q
	$bb umount $m
	echo "@@UMOUNT $?"
}

# An erased flash without clean markers: the mount queues every block, the
# write-back erases them and writes their markers.
mark() {
	$bb mount -t jffs2 mtd0 $m
	echo "@@RWMOUNT $?"
	$bb sync; $bb sleep 1; $bb sync
	$bb umount $m
	echo "@@UMOUNT $?"
}

$1
complained
echo "@@DONE"
machine_exit 0
