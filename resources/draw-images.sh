#!/usr/bin/env bash
# Redraws vantorel_logo.png and vantorel_banner.jpg in this directory (the window's compiled-in images)
# with the small Qt program drawimages.cpp. Needs qtbase5-dev; runs without a display.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++17 -fPIC -O1 -o "$work/drawimages" "$here/drawimages.cpp" $(pkg-config --cflags --libs Qt5Gui)
QT_QPA_PLATFORM=offscreen "$work/drawimages" "$here"
