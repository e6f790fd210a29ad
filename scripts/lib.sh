# Shared by the scripts: package installation and the build.
# shellcheck shell=bash

DDMS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

# ensure_packages PKG...: installs the Debian packages that are missing
# (only as root; otherwise says what to install).
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]} (run as root, or: sudo apt-get install ${missing[*]})" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  if [ -z "${DDMS_APT_UPDATED:-}" ]; then
    apt-get update -qq >/dev/null || true
    DDMS_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

BASE_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev adb nlohmann-json3-dev python3 procps abigail-tools iproute2 bash-completion zlib1g-dev libssl-dev openssl groff-base
  libzstd-dev liblz4-dev libbrotli-dev
  python3-pytest mypy python3-venv python3-setuptools python3-wheel)

# configure_build DIR [cmake args...]
configure_build() {
  local dir=$1
  shift
  cmake -S "$DDMS_ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"
    return 1
  }
  cmake --build "$dir" -j "$JOBS"
}
