# JFFS2 filled to the end from busybox, several rounds: files of 64 KiB
# until a write fails, which must be ENOSPC; then every other file goes and
# the next round writes into the space won back, which needs collection.
# Every file is one pattern: those kept must read as it, also after a
# remount.
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mkdir -p /mnt
$bb mount -t jffs2 mtd0 /mnt
echo "@@RWMOUNT $?"
$bb dd if=/dev/urandom of=/tmp/pat bs=4096 count=16 2>/dev/null
pat=$($bb md5sum < /tmp/pat)
for r in 1 2 3 4 5 6; do
	n=0
	while :; do
		if ! $bb dd if=/tmp/pat of=/mnt/f$r.$n bs=4096 count=16 2>/tmp/err; then
			echo "@@FULL $r $n $($bb head -n 1 /tmp/err)"
			$bb rm -f /mnt/f$r.$n
			break
		fi
		n=$((n + 1))
		[ $n -lt 200 ] || break
	done
	$bb sync
	k=0
	for f in /mnt/f$r.*; do
		[ $((k % 2)) = 0 ] && $bb rm "$f"
		k=$((k + 1))
	done
	$bb sync
	echo "@@ROUND $r $n"
done
kept() {
	n=0
	for f in /mnt/f*; do
		[ "$($bb md5sum < $f)" = "$pat" ] || echo "@@DIFFERS $f"
		n=$((n + 1))
	done
	echo "@@KEPT $1 $n"
}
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
# Two files' worth of dirt is past the point where collecting pays.
$bb rm /mnt/f1.1 /mnt/f1.3
$bb dd if=/tmp/pat of=/mnt/g bs=4096 count=4 2>/dev/null
echo "@@WRITE_AFTER_KILL $? $($bb md5sum < /mnt/g | $bb cut -c1-32) $($bb head -c 16384 /tmp/pat | $bb md5sum | $bb cut -c1-32)"
$bb mount -o remount,ro /mnt
$bb mount -o remount,rw /mnt
echo "@@AFTER_REMOUNT $(gcd | $bb cut -d' ' -f1)"
$bb umount /mnt
echo "@@DONE"
machine_exit 0
