# Sourced by the scripts: installs the Debian packages named as arguments that are missing (root only).
ensure_packages() {
  missing=""
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages:$missing (run as root, or install them with apt-get)" >&2
    return 1
  fi
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  wait_for_package_lock || return 1
  # Another apt may take the lock between the look and the call: apt then waits for what is left.
  local left=$((package_lock_deadline - $(date +%s)))
  [ "$left" -gt 0 ] || left=1
  apt-get -o DPkg::Lock::Timeout="$left" update -q >/dev/null || return 1
  # shellcheck disable=SC2086
  apt-get -o DPkg::Lock::Timeout="$left" install -y -q --no-install-recommends $missing >/dev/null
}

# The locks of dpkg and apt. On a fresh machine a first boot's upgrades often hold them for minutes.
PACKAGE_LOCKS="/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock"

# The process that holds one of the package locks ("pid name"), or nothing. dpkg and apt lock by fcntl,
# which /proc/locks lists with the holder's pid and the file as "major:minor:inode", the device's numbers
# in hex: an inode number alone may belong to any other user's file on another file system.
package_lock_holder() {
  local lock file pid
  for lock in $PACKAGE_LOCKS; do
    [ -e "$lock" ] || continue
    # shellcheck disable=SC2046
    file=$(printf '%02x:%02x:%s' $(stat -c '%Hd %Ld %i' "$lock"))
    pid=$(awk -v file="$file" '{ o = $2 == "->"; if ($(6 + o) == file) { print $(5 + o); exit } }' /proc/locks)
    if [ -n "$pid" ]; then
      echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null || echo '?')"
      return
    fi
  done
}

# Waits while another process holds a package lock, up to PACKAGE_LOCK_WAIT seconds (600 by default),
# saying once for whom; sets package_lock_deadline for apt's own wait. Fails when the lock stays held.
wait_for_package_lock() {
  package_lock_deadline=$(($(date +%s) + ${PACKAGE_LOCK_WAIT:-600}))
  local holder said=""
  while holder=$(package_lock_holder) && [ -n "$holder" ]; do
    if [ "$(date +%s)" -ge "$package_lock_deadline" ]; then
      echo "the package lock is still held by process $holder after ${PACKAGE_LOCK_WAIT:-600} s" >&2
      return 1
    fi
    if [ "$said" != "$holder" ]; then
      echo "waiting up to ${PACKAGE_LOCK_WAIT:-600} s for the package lock, held by process $holder"
      said=$holder
    fi
    sleep 2
  done
}

# What building the Linux library and running Java programs under it takes.
LINUX_BUILD_PACKAGES="cmake ninja-build g++ openjdk-17-jdk-headless zlib1g-dev"
# What the tests, the fuzz targets, the Windows cross-build and the benchmarks add; ASM reads class files
# independently of us in the class-file tests, and Boost's graph library computes dominators independently
# of us in the dominator tests and benchmark; Ant, JUnit 4 and Maven with its resources plugin are the
# tools that the build-monitoring probes watch in the JVM tests; gdb prints the stacks of a child process
# that a test finds hung before it kills it; Groovy's, Guava's and H2's archives are the big program whose
# classes come before the first start of a recording mode; Python runs the include-graph check; strace
# counts the names that a start looks at in a co-tenant test.
TEST_PACKAGES="libgtest-dev googletest libbenchmark-dev clang libclang-rt-14-dev g++-mingw-w64-x86-64-posix
  libz-mingw-w64-dev wine64 libasm-java libboost-graph-dev ant junit4 maven libmaven-resources-plugin-java gdb
  groovy libguava-java libh2-java python3 strace"

# The JDK the agent is built and tested against.
use_jdk17() {
  if [ -d /usr/lib/jvm/java-17-openjdk-amd64 ]; then
    export JAVA_HOME=/usr/lib/jvm/java-17-openjdk-amd64
  fi
}
