#!/usr/bin/env bash
# Cross-builds the Windows libraries that Debian ships no mingw-w64 package of (OpenSSL,
# nghttp2, libcurl, RE2, fmt, GoogleTest, and libzip for the tests) from Debian's own source
# packages, as static x64 libraries, into a prefix outside the clone. The prefix is named after
# the source versions and this script, so later runs reuse it until either changes. Prints the
# prefix.
#
#   QN_WINDOWS_DEPS_ROOT  where prefixes live (default: $HOME/.cache/qn-mingw)
#   QN_WINDOWS_JOBS       parallel jobs (default: the cores this process may use)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

openssl_v=3.0.20-1~deb12u2  # the security update's source files are not on the mirror
nghttp2_v=1.52.0-1+deb12u3
curl_v=7.88.1-10+deb12u15
re2_v=20220601+dfsg-1
fmt_v=9.1.0+ds1-2
gtest_v=1.12.1-0.2
libzip_v=1.7.3-1

root="${QN_WINDOWS_DEPS_ROOT:-$HOME/.cache/qn-mingw}"
json_v="$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
zlib_v="$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
gcc_v="$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
key="$(printf '%s\n' "$openssl_v" "$nghttp2_v" "$curl_v" "$re2_v" "$fmt_v" "$gtest_v" "$libzip_v" \
         "$json_v" "$zlib_v" "$gcc_v" | cat - "$0" "$here/../cmake/mingw-w64.cmake" | sha256sum | cut -c1-16)"
prefix="$root/deps-$key"
jobs="${QN_WINDOWS_JOBS:-$(nproc)}"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$root"
# One builder at a time per machine; the others wait and then reuse its prefix.
exec 9>"$root/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# Debian's source entries for the archive this machine installs from.
sources=/etc/apt/sources.list.d/qn-deb-src.sources
if [ ! -f "$sources" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO tee "$sources" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
fi

work="$(mktemp -d "$root/build.XXXXXX")"
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"
log="$work/build.log"
# One log per library, so that libraries can build side by side.
step() {
  local name=$1
  shift
  local t0=$SECONDS log="$work/$name.log"
  if ! "$@" >"$log" 2>&1; then
    tail -40 "$log" >&2
    echo "windows-deps: $name failed (log above)" >&2
    exit 1
  fi
  echo "windows-deps: $name $((SECONDS - t0)) s" >&2
}

host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
cmake_args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release
            -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_CROSSCOMPILING_EMULATOR=)

fetch() {
  (cd "$work" && apt-get source -qq "$1=$2")
}

build_openssl() {
  fetch openssl "$openssl_v"
  cd "$work"/openssl-3.*/
  # Only the libraries: no command-line tool, no engines, nothing but what a TLS client and
  # the certificate handling here call.
  ./Configure mingw64 no-shared no-tests no-engine no-dso no-legacy no-comp \
    no-dtls no-srp no-ssl3 no-idea no-mdc2 no-rc5 no-seed no-whirlpool no-camellia no-aria no-sm2 \
    no-sm3 no-sm4 --prefix="$prefix" --libdir=lib
  make -j"$jobs" build_libs
  make install_dev
}

build_nghttp2() {
  fetch nghttp2 "$nghttp2_v"
  cd "$work"/nghttp2-1.*/
  autoreconf -fi
  # 1.52 picks an undefined time source when it finds both clock_gettime and GetTickCount64.
  ac_cv_func_clock_gettime=no ./configure --host=$host --prefix="$prefix" --enable-lib-only \
    --enable-static --disable-shared
  make -j"$jobs"
  make install
}

build_curl() {
  fetch curl "$curl_v"
  cd "$work"/curl-7.*/
  # The unpacked tree ends with Debian's GnuTLS and NSS flavours: back to OpenSSL.
  patch -R -p1 <debian/patches/99_nss.patch
  patch -R -p1 <debian/patches/90_gnutls.patch
  autoreconf -fi
  # configure's OpenSSL link test needs crypt32, or it reports OpenSSL missing.
  CPPFLAGS="-DNGHTTP2_STATICLIB -I$prefix/include" LDFLAGS="-L$prefix/lib" LIBS="-lcrypt32" \
    PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" \
    ./configure --host=$host --prefix="$prefix" --enable-static --disable-shared \
    --with-openssl="$prefix" --with-nghttp2="$prefix" --with-zlib=/usr/$host \
    --disable-manual --disable-proxy --disable-ftp --disable-file --disable-ldap --disable-ldaps \
    --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
    --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-ntlm --disable-sspi \
    --without-libssh2 --without-libssh --without-librtmp --without-libidn2 --without-libpsl \
    --without-brotli --without-zstd --without-gssapi --without-nghttp3 --without-ngtcp2 \
    --without-quiche --without-msh3 --without-ca-bundle --without-ca-path --without-ca-fallback
  make -j"$jobs" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
}

build_re2() {
  fetch re2 "$re2_v"
  cd "$work"/re2-2*/
  # The +dfsg tarball leaves out the generated tables; make them as Debian's build does.
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  cmake -S . -B build "${cmake_args[@]}" -DRE2_BUILD_TESTING=OFF
  cmake --build build -j"$jobs"
  cmake --install build
}

build_fmt() {
  fetch fmtlib "$fmt_v"
  cd "$work"/fmtlib-9*/
  cmake -S . -B build "${cmake_args[@]}" -DFMT_DOC=OFF -DFMT_TEST=OFF
  cmake --build build -j"$jobs"
  cmake --install build
}

build_gtest() {
  fetch googletest "$gtest_v"
  cd "$work"/googletest-1*/
  cmake -S . -B build "${cmake_args[@]}" -Dgtest_build_tests=OFF -Dgtest_build_samples=OFF \
    -Dgmock_build_tests=OFF
  cmake --build build -j"$jobs"
  cmake --install build
}

build_libzip() {
  fetch libzip "$libzip_v"
  cd "$work"/libzip-1*/
  # Only the library, for the tests to read archives back: deflate through the system's
  # zlib, no other compression and no encryption.
  cmake -S . -B build "${cmake_args[@]}" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
    -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include
  cmake --build build -j"$jobs"
  cmake --install build
}

copy_json() {
  # Header-only: Debian's own headers serve both builds.
  mkdir -p "$prefix/include"
  cp -r /usr/include/nlohmann "$prefix/include/"
}

t0=$SECONDS
# The libraries that need nothing of each other build side by side (their configure steps
# run on one core each); curl needs OpenSSL and nghttp2.
pids=()
for lib in openssl:build_openssl nghttp2:build_nghttp2 re2:build_re2 fmt:build_fmt googletest:build_gtest \
           libzip:build_libzip nlohmann-json:copy_json; do
  (step "${lib%%:*}" "${lib#*:}") &
  pids+=($!)
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
[ "$failed" -eq 0 ] || exit 1
step curl build_curl
printf 'openssl %s\nnghttp2 %s\ncurl %s\nre2 %s\nfmt %s\ngoogletest %s\nlibzip %s\nnlohmann-json %s\n' \
  "$openssl_v" "$nghttp2_v" "$curl_v" "$re2_v" "$fmt_v" "$gtest_v" "$libzip_v" "$json_v" >"$prefix/VERSIONS"
touch "$prefix/.complete"
echo "windows-deps: all built in $((SECONDS - t0)) s into $prefix" >&2
# Older prefixes are of no further use.
for old in "$root"/deps-*; do
  [ "$old" = "$prefix" ] || rm -rf "$old"
done
echo "$prefix"
