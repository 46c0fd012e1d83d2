# The Debian package of the proxy, built by CPack from a release build (scripts/package.sh):
#   /usr/bin/quorvex-proxy                      the program, stripped
#   /etc/quorvex/proxy.yaml                     the configuration (a conffile)
#   /lib/systemd/system/quorvex-proxy.service   the unit
#   /usr/share/quorvex-proxy/proxy.env          the secrets file's template (postinst copies it)
#   /usr/share/doc/quorvex-proxy/               README, copyright, the dashboard and alert rules
# The maintainer scripts in deploy/debian add the system user and keep the secrets file private.

set(QUORVEX_PACKAGE_VERSION "1.0.0" CACHE STRING "Version of the Debian package")
set(QUORVEX_DEPLOY ${PROJECT_SOURCE_DIR}/deploy)
set(QUORVEX_DOC /usr/share/doc/quorvex-proxy)

install(TARGETS quorvex-proxy RUNTIME DESTINATION bin)
install(FILES ${QUORVEX_DEPLOY}/proxy.yaml DESTINATION /etc/quorvex)
install(FILES ${QUORVEX_DEPLOY}/quorvex-proxy.service DESTINATION /lib/systemd/system)
install(FILES ${QUORVEX_DEPLOY}/proxy.env DESTINATION /usr/share/quorvex-proxy)
# Debian's changelog of the package, one entry for the version built.
string(TIMESTAMP QUORVEX_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/package-doc/changelog.Debian
  "quorvex-proxy (${QUORVEX_PACKAGE_VERSION}-1) stable; urgency=medium\n\n"
  "  * Built from the quorvex proxy's source tree.\n\n"
  " -- quorvex proxy maintainers <proxy@quorvex.invalid>  ${QUORVEX_PACKAGE_DATE}\n")
file(ARCHIVE_CREATE OUTPUT ${CMAKE_BINARY_DIR}/package-doc/changelog.Debian.gz
  PATHS ${CMAKE_BINARY_DIR}/package-doc/changelog.Debian FORMAT raw COMPRESSION GZip)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${QUORVEX_DEPLOY}/debian/copyright
  ${CMAKE_BINARY_DIR}/package-doc/changelog.Debian.gz DESTINATION ${QUORVEX_DOC})
install(FILES ${QUORVEX_DEPLOY}/grafana/quorvex-proxy.json
  ${QUORVEX_DEPLOY}/prometheus/quorvex-proxy.rules.yml
  DESTINATION ${QUORVEX_DOC}/examples)
# The documentation page embedded in the program is swagger-ui-dist, under its own licence.
install(FILES ${PROJECT_SOURCE_DIR}/proxy/docs/ui/node_modules/swagger-ui-dist/LICENSE
  DESTINATION ${QUORVEX_DOC}/swagger-ui-dist)
install(FILES ${PROJECT_SOURCE_DIR}/proxy/docs/ui/node_modules/swagger-ui-dist/NOTICE
  DESTINATION ${QUORVEX_DOC}/swagger-ui-dist)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvex-proxy)
set(CPACK_PACKAGE_VERSION ${QUORVEX_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "quorvex proxy maintainers <proxy@quorvex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "gateway between MCP clients and upstream MCP servers")
set(CPACK_PACKAGE_DESCRIPTION
  "The quorvex proxy serves MCP clients as one MCP server over the tools,\n\
prompts and resources of a fleet of upstream MCP servers: OAuth bearer\n\
tokens, sessions in Redis, per-user secrets from Vault, servers learned\n\
from Consul and from lifecycle events. Runs as a systemd service.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages, as dpkg-shlibdeps finds them; passwd for useradd.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${QUORVEX_DEPLOY}/debian/conffiles ${QUORVEX_DEPLOY}/debian/postinst
  ${QUORVEX_DEPLOY}/debian/prerm ${QUORVEX_DEPLOY}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
