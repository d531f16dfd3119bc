# The symbols the views name, each mapped to an icon of Debian's Adwaita theme (adwaita-icon-theme,
# CC-BY-SA 3.0 / LGPL 3). Views ask for "qrc:/symbols/<name>.svg" through Symbol.qml and tint it.
set(ZELLORI_ICON_THEME /usr/share/icons/Adwaita/scalable)
set(ZELLORI_SYMBOLS
  "arrow.forward.circle=actions/go-next-symbolic.svg"
  "arrow.up=actions/go-up-symbolic.svg"
  "arrow.up.circle.fill=actions/go-up-symbolic.svg"
  "checkmark=actions/object-select-symbolic.svg"
  "chevron.left.forwardslash.chevron.right=legacy/utilities-terminal-symbolic.svg"
  "chevron.right=ui/pan-end-symbolic.svg"
  "clock=legacy/preferences-system-time-symbolic.svg"
  "cursorarrow.rays=devices/input-mouse-symbolic.svg"
  "doc.on.doc=actions/edit-copy-symbolic.svg"
  "doc.text.magnifyingglass=actions/edit-find-symbolic.svg"
  "exclamationmark.circle=status/dialog-information-symbolic.svg"
  "exclamationmark.triangle.fill=status/dialog-warning-symbolic.svg"
  "globe=places/network-workgroup-symbolic.svg"
  "hammer=categories/applications-engineering-symbolic.svg"
  "lock.fill=status/system-lock-screen-symbolic.svg"
  "magnifyingglass.circle=actions/edit-find-symbolic.svg"
  "mic=devices/audio-input-microphone-symbolic.svg"
  "pause.fill=actions/media-playback-pause-symbolic.svg"
  "pencil.circle=actions/document-edit-symbolic.svg"
  "safari=legacy/web-browser-symbolic.svg"
  "sidebar.right=actions/sidebar-show-right-symbolic.svg"
  "sparkle=status/starred-symbolic.svg"
  "stop.circle.fill=actions/media-playback-stop-symbolic.svg"
  "stop.fill=actions/media-playback-stop-symbolic.svg"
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
  qt_add_resources(${target} zellori_symbols PREFIX /symbols FILES ${files})
endfunction()
