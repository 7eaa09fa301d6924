#!/usr/bin/env bash
# Installs, as root on Debian 12, the Debian packages Korvata needs:
#   install-deps.sh run    what building and running the program needs (scripts/run.sh);
#   install-deps.sh test   that and what the tests, benchmarks and fuzz targets need, with the
#                          users' locale for the tests (scripts/test.sh; the default).
# Idempotent: installs only what is missing, and touches apt only when something is.
set -euo pipefail

purpose=${1:-test}
case "$purpose" in
  run | test) ;;
  *)
    echo "usage: install-deps.sh [run|test]" >&2
    exit 2
    ;;
esac

# Building and running the program (a build without tests and benchmarks).
RUN_PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  # engine, and the trust store the certificate check reads
  libssl-dev openssl ca-certificates
  # desktop program
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools libqt6webenginecore6-bin
  libgl-dev libxkbcommon-dev
  # Qt's own dialog texts in the user's language
  qt6-translations-l10n
  # a font for the windows, and the virtual X server run.sh starts it under without a display
  fonts-dejavu-core
  xvfb xauth
)

# The tests, benchmarks and fuzz targets, beside the packages above: one package or a few a line.
TEST_PACKAGES=(
  # the format check over the committed files
  git
  clang-format
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev
  # fuzz targets (clang's libFuzzer and sanitizers)
  clang libclang-rt-14-dev
  # the real SMTP peer of the end-to-end test
  python3 python3-aiosmtpd
  # mail readers of Debian that read what the writer writes: maildrop's reformime
  maildrop
  # mpack's munpack
  mpack
  # Perl's MIME::Parser
  libmime-tools-perl
  # the Postfix benchmark's server, with its SASL login (configured by the benchmark itself)
  postfix sasl2-bin libsasl2-modules
  # the recipient's view of a letter and of a saved page (headless)
  chromium
  # headless runs of the program's tests and screenshots
  x11-apps
  # the users' locale, under which the program's tests run a second time
  locales
)

PACKAGES=("${RUN_PACKAGES[@]}")
if [ "$purpose" = test ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi

# The tests run once more under ru_RU.UTF-8, the locale of the program's users: generated once,
# left alone when the system has it already.
ensure_locale() {
  if [ "$purpose" != test ]; then
    return 0
  fi
  if locale -a 2>/dev/null | grep -qix 'ru_RU\.utf-\?8'; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: the locale ru_RU.UTF-8 is missing; run as root (or generate it) first" >&2
    exit 1
  fi
  echo "install-deps: generating the locale ru_RU.UTF-8"
  if grep -q '^[# ]*ru_RU\.UTF-8 UTF-8' /etc/locale.gen; then
    sed -i 's/^[# ]*ru_RU\.UTF-8 UTF-8.*/ru_RU.UTF-8 UTF-8/' /etc/locale.gen
  else
    echo 'ru_RU.UTF-8 UTF-8' >>/etc/locale.gen
  fi
  locale-gen
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present ($purpose)"
  ensure_locale
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root (or install them) first" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Postfix is a benchmark's server, not this machine's mail service: "No configuration" leaves it
# without a main.cf, so the package starts no mail system.
if [ "$purpose" = test ]; then
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
fi
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
ensure_locale
