# What the libraries build on, at the versions the code needs. The package config
# (nimbrelConfig.cmake.in) looks for the same, for the targets a consumer asks for.

# CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR came with libcurl 7.85.
find_package(CURL 7.85 REQUIRED)
# The transport's certificate checks and the password encryption use OpenSSL 3's
# interfaces (EVP_PKEY_get0_type_name, EVP_PKEY_CTX_new_from_pkey).
find_package(OpenSSL 3 REQUIRED)
# The transport decodes compressed bodies itself, to check each stream's end and checksum.
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
# WebSocket framing; Debian's wslay ships a CMake package and no pkg-config file.
find_package(wslay CONFIG REQUIRED)
# utf8proc ships a pkg-config file and no CMake package.
find_package(PkgConfig REQUIRED)
pkg_check_modules(nimbrel_utf8proc REQUIRED IMPORTED_TARGET libutf8proc)
