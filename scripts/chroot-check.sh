#!/usr/bin/env bash
# A check run by hand, as root, on a built tree: the demo and the test suite inside a chroot into
# a plain folder (no mount namespace can be made there), as root and as a normal user, and then
# as that user outside the chroot. The folder holds only bind mounts of this machine's /usr,
# /etc, /dev, /proc, /sys and the tree; nothing is installed into it and it is removed at the end.
#   scripts/chroot-check.sh [build folder, default build/rel] [user, default zvcheck]
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(pwd)
build=$(realpath "${1:-build/rel}")
user=${2:-zvcheck}
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 2; }
id "$user" >/dev/null 2>&1 || useradd -m "$user"

root=$(mktemp -d /tmp/zv-chroot-XXXXXX)
chmod 0755 "$root"
mounts=()
bind() {  # source, target inside the chroot, extra options
    mkdir -p "$root$2"
    mount --rbind "$1" "$root$2"
    mount --make-rslave "$root$2"
    mounts=("$root$2" "${mounts[@]}")
}
cleanup() {
    for m in "${mounts[@]}"; do umount -R "$m" 2>/dev/null || umount -lR "$m"; done
    rm -rf "$root"
}
trap cleanup EXIT

bind /usr /usr
bind /etc /etc
bind /dev /dev
bind /sys /sys
mkdir -p "$root/proc" && mount -t proc proc "$root/proc" && mounts=("$root/proc" "${mounts[@]}")
bind "$tree" "$tree"
for l in bin sbin lib lib64; do [ -e "/$l" ] && ln -s "usr/$l" "$root/$l"; done
mkdir -p "$root/tmp" "$root/run" "$root/root" "$root/var/tmp" "$root/home/$user"
chmod 1777 "$root/tmp" "$root/var/tmp"
chown "$user:" "$root/home/$user"
# The tests write their logs into the build folder.
chmod -R o+rwX "$build"

inside() {  # user, command
    local home=/home/$1
    [ "$1" = root ] && home=/root
    chroot --userspec="$1:$1" "$root" /usr/bin/env -i HOME="$home" \
        PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 /bin/bash -c "$2"
}
suite="cd '$build' && ctest -j8 --output-on-failure >\$HOME/ctest.log 2>&1; rc=\$?; tail -4 \$HOME/ctest.log; exit \$rc"
demo="'$build/demo/ctdemo' >\$HOME/demo.log 2>&1; rc=\$?; tail -3 \$HOME/demo.log; exit \$rc"

echo "== chroot, root: demo"
inside root "$demo"
echo "== chroot, root: suite"
inside root "$suite"
echo "== chroot, $user, no /run/pcscd: the demo refuses with a reason"
rm -rf "$root/run/pcscd"
if inside "$user" "$demo"; then echo "expected a refusal" >&2; exit 1; fi
echo "== chroot, $user, /run/pcscd made by root: demo and suite"
mkdir -m 0755 "$root/run/pcscd"
inside "$user" "$demo"
inside "$user" "$suite"
echo "== $user, outside the chroot: suite"
su "$user" -s /bin/bash -c "$suite"
echo "== all passed"
