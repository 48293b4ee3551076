#!/bin/sh
# Installs the Debian packages that building and testing need, only those
# that are missing, then starts each program the tests run once, so that a
# missing piece fails here by its package's name instead of in a test.
# Runs apt-get through sudo when not root.
set -eu
# Installing is without recommends: list what a package only recommends but
# the tests need (pymodbus's serial client and server import python3-serial
# and python3-serial-asyncio). tshark reads the capture files the tests write;
# it needs nothing it only recommends, and its debconf question (capture as
# non-root) takes the default under the noninteractive front end. Qt Charts
# (the Devices view's plot) needs Qt's OpenGL module files, which qt6-base-dev
# only recommends. Building the Debian package needs dpkg-dev (dpkg-shlibdeps)
# and file; its test checks the service unit with systemd-analyze (package
# systemd), which runs man (package man-db) on the unit's documentation
# page. The MQTT tests start a mosquitto broker of their own (mosquitto, with
# mosquitto_passwd) and read it with mosquitto_sub (mosquitto-clients); openssl
# makes the certificate of the TLS test's broker. The publisher looks at a
# failed TLS handshake again with OpenSSL itself (libssl-dev) to say why. Profiles of named points
# are YAML, read with yaml-cpp (libyaml-cpp-dev). The metrics are formatted
# by prometheus-cpp (prometheus-cpp-dev) and served through civetweb
# (libcivetweb-dev); their tests read them with promtool and a Prometheus
# server of their own (prometheus; the node exporter it recommends is not
# needed) and with python3-prometheus-client's parser.
PACKAGES="build-essential cmake pkg-config git libgtest-dev libgmock-dev libbenchmark-dev
 qt6-base-dev libgl-dev libmodbus-dev python3-pymodbus python3-serial python3-serial-asyncio mbpoll
 qt6-charts-dev libqt6opengl6-dev xvfb xauth clang libclang-rt-14-dev clang-format clang-tidy tshark
 dpkg-dev file systemd man-db libmosquitto-dev mosquitto mosquitto-clients openssl libssl-dev
 libyaml-cpp-dev prometheus-cpp-dev libcivetweb-dev prometheus python3-prometheus-client
 debhelper lintian"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing$missing"
  $SUDO apt-get update -q
  # shellcheck disable=SC2086  # $missing holds separate names
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
  # These packages start a server where systemd runs (a broker on port 1883,
  # prometheus on 9090); the tests bring their own, so one just installed is
  # stopped and left off.
  for service in mosquitto prometheus; do
    case " $missing " in
      *" $service "*)
        if [ -d /run/systemd/system ]; then
          $SUDO systemctl disable --now "$service.service" >/dev/null 2>&1 || true
        fi ;;
    esac
  done
fi

# The proof, on every call. Each failure names the package that should
# provide what failed.
broken=""
fail() {  # package, what failed
  echo "setup: $1 is missing or broken: $2" >&2
  case " $broken " in *" $1 "*) ;; *) broken="$broken $1" ;; esac
}
# The Python peers run on Debian's python3, whatever python3 comes first on
# PATH; these are the modules they import.
if [ ! -x /usr/bin/python3 ]; then
  fail python3 "/usr/bin/python3 not found"
else
  py_failed=$(/usr/bin/python3 - <<'PY'
import importlib
packages = {"serial": "python3-serial", "serial_asyncio": "python3-serial-asyncio",
            "pymodbus": "python3-pymodbus", "prometheus_client": "python3-prometheus-client"}
for module in ("serial", "serial_asyncio", "pymodbus.client", "pymodbus.server",
               "pymodbus.datastore", "pymodbus.framer.ascii_framer", "pymodbus.transaction",
               "prometheus_client.parser"):
    try:
        importlib.import_module(module)
    except Exception as e:
        # Blame the module that is not there, not the one that imports it.
        name = getattr(e, "name", None) or module
        package = packages.get(name.split(".")[0], packages[module.split(".")[0]])
        print(f"{package}: /usr/bin/python3 cannot import {module} ({type(e).__name__}: {e})")
PY
  ) || fail python3 "/usr/bin/python3 does not run"
  # One line per failed module: "package: what failed".
  while IFS= read -r line; do
    [ -z "$line" ] || fail "${line%%: *}" "${line#*: }"
  done <<EOF
