# Installs the Debian packages the build needs, only when some are missing.
# Sourced by run.sh and test.sh. Not root and without sudo, it names the
# missing packages and the command to install them as root, and stops the
# script with status 2.
mipforge_install_deps() {
  local pkgs=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev
              libbenchmark-dev libpng-dev libjpeg-dev zlib1g-dev
              libegl-dev libgles-dev pkgconf libjemalloc-dev "$@")
  local missing=()
  local p
  for p in "${pkgs[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
      if ! command -v sudo >/dev/null 2>&1; then
        {
          echo "${0##*/}: these packages are missing: ${missing[*]}"
          echo "Install them as root (there is no sudo here), then run this again:"
          echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
        } >&2
        exit 2
      fi
      sudo="sudo"
    fi
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
