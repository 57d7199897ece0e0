#!/bin/sh
# The six scenarios two builds are compared on (rates 44.1-192 kHz, fixed, random and odd blocks,
# parameter changes, MIDI CC, bypass), rendered through one bundle into OUTDIR; compare two such
# folders with render_difference.py. Usage: render_scenarios.sh RENDER BUNDLE OUTDIR
set -eu
render="$1"; bundle="$2"; out="$3"; mkdir -p "$out"
r() { name="$1"; shift; "$render" --plugin "$bundle" --output "$out/$name.wav" "$@" > "$out/$name.txt"; }
r s1_48k_512_changes --rate 48000 --block 512 --seconds 6 --signal noise --set SPHERE=2@48000 --set CONTOUR=0@96000 --set SPHERE=0@150000 --set CONTOUR=2@200000
r s2_192k_32_changes --rate 192000 --block 32 --seconds 4 --signal noise --set CONTOUR=2@192000 --set SPHERE=2@400000 --set CONTOUR=0@600000
r s3_44k_random --rate 44100 --block 1024 --random-blocks 7 --seconds 5 --signal noise
r s4_96k_4096 --rate 96000 --block 4096 --seconds 5
r s5_88k_odd_midi --rate 88200 --blocks 1,7,64,333 --seconds 5 --signal noise --midi-cc 1=127@44100 --midi-cc 2=0@100000 --midi-cc 3=127@200000 --midi-cc 3=0@300000
r s6_48k_256_bypass --rate 48000 --block 256 --seconds 6 --signal noise --host-bypass 1@60000 --host-bypass 0@120000 --set bypass=1@180000 --set bypass=0@230000
