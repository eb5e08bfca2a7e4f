# JFFS2 filled to the end from busybox, round after round: files of 64 KiB
# until a write fails, which must be ENOSPC; then every other file on it
# goes (the deletions run with the device full, below the writers'
# reserve) and the next round writes into the space won back, which needs
# collection.
# Every file is one pattern: those kept must read as it each round and
# after a remount. The test flash's erase counts are printed per round.
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mkdir -p /mnt
$bb mount -t jffs2 mtd0 /mnt
echo "@@RWMOUNT $?"
$bb dd if=/dev/urandom of=/tmp/pat bs=4096 count=16 2>/dev/null
pat=$($bb md5sum < /tmp/pat)
erases() { $bb awk '/^erases/ { s = 0; for (i = 2; i <= NF; i++) s += $i; print s }' /proc/testflash/0; }
kept() {
	n=0
	for f in /mnt/f*; do
		[ -e "$f" ] || continue
		[ "$($bb md5sum < $f)" = "$pat" ] || echo "@@DIFFERS $f"
		n=$((n + 1))
	done
	echo "@@KEPT $1 $n"
}
# One round, named $1: fill, check, delete every other file.
round() {
	n=0
	while :; do
		if ! $bb dd if=/tmp/pat of=/mnt/f$1.$n bs=4096 count=16 2>/tmp/err; then
			echo "@@FULL $1 $n $($bb head -n 1 /tmp/err)"
			$bb rm -f /mnt/f$1.$n || echo "@@RMFAIL $1 $n"
			break
		fi
		n=$((n + 1))
		[ $n -lt 200 ] || break
	done
	$bb sync
	kept round$1 >/tmp/kept
	$bb grep @@DIFFERS /tmp/kept
	k=0
	for f in /mnt/f*; do
		[ -e "$f" ] || continue
		if [ $((k % 2)) = 0 ]; then $bb rm "$f" || echo "@@RMFAIL $1 $f"; fi
		k=$((k + 1))
	done
	$bb sync
	echo "@@ROUND $1 $n $(erases)"
}
r=1
while [ $r -le 30 ]; do
	round $r
	r=$((r + 1))
done
kept rw
$bb umount /mnt
$bb mount -t jffs2 mtd0 /mnt
kept remount
# The collector thread of this mount: HUP only wakes it, KILL ends it and
# writers then collect alone; a remount read-write starts it again.
gcd() { for s in /proc/[0-9]*/stat; do $bb grep -q '(jffs2_gcd_mtd0)' $s 2>/dev/null && $bb cat $s; done; }
echo "@@GCD $(gcd)"
pid=$(gcd | $bb cut -d' ' -f1)
$bb kill -HUP $pid; $bb sleep 1
echo "@@AFTER_HUP $(gcd | $bb cut -d' ' -f1)"
$bb kill -KILL $pid; $bb sleep 1
echo "@@AFTER_KILL [$(gcd)]"
# Without the thread the writers alone win the space back.
round kill
$bb dd if=/tmp/pat of=/mnt/g bs=4096 count=4 2>/dev/null
echo "@@WRITE_AFTER_KILL $? $($bb md5sum < /mnt/g | $bb cut -c1-32) $($bb head -c 16384 /tmp/pat | $bb md5sum | $bb cut -c1-32)"
$bb mount -o remount,ro /mnt
$bb mount -o remount,rw /mnt
echo "@@AFTER_REMOUNT $(gcd | $bb cut -d' ' -f1)"
echo "@@NAMES $(cd /mnt && echo *)"
$bb umount /mnt
# The store is saved now, for the host to read.
echo "@@UNMOUNTED"
$bb sleep 2
echo "@@DONE"
machine_exit 0
