#!/usr/bin/env bash
# Runs a command under a private Xvfb on a free display, stopped afterwards:
#   scripts/xvfb.sh COMMAND [ARGS...]
set -euo pipefail
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xpid=$!
read -r display <"$fifo"
rm -f "$fifo"
trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null || true' EXIT
export DISPLAY=":$display"
# Mesa's software Vulkan driver; naming its ICD alone halves device creation time.
icd=$(ls /usr/share/vulkan/icd.d/lvp_icd*.json 2>/dev/null | head -1 || true)
[ -n "$icd" ] && export VK_ICD_FILENAMES="$icd"
export SDL_AUDIO_DRIVER="${SDL_AUDIO_DRIVER:-dummy}"
"$@"
