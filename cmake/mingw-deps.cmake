# Libraries that Debian has no MinGW build of, built once per build folder for
# the Windows target and installed into <build>/mingw-deps/prefix, which is
# then searched by find_package/find_library/find_path like a sysroot:
#   - libbz2, static, from Debian's bzip2 source package (cmake/apt-source.sh);
#   - zlib and brotli (decoder and encoder), static, from Debian's zlib and brotli source packages;
#   - OpenSSL's libcrypto and libssl, static, from Debian's openssl source package;
#   - GoogleTest and GoogleMock from /usr/src/googletest.
# Included by the first project() call (CMAKE_PROJECT_TOP_LEVEL_INCLUDES); nothing is
# rebuilt while the installed files are there (delete mingw-deps to rebuild).
include_guard(GLOBAL)
if(QV_MINGW_DEPS_INNER OR CMAKE_IN_TRY_COMPILE)
  return()
endif()

set(QV_MINGW_DEPS_DIR ${CMAKE_BINARY_DIR}/mingw-deps)
set(QV_MINGW_DEPS_PREFIX ${QV_MINGW_DEPS_DIR}/prefix)

cmake_host_system_information(RESULT _qv_cores QUERY NUMBER_OF_LOGICAL_CORES)
if(_qv_cores GREATER 8)
  set(_qv_cores 8)
endif()

function(_qv_dep_run what)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mingw-deps: ${what} failed (${rc}):\n${out}")
  endif()
endfunction()

# Configures, builds and installs one CMake project for the target.
function(_qv_dep_build name source_dir)
  set(build_dir ${QV_MINGW_DEPS_DIR}/${name}-build)
  _qv_dep_run("configuring ${name}" ${CMAKE_COMMAND}
    -S ${source_dir} -B ${build_dir} -G ${CMAKE_GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=${QV_MINGW_DEPS_PREFIX}
    -DQV_MINGW_DEPS_INNER=ON
    ${ARGN})
  _qv_dep_run("building ${name}" ${CMAKE_COMMAND}
    --build ${build_dir} --target install --parallel ${_qv_cores})
endfunction()

if(NOT EXISTS ${QV_MINGW_DEPS_PREFIX}/lib/libbz2.a)
  message(STATUS "mingw-deps: building libbz2 from Debian's bzip2 source package")
  set(src_work ${QV_MINGW_DEPS_DIR}/bzip2-source)
  file(REMOVE_RECURSE ${src_work})
  _qv_dep_run("fetching the bzip2 source package"
    sh ${CMAKE_CURRENT_LIST_DIR}/apt-source.sh bzip2 ${src_work})
  file(STRINGS ${src_work}/src-dir bzip2_tree LIMIT_COUNT 1)
  _qv_dep_build(bzip2 ${CMAKE_CURRENT_LIST_DIR}/bzip2 -DBZIP2_SOURCE_DIR=${bzip2_tree})
endif()

# A library of Debian's source package `package`, built by cmake/<name>/CMakeLists.txt, which is
# told where the unpacked tree is in <VAR>_SOURCE_DIR.
function(_qv_dep_from_source name package var marker)
  if(EXISTS ${QV_MINGW_DEPS_PREFIX}/${marker})
    return()
  endif()
  message(STATUS "mingw-deps: building ${name} from Debian's ${package} source package")
  set(src_work ${QV_MINGW_DEPS_DIR}/${name}-source)
  file(REMOVE_RECURSE ${src_work})
  _qv_dep_run("fetching the ${package} source package" sh ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/apt-source.sh
    ${package} ${src_work})
  file(STRINGS ${src_work}/src-dir tree LIMIT_COUNT 1)
  _qv_dep_build(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name} -D${var}_SOURCE_DIR=${tree})
endfunction()
_qv_dep_from_source(zlib zlib ZLIB lib/libz.a)
_qv_dep_from_source(brotli brotli BROTLI lib/libbrotlidec.a)

# OpenSSL builds with its own Configure (perl) and make, not with CMake: only the two static
# libraries and their headers, without the programs, engines, loadable modules or the legacy
# provider, nor the protocols and ciphers that TLS to today's sites never uses. Its data folder
# is named at build time: the default would be a folder of this build machine, which on Windows
# means a path on the current drive that any user may create and fill with a configuration file
# of their choosing; Common Files needs an administrator.
if(NOT EXISTS ${QV_MINGW_DEPS_PREFIX}/lib/libssl.a)
  message(STATUS "mingw-deps: building OpenSSL from Debian's openssl source package")
  string(TIMESTAMP t0 "%s" UTC)
  set(src_work ${QV_MINGW_DEPS_DIR}/openssl-source)
  set(build_dir ${QV_MINGW_DEPS_DIR}/openssl-build)
  file(REMOVE_RECURSE ${src_work} ${build_dir})
  file(MAKE_DIRECTORY ${build_dir})
  _qv_dep_run("fetching the openssl source package"
    sh ${CMAKE_CURRENT_LIST_DIR}/apt-source.sh openssl ${src_work})
  file(STRINGS ${src_work}/src-dir tree LIMIT_COUNT 1)
  find_program(QV_PERL perl REQUIRED)
  find_program(QV_MAKE NAMES make gmake REQUIRED)
  _qv_dep_run("configuring OpenSSL" ${CMAKE_COMMAND} -E chdir ${build_dir}
    ${QV_PERL} ${tree}/Configure mingw64 --cross-compile-prefix=${QV_MINGW_TRIPLET}- CC=gcc-posix
    --prefix=${QV_MINGW_DEPS_PREFIX} --libdir=lib
    no-shared no-module no-legacy no-engine no-dso no-tests no-ui-console
    no-ssl3 no-dtls no-srp no-srtp no-comp no-ct no-ocsp no-cms no-ts no-cmp no-rfc3779
    no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-bf no-cast no-whirlpool no-seed no-aria
    no-camellia no-sm2 no-sm3 no-sm4 no-gost no-scrypt)
  set(ssl_dirs "OPENSSLDIR=C:/Program Files/Common Files/SSL"
    "ENGINESDIR=C:/Program Files/Common Files/SSL/engines"
    "MODULESDIR=C:/Program Files/Common Files/SSL/modules")
  _qv_dep_run("building OpenSSL" ${QV_MAKE} -C ${build_dir} -j${_qv_cores} build_libs ${ssl_dirs})
  _qv_dep_run("installing OpenSSL" ${QV_MAKE} -C ${build_dir} install_dev ${ssl_dirs})
  string(TIMESTAMP t1 "%s" UTC)
  math(EXPR seconds "${t1} - ${t0}")
  message(STATUS "mingw-deps: OpenSSL built in ${seconds} s")
endif()

if(NOT EXISTS ${QV_MINGW_DEPS_PREFIX}/lib/cmake/GTest/GTestConfig.cmake)
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "mingw-deps: /usr/src/googletest is missing (Debian package googletest)")
  endif()
  message(STATUS "mingw-deps: building GoogleTest from /usr/src/googletest")
  _qv_dep_build(googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON)
endif()

list(PREPEND CMAKE_FIND_ROOT_PATH ${QV_MINGW_DEPS_PREFIX})
# pkg-config looks only at what was built for the target, never at the host's Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${QV_MINGW_DEPS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
