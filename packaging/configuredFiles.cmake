# Included by the install rules at install time, once the prefix is known (cmake --install
# --prefix, or /usr for the package): writes the unit and the configuration with the installed
# paths, then installs them. LAYER_PLACE is "share" (the examples under share/) or "system"
# (the unit where systemd looks, the configuration in /etc). Each prefix gets a staging
# directory of its own, so that installs into different places may run at the same time.
string(MD5 key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(dir "${LAYER_STAGING}/${key}")

file(READ "${LAYER_UNIT_SOURCE}" unit)
string(REPLACE "/usr/local/bin/" "${CMAKE_INSTALL_PREFIX}/${LAYER_BINDIR}/" unit "${unit}")
file(READ "${LAYER_CONFIG_SOURCE}" config)
string(REPLACE "\"examples/www\"" "\"${CMAKE_INSTALL_PREFIX}/${LAYER_SHARE_DIR}/www\"" config
       "${config}")
file(WRITE "${dir}/security-layer.service" "${unit}")
file(WRITE "${dir}/config.json" "${config}")

if(LAYER_PLACE STREQUAL "share")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${LAYER_SHARE_DIR}" TYPE FILE
       FILES "${dir}/security-layer.service" "${dir}/config.json")
else()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       FILES "${dir}/security-layer.service")
  file(INSTALL DESTINATION "/etc/security-layer" TYPE FILE FILES "${dir}/config.json")
endif()
