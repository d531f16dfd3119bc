# The symbols the views name: most mapped to an icon of Debian's Adwaita theme (adwaita-icon-theme,
# CC-BY-SA 3.0 / LGPL 3), the rest, which the theme has no icon for, drawn in images/symbols.
# Views ask for "qrc:/symbols/<name>.svg" through Symbol.qml and tint it.
set(ZELLORI_ICON_THEME /usr/share/icons/Adwaita/scalable)
set(ZELLORI_SYMBOLS
  "checkmark=actions/object-select-symbolic.svg"
  "chevron.right=ui/pan-end-symbolic.svg"
  "clock=legacy/preferences-system-time-symbolic.svg"
  "doc.on.doc=actions/edit-copy-symbolic.svg"
  "doc.text.magnifyingglass=actions/edit-find-symbolic.svg"
  "exclamationmark.triangle.fill=status/dialog-warning-symbolic.svg"
  "hammer=categories/applications-engineering-symbolic.svg"
  "lock.fill=status/system-lock-screen-symbolic.svg"
  "mic=devices/audio-input-microphone-symbolic.svg"
  "pause.fill=actions/media-playback-pause-symbolic.svg"
  "sidebar.right=actions/sidebar-show-right-symbolic.svg"
  "stop.fill=actions/media-playback-stop-symbolic.svg"
)
set(ZELLORI_OWN_SYMBOLS
  arrow.forward.circle
  arrow.up
  arrow.up.circle.fill
  chevron.left.forwardslash.chevron.right
  cursorarrow.rays
  exclamationmark.circle
  globe
  magnifyingglass.circle
  pencil.circle
  safari
  sparkle
  stop.circle.fill
)

# Adds the symbols to `target` as resources under /symbols.
function(zellori_add_symbols target)
  set(files)
  foreach(entry ${ZELLORI_SYMBOLS})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 icon)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/symbols/${name}.svg)
    configure_file(${ZELLORI_ICON_THEME}/${icon} ${source} COPYONLY)
    set_source_files_properties(${source} PROPERTIES QT_RESOURCE_ALIAS ${name}.svg)
    list(APPEND files ${source})
  endforeach()
  foreach(name ${ZELLORI_OWN_SYMBOLS})
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/images/symbols/${name}.svg)
    set_source_files_properties(${source} PROPERTIES QT_RESOURCE_ALIAS ${name}.svg)
    list(APPEND files ${source})
  endforeach()
  qt_add_resources(${target} zellori_symbols PREFIX /symbols FILES ${files})
endfunction()
