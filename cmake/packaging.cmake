# The Debian package (scripts/package.sh): everything "cmake --install" puts under /usr, with the
# dependencies dpkg-shlibdeps finds in the programs and the module, plus the tools they call.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvalin-cv5)
set(CPACK_PACKAGE_VENDOR Quillant)
set(CPACK_PACKAGE_CONTACT "Corvalin CV5 maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Token Manager and Certificate Register for the Corvalin CV5 token")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The Token Manager (CV5_Manager) logs in to the token, changes and unblocks PINs and manages its\n\
certificates; the Certificate Register (CV5_voruv) follows the token from the tray and makes its\n\
certificates known to the desktop's applications. Includes the virtual token's PKCS#11 module\n\
libcv5csp11.so with its tool cv5token, and cv5cfg.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# modutil registers the module in the NSS databases at every start of the Certificate Register.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libnss3-tools")
# The module file for p11-kit does nothing without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "p11-kit")
set(CPACK_STRIP_FILES ON)
include(CPack)
