#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds the two kinds of
# embedding host against it as their developers would: a C program with
# `pkg-config --cflags --libs logicprocessor` only, and a C++ program on the
# components' installed headers. Both run with the prefix's library folder on
# the loader's search path.
#   check-install.sh BUILD_DIR SOURCE_DIR [EXTRA_COMPILER_FLAGS]
set -euo pipefail
build=$1
source=$2
extra=${3:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
pcdir=$(dirname "$(find "$prefix" -name logicprocessor.pc | head -1)")
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir logicprocessor)

# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -Werror $extra -o "$prefix/c-host" "$source/tests/install/CHost.c" \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs logicprocessor)
(cd "$prefix" && LD_LIBRARY_PATH=$libdir ./c-host)

# shellcheck disable=SC2046,SC2086
c++ -std=c++20 -Wall -Wextra -Werror $extra -o "$prefix/cxx-host" "$source/tests/install/EmbeddingHost.cpp" \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags logicprocessor) -L"$libdir" -llogicprocessor_rowset -llogicprocessor_settings
(cd "$prefix" && LD_LIBRARY_PATH=$libdir ./cxx-host)
echo "install: ok"
