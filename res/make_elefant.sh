#!/bin/sh
# Draws the settings page's picture, share/elefant256.jpg, with ImageMagick.
# Drawn at twice the size and scaled down for smooth edges; -strip keeps the
# file free of timestamps so that a rerun gives the same bytes.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-"$here/../share/elefant256.jpg"}

convert -size 512x512 radial-gradient:'#eef6ff'-'#cde3f7' \
  -draw "scale 2,2
    fill '#b9d3ea' ellipse 136,214 88,14 0,360
    fill '#7d93aa'
    roundrectangle 176,160 198,214 10,10
    roundrectangle 120,166 142,214 10,10
    fill '#93a8bd'
    ellipse 156,148 70,54 0,360
    roundrectangle 150,166 172,218 10,10
    roundrectangle 96,166 118,218 10,10
    fill '#7d93aa'
    roundrectangle 96,206 118,218 6,6
    roundrectangle 150,206 172,218 6,6
    fill none stroke '#7d93aa' stroke-width 5 stroke-linecap round
    path 'M 224,140 C 236,150 238,164 232,176'
    stroke none fill '#5f7287' circle 232,180 232,186
    fill '#93a8bd'
    path 'M 76,132 C 52,146 22,136 21,104 L 21,90 A 10,10 0 0 1 41,90 L 41,100 C 42,114 56,118 68,104 Z'
    fill none stroke '#7d93aa' stroke-width 2 stroke-linecap round
    path 'M 24,104 C 29,106 34,106 39,104'
    path 'M 28,120 C 32,118 36,116 40,112'
    stroke none
    stroke none fill '#93a8bd'
    circle 90,104 90,152
    fill '#a7bbce' ellipse 136,110 36,46 0,360
    fill '#f2c4cc' ellipse 140,112 24,34 0,360
    fill '#fbfdff' stroke '#c9d6e2' stroke-width 1.5
    path 'M 78,140 C 70,152 62,156 52,154 C 60,150 66,144 70,136 Z'
    stroke none
    fill '#f4a9b5' circle 70,128 70,136
    fill '#26323f' circle 80,98 80,106
    fill '#ffffff' circle 83,95 83,97.5
    fill '#ffffff' fill-opacity 0.35
    ellipse 78,70 13,6 0,360
  " \
  -resize 256x256 -strip -sampling-factor 4:2:0 -quality 88 "$out"