$py_failed
EOF
fi
mbpoll -h >/dev/null 2>&1 || fail mbpoll "mbpoll -h"
tshark -v >/dev/null 2>&1 || fail tshark "tshark -v"
pkg-config --exists libmodbus 2>/dev/null || fail libmodbus-dev "pkg-config --exists libmodbus"
pkg-config --exists libmosquitto 2>/dev/null || fail libmosquitto-dev "pkg-config --exists libmosquitto"
pkg-config --exists openssl 2>/dev/null || fail libssl-dev "pkg-config --exists openssl"
pkg-config --exists yaml-cpp 2>/dev/null || fail libyaml-cpp-dev "pkg-config --exists yaml-cpp"
# Their usage texts only (they exit non-zero for them): no broker is left running.
mosquitto -h 2>&1 | grep -q "mosquitto version" || fail mosquitto "mosquitto -h"
mosquitto_passwd --help 2>&1 | grep -q "mosquitto_passwd" || fail mosquitto "mosquitto_passwd --help"
mosquitto_sub --help 2>&1 | grep -q "mosquitto_sub" || fail mosquitto-clients "mosquitto_sub --help"
openssl version >/dev/null 2>&1 || fail openssl "openssl version"
pkg-config --exists prometheus-cpp-core 2>/dev/null || fail prometheus-cpp-dev "pkg-config --exists prometheus-cpp-core"
[ -f /usr/include/civetweb.h ] || fail libcivetweb-dev "/usr/include/civetweb.h not found"
promtool --version >/dev/null 2>&1 || fail prometheus "promtool --version"
prometheus --version >/dev/null 2>&1 || fail prometheus "prometheus --version"
# The Devices view plots with Qt Charts, which CMake finds only with Qt's OpenGL module.
pkg-config --exists Qt6OpenGL 2>/dev/null || fail libqt6opengl6-dev "pkg-config --exists Qt6OpenGL"
pkg-config --exists Qt6Charts 2>/dev/null || fail qt6-charts-dev "pkg-config --exists Qt6Charts"
nm --version >/dev/null 2>&1 || fail binutils "nm --version"
# The package: its dependencies, and the check of its unit.
dpkg-shlibdeps --version >/dev/null 2>&1 || fail dpkg-dev "dpkg-shlibdeps --version"
file --version >/dev/null 2>&1 || fail file "file --version"
systemd-analyze --version >/dev/null 2>&1 || fail systemd "systemd-analyze --version"
man --version >/dev/null 2>&1 || fail man-db "man --version"
# The package test builds the Debian packages (debhelper, with fakeroot not
# needed: Rules-Requires-Root is no) and checks them with lintian.
perl -MDebian::Debhelper::Dh_Lib -e 1 2>/dev/null || fail debhelper "perl -MDebian::Debhelper::Dh_Lib"
lintian --version >/dev/null 2>&1 || fail lintian "lintian --version"
# The style check: layout and names.
clang-format --version >/dev/null 2>&1 || fail clang-format "clang-format --version"
run-clang-tidy -h >/dev/null 2>&1 || fail clang-tidy "run-clang-tidy -h"
# The fuzz targets link libFuzzer with the sanitizers.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-setup.XXXXXX")
echo 'int LLVMFuzzerTestOneInput(const unsigned char* d, unsigned long n) { (void)d; (void)n; return 0; }' \
  >"$scratch/fuzz.c"
if ! command -v clang >/dev/null 2>&1; then
  fail clang "clang not found"
elif ! clang -fsanitize=fuzzer,address,undefined "$scratch/fuzz.c" -o "$scratch/fuzz" >/dev/null 2>&1; then
  fail libclang-rt-14-dev "clang -fsanitize=fuzzer,address,undefined does not link"
fi
rm -rf "$scratch"
if [ -n "$broken" ]; then
  echo "setup: not ready; install or repair:$broken" >&2
  exit 1
fi
