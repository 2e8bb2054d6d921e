# The application's assets, compiled into App as one Qt resource under
# ":/velto/": the files of assets/ in the source tree, and the Material icon
# font (Apache-2.0, Debian's fonts-material-design-icons-iconfont), which is
# copied into <build>/assets at build time rather than kept in the sources.
# A bundle (Contents/Resources) needs nothing more: the resource travels
# inside the library.
find_file(VELTO_ICON_FONT MaterialIcons-Regular.ttf
  PATHS /usr/share/fonts/truetype/material-design-icons-iconfont
  NO_DEFAULT_PATH REQUIRED)
set(VELTO_ASSETS_DIR ${CMAKE_BINARY_DIR}/assets)
set(VELTO_ICON_FONT_COPY ${VELTO_ASSETS_DIR}/fonts/MaterialIcons-Regular.ttf)
add_custom_command(OUTPUT ${VELTO_ICON_FONT_COPY}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELTO_ICON_FONT} ${VELTO_ICON_FONT_COPY}
  DEPENDS ${VELTO_ICON_FONT}
  COMMENT "Copying the Material icon font into the assets")
set_source_files_properties(${VELTO_ICON_FONT_COPY} PROPERTIES GENERATED TRUE)

# The icon names and their code points, one "name hex" per line, read from
# the same package's style sheet variables.
find_file(VELTO_ICON_NAMES _variables.scss
  PATHS /usr/share/fonts-material-design-icons-iconfont/scss
  NO_DEFAULT_PATH REQUIRED)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELTO_ICON_NAMES})
file(READ ${VELTO_ICON_NAMES} velto_icon_scss)
string(REGEX MATCHALL "\"[a-z0-9_]+\": [0-9a-f]+" velto_icon_pairs "${velto_icon_scss}")
list(JOIN velto_icon_pairs "\n" velto_icon_lines)
string(REPLACE "\"" "" velto_icon_lines "${velto_icon_lines}")
string(REPLACE ": " " " velto_icon_lines "${velto_icon_lines}")
set(VELTO_ICON_CODEPOINTS ${VELTO_ASSETS_DIR}/fonts/codepoints)
file(CONFIGURE OUTPUT ${VELTO_ICON_CODEPOINTS} CONTENT "${velto_icon_lines}\n" @ONLY)

qt_add_resources(App velto_icon_font PREFIX /velto BASE ${VELTO_ASSETS_DIR}
  FILES ${VELTO_ICON_FONT_COPY} ${VELTO_ICON_CODEPOINTS})

file(GLOB VELTO_SOURCE_ASSETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/*)
list(FILTER VELTO_SOURCE_ASSETS EXCLUDE REGEX "/README\\.md$")
if(VELTO_SOURCE_ASSETS)
  qt_add_resources(App velto_source_assets PREFIX /velto/assets BASE ${CMAKE_SOURCE_DIR}/assets
    FILES ${VELTO_SOURCE_ASSETS})
endif()
