#!/usr/bin/env bash
# package_test.sh BUILD: packs what BUILD has built (no compiling) and checks the results as a
# user would meet them: the .deb's files, its Depends and lintian without errors; the program
# folder of the .tar.gz runs each program's --version from wherever it is unpacked.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps lintian file; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed (scripts/setup installs it)"; exit 77; }
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

"$here/pack.sh" "$build" "$work/out"
deb=$(echo "$work"/out/kavrix_"$version"_*.deb)
tgz=$(echo "$work"/out/kavrix-"$version"-linux-*.tar.gz)
[ -f "$deb" ] && [ -f "$tgz" ] || { echo "FAIL: pack.sh made $(ls "$work/out")"; exit 1; }

# The files, laid out as the programs expect them.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in usr/bin/kavrix usr/bin/kavrix-cli usr/bin/q7tunnel usr/bin/kavrix-service \
         usr/share/applications/kavrix.desktop usr/share/icons/hicolor/scalable/apps/kavrix.svg \
         usr/share/kavrix/deploy.ini usr/lib/systemd/system/kavrix-service.service \
         usr/lib/systemd/system/kavrix-edge@.service usr/share/doc/kavrix/copyright usr/share/doc/kavrix/changelog.gz; do
  grep -qxF "./$f" <<< "$contents" || fail "the .deb lacks /$f"
done

# Depends names the Debian packages of the libraries linked, found by dpkg-shlibdeps.
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libstdc++6 libssl3 libcurl4 libsqlite3-0 libqt6widgets6 libqt6svg6 libmaxminddb0 \
               libhttp-parser2.9 libzstd1; do
  pattern=$(sed 's/[+.]/\\&/g' <<< "$package")
  grep -qE "(^|, )$pattern( |,|$)" <<< "$depends" || fail "Depends lacks $package: $depends"
done

# The units ship disabled: nothing in the package enables or starts them.
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  [ ! -e "$work/control/$script" ] || fail "the .deb runs a $script script"
done

if ! lintian --fail-on error --tag-display-limit 0 "$deb" > "$work/lintian.log" 2>&1; then
  cat "$work/lintian.log" >&2
  fail "lintian reports errors"
fi

# The per-user folder: unpacked somewhere new, each program answers from there.
mkdir "$work/unpacked" "$work/home"
tar -C "$work/unpacked" -xzf "$tgz"
folder="$work/unpacked/kavrix-$version"
for f in bin/kavrix bin/kavrix-cli bin/q7tunnel bin/kavrix-service share/kavrix/deploy.ini; do
  [ -e "$folder/$f" ] || fail "the folder lacks $f"
done
for program in kavrix kavrix-cli q7tunnel kavrix-service; do
  got=$(env -i PATH=/usr/bin:/bin HOME="$work/home" QT_QPA_PLATFORM=offscreen timeout 60 \
          "$folder/bin/$program" --version 2>&1) || fail "$program --version failed: $got"
  [ "$got" = "$version" ] || fail "$program --version printed '$got', not '$version'"
done
# Asking for the version writes nothing: not beside the programs, not in the user's data.
[ -z "$(ls -A "$work/home")" ] || fail "--version wrote into the home folder: $(ls -A "$work/home")"

exit $status
