# Shared by scripts/test and scripts/run: one build folder, configured once, built with ccache.
QUELMO_BUILD_DIR=${QUELMO_BUILD_DIR:-$PWD/build}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/quelmo-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Clones in other folders share hits; only the debug info's build folder may then name another clone.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

quelmo_configure() {
  if [ ! -f "$QUELMO_BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S . -B "$QUELMO_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
}

quelmo_build() {
  cmake --build "$QUELMO_BUILD_DIR" -j "$(nproc)" "$@"
}
