# What makes the installed programs a desktop product, and the Debian package of them
# (scripts/package.sh): the menu entry, the icon, the AppStream metainfo, the man pages, when
# the app's chat host is the user's own zellori-host the user service that runs it, and a
# server's system service for the chat host with the nginx site in front of it.
set(packaging_source ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_binary ${CMAKE_BINARY_DIR}/packaging)
# The reverse-DNS name of the app: its desktop entry, metainfo and icon are named after it.
set(ZELLORI_APP_ID com.brannoc.zellori)
# The day this version was released, for the metainfo and the package's changelog; it changes
# with the version in project().
set(ZELLORI_RELEASE_DATE 2026-12-14)

install(FILES ${packaging_source}/${ZELLORI_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${packaging_source}/${ZELLORI_APP_ID}.metainfo.xml.in
  ${packaging_binary}/${ZELLORI_APP_ID}.metainfo.xml @ONLY)
install(FILES ${packaging_binary}/${ZELLORI_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon is the one the app shows in its window and in the tray; desktops that draw no SVG
# take the pictures rendered from it.
set(app_icon ${PROJECT_SOURCE_DIR}/Zellori/ui/images/AppIcon.svg)
set(icon_theme ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${app_icon} DESTINATION ${icon_theme}/scalable/apps RENAME ${ZELLORI_APP_ID}.svg)
find_program(ZELLORI_RSVG_CONVERT rsvg-convert)
if(ZELLORI_RSVG_CONVERT)
  set(icon_pictures)
  foreach(size 16 22 24 32 48 64 128 256 512)
    set(picture ${packaging_binary}/icons/${size}x${size}/${ZELLORI_APP_ID}.png)
    add_custom_command(OUTPUT ${picture}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_binary}/icons/${size}x${size}
      COMMAND ${ZELLORI_RSVG_CONVERT} --width=${size} --height=${size} --output=${picture}
        ${app_icon}
      DEPENDS ${app_icon}
      COMMENT "Rendering the app's icon at ${size}x${size}")
    install(FILES ${picture} DESTINATION ${icon_theme}/${size}x${size}/apps)
    list(APPEND icon_pictures ${picture})
  endforeach()
  add_custom_target(zellori_icon_pictures ALL DEPENDS ${icon_pictures})
else()
  message(STATUS "No rsvg-convert (librsvg2-bin): the app's icon is installed as SVG only")
endif()

# A page for each program on the command line, compressed as Debian installs them.
set(manual_pages)
foreach(program Zellori zellori-host zellori-mcp zellori-codex zellori-fixture zellori-release)
  set(page ${packaging_binary}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E copy ${packaging_source}/man/${program}.1 ${packaging_binary}/man/
    COMMAND gzip -9nf ${packaging_binary}/man/${program}.1
    DEPENDS ${packaging_source}/man/${program}.1
    COMMENT "Compressing the manual page of ${program}" VERBATIM)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  list(APPEND manual_pages ${page})
endforeach()
add_custom_target(zellori_manual_pages ALL DEPENDS ${manual_pages})

# The app's chat host is the user's own zellori-host: the session of every user but the system's
# starts it (the package links it into default.target; `systemctl --user mask zellori-host` opts
# out).
if(ZELLORI_LOCAL_HOST_PORT)
  set(user_units lib/systemd/user)
  configure_file(${packaging_source}/zellori-host.service.in
    ${packaging_binary}/zellori-host.service @ONLY)
  file(MAKE_DIRECTORY ${packaging_binary}/default.target.wants)
  file(CREATE_LINK ../zellori-host.service
    ${packaging_binary}/default.target.wants/zellori-host.service SYMBOLIC)
  install(FILES ${packaging_binary}/zellori-host.service DESTINATION ${user_units})
  install(FILES ${packaging_binary}/default.target.wants/zellori-host.service
    DESTINATION ${user_units}/default.target.wants)
endif()

# The chat host of a server, for the accounts made with `zellori-host user add`: a system service
# of its own user with its options in /etc/default, installed but not enabled, and an example
# nginx site that terminates TLS in front of it. The package's maintainer scripts make the user.
configure_file(${packaging_source}/zellori-host-server.service.in
  ${packaging_binary}/zellori-host-server.service @ONLY)
install(FILES ${packaging_binary}/zellori-host-server.service DESTINATION lib/systemd/system)
install(FILES ${packaging_source}/zellori-host.sysusers
  DESTINATION lib/sysusers.d RENAME zellori-host.conf)
install(FILES ${packaging_source}/zellori-host.default
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME zellori-host)
install(FILES ${packaging_source}/nginx/zellori-host
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zellori/examples/nginx)
configure_file(${packaging_source}/conffiles.in ${packaging_binary}/control/conffiles @ONLY)
configure_file(${packaging_source}/postinst ${packaging_binary}/control/postinst COPYONLY)

# Debian's documentation of the package: its copyright and its changelog.
execute_process(COMMAND date --utc --rfc-email --date=${ZELLORI_RELEASE_DATE}
  OUTPUT_VARIABLE ZELLORI_RELEASE_TIME OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(ZELLORI_PACKAGE_MAINTAINER "Zellori developers <developers@zellori.app>" CACHE STRING
  "Maintainer of the Debian package: name and address")
configure_file(${packaging_source}/changelog.in ${packaging_binary}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${packaging_binary}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${packaging_binary}/doc/changelog ${packaging_binary}/
  COMMAND gzip -9nf ${packaging_binary}/changelog
  DEPENDS ${packaging_binary}/doc/changelog
  COMMENT "Compressing the package's changelog" VERBATIM)
add_custom_target(zellori_changelog ALL DEPENDS ${packaging_binary}/changelog.gz)
install(FILES ${packaging_source}/copyright ${packaging_binary}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zellori)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zellori)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Zellori)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "chat app in which a language model browses for you")
# The extended description, in lines short enough for package managers.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Zellori is a desktop chat app in which a language model works for you"
  "through one tool, zellori, a text browser for hypermedia pages: the model"
  "opens pages, follows their links and fills in their forms, and you see"
  "each page it reads beside the chat."
  "."
  "Chats run through the model command-line tools of this computer (claude"
  "or codex) in zellori-host, a chat host that each user's session starts"
  "on 127.0.0.1. Voice messages are transcribed on this computer too, and"
  "the owner can let paired devices reach this computer over SSH."
  "."
  "On a server, the system service zellori-host-server runs the chat host"
  "for the accounts its administrator adds, behind a TLS proxy such as"
  "nginx.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The options file lies outside the prefix, in /etc: staged under DESTDIR, it lands in the
# package instead of on the machine that builds it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZELLORI_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${packaging_binary}/control/conffiles;${packaging_binary}/control/postinst")
# The libraries the programs link, from the programs themselves; beside them what is loaded at
# run time: libcurl by the tool server, libsecret by the app, and by Qt the QML modules of the
# views, the window system plugins and the SVG icon plugins.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libsecret-1-0, qml6-module-qtquick, qml6-module-qtquick-controls, \
qml6-module-qtquick-layouts, qml6-module-qtquick-templates, qml6-module-qtquick-window, \
qml6-module-qtqml-workerscript, qt6-qpa-plugins, libqt6svg6")
# The owner's approvals (pkexec), voice messages (recording, ffmpeg and the speech model in the
# host) and access to this computer (the SSH server) work only with these.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, ffmpeg, pocketsphinx-en-us, \
gstreamer1.0-plugins-good, gstreamer1.0-pulseaudio, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssh-server, nginx")
include(CPack)
