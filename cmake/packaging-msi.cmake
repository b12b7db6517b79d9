# The per-user Windows installer, quellmark-<version>-win64.msi beside quellmark.exe, built with
# wixl from packaging/windows/quellmark.wxs (tools/release.sh builds this target too). Without
# wixl the build goes on without it, and the tests that need it do not run.
find_program(QUELLMARK_WIXL wixl)
find_package(Python3 3.9 COMPONENTS Interpreter)
set(QUELLMARK_HELP_URL "https://quellmark.invalid/"
    CACHE STRING "The help link that Installed apps shows for Quellmark")

if(QUELLMARK_WIXL AND Python3_Interpreter_FOUND)
  set(qm_windows ${PROJECT_SOURCE_DIR}/packaging/windows)
  set(qm_msi ${PROJECT_BINARY_DIR}/quellmark-${PROJECT_VERSION}-win64.msi)
  set(qm_msi_inputs $<TARGET_FILE:quellmark> ${PROJECT_SOURCE_DIR}/app/icon/quellmark.ico
      ${qm_windows}/README.txt ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  add_custom_command(OUTPUT ${qm_msi}
    COMMAND ${Python3_EXECUTABLE} -B ${qm_windows}/make_msi.py ${QUELLMARK_WIXL}
            ${qm_windows}/quellmark.wxs ${qm_msi} ${PROJECT_VERSION} ${QUELLMARK_HELP_URL}
            ${qm_msi_inputs}
    DEPENDS ${qm_msi_inputs} ${qm_windows}/quellmark.wxs ${qm_windows}/make_msi.py
    COMMENT "Building the Windows installer ${qm_msi}"
    VERBATIM)
  add_custom_target(quellmark_msi ALL DEPENDS ${qm_msi})
else()
  message(STATUS "wixl or Python 3 not found: no Windows installer (tools/install-deps.sh)")
endif()
