#!/usr/bin/env bash
# pack.sh [--tar-only] BUILD OUTDIR: packs what BUILD has built, compiling nothing:
# OUTDIR/kavrix_V_ARCH.deb (CPack; not with --tar-only) and OUTDIR/kavrix-V-linux-ARCH.tar.gz (the
# program folder, for a per-user install).
set -euo pipefail
tar_only=0
if [ "${1:-}" = --tar-only ]; then
  tar_only=1
  shift
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for program in kavrix kavrix-cli q7tunnel kavrix-service; do
  [ -x "$build/bin/$program" ] || { echo "pack: $build/bin/$program is not built" >&2; exit 1; }
done
if [ "$tar_only" = 0 ]; then
  if ! cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" > "$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    exit 1
  fi
  cp "$work"/cpack/*.deb "$out/"
fi

folder=kavrix-$version
cmake --install "$build" --prefix "$work/$folder" --strip > /dev/null
tar -C "$work" --owner=0 --group=0 --sort=name -czf "$out/kavrix-$version-linux-$arch.tar.gz" "$folder"
ls "$out"/kavrix[_-]"$version"*
