#!/usr/bin/env bash
# The Debian package as a user gets it: built by cpack from this build folder,
# its contents and control files read back, installed into a throw-away root
# with dpkg (maintainer scripts run against that root), the installed program
# checking the shipped configuration, then removed with its conffile kept.
#
#   package_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
fail() { echo "package test: $*" >&2; exit 1; }

cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(find "$work" -maxdepth 1 -name 'logicprocessor_*.deb' | head -1)
[ -n "$deb" ] || fail "cpack made no package"

contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/logicprocessor ./lib/systemd/system/logicprocessor.service \
            ./etc/logicprocessor/config.yaml ./usr/lib/sysusers.d/logicprocessor.conf \
            ./usr/share/doc/logicprocessor/copyright; do
  grep -q " $path\$" <<< "$contents" || fail "the package lacks $path"
done
grep -Eq ' \./usr/lib/[^ ]*liblogicprocessor\.so\.1(\.|$)' <<< "$contents" || fail "the package lacks the core library"
grep -Eq ' \./usr/lib/[^ ]*liblogicprocessor_settings\.so' <<< "$contents" || fail "the package lacks the components"

control=$(dpkg-deb -f "$deb")
grep -q '^Package: logicprocessor$' <<< "$control" || fail "wrong package name"
grep -Eq '^Depends: .*libyaml-cpp' <<< "$control" || fail "the libraries the program needs are not in Depends: $control"
# Listed whole before grep reads it: `grep -q` ends at the first match, and a
# writer still writing then dies of SIGPIPE, which pipefail takes for failure.
control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tf -)
grep -q '^./conffiles$' <<< "$control_files" || fail "no conffiles"
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./lib/systemd/system/logicprocessor.service)
for line in 'ExecReload=/bin/kill -HUP $MAINPID' 'ProtectSystem=strict' 'NoNewPrivileges=yes' 'User=logicprocessor' \
            'ExecStart=/usr/bin/logicprocessor run --config /etc/logicprocessor/config.yaml'; do
  grep -qxF "$line" <<< "$unit" || fail "the unit lacks '$line'"
done

# Installed into a root of its own: dpkg's database and the maintainer
# scripts (DPKG_ROOT set) stay inside it.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/etc"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --force-not-root --force-script-chrootless --force-depends --log=/dev/null "$@"; }
dpkg_root -i "$deb" > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i failed"; }
status=$(dpkg-query --root="$root" -W -f='${Status}\n' logicprocessor)
grep -q 'install ok installed' <<< "$status" || fail "not installed"
[ -x "$root/usr/bin/logicprocessor" ] || fail "the program did not land"
[ -f "$root/lib/systemd/system/logicprocessor.service" ] || fail "the unit did not land"
if command -v systemd-sysusers > /dev/null; then
  grep -q '^logicprocessor:' "$root/etc/passwd" || fail "the system user was not made in the root"
fi
"$root/usr/bin/logicprocessor" check "$root/etc/logicprocessor/config.yaml" > "$work/check.log" 2>&1 \
  || { cat "$work/check.log"; fail "the installed program refuses the shipped configuration"; }
version=$("$root/usr/bin/logicprocessor" --version)
grep -q 'logicprocessor' <<< "$version" || fail "the installed program does not run"

dpkg_root -r logicprocessor > "$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r failed"; }
[ ! -e "$root/usr/bin/logicprocessor" ] || fail "the program stayed after removal"
[ -f "$root/etc/logicprocessor/config.yaml" ] || fail "removal took the configuration (a conffile stays until purge)"

if command -v lintian > /dev/null; then
  # Errors only; the package is built by cpack, not by the Debian tools.
  lintian --suppress-tags "$(tr '\n' ',' < "$(dirname "$0")/lintian-accepted.txt")" "$deb" > "$work/lintian.log" 2>&1 || true
  if grep -q '^E:' "$work/lintian.log"; then grep '^E:' "$work/lintian.log"; fail "lintian errors"; fi
fi
echo "package test: $(basename "$deb") built, installed into a root, checked and removed"
