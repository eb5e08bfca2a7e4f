# A flash holding a read-only compatible node: a read-write mount fails,
# a read-only one works, and remounting it read-write is refused.
bb=/bb/busybox
$bb mkdir -p /mnt
$bb mount -t jffs2 mtd0 /mnt 2>/dev/null
echo "@@RW $?"
$bb mount -t jffs2 -o ro mtd0 /mnt
echo "@@RO $?"
$bb mount -o remount,rw /mnt 2>/dev/null
echo "@@REMOUNT_RW $?"
$bb ls /mnt | $bb wc -l | $bb sed 's/^/@@ENTRIES /'
$bb umount /mnt
echo "@@DONE"
machine_exit 0
