# Installs the Debian packages the build needs, only when some are missing.
# Sourced by run.sh and test.sh.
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
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
