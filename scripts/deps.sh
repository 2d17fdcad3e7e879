# Installs the Debian packages the build needs, only when some are missing.
# Sourced by run.sh, run_qub.sh and test.sh, each naming what it needs
# beyond the build. Not root and without sudo, it names every package that
# any of the three scripts would install and is missing, and the command to
# install them as root, and stops the script with status 2.

# The build's packages, then what run_qub.sh and test.sh add.
mipforge_build_packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev
                         libbenchmark-dev libpng-dev libjpeg-dev zlib1g-dev
                         libegl-dev libgles-dev pkgconf libjemalloc-dev)
# Mesa's EGL and GL drivers render the window system's frames.
mipforge_window_packages=(libegl-mesa0 libgl1-mesa-dri)
# Outside tools the tests compare with: ImageMagick and Pillow (pictures,
# DDS), stb_dxt (DXT benchmark), etc1tool (ETC1), Mesa's EGL/GL (ETC/EAC
# decoding), libETC1 (ETC benchmark), Eigen (eigenvector oracle).
mipforge_test_packages=(imagemagick python3-pil libstb-dev etc1tool libegl1 libegl-mesa0
                        libgl1-mesa-dri android-libetc1 libeigen3-dev)

# The packages of the arguments that are not installed, each once.
mipforge_missing() {
  local p seen=" "
  for p in "$@"; do
    case "$seen" in *" $p "*) continue ;; esac
    seen+="$p "
    dpkg -s "$p" >/dev/null 2>&1 || printf '%s\n' "$p"
  done
}

mipforge_install_deps() {
  local missing=() sudo=""
  mapfile -t missing < <(mipforge_missing "${mipforge_build_packages[@]}" "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      mapfile -t missing < <(mipforge_missing "${mipforge_build_packages[@]}" "$@" \
        "${mipforge_window_packages[@]}" "${mipforge_test_packages[@]}")
      {
        echo "${0##*/}: these packages are missing: ${missing[*]}"
        echo "Install them as root (there is no sudo here), then run this again (they are all"
        echo "that run.sh, run_qub.sh and test.sh need):"
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
      } >&2
      exit 2
    fi
    sudo="sudo"
  fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
