/* The installation's registry place and the version resource, as the
 * bridge's interface gives them: the oracle of the tests, written by hand
 * from the interface, never from the build. */
#pragma once

/* The Linux build's soname: one per major version. */
#define GOLDEN_SONAME "libkelbridge.so.38"

/* The key under HKEY_LOCAL_MACHINE that holds KELTOP. */
#define GOLDEN_INSTALL_KEY "SOFTWARE\\Saxilvane\\KEL\\38.0"

/* The version resource: file version 38.0.0.380, product version 38.0.0.0. */
#define GOLDEN_FILE_VERSION_MS ((38u << 16) | 0u)
#define GOLDEN_FILE_VERSION_LS ((0u << 16) | 380u)
#define GOLDEN_PRODUCT_VERSION_MS ((38u << 16) | 0u)
#define GOLDEN_PRODUCT_VERSION_LS 0u
#define GOLDEN_FILE_VERSION_TEXT "38.0 Build 380"
#define GOLDEN_PRODUCT_VERSION_TEXT "38.0"
