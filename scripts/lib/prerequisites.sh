# Sourced by the scripts: missing_packages reads "tool package" lines on its
# standard input and prints, one a line, the Debian package of each tool that
# is not on PATH; install_packages installs the packages it is given with
# apt-get, through sudo when not root, and fails with a line that names them
# where it cannot.

missing_packages() {
  local tool package
  while read -r tool package; do
    [ -z "$tool" ] || command -v "$tool" >/dev/null || printf '%s\n' "$package"
  done
}

install_packages() {
  [ $# -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if ! command -v apt-get >/dev/null || { [ -n "$sudo" ] && ! command -v sudo >/dev/null; }; then
    echo "FAIL: install $* (no apt-get here, or no sudo)" >&2
    return 1
  fi
  echo "Installing $* ..."
  $sudo apt-get update -qq && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}
