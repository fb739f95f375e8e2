#!/usr/bin/env bash
# Runs a test binary inside the private session bus of dbus-run-session with an unlocked
# gnome-keyring holding only the secrets component.
set -uo pipefail
export HOME="$(mktemp -d)"
export XDG_DATA_HOME="$HOME/.local/share" XDG_RUNTIME_DIR="$HOME/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf 'test\n' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
# Wait until the started daemon owns the name (asking the name itself would let the bus start a
# second, locked daemon) and its unlocked login collection is the default.
for _ in $(seq 100); do
  owned=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null)
  if [ "$owned" = "(true,)" ]; then
    alias=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null)
    case "$alias" in *collection/login*) break ;; esac
  fi
  sleep 0.1
done
# QB_KEYRING_FILTER picks the GoogleTest cases; "none" runs a program that is no GoogleTest.
filter="${QB_KEYRING_FILTER:-Keyring.*}"
if [ "$filter" = none ]; then
  QB_KEYRING_SESSION=1 "$@"
else
  QB_KEYRING_SESSION=1 "$@" --gtest_filter="$filter"
fi
status=$?
rm -rf "$HOME"
exit $status
