# Cuts that leave the next mount work on its orphan list: an open file
# that was unlinked, a truncate of a 40 MiB file, an O_DIRECT write past
# the end. ram0 holds a 64 MiB image whose journal (1024 blocks) lets a
# transaction hold 256 blocks; changing the mode of 1600 files (200 inode
# blocks) first fills the running transaction, so that the operation's
# next large handle forces its commit: the orphan entry reaches the disk
# and the rest of the operation stays in a transaction the cut drops.
# Each case prints the disk as the cut left it (NAME_cut, for the host's
# e2fsck), mounts it again (the journal replays, the orphans are done),
# and prints it again (NAME_replayed).
failed=0
bb=/bb/busybox
$bb mount -t proc proc /proc
$bb mknod /dev/ram0 b 1 0
$bb mknod /dev/cutdisk0 b 241 0
$bb mkdir -p /mnt
cut=/utest/cutdisk
fail() {
	echo "bb_ext3_cut_orphans: $1: FAIL: $2"
	failed=$((failed + 1))
}
emit() {
	echo "bb_ext3_cut_orphans: $1 base64 begin"
	$bb dd if=/dev/ram0 bs=65536 count=1024 2>/dev/null | $bb gzip -c | $bb base64
	echo "bb_ext3_cut_orphans: $1 base64 end"
}
# commit=3600: only the forced commit and sync write the journal, however
# long a loaded host takes to reach the cut.
setup() {
	$bb gunzip -c /ext3/e3_big.img.gz | $bb dd of=/dev/ram0 bs=65536 2>/dev/null
	$bb mount -t ext3 -o commit=3600 /dev/cutdisk0 /mnt || return 1
	$bb mkdir /mnt/p
	(cd /mnt/p && $bb touch $($bb seq 1 1600))
}
fill_transaction() {
	$bb sync
	$bb chmod 0600 /mnt/p/*
}
# The commit state of kjournald: S once it waits for the next request.
kjournald() {
	for s in /proc/[0-9]*/stat; do
		read -r line < $s 2>/dev/null || continue
		case "$line" in *"(kjournald) "*) set -- ${line#*) }; echo $1;; esac
	done
}
# The transaction the operation forced out (its commit began before the
# operation went on) commits on its own: once kjournald is back waiting
# and the disk saw no write since the last look, nothing of the rest
# reaches it.
cut_now() {
	last=none
	i=0
	while [ "$(kjournald)" != S ] || [ "$($cut /dev/cutdisk0)" != "$last" ]; do
		i=$((i + 1))
		[ $i -lt 3000 ] || { fail cut "kjournald never settled: $(kjournald)"; break; }
		last=$($cut /dev/cutdisk0)
		$bb usleep 100000
	done
	$cut /dev/cutdisk0 0 drop
}
finish() {
	$bb umount /mnt
	echo "bb_ext3_cut_orphans: $1: $($cut /dev/cutdisk0)"
	$cut /dev/cutdisk0 0 pass
	emit $1_cut
	if ! $bb mount -t ext3 /dev/ram0 /mnt; then
		fail $1 "the replaying mount"
		return 1
	fi
}

# An open unlinked file: its inode heads the orphan list on disk.
if setup; then
	$bb dd if=/dev/zero of=/mnt/open bs=1k count=300 2>/dev/null
	exec 3</mnt/open
	ino=$($bb stat -c %i /mnt/open)
	$bb rm /mnt/open
	$bb sync
	cut_now
	exec 3<&-
	echo "bb_ext3_cut_orphans: unlinked: inode $ino"
	if finish unlinked; then
		[ -e /mnt/open ] && fail unlinked "the removed name came back"
		$bb umount /mnt
		emit unlinked_replayed
	fi
else
	fail unlinked "mount"
fi

# A truncate of 40 MiB to 1000000 bytes: the size change and the orphan
# entry commit, the freeing does not.
if setup; then
	$bb dd if=/dev/zero of=/mnt/big bs=1M count=40 2>/dev/null
	ino=$($bb stat -c %i /mnt/big)
	fill_transaction
	$bb truncate -s 1000000 /mnt/big
	cut_now
	echo "bb_ext3_cut_orphans: truncated: inode $ino"
	if finish truncated; then
		size=$($bb stat -c %s /mnt/big)
		[ "$size" = 1000000 ] || fail truncated "size $size after the mount"
		$bb umount /mnt
		emit truncated_replayed
	fi
else
	fail truncated "mount"
fi

# An O_DIRECT write of 16 MiB past the end of a 102400-byte file: the
# allocations before the forced commit reach the disk with the orphan
# entry, the new size does not.
if setup; then
	$bb dd if=/dev/zero of=/mnt/direct bs=1k count=100 2>/dev/null
	ino=$($bb stat -c %i /mnt/direct)
	fill_transaction
	$bb dd if=/dev/zero of=/mnt/direct bs=16M count=1 oflag=direct conv=notrunc 2>/dev/null ||
		fail direct "the direct write"
	cut_now
	echo "bb_ext3_cut_orphans: direct: inode $ino"
	if finish direct; then
		size=$($bb stat -c %s /mnt/direct)
		[ "$size" = 102400 ] || fail direct "size $size after the mount"
		$bb umount /mnt
		emit direct_replayed
	fi
else
	fail direct "mount"
fi
echo "bb_ext3_cut_orphans: $failed failed"
machine_exit $failed
