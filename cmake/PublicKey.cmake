# The key packages are verified against is a build setting. Without one the
# test key under tests/keys/ is embedded, and the build says so loudly.
set(QV_TEST_PUBLIC_KEY_FILE ${PROJECT_SOURCE_DIR}/tests/keys/test-public.key)
set(PACKAGE_PUBLIC_KEY "" CACHE STRING
    "Public key packages are verified against: 64 hex digits as printed by 'lpk keygen' (empty: the test key)")

if(PACKAGE_PUBLIC_KEY STREQUAL "")
  file(STRINGS ${QV_TEST_PUBLIC_KEY_FILE} qv_key_lines REGEX "^[0-9a-fA-F]+$")
  list(GET qv_key_lines 0 qv_public_key)
  message(WARNING "*** Embedding the TEST public key (tests/keys/). Packages signed with the "
                  "publicly known test private key will be accepted. Set -DPACKAGE_PUBLIC_KEY=... "
                  "for a real build. ***")
  set(QV_PUBLIC_KEY_IS_TEST 1)
else()
  set(qv_public_key ${PACKAGE_PUBLIC_KEY})
  set(QV_PUBLIC_KEY_IS_TEST 0)
endif()

string(LENGTH "${qv_public_key}" qv_key_length)
if(NOT qv_key_length EQUAL 64 OR NOT qv_public_key MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "PACKAGE_PUBLIC_KEY must be 64 hex digits, got '${qv_public_key}'")
endif()

string(TOLOWER "${qv_public_key}" qv_public_key)
set(QV_PUBLIC_KEY_BYTES "")
foreach(i RANGE 0 62 2)
  string(SUBSTRING "${qv_public_key}" ${i} 2 qv_byte)
  string(APPEND QV_PUBLIC_KEY_BYTES "0x${qv_byte}, ")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/src/pkgfile/package_public_key.cpp.in
               ${PROJECT_BINARY_DIR}/generated/package_public_key.cpp @ONLY)
