#!/bin/sh
# /init of the bed's guest. Loads the drivers, mounts the host's root read-only
# over 9p at /host, makes the serial nodes root:dialout 0660 as udev would
# (mdev -d, listening like udev, also handles replugs), then runs the steps file that the host named on
# the kernel command line (hil.steps=PATH, a host path) and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

while read -r module; do
  insmod "/lib/modules/$module.ko" || echo "HIL-INIT cannot load $module"
done </lib/modules/order

mdev -s
mdev -d

if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host; then
  echo "HIL-INIT the host's root cannot be mounted"
  echo "HIL-DONE status=125"
  poweroff -f
fi
mount -o bind /dev /host/dev
mount -t devpts devpts /host/dev/pts 2>/dev/null
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
# The host's /tmp stays visible (a build tree may live there); what the guest
# writes goes to /run, a tmpfs of its own.
mount -t tmpfs run /host/run
mkdir -p /host/run/lock /host/run/tmp
chmod 1777 /host/run/lock /host/run/tmp

# The operator (uid 1000, in dialout) and an outsider (uid 1001) by name.
cp /host/etc/passwd /tmp/passwd
cp /host/etc/group /tmp/group
echo "operator:x:1000:1000:operator:/run/home-1000:/bin/sh" >>/tmp/passwd
echo "outsider:x:1001:1001:outsider:/run/home-1001:/bin/sh" >>/tmp/passwd
echo "operator:x:1000:" >>/tmp/group
echo "outsider:x:1001:" >>/tmp/group
mount -o bind /tmp/passwd /host/etc/passwd
mount -o bind /tmp/group /host/etc/group

# Waits until the node exists with the owner and mode that mdev gives it.
wait_node() {
  for _ in $(seq 1 200); do
    [ "$(stat -c '%u:%g %a' "$1" 2>/dev/null)" = "0:20 660" ] && return 0
    sleep 0.05
  done
  echo "HIL-INIT $1 did not appear as root:dialout 660"
  return 1
}
wait_node /dev/ttyS1 && wait_node /dev/ttyUSB0

steps=$(sed -n 's/.*hil\.steps=\([^ ]*\).*/\1/p' /proc/cmdline)
if [ -n "$steps" ] && [ -f "/host$steps" ]; then
  . "/host$steps"
  status=$?
  # What the kernel said about the adapter coming and going.
  dmesg | grep -E 'usb 1-|ftdi|ttyUSB|usbserial' | sed 's/^/HIL-KERNEL /'
  echo "HIL-DONE status=$status"
else
  echo "HIL-INIT no steps file: $steps"
  echo "HIL-DONE status=125"
fi
sync
poweroff -f
