# Shared by the top-level scripts: installs the Debian packages the build, the tests
# and the sample installation need, when they are missing.
KAVEL_PACKAGES=(cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
  libbenchmark-dev libgdbm-dev ncompress tmux util-linux procps w3m sed tar gzip coreutils)
KAVEL_PACKAGES+=(mandoc man-db groff-base pkgconf ansible ansible-lint)  # man page checks, consumer and fleet tests
KAVEL_PACKAGES+=(sqlite3 libsqlite3-dev)
KAVEL_PACKAGES+=(binutils)  # objcopy, readelf: stripped installs and media
KAVEL_PACKAGES+=(libc++-dev libc++abi-dev)  # tests/e2e/libcxx_test.sh: the tree with clang and libc++ (about a minute)
KAVEL_PACKAGES+=(libssl-dev openssl)  # libcrypto: digests and media signatures; openssl for mkdist
KAVEL_PACKAGES+=(libtinfo-dev)  # the terminal database of the menu engine
KAVEL_PACKAGES+=(python3)  # the independent list of character references
KAVEL_PACKAGES+=(time)  # bench/store_memory: the peak resident memory of a command
KAVEL_PACKAGES+=(python3-doc sqlite3-doc)  # the documentation the help viewer is compared with w3m on

ensure_packages() {
  local missing=() p
  for p in "${KAVEL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Another run (a second clone's run-tests, an Ansible run) may hold the
    # package locks: wait for them instead of failing.
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" </dev/null
  fi
}
