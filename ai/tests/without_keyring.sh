#!/usr/bin/env bash
# Runs a program on a private session bus that has no Secret Service and cannot start one (the
# bus has no service directories): a desktop without a running keyring.
set -uo pipefail
dir="$(mktemp -d)"
cat > "$dir/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
export HOME="$dir/home"
mkdir -p "$HOME"
dbus-run-session --config-file="$dir/session.conf" -- "$@"
status=$?
rm -rf "$dir"
exit $status
