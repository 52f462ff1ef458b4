#!/usr/bin/env bash
# Installs what is missing (Debian packages, a Python virtual environment with pinned
# packages) and builds and installs the daubline package into it. Safe to run again:
# each step does nothing when its work is already done.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV=${DAUBLINE_VENV:-$ROOT/.venv}

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  python3 python3-dev python3-venv python3-pip
  libpng-dev libdeflate-dev libisal-dev libjpeg62-turbo-dev libharfbuzz-dev libutf8proc-dev libxxhash-dev
  nlohmann-json3-dev libcurl4-openssl-dev uuid-dev ca-certificates
  libgtest-dev libgmock-dev liblcms2-dev clang-format
  mesa-vulkan-drivers libvulkan1 ffmpeg imagemagick fonts-dejavu-core fonts-lohit-deva
  libegl1 libgl1 libx11-6  # skia-python, a test oracle, links them
  libgs-common
  icc-profiles-free colord-data  # real ICC profiles the colour tests convert through
)
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo -n"; fi
apt_get() { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

# On Debian 12 the software Vulkan driver (lavapipe) comes from bookworm-backports: the
# release's own Mesa 22.3 crashes building some pipelines. The suite is added on the
# mirror of the machine's own Debian sources (in /etc/apt/sources.list.d/, never here),
# and the driver is installed from it unless the installed one already comes from there.
backports_mirror() {
  # The first URI serving the plain "bookworm" suite, from deb822 or one-line sources.
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         { uri = ""; suite = 0
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^URIs:/) { split(substr($i, 6), u, " "); uri = u[1] }
             if ($i ~ /^Suites:/) { n = split(substr($i, 8), s, " ")
               for (j = 1; j <= n; j++) if (s[j] == "bookworm") suite = 1 }
           }
           if (suite && uri != "") { print uri; exit } }' "$f"
  done
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -E 's/#.*//; s/\[[^]]*\]//' |
    awk '$1 == "deb" && $3 == "bookworm" { print $2 }' || true
}
backports_listed() {
  grep -qsE '^[^#]*(^|[[:space:]])bookworm-backports([[:space:]]|$)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = bookworm ]; then
  if ! backports_listed; then
    mirror=$(backports_mirror | sed -n 1p)
    if [ -z "$mirror" ]; then
      echo "setup: no Debian bookworm source found to add bookworm-backports beside" >&2
      exit 1
    fi
    echo "setup: adding bookworm-backports from $mirror"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
      printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\n' "$mirror"
      if [ -e "$keyring" ]; then printf 'Signed-By: %s\n' "$keyring"; fi
    } | $SUDO tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
  fi
  case "$(dpkg-query -W -f='${Status} ${Version}' mesa-vulkan-drivers 2>/dev/null)" in
    "install ok installed "*~bpo*) ;;
    *)
      echo "setup: installing mesa-vulkan-drivers from bookworm-backports"
      apt_get update -qq
      apt_get install -y -qq --no-install-recommends -t bookworm-backports \
        mesa-vulkan-drivers >/dev/null
      ;;
  esac
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x "$VENV/bin/python" ]; then
  echo "setup: creating $VENV"
  python3 -m venv "$VENV"
fi
PY="$VENV/bin/python"
req_stamp="$VENV/.requirements.sha256"
req_hash=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$req_stamp" 2>/dev/null)" != "$req_hash" ]; then
  echo "setup: installing pinned Python packages"
  "$PY" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  echo "$req_hash" >"$req_stamp"
fi

# Build and install the package. The build folder persists and ccache is on, so an
# unchanged tree rebuilds in seconds.
export CCACHE_DIR=${CCACHE_DIR:-$ROOT/build/ccache}
export CCACHE_BASEDIR=$ROOT
# The same compiler name as the unit-test builds of scripts/test.sh, so they share objects.
export CC=${CC:-gcc} CXX=${CXX:-g++}
# Headers from the compiler's dependency file rather than a second preprocessor run.
export CCACHE_DEPEND=${CCACHE_DEPEND:-true}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# Warnings are errors, as in every other build of the checkout (scripts/test.sh's and
# scripts/dev.sh's): with the same flags, their first build takes the package's objects
# from the compiler cache. DAUBLINE_WERROR=OFF builds a package that only warns.
werror=(--config-settings=cmake.define.DAUBLINE_WERROR="${DAUBLINE_WERROR:-ON}")
echo "setup: building daubline"
log=$(mktemp)
if ! "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps "${werror[@]}" . \
  >"$log" 2>&1; then
  grep -v "^WARNING: Location" "$log" >&2
  rm -f "$log"
  echo "setup: the build failed" >&2
  exit 1
fi
rm -f "$log"
"$PY" -c "import daubline._py" >/dev/null
