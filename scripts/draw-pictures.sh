#!/usr/bin/env bash
# Draws the pictures of docs/ from their Graphviz sources beside them.
#
# The SVG files are committed, so neither the build nor the tests need
# Graphviz; run this after changing a .dot file, look at the result, and
# commit both.
#
#   bash scripts/draw-pictures.sh            docs/pictures/*.dot -> *.svg
#   bash scripts/draw-pictures.sh --preview  also screenshots each SVG at the
#                                            width GitHub gives a README image
#                                            (830 px) into out/pictures/*.png
#
# Needs Graphviz (Debian package graphviz); --preview also needs Chromium
# (Debian package chromium).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v dot >/dev/null || { echo "no dot found (Debian package graphviz)" >&2; exit 1; }
for source in docs/pictures/*.dot; do
  dot -Tsvg "$source" -o "${source%.dot}.svg"
  echo "drew ${source%.dot}.svg"
done

[ "${1:-}" = --preview ] || exit 0
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "no chromium found for --preview (Debian package chromium)" >&2; exit 1; }
mkdir -p out/pictures
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
flags=(--headless --disable-gpu --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$profile")
# Chromium will not start as root without it; nobody else needs it.
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
for svg in docs/pictures/*.svg; do
  name=$(basename "$svg" .svg)
  page=out/pictures/$name.html
  # Shown as a README shows an image: at most the column's width, scaled down
  # (never up) to fit it.
  printf '<!doctype html><body style="margin:0;width:830px"><img src="%s" style="max-width:100%%"></body>\n' \
    "$PWD/$svg" >"$page"
  "$browser" "${flags[@]}" --window-size=830,1400 --screenshot="$PWD/out/pictures/$name.png" \
    "file://$PWD/$page" >/dev/null 2>&1
  echo "previewed out/pictures/$name.png"
done
