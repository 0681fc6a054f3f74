#!/usr/bin/env bash
# tests/wasapi-wine/run.sh [BUILD-WIN [BUILD]]: runs the WASAPI engine's test over wine's own WASAPI in
# a fresh wine prefix. Wine's audio goes to alsa-lib, whose whole configuration is a file of ours naming
# the ALSA test device of tests/alsa-device/ (BUILD: the Linux build that holds it, default build;
# BUILD-WIN: the Windows build, default build-win). No sound card, no kernel module, no network.
set -euo pipefail
cd "$(dirname "$0")/../.."
win=$(realpath "${1:-build-win}")
linux=$(realpath "${2:-build}")
plugin="$linux/tests/alsa-device/libasound_module_pcm_orvane_test.so"
[ -f "$plugin" ] || { echo "wasapi-wine: $plugin is missing (build the Linux tree first)" >&2; exit 1; }
. scripts/wine-prefix.sh
# The test must see the system's endpoints, never the simulator.
unset ORVANE_VIRTUAL_HW

# A playback DAC with a short list of rates and formats, and a capture device that records the file
# the test writes (in real time, as wine reads it period by period).
devices() {
  local dir="$WINEPREFIX/devices"
  mkdir -p "$dir"
  cat >"$dir/asound.conf" <<CONF
pcm_type.orvane_test { lib "$plugin" }
pcm.orvane_dac {
  type orvane_test
  hint { show on description "orvane test DAC" }
  playback 1
  capture 0
  rates [ 44100 96000 ]
  formats [ S16_LE S32_LE ]
  channels_min 2
  channels_max 2
  output "$dir/out.raw"
  pace 20
  log "$dir/dev.log"
}
pcm.orvane_adc {
  type orvane_test
  hint { show on description "orvane test ADC" }
  playback 0
  capture 1
  rates [ 48000 ]
  formats [ S16_LE ]
  channels_min 2
  channels_max 2
  input "$dir/in.raw"
  pace "realtime"
  log "$dir/dev.log"
}
CONF
  : >"$dir/in.raw"
  export ALSA_CONFIG_PATH="$dir/asound.conf" ORVANE_WASAPI_DIR="$dir"
  # Wine's audio through alsa-lib, with our two devices as its endpoints.
  local drv='HKCU\Software\Wine\Drivers'
  scripts/wine.sh reg add "$drv" /v Audio /d alsa /f >/dev/null 2>&1 &&
    scripts/wine.sh reg add "$drv\\winealsa.drv" /v ALSAOutputDevices /t REG_MULTI_SZ /d orvane_dac /f \
      >/dev/null 2>&1 &&
    scripts/wine.sh reg add "$drv\\winealsa.drv" /v ALSAInputDevices /t REG_MULTI_SZ /d orvane_adc /f \
      >/dev/null 2>&1 || { echo "wasapi-wine: reg add failed"; return 1; }
}
fresh_prefix wasapi-wine devices
timeout 300 scripts/wine.sh "$win/tests/wasapi-wine/wasapi_wine_test.exe"
