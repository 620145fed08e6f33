#!/bin/sh
# Installs the build into a fresh prefix, starts the installed client and registers its
# desktop entry for a throwaway user, as a packager and a newcomer would.
set -eu
build=$1
tmp=$(mktemp -d /tmp/tbq_install_XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*"; exit 1; }
out=$("$prefix/bin/tobrelquin" --version)
case $out in "Tobrelquin "[0-9]*) ;; *) fail "--version printed '$out'" ;; esac
[ -f "$prefix/lib/tobrelquin/data/app.so" ] || fail "no data/app.so"
[ -f "$prefix/lib/tobrelquin/data/assets/app_icon.png" ] || fail "no assets"
[ -f "$prefix/lib/tobrelquin/tobrelquin.installed" ] || fail "no install marker"
[ -f "$prefix/share/icons/hicolor/256x256/apps/tobrelquin.png" ] || fail "no icon"
# The web launcher beside the client: root runs it, so it is root's, and it is never setuid.
launcher=$prefix/lib/tobrelquin/tobrelquin-webproc
[ -x "$launcher" ] && [ ! -L "$launcher" ] || fail "no web launcher beside the client"
[ "$(stat -c %a "$launcher")" = 755 ] || fail "web launcher mode $(stat -c %a "$launcher")"
if [ "$(id -u)" = 0 ]; then
  [ "$(stat -c %u "$launcher")" = 0 ] || fail "web launcher not root's"
  # The install step made the web account: no home, no login, no group but its own.
  entry=$(getent passwd tobrelquin-web) || fail "no web account after the install"
  case $entry in *:/nonexistent:/usr/sbin/nologin) ;; *) fail "web account is '$entry'" ;; esac
  [ "$(id -G tobrelquin-web)" = "$(id -g tobrelquin-web)" ] || fail "web account has other groups"
  [ "$(id -u tobrelquin-web)" != 0 ] && [ "$(id -g tobrelquin-web)" != 0 ] || fail "web account is root's"
fi

desktop=$prefix/share/applications/tobrelquin.desktop
grep -qx "Exec=$prefix/bin/tobrelquin %u" "$desktop" || fail "Exec does not name the installed binary"
grep -qx "MimeType=x-scheme-handler/larkspan;" "$desktop" || fail "no larkspan handler"
# The installed entry as the distribution's validator reads it: no error, no warning.
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate missing (scripts/setup)"
report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
policy=$prefix/share/polkit-1/actions/org.tobrelquin.pkexec.policy
grep -q ">$prefix/lib/tobrelquin/tobrelquin<" "$policy" || fail "polkit action does not name the binary"
grep -q 'exec.allow_gui">true<' "$policy" || fail "polkit action drops the display"
# Each start asks again: a kept authorisation would let any program of the user start it as root.
! grep -q auth_admin_keep "$policy" || fail "polkit action keeps the authorisation"
grep -q '<allow_active>auth_admin</allow_active>' "$policy" || fail "polkit action does not ask"

# Run as root, the installed client takes its app only from a tree that root alone can change.
if [ "$(id -u)" = 0 ]; then
  lib=$prefix/lib/tobrelquin
  chmod o+w "$lib/data/app.so"
  rc=0
  QT_QPA_PLATFORM=offscreen timeout 60 "$prefix/bin/tobrelquin" >/dev/null 2>&1 || rc=$?
  [ "$rc" = 1 ] || fail "a world-writable app.so was not refused (exit $rc)"
  grep -q "refusing the app, $lib/data/app.so: writable by group or others" "$lib/vpn_debug.log" ||
    fail "no log line for the refusal"
  chmod o-w "$lib/data/app.so"
  # So does a folder above it that others may write, as a 2775 /usr/local of group staff.
  chmod 2775 "$prefix"
  rc=0
  QT_QPA_PLATFORM=offscreen timeout 60 "$prefix/bin/tobrelquin" >/dev/null 2>&1 || rc=$?
  [ "$rc" = 1 ] || fail "a group-writable folder above the tree was not refused (exit $rc)"
  grep -q "refusing the app, $prefix: writable by group or others" "$lib/vpn_debug.log" ||
    fail "no log line for the refusal of $prefix"
  chmod 0755 "$prefix"
fi

# A test user's own data folder, as a desktop's "open with" would register it.
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config
export XDG_DATA_DIRS=$prefix/share XDG_CURRENT_DESKTOP=X-Generic
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
cp "$desktop" "$XDG_DATA_HOME/applications/"
xdg-mime default tobrelquin.desktop x-scheme-handler/larkspan
got=$(xdg-mime query default x-scheme-handler/larkspan)
[ "$got" = "tobrelquin.desktop" ] || fail "xdg-mime names '$got'"
echo "installed tree starts and handles larkspan: links"
