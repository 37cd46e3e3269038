#!/usr/bin/env bash
# Installs every Debian package Zelvo Desk needs to build, run and test.
# Quick when everything is already present: apt is only touched for what is missing.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  # toolchain
  cmake ninja-build g++ ccache pkg-config
  # Qt 5.15
  qtbase5-dev qtdeclarative5-dev qtmultimedia5-dev libqt5opengl5-dev libqt5svg5-dev
  libqt5multimedia5-plugins qttools5-dev-tools
  qml-module-qtquick2 qml-module-qtquick-window2 qml-module-qtquick-controls2
  qml-module-qtquick-controls qml-module-qtquick-dialogs qml-module-qtquick-layouts
  qml-module-qtgraphicaleffects qml-module-qtmultimedia qml-module-qt-labs-folderlistmodel
  qml-module-qt-labs-settings
  fonts-lato fonts-open-sans qml-module-qttest qtdeclarative5-dev-tools
  # FFmpeg 5.1
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libavfilter-dev libavdevice-dev ffmpeg
  # OpenCV modules the project uses
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-features2d-dev
  libopencv-flann-dev libopencv-objdetect-dev libopencv-calib3d-dev
  # cascade files the lens-shape model's tests load as format fixtures
  opencv-data
  # schemas, network, XML, metadata
  libprotobuf-dev protobuf-compiler libcurl4-openssl-dev libpugixml-dev libexiv2-dev
  # offline profile encryption and password verifier; package signatures
  libssl-dev
  # unpacking of firmware and program-update packages
  libzip-dev zip
  # simulated cloud peer (HTTP and TLS server)
  libcpp-httplib-dev
  # benchmark peers of the configuration reader, camera calls and previews
  libxml2-utils python3-protobuf python3-pil
  # tests: X server, GL, audio, RTSP peer
  xvfb xauth mesa-utils libgl1-mesa-dri libgtest-dev libgmock-dev clang-format
  pulseaudio pulseaudio-utils openssl
  gstreamer1.0-rtsp gir1.2-gst-rtsp-server-1.0 libgstrtspserver-1.0-dev python3-gi
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  gstreamer1.0-tools
  # RTMP peer of the live-output tests
  nginx libnginx-mod-rtmp
  # second reader of the spherical-video metadata in the media tests
  libimage-exiftool-perl
  # reader of the snapshots' photo-sphere XMP in the player's capture tests
  exiv2
  # picture sizes and formats in the player's capture tests
  imagemagick
  # immutable files (chattr) in the player's converting tests
  e2fsprogs
  # second UPnP client checking the simulated gateway; LAN scan benchmark peer
  miniupnpc nmap
  # a real UPnP gateway for the port mapper's tests, and the firewall it fills
  miniupnpd nftables
  # USB device tools placed beside the program
  adb fastboot
  # window manager and real pointer input of the full-screen tests
  openbox xdotool
  # the demo of run.sh: a session per peer (setsid) and the HTTP client of its test
  util-linux curl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
# miniupnpd is only ever run by the tests, inside a namespace of their own:
# its system service must never start on this computer's network.
if command -v debconf-set-selections >/dev/null 2>&1; then
  echo "miniupnpd miniupnpd/start_daemon boolean false" | $SUDO debconf-set-selections
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
