#!/bin/sh
# The Debian packages from a built tree configured with the prefix /usr, laid
# out as debhelper would: the library (libvorcm1), what a host's build needs
# (libvorcm-dev), and the daemon with its tool and units (vorcmd). Each
# package is the CMake install component of its name.
#
#   build.sh BUILD_DIR OUT_DIR [ARCH [PACKAGE...]]
#
# ARCH defaults to this machine's. For another one (the i386 tree) the
# dependencies are found through that architecture's libraries, so its libc6,
# libgcc-s1 and libstdc++6 must be installed. Writes
# OUT_DIR/PACKAGE_VERSION_ARCH.deb for each PACKAGE (default: all three).
set -eu
umask 022

die() { echo "cmake/debian/build.sh: $*" >&2; exit 1; }
[ $# -ge 2 ] || die "usage: build.sh BUILD_DIR OUT_DIR [ARCH [PACKAGE...]]"
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
arch=${3:-$(dpkg --print-architecture)}
shift $(($# < 3 ? $# : 3))
packages=${*:-libvorcm1 libvorcm-dev vorcmd}

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
[ -f "$build/CMakeCache.txt" ] || die "$build is no configured build tree"
[ "$(cache CMAKE_INSTALL_PREFIX)" = /usr ] || die "$build was not configured with the prefix /usr"
version=$(cache CMAKE_PROJECT_VERSION)
[ "$(dpkg-parsechangelog -l "$source_dir/NEWS" -S Version)" = "$version" ] ||
  die "NEWS does not begin with an entry for version $version"

# dpkg-shlibdeps and dpkg-gencontrol find the packages being built under
# debian/ of their working folder, as in a source package.
work=$out/debian
rm -rf "$work"
mkdir -p "$work"
cp "$here/control" "$work/control"
cd "$out"
export DEB_HOST_ARCH="$arch"

# Every installed file belongs to a package, or to the tree's own docs.
DESTDIR="$work/unpackaged" cmake --install "$build" --component Unspecified >/dev/null
[ ! -e "$work/unpackaged" ] || die "files of no component: $(cd "$work/unpackaged" && find . ! -type d)"

is_elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }

for pkg in $packages; do
  root=$work/$pkg
  DESTDIR="$root" cmake --install "$build" --component "$pkg" --strip >/dev/null
  [ -d "$root" ] || die "the component $pkg installs nothing"
  doc=$root/usr/share/doc/$pkg
  mkdir -p "$doc" "$root/DEBIAN"
  cp "$source_dir/LICENSE" "$doc/copyright"
  gzip -9nc "$source_dir/NEWS" >"$doc/changelog.gz"

  : >"$work/$pkg.substvars"
  echo "misc:Depends=" >>"$work/$pkg.substvars"
  elves=$(find "$root" -type f ! -path "$root/DEBIAN/*" | while read -r f; do
    if is_elf "$f"; then echo "$f"; fi
  done)
  if [ -n "$elves" ]; then
    # The library calls the host's slosFillErr, which no library defines: for
    # it, no warning of symbols found in none of the libraries (bit 0).
    warnings=7
    [ "$pkg" != libvorcm1 ] || warnings=6
    # shellcheck disable=SC2086  # one argument per file; no names with spaces
    dpkg-shlibdeps --warnings=$warnings -T"$work/$pkg.substvars" -S"$work/libvorcm1" $elves
  fi
  # Each dependency must be a package of this architecture: for i386, the
  # 32-bit libraries of the multilib compilers belong to amd64 packages.
  deps=$(sed -n 's/^shlibs:Depends=//p' "$work/$pkg.substvars" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
  for dep in $deps; do
    [ "$dep" = libvorcm1 ] && continue
    dpkg-query -W "$dep:$arch" >/dev/null 2>&1 ||
      die "$pkg: its dependency $dep is no installed $arch package (for $arch: dpkg --add-architecture $arch, apt-get install libc6:$arch libgcc-s1:$arch libstdc++6:$arch)"
  done

  case $pkg in
    libvorcm1)
      cp "$here/libvorcm1.triggers" "$root/DEBIAN/triggers"
      # The shlibs of every build of the same version are the same.
      echo "libvorcm 1 libvorcm1 (>= $version)" >"$root/DEBIAN/shlibs"
      ;;
    vorcmd)
      (cd "$root" && find etc -type f | sed 's|^|/|' | sort) >"$root/DEBIAN/conffiles"
      units=$(cd "$root$(cache VORCM_SYSTEMD_UNIT_DIR)" && echo *.service)
      daemon=/usr/$(cache CMAKE_INSTALL_SBINDIR)/vorcmd
      # DefaultPeerKeyPath() of tools/vorcmd/config.cpp.
      peerkey=$(cache VORCM_CONFIG_HOME)/vorcm/admin/peer.key
      [ -x "$root$daemon" ] || die "no daemon at $daemon"
      for script in postinst prerm postrm; do
        sed -e "s|#UNITFILES#|$units|g" -e "s|#DAEMON#|$daemon|g" -e "s|#PEERKEY#|$peerkey|g" \
          "$here/vorcmd.$script" >"$root/DEBIAN/$script"
        sh -n "$root/DEBIAN/$script"
        chmod 755 "$root/DEBIAN/$script"
      done
      ;;
  esac
  dpkg-gencontrol -l"$source_dir/NEWS" -v"$version" -p"$pkg" -P"$root" \
    -T"$work/$pkg.substvars" -f"$work/files"
  (cd "$root" && find . -type f ! -path './DEBIAN/*' | sed 's|^\./||' | LC_ALL=C sort |
    xargs -d '\n' md5sum) >"$root/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${pkg}_${version}_$arch.deb" >/dev/null
  echo "$out/${pkg}_${version}_$arch.deb"
done
rm -rf "$work"
