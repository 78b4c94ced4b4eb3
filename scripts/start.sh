#!/usr/bin/env bash
# Installs the Debian packages that are missing, builds Velmora (Release) into build-release/, installs it
# for the current user and starts it:
#   the program and its data folder pdata/  -> ~/.local/lib/velmora/
#   the engine                              -> <data folder>/Velmora/VelmoraEngine
# where <data folder> is $XDG_DATA_HOME, else ~/.local/share.
set -euo pipefail
cd "$(dirname "$0")/.."

# The program's own packages only: the tests and their tools are test.sh's.
bash scripts/install-deps.sh --program

echo "== Building (Release) into build-release/"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target Velmora VelmoraEngine EngineStop page_templates

program_dir="$HOME/.local/lib/velmora"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
case "$data_home" in /*) ;; *) data_home="$HOME/.local/share" ;; esac
engine_dir="$data_home/Velmora"

# Copies Source to Target through a temporary file, so a running copy of the
# old file is never overwritten in place.
place() {
  local source=$1 target=$2
  cp -f "$source" "$target.new.$$"
  mv -f "$target.new.$$" "$target"
}

echo "== Installing into $program_dir"
mkdir -p "$program_dir/pdata" "$engine_dir"
place build-release/bin/Velmora "$program_dir/Velmora"
for file in build-release/bin/pdata/*; do
  place "$file" "$program_dir/pdata/$(basename "$file")"
done
place build-release/bin/VelmoraEngine "$engine_dir/VelmoraEngine"
chmod 755 "$program_dir/Velmora" "$program_dir/pdata/EngineStop" "$engine_dir/VelmoraEngine"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Velmora is built and installed, but there is no display to show its window" >&2
  echo "(neither DISPLAY nor WAYLAND_DISPLAY is set). Run this script from a desktop session," >&2
  echo "or start $program_dir/Velmora there." >&2
  exit 1
fi

echo "== Starting Velmora"
exec "$program_dir/Velmora"
